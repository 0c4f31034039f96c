#pragma once

#include "BusyFlag.h"
#include "DesktopItems.h"
#include "DeviceConnections.h"
#include "DeviceListController.h"
#include "DeviceConnector.h"
#include "NotificationCenter.h"
#include "OSVersionInfo.h"
#include "OptionState.h"
#include "QNListControllerDelegate.h"
#include "RefreshCycle.h"
#include "RequestUseNegotiator.h"
#include "SettingsPanel.h"
#include "StatusBar.h"
#include "ServerObject.h"
#include "StatusMenu.h"
#include "ZTLLibrary.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class ConnectWindow;
class DAWrapper;
class WaitDriverWindow;
class DeviceListTab;
class DevicePropertiesWindow;
class LANBackupController;
class MainWindow;
class MessageDrawer;
class MessageWindow;
class OptionWindow;
class PictureShareJobController;
class QMenu;
class QNAliveCheckProtocol;
class QNKRNXLibrary;
class QNKeepAlive;
class QNListController;
class QNUserAPI;
class QNVolumeInfo;
class SettingWindow;
class RequestUseWindow;
class VDMessageWindow;
class QTabWidget;
class QTextBrowser;
class QTimer;
class StatusItem;
class SubwindowCoordinator;
class WANBackupJobController;

// The application delegate of the control center: it owns every long-lived object of the process,
// runs start-up and shutdown, and coordinates the sub-windows of the tabs through the busy flag.
// Everything here runs on the main thread, except the busy flag, which the worker threads share;
// every main-thread taker of the flag goes through its rule (BusyFlag.h).
//
// Every quit request (Exit, Ctrl+Q, a termination signal, the end of the session) is carried out
// from the top of the main thread's stack: whatever runs beneath it (an action's waits, a question,
// a dialog) is unwound first, its waits leaving and its windows closing as cancelled. Then the
// sub-windows close as cancelled, the question is asked (unless the quit allows none), the flag
// workers stop, the devices this computer holds are released with a bounded wait, and the shutdown
// runs.
//
// Services that live in other parts of the control center (protocol object, driver client,
// receivers, workers, the devices tab) are reached through the virtual members below, each
// called at its place in the start-up or shutdown order.
//
// Features with a class of their own (SubwindowCoordinator, RequestUseNegotiator, DesktopItems,
// SettingsPanel, DeviceConnections, StatusBar) own their state and logic; makeFeatures() makes
// them and wires them to the rest through their hooks, and the controller forwards the entry
// points other code calls by name to them.
class Controller : public QObject, public QNListControllerDelegate, public IZtlDelegate, public RefreshCycleDelegate
{
    Q_OBJECT
public:
    // Search-rule cookie of discovery.
    static constexpr uint16_t kSearchRuleCookie = 38150;
    // Title of every alert panel; fixed, not looked up.
    static QString alertTitle();

    // Tab identifiers, in tab order.
    static QString deviceListTabID();
    static QString lanBackupTabID();
    static QString pictureShareTabID();

    explicit Controller(QObject* parent = nullptr);
    ~Controller() override;

    // Start-up, first half: configuration, protocol object, windows and tabs; no threads.
    void awakeFromNib();
    // Start-up, second half: window visibility, driver client, receivers, observers, timers,
    // status item and, last, the refresh thread.
    void applicationDidFinishLaunching();
    // Started by the login item: only then may the main window start hidden.
    void setStartedAtLogin(bool atLogin) { m_startedAtLogin = atLogin; }
    // The quit question: true to terminate now, false to cancel.
    bool applicationShouldTerminate();
    // The shutdown sequence; the busy flag stays held afterwards.
    void applicationWillTerminate();
    // The application's terminate: the question, then the shutdown and the end of the event loop.
    // Once: a request while one is in progress joins it (and makes it go ahead without questions
    // when it allows none). Asked from inside anything that runs on the main thread, it unwinds
    // that first and goes on from the top of the stack.
    void terminate();
    // A quit is under way (from its request until it ends or is cancelled).
    bool quitInProgress() const { return m_quitRequested; }
    // Shows the main window when it is not visible. Always false: nothing more is to be done.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    // The session ends: quit without the question.
    void _workspaceWillPowerOff();
    // The process ends through exit() without a quit (the toolkit does so when the X server goes
    // away): the Desktop items go and what this computer holds is released, within boundMs, without
    // turning the event loop. Nothing when the shutdown has run.
    static constexpr int kExitReleaseBoundMs = 5000;
    void releaseForExit(int boundMs = kExitReleaseBoundMs);

