#pragma once

#include "UdpSocket.h"

#include <QByteArray>

#include <cstdint>
#include <optional>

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
        m_fd = UdpSocket::openBound(address, 0, {}, &m_port);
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
        return UdpSocket::sendTo(m_fd, address, port, bytes.constData(), static_cast<size_t>(bytes.size()));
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
