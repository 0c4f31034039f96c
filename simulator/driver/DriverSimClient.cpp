/*
 * Carries requests to the simulated driver, one connection per call. The public functions differ
 * in selector, scalar and whether they want the answer; simCall does the rest and keeps nothing
 * afterwards.
 */
#include "DriverSimClient.h"

#include "DriverChannel.h"
#include "DriverPortKey.h"
#include "DriverSimProtocol.h"

namespace {

bool simCall(const QString& socketPath, uint32_t selector, uint32_t scalar, uint32_t serverIp,
             const QByteArray& location, uint32_t* out)
{
    DriverChannel channel(socketPath.isEmpty() ? DriverChannel::defaultSocketPath() : socketPath);
    if (channel.open() != DriverChannel::OpenResult::Opened)
        return false;
    // Address and location together form the key that names the interface, so detach must be given
    // the same pair as attach.
    const DriverPortKey key = DriverPortKey::make(serverIp, location);
    unsigned char output[4] = {};
    if (channel.call(selector, scalar, key.data(), DriverPortKey::kSize, output, sizeof(output))
        != DriverChannel::kSuccess)
        return false;
    // Written only after a successful call; detach and setState pass null because they need no
    // value.
    if (out)
        *out = DriverWire::getU32(output);
    return true;
}

} // namespace

namespace DriverSimClient {

int attach(uint32_t serverIpAddress, const QByteArray& location, uint16_t address,
           const QString& socketPath)
{
    uint32_t assigned = 0;
    // A channel that does not open and a call that is refused both end up as -1.
    if (!simCall(socketPath, DriverSim::kAttach, address, serverIpAddress, location, &assigned))
        return -1;
    return int(assigned);
}

bool detach(uint32_t serverIpAddress, const QByteArray& location, const QString& socketPath)
{
    return simCall(socketPath, DriverSim::kDetach, 0, serverIpAddress, location, nullptr);
}

bool setState(uint32_t serverIpAddress, const QByteArray& location, uint32_t state,
              const QString& socketPath)
{
    return simCall(socketPath, DriverSim::kSetState, state, serverIpAddress, location, nullptr);
}

} // namespace DriverSimClient
