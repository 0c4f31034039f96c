/*
 * Collects keep-alive datagrams on a thread of its own. start() binds the socket and launches that
 * thread, whose loop polls, has each datagram checked by parseKeepAlive(), logs the verdict, and
 * then stores the record or raises the reject count. Both results sit under one mutex, and a
 * condition variable wakes waitForRecords() after each datagram. stop() has to join the thread
 * before it closes the socket, because the loop uses the descriptor without a lock.
 */
#include "SimKeepAliveReceiver.h"

#include "Clock.h"
#include "NetInterfaces.h"
#include "UdpSocket.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut and the
// length check sees its real size.
constexpr size_t kReceiveSize = 65536;
// How often the receiver looks at its exit flag.
constexpr int kPollMs = 100;
} // namespace

SimKeepAliveReceiver::SimKeepAliveReceiver(std::function<void(const QString&)> log) : m_log(std::move(log)) {}

SimKeepAliveReceiver::~SimKeepAliveReceiver()
{
    stop();
}

bool SimKeepAliveReceiver::start(uint32_t address, uint16_t port, QString* error)
{
    // The descriptor doubles as the running mark: it is -1 until a bind succeeds and again after
    // stop().
    if (m_socket >= 0) {
        if (error)
            *error = QStringLiteral("keep-alive receiver already running");
        return false;
    }
    const int fd = UdpSocket::openBound(address, port, {}, &m_port);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("bind %1:%2: %3")
                         .arg(NetInterfaces::toDotted(address))
                         .arg(port)
                         .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_socket = fd;
    // stop() leaves the flag set, so it must be cleared before the thread starts; otherwise a
    // restarted loop would end at once.
    m_exit = false;
    m_thread = std::thread([this] { receiveLoop(); });
    return true;
}

void SimKeepAliveReceiver::stop()
{
    // Flag, join, close, in this order: closing first would let the loop poll a descriptor that is
    // gone or already reused. The join can take one poll interval. Don't call this from the log
    // callback, which runs on the very thread being joined.
    m_exit = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

QList<SimKeepAliveReceiver::Record> SimKeepAliveReceiver::records() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return QList<Record>(m_records.begin(), m_records.end());
}

int SimKeepAliveReceiver::rejectedCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rejected;
}

bool SimKeepAliveReceiver::waitForRecords(int n, int boundMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is tested before sleeping, so enough earlier records return true at once.
    // Rejected datagrams wake the wait too, but don't count towards n.
    return m_changed.wait_for(lock, std::chrono::milliseconds(boundMs), [&] { return m_records.size() >= static_cast<size_t>(n); });
}

bool SimKeepAliveReceiver::parseKeepAlive(const QByteArray& datagram, QStringList* ports, QString* problem)
{
    auto fail = [problem](const QString& why) {
        if (problem)
            *problem = why;
        return false;
    };
    // After a failure the list may still hold the names read before the fault, so callers should
    // go by the return value.
    ports->clear();
    const qsizetype size = datagram.size();
    // Five bytes is the least possible: two of length, two of mark and the final NUL. 00 05 4B 41
    // 00 passes with no names. The check also makes the reads up to p[4] valid.
    if (size < 5)
        return fail(QStringLiteral("%1 bytes, too short").arg(size));
    const auto* p = reinterpret_cast<const uint8_t*>(datagram.constData());
    const int lengthField = (p[0] << 8) | p[1];
    if (lengthField != size)
        return fail(QStringLiteral("length field %1 but %2 bytes").arg(lengthField).arg(size));
    if (p[2] != 'K' || p[3] != 'A')
        return fail(QStringLiteral("no \"KA\" mark"));
    qsizetype at = 4;
    // Example: 00 08 4B 41 41 31 00 00. The length is 8, the name starts at 4, its NUL is at 6, so
    // "A1" is added and at becomes 7. There the final NUL ends the loop, and 7 equals size - 1. An
    // empty name can't occur, since a NUL where a name would start counts as the final one.
    while (p[at] != 0) {
        const qsizetype nul = datagram.indexOf('\0', at);
        if (nul < 0)
            return fail(QStringLiteral("port name without its NUL"));
        ports->append(QString::fromUtf8(datagram.constData() + at, nul - at));
        at = nul + 1;
        // Keeps the loop condition from reading past the data when the last name's NUL is also the
        // last byte.
        if (at >= size)
            return fail(QStringLiteral("no final NUL"));
    }
    if (at != size - 1)
        return fail(QStringLiteral("%1 bytes after the final NUL").arg(size - 1 - at));
    return true;
}

void SimKeepAliveReceiver::receiveLoop()
{
    QByteArray buffer(kReceiveSize, '\0');
    while (!m_exit) {
        pollfd pfd{m_socket, POLLIN, 0};
        // The timeout bounds how long a stop request goes unseen when nothing arrives.
        if (::poll(&pfd, 1, kPollMs) <= 0)
            continue;
        sockaddr_in from{};
        // MSG_DONTWAIT matters even after poll(): the kernel may drop a datagram it has already
        // announced, and a blocking read would then hang past the exit flag.
        const ssize_t n = UdpSocket::receiveFrom(m_socket, buffer.data(), kReceiveSize, &from, MSG_DONTWAIT);
        if (n < 0)
            continue;
        const uint32_t fromAddress = ntohl(from.sin_addr.s_addr);
        const uint16_t fromPort = ntohs(from.sin_port);
        Record record{Clock::system().monotonicMs(), fromAddress, fromPort, {}};
        QString problem;
        const bool ok = parseKeepAlive(buffer.left(n), &record.ports, &problem);
        // Logged without the lock, so the callback may call records(). It also comes before the
        // record is stored, so a test woken by waitForRecords() finds the line already logged.
        if (m_log) {
            if (ok)
                m_log(QStringLiteral("keep-alive from %1:%2 ports %3")
                          .arg(NetInterfaces::toDotted(fromAddress))
                          .arg(fromPort)
                          .arg(record.ports.join(QLatin1Char(','))));
            else
                m_log(QStringLiteral("keep-alive from %1:%2 rejected: %3")
                          .arg(NetInterfaces::toDotted(fromAddress))
                          .arg(fromPort)
                          .arg(problem));
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (ok)
                m_records.push_back(std::move(record));
            else
                ++m_rejected;
        }
        m_changed.notify_all();
    }
}
