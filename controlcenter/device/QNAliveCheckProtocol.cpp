/*
 * Echoes a fixed probe back to its sender over one UDP socket, from a thread that belongs to the
 * object. The constructor binds the socket and starts the thread only if that worked; the
 * destructor stops the thread before closing the socket it reads from. The two sides share atomic
 * flags for stopping and for the running state.
 */
#include "QNAliveCheckProtocol.h"

#include "UdpSocket.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr size_t kReceiveSize = 1600;
// The listener wakes this often to look at its exit flag.
constexpr int kReceiveTimeoutMs = 100;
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
    UdpSocket::Options options;
    options.receiveTimeoutMs = kReceiveTimeoutMs;
    m_alcListenerSocket = UdpSocket::openBound(bindAddress, port, options, &m_boundPort);
    return m_alcListenerSocket >= 0;
}

void QNAliveCheckProtocol::startALCListenerThread()
{
    if (m_alcConditionLock || m_alcListenerSocket < 0)
        return;
    // The flags are set before the thread exists, so it cannot see an old exit request and
    // isListening() holds as soon as this returns.
    m_exitALCListen = false;
    m_alcListenIsRunning = true;
    m_alcConditionLock = true;
    m_thread = std::thread([this] { alcListenerThread(); });
}

void QNAliveCheckProtocol::killALCListenerThread()
{
    m_exitALCListen = true;
    // The join can last until the current receive times out. A second call finds nothing to join.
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
        const ssize_t n = UdpSocket::receiveFrom(m_alcListenerSocket, buffer, sizeof buffer, &from);
        // A receive without data leads back to the exit check.
        if (n <= 0 || !isProbe(buffer, static_cast<size_t>(n)))
            continue;
        (void)UdpSocket::sendTo(m_alcListenerSocket, from, kProbe, sizeof kProbe);
    }
    m_alcListenIsRunning = false;
}
