// The periodic refresh thread, the manual refresh and the reload of every tab.
#include "RefreshCycle.h"

#include "BusyFlag.h"
#include "Clock.h"
#include "Log.h"
#include "MainThread.h"
#include "OptionState.h"
#include "QNCommon.h"
#include "QNKRNXLibrary.h"
#include "QNListController.h"
#include "ZTLLibrary.h"
#include "ZTLPassReplies.h"

#include <QSet>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

RefreshCycle::RefreshCycle(RefreshCycleDelegate& delegate, BusyFlag& busyFlag, std::atomic<bool>& refreshProcessing)
    : m_delegate(&delegate), m_ConnectFunctionRunning(busyFlag), m_refreshProcessing(refreshProcessing)
{
}

RefreshCycle::~RefreshCycle()
{
    killRefreshIntervalThread();
    *m_alive = false;
}

void RefreshCycle::setListControllers(DeviceListController* devices, QNListController* lanBackup,
                                      QNListController* pictureShare)
{
    m_deviceListController = devices;
    m_lanBackupController = lanBackup;
    m_psJobListController = pictureShare;
}

void RefreshCycle::setOptions(int refreshInterval, bool displayErrorMessage)
{
    m_refreshInterval.store(refreshInterval);
    m_displayErrorMessage.store(displayErrorMessage);
}

void RefreshCycle::setBroadcastList(const QStringList& list)
{
    std::lock_guard<std::mutex> lock(m_serverLock);
    m_BroadcastList = list;
}

int RefreshCycle::refreshSleepSeconds(int refreshInterval)
{
    OptionState state;
    state.RefreshInterval = refreshInterval;
    return refreshIntervalSeconds(state);
}

bool RefreshCycle::pause(int64_t ms, bool untilManualPass)
{
    if (stopRequested())
        return false;
    Clock& clock = Clock::current();
    if (&clock != &Clock::system()) {
        clock.sleepMs(ms);
    } else if (MainThread::isMainThread()) {
        // The main thread's event loop keeps running meanwhile.
        MainThread::wait([this] { return stopRequested(); }, 20, int(Clock::scaled(ms)));
    } else {
        std::unique_lock<std::mutex> lock(m_wakeMutex);
        m_wake.wait_for(lock, std::chrono::milliseconds(Clock::scaled(ms)),
                        [this, untilManualPass] { return stopRequested() || (untilManualPass && m_manualPass.load()); });
    }
    return !stopRequested();
}

bool RefreshCycle::takeBusyFlagOrStop()
{
    while (!m_ConnectFunctionRunning.tryTake("refreshing the lists"))
        if (!pause(BusyFlag::kPollMs))
            return false;
    return true;
}

bool RefreshCycle::stopRequested() const
{
    return m_exitRefreshIntervalThread.load() || (MainThread::unwinding() && MainThread::isMainThread());
}

void RefreshCycle::startRefreshIntervalThread()
{
    // A thread that was asked to stop and has ended is joined first.
    if (m_refreshThread.joinable() && !m_refreshIntervalIsRunning.load())
        m_refreshThread.join();
    if (m_refreshThread.joinable())
        return;
    m_exitRefreshIntervalThread.store(false);
    m_ztlStop.reset();
    m_refreshIntervalIsRunning.store(true);
    m_refreshThread = std::thread([this] { refreshIntervalThread(); });
}

void RefreshCycle::killRefreshIntervalThread()
{
    requestRefreshThreadStop();
    if (m_refreshThread.joinable())
        m_refreshThread.join();
}

void RefreshCycle::requestRefreshThreadStop()
{
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_exitRefreshIntervalThread.store(true);
    }
    m_ztlStop.request();
    m_wake.notify_all();
}

void RefreshCycle::refreshIntervalThread()
{
    m_refreshIntervalIsRunning.store(true);
    ZTLStop::Scope stopScope(&m_ztlStop);
    while (!stopRequested()) {
        // No pass while a sub-window (the request-use window included) is open.
        if (m_delegate->hasMainWindowAChildWindow(true)) {
            pause(kChildWindowWaitMs);
            continue;
        }
        const bool manual = m_manualPass.exchange(false);
        if (!m_refreshProcessing.exchange(true)) {
            if (manual)
                m_delegate->resetMessageDrawerEpisode();
            threadPass(manual);
            m_refreshProcessing.store(false);
        }
        if (manual)
            m_delegate->manualPassRunning(false);
        // A manual refresh asked for meanwhile cuts the sleep short.
        if (!m_manualPass.load())
            pause(int64_t(refreshSleepSeconds(m_refreshInterval.load())) * 1000, true);
    }
    // A Refresh asked for and never run: its word goes.
    if (m_manualPass.load())
        m_delegate->manualPassRunning(false);
    m_refreshIntervalIsRunning.store(false);
}

