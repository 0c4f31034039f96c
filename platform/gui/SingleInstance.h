#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QLocalServer;

// One running instance per user and root: a later start hands its message to the first one and
// ends. The socket lives in the user's runtime folder (else the temporary folder) and only its
// user may connect to it.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstance(const QString& name, QObject* parent = nullptr);

    // True when this process is the first instance (it then listens); otherwise message has
    // been handed to the first instance.
    bool claim(const QByteArray& message);
    // The listening socket's file, empty when not listening: a process that ends without its
    // destructors removes it itself.
    QString socketPath() const;

signals:
    void messageReceived(const QByteArray& message);

private:
    QString m_name;
    QLocalServer* m_server = nullptr;
};
