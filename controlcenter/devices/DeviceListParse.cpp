// The parse of the appliances' device lists and the lookups that find a device again.
#include "DeviceListController.h"

#include "Clock.h"
#include "ModelValues.h"
#include "QNCommon.h"
#include "QNUsbPortInfo.h"

#include <cstring>

namespace {

// High byte first: 0x12 0x34 gives 0x1234. The caller must have checked that two bytes are
// readable at p.
uint16_t readBE16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t readBE32(const uint8_t* p)
{
    // Each byte is widened before its shift, because a first byte of 0x80 or more, promoted only
    // to int, would not fit when shifted by 24.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The length of the NUL-terminated text at p, looked for within min(64, left) bytes; -1 without one.
int boundedText(const uint8_t* p, size_t left)
{
    const size_t limit = std::min(left, USBDeviceInfo::kNameSize);
    // The scan stays inside the buffer, and a found length is at most kNameSize - 1, so the text
    // leaves room for its NUL in a field of kNameSize bytes. With 10 bytes left and no NUL among
    // them the result is -1, even if the field itself could be longer.
    const void* nul = std::memchr(p, 0, limit);
    return nul ? int(static_cast<const uint8_t*>(nul) - p) : -1;
}

// Secondary-interface rule: the two locations agree up to and including an 'M'.
bool matchUpToM(const QString& a, const QString& b)
{
    const QByteArray x = a.toLatin1();
    const QByteArray y = b.toLatin1();
    const qsizetype n = std::min(x.size(), y.size());
    // "12M0" and "12M1" match, since the loop returns at the 'M' and never looks at what follows.
    // Two equal strings without an 'M' run to the end and do not match, so this rule is not a
    // looser form of equality.
    for (qsizetype i = 0; i < n; ++i) {
        if (x[i] != y[i])
            return false;
        if (x[i] == 'M')
            return true;
    }
    return false;
}

bool portsMatch(const QNUsbPortInfo& mine, const QNUsbPortInfo& port, bool multi)
{
    if (mine.vid() != port.vid() || mine.pid() != port.pid() || mine.deviceName() != port.deviceName())
        return false;
    // Only the comparison of the locations depends on multi; vendor, product and device name must
    // be equal under both rules.
    return multi ? matchUpToM(mine.locationString(), port.locationString())
                 : mine.locationString() == port.locationString();
}

QNUsbPortInfo portFromInfo(const USBDeviceInfo& info)
{
    QNUsbPortInfo port;
    port.setPortNameWithCString(info.portName, USBDeviceInfo::kNameSize);
    port.setDeviceNameWithCString(info.deviceName, USBDeviceInfo::kNameSize);
    port.setConnectedIp(info.connectedIp);
    port.setStatusBit(info.statusBit);
    port.setVid(info.vid);
    port.setPid(info.pid);
    port.setUsbClass(static_cast<uint16_t>(info.usbClass));
    port.setLocationStringWithCString(reinterpret_cast<const char*>(info.location), USBDeviceInfo::kLocationSize);
    return port;
}

// The two overloads let findIn walk both the live list, whose entries are devices or volumes, and
// a plain list of devices. An entry that holds a volume comes back as null here.
std::shared_ptr<DeviceObject> entryDevice(const DeviceListEntry& entry)
{
    return deviceOf(entry);
}

std::shared_ptr<DeviceObject> entryDevice(const std::shared_ptr<DeviceObject>& device)
{
    return device;
}

// Returns the position of the first match, or -1. Null devices and volume entries are skipped but
// still counted, so the index fits the list that was passed in and no other.
template <typename List>
int findIn(const List& list, const std::function<bool(const DeviceObject&)>& match)
{
    for (qsizetype i = 0; i < list.size(); ++i) {
        const std::shared_ptr<DeviceObject> device = entryDevice(list.at(i));
        if (device && match(*device))
            return int(i);
    }
    return -1;
}

} // namespace

std::shared_ptr<DeviceObject> deviceOf(const DeviceListEntry& entry)
{
    // get_if yields null when the entry holds the other kind, so callers can test the result
    // instead of asking for the kind first.
    const auto* device = std::get_if<std::shared_ptr<DeviceObject>>(&entry);
    return device ? *device : nullptr;
}

std::shared_ptr<QNVolumeInfo> volumeOf(const DeviceListEntry& entry)
{
    const auto* volume = std::get_if<std::shared_ptr<QNVolumeInfo>>(&entry);
    return volume ? *volume : nullptr;
}

// Reads up to count entries, each made of two NUL-terminated texts and a fixed block of kBlockSize
// bytes. The first incomplete entry ends the parse and is dropped, while those before it are kept,
// so a caller detects a short list by comparing the size of the result with count. Null data gives
// an empty list.
QList<USBDeviceInfo> USBDeviceInfo::parseList(const uint8_t* data, size_t length, unsigned count)
{
    QList<USBDeviceInfo> entries;
    size_t at = 0;
    for (unsigned i = 0; i < count && data; ++i) {
        USBDeviceInfo info;
        // The test of at against length comes first because length - at is unsigned and data + at
        // must stay within the buffer. An entry starting exactly at the end counts as missing.
        const int portLen = at < length ? boundedText(data + at, length - at) : -1;
        if (portLen < 0)
            break;
        std::memcpy(info.portName, data + at, size_t(portLen));
        at += size_t(portLen) + 1;
        const int deviceLen = at < length ? boundedText(data + at, length - at) : -1;
        if (deviceLen < 0)
            break;
        QNCommon::ThinoutSurplusSpace(info.deviceName, kNameSize, reinterpret_cast<const char*>(data + at),
                                      size_t(deviceLen));
        at += size_t(deviceLen) + 1;
        // The subtraction cannot wrap: both texts had their NUL inside the buffer, so at is no
        // larger than length here. This one check covers every read from block below.
        if (length - at < kBlockSize)
            break;
        const uint8_t* block = data + at;
        info.connectedIp = readBE32(block);
        info.statusBit = readBE16(block + 4);
        info.vid = readBE16(block + 6);
        info.pid = readBE16(block + 8);
        std::memcpy(info.location, block + 10, kLocationSize);
        // Only the low byte of the class is meaningful.
        info.usbClass = int16_t(block[27]);
        at += kBlockSize;
        entries.append(info);
    }
    return entries;
}

// True when some 'M' in the location is followed by anything but '0': "1M0" gives false, "1M2"
// gives true. An 'M' followed by '0' does not end the search, so a later one can still decide.
bool DeviceListController::checkChildrenInterface(const USBDeviceInfo& info)
{
    for (size_t i = 0; i < USBDeviceInfo::kLocationSize; ++i) {
        if (info.location[i] != 'M')
            continue;
        // An 'M' in the last location byte has no successor in the array, so the low byte of the
        // class is taken as the next character.
        const unsigned char next = i + 1 < USBDeviceInfo::kLocationSize ? info.location[i + 1]
                                                                        : static_cast<unsigned char>(info.usbClass);
        if (next != '0')
            return true;
    }
    return false;
}

int DeviceListController::findUsbPortInDevice(const DeviceObject& device, const QNUsbPortInfo& port, bool multi)
{
    const QList<QNUsbPortInfo>& ports = device.usbPorts();
    for (qsizetype i = 0; i < ports.size(); ++i)
        if (portsMatch(ports.at(i), port, multi))
            return int(i);
    return -1;
}

// Takes no lock, so it suits code that already holds m_lock, as addToArrayLocked does; other
// callers go through lookUp.
int DeviceListController::findInLive(const std::function<bool(const DeviceObject&)>& match) const
{
    return findIn(_deviceArray, match);
}

// A null array means the live list, searched under m_lock. Code that already holds m_lock must
// pass a list or call findInLive, because std::mutex cannot be locked twice by one thread. A list
// that is passed in is searched without locking, and its index says nothing about the live list.
int DeviceListController::lookUp(const DeviceList* array, const std::function<bool(const DeviceObject&)>& match) const
{
    if (array)
        return findIn(*array, match);
    std::lock_guard<std::mutex> lock(m_lock);
    return findInLive(match);
}

int DeviceListController::findUsbPortInArray(const DeviceList* array, const QNUsbPortInfo& port,
                                             const QString& macAddr) const
{
    // The appliance's hardware address is part of the match, since equal devices at equal
    // locations may hang on two appliances.
    auto match = [&](const DeviceObject& d) {
        return d.serverHardwareAddressString() == macAddr && findUsbPortInDevice(d, port, false) >= 0;
    };
    return lookUp(array, match);
}

int DeviceListController::findDeviceInArrayByUsbPort(const DeviceList* array, const QNUsbPortInfo& port,
                                                     const QString& macAddr) const
{
    // Same search as findUsbPortInArray but with multi set, so a secondary interface finds the
    // device that holds a sibling port.
    auto match = [&](const DeviceObject& d) {
        return d.serverHardwareAddressString() == macAddr && findUsbPortInDevice(d, port, true) >= 0;
    };
    return lookUp(array, match);
}

int DeviceListController::findDeviceInArray(const DeviceList* array, const DeviceObject& device) const
{
    // Every port by the exact rule: the secondary-interface rule would let two devices that
    // differ only after their 'M' stand for each other.
    auto match = [&](const DeviceObject& d) {
        // A device without ports is refused here; otherwise the loop below would have nothing to
        // fail on and any device of the same appliance would match. The candidate may have more
        // ports than the one looked for.
        if (device.usbPorts().isEmpty() || d.serverHardwareAddressString() != device.serverHardwareAddressString())
            return false;
        for (const QNUsbPortInfo& port : device.usbPorts())
            if (findUsbPortInDevice(d, port, false) < 0)
                return false;
        return true;
    };
    return lookUp(array, match);
}

int DeviceListController::findDeviceInArrayByDictionary(const DeviceList* array, const QVariantMap& dict) const
{
    const QString mac = dict.value(QStringLiteral("Hardware Address")).toString();
    const QString name = dict.value(QStringLiteral("Device Name")).toString();
    const QString location = dict.value(QStringLiteral("Location")).toString();
    const auto vid = ModelValues::unsigned16(dict, QStringLiteral("VID"));
    const auto pid = ModelValues::unsigned16(dict, QStringLiteral("PID"));
    // Without both numbers no port can be identified, so the search ends before any list is
    // touched or locked. A missing text key, by contrast, reads as an empty string and is compared
    // as such.
    if (!vid || !pid)
        return -1;
    auto match = [&](const DeviceObject& d) {
        if (d.serverHardwareAddressString() != mac)
            return false;
        // All four values must agree on one and the same port; a name from one port and a location
        // from another do not add up to a match.
        for (const QNUsbPortInfo& port : d.usbPorts())
            if (port.deviceName() == name && port.vid() == *vid && port.pid() == *pid && port.locationString() == location)
                return true;
        return false;
    };
    return lookUp(array, match);
}

std::shared_ptr<DeviceObject> DeviceListController::deviceForDictionary(const QVariantMap& dict) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The devices are copied out so that the lookup gets a list of its own: with a null array it
    // would try to take m_lock again, which is already held here.
    const DeviceList live = [this] {
        DeviceList out;
        for (const DeviceListEntry& e : _deviceArray)
            if (auto d = deviceOf(e))
                out.append(d);
        return out;
    }();
    // The index counts devices only, without volumes, so it may be used on live but not on
    // _deviceArray. The returned shared pointer keeps the device alive after the lock is released.
    const int i = findDeviceInArrayByDictionary(&live, dict);
    return i < 0 ? nullptr : live.at(i);
}

