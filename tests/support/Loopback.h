#pragma once

#include <QString>

#include <sys/types.h>

// True when every loopback address 127.0.0.<first> .. 127.0.0.<last> can be bound (UDP), as the
// simulated appliances need. *problem names the first that cannot.
bool loopbackAliasesUsable(int first = 2, int last = 30, QString* problem = nullptr);

// Injects the test network: one interface, this computer at 127.0.0.1, whose broadcast address
// (127.255.255.255) reaches the simulated appliances. NetInterfaces::clearInjection() undoes it.
void injectLoopbackNetwork();

// 127.0.0.n in host byte order.
inline unsigned loopbackAddress(int n)
{
    return (127u << 24) | static_cast<unsigned>(n & 0xff);
}

// A TCP port on 127.0.0.1 that nothing listens on now.
int freeLoopbackTcpPort();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool loopbackTcpAccepts(int port);
// Whether this process is the machine's root, not the root of a user namespace (which maps no
// second user to run programs as or to own files).
bool isMachineRoot();
// A process of user uid (and its group of the same number) listening on 127.0.0.1:port, as a
// user who took the backup daemon's port would; its pid (the caller kills and reaps it), or -1.
// Needs root.
pid_t listenAsUser(int port, uid_t uid);
