/*
 * Builds the control center's objects, brings them up in two stages, takes them down again, and in
 * between forwards calls to the feature objects. The constructor only makes objects; awakeFromNib
 * then loads the stored settings and makes the windows, and applicationDidFinishLaunching opens
 * the driver client, registers the observers and starts the threads. The second stage uses the
 * main window and the management library made by the first, so the order is fixed. Notices and
 * clicks arrive here and go on to a feature, often through a small virtual method that a subclass
 * can replace. stopWorkers ends the threads before the objects they use are deleted.
 */
#include "Controller.h"
#include "ControllerQuit.h"
#include "ControllerWiring.h"

#include "Alerts.h"
#include "Configuration.h"
#include "DAWrapper.h"
#include "DesktopItems.h"
#include "DeviceListController.h"
#include "DeviceListTab.h"
#include "DistributedNotificationCenter.h"
#include "LANBackupController.h"
#include "Log.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "PictureShareJobController.h"
#include "QNAliveCheckProtocol.h"
#include "QNKRNXLibrary.h"
#include "QNKeepAlive.h"
#include "QNListController.h"
#include "QNUserAPI.h"
#include "RequestUseWindow.h"
#include "RequestUseNegotiator.h"
#include "SettingsPanel.h"
#include "StatusBar.h"
#include "StatusItem.h"
#include "SubwindowCoordinator.h"
#include "Strings.h"

#include <QAction>
#include <QCoreApplication>
#include <QPushButton>
#include <QToolButton>

