#pragma once

#include <QList>
#include <QString>

#include <cstdint>

// One network interface as discovery sees it.
struct NetInterfaceState {
    unsigned index = 0;     // the system's interface index; the walk goes by it
    QString name;
    bool active = false;    // the link is up and carries traffic
    uint32_t broadcast = 0; // IPv4 broadcast address, host order; 0 when there is none
};

// Where the device-server facade learns the machine's interfaces. Tests give their own.
class NetInterfaceProvider
{
public:
    virtual ~NetInterfaceProvider() = default;
    // Every interface, sorted by index.
    virtual QList<NetInterfaceState> interfaces() const = 0;

    // The machine's interfaces through NetInterfaces (so an injected list or OMBREL_INTERFACES
    // holds). Active: up and running (the carrier is there). The system's loopback
    // interface is never active: it has no link and no broadcast address, and counting it would
    // send discovery to 255.255.255.255.
    static const NetInterfaceProvider& system();

    // Fills buffer with the broadcast addresses (host order, 0 for none) of the active
    // interfaces by index; *count: the capacity on entry, the number stored on return. Both
    // management-protocol clients discover through it.
    static int broadcastAddresses(const NetInterfaceProvider& provider, uint32_t* buffer, int* count);
};