    // The alert's text for a save that failed: the file, the reason and, for the computer's shared
    // settings, the group that may change them and the command that adds a user to it.
    static QString saveFailureText(const QString& path, const QString& reason);

    // What ends the event loop once shutdown has run (QCoreApplication::exit by default).
    void setTerminateHandler(std::function<void(int)> handler) { m_terminateHandler = std::move(handler); }

    // --- system version
    void analysisOSVersion(double appKitVersion = kAppKitVersionOfThisBuild);
    const OSVersionInfo& osVersion() const { return m_osVersion; }

    // --- configuration
    QString cfgFileDirectoryPath() const override;
    void checkPlists();
    void loadOptions();
    void saveOptionsFile();
    void loadServersFile();
    void saveServersFile();
    void setDeviceDefaultProperties();
    QVariantMap defaultPropertiesAttributes() const { return m_defaultPropertiesAttributes; }
    const OptionState& optionState() const { return m_optionState; }
    QStringList broadcastList() const { return m_BroadcastList; }
    QString selectedTabID() const { return m_selectedTabID; }
    // One appliance record per saved dictionary, in order.
    static ServerList initServerFileArray(const QVariantList& dictionaries);
    // Every appliance known: the saved list plus every one discovered since start.
    ServerList serverFileArray() const { return m_refreshCycle->serverFileArray(); }

    // --- windows and tabs
    void initUserInterface();
    void makeMainWindow();
    void makeMainListView();
    QWidget* initiateLANBackupController(const QRect& frame);
    QWidget* initiatePictureShareJobController(const QRect& frame);
    // Offered, and called by nothing: the build has no online-backup tab.
    QWidget* initiateWANBackupJobController(const QRect& frame);
    MainWindow* mainWindow() const { return m_mainWindow; }
    QTabWidget* mainTabView() const { return m_tabView; }
    QString selectedTabIdentifier() const;
    const QList<QNListController*>& listControllers() const { return m_listControllers; }
    QNListController* deviceListController() const { return m_deviceListController; }
    LANBackupController* lanBackupController() const { return m_lanBackupController; }
    PictureShareJobController* pictureShareJobController() const { return m_psJobListController; }

    // --- sub-windows and the busy flag (SubwindowCoordinator)
    bool shouldOpenSubwindow(QNListController* sender) override;
    void willOpenSubwindow(QWidget* window) override;
    void didOpenSubwindow(QWidget* window) override;
    void didCloseSubwindow(QWidget* window) override;
    void disableMainWindowControls();
    void enableMainWindowControls();
    // The close-button policy of the windows whose delegate the controller is.
    bool windowShouldClose(QWidget* window);
    // Keeps the right child window in front when window becomes active.
    void windowDidBecomeKey(QWidget* window);
    // A tab's sub-window through the busy flag's rule: open runs with leave to open it, now or once
    // a worker gives the flag back; refused (false) while the user is busy elsewhere.
    bool requestSubwindow(QNListController* sender, std::function<void()> open) override;
    BusyFlag& busyFlag() { return m_ConnectFunctionRunning; }
    // Whether the last request for leave to open a sub-window found the flag held.
    bool waitOpenSubWindow() const;

