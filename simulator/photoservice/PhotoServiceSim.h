#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

class QTcpServer;
class QTcpSocket;

// A local stand-in of the photo services the picture share tab signs in to: the Flickr REST
// and authorisation pages, the account login with its captcha, and the album feed. It serves
// HTTP on one loopback address, on the Qt event loop of the thread that made it, and answers from
// fixture accounts. It checks what the real services would refuse (signatures, the auth header,
// the content type). Its log names requests, never their secrets.
class PhotoServiceSim : public QObject
{
    Q_OBJECT
public:
    enum class Fault { None, Stall, Drop, ServerError, BadXml, HugeXml, Dtd, ForeignCaptcha };

    struct Request {
        QByteArray method;
        QByteArray path;   // without the query
        QByteArray query;  // as sent, percent-encoded
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        QByteArray header(const QByteArray& name) const;
    };

    // Fixture values the tests look for.
    static constexpr const char* kToken = "T-123";
    static constexpr const char* kCaptchaToken = "CT-9";
    static constexpr const char* kCaptchaText = "shrubbery";

    PhotoServiceSim(const QString& apiKey, const QString& sharedSecret, QObject* parent = nullptr);
    ~PhotoServiceSim() override;

    // Listens on address:port (0: a free port).
    bool listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:PORT/"

    void setFault(Fault fault) { m_fault = fault; }
    static bool parseFault(const QString& name, Fault* out);
    // Answers the next getFrob with stat="fail" that still holds a frob.
    void setFailWithFrob(bool on) { m_failWithFrob = on; }
    // Lines of the request log (method, path, parameter names), also passed to the sink.
    void setLogSink(std::function<void(const QString&)> sink) { m_sink = std::move(sink); }

    // The Picasa fixture accounts: e-mail, password, auth token.
    struct Account {
        QString email;
        QString password;
        QString auth;
        bool captcha = false; // asks for a captcha until a retry carries the right text
    };
    static QList<Account> fixtureAccounts();

    QList<Request> requests();
    void clearRequests();

private:
    struct Album {
        QString title;
        QString id;
        QString access; // empty: no access element
        bool album = true;
    };
    struct Answer {
        int status = 200;
        QByteArray contentType = "text/plain";
        QByteArray body;
    };

    void onConnection();
    void onReadable(QTcpSocket* socket);
    Answer serve(const Request& r);
    Answer flickrRest(const Request& r);
    Answer flickrAuth(const Request& r);
    Answer login(const Request& r);
    Answer captchaImage(const Request& r);
    Answer albumFeed(const Request& r, const QString& user);
    bool signatureOk(const QList<QPair<QString, QString>>& params) const;
    QByteArray xmlFault(const QByteArray& normal) const;
    void log(const QString& line);

    QString m_apiKey;
    QString m_secret;
    QTcpServer* m_server = nullptr;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    Fault m_fault = Fault::None;
    bool m_failWithFrob = false;
    int m_nextFrob = 1;
    QSet<QString> m_frobs;
    QSet<QString> m_granted;
    QHash<QString, QList<Album>> m_albums;
    int m_nextAlbumId = 6001;
    std::function<void(const QString&)> m_sink;
    std::mutex m_requestsLock;
    QList<Request> m_requests;
};
