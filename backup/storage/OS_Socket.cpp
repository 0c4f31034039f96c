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
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <vector>

namespace {

std::atomic<int> g_port{0};
std::atomic<int> g_restrictPeers{0};
std::atomic<int> g_portHolder{-1};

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

// The uid owning the local socket at peer connected to self, asked of the kernel by its exact
// address pair (one socket-diagnostics query, however many sockets the machine has). Any state
// counts while the socket keeps its owner: a client that sent its message and closed at once sits
// in FIN_WAIT, still owned. A TIME_WAIT entry (or none) has no owner and is refused.
bool local_peer_uid(const sockaddr_in& peer, const sockaddr_in& self, unsigned& uid)
{
    const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return false;
    const timeval limit{1, 0};
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask;
    std::memset(&ask, 0, sizeof ask);
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.head.nlmsg_seq = 1;
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    ask.req.id.idiag_sport = peer.sin_port;
    ask.req.id.idiag_dport = self.sin_port;
    ask.req.id.idiag_src[0] = peer.sin_addr.s_addr;
    ask.req.id.idiag_dst[0] = self.sin_addr.s_addr;
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    bool found = false;
    if (sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
        == static_cast<ssize_t>(sizeof ask)) {
        alignas(nlmsghdr) char buf[8192];
        ssize_t n;
        do {
            n = recv(nl, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        // The answer for one socket is its first message.
        const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
        if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY
            && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)) && h->nlmsg_len <= static_cast<size_t>(n)) {
            const auto* r = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (r->id.idiag_sport == peer.sin_port && r->id.idiag_dport == self.sin_port
                && r->id.idiag_src[0] == peer.sin_addr.s_addr
                && r->id.idiag_dst[0] == self.sin_addr.s_addr && r->idiag_state != TCP_TIME_WAIT
                && r->idiag_state != TCP_CLOSE) {
                uid = r->idiag_uid;
                found = true;
            }
        }
    }
    close(nl);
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
    char from[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
    unsigned uid = 0;
    if (!local_peer_uid(peer, self, uid)) {
        syslog(LOG_DAEMON | LOG_NOTICE, "Connection from %s:%u refused: its owner is unknown", from,
               ntohs(peer.sin_port));
        return false;
    }
    if (OS_IsControlPeer(uid) != 0)
        return true;
    syslog(LOG_DAEMON | LOG_NOTICE, "Connection from %s:%u refused: it belongs to user %u", from,
           ntohs(peer.sin_port), uid);
    return false;
}

// Whether the daemon's end of a connection made to it belongs to the daemon: root's (the system's
// daemon), this user's own, or in a test installation (a root of its own) the owner of its
// catalogue folder, which the daemon makes. Any other user who took the port in a gap of the
// daemon's is not talked to: it could fake every answer.
bool server_trusted(int fd, const sockaddr_in& server)
{
    sockaddr_in self;
    socklen_t slen = sizeof self;
    unsigned uid = 0;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) != 0
        || !local_peer_uid(server, self, uid)) {
        syslog(LOG_USER | LOG_NOTICE, "The owner of %s port %d could not be learned: not talked to",
               BKUP_SERVER_ADDRESS, OS_GetServerPort());
        return false;
    }
    if (uid == 0 || uid == geteuid())
        return true;
    char top[OS_PATH_SIZE], folder[OS_PATH_SIZE];
    struct stat st;
    if (OS_ResolveSystemPath("/", top, sizeof top) == 0 && std::strcmp(top, "/") != 0
        && OS_GetCatalogueFolder(folder, sizeof folder) == 0 && ::lstat(folder, &st) == 0
        && S_ISDIR(st.st_mode) && st.st_uid == uid)
        return true;
    syslog(LOG_USER | LOG_WARNING, "%s port %d is held by user %u, not by the backup daemon",
           BKUP_SERVER_ADDRESS, OS_GetServerPort(), uid);
    g_portHolder.store(int(uid));
    return false;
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
    for (;;) {
        if (OS_AcceptPending(iSock, pNewSock) != 0)
            return -1;
        if (peer_allowed(*pNewSock))
            return 0;
        // A refused peer (logged) is dropped; the listener goes on with the next connection.
        close(*pNewSock);
        *pNewSock = -1;
    }
}

int OS_AcceptPending(int iSock, int* pNewSock)
{
    if (!pNewSock) {
        errno = EINVAL;
        return -1;
    }
    for (;;) {
        const int fd = accept4(iSock, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            *pNewSock = fd;
            return 0;
        }
        if (errno != EINTR && errno != ECONNABORTED) {
            *pNewSock = -1;
            return -1;
        }
    }
}

int OS_IsAllowedPeer(int iSock)
{
    return peer_allowed(iSock) ? 1 : 0;
}

int OS_ConnecttoServer(int iSock, int* pErr)
{
    const sockaddr_in addr = server_address();
    if (connect(iSock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        if (server_trusted(iSock, addr)) {
            if (pErr)
                *pErr = 0;
            return 0;
        }
        errno = EPERM;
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

int OS_ServerPortHolder()
{
    return g_portHolder.load();
}