void RefreshCycle::threadPass(bool drop)
{
    // Actions the user runs and connects or releases made while the lists are fetched may change
    // what they say: the lists of such a pass are fetched again, a few times at most.
    constexpr int kFetchRounds = 3;
    // Kept across rounds: an appliance that failed is not asked again in this pass.
    ZTLPassReplies replies;
    for (int round = 0; round < kFetchRounds; ++round) {
        const auto changes = [this] {
            return m_ConnectFunctionRunning.mainThreadTakes()
                + (m_deviceListController ? m_deviceListController->localChanges() : 0);
        };
        const int actions = changes();
        if (round == 0) {
            m_serverErr.store(kErrorNone);
            findServers(true);
        }
        if (stopRequested())
            return;
        ServerList snapshot;
        {
            std::lock_guard<std::mutex> lock(m_serverLock);
            for (const std::shared_ptr<ServerObject>& server : std::as_const(serverArray_))
                snapshot.append(std::make_shared<ServerObject>(*server));
        }
        fetchLists(snapshot, replies);
        if (!takeBusyFlagOrStop())
            return;
        const bool stale = changes() != actions && round + 1 < kFetchRounds;
        // A sub-window that opened meanwhile keeps the lists as they are until it closes.
        if (stale || m_delegate->hasMainWindowAChildWindow(true)) {
            m_ConnectFunctionRunning.clear();
            if (!stale)
                return;
            continue;
        }
        removeGoneServers();
        {
            ZTLPassReplies::Scope scope(&replies);
            applyPass(drop);
        }
        m_ConnectFunctionRunning.clear();
        return;
    }
}

void RefreshCycle::applyPass(bool drop)
{
    m_delegate->retryPendingReleases([this](uint32_t address) { return applianceAnswered(address); });
    reloadDataLists(drop);
    m_delegate->redrawDeviceListView();
    m_delegate->actionApplicationDock(m_serverErr.load());
    m_delegate->makeSystemMenu();
    ++m_passes;
}

namespace {

using Get = bool (ZTLLibrary::*)(uint32_t, uint8_t**, int*);
struct ListGet {
    const char* command;
    Get get;
    bool (ServerObject::*has)() const;
};
// The names are the commands' own: the apply step looks the replies up by them.
const ListGet kLists[] = {
    {"GET USB_DEVICE_LIST", &ZTLLibrary::ZTLGetUsbDeviceList, nullptr},
    {"GET STORAGE_LIST", &ZTLLibrary::ZTLGetStorageList, &ServerObject::lanBackupEnabled},
    {"GET PICTJOB_LIST", &ZTLLibrary::ZTLGetPictjobList, &ServerObject::pictureShareEnabled},
};

// One appliance's lists, in their order; the first one it fails ends its turn.
void fetchApplianceLists(ZTLLibrary& ztl, const ServerObject& server, ZTLPassReplies& replies)
{
    const uint32_t ip = server.ipAddress();
    for (const ListGet& list : kLists) {
        if (ZTLStop::current())
            return;
        if (list.has && !(server.*list.has)())
            continue;
        uint8_t* data = nullptr;
        int length = 0;
        ZTLPassReplies::Reply reply;
        reply.ok = (ztl.*list.get)(ip, &data, &length);
        if (reply.ok && data && length > 0)
            reply.data = QByteArray(reinterpret_cast<const char*>(data), length);
        std::free(data);
        replies.store(QByteArray(list.command), ip, reply);
        if (!reply.ok) {
            // A pass that cut the exchange says so itself.
            if (!ZTLStop::current())
                Log::write(QStringLiteral("%1 did not answer %2: asked nothing more in this pass")
                               .arg(server.ipAddressString(), QString::fromLatin1(list.command)));
            return;
        }
    }
}

} // namespace

int64_t RefreshCycle::fetchBoundMs(int tickMs)
{
    // A busy machine's delays do not shrink with a test's time scale.
    return std::max<int64_t>(int64_t(ZTL_DEFAULT_TIMEOUT + kFetchMarginTicks) * tickMs, kFetchFloorMs);
}

