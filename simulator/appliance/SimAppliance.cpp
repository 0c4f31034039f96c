/*
 * Serves one simulated appliance over UDP. Socket notifiers hand datagrams to handleDatagram,
 * which parses them, applies the silent and restarting states, answers discovery at once and
 * passes exchanges to serveExchange. That function keeps one session per client and port: a First
 * request opens it, Continue moves data on, and Finish closes it and then runs afterClose. Replies
 * go out through sendPacket, where the packet faults are applied. moveTo swaps the sockets beneath
 * running exchanges, while restart drops the sessions.
 */
#include "SimAppliance.h"

#include "CommandRegistry.h"
#include "SimLog.h"
#include "SimServer.h"

#include <QDateTime>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "Clock.h"
#include "NetInterfaces.h"
#include "UdpSocket.h"

namespace {

constexpr int64_t kSessionIdleMs = 60000;

int boundSocket(uint32_t address, uint16_t port, QString* error)
{
    UdpSocket::Options options;
    options.nonBlocking = true;
    const int fd = UdpSocket::openBound(address, port, options);
    if (fd < 0)
        *error = QStringLiteral("%1:%2: %3")
                     .arg(NetInterfaces::toDotted(address))
                     .arg(port)
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
    return fd;
}

QString peerName(const sockaddr_in& a)
{
    return QStringLiteral("%1:%2").arg(NetInterfaces::toDotted(ntohl(a.sin_addr.s_addr))).arg(ntohs(a.sin_port));
}

} // namespace

SimAppliance::SimAppliance(SimServer& server, const SimApplianceState& state)
    : m_server(server)
    , m_state(state)
    , m_context(std::make_unique<QObject>())
{
}

SimAppliance::~SimAppliance()
{
    // Pending timers that capture this are tied to m_context, so it goes first. The notifiers go
    // before the descriptors are closed, since a notifier must not watch a closed one.
    m_context.reset();
    m_notifier.reset();
    m_extNotifier.reset();
    m_retiredNotifiers.clear();
    for (int fd : {m_fd, m_extFd, m_replyFromFd})
        if (fd >= 0)
            ::close(fd);
    for (int fd : m_retiredFds)
        ::close(fd);
}

QString SimAppliance::name() const
{
    return NetInterfaces::toDotted(m_state.address);
}

bool SimAppliance::bind(QString* error)
{
    const SimConfig& c = m_server.config();
    // Sockets opened before a failure stay in the members and are closed by the destructor.
    m_fd = boundSocket(m_state.address, c.port, error);
    if (m_fd < 0)
        return false;
    m_extFd = boundSocket(m_state.address, c.extPort, error);
    if (m_extFd < 0)
        return false;
    if (m_state.faults.replyFrom) {
        m_replyFromFd = boundSocket(m_state.faults.replyFrom, 0, error);
        if (m_replyFromFd < 0)
            return false;
    }
    watchSockets();
    return true;
}

void SimAppliance::watchSockets()
{
    const SimConfig& c = m_server.config();
    auto watch = [this](int fd, uint16_t port) {
        auto n = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        // The notifier is its own connection context, so destroying it ends the callbacks. fd and
        // port are captured by value: a notifier kept past a move still reads the socket it was
        // made for.
        QObject::connect(n.get(), &QSocketNotifier::activated, n.get(), [this, fd, port] {
            m_server.readSocket(fd, [this, port](const QByteArray& d, const sockaddr_in& from) {
                handleDatagram(port, d, from, false);
            });
        });
        return n;
    };
    m_notifier = watch(m_fd, c.port);
    m_extNotifier = watch(m_extFd, c.extPort);
}

int SimAppliance::socketFor(uint16_t port) const
{
    if (m_replyFromFd >= 0)
        return m_replyFromFd;
    return port == m_server.config().extPort ? m_extFd : m_fd;
}

// Eight bytes: client address, client port and local port. The appliance's own address isn't part
// of the key, so an exchange survives moveTo, while the same client on the other management port
// has a separate session.
QByteArray SimAppliance::sessionKey(uint16_t port, const sockaddr_in& from)
{
    QByteArray key(reinterpret_cast<const char*>(&from.sin_addr.s_addr), 4);
    key.append(reinterpret_cast<const char*>(&from.sin_port), 2);
    key.append(reinterpret_cast<const char*>(&port), 2);
    return key;
}

