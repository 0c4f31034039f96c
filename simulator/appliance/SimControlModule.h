#pragma once

#include "SimServer.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>

#include <sys/types.h>

class QSocketNotifier;

// A Unix socket through which a test changes the appliances while they run, one command per
// line, each answered by one line: "ok" or "error: <why>". Addresses are the appliances' own.
//   plug ADDRESS POSITION {"port": "USB3", "device": ..., "location": ..., "holder": ...}
//   unplug ADDRESS PORT
//   holder ADDRESS PORT HOLDER          (a dotted address; 0 frees the port)
//   fault ADDRESS silent on|off
//   fault ADDRESS refuse on|off COMMAND (for example "EXEC SCANNER CONNECT")
//   status ADDRESS WORD                 (the discovery status word, decimal or 0x hex)
class SimControlModule : public SimModule
{
public:
    explicit SimControlModule(const QString& path);
    ~SimControlModule() override;

    QString name() const override { return QStringLiteral("control"); }
    bool start(SimServer& server, QString* error) override;
    void stop() override;

    // Runs one command line on the server's appliances; the answer without its newline.
    static QString run(SimServer& server, const QString& line);

private:
    void accept();
    void readClient(int fd);
    void closeClient(int fd);

    QString m_path;
    SimServer* m_server = nullptr;
    int m_listenFd = -1;
    // The socket file this module made.
    dev_t m_boundDev = 0;
    ino_t m_boundIno = 0;
    std::unique_ptr<QSocketNotifier> m_listenNotifier;
    struct Client {
        std::unique_ptr<QSocketNotifier> notifier;
        QByteArray pending;
    };
    QHash<int, std::shared_ptr<Client>> m_clients;
};
