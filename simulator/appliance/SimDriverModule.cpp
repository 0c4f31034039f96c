/*
 * Passes the attaching and detaching of ports on to a driver through DriverSimClient and logs how
 * each call ended. start() sets this object as the server's port hook, and stop() takes it back.
 * Each call picks its socket by the connecting node through socketFor().
 */
#include "SimDriverModule.h"

#include "DriverSimClient.h"
#include "SimAppliance.h"
#include "SimLog.h"

#include "NetInterfaces.h"

SimDriverModule::SimDriverModule(QString socketPath, QMap<uint32_t, QString> nodeSockets)
    : m_socketPath(std::move(socketPath)), m_nodeSockets(std::move(nodeSockets))
{
}

bool SimDriverModule::start(SimServer& server, QString* error)
{
    // One socket of either kind is enough; this check comes before the hook is set, so a failed
    // start leaves the server unchanged.
    if (m_socketPath.isEmpty() && m_nodeSockets.isEmpty()) {
        *error = QStringLiteral("no driver socket");
        return false;
    }
    m_server = &server;
    server.setPortHook(this);
    // The driver may start later: it is reached at each connect, not now.
    if (!m_socketPath.isEmpty())
        server.log().line(QStringLiteral("driver at %1").arg(m_socketPath));
    for (auto it = m_nodeSockets.cbegin(); it != m_nodeSockets.cend(); ++it)
        server.log().line(QStringLiteral("driver of %1 at %2").arg(NetInterfaces::toDotted(it.key()), it.value()));
    return true;
}

void SimDriverModule::stop()
{
    // Only its own hook is cleared, as another may have been set since. Without a start() before
    // it, this does nothing.
    if (m_server && m_server->portHook() == this)
        m_server->setPortHook(nullptr);
    m_server = nullptr;
}

bool SimDriverModule::attachPort(SimAppliance& appliance, const SimUsbPort& port, uint32_t node)
{
    // A negative result means failure, while 0 and above is an address and counts as attached.
    const int address = DriverSimClient::attach(appliance.address(), port.location, 0, socketFor(node));
    appliance.server().log().line(
        QStringLiteral("%1: driver attach port \"%2\" location \"%3\" for %4: %5")
            .arg(appliance.name(), QString::fromLatin1(port.port), QString::fromLatin1(port.location),
                 NetInterfaces::toDotted(node),
                 address < 0 ? QStringLiteral("driver unreachable or refused") : QStringLiteral("address %1").arg(address)));
    return address >= 0;
}

void SimDriverModule::detachPort(SimAppliance& appliance, const SimUsbPort& port, uint32_t node)
{
    // The result only changes the log text, as this method returns nothing to its caller.
    const bool answered = DriverSimClient::detach(appliance.address(), port.location, socketFor(node));
    appliance.server().log().line(
        QStringLiteral("%1: driver detach port \"%2\" location \"%3\" for %4: %5")
            .arg(appliance.name(), QString::fromLatin1(port.port), QString::fromLatin1(port.location),
                 NetInterfaces::toDotted(node), answered ? QStringLiteral("done") : QStringLiteral("driver unreachable")));
}
