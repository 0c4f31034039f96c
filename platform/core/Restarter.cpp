/*
 * Offers two ways to carry out a restart request and picks between them each time current() is
 * called: an installed override comes first, then the written record when OMBREL_ROOT names a
 * private root, else a D-Bus call to logind. The environment is read anew on each call, so the
 * choice can change while the process runs.
 */
#include "Restarter.h"

#include "Log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>

namespace {

class LogindRestarter final : public Restarter
{
public:
    bool restart() override
    {
        QDBusMessage m = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Reboot"));
        m << true; // interactive: polkit may ask
        m.setInteractiveAuthorizationAllowed(true);
        // send() queues the message without waiting for a reply, so true does not mean that logind
        // agreed to reboot.
        return QDBusConnection::systemBus().send(m);
    }
};

// A private root's world has no machine to restart: the request is written down for whoever
// watches that root.
class StandInRestarter final : public Restarter
{
public:
    bool restart() override
    {
        const QString root = privateRoot();
        const QString record = standInRecord(root);
        QDir().mkpath(QFileInfo(record).path());
        QFile f(record);
        // Appending keeps earlier requests; 8 is the length of "restart\n".
        const bool ok = f.open(QIODevice::WriteOnly | QIODevice::Append) && f.write("restart\n") == 8;
        Log::write(QStringLiteral("Restart requested in the private root %1: not restarting this machine").arg(root));
        return ok;
    }

    static QString privateRoot()
    {
        const QString root = qEnvironmentVariable("OMBREL_ROOT");
        // Cleaning turns "/srv/demo/" into "/srv/demo"; an unset variable and "/" both give an
        // empty string, which current() takes as no private root.
        return root.isEmpty() || QDir::cleanPath(root) == QLatin1String("/") ? QString() : QDir::cleanPath(root);
    }
};

std::atomic<Restarter*> g_current{nullptr};

} // namespace

Restarter& Restarter::current()
{
    static LogindRestarter logind;
    static StandInRestarter standIn;
    if (Restarter* r = g_current.load())
        return *r;
    return StandInRestarter::privateRoot().isEmpty() ? static_cast<Restarter&>(logind) : standIn;
}

QString Restarter::standInRecord(const QString& root)
{
    return QDir::cleanPath(root) + QStringLiteral("/var/run/ombrel-restart-requested");
}

void Restarter::setCurrent(Restarter* r)
{
    g_current.store(r);
}
