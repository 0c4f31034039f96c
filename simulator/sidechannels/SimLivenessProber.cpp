/*
 * Sends a liveness probe over UDP and judges the reply. open() binds a socket that the following
 * probe() calls share; each call clears stale input, sends, waits for the first datagram from the
 * probed endpoint and stores the outcome. The mutex covers only the records, not the socket, so
 * open(), probe() and close() must not overlap.
 */
#include "SimLivenessProber.h"

#include "Clock.h"
#include "NetInterfaces.h"
#include "UdpSocket.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

SimLivenessProber::SimLivenessProber(std::function<void(const QString&)> log) : m_log(std::move(log)) {}

SimLivenessProber::~SimLivenessProber()
{
    close();
}

QByteArray SimLivenessProber::probeBytes()
{
    // The explicit length is needed because the first byte is NUL, which would otherwise end the
    // string at once.
    return QByteArray("\x00\x04\x42\x53", 4);
}

bool SimLivenessProber::open(uint32_t address, QString* error)
{
    // Opening again replaces the earlier socket instead of leaking it.
    close();
    const int fd = UdpSocket::openBound(address, 0);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("bind %1: %2")
                         .arg(NetInterfaces::toDotted(address), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_socket = fd;
    return true;
}

void SimLivenessProber::close()
{
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

bool SimLivenessProber::probe(uint32_t computer, uint16_t port, int boundMs, const QByteArray& payload)
{
    // Without an open socket nothing is sent, logged or recorded.
    if (m_socket < 0)
        return false;
    const QByteArray sent = payload.isEmpty() ? probeBytes() : payload;
    Record record{computer, port, false, {}};

    // Answers to earlier probes that came in late must not count for this one.
    char drain[2048];
    // Zero-length datagrams return 0 and are drained as well; the loop ends with the error recv()
    // gives once the queue is empty.
    while (::recv(m_socket, drain, sizeof drain, MSG_DONTWAIT) >= 0) {
    }

    const sockaddr_in to = UdpSocket::endpoint(computer, port);
    if (UdpSocket::sendTo(m_socket, to, sent.constData(), static_cast<size_t>(sent.size()))) {
        // A fixed deadline keeps stray datagrams and interrupted polls from prolonging the wait:
        // with boundMs 1000, a stranger's datagram after 300 ms leaves 700.
        const int64_t deadline = Clock::system().monotonicMs() + boundMs;
        for (;;) {
            const int64_t left = deadline - Clock::system().monotonicMs();
            if (left <= 0)
                break;
            pollfd pfd{m_socket, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left)) <= 0)
                continue;
            char buffer[2048];
            sockaddr_in from{};
            const ssize_t n = UdpSocket::receiveFrom(m_socket, buffer, sizeof buffer, &from, MSG_DONTWAIT);
            // Both sides are in network byte order, so they compare without conversion. Datagrams
            // from another address or port are ignored.
            if (n < 0 || from.sin_addr.s_addr != to.sin_addr.s_addr || from.sin_port != to.sin_port)
                continue;
            record.reply = QByteArray(buffer, n);
            break;
        }
    }
    // The reply is compared with the standard probe even when another payload was sent. A failed
    // send or a timeout leaves the reply empty, which counts as unanswered.
    record.answered = record.reply == probeBytes();
    if (m_log)
        m_log(QStringLiteral("liveness probe to %1:%2 %3")
                  .arg(NetInterfaces::toDotted(computer))
                  .arg(port)
                  .arg(record.answered ? QStringLiteral("answered")
                                       : record.reply.isEmpty() ? QStringLiteral("unanswered")
                                                                : QStringLiteral("answered wrongly (%1)")
                                                                      .arg(QString::fromLatin1(record.reply.toHex(' ')))));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(record);
    return record.answered;
}

QList<SimLivenessProber::Record> SimLivenessProber::records() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return QList<Record>(m_records.begin(), m_records.end());
}
