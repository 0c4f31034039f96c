/*
 * Serves the simulated driver on a Unix socket from one thread. start() binds the socket and
 * launches run(), which polls the wake pipe, the listening socket and each client; every message
 * received goes to handle(), which fills a reply of fixed size from the connection records.
 * m_mutex guards the records and settings, because the owner thread reads and sets them while
 * run() is serving. Calls that can change a record also rewrite the registry file, so that file
 * follows the records. stop() writes to the pipe, joins the thread, and only then closes the
 * descriptors.
 */
#include "DriverSimServer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>

#include "DriverChannel.h"
#include "DriverSimProtocol.h"
#include "PropertyList.h"
#include "UnixSocketAddress.h"

using DriverWire::getU32;
using DriverWire::putU32;

DriverSimServer::DriverSimServer()
    : m_version("1.0.0-sim")
{
}

// Destroying a std::thread that is still joinable ends the process, so the serving thread is
// joined first.
DriverSimServer::~DriverSimServer()
{
    stop();
}

void DriverSimServer::setVersion(const QByteArray& version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version = version;
}

// handle() compares the selector before anything else except the message size, so this works on
// connections that never sent call 0. Passing nullopt turns it off.
void DriverSimServer::setHangUpOn(std::optional<uint32_t> selector)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hangUpOn = selector;
}

void DriverSimServer::setRegistry(const QString& path, const QJsonObject& devices)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registryPath = path;
    m_deviceDescriptions = devices;
}

// The caller must hold m_mutex; it is not recursive, so locking here as well would deadlock. With
// empty set, the loop is skipped but the file is still written, with an empty device list.
void DriverSimServer::writeRegistry(bool empty)
{
    if (m_registryPath.isEmpty())
        return;
    QJsonArray devices;
    for (auto it = m_records.begin(); it != m_records.end() && !empty; ++it) {
        const Record& r = it->second;
        // Only records in state 2 with a real address are listed: 0 and 0xFFFF are both left out,
        // as is a record moved to another state by kSetState.
        if (r.state != 2 || r.address == 0 || r.address > 0xFFFE)
            continue;
        const QString location = QString::fromLatin1(it->first.location());
        // The description goes in first, so the fields inserted below replace any it has under the
        // same names.
        QJsonObject d = m_deviceDescriptions.value(location).toObject();
        const uint32_t ip = it->first.serverIpAddress();
        // With bus 9 and address 2 the path ends in usb9/9-2.
        d.insert(QStringLiteral("path"), QStringLiteral("/sys/devices/virtual/ombrel-krnx/usb%1/%1-%2")
                                              .arg(kVirtualBus)
                                              .arg(r.address));
        d.insert(QStringLiteral("bus"), int(kVirtualBus));
        d.insert(QStringLiteral("address"), int(r.address));
        d.insert(QStringLiteral("virtual"), true);
        d.insert(QStringLiteral("location"), location);
        // The highest byte comes first: 0x0A000001 gives 10.0.0.1.
        d.insert(QStringLiteral("appliance"), QStringLiteral("%1.%2.%3.%4")
                                                  .arg(ip >> 24)
                                                  .arg((ip >> 16) & 0xFF)
                                                  .arg((ip >> 8) & 0xFF)
                                                  .arg(ip & 0xFF));
        devices.append(d);
    }
    const QJsonObject root { { QStringLiteral("devices"), devices } };
    QString error;
    // A failed write is only reported; the call that caused it still succeeds and the records stay
    // as they are.
    if (!writeFileAtomically(m_registryPath, QJsonDocument(root).toJson(), 0644, &error))
        fprintf(stderr, "ombrel-driver-sim: cannot write %s: %s\n", qPrintable(m_registryPath),
                qPrintable(error));
}

