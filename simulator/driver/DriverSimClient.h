#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

// What the simulated appliance calls on the simulated driver when it serves connect and
// disconnect: the remote interface (appliance IPv4 in host order, location text) appears on or
// leaves the virtual bus. socketPath empty: the driver socket of DriverChannel. Each call opens
// its own short connection, so it may be made from any thread.
namespace DriverSimClient {

// Records the interface as connected (state 2). address 0: the driver picks a free one;
// 0xFFFF: the device gets no address. Returns the USB address, or -1 when the driver cannot
// be reached or refuses.
int attach(uint32_t serverIpAddress, const QByteArray& location, uint16_t address = 0,
           const QString& socketPath = {});

// Removes the interface's record. True when the driver answered (whether or not one existed).
bool detach(uint32_t serverIpAddress, const QByteArray& location, const QString& socketPath = {});

// Sets the record's connection state (a stale record when not 0 or 2), making one if missing.
bool setState(uint32_t serverIpAddress, const QByteArray& location, uint32_t state,
              const QString& socketPath = {});

} // namespace DriverSimClient