    // --- state
    bool qnkrnxFailedFlag() const { return m_qnkrnxFailedFlag; }
    // No driver client could be started: devices are listed but cannot be connected.
    bool driverMissing() const { return m_driverMissing; }
    bool wsPowerOff() const { return m_wsPowerOff; }
    QNUserAPI* userAPI() const { return UserAPI.get(); }
    QString driverVersion() const { return m_driverVersion; }
    QNKRNXLibrary* qnkrnxLibrary() const { return m_qnkrnxLib.get(); }

    // Machine types whose discovery replies count: "Pellium", then "Ombrel". Made before the
    // management client starts.
    void initiateServerFilter();
    QStringList serverFilterArray() const { return m_refreshCycle->serverFilterArray(); }

    // Discovery replies, on the management client's listener thread.
    void serverDidFind(ZTLServerInfo* info) override;

    // --- the appliances and their devices, kept current (logic in RefreshCycle)
    // The picture share tab drops the jobs of an appliance that has gone.
    void noteServerDidRemove(const ServerObject& server) override;
    RefreshCycle& refreshCycle() { return *m_refreshCycle; }
    // The appliances shown to the tabs.
    ServerList serverArray() const { return m_refreshCycle->serverArray(); }
    DeviceListController* deviceListData() const;
    int serverErr() const { return m_refreshCycle->serverErr(); }
    std::shared_ptr<DeviceObject> errorDevice() const { return m_refreshCycle->errorDevice(); }
    int _numberOfAvailableServers() const { return m_refreshCycle->_numberOfAvailableServers(); }
    void findServers() { m_refreshCycle->findServers(); }
    void reloadDataLists(bool drop) { m_refreshCycle->reloadDataLists(drop); }
    void killRefreshIntervalThread() { m_refreshCycle->killRefreshIntervalThread(); }
    // The status pass after the devices tab's reload; the shares after the LAN backup tab's.
    void dataListDidReload(QNListController* sender) override;
    bool hasMainWindowAChildWindow(bool ignoreRequestWindow) override;
    // Keep-alive jobs for each interface of device, on the appliance at address.
    void addQkaDevice(uint32_t address, const DeviceObject& device) override;
    void removeQkaDevice(uint32_t address, const DeviceObject& device) override;
    void deviceUnpluggedWhileHeld(const std::shared_ptr<DeviceObject>& device) override
    {
        m_connections->closeDriverRecordOf(device);
    }
    void retryPendingReleases(const std::function<bool(uint32_t address)>& answered) override
    {
        m_connections->retryPendingReleases(answered);
    }
    PendingReleases& pendingReleases() { return m_connections->pendingReleases(); }

    // --- connecting and releasing devices (DeviceConnections)
    DeviceConnections& connections() { return *m_connections; }
    void connectDevice(const std::shared_ptr<DeviceObject>& device) override { m_connections->connectDevice(device); }
    bool connectDeviceEx(const std::shared_ptr<DeviceObject>& device, bool openWindow, bool launchApp)
    {
        return m_connections->connectDeviceEx(device, openWindow, launchApp);
    }
    bool disconnectDevice(const std::shared_ptr<DeviceObject>& device, bool confirm)
    {
        return m_connections->disconnectDevice(device, confirm);
    }
    void setDeviceConnectBackend(std::unique_ptr<DeviceConnectBackend> backend)
    {
        m_connections->setConnectBackend(std::move(backend));
    }
    // After a refresh pass (any thread): the status menu follows the list.
    void makeSystemMenu() override { rebuildStatusMenu(); }
    bool OpenMessageWindow(const QString& message) { return m_connections->OpenMessageWindow(message); }
    bool launchApplication(const std::shared_ptr<DeviceObject>& d) { return m_connections->launchApplication(d); }
    void applicationDidTerminate(const QString& name) { m_connections->applicationDidTerminate(name); }
    ConnectWindow* connectWindow() const { return m_connections->connectWindow(); }
    bool canPrinterDriverAutoSetup(const std::shared_ptr<DeviceObject>& device) override
    {
        return DeviceConnections::canPrinterDriverAutoSetup(device);
    }
    void procPrinterDriverAutoSetup(const std::shared_ptr<DeviceObject>& device) override
    {
        m_connections->procPrinterDriverAutoSetup(device);
    }
    bool autoConnectDevice(const std::shared_ptr<DeviceObject>& d) { return m_connections->autoConnectDevice(d); }
    bool autoDisconnectDevice(const std::shared_ptr<DeviceObject>& d) { return m_connections->autoDisconnectDevice(d); }
    void killWatchPrintJobThread() { m_connections->killWatchPrintJobThread(); }
    WaitDriverWindow* waitDriverWindow() const { return m_connections->waitDriverWindow(); }
    MessageWindow* confirmWindow() const { return m_connections->confirmWindow(); }
    bool safeRemoveVolume(const std::shared_ptr<QNVolumeInfo>& v) { return m_connections->safeRemoveVolume(v); }
    void connectWindowOpen(const QString& name, bool disconnect) override
    {
        m_connections->connectWindowOpen(name, disconnect);
    }
    void connectWindowClose() override { m_connections->connectWindowClose(); }

