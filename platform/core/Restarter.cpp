#include "Restarter.h"

#include <QDBusConnection>
#include <QDBusMessage>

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
        return QDBusConnection::systemBus().send(m);
    }
};

std::atomic<Restarter*> g_current{nullptr};

} // namespace

Restarter& Restarter::current()
{
    static LogindRestarter logind;
    Restarter* r = g_current.load();
    return r ? *r : logind;
}

void Restarter::setCurrent(Restarter* r)
{
    g_current.store(r);
}
