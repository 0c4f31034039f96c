#pragma once

#include <cstdint>

class SimAppliance;
struct SimUsbPort;

// What happens on the connecting machine when an appliance grants or releases a USB port: the
// simulated driver attaches or detaches the remote interface there. A module installs one with
// SimServer::setPortHook; without one, connect and disconnect only change the holder.
class SimPortHook
{
public:
    virtual ~SimPortHook() = default;
    // Before a connect by node (host-order address) is granted; false refuses it.
    virtual bool attachPort(SimAppliance& appliance, const SimUsbPort& port, uint32_t node) = 0;
    // After node released the port.
    virtual void detachPort(SimAppliance& appliance, const SimUsbPort& port, uint32_t node) = 0;
};