    // --- the status item, its menu, the message drawer and the links (StatusBar)
    StatusBar& statusBar() { return *m_statusBar; }
    StatusItem* statusItem() const { return m_statusBar->statusItem(); }
    QMenu* statusMenu() const { return m_statusBar->statusMenu(); }
    void changeMenuBarIcon() override { m_statusBar->changeMenuBarIcon(); }
    QString menuBarIconName() const { return m_statusBar->menuBarIconName(); }
    void actionApplicationDock(int state, const QString& errorDeviceName)
    {
        m_statusBar->actionApplicationDock(state, errorDeviceName);
    }
    void actionApplicationDock(int state) override { m_statusBar->actionApplicationDock(state); }
    void resetMessageDrawerEpisode() override { m_statusBar->resetMessageDrawerEpisode(); }
    const MessageDrawerState& messageDrawerState() const { return m_statusBar->messageDrawerState(); }
    MessageDrawer* mainWindowDrawer() const { return m_statusBar->mainWindowDrawer(); }
    QTimer* drawerTickTimer() const { return m_statusBar->drawerTickTimer(); }
    QTimer* drawerTimer() const { return m_statusBar->drawerTimer(); }
    void MainAbout() { m_statusBar->MainAbout(); }
    void MainPreferences() { m_statusBar->MainPreferences(); }
    void MainActivate() { m_statusBar->MainActivate(); }
    void MainHide() { m_statusBar->MainHide(); }
    void ConnectFromMenu(const QVariant& represented = QVariant()) { m_statusBar->ConnectFromMenu(represented); }
    void DisconnectFromMenu(const QVariant& represented = QVariant()) { m_statusBar->DisconnectFromMenu(represented); }
    void RequestUseFromMenu(const QVariant& represented = QVariant()) { m_statusBar->RequestUseFromMenu(represented); }
    void RefreshFromMenu() { m_statusBar->RefreshFromMenu(); }
    void MainWindowDrawerOK() { m_statusBar->MainWindowDrawerOK(); }
    std::optional<QUrl> urlFromString(const QString& text) { return m_statusBar->urlFromString(text); }
    bool openURLEx(const QString& text) { return m_statusBar->openURLEx(text); }
    void setLinkSingle(QTextBrowser* view, const QString& keyword, int minIndex, int maxIndex)
    {
        m_statusBar->setLinkSingle(view, keyword, minIndex, maxIndex);
    }
    bool textViewClickedOnLink(const QVariant& value) { return m_statusBar->textViewClickedOnLink(value); }
    void LogoImageButton() { m_statusBar->LogoImageButton(); }

protected:
    // --- start-up steps, each called at its place in the start-up order (the fixtures trace them)
    // Builds the machine-type filter, the protocol object (with the cookie) and its client.
    virtual void initiateQNKRNXLibrary();
    virtual void releaseQNKRNXLibrary();
    virtual QWidget* initiateDeviceListController(const QRect& frame);
    virtual void SettingGeneralAutoStart();
    virtual void OptionBroadcastEnable();
    virtual void makeSettingWindow();
    virtual void makeRequestReceiveWindow();
    virtual void makeMainWindowDrawer();
    virtual void makeVDMessageWindow();
    virtual void makeRequestExReceiveWindow();
    // The kernel-driver client; none when it cannot be created.
    virtual std::unique_ptr<QNUserAPI> createUserAPI();
    virtual void getDriverVersion();
    virtual void createAliveCheckProtocol();
    virtual void createRequestUseSocket();
    virtual void startRequestUseListenerThread();
    virtual void startWatchPrintJobThread() { m_connections->startWatchPrintJobThread(); }
    virtual void observeApplicationTerminated() { m_connections->observeApplicationTerminated(); }
    virtual void createDAWrapper();
    virtual void createRequestUse();
    virtual void createKeepAlive();
    virtual void initiateStatusBar();
    virtual void startRefreshIntervalThread();
    // Stops and joins every worker thread, last thing at quit.
    virtual void stopWorkers();