void DeviceListController::updateDeviceInformation(DeviceObject& device, const ServerObject* server,
                                                   const QNUsbPortInfo* port)
{
    if (server) {
        device.setServerIpAddress(server->ipAddress());
        device.setServerHostName(server->hostName());
        device.setNeedKeepAliveProcess((server->status() & QNServerInfo::kStatusNeedKeepAlive) != 0);
    }
    if (port) {
        // The exact rule is used so that a device with several interfaces has only the matching
        // port refreshed. Its identifying values are equal already; just the holder's address,
        // port name and status bit are copied.
        const int i = findUsbPortInDevice(device, *port, false);
        if (i >= 0) {
            QNUsbPortInfo& mine = device.usbPorts()[i];
            mine.setConnectedIp(port->connectedIp());
            mine.setPortName(port->portName());
            mine.setStatusBit(port->statusBit());
        }
    }
}

bool DeviceListController::addDevicesToArray(const uint8_t* data, size_t length, uint8_t num,
                                              const ServerObject& server)
{
    const QList<USBDeviceInfo> entries = USBDeviceInfo::parseList(data, length, num);
    // One time is taken for the whole batch, so all devices of one reply carry the same last-seen
    // value.
    const qint64 now = qint64(Clock::current().wallSeconds());
    std::lock_guard<std::mutex> lock(m_lock);
    for (const USBDeviceInfo& info : entries) {
        const int i = addToArrayLocked(info, server);
        // Every listed device stands in the saved list too, when there is one.
        if (_deviceFileArray && i >= 0)
            if (const auto device = deviceOf(_deviceArray.at(i)))
                m_lastSeen.insert(device.get(), now);
    }
    // False means the reply was cut short or malformed; the entries parsed before that point have
    // been added all the same.
    return entries.size() == qsizetype(num);
}

