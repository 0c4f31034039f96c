// The status menu's device entries: copies of the devices list's entries, each found again by its
// identity when its item is chosen.
#include "DeviceConnections.h"

#include "DeviceListController.h"
#include "DeviceObject.h"
#include "QNVolumeInfo.h"

namespace {

// A menu entry's identity: a device by its appliance and location, a share by its appliance and
// share name.
StatusMenuEntryId menuEntryId(const DeviceListEntry& entry)
{
    StatusMenuEntryId id;
    // An entry that is neither a device nor a share keeps the default id; statusMenuEntries()
    // leaves such entries out.
    if (auto d = deviceOf(entry)) {
        id.applianceMac = d->serverHardwareAddressString();
        id.location = d->locationString();
    } else if (auto v = volumeOf(entry)) {
        id.isVolume = true;
        // A share without a known hardware address keeps an empty applianceMac. Otherwise each
        // byte adds two lowercase hex digits with no separator, so 0x00, 0x1a, 0x2b gives
        // "001a2b".
        if (const auto mac = v->serverEthAddress())
            for (uint8_t b : *mac)
                id.applianceMac += QString::asprintf("%02x", b);
        id.location = v->sharedPath();
    }
    return id;
}

} // namespace

// Rebuilds the id of each listed entry and returns a copy of the first that matches, so an item
// whose entry has left the list since the menu was built finds nothing.
std::optional<DeviceListEntry> DeviceConnections::liveMenuEntry(const StatusMenuEntryId& id) const
{
    if (const DeviceListController* list = m_app.deviceList())
        for (const DeviceListEntry& live : list->deviceArray())
            if (menuEntryId(live) == id)
                return live;
    return std::nullopt;
}

QList<StatusMenuEntry> DeviceConnections::statusMenuEntries() const
{
    QList<StatusMenuEntry> entries;
    const DeviceListController* list = m_app.deviceList();
    if (!list)
        return entries;
    for (const DeviceListEntry& entry : list->deviceArray()) {
        StatusMenuEntry e;
        e.id = menuEntryId(entry);
        if (auto d = deviceOf(entry)) {
            // Title and status are copies from this moment; the actions below look the entry up
            // again instead of relying on them.
            e.title = d->displayName();
            e.status = d->connectStatus();
        } else if (auto v = volumeOf(entry)) {
            e.title = v->label();
            e.status = v->status();
        } else {
            continue;
        }
        entries.append(e);
    }
    return entries;
}

bool DeviceConnections::connectMenuEntry(const StatusMenuEntryId& id)
{
    const auto entry = liveMenuEntry(id);
    const auto device = entry ? deviceOf(*entry) : nullptr;
    if (!device)
        return false;
    // Only a free device is checked for the driver, because connectDevice() leaves one in any
    // other status alone.
    if (device->connectStatus() == DeviceObject::kStatusFree && refuseConnectWithoutDriver(device, true))
        return false;
    connectDevice(device);
    // True means the request was passed on, not that the device is connected: connectDevice()
    // returns no result.
    return true;
}

bool DeviceConnections::disconnectMenuEntry(const StatusMenuEntryId& id, bool confirm)
{
    const auto entry = liveMenuEntry(id);
    if (!entry)
        return false;
    if (auto device = deviceOf(*entry))
        return disconnectDevice(device, confirm);
    // confirm has no effect on a share: safeRemoveVolume() asks its own question and returns true
    // whatever the outcome.
    if (auto volume = volumeOf(*entry))
        return safeRemoveVolume(volume);
    return false;
}

bool DeviceConnections::requestUseMenuEntry(const StatusMenuEntryId& entry)
{
    const auto live = liveMenuEntry(entry);
    const auto device = live ? deviceOf(*live) : nullptr;
    // A share or a vanished entry gives a null device, so no request is sent and the result is
    // false.
    return device && m_app.sendRequestUse(device);
}
