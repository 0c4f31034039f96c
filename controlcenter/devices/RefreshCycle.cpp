// The periodic refresh thread, the manual refresh and the reload of every tab.
#include "RefreshCycle.h"

#include "BusyFlag.h"
#include "Clock.h"
#include "Log.h"
#include "MainThread.h"
#include "OptionState.h"
#include "QNListController.h"

#include <chrono>

RefreshCycle::RefreshCycle(RefreshCycleDelegate& delegate, BusyFlag& busyFlag, std::atomic<bool>& refreshProcessing)
    : m_delegate(delegate), m_ConnectFunctionRunning(busyFlag), m_refreshProcessing(refreshProcessing)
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

bool RefreshCycle::pause(int64_t ms)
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
        m_wake.wait_for(lock, std::chrono::milliseconds(Clock::scaled(ms)), [this] { return stopRequested(); });
    }
    return !stopRequested();
}

bool RefreshCycle::takeBusyFlagOrStop()
{
    while (!m_ConnectFunctionRunning.tryTake())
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
    m_wake.notify_all();
}

void RefreshCycle::refreshIntervalThread()
{
    m_refreshIntervalIsRunning.store(true);
    while (!stopRequested()) {
        // No pass while a sub-window (the request-use window included) is open.
        if (m_delegate.hasMainWindowAChildWindow(true)) {
            pause(kChildWindowWaitMs);
            continue;
        }
        if (!takeBusyFlagOrStop())
            break;
        if (!m_refreshProcessing.exchange(true)) {
            periodicPass();
            m_refreshProcessing.store(false);
        }
        m_ConnectFunctionRunning.clear();
        pause(int64_t(refreshSleepSeconds(m_refreshInterval.load())) * 1000);
    }
    m_refreshIntervalIsRunning.store(false);
}

void RefreshCycle::periodicPass()
{
    m_serverErr.store(kErrorNone);
    findServers();
    if (stopRequested())
        return;
    m_delegate.retryPendingReleases([this](uint32_t address) { return applianceAnswered(address); });
    reloadDataLists(false);
    m_delegate.redrawDeviceListView();
    m_delegate.actionApplicationDock(m_serverErr.load());
    m_delegate.makeSystemMenu();
    ++m_passes;
}

void RefreshCycle::runPeriodicPass()
{
    periodicPass();
}

void RefreshCycle::MainRefresh()
{
    if (m_refreshProcessing.exchange(true))
        return;
    m_delegate.resetMessageDrawerEpisode();
    m_serverErr.store(kErrorNone);
    findServers();
    // A quit unwinds the stack: a reload now would take every silent answer for a missing device.
    if (!stopRequested()) {
        m_delegate.retryPendingReleases([this](uint32_t address) { return applianceAnswered(address); });
        reloadDataLists(true);
        m_delegate.actionApplicationDock(m_serverErr.load());
        m_delegate.redrawDeviceListView();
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
            m_delegate.changeMenuBarIcon();
    });
}
