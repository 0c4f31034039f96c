// ombrel-appliance-sim: simulated appliances for the tests and the demo.
//   ombrel-appliance-sim --state FILE [--log FILE]
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "SimLog.h"
#include "SimServer.h"
#include "SimState.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    (void)!::write(g_signalPipe[1], &c, 1);
}

} // namespace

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
    if (!SimConfig::load(parser.value(QStringLiteral("state")), &config, &error)) {
        log.line(QStringLiteral("ombrel-appliance-sim: %1").arg(error));
        return 2;
    }

    // SIGTERM and SIGINT end the event loop, so modules stop and sockets close in order.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return 1;
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    QSocketNotifier quitNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&quitNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    SimServer server(config, log);
    if (!server.start(&error)) {
        log.line(QStringLiteral("ombrel-appliance-sim: %1").arg(error));
        return 1;
    }
    log.line(QStringLiteral("ombrel-appliance-sim: ready, %1 appliance(s)").arg(config.appliances.size()));
    const int rc = app.exec();
    server.stop();
    return rc;
}
