#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

#include <functional>
#include <mutex>

class QTcpServer;
class QTcpSocket;

// A local stand-in of the online storage service: buckets of objects served over HTTP on one
// loopback address, on the Qt event loop of the thread that made it. It takes requests in origin
// form (with Host) and in absolute form (as a proxy would get them), and checks what the real
// service checks: the date, the security token and the signature, with its own HMAC. Its log
// names requests, never a credential.
class StorageServiceSim : public QObject
{
    Q_OBJECT
public:
    enum class Fault {
        None,
        // objects
        Status403, Status404, Status500, Unauthorized, NoLength, ShortBody, Stall,
        // listings
        EmptyTruncated, AlwaysTruncated, ErrorPage, BadXml, Dtd,
    };

    struct Account {
        QString accessKey;
        QString secretKey;
        QString userToken;
    };

    struct Request {
        QByteArray method;
        QByteArray target; // as sent
        QByteArray host;
        QByteArray path;   // without the query, still escaped
        QMap<QString, QString> query; // decoded
        bool hasMaxKeys = false;
        QList<QPair<QByteArray, QByteArray>> headers;
        qsizetype bodyBytes = 0;
        int status = 0;    // what it was answered
        QByteArray header(const QByteArray& name) const;
    };

    // endpoint: the host buckets are subdomains of; productToken: the token every request carries.
    StorageServiceSim(const QString& endpoint, const QString& productToken, QObject* parent = nullptr);
    ~StorageServiceSim() override;

    bool listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const;

    void addAccount(const Account& account) { m_accounts.insert(account.accessKey, account); }
    void addBucket(const QString& bucket) { m_buckets[bucket.toUtf8()]; }
    void putObject(const QString& bucket, const QString& key, const QByteArray& body);
    // The deterministic body of size bytes: byte i is i mod 251.
    static QByteArray patternBody(qint64 size);
    // Objects per listing page when max-keys is empty.
    void setPageSize(int n) { m_pageSize = n; }
    // A fault for downloads of key; Stall sends stallAfter bytes, then waits for releaseStalls().
    void setObjectFault(const QString& key, Fault fault, qint64 stallAfter = 0);
    // A fault for listing requests from the fromRequest-th one (1 = every one).
    void setListFault(Fault fault, int fromRequest = 1);
    void releaseStalls();
    // Dates further than this from the clock are refused; 0 checks only their form.
    void setMaxSkewSeconds(int seconds) { m_maxSkew = seconds; }

    // Reads the stand-in's contents from a JSON state (see main.cpp); *why names the problem.
    bool loadState(const QJsonObject& state, QString* why);
    static bool parseFault(const QString& name, Fault* out);

    void setLogSink(std::function<void(const QString&)> sink) { m_sink = std::move(sink); }
    QList<Request> requests();
    void clearRequests();

private:
    struct Answer {
        int status = 200;
        QByteArray contentType = "application/xml";
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> extraHeaders;
        Fault fault = Fault::None;
        qint64 stallAfter = 0;
    };
    struct Pending {
        QPointer<QTcpSocket> socket;
        QByteArray rest;
    };

    void onConnection();
    void onReadable(QTcpSocket* socket);
    Answer serve(Request& r);
    Answer listing(const QByteArray& bucket, const Request& r);
    Answer object(const QByteArray& bucket, const Request& r);
    QByteArray authError(const QByteArray& bucket, const Request& r) const;
    static Answer error(int status, const QByteArray& code);
    void send(QTcpSocket* socket, const Answer& a);
    void log(const QString& line);

    QString m_endpoint;
    QString m_productToken;
    QTcpServer* m_server = nullptr;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QHash<QString, Account> m_accounts;
    QHash<QByteArray, QMap<QByteArray, QByteArray>> m_buckets; // bucket -> key (UTF-8) -> body
    QHash<QByteArray, QPair<Fault, qint64>> m_objectFaults;
    Fault m_listFault = Fault::None;
    int m_listFaultFrom = 1;
    int m_listRequests = 0;
    int m_pageSize = 1000;
    int m_maxSkew = 15 * 60;
    QList<Pending> m_stalled;
    std::function<void(const QString&)> m_sink;
    std::mutex m_requestsLock;
    QList<Request> m_requests;
};
