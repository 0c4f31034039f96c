// ombrel-appliance-sim: simulated appliances for the tests and the demo.
//   ombrel-appliance-sim --state FILE [--log FILE] [--driver-socket [ADDRESS=]PATH... | --no-driver]
//                        [--probe ADDR[:PORT]]... [--probe-every SECONDS] [--control PATH]
//                        [--shares DIR]
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "Clock.h"
#include "NetInterfaces.h"
#include "SimControlModule.h"
#include "SimDriverModule.h"
#include "SimLog.h"
#include "SimPictureCommands.h"
#include "SimOnlineBackupCommands.h"
#include "SimServer.h"
#include "SimSideChannelModules.h"
#include "SimState.h"

namespace {

// Global because a signal handler is given no context of its own. The handler writes to end 1 and
// the event loop watches end 0.
int g_signalPipe[2] = {-1, -1};

// Does nothing but write one byte, since write() may be called from a signal handler and
// QCoreApplication::quit() may not. The byte's value does not matter; its arrival wakes the
// notifier in main().
void onSignal(int)
{
    const char c = 1;
    (void)!::write(g_signalPipe[1], &c, 1);
}

// A host or share name usable as one folder name.
bool oneComponent(const QByteArray& name)
{
    // An empty name, ".", ".." or a name with a slash would make the joined path point at another
    // level than DIR/<hostName>.
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\0');
}

// DIR/<hostName>/<share> for every share of every appliance: the shares as plain folders.
bool createShareFolders(const SimConfig& config, const QString& dir, QString* error)
{
    for (const SimApplianceState& a : config.appliances) {
        // An appliance without disks needs no folder, so its host name is not checked and may be
        // empty.
        if (a.storage.isEmpty())
            continue;
        if (!oneComponent(a.hostName)) {
            *error = QStringLiteral("--shares: host name \"%1\" is not a folder name").arg(QString::fromUtf8(a.hostName));
            return false;
        }
        for (const SimStorageDisk& d : a.storage) {
            for (const SimStorageVolume& v : d.volumes) {
                const QString path = dir + QLatin1Char('/') + QString::fromUtf8(a.hostName) + QLatin1Char('/')
                    + QString::fromUtf8(v.share);
                // mkpath also makes the missing parents and succeeds when the folder is already
                // there, so the same directory can be used for run after run. A failure stops the
                // work but leaves the folders made so far.
                if (!QDir().mkpath(path)) {
                    *error = QStringLiteral("--shares: cannot make %1").arg(path);
                    return false;
                }
            }
        }
    }
    return true;
}

} // namespace

