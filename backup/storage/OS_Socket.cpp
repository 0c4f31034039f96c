// Loopback TCP sockets between the backup daemon and the client library. Every send and
// receive moves whole records: TCP is a byte stream, so one short read must not misframe every
// later message.
#include "OSAL.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

std::atomic<int> g_port{0};
std::atomic<int> g_restrictPeers{0};

sockaddr_in server_address()
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(OS_GetServerPort()));
    inet_pton(AF_INET, BKUP_SERVER_ADDRESS, &addr.sin_addr);
    return addr;
}

void close_keeping_errno(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
}

// The uid owning the local socket at local:port connected to remote:port, from the kernel's
// table of this network namespace. Only a live, established socket with an inode counts: an
// orphaned or closing one reports no owner we could trust.
bool local_peer_uid(const sockaddr_in& peer, const sockaddr_in& self, unsigned& uid)
{
    FILE* f = std::fopen("/proc/net/tcp", "re");
    if (!f)
        return false;
    char want_local[32], want_remote[32];
    std::snprintf(want_local, sizeof want_local, "%08X:%04X", peer.sin_addr.s_addr,
                  ntohs(peer.sin_port));
    std::snprintf(want_remote, sizeof want_remote, "%08X:%04X", self.sin_addr.s_addr,
                  ntohs(self.sin_port));
    char line[512];
    bool found = false;
    if (!std::fgets(line, sizeof line, f)) { // heading
        std::fclose(f);
        return false;
    }
    while (std::fgets(line, sizeof line, f)) {
        char local[64], remote[64];
        unsigned state = 0, owner = 0;
        unsigned long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line, " %*s %63s %63s %x %*s %*s %*s %u %*s %lu", local, remote, &state,
                        &owner, &inode) != 5)
            continue;
        if (std::strcmp(local, want_local) != 0 || std::strcmp(remote, want_remote) != 0)
            continue;
        if (state == 1 /* established */ && inode != 0) {
            uid = owner;
            found = true;
        }
        break;
    }
    std::fclose(f);
    return found;
}

bool peer_allowed(int fd)
{
    if (!g_restrictPeers.load())
        return true;
    sockaddr_in peer, self;
    socklen_t plen = sizeof peer, slen = sizeof self;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) != 0 ||
        peer.sin_family != AF_INET)
        return false;
    unsigned uid = 0;
    if (!local_peer_uid(peer, self, uid))
        return false;
    return OS_IsControlPeer(uid) != 0;
}

// Whether the port text is a whole decimal number from 1 to 65535.
bool parse_port(const char* text, int* port)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v <= 0 || v > 65535)
        return false;
    *port = static_cast<int>(v);
    return true;
}

} // namespace

int OS_GetServerPort()
{
    const int set = g_port.load();
    if (set > 0)
        return set;
    int port = 0;
    if (const char* env = std::getenv("OMBREL_BACKUP_PORT"); env && parse_port(env, &port))
        return port;
    return BKUP_SERVER_PORT;
}

int OS_CheckServerPortSetting()
{
    int port = 0;
    const char* env = std::getenv("OMBREL_BACKUP_PORT");
    return (!env || parse_port(env, &port)) ? 0 : -1;
}

const char* OS_GetControlGroupName()
{
    const char* env = std::getenv("OMBREL_BACKUP_GROUP");
    return env && *env ? env : BKUP_CONTROL_GROUP;
}

int OS_IsControlPeer(unsigned uUid)
{
    if (uUid == 0 || uUid == static_cast<unsigned>(geteuid()))
        return 1;
    std::vector<char> buf(16384);
    group grp;
    group* g = nullptr;
    if (getgrnam_r(OS_GetControlGroupName(), &grp, buf.data(), buf.size(), &g) != 0 || !g)
        return 0;
    const gid_t wanted = g->gr_gid;
    passwd pw;
    passwd* p = nullptr;
    if (getpwuid_r(static_cast<uid_t>(uUid), &pw, buf.data(), buf.size(), &p) != 0 || !p)
        return 0;
    if (p->pw_gid == wanted)
        return 1;
    // Every group the user belongs to, as the system's group databases say.
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(p->pw_name, p->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(p->pw_name, p->pw_gid, groups.data(), &count) < 0)
            return 0;
    }
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<size_t>(i)] == wanted)
            return 1;
    return 0;
}

void OS_SetServerPort(int iPort)
{
    g_port.store(iPort > 0 && iPort <= 65535 ? iPort : 0);
}

int OS_SetPeerRestriction(int iOn)
{
    g_restrictPeers.store(iOn ? 1 : 0);
    return 0;
}

int OS_CreateSocket(int* pSock, char cRole)
{
    if (!pSock) {
        errno = EINVAL;
        return -1;
    }
    // Linux has no SO_NOSIGPIPE; every send passes MSG_NOSIGNAL instead, so a closed peer gives
    // EPIPE and never a signal, without changing the process's SIGPIPE handling.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (cRole == 'S') {
        const int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            close_keeping_errno(fd);
            return -1;
        }
        const sockaddr_in addr = server_address();
        if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            close_keeping_errno(fd);
            return -1;
        }
    }
    *pSock = fd;
    return 0;
}

int OS_ListentoSocket(int iSock, int iBacklog)
{
    return listen(iSock, iBacklog) == 0 ? 0 : -1;
}

int OS_AcceptConnection(int iSock, int* pNewSock)
{
    if (!pNewSock) {
        errno = EINVAL;
        return -1;
    }
    for (;;) {
        const int fd = accept4(iSock, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            *pNewSock = -1;
            return -1;
        }
        if (peer_allowed(fd)) {
            *pNewSock = fd;
            return 0;
        }
        // A refused peer is dropped quietly; the listener goes on with the next connection.
        close(fd);
    }
}

int OS_ConnecttoServer(int iSock, int* pErr)
{
    const sockaddr_in addr = server_address();
    if (connect(iSock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        if (pErr)
            *pErr = 0;
        return 0;
    }
    if (pErr)
        *pErr = errno;
    return -1;
}

int OS_SendMessage(int iSock, const void* pData, int iLen)
{
    if (!pData || iLen <= 0) {
        errno = EINVAL;
        return -1;
    }
    const char* p = static_cast<const char*>(pData);
    int sent = 0;
    while (sent < iLen) {
        const ssize_t n = send(iSock, p + sent, static_cast<size_t>(iLen - sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        sent += static_cast<int>(n);
    }
    return 0;
}

int OS_RecvMessage(int iSock, void* pBuf, int iSize)
{
    if (!pBuf || iSize <= 0) {
        errno = EINVAL;
        return -1;
    }
    char* p = static_cast<char*>(pBuf);
    int got = 0;
    while (got < iSize) {
        const ssize_t n = recv(iSock, p + got, static_cast<size_t>(iSize - got), 0);
        if (n == 0)
            return OS_RECV_CLOSED; // also mid-record: a torn message is never delivered
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        got += static_cast<int>(n);
    }
    return 0;
}

int OS_CloseSocket(int iSock)
{
    return close(iSock);
}
