/*
 * Moves an appliance's details in and out of the object: the MAC address as raw bytes, the three
 * texts through QNCommon's length-limited conversion.
 */
#include "QNServerInfo.h"

#include "ModelValues.h"
#include "QNCommon.h"

#include <cstring>

void QNServerInfo::getHardwareAddress(uint8_t* address) const
{
    // The caller's buffer must hold at least 6 bytes.
    if (address)
        std::memcpy(address, _hardwareAddress.data(), _hardwareAddress.size());
}

void QNServerInfo::setHardwareAddress(const uint8_t* address)
{
    // Reads exactly 6 bytes; a null pointer keeps the address already stored.
    if (address)
        std::memcpy(_hardwareAddress.data(), address, _hardwareAddress.size());
}

QString QNServerInfo::hardwareAddressString() const
{
    return ModelValues::hardwareAddressString(_hardwareAddress);
}

void QNServerInfo::setMachineTypeWithCString(const char* bytes, size_t maxLength)
{
    QNCommon::setCString(bytes, &_machineType, maxLength);
}

void QNServerInfo::setHostNameWithCString(const char* bytes, size_t maxLength)
{
    QNCommon::setCString(bytes, &_hostName, maxLength);
}

void QNServerInfo::setVersionStringWithCString(const char* bytes, size_t maxLength)
{
    QNCommon::setCString(bytes, &_versionString, maxLength);
}
