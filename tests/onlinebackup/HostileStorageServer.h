#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>

// A storage service that misbehaves as the test says. It is reached as the client's proxy, so it
// answers every request whatever its address; each answer is chosen by the request's number.
class HostileStorageServer : public QObject
{
public:
    struct Answer {
        int status = 200;
        QByteArray body;
        // Milliseconds before the head goes out; -1: the head never does.
        int headDelayMs = 0;
        // After the head: 0 sends the body at once and closes; > 0 sends one byte every
        // trickleMs and never ends (the head announces a far longer body); -1 sends nothing more.
        int trickleMs = 0;
    };
    using Chooser = std::function<Answer(int index)>;

    explicit HostileStorageServer(Chooser chooser) : m_chooser(std::move(chooser))
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                ++m_open;
                connect(socket, &QTcpSocket::disconnected, this, [this] { --m_open; });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
                    socket->setProperty("buffer", buffer);
                    if (!buffer.contains("\r\n\r\n") || socket->property("served").toBool())
                        return;
                    socket->setProperty("served", true);
                    serve(socket, m_chooser(m_requests++));
                });
            }
        });
    }

    bool listen() { return m_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0); }
    quint16 port() const { return m_server.serverPort(); }
    int requests() const { return m_requests; }
    // Heads sent so far (an answer that is still waiting has sent none).
    int heads() const { return m_heads; }
    // Connections not closed yet, by either side.
    int openConnections() const { return m_open; }

    // A listing page of count objects "<prefix><first + i>/1" of 3 bytes each.
    static QByteArray listingPage(int first, int count, bool truncated, const QString& prefix = QStringLiteral("J/k/"))
    {
        QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><IsTruncated>"
            + QByteArray(truncated ? "true" : "false") + "</IsTruncated>";
        for (int i = 0; i < count; ++i)
            xml += "<Contents><Key>" + prefix.toUtf8() + QByteArray::number(first + i).rightJustified(8, '0')
                + "/1</Key><Size>3</Size></Contents>";
        return xml + "</ListBucketResult>";
    }

private:
    void serve(QTcpSocket* socket, const Answer& a)
    {
        if (a.headDelayMs < 0)
            return;
        QPointer<QTcpSocket> guard(socket);
        auto sendHead = [this, guard, a] {
            if (!guard)
                return;
            const qint64 length = a.trickleMs != 0 ? qint64(1) << 30 : a.body.size();
            guard->write("HTTP/1.1 " + QByteArray::number(a.status) + (a.status < 400 ? " OK" : " Error")
                         + "\r\nContent-Type: application/xml\r\nContent-Length: " + QByteArray::number(length)
                         + "\r\nConnection: close\r\n\r\n");
            ++m_heads;
            if (a.trickleMs == 0) {
                guard->write(a.body);
                guard->disconnectFromHost();
            } else if (a.trickleMs > 0) {
                auto* timer = new QTimer(guard);
                connect(timer, &QTimer::timeout, guard, [guard] {
                    if (guard)
                        guard->write("<");
                });
                timer->start(a.trickleMs);
            }
        };
        if (a.headDelayMs == 0)
            sendHead();
        else
            QTimer::singleShot(a.headDelayMs, socket, sendHead);
    }

    Chooser m_chooser;
    QTcpServer m_server;
    int m_requests = 0;
    int m_heads = 0;
    int m_open = 0;
};