bool DriverSimServer::start(const QString& socketPath, QString* error)
{
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    };
    if (m_thread.joinable())
        return fail(QStringLiteral("already serving"));
    const QByteArray path = socketPath.toLocal8Bit();
    sockaddr_un addr;
    QString why;
    if (!UnixSocketAddress::make(socketPath, &addr, &why))
        return fail(why);

    // SOCK_SEQPACKET keeps message boundaries, so one recv() in run() yields one request and no
    // reassembly is needed.
    m_listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return fail(QString::fromLocal8Bit(strerror(errno)));
    if (::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno != EADDRINUSE)
            return fail(QString::fromLocal8Bit(strerror(errno)));
        // Left behind by a driver that died, unless something still answers there.
        const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const bool alive
            = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(probe);
        if (alive)
            return fail(QStringLiteral("another driver serves %1").arg(socketPath));
        ::unlink(path.constData());
        if (::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
            return fail(QString::fromLocal8Bit(strerror(errno)));
    }
    // The pipe has to exist before the thread starts, since run() polls its read end from the
    // first round.
    if (::listen(m_listenFd, 16) != 0 || ::pipe2(m_wakePipe, O_CLOEXEC) != 0) {
        ::unlink(path.constData());
        return fail(QString::fromLocal8Bit(strerror(errno)));
    }
    m_socketPath = path.toStdString();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Written before serving begins, so the file is already current when start() returns true.
        // Records kept from an earlier run are listed again.
        writeRegistry();
    }
    m_thread = std::thread([this] { run(); });
    return true;
}

void DriverSimServer::stop()
{
    if (!m_thread.joinable())
        return;
    // The value of the byte doesn't matter; run() leaves its loop on any event on the pipe.
    const char byte = 0;
    while (::write(m_wakePipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // Joined without holding m_mutex, because handle() may still need it to finish a request. The
    // descriptors are closed afterwards, as run() uses them until it returns.
    m_thread.join();
    ::close(m_wakePipe[0]);
    ::close(m_wakePipe[1]);
    m_wakePipe[0] = m_wakePipe[1] = -1;
    ::close(m_listenFd);
    m_listenFd = -1;
    ::unlink(m_socketPath.c_str());
    m_openClients = 0;
    // With the driver gone, nothing is on its bus.
    std::lock_guard<std::mutex> lock(m_mutex);
    writeRegistry(true);
}

// Returns a copy, so the result stays valid after the lock is released and the record changes.
std::optional<DriverSimServer::Record> DriverSimServer::record(const DriverPortKey& key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_records.find(key);
    if (it == m_records.end())
        return std::nullopt;
    return it->second;
}

size_t DriverSimServer::recordCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records.size();
}

void DriverSimServer::run()
{
    std::vector<std::pair<int, Client>> clients;
    // Keeps m_openClients right for a client that goes away without sending call 1.
    auto drop = [&](size_t i) {
        if (clients[i].second.opened)
            --m_openClients;
        ::close(clients[i].first);
        clients.erase(clients.begin() + long(i));
    };
    for (;;) {
        // Rebuilt each round: entry 0 is the pipe, entry 1 the listener, and entry i from 2 on
        // belongs to clients[i - 2]. A client accepted below is appended after this list was made,
        // so it is first polled in the next round.
        std::vector<pollfd> fds;
        fds.push_back({ m_wakePipe[0], POLLIN, 0 });
        fds.push_back({ m_listenFd, POLLIN, 0 });
        for (const auto& c : clients)
            fds.push_back({ c.first, POLLIN, 0 });
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                clients.push_back({ fd, Client {} });
        }
        // Walk backwards so dropping a client keeps the remaining indices valid.
        for (size_t i = fds.size() - 1; i >= 2; --i) {
            if (!fds[i].revents)
                continue;
            const size_t ci = i - 2;
            // One byte more than a request, so an oversized message shows as one.
            unsigned char request[DriverChannel::kRequestSize + 1];
            // MSG_DONTWAIT keeps one client from blocking the only serving thread if no data is
            // there after all.
            const ssize_t n = ::recv(clients[ci].first, request, sizeof(request), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0) {
                drop(ci);
                continue;
            }
            unsigned char reply[DriverChannel::kReplySize] = {};
            // MSG_NOSIGNAL turns a send to a departed peer into an error that drops this client,
            // instead of a SIGPIPE for the whole process.
            if (!handle(clients[ci].second, request, long(n), reply)
                || ::send(clients[ci].first, reply, sizeof(reply), MSG_NOSIGNAL)
                    != ssize_t(sizeof(reply)))
                drop(ci);
        }
    }
    for (size_t i = clients.size(); i > 0; --i)
        drop(i - 1);
}

