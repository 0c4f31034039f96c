// Discovery replies and the rediscovery of silent appliances.
#include "RefreshCycle.h"

#include "QNKRNXLibrary.h"
#include "ZTLServerInfo.h"

namespace {

// Returns the list's own object, not a copy, so the caller holds m_serverLock for as long as it
// reads or changes the result. Null entries are skipped, and the first match wins.
std::shared_ptr<ServerObject> findByMac(const ServerList& list, const std::array<uint8_t, 6>& mac)
{
    for (const std::shared_ptr<ServerObject>& server : list)
        if (server && server->hardwareAddress() == mac)
            return server;
    return nullptr;
}

// Fills the fields a reply carries; hardware address and search switch are the caller's.
void takeReplyFields(ServerObject& server, const serverDiscoveryReply& reply)
{
    server.setIPAddress(reply.ipAddress);
    server.setMachineTypeWithCString(reply.machineType.constData(), size_t(reply.machineType.size()));
    server.setHostNameWithCString(reply.hostName.constData(), size_t(reply.hostName.size()));
    server.setVersionStringWithCString(reply.version.constData(), size_t(reply.version.size()));
    server.setStatus(reply.status);
    server.setImplementedCommand(reply.features);
    // Clearing this mark is what counts as an answer: findServers, removeGoneServers and
    // applianceAnswered all read it.
    server.setUpdating(false);
}

} // namespace

void RefreshCycle::initiateServerFilter()
{
    std::lock_guard<std::mutex> lock(m_serverLock);
    // Until this has run the filter is empty, serverSearchFilter refuses each reply and
    // serverDidFind adds nothing.
    serverFilterArray_ = {QStringLiteral("Pellium"), QStringLiteral("Ombrel")};
}

QStringList RefreshCycle::serverFilterArray() const
{
    std::lock_guard<std::mutex> lock(m_serverLock);
    return serverFilterArray_;
}

bool RefreshCycle::serverSearchFilter(const QByteArray& machineType) const
{
    // Works on a copy taken under m_serverLock. The mutex is not recursive, so a caller must not
    // hold it here; serverDidFind filters before it locks.
    const QStringList filter = serverFilterArray();
    for (const QString& type : filter)
        if (type.toLatin1() == machineType)
            return true;
    return false;
}

void RefreshCycle::serverDidFind(const ZTLServerInfo* info)
{
    if (!info)
        return;
    const serverDiscoveryReply& reply = info->getReply();
    // Only a reply from the address it names moves an appliance (the listener checks it too).
    if (reply.ipAddress == 0 || info->sourceAddress() != reply.ipAddress)
        return;
    if (!serverSearchFilter(reply.machineType))
        return;

    std::lock_guard<std::mutex> lock(m_serverLock);
    // The lookup goes to m_ServerFileArray because removeGoneServer leaves that list alone: an
    // appliance that was dropped and answers again gets its old object back, search switch
    // included.
    std::shared_ptr<ServerObject> server = findByMac(m_ServerFileArray, reply.hwAddress);
    if (!server) {
        server = std::make_shared<ServerObject>();
        server->setHardwareAddress(reply.hwAddress.data());
        takeReplyFields(*server, reply);
        server->setDeviceSearchEnable(true);
        // Both lists share the one object, so a later reply updates it for both.
        serverArray_.append(server);
        m_ServerFileArray.append(server);
        if (server->status() & kServerErrorStatus)
            m_serverErr.store(kErrorServer);
        return;
    }
    // The match is by hardware address, so an appliance that comes back with another IP address is
    // updated in place instead of being added twice.
    takeReplyFields(*server, reply);
    if (!findByMac(serverArray_, reply.hwAddress))
        serverArray_.append(server);
    // An appliance whose search is switched off raises no error. Only the one bit counts: status
    // 0x0201 & 0x0200 gives 0x0200, so the error is set.
    if (server->isDeviceSearchEnable() && (server->status() & kServerErrorStatus))
        m_serverErr.store(kErrorServer);
}

