/*
 * Listens on a Unix stream socket and turns each line a client sends into a change of an
 * appliance's state. start() claims the path and lets a notifier call accept(), which gives each
 * connection its own notifier and buffer. readClient() cuts whole lines from that buffer, passes
 * them to run() and sends back its answer. All of this runs from socket notifiers, so the thread
 * that called start() needs a running event loop. stop() undoes it in order: clients, listening
 * socket, then the socket file.
 */
#include "SimControlModule.h"

#include "SimAppliance.h"
#include "SimLog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "NetInterfaces.h"
#include "UnixSocketAddress.h"

namespace {

// A line longer than this is no command of ours.
constexpr qsizetype kMaxLine = 4096;

// The pointer goes into the list itself, so a caller can change the port in place, but it is good
// only until usbPorts next gains or loses an entry.
SimUsbPort* findPort(SimApplianceState& s, const QString& name)
{
    for (SimUsbPort& p : s.usbPorts)
        if (p.port == name.toUtf8())
            return &p;
    return nullptr;
}

// Takes only the exact lower-case words. For any other word *out keeps its value and the caller
// must answer with an error.
bool onOff(const QString& word, bool* out)
{
    if (word == QLatin1String("on") || word == QLatin1String("off")) {
        *out = word == QLatin1String("on");
        return true;
    }
    return false;
}

} // namespace

SimControlModule::SimControlModule(const QString& path) : m_path(path) {}

SimControlModule::~SimControlModule()
{
    // A stop() that has already run leaves no clients, no notifier and a descriptor of -1, so this
    // second call does nothing.
    stop();
}

bool SimControlModule::start(SimServer& server, QString* error)
{
    // Kept for readClient(), which needs it for every command, so the server must outlive the
    // connections.
    m_server = &server;
    sockaddr_un addr;
    const QByteArray path = m_path.toLocal8Bit();
    QString why;
    if (!UnixSocketAddress::make(m_path, &addr, &why)) {
        *error = QStringLiteral("control socket: ") + why;
        return false;
    }
    // Only a socket nobody listens on any more is put aside; anything else at the path stays.
    struct stat st {};
    // lstat() looks at the path itself, so a symbolic link counts as "not a socket" even when it
    // points to one.
    if (::lstat(path.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = QStringLiteral("control socket %1: something else is there (not a socket); not replaced").arg(m_path);
            return false;
        }
        // Connecting tells a live socket from a leftover: a socket file without a listener gives
        // ECONNREFUSED. Any other connect error, such as EACCES, proves nothing about the owner,
        // so the file stays and the start fails.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // Saved at once, because close() may overwrite errno before the message is built.
        const int connectErrno = errno;
        if (probe >= 0)
            ::close(probe);
        if (live || (probe >= 0 && connectErrno != ECONNREFUSED)) {
            *error = QStringLiteral("control socket %1: %2").arg(
                m_path, live ? QStringLiteral("another program listens there") : QString::fromLocal8Bit(strerror(connectErrno)));
            return false;
        }
        ::unlink(path.constData());
    }
    // Non-blocking, so that accept() cannot hang the event loop when a waiting connection vanishes
    // before it is taken.
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(m_listenFd, 8) != 0) {
        *error = QStringLiteral("control socket %1: %2").arg(m_path, QString::fromLocal8Bit(strerror(errno)));
        // Reached with an open descriptor when bind() or listen() failed. Back at -1, stop() will
        // not close a number that may belong to something else by then.
        if (m_listenFd >= 0) {
            ::close(m_listenFd);
            m_listenFd = -1;
        }
        return false;
    }
    // The socket made here, to remove at the end only that one.
    if (::lstat(path.constData(), &st) == 0) {
        m_boundDev = st.st_dev;
        m_boundIno = st.st_ino;
    }
    // The connection below names no receiver object, so it lasts as long as the notifier. stop()
    // must destroy the notifier before the captured this goes away.
    m_listenNotifier = std::make_unique<QSocketNotifier>(m_listenFd, QSocketNotifier::Read);
    QObject::connect(m_listenNotifier.get(), &QSocketNotifier::activated, [this] { accept(); });
    server.log().line(QStringLiteral("control at %1").arg(m_path));
    return true;
}

