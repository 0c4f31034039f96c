#pragma once

#include <memory>

class DeviceConnectBackend;
class DeviceListController;
class DeviceObject;

// What the features beside the devices tab ask of the devices: the list, its view and the connect
// and release engines. DeviceConnections answers.
class DeviceActions
{
public:
    virtual ~DeviceActions() = default;
    // The devices list; none before the devices tab is made. Main thread.
    virtual DeviceListController* deviceList() const = 0;
    // Any thread: the devices tab redraws its rows on the main thread.
    virtual void redrawDeviceList() = 0;
    // The appliance and driver the engines talk to; none before start-up. Main thread.
    virtual DeviceConnectBackend* connectBackend() = 0;
    // Connects a free device; anything else is left as it is. Main thread or the refresh thread.
    virtual void connectDevice(const std::shared_ptr<DeviceObject>& device) = 0;
    // confirm asks first (main thread only); false when declined or when the release failed.
    // Main thread or the refresh thread.
    virtual bool disconnectDevice(const std::shared_ptr<DeviceObject>& device, bool confirm) = 0;
};

// Asking the computer that holds a device to release it; RequestUseNegotiator answers. Main thread
// only.
class HolderRequests
{
public:
    virtual ~HolderRequests() = default;
    // The device of the request in progress (either role), while it still exists.
    virtual std::shared_ptr<DeviceObject> requestUseDevice() const = 0;
    // False when a request is in progress or the device has no holder.
    virtual bool sendRequestUse(const std::shared_ptr<DeviceObject>& device) = 0;
};