// Picks the lowest address from 2 to 127 that no record holds, or 0xFFFF when all are taken. With
// 2 and 4 in use it returns 3. The caller must hold m_mutex.
uint32_t DriverSimServer::freeAddress() const
{
    for (uint32_t a = 2; a < 128; ++a) {
        bool used = false;
        for (const auto& r : m_records)
            used = used || r.second.address == a;
        if (!used)
            return a;
    }
    return 0xFFFF;
}

// A request is a selector, a scalar and a key, at bytes 0, 4 and 8. The reply is a result code
// followed by the output at byte 4; run() has zeroed it, so calls without output need not touch
// it. The lock covers the whole call, so a record change and its registry write can't interleave
// with the owner's calls.
bool DriverSimServer::handle(Client& client, const unsigned char* request, long size,
                             unsigned char* reply)
{
    int32_t result = DriverChannel::kSuccess;
    unsigned char* out = reply + 4;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A message of the wrong size is answered with an error and the connection stays usable.
    if (size != long(DriverChannel::kRequestSize)) {
        putU32(reply, uint32_t(DriverChannel::kBadArgument));
        return true;
    }
    const uint32_t selector = getU32(request);
    const uint32_t scalar = getU32(request + 4);
    DriverPortKey key;
    DriverPortKey::fromBytes(request + 8, DriverPortKey::kSize, &key);
    if (m_hangUpOn && *m_hangUpOn == selector)
        return false;

    const bool userCall = selector <= 6;
    // Calls 1 to 6 need call 0 first on the same connection. The simulator's own calls, from
    // 0x100, don't.
    if (userCall && selector != 0 && !client.opened) {
        putU32(reply, uint32_t(DriverChannel::kNotOpen));
        return true;
    }
    auto verbose = [&](const char* what) {
        if (m_verbose)
            fprintf(stderr, "ombrel-driver-sim: %s %u.%u.%u.%u %s\n", what, key.bytes[3],
                    key.bytes[2], key.bytes[1], key.bytes[0], key.location().constData());
    };
    switch (selector) {
    case 0:
        // A repeated call 0 succeeds but is counted once.
        if (!client.opened)
            ++m_openClients;
        client.opened = true;
        break;
    case 1:
        client.opened = false;
        // Always matches an earlier increment, since the check above lets call 1 through only on
        // an opened connection.
        --m_openClients;
        break;
    case 2:
        memcpy(out, m_version.constData(),
               std::min(size_t(m_version.size()), DriverChannel::kOutputSize));
        break;
    case 3:
        m_ipAddress = scalar;
        break;
    case 4: {
        const auto it = m_records.find(key);
        // A missing record reads as state 0, the same as one set to 0 by kSetState.
        putU32(out, it == m_records.end() ? 0 : it->second.state);
        break;
    }
    case 5: {
        const bool closed = m_records.erase(key) != 0;
        putU32(out, closed ? 0 : 1);
        writeRegistry();
        if (closed)
            verbose("close");
        break;
    }
    case 6: {
        const auto it = m_records.find(key);
        putU32(out, it == m_records.end() ? 0xFFFF : it->second.address);
        break;
    }
    case DriverSim::kAttach: {
        // A new key starts with the defaults of Record, state 2 and address 0xFFFF.
        Record& r = m_records[key];
        r.state = 2;
        // A given address replaces the old one. With 0, a record that already has an address keeps
        // it, so attaching again doesn't move the device; otherwise the first key gets 2, the next
        // 3.
        if (scalar != 0)
            r.address = scalar;
        else if (r.address == 0xFFFF)
            r.address = freeAddress();
        putU32(out, r.address);
        writeRegistry();
        verbose("attach");
        break;
    }
    case DriverSim::kDetach:
        putU32(out, m_records.erase(key) ? 0 : 1);
        writeRegistry();
        verbose("detach");
        break;
    case DriverSim::kSetState:
        m_records[key].state = scalar;
        writeRegistry();
        break;
    default:
        result = DriverChannel::kBadArgument;
        break;
    }
    putU32(reply, uint32_t(result));
    return true;
}