    // --- notification handlers and actions, most forwarded to the feature that owns them
    virtual void diskAppeared(const Notification& n);
    virtual void diskDisappeared(const Notification& n);
    virtual void diskEjectApproval(const Notification& n);
    virtual void diskMountApproval(const Notification& n);
    virtual void diskUnmountApproval(const Notification& n);
    virtual void virtualDriveAction(const Notification& n);
    virtual void requestUseReceived(const Notification& n);
    virtual void requestUseCountDownStop(const Notification& n);
    virtual void deviceListEnterKeyDown(const Notification& n);
    virtual void drawerControl();
    virtual void drawerTimerClose();
    virtual void MainRefresh();
    // The settings side of the settings and broadcast windows.
    virtual void reloadBroadcastTable();
    // Gives each appliance back the device-search switch it had when the settings window opened.
    virtual void restoreDeviceSearchSwitches();
    virtual void rebuildStatusMenu();

    // --- the status menu's device entries (DeviceConnections)
    virtual QList<StatusMenuEntry> statusMenuEntries() { return m_connections->statusMenuEntries(); }
    virtual bool connectMenuEntry(const StatusMenuEntryId& entry) { return m_connections->connectMenuEntry(entry); }
    virtual bool disconnectMenuEntry(const StatusMenuEntryId& entry, bool confirm)
    {
        return m_connections->disconnectMenuEntry(entry, confirm);
    }
    virtual bool requestUseMenuEntry(const StatusMenuEntryId& entry) { return m_connections->requestUseMenuEntry(entry); }
    // Asks the computer holding device to release it (RequestUseNegotiator).
    bool sendRequestUse(const std::shared_ptr<DeviceObject>& d) { return m_requestUseNegotiator->sendRequestUse(d); }
    virtual void MainConnect() { m_connections->MainConnect(); }
    virtual void MainDisconnect() { m_connections->MainDisconnect(); }
    virtual void MainRequest() { m_connections->MainRequest(); }
    // Prepares the settings window, selects the tab with that identifier ("About", "General")
    // and opens it.
    virtual void openSettingWindow(const QString& tabIdentifier);
    // One informational attention request of the main window.
    virtual void bounceDockIcon();

