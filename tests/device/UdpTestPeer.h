#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A bare UDP socket for tests: sends raw datagrams and reads what comes back.
class UdpTestPeer
{
public:
    // Binds address (host order) and a free port.
    explicit UdpTestPeer(uint32_t address)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(address);
        socklen_t length = sizeof sa;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0)
            m_port = ntohs(sa.sin_port);
    }
    ~UdpTestPeer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    UdpTestPeer(const UdpTestPeer&) = delete;
    UdpTestPeer& operator=(const UdpTestPeer&) = delete;

    bool isOpen() const { return m_port != 0; }
    uint16_t port() const { return m_port; }

    bool sendTo(uint32_t address, uint16_t port, const QByteArray& bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(address);
        return ::sendto(m_fd, bytes.constData(), static_cast<size_t>(bytes.size()), 0,
                        reinterpret_cast<sockaddr*>(&to), sizeof to)
            == bytes.size();
    }

    // The next datagram, waiting at most boundMs of real time; boundMs 0 only looks.
    std::optional<QByteArray> receive(int boundMs)
    {
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, boundMs) <= 0)
            return std::nullopt;
        char buffer[2048];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0)
            return std::nullopt;
        return QByteArray(buffer, n);
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};
