#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

#include "Log.h"
#include "UnixSocketAddress.h"

namespace {
constexpr int kConnectMs = 1000;
constexpr qint64 kMaxMessage = 256;
} // namespace

SingleInstance::SingleInstance(const QString& name, QObject* parent) : QObject(parent)
{
    // Local socket names must stay short; the root can be a long path.
    const QByteArray digest =
        QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    const QString file = QStringLiteral("ombrel-%1-%2").arg(::getuid()).arg(QString::fromLatin1(digest));
    // A full path, in the first folder where it fits a socket address: a long TMPDIR must not
    // leave the program without its socket (and so with a second instance running).
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    for (const QString& folder : {runtime, QDir::tempPath(), QStringLiteral("/tmp")}) {
        if (!folder.startsWith(QLatin1Char('/')))
            continue;
        m_name = folder + QLatin1Char('/') + file;
        if (size_t(m_name.toLocal8Bit().size()) <= UnixSocketAddress::kMaxPath)
            break;
    }
}

bool SingleInstance::claim(const QByteArray& message)
{
    {
        QLocalSocket socket;
        socket.connectToServer(m_name);
        if (socket.waitForConnected(kConnectMs)) {
            socket.write(message.left(kMaxMessage));
            socket.waitForBytesWritten(kConnectMs);
            socket.disconnectFromServer();
            return false;
        }
    }
    // Nobody answers: a socket left by a crashed instance is stale.
    QLocalServer::removeServer(m_name);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_name)) {
        Log::write(QStringLiteral("Cannot listen for later starts at %1: %2").arg(m_name, m_server->errorString()));
        return true;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* s = m_server->nextPendingConnection()) {
            connect(s, &QLocalSocket::readyRead, this, [this, s] {
                const QByteArray m = s->read(kMaxMessage);
                emit messageReceived(m);
                s->disconnectFromServer();
            });
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        }
    });
    return true;
}

QString SingleInstance::socketPath() const
{
    return m_server && m_server->isListening() ? m_server->fullServerName() : QString();
}
