#pragma once

#include "RequestUse.h"
#include "UdpSocket.h"
#include "PumpEvents.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QStringList>

#include <chrono>
#include <functional>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace RequestUseTest {

// Runs the main thread's events until pred holds, for at most boundMs of real time.
inline bool pumpUntil(const std::function<bool()>& pred, int boundMs = 5000)
{
    return pumpEventsUntil(pred, boundMs);
}

// Lets due timers run: what is checked afterwards must not have happened.
inline void settle()
{
    pumpUntil([] { return false; }, 60);
}

// A computer that speaks the request-use datagrams from a fixed address and port.
class Peer
{
public:
    // Bound to address:port (port 0: a free one); it speaks to the computer at to.
    Peer(uint32_t address, uint16_t port, uint32_t to = 0x7F000001) : m_to(to)
    {
        m_fd = UdpSocket::openBound(address, port, {}, &m_port);
    }
    ~Peer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    uint16_t port() const { return m_port; }

    void send(const QByteArray& datagram, uint16_t toPort = RequestUse::kRequestUsePort)
    {
        UdpSocket::sendTo(m_fd, m_to, toPort, datagram.constData(), size_t(datagram.size()));
    }
    void say(const DeviceObject* device, uint16_t type, uint16_t count = 0)
    {
        send(RequestUse::requestDatagram(device, type, count, QStringLiteral("studio")));
    }

    // Datagrams received so far.
    const QList<QByteArray>& got()
    {
        drain();
        return m_got;
    }
    bool waitFor(int n, int boundMs = 5000)
    {
        return pumpUntil([&] { return got().size() >= n; }, boundMs);
    }
    // Each message as "type" or "7/count"; "8-" for a type 8 naming no device.
    QStringList messages()
    {
        QStringList out;
        for (const QByteArray& d : got()) {
            const auto info = RequestUse::userInfoForDatagram(reinterpret_cast<const uint8_t*>(d.constData()),
                                                              size_t(d.size()), 0, 0);
            if (!info) {
                out << QStringLiteral("?");
                continue;
            }
            const uint type = info->value(RequestUse::kKeyMessageType).toUInt();
            QString m = QString::number(type);
            if (type == 7)
                m += QLatin1Char('/') + QString::number(info->value(RequestUse::kKeyCount).toUInt());
            if (info->value(RequestUse::kKeyDeviceName).toString().isEmpty())
                m += QLatin1Char('-');
            out << m;
        }
        return out;
    }
    QVariantMap info(int i)
    {
        const QByteArray d = got().value(i);
        return RequestUse::userInfoForDatagram(reinterpret_cast<const uint8_t*>(d.constData()), size_t(d.size()), 0, 0)
            .value_or(QVariantMap());
    }
    void clear()
    {
        drain();
        m_got.clear();
    }

private:
    void drain()
    {
        char buffer[2048];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0)
                return;
            m_got.append(QByteArray(buffer, int(n)));
        }
    }
    int m_fd = -1;
    uint16_t m_port = 0;
    uint32_t m_to;
    QList<QByteArray> m_got;
};

} // namespace RequestUseTest
