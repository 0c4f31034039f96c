#pragma once

#include "BusyFlag.h"
#include "MainWindowTabs.h"
#include "OSVersionInfo.h"
#include "OptionState.h"
#include "RefreshCycle.h"
#include "ServerObject.h"
#include "ZTLLibrary.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QVariantList>

#include <atomic>
#include <functional>
#include <memory>

class DAWrapper;
class DesktopItems;
class DeviceConnections;
class DeviceListController;
class MainWindow;
class QNAliveCheckProtocol;
class QNKRNXLibrary;
class QNKeepAlive;
class QNListController;
class QNUserAPI;
class RequestUseNegotiator;
class SettingsPanel;
class StatusBar;
class SubwindowCoordinator;
struct Notification;

// The application delegate of the control center: it owns every long-lived object of the process,
// runs start-up and shutdown, and wires the features to each other (Controller::Wiring, in
// ControllerWiring.h, answers what each asks of the others). Each feature owns its state and
// logic in a class of its own (SubwindowCoordinator, StatusBar, SettingsPanel, DeviceConnections,
// RequestUseNegotiator, DesktopItems); callers and tests reach them through the accessors below.
// Everything here runs on the main thread, except the busy flag, which the worker threads share.
//
// Three call paths matter:
// - A control's action (a button, a menu item, a double click) goes from its feature to the busy
//   flag's rule (SubwindowHost::requestAction, BusyFlag.h): it runs now, or once a worker gives the
//   flag back, or is refused while the user is busy elsewhere; the feature then runs its own step.
// - A refresh pass runs on the refresh thread (RefreshCycle) and takes the flag only to apply what
//   it fetched; what it hands to the main thread (the list's view, the status menu and icon, the
//   drawer, the Desktop items, the printer offer) goes through RefreshCycleDelegate, which the
//   wiring answers from the feature that owns the step; each posts to the main thread itself.
// - A quit (Exit, Ctrl+Q, a termination signal, the end of the session) runs from the top of the
//   main thread's stack: whatever runs beneath it (an action's waits, a question, a dialog) is
//   unwound first. Then the sub-windows close as cancelled, the question is asked (unless the quit
//   allows none), the flag workers stop, the devices this computer holds are released with a
//   bounded wait, and the shutdown runs (settings saved, workers joined, clients stopped).
class Controller : public QObject, public IZtlDelegate
{
    Q_OBJECT
public:
    // Search-rule cookie of discovery.
    static constexpr uint16_t kSearchRuleCookie = 38150;
    // Title of every alert panel; fixed, not looked up.
    static QString alertTitle();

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
    bool quitInProgress() const;
    // Shows the main window when it is not visible. Always false: nothing more is to be done.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    // The session ends: quit without the question.
    void _workspaceWillPowerOff() { m_wsPowerOff = true; }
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

    void analysisOSVersion(double appKitVersion = kAppKitVersionOfThisBuild);
    const OSVersionInfo& osVersion() const { return m_osVersion; }

    // --- configuration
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

    // --- windows and tabs (MainWindowTabs)
    void initUserInterface();
    void makeMainWindow();
    MainWindowTabs& tabs() { return *m_tabs; }
    MainWindow* mainWindow() const { return m_tabs->mainWindow(); }
    const QList<QNListController*>& listControllers() const { return m_tabs->listControllers(); }
    QNListController* deviceListController() const { return m_tabs->deviceListController(); }
    DeviceListController* deviceListData() const;

    // --- the features
    SubwindowCoordinator& subwindows() { return *m_subwindows; }
    StatusBar& statusBar() { return *m_statusBar; }
    SettingsPanel& settings() { return *m_settings; }
    DeviceConnections& connections() { return *m_connections; }
    RequestUseNegotiator& requestUseNegotiator() { return *m_requestUseNegotiator; }
    DesktopItems& desktopItems() { return *m_desktopItems; }
    BusyFlag& busyFlag() { return m_ConnectFunctionRunning; }
    RefreshCycle& refreshCycle() { return *m_refreshCycle; }