void RefreshCycle::findServers(bool deferRemoval)
{
    QNKRNXLibrary* facade = m_qnkrnxLib.load();
    if (!facade)
        return;
    QStringList broadcastList;
    {
        std::lock_guard<std::mutex> lock(m_serverLock);
        // The marks are set before the broadcast goes out; set afterwards, they would overwrite an
        // early reply and make its appliance look silent.
        for (const std::shared_ptr<ServerObject>& server : std::as_const(serverArray_))
            server->setUpdating(true);
        broadcastList = m_BroadcastList;
    }
    facade->setBroadcastList(broadcastList);
    facade->findDeviceServers();
    // The wait runs without the lock, so that serverDidFind can take it and clear marks. When a
    // stop is requested, no appliance is dropped.
    if (!pause(kBroadcastWaitMs))
        return;

    // The MACs of the appliances still silent; the lock is never held across a probe, whose
    // answer comes through serverDidFind.
    QList<std::array<uint8_t, 6>> silent;
    {
        std::lock_guard<std::mutex> lock(m_serverLock);
        for (const std::shared_ptr<ServerObject>& server : std::as_const(serverArray_))
            if (server->isUpdating())
                silent.append(server->hardwareAddress());
    }
    for (const std::array<uint8_t, 6>& mac : std::as_const(silent)) {
        bool answered = false;
        // The address is read again for each attempt, since a reply may have changed it meanwhile.
        // An appliance that has answered or left the list ends the loop as answered, and so is not
        // removed.
        for (int attempt = 0; attempt < kProbeAttempts && !answered; ++attempt) {
            if (stopRequested())
                return;
            uint32_t address = 0;
            {
                std::lock_guard<std::mutex> lock(m_serverLock);
                const std::shared_ptr<ServerObject> server = findByMac(serverArray_, mac);
                if (!server || !server->isUpdating()) {
                    answered = true;
                    break;
                }
                address = server->ipAddress();
            }
            answered = facade->findDeviceServer(address, true);
        }
        if (answered)
            continue;
        // A pass that fetches without the busy flag drops the appliance once it holds the flag:
        // a tab's window may be open over its jobs meanwhile.
        if (deferRemoval) {
            std::lock_guard<std::mutex> lock(m_serverLock);
            m_goneServers.append(mac);
            continue;
        }
        removeGoneServer(mac);
    }
}

void RefreshCycle::removeGoneServers()
{
    QList<std::array<uint8_t, 6>> gone;
    {
        std::lock_guard<std::mutex> lock(m_serverLock);
        // The swap empties the member under the lock, so each address is handled once and the
        // removals below can lock again.
        gone.swap(m_goneServers);
    }
    for (const std::array<uint8_t, 6>& mac : std::as_const(gone)) {
        bool answered = false;
        {
            std::lock_guard<std::mutex> lock(m_serverLock);
            const std::shared_ptr<ServerObject> server = findByMac(serverArray_, mac);
            answered = server && !server->isUpdating();
        }
        // It answered a discovery since.
        if (!answered)
            removeGoneServer(mac);
    }
}

void RefreshCycle::removeGoneServer(const std::array<uint8_t, 6>& mac)
{
    {
        std::shared_ptr<ServerObject> gone;
        ServerObject copy;
        {
            std::lock_guard<std::mutex> lock(m_serverLock);
            gone = findByMac(serverArray_, mac);
            // The delegate gets a copy and is called with the lock released, so it may call
            // methods that take m_serverLock.
            if (gone)
                copy = *gone;
        }
        if (!gone)
            return;
        m_delegate->noteServerDidRemove(copy);
        std::lock_guard<std::mutex> lock(m_serverLock);
        serverArray_.removeAll(gone);
    }
}

ServerList RefreshCycle::serverArray() const
{
    std::lock_guard<std::mutex> lock(m_serverLock);
    // The lock covers only the copying of the pointers. Discovery replies go on changing the
    // objects, which is why reloadDataLists hands the tabs deep copies.
    return serverArray_;
}

ServerList RefreshCycle::serverFileArray() const
{
    std::lock_guard<std::mutex> lock(m_serverLock);
    return m_ServerFileArray;
}

void RefreshCycle::setServerFileArray(const ServerList& servers)
{
    std::lock_guard<std::mutex> lock(m_serverLock);
    // These appliances do not enter serverArray_ here; serverDidFind adds each one when it
    // answers.
    m_ServerFileArray = servers;
}

ServerList RefreshCycle::initServerFileArray(const QVariantList& dictionaries)
{
    ServerList servers;
    servers.reserve(dictionaries.size());
    for (const QVariant& d : dictionaries) {
        auto server = std::make_shared<ServerObject>();
        server->initWithDictionary(d.toMap());
        servers.append(server);
    }
    return servers;
}

int RefreshCycle::_numberOfAvailableServers() const
{
    std::lock_guard<std::mutex> lock(m_serverLock);
    int count = 0;
    for (const std::shared_ptr<ServerObject>& server : serverArray_)
        if (server->isDeviceSearchEnable())
            ++count;
    return count;
}

void RefreshCycle::withServers(const std::function<void(ServerList&, ServerList&)>& fn)
{
    std::lock_guard<std::mutex> lock(m_serverLock);
    // fn must not call a method that takes m_serverLock, which would deadlock, nor keep the
    // references after it returns.
    fn(serverArray_, m_ServerFileArray);
}