SimCommand SimAppliance::commandFor(uint16_t port, const sockaddr_in& from, const QByteArray& field) const
{
    SimCommand c;
    c.text = SimWire::commandText(field);
    c.field = field;
    c.port = port;
    c.from = from;
    return c;
}

void SimAppliance::handleDatagram(uint16_t port, const QByteArray& datagram, const sockaddr_in& from, bool viaBroadcast)
{
    SimLog& log = m_server.log();
    const QString where = QStringLiteral("%1:%2 <- %3%4").arg(name()).arg(port).arg(peerName(from),
                                                                                    viaBroadcast ? QStringLiteral(" (broadcast)") : QString());
    SimWire::Request req;
    QString why;
    if (!SimWire::Request::parse(datagram, &req, &why)) {
        log.line(QStringLiteral("%1 malformed request dropped: %2").arg(where, why));
        return;
    }
    log.line(QStringLiteral("%1 condition %2 rule %3 offset %4 size %5 \"%6\" (%7 bytes)%8")
                 .arg(where)
                 .arg(req.condition)
                 .arg(req.rule)
                 .arg(req.offset)
                 .arg(req.size)
                 .arg(SimWire::printable(req.commandField))
                 .arg(datagram.size())
                 .arg(m_state.faults.silent ? QStringLiteral(" (silent)") : QString()));
    if (m_state.faults.silent)
        return;
    if (m_state.setup.restarting) {
        log.line(QStringLiteral("%1: restarting, not answered").arg(name()));
        return;
    }
    if (req.condition == SimWire::Discovery) {
        sendPacket(port, from, SimWire::discoveryReply(m_state, req.rule), false);
        return;
    }
    // Exchanges are directed, except the address change that reaches an appliance without an
    // address through the broadcast address, and that exchange's follow-ups.
    if (viaBroadcast) {
        const bool addressChange = req.condition == SimWire::First && port == m_server.config().extPort
            && SimWire::commandText(req.commandField) == "SET IP_ADDR";
        // A broadcast SET IP_ADDR with First on the extended port passes and gets a session; its
        // Continue and Finish then pass because their key is found. Other broadcast exchanges end
        // here without a reply.
        if (!addressChange && !m_sessions.contains(sessionKey(port, from)))
            return;
    }
    serveExchange(port, req, from);
}