    // --- state
    bool qnkrnxFailedFlag() const { return m_qnkrnxFailedFlag; }
    // No driver client could be started: devices are listed but cannot be connected.
    bool driverMissing() const { return m_driverMissing; }
    bool wsPowerOff() const { return m_wsPowerOff; }
    QNUserAPI* userAPI() const { return UserAPI.get(); }
    QString driverVersion() const { return m_driverVersion; }
    QNKRNXLibrary* qnkrnxLibrary() const { return m_qnkrnxLib.get(); }

    // --- the appliances and their devices, kept current (logic in RefreshCycle)
    // Machine types whose discovery replies count: "Pellium", then "Ombrel". Made before the
    // management client starts.
    void initiateServerFilter();
    // Discovery replies, on the management client's listener thread.
    void serverDidFind(ZTLServerInfo* info) override;
    // The Refresh button and menu item: a pass, through the busy flag's rule.
    void MainRefresh();

protected:
    // --- start-up and shutdown steps, each called at its place in the order (the fixtures trace
    // and replace them)
    // Builds the machine-type filter, the protocol object (with the cookie) and its client.
    virtual void initiateQNKRNXLibrary();
    virtual void releaseQNKRNXLibrary();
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
    virtual void startWatchPrintJobThread();
    virtual void observeApplicationTerminated();
    virtual void createDAWrapper();
    virtual void createRequestUse();
    virtual void createKeepAlive();
    virtual void initiateStatusBar();
    virtual void startRefreshIntervalThread();
    // Stops and joins every worker thread, last thing at quit.
    virtual void stopWorkers();
    // The quit's question and release: whether a device is held here, and the release of all of
    // them (the names of those still held).
    virtual bool hasDeviceHeldByThisMac();
    virtual QStringList releaseDevicesAtQuit();

    // --- the notices the controller observes, each handed to the feature that owns it
    virtual void diskAppeared(const Notification& n);
    virtual void diskDisappeared(const Notification& n);
    virtual void diskEjectApproval(const Notification& n);
    virtual void diskMountApproval(const Notification& n);
    virtual void diskUnmountApproval(const Notification& n);
    virtual void virtualDriveAction(const Notification& n);
    virtual void requestUseReceived(const Notification& n);
    virtual void requestUseCountDownStop(const Notification& n);
    virtual void deviceListEnterKeyDown(const Notification& n);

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
    std::unique_ptr<MainWindowTabs> m_tabs;
    QStringList m_BroadcastList;
    QVariantMap m_defaultPropertiesAttributes;
    // Windows of other parts; set once they exist.
    QPointer<QWidget> m_settingWindow;
    QPointer<QWidget> m_broadcastWindow;

private:
    // What the features ask of each other and of the controller (ControllerWiring.cpp).
    class Wiring;
    // Makes the feature classes and wires them to each other.
    void makeFeatures();
    // The devices tab's window for its controller, its buttons wired to the features.
    QWidget* makeDeviceListTab(DeviceListController* controller, const QRect& frame);
    void installSaveFailureAlert();

    std::function<void(int)> m_terminateHandler;
    bool m_startedAtLogin = false;
    // The quit's state and steps (ControllerQuit.cpp).
    class Quit;
    std::unique_ptr<Quit> m_quit;

    // Outlives the features, which hold references to it.
    std::unique_ptr<Wiring> m_wiring;
    // The feature classes; made with the controller, after the state they are given.
    std::unique_ptr<StatusBar> m_statusBar;
    std::unique_ptr<SubwindowCoordinator> m_subwindows;
    std::unique_ptr<RequestUseNegotiator> m_requestUseNegotiator;
    std::unique_ptr<DesktopItems> m_desktopItems;
    std::unique_ptr<SettingsPanel> m_settings;
    std::unique_ptr<DeviceConnections> m_connections;
};