    // --- the devices tab's window
public:
    DeviceListTab* deviceListTab() const { return m_connections->deviceListTab(); }
    // Any thread: the tab reloads its rows on the main thread.
    void redrawDeviceListView() override;
    DevicePropertiesWindow* propertiesWindow() const { return m_connections->propertiesWindow(); }
protected:
    virtual void doDoubleClickActionOfDeviceList() { m_connections->doDoubleClickActionOfDeviceList(); }
    // A device's properties were changed and saved (Desktop copies follow its name).
    virtual void devicePropertiesDidChange(const std::shared_ptr<DeviceObject>& device);
    void DeviceProperties() { m_connections->DeviceProperties(); }
    // The tab's window, its buttons wired to the controller's actions.
    QWidget* makeDeviceListTab(DeviceListController* controller, const QRect& frame);

    // --- the devices tab at quit
    virtual bool hasDeviceHeldByThisMac() { return m_connections->hasDeviceHeldByThisMac(); }
    virtual QStringList releaseDevicesAtQuit() { return m_connections->releaseDevicesAtQuit(); }

    // --- the settings window, its connected hubs pane and the broadcast-address window
    // (SettingsPanel), with the login item and software update
public:
    SettingsPanel& settings() { return *m_settings; }
    SettingWindow* settingWindow() const { return m_settings->settingWindow(); }
    OptionWindow* optionWindow() const { return m_settings->optionWindow(); }
    void MainGeneralSetting() { openSettingWindow(QString()); }
    void SettingOK() { m_settings->SettingOK(); }
    // The hub list's rows as they stand.
    QList<ServerObject> settingServerRows() const { return m_settings->settingServerRows(); }
    bool settingSearchFlag() const { return m_settings->settingSearchFlag(); }
    int indexOfLoginItemsForPath(const QString& path) { return SettingsPanel::indexOfLoginItemsForPath(path); }
    int setLoginItem(bool on) { return SettingsPanel::setLoginItem(on); }
    void SettingUpdateCheck() { m_settings->SettingUpdateCheck(); }
    void SettingUpdateDownload() { m_settings->SettingUpdateDownload(); }
    UpdateController* webUpdate() const { return m_settings->webUpdate(); }
    // --- asking another computer to release a device (RequestUseNegotiator)
public:
    // The message types, by their names in the negotiation.
    using enum RequestUseNegotiator::Message;
    RequestUseNegotiator& requestUseNegotiator() { return *m_requestUseNegotiator; }
    RequestUseWindow* requestExWindow() const { return m_requestUseNegotiator->requestExWindow(); }
    RequestUseWindow* requestWindow() const { return m_requestUseNegotiator->requestWindow(); }
    std::shared_ptr<DeviceObject> requestUseDevice() const { return m_requestUseNegotiator->requestUseDevice(); }
    bool requestUseInProgress() const { return m_requestUseNegotiator->requestUseInProgress(); }
    void RequestExYES() { m_requestUseNegotiator->RequestExYES(); }
    void RequestExNO() { m_requestUseNegotiator->RequestExNO(); }
    void RequestExCancel() { m_requestUseNegotiator->RequestExCancel(); }
    void RequestExClose() { m_requestUseNegotiator->RequestExClose(); }
    void RequestYES() { m_requestUseNegotiator->RequestYES(); }
    void RequestNO() { m_requestUseNegotiator->RequestNO(); }
protected:

    // --- members named by the design
    OSVersionInfo m_osVersion;
    OptionState m_optionState;
    BusyFlag m_ConnectFunctionRunning;
    std::atomic<bool> m_refreshProcessing{false};
    bool m_qnkrnxFailedFlag = false;
    bool m_driverMissing = false;
    bool m_wsPowerOff = false;
    QString m_selectedTabID;
    std::unique_ptr<QNKRNXLibrary> m_qnkrnxLib;
    std::shared_ptr<ZTLLibrary> m_ztlLib;
    std::unique_ptr<QNUserAPI> UserAPI;
    QString m_driverVersion;
    std::unique_ptr<QNAliveCheckProtocol> m_alcObject;
    std::unique_ptr<DAWrapper> m_DAWrapper;
    std::unique_ptr<QNKeepAlive> m_qnKeepAlive;
    // Made with the controller, so discovery replies always have somewhere to go.
    std::unique_ptr<RefreshCycle> m_refreshCycle;
    QNListController* m_deviceListController = nullptr;
    LANBackupController* m_lanBackupController = nullptr;
    PictureShareJobController* m_psJobListController = nullptr;
    WANBackupJobController* m_wbJobListController = nullptr;
    QList<QNListController*> m_listControllers;
    QStringList m_BroadcastList;
    QVariantMap m_defaultPropertiesAttributes;
    // Windows of other parts; set once they exist.
    QPointer<QWidget> m_settingWindow;
    QPointer<QWidget> m_broadcastWindow;