void SimAppliance::serveExchange(uint16_t port, const SimWire::Request& request, const sockaddr_in& from)
{
    SimLog& log = m_server.log();
    SimWire::Request req = request;
    QString malformed;
    auto takeUpload = [&] {
        if (req.takeUpload(&malformed))
            return true;
        log.line(QStringLiteral("%1: malformed request dropped: %2").arg(name(), malformed));
        return false;
    };
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    const QByteArray key = sessionKey(port, from);

    if (req.condition == SimWire::First) {
        // Stale sessions are cleared only when a new exchange opens. One idle for exactly 60000 ms
        // stays; at 60001 it goes.
        for (auto it = m_sessions.begin(); it != m_sessions.end();)
            it = now - it->lastMs > kSessionIdleMs ? m_sessions.erase(it) : std::next(it);
        Session s;
        s.text = SimWire::commandText(req.commandField);
        s.field = req.commandField;
        s.lastMs = now;
        const CommandRegistry::Entry* entry = m_server.commands().find(s.text);
        // A command asked for on the wrong port is treated like an unknown one and gets the text
        // ERROR as its data.
        if (entry && entry->port && entry->port != port)
            entry = nullptr;
        s.known = entry != nullptr;
        if (!entry) {
            log.line(QStringLiteral("%1: unknown command \"%2\"").arg(name(), QString::fromLatin1(s.text)));
            s.result = "ERROR";
        } else if (entry->uploads) {
            if (!takeUpload())
                return;
            // The handler of an upload waits until Finish, when the data is complete; a download's
            // handler runs during First and its result is kept for the chunks.
            s.uploading = true;
            s.upload = req.chunk;
        } else {
            SimResult r = entry->handler(*this, commandFor(port, from, req.commandField));
            if (r.silent) {
                m_sessions.remove(key);
                return;
            }
            s.result = r.data;
            s.afterClose = std::move(r.afterClose);
            s.maxChunk = entry->maxChunk;
        }
        // Replaces an unfinished exchange of the same client and port. The first chunk is sent
        // from the stored copy, so that nextOffset advances in the session and not in the local s.
        Session& stored = m_sessions[key] = s;
        if (stored.uploading)
            sendPacket(port, from, SimWire::replyPacket(1, 0, {}, int(req.chunk.size())), false);
        else
            sendChunk(port, from, stored);
        return;
    }

    auto it = m_sessions.find(key);
    if (it == m_sessions.end()) {
        log.line(QStringLiteral("%1: condition %2 outside an exchange").arg(name()).arg(req.condition));
        // A client that repeats Finish because the closing reply was lost finds its session gone;
        // the empty closing reply still lets it end.
        if (req.condition == SimWire::Finish && !m_state.faults.neverClose)
            sendPacket(port, from, SimWire::replyPacket(3, 0, {}), false);
        return;
    }
    Session& s = *it;
    s.lastMs = now;
    if (m_state.faults.neverClose) {
        // Claims more data on each follow-up and leaves the session open, so even Finish runs
        // neither an upload's handler nor afterClose.
        sendPacket(port, from, SimWire::replyPacket(1, 1, "more"), true);
        return;
    }
    if (req.condition == SimWire::Continue) {
        if (s.uploading) {
            if (!takeUpload())
                return;
            // The comparison is modulo 65536: after 70000 bytes the expected offset is 4464. A
            // difference is only logged.
            if (req.offset != uint16_t(s.upload.size()))
                log.line(QStringLiteral("%1: upload offset %2, expected %3").arg(name()).arg(req.offset).arg(s.upload.size()));
            s.upload += req.chunk;
            sendPacket(port, from, SimWire::replyPacket(1, 0, {}, int(req.chunk.size())), false);
        } else {
            sendChunk(port, from, s);
        }
        return;
    }
    // Finish.
    QByteArray closing;
    // Moved out before the erase below destroys the session, since it runs after that.
    std::function<void()> afterClose = std::move(s.afterClose);
    if (s.uploading) {
        if (!takeUpload())
            return;
        s.upload += req.chunk;
        if (const CommandRegistry::Entry* entry = m_server.commands().find(s.text)) {
            SimCommand cmd = commandFor(port, from, s.field);
            cmd.upload = s.upload;
            // The iterator is still needed after this call, so a handler must not clear
            // m_sessions. restart() does, and belongs in afterClose, which runs once the session
            // is erased.
            SimResult r = entry->handler(*this, cmd);
            closing = r.data;
            afterClose = std::move(r.afterClose);
        }
        // The upload may hold secrets (a settings image): no copy outlives the exchange.
        s.upload.fill('\0');
    }
    const QByteArray text = s.text;
    m_sessions.erase(it);
    if (m_state.faults.loseClose.contains(text))
        log.line(QStringLiteral("%1: closing reply of \"%2\" lost").arg(name(), QString::fromLatin1(text)));
    else
        sendPacket(port, from, SimWire::replyPacket(3, 0, closing), !closing.isEmpty());
    if (afterClose)
        afterClose();
}

// Sends the part at nextOffset, whatever offset the request names, and moves on. With 2500 bytes
// and chunks of 1000, three calls send 1000, 1000 and 500 bytes with the more flag 1, 1 and 0. An
// empty result still gives one packet, with the flag 0.
void SimAppliance::sendChunk(uint16_t port, const sockaddr_in& to, Session& s)
{
    int chunk = m_server.config().replyChunkSize;
    if (s.maxChunk > 0)
        chunk = std::min(chunk, s.maxChunk);
    const QByteArray part = s.result.mid(s.nextOffset, chunk);
    s.nextOffset += part.size();
    const bool more = s.nextOffset < s.result.size();
    sendPacket(port, to, SimWire::replyPacket(1, more ? 1 : 0, part), !part.isEmpty());
}

