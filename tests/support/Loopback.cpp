/*
 * Gives network tests their footing on the loopback addresses: probes for bindable addresses and
 * ports, an injected interface, and a listener that runs as another user. The probes open a
 * socket, try one call and close it again, so they hold nothing afterwards. Only listenAsUser
 * leaves something behind, a child process that the caller must end.
 */
#include "Loopback.h"

#include "NetInterfaces.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

bool loopbackAliasesUsable(int first, int last, QString* problem)
{
    for (int n = first; n <= last; ++n) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            if (problem)
                *problem = QStringLiteral("socket: %1").arg(QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        // Port 0 lets the kernel pick a free one, so a failure speaks of the address and not of a
        // port in use.
        sa.sin_port = 0;
        sa.sin_addr.s_addr = htonl(loopbackAddress(n));
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        // Kept before close(), which may overwrite errno.
        const int e = errno;
        ::close(fd);
        if (!ok) {
            if (problem)
                *problem = QStringLiteral("127.0.0.%1: %2").arg(n).arg(QString::fromLocal8Bit(strerror(e)));
            return false;
        }
    }
    return true;
}

void injectLoopbackNetwork()
{
    NetInterface net;
    net.name = QStringLiteral("ombrel-test0");
    net.address = loopbackAddress(1);
    net.netmask = 0xFF000000;
    net.broadcast = 0x7FFFFFFF;
    net.up = net.loopback = net.canBroadcast = true;
    NetInterfaces::inject({net});
}

int freeLoopbackTcpPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The bind to port 0 made the kernel choose a port; getsockname reads back which one it was.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool loopbackTcpAccepts(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool isMachineRoot()
{
    if (::geteuid() != 0)
        return false;
    FILE* map = std::fopen("/proc/self/uid_map", "re");
    if (!map)
        return false;
    unsigned long inside = 1, outside = 1, count = 0;
    const int n = std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count);
    std::fclose(map);
    // The machine's own user namespace maps all ids onto themselves and reads "0 0 4294967295".
    // One made with unshare --map-root-user by user 1000 reads "0 1000 1" and fails on the second
    // number.
    return n == 3 && inside == 0 && outside == 0 && count == 4294967295ul;
}

pid_t listenAsUser(int port, uid_t uid)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls from here: the parent may have other threads.
        const gid_t gid = gid_t(uid);
        // The groups go first and the user last: once the uid is given up, the process has no
        // right left to change its groups.
        if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0
            || ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0)
            ::_exit(3);
        const char one = 1;
        // Sent only after listen() has succeeded, so the parent does not return before connections
        // can be made.
        if (::write(ready[1], &one, 1) != 1)
            ::_exit(4);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    // Blocks until the child reports or dies. The parent has closed its own write end by now, so a
    // child that exits early ends the pipe and read returns 0 instead of hanging.
    const bool up = pid > 0 && ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    // A child that did not come up is killed and reaped here, since the caller gets only -1 and
    // could not do it.
    if (!up && pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}
