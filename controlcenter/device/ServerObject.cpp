/*
 * Converts an appliance record to and from the dictionary saved in the server list. Both
 * directions share the keys below, so what description writes is what initWithDictionary looks up;
 * the feature bits and the updating mark are not written and come back as defaults.
 */
#include "ServerObject.h"

#include "ModelValues.h"
#include "QNCommon.h"

namespace {
// Changing one of these keys makes the value in already saved dictionaries read as missing.
const QString kIPAddress = QStringLiteral("IP Address");
const QString kHardwareAddress = QStringLiteral("Hardware Address");
const QString kHostName = QStringLiteral("Host Name");
const QString kMachineType = QStringLiteral("Machine Type");
const QString kMacAddress = QStringLiteral("Mac Address");
const QString kNICVersion = QStringLiteral("NIC Version");
const QString kDeviceSearch = QStringLiteral("Is Enabled of Device Search");
} // namespace

void ServerObject::initWithDictionary(const QVariantMap& dictionary)
{
    *this = ServerObject();
    // Every reader result is tested before it is used, so a field without a usable value keeps the
    // default from the reset above.
    if (const auto ip = ModelValues::littleEndian32(dictionary, kIPAddress))
        _ipAddress = *ip;
    if (const auto t = ModelValues::text(dictionary, kHostName))
        _hostName = *t;
    if (const auto t = ModelValues::text(dictionary, kMachineType))
        _machineType = *t;
    if (const auto mac = ModelValues::hardwareAddress(dictionary, kMacAddress))
        _hardwareAddress = *mac;
    if (const auto t = ModelValues::text(dictionary, kNICVersion))
        _versionString = *t;
    if (const auto on = ModelValues::switchValue(dictionary, kDeviceSearch))
        _searchEnable = *on;
}

QVariantMap ServerObject::description() const
{
    QVariantMap d;
    d.insert(kIPAddress, ModelValues::littleEndian32(_ipAddress));
    // Not read back: loading takes the address from the six raw bytes stored under kMacAddress.
    d.insert(kHardwareAddress, hardwareAddressString());
    d.insert(kHostName, _hostName);
    d.insert(kMachineType, _machineType);
    d.insert(kMacAddress, QByteArray(reinterpret_cast<const char*>(_hardwareAddress.data()), 6));
    d.insert(kNICVersion, _versionString);
    d.insert(kDeviceSearch, ModelValues::switchText(_searchEnable));
    return d;
}

QString ServerObject::ipAddressString() const
{
    return QNCommon::stringWithIpAddress(_ipAddress);
}
