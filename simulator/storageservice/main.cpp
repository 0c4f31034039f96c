// ombrel-storage-sim: a local stand-in of the online storage service, for the end-to-end tests and
// the demo.
//   ombrel-storage-sim --address 127.0.0.x [--port N] --endpoint HOST --state FILE [--log FILE]
// The state file (JSON) holds the product token, the accounts, the buckets and their objects:
//   {"productToken": "...", "pageSize": 2, "listFault": "alwaystruncated", "listFaultFrom": 2,
//    "accounts": [{"accessKey": "...", "secretKey": "...", "userToken": "..."}],
//    "buckets": {"bkt": [{"key": "J/a/b.txt/86400", "size": 1048576, "fault": "short"},
//                        {"key": "J/c.txt/0", "text": "hello"}]}}
// The secret keys are in the file only; nothing of an account is ever logged. It listens on
// loopback addresses only; requests may come directly (Host) or as to a proxy.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

#include "StorageServiceSim.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ombrel-storage-sim"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local stand-in of the online storage service."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("address"), QStringLiteral("Loopback address to listen on."), QStringLiteral("addr"),
                      QStringLiteral("127.0.0.1")});
    parser.addOption({QStringLiteral("port"), QStringLiteral("Port (0: any free one)."), QStringLiteral("port"),
                      QStringLiteral("0")});
    parser.addOption({QStringLiteral("endpoint"), QStringLiteral("The host name buckets are subdomains of."),
                      QStringLiteral("host"), QStringLiteral("storage.test")});
    parser.addOption({QStringLiteral("state"), QStringLiteral("JSON file of accounts, buckets and objects."),
                      QStringLiteral("file")});
    parser.addOption({QStringLiteral("log"), QStringLiteral("Also append the request log to this file."),
                      QStringLiteral("file")});
    parser.process(app);

    QFile stateFile(parser.value(QStringLiteral("state")));
    if (!stateFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "ombrel-storage-sim: --state: cannot read the file\n");
        return 2;
    }
    QJsonParseError jsonError{};
    const QJsonDocument doc = QJsonDocument::fromJson(stateFile.readAll(), &jsonError);
    if (!doc.isObject()) {
        std::fprintf(stderr, "ombrel-storage-sim: --state: %s\n", qPrintable(jsonError.errorString()));
        return 2;
    }
    QFile logFile;
    if (parser.isSet(QStringLiteral("log"))) {
        logFile.setFileName(parser.value(QStringLiteral("log")));
        if (!logFile.open(QIODevice::Append | QIODevice::Text)) {
            std::fprintf(stderr, "ombrel-storage-sim: %s\n", qPrintable(logFile.errorString()));
            return 2;
        }
    }
    StorageServiceSim sim(parser.value(QStringLiteral("endpoint")),
                          doc.object().value(QStringLiteral("productToken")).toString());
    QString why;
    if (!sim.loadState(doc.object(), &why)) {
        std::fprintf(stderr, "ombrel-storage-sim: --state: %s\n", qPrintable(why));
        return 2;
    }
    sim.setLogSink([&logFile](const QString& line) {
        std::fprintf(stderr, "%s\n", qPrintable(line));
        if (logFile.isOpen()) {
            logFile.write(line.toUtf8() + '\n');
            logFile.flush();
        }
    });
    QString error;
    const QHostAddress address(parser.value(QStringLiteral("address")));
    if (address.isNull() || !sim.listen(address, quint16(parser.value(QStringLiteral("port")).toUInt()), &error)) {
        std::fprintf(stderr, "ombrel-storage-sim: %s\n", qPrintable(error.isEmpty() ? QStringLiteral("bad address") : error));
        return 1;
    }
    std::fprintf(stderr, "ombrel-storage-sim: ready on %s:%u\n", qPrintable(address.toString()), unsigned(sim.port()));
    return app.exec();
}
