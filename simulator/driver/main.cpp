// ombrel-driver-sim: the simulated USB-over-IP driver (no real driver exists on Linux).
//   ombrel-driver-sim [--socket PATH] [--version TEXT] [--registry FILE [--devices FILE]] [--quiet]
// --registry: where to keep the USB registry of attached devices (for OMBREL_USB_REGISTRY);
// --devices: a JSON object of device descriptions by location text, merged into it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "DriverChannel.h"
#include "DriverSimServer.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

int usage()
{
    fprintf(stderr, "usage: ombrel-driver-sim [--socket PATH] [--version TEXT] "
                    "[--registry FILE [--devices FILE]] [--quiet]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QString socketPath = DriverChannel::defaultSocketPath();
    QByteArray version;
    bool quiet = false;
    QString registryPath;
    QString devicesPath;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (!strcmp(argv[i], "--socket") && hasValue)
            socketPath = QString::fromLocal8Bit(argv[++i]);
        else if (!strcmp(argv[i], "--version") && hasValue)
            version = argv[++i];
        else if (!strcmp(argv[i], "--registry") && hasValue)
            registryPath = QString::fromLocal8Bit(argv[++i]);
        else if (!strcmp(argv[i], "--devices") && hasValue)
            devicesPath = QString::fromLocal8Bit(argv[++i]);
        else if (!strcmp(argv[i], "--quiet"))
            quiet = true;
        else
            return usage();
    }

    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    // The serving thread inherits a blocked mask, so the signals reach this thread only.
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    DriverSimServer server;
    if (!version.isNull())
        server.setVersion(version);
    server.setVerbose(!quiet);
    QJsonObject devices;
    if (!devicesPath.isEmpty()) {
        QFile file(devicesPath);
        QJsonParseError error {};
        const QJsonDocument doc = file.open(QIODevice::ReadOnly)
            ? QJsonDocument::fromJson(file.readAll(), &error)
            : QJsonDocument();
        if (!doc.isObject()) {
            fprintf(stderr, "ombrel-driver-sim: %s: not a JSON object of devices\n",
                    qPrintable(devicesPath));
            return 1;
        }
        devices = doc.object();
    }
    if (!registryPath.isEmpty())
        server.setRegistry(registryPath, devices);
    QString error;
    if (!server.start(socketPath, &error)) {
        fprintf(stderr, "ombrel-driver-sim: cannot serve %s: %s\n", qPrintable(socketPath),
                qPrintable(error));
        return 1;
    }
    fprintf(stderr, "ombrel-driver-sim: listening on %s\n", qPrintable(socketPath));

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigset_t waitMask;
    pthread_sigmask(SIG_SETMASK, nullptr, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    while (!g_stop)
        sigsuspend(&waitMask);

    server.stop();
    return 0;
}