void RefreshCycle::fetchLists(const ServerList& servers, ZTLPassReplies& replies)
{
    QNKRNXLibrary* facade = m_qnkrnxLib.load();
    const std::shared_ptr<ZTLLibrary> ztl = facade ? facade->_ztlLibrary() : nullptr;
    if (!ztl)
        return;
    // Every appliance is asked side by side, each by a worker of its own, so that one that does
    // not answer holds up no other. The pass waits for them up to about one exchange's time-out:
    // an appliance still silent by then has failed this pass, and its exchange is ended.
    ZTLStop passStop;
    std::mutex doneMutex;
    std::condition_variable doneWake;
    QSet<uint32_t> running; // the appliances whose worker has not ended
    std::vector<std::thread> workers;
    QSet<uint32_t> asked;
    for (const std::shared_ptr<ServerObject>& server : servers) {
        if (!server || !server->isDeviceSearchEnable())
            continue;
        const uint32_t ip = server->ipAddress();
        if (replies.failed(ip) || asked.contains(ip))
            continue;
        asked.insert(ip);
        {
            std::lock_guard<std::mutex> lock(doneMutex);
            running.insert(ip);
        }
        workers.emplace_back([&, server, ip] {
            {
                ZTLStop::Scope threadStop(&m_ztlStop);
                ZTLStop::Scope stop(&passStop);
                fetchApplianceLists(*ztl, *server, replies);
            }
            std::lock_guard<std::mutex> lock(doneMutex);
            running.remove(ip);
            doneWake.notify_all();
        });
    }
    if (workers.empty())
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(fetchBoundMs(ztl->tickMs()));
    const auto allIn = [&] {
        std::lock_guard<std::mutex> lock(doneMutex);
        return running.isEmpty();
    };
    const auto stopped = [this] { return stopRequested() || ZTLStop::current(); };
    if (MainThread::isMainThread()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        MainThread::wait([&] { return allIn() || stopped(); }, 20, int(std::max<int64_t>(0, left.count())));
    } else {
        std::unique_lock<std::mutex> lock(doneMutex);
        while (!running.isEmpty() && std::chrono::steady_clock::now() < deadline) {
            lock.unlock();
            const bool stop = stopped();
            lock.lock();
            if (stop)
                break;
            doneWake.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
                                [&] { return running.isEmpty(); });
        }
    }
    if (!stopped()) {
        std::lock_guard<std::mutex> lock(doneMutex);
        for (const uint32_t ip : std::as_const(running))
            Log::write(QStringLiteral("%1 did not answer its lists in time: asked nothing more in this pass")
                           .arg(QNCommon::stringWithIpAddress(ip)));
    }
    // Ends the exchanges still in flight at once; the workers then leave.
    passStop.request();
    for (std::thread& worker : workers)
        worker.join();
    // One stopped before its first request has not answered this pass either.
    for (const uint32_t ip : std::as_const(asked))
        if (!replies.find(QByteArrayLiteral("GET USB_DEVICE_LIST"), ip))
            replies.markFailed(ip);
}

void RefreshCycle::periodicPass()
{
    m_serverErr.store(kErrorNone);
    findServers();
    if (stopRequested())
        return;
    applyPass(false);
}

void RefreshCycle::runPeriodicPass()
{
    periodicPass();
}

void RefreshCycle::MainRefresh()
{
    if (m_refreshIntervalIsRunning.load() && !MainThread::quitting()) {
        {
            std::lock_guard<std::mutex> lock(m_wakeMutex);
            m_manualPass.store(true);
        }
        m_delegate->manualPassRunning(true);
        m_wake.notify_all();
        return;
    }
    if (m_refreshProcessing.exchange(true))
        return;
    m_delegate->resetMessageDrawerEpisode();
    m_serverErr.store(kErrorNone);
    findServers();
    // A quit unwinds the stack: a reload now would take every silent answer for a missing device.
    if (!stopRequested()) {
        m_delegate->retryPendingReleases([this](uint32_t address) { return applianceAnswered(address); });
        reloadDataLists(true);
        m_delegate->actionApplicationDock(m_serverErr.load());
        m_delegate->redrawDeviceListView();
        ++m_passes;
    }
    m_refreshProcessing.store(false);
}

bool RefreshCycle::applianceAnswered(uint32_t address) const
{
    std::lock_guard<std::mutex> lock(m_serverLock);
    for (const std::shared_ptr<ServerObject>& server : serverArray_)
        if (server->ipAddress() == address)
            return !server->isUpdating();
    return false;
}

void RefreshCycle::reloadDataLists(bool drop)
{
    // The tabs get copies: they read them without the lock while discovery replies keep coming.
    ServerList snapshot;
    {
        std::lock_guard<std::mutex> lock(m_serverLock);
        for (const std::shared_ptr<ServerObject>& server : std::as_const(serverArray_))
            snapshot.append(std::make_shared<ServerObject>(*server));
    }
    for (QNListController* c : {static_cast<QNListController*>(m_deviceListController), m_lanBackupController,
                                m_psJobListController})
        if (c)
            c->setServerArray(snapshot);
    if (m_deviceListController) {
        m_deviceListController->setAllDeviceStatusWithBits(0, DeviceObject::kOptionNotSeen, true);
        m_deviceListController->reloadDataList(drop);
    }
    if (m_lanBackupController)
        m_lanBackupController->reloadDataList(drop);
    if (m_psJobListController)
        m_psJobListController->reloadDataList(drop);
    MainThread::post([this, alive = std::weak_ptr<bool>(m_alive)] {
        if (const auto a = alive.lock(); a && *a)
            m_delegate->changeMenuBarIcon();
    });
}