void SimControlModule::stop()
{
    // keys() returns a separate list, so closeClient() can take entries out of the hash during the
    // loop.
    for (int fd : m_clients.keys())
        closeClient(fd);
    // The notifier goes before its descriptor is closed, so it never watches a closed or reused
    // number.
    m_listenNotifier.reset();
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        const QByteArray path = m_path.toLocal8Bit();
        struct stat st {};
        // Device and inode must both match what start() noted. If another program has since put
        // its own socket at the path, that one stays.
        if (::lstat(path.constData(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == m_boundDev
            && st.st_ino == m_boundIno)
            ::unlink(path.constData());
        m_listenFd = -1;
    }
}

void SimControlModule::accept()
{
    // Takes one connection per activation; the notifier fires again while more are waiting.
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    // Shared, because the hash needs values it can copy and a Client holds a unique_ptr.
    auto client = std::make_shared<Client>();
    client->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(client->notifier.get(), &QSocketNotifier::activated, [this, fd] { readClient(fd); });
    m_clients.insert(fd, client);
}

void SimControlModule::closeClient(int fd)
{
    // take() removes the entry as it returns it, so a second call for the same descriptor finds
    // nothing and cannot close it twice.
    if (const auto client = m_clients.take(fd)) {
        client->notifier.reset();
        ::close(fd);
    }
}

void SimControlModule::readClient(int fd)
{
    // This copy keeps the Client object alive to the end of the call, even after closeClient() has
    // taken it from the hash.
    const std::shared_ptr<Client> client = m_clients.value(fd);
    if (!client)
        return;
    char buffer[1024];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the peer has closed its side; an unfinished last line is then dropped. EAGAIN and
    // EINTR only mean nothing was read this time, so the client stays.
    if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            closeClient(fd);
        return;
    }
    client->pending.append(buffer, qsizetype(n));
    qsizetype end;
    // One read may bring several commands or a part of one. From "status X 1\nunpl" the first line
    // runs and "unpl" waits in pending for the rest.
    while ((end = client->pending.indexOf('\n')) >= 0) {
        // Trimming also removes the carriage return of a CRLF line end. An empty line still
        // reaches run() and gets an error answer.
        const QString line = QString::fromUtf8(client->pending.left(end)).trimmed();
        client->pending.remove(0, end + 1);
        // MSG_NOSIGNAL keeps a peer that has already gone from ending the process with SIGPIPE.
        const QByteArray answer = (run(*m_server, line) + QLatin1Char('\n')).toUtf8();
        (void)!::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
    }
    // Complete lines are out of the buffer by now, so this measures only the unfinished rest: 4096
    // bytes without a newline are kept, 4097 close the client.
    if (client->pending.size() > kMaxLine) {
        const QByteArray answer("error: line too long\n");
        (void)!::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
        closeClient(fd);
    }
}