// The caller must hold m_lock. An entry is tried against the live list, then the saved list, then
// as a secondary interface, and only then becomes a new device. The result is an index in
// _deviceArray, or -1 for a secondary interface whose device is not there yet.
int DeviceListController::addToArrayLocked(const USBDeviceInfo& info, const ServerObject& server)
{
    const QNUsbPortInfo port = portFromInfo(info);
    uint8_t status = DeviceObject::kStatusConnectedElsewhere;
    if (info.connectedIp == 0)
        status = DeviceObject::kStatusFree;
    else if (m_isMyIPAddress ? m_isMyIPAddress(info.connectedIp) : QNCommon::isMyIPAddress(info.connectedIp))
        status = DeviceObject::kStatusConnectedHere;
    const QString mac = server.hardwareAddressString();
    auto exact = [&](const DeviceObject& d) {
        return d.serverHardwareAddressString() == mac && findUsbPortInDevice(d, port, false) >= 0;
    };

    if (const int i = findInLive(exact); i >= 0) {
        DeviceObject& device = *deviceOf(_deviceArray.at(i));
        // Status and option bits are read before anything is updated, since the decisions below
        // compare the old state with the new one.
        const uint8_t previousStatus = device.connectStatus();
        const uint8_t previousBits = device.optionStatus();
        device.setConnectStatus(status);
        updateDeviceInformation(device, &server, &port);
        // The device had been lost while held and is listed again. Types above kTypePrinter with
        // action 1 are marked for automatic connection, and the lost mark is dropped either way,
        // so one loss leads to one such request.
        if (previousBits & DeviceObject::kOptionLostWhileHeld) {
            if (device.deviceType() > DeviceObject::kTypePrinter && device.illegalDisconnectAction() == 1) {
                device.setConnectStatus(status);
                device.setOptionStatus(DeviceObject::kOptionAutoConnectPending);
            }
            device.removeOptionStatus(DeviceObject::kOptionLostWhileHeld);
        }
        // This follows the removal above, so that a loss noticed in this very pass keeps its mark
        // until the next listing.
        if (previousStatus == DeviceObject::kStatusConnectedHere && status != DeviceObject::kStatusConnectedHere)
            device.setOptionStatus(DeviceObject::kOptionLostWhileHeld);
        device.removeOptionStatus(DeviceObject::kOptionNotSeen);
        return i;
    }

    if (_deviceFileArray) {
        if (const int i = findIn(*_deviceFileArray, exact); i >= 0) {
            // The same object goes into the live list, so later changes to it show in both lists.
            const std::shared_ptr<DeviceObject> device = _deviceFileArray->at(i);
            device->setConnectStatus(status);
            // The old bits are cleared before the pending mark is set below; in the reverse order
            // the mark would be lost.
            device->clearOptionStatus();
            updateDeviceInformation(*device, &server, &port);
            _deviceArray.append(device);
            if (device->connectAction() == DeviceObject::kConnectAutomatically)
                device->setOptionStatus(DeviceObject::kOptionAutoConnectPending);
            return int(_deviceArray.size() - 1);
        }
    }

    // Reached only when no exact match exists, so a secondary interface that has joined already is
    // refreshed above and not added twice.
    if (checkChildrenInterface(info)) {
        const int i = findInLive([&](const DeviceObject& d) {
            return d.serverHardwareAddressString() == mac && findUsbPortInDevice(d, port, true) >= 0;
        });
        // A secondary interface listed before its device joins on the next reload.
        if (i >= 0)
            deviceOf(_deviceArray.at(i))->addUsbPort(port);
        return i;
    }

    auto device = std::make_shared<DeviceObject>();
    device->initWithServerObject(server);
    device->setNeedKeepAliveProcess((server.status() & QNServerInfo::kStatusNeedKeepAlive) != 0);
    device->setConnectStatus(status);
    device->clearOptionStatus();
    device->addUsbPort(port);
    _deviceArray.append(device);
    if (_deviceFileArray)
        _deviceFileArray->append(device);
    return int(_deviceArray.size() - 1);
}
