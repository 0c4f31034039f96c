/*
 * Owns the simulated appliances, the two broadcast sockets and the added modules, and ties them to
 * one command registry. Commands are registered on construction, but sockets open only in start().
 * A broadcast datagram is read here and passed to every appliance in turn. stop() takes everything
 * down in reverse dependency order, and the destructor calls it too.
 */
#include "SimServer.h"

#include "SimAppliance.h"
#include "SimLog.h"
#include "SimPictureCommands.h"
#include "SimOnlineBackupCommands.h"
#include "SimRecordCommands.h"
#include "SimSetupCommands.h"
#include "SimUsbCommands.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "NetInterfaces.h"
#include "UdpSocket.h"

SimServer::SimServer(const SimConfig& config, SimLog& log)
    : m_config(config)
    , m_log(log)
{
    registerBuiltinCommands(m_commands);
    registerUsbCommands(m_commands, m_config.port);
    registerRecordCommands(m_commands, m_config.extPort);
    registerSetupCommands(m_commands, m_config.extPort);
    // This must follow registerRecordCommands, whose recorded-only picture handlers it replaces.
    SimPictureCommands::registerCommands(m_commands, m_config.extPort);
    SimOnlineBackupCommands::registerCommands(m_commands, m_config.extPort);
}

SimServer::~SimServer()
{
    stop();
}

void SimServer::addModule(std::unique_ptr<SimModule> module)
{
    m_modules.push_back(std::move(module));
}

// The server keeps ownership; the pointer is valid until stop(). Null means no appliance has the
// address.
SimAppliance* SimServer::applianceAt(uint32_t hostOrderAddress) const
{
    for (const auto& a : m_appliances)
        if (a->address() == hostOrderAddress)
            return a.get();
    return nullptr;
}

// Modules start last, when all appliances and both broadcast sockets exist. On failure, whatever
// was already opened stays until stop() or the destructor.
bool SimServer::start(QString* error)
{
    for (const SimApplianceState& s : m_config.appliances) {
        auto a = std::make_unique<SimAppliance>(*this, s);
        if (!a->bind(error))
            return false;
        m_appliances.push_back(std::move(a));
    }
    if (!bindBroadcast(m_config.port, error))
        return false;
    // The setup wizard discovers, and reaches appliances without an address, on the extended port.
    if (!bindBroadcast(m_config.extPort, error))
        return false;
    for (const auto& m : m_modules) {
        QString why;
        if (!m->start(*this, &why)) {
            *error = QStringLiteral("%1: %2").arg(m->name(), why);
            return false;
        }
    }
    m_started = true;
    return true;
}

void SimServer::stop()
{
    // Modules stop while the appliances still exist. This also reaches a module whose start()
    // failed or did not run, so its stop() must cope with that.
    for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it)
        (*it)->stop();
    m_modules.clear();
    m_portHook = nullptr;
    // Each notifier watches a descriptor, so the notifiers go before the descriptors are closed.
    m_broadcastNotifiers.clear();
    for (int fd : m_broadcastFds)
        ::close(fd);
    m_broadcastFds.clear();
    m_appliances.clear();
    m_started = false;
}

// Broadcasts reach sockets bound to the broadcast address (or the wildcard), never those bound
// to one appliance's address. Binding the broadcast address itself, shared with SO_REUSEADDR,
// lets several simulators hear the same broadcast while each appliance address stays exclusive.
bool SimServer::bindBroadcast(uint16_t port, QString* error)
{
    UdpSocket::Options options;
    options.nonBlocking = true;
    options.reuseAddress = true;
    const int fd = UdpSocket::openBound(m_config.broadcast, port, options);
    if (fd < 0) {
        *error = QStringLiteral("broadcast %1:%2: %3")
                     .arg(NetInterfaces::toDotted(m_config.broadcast))
                     .arg(port)
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_broadcastFds.push_back(fd);
    auto n = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    // The notifier is also the context object, so destroying it ends the connection.
    QObject::connect(n.get(), &QSocketNotifier::activated, n.get(), [this, fd, port] {
        readSocket(fd, [this, port](const QByteArray& d, const sockaddr_in& from) {
            for (const auto& a : m_appliances)
                a->handleDatagram(port, d, from, true);
        });
    });
    m_broadcastNotifiers.push_back(std::move(n));
    return true;
}

void SimServer::readSocket(int fd, const std::function<void(const QByteArray&, const sockaddr_in&)>& handle)
{
    char buf[1600];
    // Reads until nothing is waiting, since several datagrams may lie behind one activation.
    // MSG_DONTWAIT makes the last read fail instead of block.
    for (;;) {
        sockaddr_in from{};
        const ssize_t n = UdpSocket::receiveFrom(fd, buf, sizeof buf, &from, MSG_DONTWAIT);
        if (n < 0)
            return;
        // QByteArray copies the bytes, so the next read may reuse buf.
        handle(QByteArray(buf, n), from);
    }
}
