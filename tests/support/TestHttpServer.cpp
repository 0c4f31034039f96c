/*
 * Answers one HTTP request per connection from a table of routes. Bytes collect in a buffer per
 * socket until the header is complete; serve() then looks up the path, writes head and body and
 * closes. All of it runs in signal handlers, so the thread must be running its event loop for a
 * client to get an answer.
 */
#include "TestHttpServer.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

TestHttpServer::TestHttpServer(QObject* parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            auto* buffer = new QByteArray;
            // The buffer is shared by all readyRead calls of this socket, so it is freed only with
            // the socket.
            connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                buffer->append(socket->readAll());
                // A header may arrive in pieces, so nothing is served before its blank line. The
                // mark keeps later bytes, such as a request body, from being answered again.
                if (!buffer->contains("\r\n\r\n") || socket->property("served").toBool())
                    return;
                socket->setProperty("served", true);
                socket->setProperty("request", *buffer);
                serve(socket);
            });
        }
    });
}

bool TestHttpServer::listen(const QHostAddress& address)
{
    return m_server.listen(address, 0);
}

QString TestHttpServer::url(const QString& path) const
{
    return QStringLiteral("http://%1:%2%3").arg(m_server.serverAddress().toString()).arg(m_server.serverPort()).arg(path);
}

void TestHttpServer::setRoute(const QString& path, const Route& route)
{
    m_routes.insert(path, route);
}

void TestHttpServer::setBody(const QString& path, const QByteArray& body)
{
    Route route;
    route.body = body;
    m_routes.insert(path, route);
}

void TestHttpServer::serve(QTcpSocket* socket)
{
    const QByteArray request = socket->property("request").toByteArray();
    // "GET /a?b=1 HTTP/1.1" gives the path "/a?b=1": the query is part of the key a route must be
    // set under.
    const QList<QByteArray> first = request.left(request.indexOf("\r\n")).split(' ');
    const QString path = first.size() >= 2 ? QString::fromLatin1(first[1]) : QString();
    m_requests.append(path);
    Route route;
    if (m_routes.contains(path)) {
        route = m_routes.value(path);
    } else {
        route.status = 404;
        route.body = "not found";
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + (route.status < 400 ? " OK" : " Error") + "\r\n";
    // The length is that of the full body even when shortAfter cuts it: 100 bytes with shortAfter
    // 40 announce 100 and send 40.
    if (route.length == Route::Length::Correct)
        head += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
    else if (route.length == Route::Length::Wrong)
        head += "Content-Length: " + QByteArray::number(route.wrongLength) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    QByteArray body = route.shortAfter >= 0 ? route.body.left(route.shortAfter) : route.body;
    if (route.dripMs <= 0) {
        socket->write(body);
        socket->disconnectFromHost();
        return;
    }
    auto* timer = new QTimer(socket);
    QPointer<QTcpSocket> guard(socket);
    auto offset = std::make_shared<qsizetype>(0);
    // At least one byte per tick, or a dripBytes of 0 would never reach the end.
    const qsizetype piece = std::max<qsizetype>(1, route.dripBytes);
    // A body of 2500 bytes in pieces of 1024 goes out as 1024, 1024 and 452, and the third tick
    // closes. The timer is a child of the socket, so it ends with it when the client leaves early.
    connect(timer, &QTimer::timeout, socket, [guard, timer, body, offset, piece] {
        if (!guard)
            return;
        guard->write(body.mid(*offset, piece));
        *offset += piece;
        if (*offset >= body.size()) {
            timer->stop();
            guard->disconnectFromHost();
        }
    });
    timer->start(route.dripMs);
}
