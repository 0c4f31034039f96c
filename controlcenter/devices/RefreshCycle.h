#pragma once

#include "DeviceListController.h"
#include "ServerObject.h"
#include "ZTLLibrary.h"

#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class BusyFlag;
class DeviceObject;
class ZTLPassReplies;
class QNKRNXLibrary;
class QNListController;
class ZTLServerInfo;

// What the refresh cycle asks of the application delegate. Calls into later work have neutral
// defaults. Called on the refresh thread, or on the main thread for a manual refresh, unless
// noted.
class RefreshCycleDelegate
{
public:
    virtual ~RefreshCycleDelegate() = default;

    // Whether the main window has a child window (other than the legacy request window when
    // ignoreRequestWindow); read without touching widgets.
    virtual bool hasMainWindowAChildWindow(bool ignoreRequestWindow) = 0;

    // --- device workflows
    virtual void connectDevice(const std::shared_ptr<DeviceObject>& device) { (void)device; }
    virtual bool canPrinterDriverAutoSetup(const std::shared_ptr<DeviceObject>& device)
    {
        (void)device;
        return false;
    }
    // Asks the printer set-up question; on the main thread, with the busy flag held.
    virtual void procPrinterDriverAutoSetup(const std::shared_ptr<DeviceObject>& device) { (void)device; }
    virtual void addQkaDevice(uint32_t address, const DeviceObject& device) { (void)address, (void)device; }
    virtual void removeQkaDevice(uint32_t address, const DeviceObject& device) { (void)address, (void)device; }
    // A device held here is no longer in the list its appliance just gave (unplugged there): this
    // computer's driver lets go of it.
    virtual void deviceUnpluggedWhileHeld(const std::shared_ptr<DeviceObject>& device) { (void)device; }

    // --- virtual-drive icons
    virtual void prepareVDNotifyApplication(const std::shared_ptr<DeviceObject>& device) { (void)device; }
    virtual void removeFromVDQueue(const std::shared_ptr<DeviceObject>& device) { (void)device; }

    // --- status item, Dock and tabs
    virtual void actionApplicationDock(int state) { (void)state; }
    // A manual refresh: a problem that persists is reported again.
    virtual void resetMessageDrawerEpisode() {}
    // A manual refresh was asked for (true, at once) and its pass has ended (false), so that the
    // user sees it running however long its appliances take. Any thread.
    virtual void manualPassRunning(bool running) { (void)running; }
    virtual void makeSystemMenu() {}
    virtual void changeMenuBarIcon() {}
    virtual void redrawDeviceListView() {}
    // The picture share tab drops the jobs of an appliance that has gone.
    virtual void noteServerDidRemove(const ServerObject& server) { (void)server; }
    // After a rediscovery: releases left unanswered by an appliance that now answered are tried
    // again (answered tells, for an appliance address in host order).
    virtual void retryPendingReleases(const std::function<bool(uint32_t address)>& answered) { (void)answered; }
    // The LAN backup tab's shares, after its reload.
    virtual VolumeList availableVolumes() { return {}; }
    // The shares go to the picture share tab as well.
    virtual void handVolumesToPictureShare(const VolumeList& volumes) { (void)volumes; }
};

// The part of the application delegate that keeps the appliances and their devices current:
// discovery replies, rediscovery of silent appliances, the periodic refresh thread, the manual
// refresh, the reload of every tab and the status pass after the devices tab's reload.
//
// A pass never holds the busy flag across a network wait: it finds the appliances and fetches
// every list the tabs read without it, then takes the flag only to apply what it fetched. The
// appliances are asked side by side; the replies are applied together when the pass ends (within
// about one exchange's time-out), so the list, its menu and the tabs change once per pass and
// always agree. An appliance that fails one request in a pass is asked for nothing more in it.
//
// Threads: serverDidFind comes on the management listener's thread; one mutex, held briefly,
// guards the appliance arrays and objects. findServers walks a snapshot of MACs and never holds
// it across a probe. Every sleep goes through Clock and wakes early when the thread is asked to
// stop.
class RefreshCycle
{
public:
    static constexpr int kProbeAttempts = 12;
    static constexpr int kBroadcastWaitMs = 1000;
    static constexpr int kChildWindowWaitMs = 1000;
    static constexpr int kServerErrorStatus = 0x0200;
    static constexpr uint16_t kVendorNoIcon = 1452;

    // m_serverErr values.
    static constexpr int kErrorNone = 0;
    static constexpr int kErrorDeviceLost = 1;
    static constexpr int kErrorServer = 2;

    RefreshCycle(RefreshCycleDelegate& delegate, BusyFlag& busyFlag, std::atomic<bool>& refreshProcessing);
    ~RefreshCycle();
    RefreshCycle(const RefreshCycle&) = delete;
    RefreshCycle& operator=(const RefreshCycle&) = delete;

    // --- what the cycle works with (set on the main thread before the thread starts)
    // Test seam: whom the cycle hands its work to.
    RefreshCycleDelegate& delegate() const { return *m_delegate; }
    void setDelegate(RefreshCycleDelegate& delegate) { m_delegate = &delegate; }
    void setQNKRNXLibrary(QNKRNXLibrary* library) { m_qnkrnxLib.store(library); }
    void setListControllers(DeviceListController* devices, QNListController* lanBackup, QNListController* pictureShare);
    // "Refresh Interval" and "Error Lost Message" of the option state.
    void setOptions(int refreshInterval, bool displayErrorMessage);
    void setBroadcastList(const QStringList& list);