void SimAppliance::sendPacket(uint16_t port, const sockaddr_in& to, QByteArray packet, bool carriesData)
{
    const SimFaults& f = m_state.faults;
    // Dropped packets count too, and the first is 1, so a dropPacket of 3 loses just the third
    // reply and 0 loses none.
    ++m_packetsSent;
    if (f.dropPacket == m_packetsSent) {
        m_server.log().line(QStringLiteral("%1: reply packet %2 dropped").arg(name()).arg(m_packetsSent));
        return;
    }
    if (carriesData && f.truncatedChunks) {
        const int data = packet.size() - SimWire::kReplyHeader;
        // Half of the data goes while the header stays as it was: of 1000 data bytes 500 are left.
        packet.truncate(SimWire::kReplyHeader + data / 2);
    }
    if (carriesData && f.oversizedChunks) {
        // Pads to 1700 bytes in total; the new data length is then written into the header, so the
        // two agree.
        const int grow = 1700 - int(packet.size());
        if (grow > 0)
            packet.append(QByteArray(grow, '\xEE'));
        SimWire::writeBE16(packet.data() + 6, uint16_t(packet.size() - SimWire::kReplyHeader));
    }
    (void)UdpSocket::sendTo(socketFor(port), to, packet.constData(), size_t(packet.size()));
}

// ---------------------------------------------------------------- setup: address and restart

bool SimAppliance::moveTo(uint32_t address, QString* why)
{
    const SimConfig& c = m_server.config();
    // Both new sockets are bound before a member changes, so a failure leaves the appliance
    // working at its old address.
    const int fd = boundSocket(address, c.port, why);
    if (fd < 0)
        return false;
    const int extFd = boundSocket(address, c.extPort, why);
    if (extFd < 0) {
        ::close(fd);
        return false;
    }
    // The old sockets' notifier may be the one running this call: they go once it has returned.
    m_retiredNotifiers.push_back(std::move(m_notifier));
    m_retiredNotifiers.push_back(std::move(m_extNotifier));
    m_retiredFds.push_back(m_fd);
    m_retiredFds.push_back(m_extFd);
    // Runs once control is back in the event loop. The notifiers are destroyed before their
    // descriptors close, and m_context as receiver cancels the call if the appliance goes first.
    QTimer::singleShot(0, m_context.get(), [this] {
        m_retiredNotifiers.clear();
        for (int old : m_retiredFds)
            ::close(old);
        m_retiredFds.clear();
    });
    m_fd = fd;
    m_extFd = extFd;
    m_state.address = address;
    watchSockets();
    return true;
}

void SimAppliance::restart()
{
    SimSetupState& s = m_state.setup;
    // handleDatagram drops requests while this is set; finishRestart clears it.
    s.restarting = true;
    m_sessions.clear();
    const int64_t ms = Clock::scaled(s.restartMs);
    m_server.log().line(QStringLiteral("%1: restarting (%2 ms)").arg(name()).arg(ms));
    QTimer::singleShot(std::chrono::milliseconds(ms), m_context.get(), [this] { finishRestart(); });
}

void SimAppliance::finishRestart()
{
    SimSetupState& s = m_state.setup;
    const auto saved = SetupFixture::readNumber(s.blocks.context, s.blocks.eep, SetupFixture::VarAddress);
    QString note;
    // Only loopback addresses are accepted: 0x7F000001, for instance, has the top byte 127.
    if (!saved || (*saved >> 24) != 127) {
        note = QStringLiteral(", saved address %1 unusable: kept").arg(saved ? NetInterfaces::toDotted(*saved) : QStringLiteral("missing"));
    } else if (*saved != m_state.address) {
        QString why;
        if (!moveTo(*saved, &why))
            note = QStringLiteral(", saved address %1 unusable (%2): kept").arg(NetInterfaces::toDotted(*saved), why);
    }
    if (saved && (*saved >> 24) == 127)
        s.unconfigured = false;
    if (const auto ssid = SetupFixture::readText(s.blocks.context, s.blocks.eep, SetupFixture::VarSsid))
        m_state.ssid = ssid->left(63);
    // Takes the address really in use, which differs from the saved one when that was refused.
    s.values.address = m_state.address;
    s.restarting = false;
    m_server.log().line(QStringLiteral("%1: restarted%2").arg(name(), note));
}