// Checks the options and the state file, sets up signal handling, adds the modules the options ask
// for, then starts the server and runs the event loop. It returns 2 for unusable options or input,
// 1 when the signal sockets or the server cannot be set up, and otherwise the event loop's code.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ombrel-appliance-sim"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Simulated Ombrel appliances on loopback addresses."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("state"), QStringLiteral("JSON state file."), QStringLiteral("file")});
    parser.addOption({QStringLiteral("log"), QStringLiteral("Also append the request log to this file."),
                      QStringLiteral("file")});
    parser.addOption({QStringLiteral("driver-socket"),
                      QStringLiteral("Attach and detach connected ports on the simulated driver at this socket "
                                     "(default: OMBREL_DRIVER_SOCKET when set); ADDRESS=PATH gives the driver of "
                                     "the computer at ADDRESS; may be repeated."),
                      QStringLiteral("path")});
    parser.addOption({QStringLiteral("no-driver"), QStringLiteral("Leave the simulated driver alone.")});
    parser.addOption({QStringLiteral("probe"),
                      QStringLiteral("Probe the liveness responder of this computer from every appliance "
                                     "(port 49501 unless given); may be repeated."),
                      QStringLiteral("addr[:port]")});
    parser.addOption({QStringLiteral("probe-every"),
                      QStringLiteral("Probe again every so many seconds (scaled by OMBREL_TIME_SCALE); "
                                     "without it, once at start."),
                      QStringLiteral("seconds")});
    parser.addOption({QStringLiteral("control"),
                      QStringLiteral("Take commands that change the appliances on this Unix socket, one a line."),
                      QStringLiteral("path")});
    parser.addOption({QStringLiteral("shares"),
                      QStringLiteral("Make DIR/<hostName>/<share> for every share, the shares' contents."),
                      QStringLiteral("dir")});
    // Ends the process itself for --help and for unknown options, so the code below sees only
    // options that parsed.
    parser.process(app);

    SimLog log;
    if (!parser.isSet(QStringLiteral("state"))) {
        log.line(QStringLiteral("ombrel-appliance-sim: --state is required"));
        return 2;
    }
    QString error;
    if (parser.isSet(QStringLiteral("log")) && !log.openFile(parser.value(QStringLiteral("log")), &error)) {
        log.line(QStringLiteral("ombrel-appliance-sim: %1").arg(error));
        return 2;
    }
    SimConfig config;
    // The order matters: the picture and online backup checks run only on a state file that
    // loaded, and error holds the message of the first step that failed.
    if (!SimConfig::load(parser.value(QStringLiteral("state")), &config, &error)
        || !SimPictureCommands::check(config, &error) || !SimOnlineBackupCommands::check(config, &error)) {
        log.line(QStringLiteral("ombrel-appliance-sim: %1").arg(error));
        return 2;
    }

    // Done before the server starts, so the folders exist by the time the ready line is logged.
    if (parser.isSet(QStringLiteral("shares"))
        && !createShareFolders(config, parser.value(QStringLiteral("shares")), &error)) {
        log.line(QStringLiteral("ombrel-appliance-sim: %1").arg(error));
        return 2;
    }

    // SIGTERM and SIGINT end the event loop, so modules stop and sockets close in order.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return 1;
    // The socket pair exists before the handlers are installed, so the handler has a real
    // descriptor to write to. The braces clear the signal mask and flags.
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    // A signal that arrives before app.exec() is not lost: its byte waits in the socket, and the
    // notifier fires once the loop runs.
    QSocketNotifier quitNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&quitNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    // The log and config are declared earlier than the server and so are destroyed after it.
    SimServer server(config, log);
    QString driverSocket;
    QMap<uint32_t, QString> nodeSockets;
    for (const QString& value : parser.values(QStringLiteral("driver-socket"))) {
        const qsizetype equals = value.indexOf(QLatin1Char('='));
        const std::optional<uint32_t> node =
            equals > 0 ? NetInterfaces::fromDotted(value.left(equals)) : std::optional<uint32_t>();
        if (node)
            nodeSockets.insert(*node, value.mid(equals + 1));
        else
            driverSocket = value;
    }
    // The environment variable counts only when the options gave no socket, neither a default nor
    // one for a node.
    if (driverSocket.isEmpty() && nodeSockets.isEmpty())
        driverSocket = qEnvironmentVariable("OMBREL_DRIVER_SOCKET");
    // --no-driver wins over both the option and the environment variable. Without the module, the
    // driver is left out even if a socket is known.
    if ((!driverSocket.isEmpty() || !nodeSockets.isEmpty()) && !parser.isSet(QStringLiteral("no-driver")))
        server.addModule(std::make_unique<SimDriverModule>(driverSocket, nodeSockets));
    if (config.keepAlivePort != 0)
        server.addModule(std::make_unique<SimKeepAliveModule>(config.keepAlivePort));
    // --probe-every is read only in this branch, so without --probe it has no effect and is not
    // checked either.
    if (parser.isSet(QStringLiteral("probe"))) {
        QList<SimLivenessModule::Target> targets;
        for (const QString& text : parser.values(QStringLiteral("probe"))) {
            SimLivenessModule::Target t;
            // One bad target ends the program before the server has started, rather than leaving
            // that target out.
            if (!SimLivenessModule::parseTarget(text, &t)) {
                log.line(QStringLiteral("ombrel-appliance-sim: --probe %1: not ADDR or ADDR:PORT with ADDR in 127/8")
                             .arg(text));
                return 2;
            }
            targets.append(t);
        }
        // Stays 0 without --probe-every, which stands for a single round of probes at the start.
        int64_t intervalMs = 0;
        if (parser.isSet(QStringLiteral("probe-every"))) {
            bool ok = false;
            const double seconds = parser.value(QStringLiteral("probe-every")).toDouble(&ok);
            if (!ok || seconds <= 0 || seconds > 86400) {
                log.line(QStringLiteral("ombrel-appliance-sim: --probe-every wants seconds from 0 to 86400"));
                return 2;
            }
            // Seconds become whole milliseconds before scaling: 2.5 gives 2500, and any fraction
            // of a millisecond is dropped.
            intervalMs = Clock::scaled(int64_t(seconds * 1000));
        }
        server.addModule(std::make_unique<SimLivenessModule>(targets, intervalMs));
    }
    if (parser.isSet(QStringLiteral("control")))
        server.addModule(std::make_unique<SimControlModule>(parser.value(QStringLiteral("control"))));
    // All modules are added before this call. A failure here returns 1, unlike the 2 for bad
    // input.
    if (!server.start(&error)) {
        log.line(QStringLiteral("ombrel-appliance-sim: %1").arg(error));
        return 1;
    }
    // Logged only after start() succeeded, so whoever launched the program can wait for this line.
    log.line(QStringLiteral("ombrel-appliance-sim: ready, %1 appliance(s)").arg(config.appliances.size()));
    // Blocks until the notifier calls quit(). The server is then stopped explicitly, while the
    // log, config and application object still exist.
    const int rc = app.exec();
    server.stop();
    return rc;
}