    // --- connecting and releasing devices
    // The LAN backup tab's safe removal of the share's disk; true when the appliance confirmed.
    virtual bool removeVolumeSafely(const QNVolumeInfo& volume);

private:
    DeviceConnectBackend* deviceConnectBackend() { return m_connections->connectBackend(); }
    MainWindow* m_mainWindow = nullptr;
    QTabWidget* m_tabView = nullptr;
    // An action of a control (a button, a menu item, a double click) through the busy flag's rule.
    bool requestAction(const QString& what, std::function<void()> action);
    std::function<void(int)> m_terminateHandler;
    void installSaveFailureAlert();
    // --- quit
    void forceQuitInProgress();
    void runQuit();
    void cancelQuit();
    // Stops the workers that take the busy flag (bounded) and takes it; false when a worker still
    // held it at the bound.
    bool stopFlagWorkersForQuit();
    void restartFlagWorkers();
    // The release at quit and, for an interactive quit that could not release everything, the
    // question whether to keep running. False to keep running.
    bool releaseHeldDevicesForQuit();
    void finishTerminate();
    bool m_quitRequested = false;
    bool m_startedAtLogin = false;
    bool m_quitForced = false;
    bool m_shutDown = false;
    bool m_devicesReleasedForQuit = false;
    bool m_refreshThreadStoppedForQuit = false;
    bool m_printWatcherStoppedForQuit = false;

public:
    // --- Desktop items of shared disks (DesktopItems)
    DesktopItems& desktopItems() { return *m_desktopItems; }
    VDMessageWindow* vdMessageWindow() const { return m_desktopItems->vdMessageWindow(); }
    void prepareVDNotifyApplication(const std::shared_ptr<DeviceObject>& d) override
    {
        m_desktopItems->prepareVDNotifyApplication(d);
    }
    void removeFromVDQueue(const std::shared_ptr<DeviceObject>& d) override { m_desktopItems->removeFromVDQueue(d); }
protected:
    void vdDeviceConnected(const std::shared_ptr<DeviceObject>& d) { m_desktopItems->deviceConnected(d); }
    void vdDeviceDisconnected(const std::shared_ptr<DeviceObject>& d) { m_desktopItems->deviceDisconnected(d); }

public:
    // --- the LAN backup tab's shares (ControllerLanBackup.cpp)
    // Any thread (the refresh thread asks): the shares the backup tab's storage list holds.
    VolumeList availableVolumes() override;
    // Any thread: the picture tab gets a copy of the shares on the main thread.
    void handVolumesToPictureShare(const VolumeList& volumes) override;

private:
    // Makes the feature classes and wires them to the rest.
    void makeFeatures();
    // The feature classes; made with the controller, after the state they are given. The status bar
    // goes last: the others' hooks may rebuild its menu as they go.
    std::unique_ptr<StatusBar> m_statusBar;
    std::unique_ptr<SubwindowCoordinator> m_subwindows;
    std::unique_ptr<RequestUseNegotiator> m_requestUseNegotiator;
    std::unique_ptr<DesktopItems> m_desktopItems;
    std::unique_ptr<SettingsPanel> m_settings;
    std::unique_ptr<DeviceConnections> m_connections;
    void makeStatusBar();
};