    // --- appliances
    void initiateServerFilter();
    QStringList serverFilterArray() const;
    // Whether the machine type at offset 36 is one of the filter's, exactly.
    bool serverSearchFilter(const QByteArray& machineType) const;
    // A discovery reply, on the listener thread.
    void serverDidFind(const ZTLServerInfo* info);
    // deferRemoval: the appliances that stay silent are dropped by removeGoneServers() later.
    void findServers(bool deferRemoval = false);
    void removeGoneServers();
    // Copies of the list entries (the objects themselves, shared).
    ServerList serverArray() const;
    ServerList serverFileArray() const;
    void setServerFileArray(const ServerList& servers);
    static ServerList initServerFileArray(const QVariantList& dictionaries);
    int _numberOfAvailableServers() const;
    // Runs fn on the appliance objects under the lock.
    void withServers(const std::function<void(ServerList& serverArray, ServerList& serverFileArray)>& fn);

    // --- passes
    void startRefreshIntervalThread();
    // Asks the thread to stop, wakes its sleeps and joins it. Safe to repeat.
    void killRefreshIntervalThread();
    // Asks the thread to stop and wakes it, without waiting; refreshIntervalIsRunning() tells when
    // it has. startRefreshIntervalThread() starts it again.
    void requestRefreshThreadStop();
    bool refreshIntervalIsRunning() const { return m_refreshIntervalIsRunning.load(); }
    // One pass of the periodic thread's kind (no drop), on the caller's thread: for tests.
    void runPeriodicPass();
    // The manual refresh. With the refresh thread running, it asks the thread for a pass now (one
    // that drops the devices no longer listed) and returns at once. Without it, the pass runs on
    // the main thread, by an action that holds the busy flag; a pass already running makes it do
    // nothing, and an unwinding stack abandons it after the rediscovery.
    void MainRefresh();
    // Whether a manual pass was asked for and has not started yet.
    bool manualPassPending() const { return m_manualPass.load(); }
    // Whether the appliance at address (host order) answered the last rediscovery.
    bool applianceAnswered(uint32_t address) const;
    void reloadDataLists(bool drop);
    // The lists of the appliances in servers that the tabs will read, into replies: the device
    // list, then the storage and picture-job lists where the appliance has them. The appliances
    // are asked side by side, each its lists in that order; it returns once every appliance has
    // answered or failed, or at fetchBoundMs, when the exchanges still running are ended.
    void fetchLists(const ServerList& servers, ZTLPassReplies& replies);
    // How long a pass waits for its appliances' lists: one exchange's time-out and a margin, and
    // never less than the floor.
    static constexpr int kFetchMarginTicks = 6;
    static constexpr int kFetchFloorMs = 1000;
    static int64_t fetchBoundMs(int tickMs);
    // The seconds the thread sleeps between passes for an interval setting.
    static int refreshSleepSeconds(int refreshInterval);
    // Passes completed since start.
    int passes() const { return m_passes.load(); }

    // --- status pass and volume hand-over (dataListDidReload of the tabs)
    void dataListDidReload(QNListController* sender);
    void statusPass();
    void volumeHandOver();

    // --- error state of the pass
    int serverErr() const { return m_serverErr.load(); }
    std::shared_ptr<DeviceObject> errorDevice() const;
    void clearErrorDevice();
    DeviceList vdQueue() const;
    // Drops device from the virtual-drive queue; false when it was not there.
    bool dropFromVDQueue(const std::shared_ptr<DeviceObject>& device);

private:
    void refreshIntervalThread();
    // Sleeps ms through the clock; false when the thread was asked to stop. untilManualPass: a
    // manual refresh ends the sleep too.
    bool pause(int64_t ms, bool untilManualPass = false);
    bool takeBusyFlagOrStop();
    void periodicPass();
    // A pass of the refresh thread: fetch without the flag, then apply holding it.
    void threadPass(bool drop);
    // What a pass does once it has its replies (and, on the refresh thread, the flag).
    void applyPass(bool drop);
    void offerPrinterSetUp(const std::shared_ptr<DeviceObject>& device);
    // The thread is asked to stop, or the main thread's stack unwinds under a manual pass.
    bool stopRequested() const;
    void removeGoneServer(const std::array<uint8_t, 6>& mac);

    RefreshCycleDelegate* m_delegate;
    BusyFlag& m_ConnectFunctionRunning;
    std::atomic<bool>& m_refreshProcessing;
    std::atomic<QNKRNXLibrary*> m_qnkrnxLib{nullptr};
    DeviceListController* m_deviceListController = nullptr;
    QNListController* m_lanBackupController = nullptr;
    QNListController* m_psJobListController = nullptr;

    std::atomic<int> m_refreshInterval{5};
    std::atomic<bool> m_displayErrorMessage{true};

    mutable std::mutex m_serverLock; // the arrays below and their objects
    ServerList serverArray_;
    ServerList m_ServerFileArray;
    QStringList serverFilterArray_;
    QStringList m_BroadcastList;
    QList<std::array<uint8_t, 6>> m_goneServers;

    std::atomic<int> m_serverErr{kErrorNone};
    mutable std::mutex m_stateLock; // m_errorDevice, m_vdQueue
    // Not owned: the device may leave every list.
    std::weak_ptr<DeviceObject> m_errorDevice;
    DeviceList m_vdQueue;
    // Work posted to the main thread checks it is still wanted.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    std::atomic<bool> m_exitRefreshIntervalThread{false};
    // Ends the thread's exchange in flight and its attempts at once when it is asked to stop.
    ZTLStop m_ztlStop;
    std::atomic<bool> m_refreshIntervalIsRunning{false};
    std::atomic<int> m_passes{0};
    std::atomic<bool> m_manualPass{false};
    std::thread m_refreshThread;
};
