// ombrel-photo-sim: a local stand-in of the photo services, for the end-to-end tests and the demo.
//   ombrel-photo-sim --address 127.0.0.x [--port N] --api-key K --secret S [--fault NAME] [--log FILE]
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>

#include "PhotoServiceSim.h"

// It keeps nothing that must be saved: SIGTERM ends it where it stands (every log line is
// flushed as it is written).

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ombrel-photo-sim"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local stand-in of the photo services."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("address"), QStringLiteral("Loopback address to listen on."), QStringLiteral("addr"),
                      QStringLiteral("127.0.0.1")});
    parser.addOption({QStringLiteral("port"), QStringLiteral("Port (0: any free one)."), QStringLiteral("port"),
                      QStringLiteral("0")});
    parser.addOption({QStringLiteral("api-key"), QStringLiteral("The Flickr API key it accepts."), QStringLiteral("key")});
    parser.addOption({QStringLiteral("secret"), QStringLiteral("The shared secret signatures are checked with."),
                      QStringLiteral("secret")});
    parser.addOption({QStringLiteral("fault"),
                      QStringLiteral("none, stall, drop, 500, badxml, hugexml, dtd or foreigncaptcha."),
                      QStringLiteral("name"), QStringLiteral("none")});
    parser.addOption({QStringLiteral("log"), QStringLiteral("Also append the request log to this file."),
                      QStringLiteral("file")});
    parser.process(app);

    // The options are checked before the simulator exists. An unknown fault name or a log file
    // that won't open ends the program with 2, while an address or listening failure further down
    // ends it with 1, so a script can tell bad options from a failed bind.
    PhotoServiceSim::Fault fault = PhotoServiceSim::Fault::None;
    if (!PhotoServiceSim::parseFault(parser.value(QStringLiteral("fault")), &fault)) {
        std::fprintf(stderr, "ombrel-photo-sim: unknown fault\n");
        return 2;
    }
    // Declared before sim on purpose of lifetime: the sink holds a reference to this file, and
    // locals are destroyed in reverse order, so the file outlives the simulator that may still
    // call the sink.
    QFile logFile;
    if (parser.isSet(QStringLiteral("log"))) {
        logFile.setFileName(parser.value(QStringLiteral("log")));
        if (!logFile.open(QIODevice::Append | QIODevice::Text)) {
            std::fprintf(stderr, "ombrel-photo-sim: %s\n", qPrintable(logFile.errorString()));
            return 2;
        }
    }
    PhotoServiceSim sim(parser.value(QStringLiteral("api-key")), parser.value(QStringLiteral("secret")));
    sim.setFault(fault);
    // Lines go to stderr in any case; the file gets a copy only when --log opened it.
    sim.setLogSink([&logFile](const QString& line) {
        std::fprintf(stderr, "%s\n", qPrintable(line));
        if (logFile.isOpen()) {
            logFile.write(line.toUtf8() + '\n');
            logFile.flush();
        }
    });
    QString error;
    const QHostAddress address(parser.value(QStringLiteral("address")));
    // A null address skips listen(), so error stays empty and the message falls back to "bad
    // address". Otherwise the text that listen() stored is printed.
    if (address.isNull() || !sim.listen(address, quint16(parser.value(QStringLiteral("port")).toUInt()), &error)) {
        std::fprintf(stderr, "ombrel-photo-sim: %s\n", qPrintable(error.isEmpty() ? QStringLiteral("bad address") : error));
        return 1;
    }
    // Printed only after listen() succeeded, so a script can wait for this line. With --port 0 the
    // URL in it is how the caller learns which port was picked.
    std::fprintf(stderr, "ombrel-photo-sim: ready on %s\n", qPrintable(sim.baseUrl()));
    return app.exec();
}
