#include "SimKeepAliveReceiver.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr size_t kReceiveSize = 65536;
// How often the receiver looks at its exit flag.
constexpr int kPollMs = 100;

int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QString dotted(uint32_t address)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xff)
        .arg((address >> 8) & 0xff)
        .arg(address & 0xff);
}
} // namespace

SimKeepAliveReceiver::SimKeepAliveReceiver(std::function<void(const QString&)> log) : m_log(std::move(log)) {}

SimKeepAliveReceiver::~SimKeepAliveReceiver()
{
    stop();
}

bool SimKeepAliveReceiver::start(uint32_t address, uint16_t port, QString* error)
{
    if (m_socket >= 0) {
        if (error)
            *error = QStringLiteral("keep-alive receiver already running");
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    socklen_t length = sizeof sa;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        if (error)
            *error = QStringLiteral("bind %1:%2: %3")
                         .arg(dotted(address))
                         .arg(port)
                         .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return false;
    }
    m_socket = fd;
    m_port = ntohs(sa.sin_port);
    m_exit = false;
    m_thread = std::thread([this] { receiveLoop(); });
    return true;
}

void SimKeepAliveReceiver::stop()
{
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
    return m_changed.wait_for(lock, std::chrono::milliseconds(boundMs), [&] { return m_records.size() >= static_cast<size_t>(n); });
}

bool SimKeepAliveReceiver::parseKeepAlive(const QByteArray& datagram, QStringList* ports, QString* problem)
{
    auto fail = [problem](const QString& why) {
        if (problem)
            *problem = why;
        return false;
    };
    ports->clear();
    const qsizetype size = datagram.size();
    if (size < 5)
        return fail(QStringLiteral("%1 bytes, too short").arg(size));
    const auto* p = reinterpret_cast<const uint8_t*>(datagram.constData());
    const int lengthField = (p[0] << 8) | p[1];
    if (lengthField != size)
        return fail(QStringLiteral("length field %1 but %2 bytes").arg(lengthField).arg(size));
    if (p[2] != 'K' || p[3] != 'A')
        return fail(QStringLiteral("no \"KA\" mark"));
    qsizetype at = 4;
    while (p[at] != 0) {
        const qsizetype nul = datagram.indexOf('\0', at);
        if (nul < 0)
            return fail(QStringLiteral("port name without its NUL"));
        ports->append(QString::fromUtf8(datagram.constData() + at, nul - at));
        at = nul + 1;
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
        if (::poll(&pfd, 1, kPollMs) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(m_socket, buffer.data(), kReceiveSize, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0)
            continue;
        const uint32_t fromAddress = ntohl(from.sin_addr.s_addr);
        const uint16_t fromPort = ntohs(from.sin_port);
        Record record{steadyMs(), fromAddress, fromPort, {}};
        QString problem;
        const bool ok = parseKeepAlive(buffer.left(n), &record.ports, &problem);
        if (m_log) {
            if (ok)
                m_log(QStringLiteral("keep-alive from %1:%2 ports %3")
                          .arg(dotted(fromAddress))
                          .arg(fromPort)
                          .arg(record.ports.join(QLatin1Char(','))));
            else
                m_log(QStringLiteral("keep-alive from %1:%2 rejected: %3")
                          .arg(dotted(fromAddress))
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