// Each return goes through answer(), so every command is logged with its result. A command's
// checks come before its change, so an error answer means the state is as it was.
QString SimControlModule::run(SimServer& server, const QString& line)
{
    auto answer = [&server, &line](const QString& result) {
        server.log().line(QStringLiteral("control: %1: %2").arg(line, result));
        return result;
    };
    auto fail = [&answer](const QString& why) { return answer(QStringLiteral("error: ") + why); };

    // Several spaces in a row count as one separator.
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() < 2)
        return fail(QStringLiteral("expected a command and an appliance address"));
    const QString command = words[0];
    // An address that cannot be parsed and one without an appliance get the same answer.
    const auto address = NetInterfaces::fromDotted(words[1]);
    SimAppliance* appliance = address ? server.applianceAt(*address) : nullptr;
    if (!appliance)
        return fail(QStringLiteral("no appliance at %1").arg(words[1]));
    SimApplianceState& state = appliance->state();

    // At least four words, not exactly four, because spaces inside the JSON split it into more.
    // With fewer, the line falls through to the last error.
    if (command == QLatin1String("plug") && words.size() >= 4) {
        bool ok = false;
        const int position = words[2].toInt(&ok);
        // A position equal to the size is allowed and appends: with two ports, 0, 1 and 2 are
        // valid.
        if (!ok || position < 0 || position > state.usbPorts.size())
            return fail(QStringLiteral("position %1 is not within 0..%2").arg(words[2]).arg(state.usbPorts.size()));
        if (state.usbPorts.size() >= 255)
            return fail(QStringLiteral("the appliance shares 255 ports already"));
        // The JSON is the rest of the line after the position.
        const qsizetype at = line.indexOf(words[2], line.indexOf(words[1]) + words[1].size()) + words[2].size();
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(line.mid(at).trimmed().toUtf8(), &parseError);
        if (!doc.isObject())
            return fail(QStringLiteral("the port is not a JSON object"));
        SimUsbPort port;
        QString why;
        if (!parseSimUsbPort(doc.object(), &port, &why))
            return fail(why);
        // The other commands find a port by its name alone, so a name may occur only once.
        if (findPort(state, QString::fromUtf8(port.port)))
            return fail(QStringLiteral("port \"%1\" exists").arg(QString::fromUtf8(port.port)));
        state.usbPorts.insert(position, port);
        return answer(QStringLiteral("ok"));
    }
    if (command == QLatin1String("disk") && words.size() >= 4) {
        // A disk put (back) on the appliance: "disk ADDRESS POSITION {json}".
        bool ok = false;
        const int position = words[2].toInt(&ok);
        if (!ok || position < 0 || position > state.storage.size())
            return fail(QStringLiteral("position %1 is not within 0..%2").arg(words[2]).arg(state.storage.size()));
        if (state.storage.size() >= 255)
            return fail(QStringLiteral("the appliance holds 255 disks already"));
        // The search for the position starts behind the address, whose digits could match it too.
        // With "disk ", an eight-character address and position 1, it starts at index 13, finds
        // the "1" at 14 and takes the JSON from 15.
        const qsizetype at = line.indexOf(words[2], line.indexOf(words[1]) + words[1].size()) + words[2].size();
        const QJsonDocument doc = QJsonDocument::fromJson(line.mid(at).trimmed().toUtf8());
        if (!doc.isObject())
            return fail(QStringLiteral("the disk is not a JSON object"));
        SimStorageDisk disk;
        QString why;
        if (!parseSimStorageDisk(doc.object(), &disk, &why))
            return fail(why);
        for (const SimStorageDisk& d : state.storage)
            if (d.port == disk.port)
                return fail(QStringLiteral("port \"%1\" holds a disk").arg(QString::fromUtf8(disk.port)));
        state.storage.insert(position, disk);
        return answer(QStringLiteral("ok"));
    }
    if (command == QLatin1String("unplug") && words.size() == 3) {
        for (qsizetype i = 0; i < state.usbPorts.size(); ++i) {
            // The loop ends with the removal, so the shifted indexes are not used again.
            if (state.usbPorts[i].port == words[2].toUtf8()) {
                state.usbPorts.removeAt(i);
                return answer(QStringLiteral("ok"));
            }
        }
        return fail(QStringLiteral("no port \"%1\"").arg(words[2]));
    }
    if (command == QLatin1String("holder") && words.size() == 4) {
        SimUsbPort* port = findPort(state, words[2]);
        if (!port)
            return fail(QStringLiteral("no port \"%1\"").arg(words[2]));
        // The plain 0 is handled apart from the dotted form and stands for no holder.
        const auto holder = words[3] == QLatin1String("0") ? std::optional<uint32_t>(0) : NetInterfaces::fromDotted(words[3]);
        if (!holder)
            return fail(QStringLiteral("holder %1 is not a dotted address or 0").arg(words[3]));
        port->holder = *holder;
        return answer(QStringLiteral("ok"));
    }
    if (command == QLatin1String("fault") && words.size() == 4 && words[2] == QLatin1String("silent")) {
        bool on = false;
        if (!onOff(words[3], &on))
            return fail(QStringLiteral("expected on or off"));
        state.faults.silent = on;
        return answer(QStringLiteral("ok"));
    }
    // The faults that name commands: refused ones, and ones whose closing reply is lost.
    if (command == QLatin1String("fault") && words.size() >= 5
        && (words[2] == QLatin1String("refuse") || words[2] == QLatin1String("lose-close"))) {
        // A reference to the list in the appliance's state, so both faults share the steps below.
        QList<QByteArray>& commands = words[2] == QLatin1String("refuse") ? state.faults.refuse : state.faults.loseClose;
        bool on = false;
        if (!onOff(words[3], &on))
            return fail(QStringLiteral("expected on or off"));
        // The command's words are joined with single spaces, whatever spacing the line had.
        const QByteArray text = words.mid(4).join(QLatin1Char(' ')).toUtf8();
        // Removing first keeps the text at most once in the list: "on" twice leaves one entry, and
        // "off" for an absent one still answers ok.
        commands.removeAll(text);
        if (on)
            commands.append(text);
        return answer(QStringLiteral("ok"));
    }
    if (command == QLatin1String("status") && words.size() == 3) {
        bool ok = false;
        // Base 0 follows the C prefixes: "0x10" is 16, "16" is 16 and "010" is octal 8.
        const uint value = words[2].toUInt(&ok, 0);
        // Without the upper bound the cast below would cut the value: 65536 would become 0.
        if (!ok || value > 0xFFFF)
            return fail(QStringLiteral("status word %1 is not a number of 0 to 65535").arg(words[2]));
        state.status = uint16_t(value);
        return answer(QStringLiteral("ok"));
    }
    // Known commands with the wrong number of words end here too.
    return fail(QStringLiteral("unknown command or wrong arguments"));
}
