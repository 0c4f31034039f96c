#include "QNAliveCheckProtocol.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
constexpr size_t kReceiveSize = 1600;
// The listener wakes this often to look at its exit flag.
constexpr suseconds_t kReceiveTimeoutUs = 100000;
} // namespace

QNAliveCheckProtocol::QNAliveCheckProtocol(uint32_t bindAddress, uint16_t port)
{
    if (createALCSocket(bindAddress, port))
        startALCListenerThread();
}

QNAliveCheckProtocol::~QNAliveCheckProtocol()
{
    killALCListenerThread();
    if (m_alcListenerSocket >= 0)
        ::close(m_alcListenerSocket);
}

bool QNAliveCheckProtocol::createALCSocket(uint32_t bindAddress, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    timeval timeout{0, kReceiveTimeoutUs};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(bindAddress);
    socklen_t length = sizeof sa;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0
        || ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        ::close(fd);
        return false;
    }
    m_alcListenerSocket = fd;
    m_boundPort = ntohs(sa.sin_port);
    return true;
}

void QNAliveCheckProtocol::startALCListenerThread()
{
    if (m_alcConditionLock || m_alcListenerSocket < 0)
        return;
    m_exitALCListen = false;
    m_alcListenIsRunning = true;
    m_alcConditionLock = true;
    m_thread = std::thread([this] { alcListenerThread(); });
}

void QNAliveCheckProtocol::killALCListenerThread()
{
    m_exitALCListen = true;
    if (m_thread.joinable())
        m_thread.join();
}

bool QNAliveCheckProtocol::isProbe(const uint8_t* data, size_t size)
{
    return size >= sizeof kProbe && std::memcmp(data, kProbe, sizeof kProbe) == 0;
}

void QNAliveCheckProtocol::alcListenerThread()
{
    uint8_t buffer[kReceiveSize];
    while (!m_exitALCListen) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(m_alcListenerSocket, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0 || fromLength < sizeof from || from.sin_family != AF_INET)
            continue;
        if (!isProbe(buffer, static_cast<size_t>(n)))
            continue;
        (void)::sendto(m_alcListenerSocket, kProbe, sizeof kProbe, 0,
                       reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
    m_alcListenIsRunning = false;
}
