/*
 * Exchanges fixed-size records with a daemon over one loopback TCP connection. Connecting drops
 * any earlier connection and its records; after that, all reading goes through next, which waitFor
 * and waitClosed call repeatedly against one overall deadline, keeping what they read. The end of
 * the stream is remembered in a flag, and reading then yields nothing until a new connect. There
 * is no locking, so an object must not be used from two threads at once.
 */
#include "BkupMsgClient.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

BkupMsgClient::~BkupMsgClient()
{
    close();
}

bool BkupMsgClient::connectTo(int port, int boundMs)
{
    close();
    m_closed = false;
    m_seen.clear();
    const int64_t end = now_ms() + boundMs;
    for (;;) {
        // Each try needs a new socket, as one whose connect failed cannot be relied on for
        // another. At least one try is made, even with a bound of 0.
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        sockaddr_in a = loopback(port);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return true;
        ::close(m_fd);
        m_fd = -1;
        if (now_ms() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool BkupMsgClient::send(int32_t id, int32_t value)
{
    if (m_fd < 0)
        return false;
    WireMsg m{id, value, 0, 0};
    // MSG_NOSIGNAL makes a connection closed by the peer a false result instead of a fatal
    // SIGPIPE.
    return ::send(m_fd, &m, sizeof m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m);
}

std::optional<WireMsg> BkupMsgClient::next(int timeoutMs)
{
    if (m_fd < 0 || m_closed)
        return std::nullopt;
    WireMsg m{};
    size_t got = 0;
    const int64_t end = now_ms() + timeoutMs;
    // TCP may split a record, say into 10 and 14 bytes. The caller's deadline holds until the
    // first byte; after that each wait has 5 seconds.
    while (got < sizeof m) {
        const int64_t left = end - now_ms();
        if (left <= 0 && got == 0)
            return std::nullopt;
        pollfd p{m_fd, POLLIN, 0};
        // A record that has begun is read to its end.
        const int r = poll(&p, 1, got ? 5000 : static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        const ssize_t n = ::recv(m_fd, reinterpret_cast<char*>(&m) + got, sizeof m - got, 0);
        if (n <= 0) {
            m_closed = true;
            return std::nullopt;
        }
        got += static_cast<size_t>(n);
    }
    return m;
}

bool BkupMsgClient::waitFor(int32_t id, int boundMs, WireMsg* out)
{
    const int64_t end = now_ms() + boundMs;
    for (;;) {
        const int64_t left = end - now_ms();
        if (left <= 0)
            return false;
        auto m = next(static_cast<int>(left));
        if (!m)
            return false;
        // The matching record is kept in seen() too.
        m_seen.push_back(*m);
        if (m->id == id) {
            if (out)
                *out = *m;
            return true;
        }
    }
}

bool BkupMsgClient::waitClosed(int boundMs)
{
    const int64_t end = now_ms() + boundMs;
    while (!m_closed) {
        const int64_t left = end - now_ms();
        if (left <= 0)
            return false;
        if (auto m = next(static_cast<int>(left)))
            m_seen.push_back(*m);
    }
    return true;
}

void BkupMsgClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // m_closed is left alone, as it records only an end met while reading.
    m_fd = -1;
}

// Binding to port 0 lets the kernel choose. The port is released before returning, so it is not
// reserved for the caller; -1 on failure.
int freeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}