namespace {

QString tr_(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

} // namespace

QString Controller::alertTitle()
{
    return QStringLiteral("Torvak Ombrel Control Center");
}

Controller::Controller(QObject* parent) : QObject(parent)
{
    // The default end of a quit; setTerminateHandler can put another function in its place.
    m_terminateHandler = [](int status) { QCoreApplication::exit(status); };
    m_quit = std::make_unique<Quit>(*this);
    m_tabs = std::make_unique<MainWindowTabs>();
    // Comes before the refresh cycle and the features, because each of them is given *m_wiring.
    m_wiring = std::make_unique<Wiring>(*this);
    m_refreshCycle = std::make_unique<RefreshCycle>(*m_wiring, m_ConnectFunctionRunning, m_refreshProcessing);
    makeFeatures();
}

void Controller::makeFeatures()
{
    // The features are made in order of need: each constructor below dereferences the ones it is
    // given, so a feature can only be passed to those made after it. The status bar, which takes
    // the connections and the sub-windows, therefore comes last.
    m_subwindows = std::make_unique<SubwindowCoordinator>(m_ConnectFunctionRunning, *m_wiring, this);
    // The flag's handlers reach m_subwindows through this, so they are installed only once that
    // object exists.
    m_ConnectFunctionRunning.setActionHandler([this](bool running) { m_subwindows->actionRunningChanged(running); });
    m_ConnectFunctionRunning.setNoticeHandler([this](const BusyFlag::Notice& n) { m_subwindows->busyNotice(n); });

    const QString title = alertTitle();
    m_connections = std::make_unique<DeviceConnections>(m_ConnectFunctionRunning, m_optionState, title, *m_subwindows,
                                                        *m_wiring);
    m_requestUseNegotiator = std::make_unique<RequestUseNegotiator>(m_ConnectFunctionRunning, m_optionState,
                                                                    *m_subwindows, *m_connections, *m_wiring);
    m_desktopItems = std::make_unique<DesktopItems>(m_ConnectFunctionRunning, *m_refreshCycle, title, *m_connections,
                                                    *m_requestUseNegotiator);
    m_settings = std::make_unique<SettingsPanel>(m_optionState, m_BroadcastList, *m_refreshCycle, title, *m_subwindows,
                                                 *m_wiring);
    m_statusBar = std::make_unique<StatusBar>(m_ConnectFunctionRunning, m_optionState, *m_refreshCycle, title, *m_wiring,
                                              *m_subwindows, *m_connections);
}

Controller::~Controller()
{
    NotificationCenter::defaultCenter().removeObserver(this);
    // The distributed center is touched only from the main thread and while the application object
    // lives; otherwise its observers are left as they are.
    if (QCoreApplication::instance() && MainThread::isMainThread())
        DistributedNotificationCenter::defaultCenter().removeObserver(this);
    // Not virtual here: a subclass is already gone, and the base's own workers must end.
    if (!m_quit->shutDown)
        Controller::stopWorkers();
    // Runs after the workers have ended, because the refresh thread was given bare pointers to
    // list controllers that it got from m_tabs.
    m_tabs->deleteAll();
}

// ---------------------------------------------------------------------------------------------
// Start-up

void Controller::awakeFromNib()
{
    // Installed first, so that a failed save in any later step of start-up already reaches the
    // user.
    installSaveFailureAlert();
    m_subwindows->resetWaitOpenSubWindow();
    // The order of the next steps matters. makeMainWindow reads m_osVersion, passes m_qnkrnxLib to
    // the tabs, selects m_selectedTabID and derives the device defaults from m_optionState, so
    // version, library and options must all be ready before it. The windows made after it take the
    // main window as an argument.
    analysisOSVersion();
    checkPlists();
    initiateQNKRNXLibrary();
    initUserInterface();
    makeMainWindow();
    makeSettingWindow();
    makeRequestReceiveWindow();
    makeMainWindowDrawer();
    makeVDMessageWindow();
    makeRequestExReceiveWindow();
    // The refresh cycle shares this atomic flag with the controller, so start-up ends with it in
    // the idle state.
    m_refreshProcessing.store(false);
    if (QNListController* devices = deviceListController())
        devices->setIgnoreAction(false);
}

void Controller::analysisOSVersion(double appKitVersion)
{
    // Major and revision are fixed; only the minor number is derived from the argument.
    // makeMainWindow uses it for one choice: 2 or less passes true to the window builder, 3 or
    // more passes false.
    m_osVersion.majorVer = 10;
    m_osVersion.minorVer = minorVersionForAppKit(appKitVersion);
    m_osVersion.revisionVer = 0;
}

void Controller::initUserInterface()
{
    // Emptied before the load, so that what the list holds afterwards comes from this load alone.
    m_BroadcastList.clear();
    loadOptions();
    loadServersFile();
    // These two steps follow the load because the settings panel was made in the constructor, when
    // m_optionState and m_BroadcastList did not hold the stored values yet.
    SettingGeneralAutoStart();
    OptionBroadcastEnable();
}

void Controller::makeMainWindow()
{
    QAction* quit = m_tabs->makeMainWindow(m_osVersion.minorVer <= 2);
    MainWindow* window = m_tabs->mainWindow();
    window->setShouldCloseHandler([this](QWidget* w) { return m_subwindows->windowShouldClose(w); });
    window->setBecameKeyHandler([this](QWidget* w) { m_subwindows->windowDidBecomeKey(w); });
    // Goes through MainRefresh of the controller and not straight to the refresh cycle, so that a
    // click obeys the busy flag's rule when no refresh thread is running.
    connect(window->refreshButton(), &QPushButton::clicked, this, [this] { MainRefresh(); });
    connect(window->logoButton(), &QToolButton::clicked, this, [this] { m_statusBar->LogoImageButton(); });
    connect(quit, &QAction::triggered, this, [this] { terminate(); });
    m_statusBar->makeMainWindowMenu(quit);
    // The tabs call the function below to build the devices tab, which keeps the wiring of its
    // buttons to the features in this class. The library pointer is lent: m_qnkrnxLib keeps
    // ownership.
    m_tabs->makeTabs(
        *m_wiring, m_qnkrnxLib.get(),
        [this](DeviceListController* controller, const QRect& frame) { return makeDeviceListTab(controller, frame); },
        m_selectedTabID);
}

void Controller::applicationDidFinishLaunching()
{
    // The application's own event loop runs this: a quit goes on from this depth.
    m_subwindows->markTopOfStack();
    // The stored switch follows the real login item, and only a start by it may leave the window
    // hidden: a start from a menu or a terminal shows it.
    m_optionState.StartUpApplication = SettingsPanel::isLoginItem() ? 1 : 0;
    // All four conditions must hold for a hidden start. With a login start, StartUpApplication 1
    // and StartShowApplication 0, the window stays hidden if a status item is available; without
    // one it is shown, since there would be no icon to bring it back.
    if (m_startedAtLogin && m_optionState.StartUpApplication && !m_optionState.StartShowApplication
        && StatusItem::isAvailable()) {
        mainWindow()->hide();
    } else {
        mainWindow()->show();
        mainWindow()->raise();
    }

    m_qnkrnxFailedFlag = false;
    // Three outcomes follow: no object, a started client, or an object whose client did not start.
    // The last is reset to null, so from here on a null UserAPI means that no driver can be used,
    // whatever the cause.
    UserAPI = createUserAPI();
    if (!UserAPI) {
        Log::write(QStringLiteral("User Client Failed To Create"));
    } else if (UserAPI->StartUserClient()) {
        getDriverVersion();
    } else {
        // This system has no USB-over-IP driver: everything but connecting works without it, so
        // the program runs and the devices tab says why Connect is off.
        Log::write(QStringLiteral("User Client Failed To Start: devices cannot be connected"));
        UserAPI.reset();
    }
    m_driverMissing = !UserAPI;
    // An empty text says that connecting is available, so the same call serves both cases.
    if (DeviceListTab* tab = m_connections->deviceListTab())
        tab->setConnectUnavailableReason(m_driverMissing ? tr_("DRIVER_MISSING_NOTE") : QString());

    createAliveCheckProtocol();
    createRequestUseSocket();
    startRequestUseListenerThread();
    startWatchPrintJobThread();
    observeApplicationTerminated();

    DistributedNotificationCenter& dnc = DistributedNotificationCenter::defaultCenter();
    NotificationCenter& local = NotificationCenter::defaultCenter();
    // Turns a member function into an observer callback. The call through the member pointer is
    // still virtual, so an override in a subclass receives the notice.
    auto on = [this](void (Controller::*handler)(const Notification&)) {
        return [this, handler](const Notification& n) { (this->*handler)(n); };
    };
    // The disk observers are registered before createDAWrapper, so that a disk reported as soon as
    // the wrapper exists is not missed.
    dnc.addObserver(this, QStringLiteral("DAWrapperDiskAppeared"), on(&Controller::diskAppeared));
    dnc.addObserver(this, QStringLiteral("DAWrapperDiskDisappeared"), on(&Controller::diskDisappeared));
    dnc.addObserver(this, QStringLiteral("DAWrapperDiskEjectApproval"), on(&Controller::diskEjectApproval));
    dnc.addObserver(this, QStringLiteral("DAWrapperDiskMountApproval"), on(&Controller::diskMountApproval));
    dnc.addObserver(this, QStringLiteral("DAWrapperDiskUnmountApproval"), on(&Controller::diskUnmountApproval));
    createDAWrapper();
    dnc.addObserver(this, QStringLiteral("VDChildApplicationLaunchedNotification"),
                    on(&Controller::virtualDriveAction));
    createRequestUse();
    // In-process: the messenger posts it, and no other program can forge a request.
    local.addObserver(this, QStringLiteral("RequestUse Received"), on(&Controller::requestUseReceived));
    local.addObserver(this, QStringLiteral("Request Use Count Down Stop"), on(&Controller::requestUseCountDownStop));

    m_statusBar->startDrawerTick();

    createKeepAlive();
    local.addObserver(this, QStringLiteral("DeviceListEnterKeyDown"), on(&Controller::deviceListEnterKeyDown));
    initiateStatusBar();
    // Last of the threads: a pass reports back to the list, the status item and the drawer, which
    // have all been set up by now.
    startRefreshIntervalThread();
    m_wsPowerOff = false;
}

QString Controller::saveFailureText(const QString& path, const QString& reason)
{
    // Both values go into one arg call, which replaces the markers in a single pass. With two
    // chained calls, a path that contains "%2" would have the reason written into it.
    QString text = tr_("SAVE_SETTINGS_ERR").arg(path, reason);
    // The computer's own settings need the product's group: say which, and how to join it.
    if (Configuration::isSharedPath(path)) {
        QString user = qEnvironmentVariable("USER");
        // Without a user name the text shows the literal $USER, which a shell fills in when the
        // command is run there.
        if (user.isEmpty())
            user = QStringLiteral("$USER");
        text += QLatin1Char(' ') + tr_("SAVE_SETTINGS_JOIN").arg(QString::fromLocal8Bit(ConfigFolder::groupName()), user);
    }
    return text;
}

// A save that fails (a shared folder this user may not write) is shown once, not only logged.
void Controller::installSaveFailureAlert()
{
    // Configuration keeps the handler and may call it after this controller is gone; the guarded
    // pointer is then null and no alert is shown.
    QPointer<Controller> self(this);
    Configuration::setSaveFailureHandler([self](const QString& path, const QString& reason) {
        // The checks sit inside the function and not at the time of the failure, because a posted
        // alert runs later, when the controller may be gone or a quit may have begun.
        auto show = [self, path, reason] {
            // A session that is ending must not wait for anyone's answer.
            if (self && !MainThread::quitting())
                Alerts::runAlertPanel(alertTitle(), saveFailureText(path, reason), tr_("BUTTON_OK"));
        };
        // Saves can fail on a worker thread, where no panel may be opened; the alert is then
        // posted to the main thread.
        if (MainThread::isMainThread())
            show();
        else
            MainThread::post(show);
    });
}

bool Controller::applicationShouldHandleReopen(bool hasVisibleWindows)
{
    // The window's own visibility decides, not the caller's view of it.
    Q_UNUSED(hasVisibleWindows);
    if (mainWindow() && !mainWindow()->isVisible()) {
        mainWindow()->show();
        mainWindow()->raise();
        mainWindow()->activateWindow();
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Configuration

void Controller::checkPlists()
{
    Configuration::checkPlists();
}

void Controller::loadOptions()
{
    Configuration::loadOptions(&m_optionState, &m_BroadcastList, &m_selectedTabID);
}

void Controller::saveOptionsFile()
{
    // Before the tabs exist there is no selected tab to store, so nothing is written and the
    // stored choice stays.
    if (m_tabs->tabView())
        Configuration::saveOptionsFile(m_tabs->selectedTabIdentifier());
}

void Controller::loadServersFile()
{
    QVariantList dictionaries;
    // When the load fails, the refresh cycle keeps the server array it already has.
    if (Configuration::loadServersFile(&dictionaries))
        m_refreshCycle->setServerFileArray(RefreshCycle::initServerFileArray(dictionaries));
}

void Controller::saveServersFile()
{
    QVariantList descriptions;
    // Only the descriptions are gathered inside the callback; the file is written after it
    // returns, so slow disk access does not happen while the lists are in use there.
    m_refreshCycle->withServers([&descriptions](ServerList&, ServerList& fileArray) {
        for (const std::shared_ptr<ServerObject>& server : std::as_const(fileArray))
            descriptions.append(server->description());
    });
    Configuration::saveServersFile(descriptions);
}

void Controller::setDeviceDefaultProperties()
{
    // Derived from the loaded option, so loadOptions must have run. makeDeviceListTab calls this
    // just before it hands the result to the list.
    m_defaultPropertiesAttributes = Configuration::defaultPropertiesAttributes(m_optionState.AutoConnectDefaultEnable);
}

void Controller::initiateStatusBar() { m_statusBar->initiateStatusBar(); }
void Controller::makeMainWindowDrawer() { m_statusBar->makeMainWindowDrawer(); }

// ---------------------------------------------------------------------------------------------
// Services

void Controller::initiateServerFilter()
{
    m_refreshCycle->initiateServerFilter();
}

void Controller::initiateQNKRNXLibrary()
{
    // The filter must exist before the delegate is set below, since from then on serverDidFind can
    // be called on the listener thread.
    initiateServerFilter();
    m_qnkrnxLib = std::make_unique<QNKRNXLibrary>();
    // A failure is only logged: the library object is still made, and start-up goes on with it.
    if (!m_qnkrnxLib->socketOpen())
        Log::write(QStringLiteral("Cannot open the management socket"));
    m_qnkrnxLib->setDelegate(this);
    m_qnkrnxLib->setSearchRuleCookie(kSearchRuleCookie);
    m_qnkrnxLib->_setDelegateOfZTLLibrary(this);
    m_ztlLib = m_qnkrnxLib->_ztlLibrary();
}

void Controller::releaseQNKRNXLibrary()
{
    // Makes a second call harmless, as well as a call before the library was made.
    if (!m_qnkrnxLib)
        return;
    // The listener must not call a delegate that is going away.
    m_qnkrnxLib->_setDelegateOfZTLLibrary(nullptr);
    // Gives up the controller's share before the library it was obtained from goes.
    m_ztlLib.reset();
    m_qnkrnxLib.reset();
}

std::unique_ptr<QNUserAPI> Controller::createUserAPI()
{
    // Only makes the object; applicationDidFinishLaunching starts it and handles a failure or a
    // null result from an override.
    return std::make_unique<QNUserAPI>();
}

void Controller::getDriverVersion()
{
    if (UserAPI)
        m_driverVersion = UserAPI->GetDriverVersion();
}

void Controller::createAliveCheckProtocol()
{
    m_alcObject = std::make_unique<QNAliveCheckProtocol>(RequestUseNegotiator::sideChannelBindAddress());
}

void Controller::createDAWrapper()
{
    m_DAWrapper = DAWrapper::initWithDelegate(this);
}

// --- asking another computer to release a device: RequestUseNegotiator

void Controller::makeRequestReceiveWindow()
{
    m_requestUseNegotiator->makeRequestReceiveWindow(mainWindow());
    // The window to hand over exists only after the call above.
    if (mainWindow())
        mainWindow()->setLegacyRequestWindow(m_requestUseNegotiator->requestWindow());
}

void Controller::makeRequestExReceiveWindow() { m_requestUseNegotiator->makeRequestExReceiveWindow(mainWindow()); }
void Controller::createRequestUseSocket() { m_requestUseNegotiator->createRequestUseSocket(); }
void Controller::startRequestUseListenerThread() { m_requestUseNegotiator->startRequestUseListenerThread(); }
void Controller::createRequestUse() { m_requestUseNegotiator->createRequestUse(); }
void Controller::requestUseReceived(const Notification& n) { m_requestUseNegotiator->requestUseReceived(n); }
void Controller::requestUseCountDownStop(const Notification& n) { m_requestUseNegotiator->requestUseCountDownStop(n); }

// --- Desktop items of shared disks: DesktopItems

void Controller::makeVDMessageWindow() { m_desktopItems->makeVDMessageWindow(mainWindow()); }
void Controller::diskAppeared(const Notification& n) { m_desktopItems->diskAppeared(n); }
void Controller::diskDisappeared(const Notification& n) { m_desktopItems->diskDisappeared(n); }
void Controller::diskEjectApproval(const Notification& n) { m_desktopItems->diskEjectApproval(n); }
void Controller::diskMountApproval(const Notification& n) { m_desktopItems->diskMountApproval(n); }
void Controller::diskUnmountApproval(const Notification& n) { m_desktopItems->diskUnmountApproval(n); }
void Controller::virtualDriveAction(const Notification& n) { m_desktopItems->virtualDriveAction(n); }

// --- the settings window: SettingsPanel

void Controller::makeSettingWindow() { m_settings->makeSettingWindow(mainWindow()); }
void Controller::SettingGeneralAutoStart() { m_settings->SettingGeneralAutoStart(); }
void Controller::OptionBroadcastEnable() { m_settings->OptionBroadcastEnable(); }

void Controller::createKeepAlive()
{
    m_qnKeepAlive = std::make_unique<QNKeepAlive>();
}

void Controller::stopWorkers()
{
    // In the reverse order of their start: the refresh thread was started last.
    m_refreshCycle->killRefreshIntervalThread();
    m_connections->killWatchPrintJobThread();
    // Keep-alive and alive check are made in the second half of start-up, so both are still null
    // when the controller is destroyed after awakeFromNib alone.
    if (m_qnKeepAlive)
        m_qnKeepAlive->stop();
    m_requestUseNegotiator->stop();
    m_DAWrapper.reset();
    if (m_alcObject)
        m_alcObject->killALCListenerThread();
    m_qnKeepAlive.reset();
    m_alcObject.reset();
    // Comes last because the refresh thread works with a bare pointer to this library and must
    // have ended before it is freed.
    releaseQNKRNXLibrary();
}

// ---------------------------------------------------------------------------------------------
// Keeping the appliances and their devices current

void Controller::startRefreshIntervalThread()
{
    // Everything the thread works with is handed over before it starts. The library and the list
    // controllers are lent, not given away, and must outlive the thread.
    m_refreshCycle->setQNKRNXLibrary(m_qnkrnxLib.get());
    m_refreshCycle->setListControllers(deviceListData(), m_tabs->lanBackupController(),
                                       m_tabs->pictureShareJobController());
    // Only the value 1 turns error messages on; 0 or any other number leaves them off.
    m_refreshCycle->setOptions(m_optionState.RefreshInterval, m_optionState.DisplayErrorMessage == 1);
    m_refreshCycle->setBroadcastList(m_BroadcastList);
    m_refreshCycle->startRefreshIntervalThread();
}

void Controller::serverDidFind(ZTLServerInfo* info)
{
    // Runs on the listener thread, so it touches no other state of the controller and leaves the
    // work to the refresh cycle.
    m_refreshCycle->serverDidFind(info);
}

void Controller::MainRefresh()
{
    // The refresh thread runs the pass, taking the flag only to apply what it fetched.
    if (m_refreshCycle->refreshIntervalIsRunning() && !quitInProgress()) {
        m_refreshCycle->MainRefresh();
        return;
    }
    // With no refresh thread, or while a quit is under way, the pass is put to the flag's rule
    // instead: it may run now, wait for a worker to finish, or be refused.
    m_subwindows->requestAction(QStringLiteral("refresh"), [this] { m_refreshCycle->MainRefresh(); });
}

DeviceListController* Controller::deviceListData() const
{
    // Gives null when there is no devices tab yet or its controller is of another type, so callers
    // must expect null.
    return qobject_cast<DeviceListController*>(deviceListController());
}

bool Controller::hasDeviceHeldByThisMac() { return m_connections->hasDeviceHeldByThisMac(); }
QStringList Controller::releaseDevicesAtQuit() { return m_connections->releaseDevicesAtQuit(); }
void Controller::startWatchPrintJobThread() { m_connections->startWatchPrintJobThread(); }
void Controller::observeApplicationTerminated() { m_connections->observeApplicationTerminated(); }

// ---------------------------------------------------------------------------------------------
// The devices tab's window

QWidget* Controller::makeDeviceListTab(DeviceListController* controller, const QRect& frame)
{
    setDeviceDefaultProperties();
    controller->setDefaultPropertiesAttributes(m_defaultPropertiesAttributes);

    // The functions below outlive this call. Capturing c by reference binds them to the object
    // that m_connections owns, not to the local name. The destructor deletes the tabs before the
    // features go, so a button cannot reach a dead feature.
    DeviceConnections& c = *m_connections;
    DeviceListTab::Actions actions;
    actions.connect = [&c] { c.MainConnect(); };
    actions.disconnect = [&c] { c.MainDisconnect(); };
    actions.request = [&c] { c.MainRequest(); };
    actions.refresh = [this] { MainRefresh(); };
    actions.doubleClick = [&c] { c.doDoubleClickActionOfDeviceList(); };
    // The context menu's entries go to the status bar object, while the buttons above call the
    // connections directly.
    StatusBar& menu = *m_statusBar;
    actions.connectFromMenu = [&menu] { menu.ConnectFromMenu(); };
    actions.disconnectFromMenu = [&menu] { menu.DisconnectFromMenu(); };
    actions.requestUseFromMenu = [&menu] { menu.RequestUseFromMenu(); };
    actions.refreshFromMenu = [&menu] { menu.RefreshFromMenu(); };
    actions.properties = [&c] { c.DeviceProperties(); };
    // A question rather than an action: the count is asked for at each call, so it follows the
    // servers found since the tab was made.
    actions.searchedServers = [this] { return m_refreshCycle->_numberOfAvailableServers(); };
    return c.makeDeviceListTab(controller, frame, std::move(actions));
}

void Controller::deviceListEnterKeyDown(const Notification&)
{
    Log::write(QStringLiteral("enter key down"));
    // Enter takes the same path as a double click on the list.
    m_connections->doDoubleClickActionOfDeviceList();
}
