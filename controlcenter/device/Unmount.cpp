/*
 * Finds out through the USB registry whether a device on the virtual bus is in use, which mounted
 * volumes lie on it, and unmounts them. An unreadable registry is kept apart from an absent
 * device: the usage check answers Unknown for the first and Idle for the second. unmountByAddr
 * takes the mounted volumes one by one, asks matchMountPathByAddr whether each lies on the device,
 * and unmounts those that do.
 */
#include "Unmount.h"

#include "Log.h"

bool Unmount::findDevice(UsbRegistry& registry, uint16_t address, UsbDeviceInfo* device, bool* found)
{
    *found = false;
    QList<UsbDeviceInfo> all;
    if (!registry.devices(&all))
        return false;
    for (const UsbDeviceInfo& d : all) {
        // A device on a physical bus may have the same address: only the virtual bus counts.
        if (d.onVirtualBus && d.address == address) {
            *device = d;
            *found = true;
            // The first match is taken; without one, device keeps what the caller had in it.
            break;
        }
    }
    return true;
}

bool Unmount::addressOfMedia(const QString& mediaPath, UsbRegistry& registry, uint16_t* address,
                             bool* found)
{
    *found = false;
    QList<UsbDeviceInfo> all;
    if (!registry.devices(&all))
        return false;
    // There is no early exit, so a later device whose path also contains the media replaces the
    // earlier address. The bus is not looked at here, unlike in findDevice.
    for (const UsbDeviceInfo& d : all) {
        if (UsbRegistry::isBelow(mediaPath, d.path)) {
            *address = d.address;
            *found = true;
        }
    }
    return true;
}

Unmount::Usage Unmount::deviceUsageByAddr(uint16_t address, UsbRegistry& registry)
{
    Log::write(QStringLiteral("isUsingDeviceByAddr:%1").arg(address));
    UsbDeviceInfo device;
    bool found = false;
    if (!findDevice(registry, address, &device, &found)) {
        Log::write(QStringLiteral("The USB device registry cannot be read: whether device %1 is in use is unknown")
                       .arg(address));
        return Usage::Unknown;
    }
    if (!found)
        return Usage::Idle;
    for (const UsbInterfaceInfo& itf : device.interfaces) {
        // Opening the interface is itself the test: a refusal for exclusive access means that
        // another program holds it.
        const int32_t opened = registry.openInterface(device, itf.number);
        if (opened == UsbRegistry::kExclusive) {
            Log::write(QStringLiteral("USB Interface[%1] : kIOReturnExclusive").arg(itf.number, 0, 16));
            return Usage::InUse;
        }
        // The open failed, so there is nothing to close before returning.
        if (opened != UsbRegistry::kSuccess) {
            if (opened == UsbRegistry::kError)
                Log::write(QStringLiteral("USB Interface[%1] : kIOReturnError").arg(itf.number, 0, 16));
            else
                Log::write(QStringLiteral("USB Interface[%1] : %2")
                               .arg(itf.number, 0, 16)
                               .arg(uint32_t(opened), 0, 16));
            return Usage::Unknown;
        }
        Usage usage = Usage::Idle;
        // Pipe 0 is the default control pipe, so counting starts at 1: an endpointCount of 2 asks
        // pipes 1 and 2, and a count of 0 leaves the interface idle. The first pipe that is not
        // idle ends the loop.
        for (int pipe = 1; pipe <= itf.endpointCount && usage == Usage::Idle; ++pipe) {
            uint16_t status = 0;
            if (!registry.pipeStatus(device, itf.number, pipe, &status)) {
                Log::write(QStringLiteral("pipe stat: unreadable"));
                usage = Usage::Unknown;
                break;
            }
            Log::write(QStringLiteral("pipe stat:%1").arg(status, 0, 16));
            if (status != 0)
                usage = Usage::InUse;
        }
        // The break above leaves only the pipe loop, so every opened interface is closed here. A
        // return inside that loop would leave it held by this program.
        registry.closeInterface(device, itf.number);
        if (usage != Usage::Idle)
            return usage;
    }
    return Usage::Idle;
}

bool Unmount::isUsingDeviceByAddr(uint16_t address, UsbRegistry& registry)
{
    // Unknown counts as in use here, because only a certain Idle answers false.
    return deviceUsageByAddr(address, registry) != Usage::Idle;
}

uint64_t Unmount::matchMountPathByAddr(const QString& path, uint16_t address, UsbRegistry& registry)
{
    QString mediaPath;
    uint64_t reference = 0;
    // 0 stands both for a volume that is elsewhere and for a registry that cannot be read;
    // unmountByAddr skips the volume in either case.
    if (!registry.volumeMedia(path, &mediaPath, &reference))
        return 0;
    QList<UsbDeviceInfo> all;
    if (!registry.devices(&all))
        return 0;
    for (const UsbDeviceInfo& d : all) {
        if (UsbRegistry::isBelow(mediaPath, d.path) && d.onVirtualBus && d.address == address)
            return reference;
    }
    return 0;
}

bool Unmount::unmountByAddr(uint16_t address, UsbRegistry& registry, Volumes& volumes)
{
    bool anyUnmounted = false;
    bool anyFailed = false;
    const QStringList mounted = volumes.mountedLocalVolumes();
    for (const QString& path : mounted) {
        if (matchMountPathByAddr(path, address, registry) == 0)
            continue;
        // A failure does not stop the loop, so the other volumes are still tried. One volume
        // unmounted and one refused gives false, and so does a device with no mounted volume.
        if (volumes.unmount(path)) {
            anyUnmounted = true;
        } else {
            Log::write(QStringLiteral("Could not unmount volume at: %1").arg(path));
            anyFailed = true;
        }
    }
    // A volume left mounted is not a device ready to be released.
    return anyUnmounted && !anyFailed;
}
