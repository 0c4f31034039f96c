#include "NetInterfaceProvider.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>

#include "NetInterfaces.h"

namespace {

// Names without a system index (an injected stand-in interface) follow the real ones, in the
// order they were given.
constexpr unsigned kUnindexedBase = 1u << 24;

// The link carries traffic (IFF_RUNNING, the kernel's carrier state). A name the system does not
// know (an injected stand-in) counts as running.
bool isRunning(const QString& name)
{
    const QByteArray n = name.toLocal8Bit();
    if (n.isEmpty() || n.size() >= IFNAMSIZ)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq req{};
    std::memcpy(req.ifr_name, n.constData(), size_t(n.size()));
    const bool known = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    ::close(fd);
    return !known || (req.ifr_flags & IFF_RUNNING) != 0;
}

class SystemNetInterfaceProvider : public NetInterfaceProvider
{
public:
    QList<NetInterfaceState> interfaces() const override
    {
        QList<NetInterfaceState> out;
        unsigned unindexed = kUnindexedBase;
        for (const NetInterface& ni : NetInterfaces::list()) {
            // One entry per interface: its first IPv4 address gives the broadcast address.
            if (std::any_of(out.cbegin(), out.cend(), [&](const NetInterfaceState& s) { return s.name == ni.name; }))
                continue;
            NetInterfaceState s;
            s.name = ni.name;
            s.index = if_nametoindex(ni.name.toLocal8Bit().constData());
            if (s.index == 0)
                s.index = unindexed++;
            const bool systemLoopback = ni.loopback && !ni.canBroadcast;
            s.active = ni.up && !systemLoopback && isRunning(ni.name);
            s.broadcast = ni.canBroadcast ? ni.broadcast : 0;
            out.append(s);
        }
        std::stable_sort(out.begin(), out.end(),
                         [](const NetInterfaceState& a, const NetInterfaceState& b) { return a.index < b.index; });
        return out;
    }
};

} // namespace

const NetInterfaceProvider& NetInterfaceProvider::system()
{
    static const SystemNetInterfaceProvider provider;
    return provider;
}

int NetInterfaceProvider::broadcastAddresses(const NetInterfaceProvider& provider, uint32_t* buffer, int* count)
{
    if (!count)
        return 0;
    const int capacity = buffer ? *count : 0;
    int stored = 0;
    // Every interface by index: indices have gaps once an interface went away, so the walk
    // does not stop at the first missing one.
    for (const NetInterfaceState& s : provider.interfaces()) {
        if (stored >= capacity)
            break;
        if (!s.active)
            continue;
        buffer[stored++] = s.broadcast;
    }
    *count = stored;
    return stored;
}
