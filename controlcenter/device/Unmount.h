#pragma once

#include <QString>
#include <cstdint>

#include "Volumes.h"
#include "UsbRegistry.h"

// Whether a device on the driver's virtual bus is in use, and the unmounting of its volumes
// before it is released. Stateless; callable from any thread.
class Unmount
{
public:
    enum class Usage {
        Idle,    // no interface of it is held by a program, or no such device is attached
        InUse,   // a program holds one of its interfaces
        Unknown, // the registry, or an interface of the device, cannot be read
    };
    // Whether the device at that address is in use. Unknown is not "in use": nobody can be named,
    // and the user may decide to release it anyway.
    static Usage deviceUsageByAddr(uint16_t address, UsbRegistry& registry = UsbRegistry::shared());
    // YES when the device at that address is in use, or when that cannot be found out (for
    // answers given without asking the user). NO when it is idle or no such device is attached.
    static bool isUsingDeviceByAddr(uint16_t address, UsbRegistry& registry = UsbRegistry::shared());

    // The volume's device number when the volume mounted at path lies on the virtual-bus
    // device with that address, else 0.
    static uint64_t matchMountPathByAddr(const QString& path, uint16_t address,
                                         UsbRegistry& registry = UsbRegistry::shared());

    // Unmounts every mounted local volume on the device. YES when at least one lay on it and
    // every one of them was unmounted.
    static bool unmountByAddr(uint16_t address, UsbRegistry& registry = UsbRegistry::shared(),
                              Volumes& volumes = Volumes::shared());

    // The USB address of the device a disk lies on (its media path below the device's path; the
    // last such device in registry order). found false when none; false when the registry
    // cannot be read.
    static bool addressOfMedia(const QString& mediaPath, UsbRegistry& registry, uint16_t* address,
                               bool* found);

    // The virtual-bus device with that address. found false when none; returns false when the
    // registry cannot be read.
    static bool findDevice(UsbRegistry& registry, uint16_t address, UsbDeviceInfo* device,
                           bool* found);
};
