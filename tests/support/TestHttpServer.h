#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QStringList>
#include <QTcpServer>

// A small HTTP/1.1 server for tests, on a loopback address and a free port, run by the event
// loop of the thread that made it. Each path answers as its route says; unknown paths get 404.
class TestHttpServer : public QObject
{
public:
    struct Route {
        int status = 200;
        QByteArray body;
        enum class Length { Correct, None, Wrong } length = Length::Correct;
        qint64 wrongLength = 0;
        // Sends only this many bytes of the body, then closes (-1: all of it).
        qint64 shortAfter = -1;
        // Sends the body in pieces of dripBytes, one every dripMs (0: at once).
        int dripMs = 0;
        qsizetype dripBytes = 1024;
    };

    explicit TestHttpServer(QObject* parent = nullptr);
    bool listen(const QHostAddress& address = QHostAddress(QStringLiteral("127.0.0.1")));
    QString url(const QString& path) const;
    void setRoute(const QString& path, const Route& route);
    void setBody(const QString& path, const QByteArray& body);
    QStringList requests() const { return m_requests; }

private:
    void serve(QTcpSocket* socket);
    QTcpServer m_server;
    QHash<QString, Route> m_routes;
    QStringList m_requests;
};
