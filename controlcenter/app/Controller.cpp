#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Configuration.h"
#include "DAWrapper.h"
#include "DeviceListController.h"
#include "DeviceListTab.h"
#include "DistributedNotificationCenter.h"
#include "LANBackupController.h"
#include "Log.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "PictureShareJobController.h"
#include "PrintJobWatcher.h"
#include "QNAliveCheckProtocol.h"
#include "QNCommonWidgets.h"
#include "QNFontAttr.h"
#include "QNKRNXLibrary.h"
#include "QNKeepAlive.h"
#include "QNListController.h"
#include "QNUserAPI.h"
#include "RequestUseWindow.h"
#include "ConnectWindows.h"
#include "StatusItem.h"
#include "SubwindowCoordinator.h"
#include "Strings.h"
#include "WANBackupJobController.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QString tr_(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

QIcon bundleIcon(const char* name)
{
    return QNCommonWidgets::imageNamed(QString::fromLatin1(name));
}

// How often a quit looks at the stack unwinding beneath it (and closes what opened meanwhile).
constexpr int kUnwindPollMs = 20;
// The workers that take the busy flag get this long, at quit, to finish what they hold it for.
constexpr int kWorkerStopBoundMs = 3000;

} // namespace

QString Controller::alertTitle()
{
    return QStringLiteral("Torvak Ombrel Control Center");
}

QString Controller::deviceListTabID()
{
    return QStringLiteral("DeviceList");
}

QString Controller::lanBackupTabID()
{
    return QStringLiteral("LANBackupList");
}

QString Controller::pictureShareTabID()
{
    return QStringLiteral("PictureShareList");
}

Controller::Controller(QObject* parent) : QObject(parent)
{
    m_terminateHandler = [](int status) { QCoreApplication::exit(status); };
    m_refreshCycle = std::make_unique<RefreshCycle>(*this, m_ConnectFunctionRunning, m_refreshProcessing);
    makeFeatures();
}

void Controller::makeFeatures()
{
    SubwindowCoordinator::Hooks windows;
    windows.mainWindow = [this] { return m_mainWindow; };
    windows.tabs = [this] { return m_listControllers; };
    windows.actionTabs = [this] {
        QList<QNListController*> tabs;
        for (QNListController* c : {m_deviceListController, static_cast<QNListController*>(m_psJobListController)})
            if (c)
                tabs.append(c);
        return tabs;
    };
    windows.controlsChanged = [this] { rebuildStatusMenu(); };
    windows.mainWindowHidden = [this] { drawerTimerClose(); };
    windows.quit = [this] { terminate(); };
    windows.featureWindowShouldClose = [this](QWidget* w) -> std::optional<bool> {
        if (w == m_broadcastWindow)
            return m_settings->broadcastWindowShouldClose();
        if (w == m_settingWindow)
            return m_settings->settingWindowShouldClose(w);
        return std::nullopt;
    };
    windows.beforeCloseForQuit = [this] {
        if (m_settings->isOptionWindowOpen())
            m_settings->OptionCancel();
    };
    windows.closeFeatureWindowForQuit = [this](QWidget* w) {
        // The progress and confirmation windows belong to the connect that the quit unwound.
        return m_requestUseNegotiator->closeWindowForQuit(w) || w == connectWindow() || w == confirmWindow();
    };
    m_subwindows = std::make_unique<SubwindowCoordinator>(m_ConnectFunctionRunning, std::move(windows), this);
    m_ConnectFunctionRunning.setActionHandler([this](bool running) { m_subwindows->actionRunningChanged(running); });
    m_ConnectFunctionRunning.setNoticeHandler([this](const BusyFlag::Notice& n) { m_subwindows->busyNotice(n); });

    const auto requestActionHook = [this](const QString& what, std::function<void()> action) {
        return requestAction(what, std::move(action));
    };
    const auto addChildWindow = [this](QWidget* w) {
        if (m_mainWindow)
            m_mainWindow->addChildWindow(w);
    };
    const auto removeChildWindow = [this](QWidget* w) {
        if (m_mainWindow)
            m_mainWindow->removeChildWindow(w);
    };

    RequestUseNegotiator::Hooks request;
    request.childWindows = [this] { return m_mainWindow ? m_mainWindow->childWindows() : QList<QWidget*>(); };
    request.addChildWindow = addChildWindow;
    request.removeChildWindow = removeChildWindow;
    request.placeWindow = [this](QWidget* w) { willOpenSubwindow(w); };
    request.windowShown = [this](bool open) {
        if (open)
            disableMainWindowControls();
        else
            enableMainWindowControls();
        rebuildStatusMenu();
    };
    request.deviceList = [this] { return deviceListData(); };
    request.redrawDeviceList = [this] { redrawDeviceListView(); };
    request.connectBackend = [this] { return deviceConnectBackend(); };
    request.connectDevice = [this](const std::shared_ptr<DeviceObject>& d) { connectDevice(d); };
    request.disconnectDevice = [this](const std::shared_ptr<DeviceObject>& d, bool confirm) {
        return disconnectDevice(d, confirm);
    };
    request.releasedByHolder = [this](const std::shared_ptr<DeviceObject>& d) { m_desktopItems->releasedByHolder(d); };
    request.userAPI = [this] { return UserAPI.get(); };

    DesktopItems::Hooks desktop;
    desktop.deviceList = request.deviceList;
    desktop.redrawDeviceList = request.redrawDeviceList;
    desktop.connectBackend = request.connectBackend;
    desktop.connectDevice = request.connectDevice;
    desktop.disconnectDevice = [this](const std::shared_ptr<DeviceObject>& d) { disconnectDevice(d, false); };
    desktop.requestUseDevice = [this] { return requestUseDevice(); };
    desktop.sendRequestUse = [this](const std::shared_ptr<DeviceObject>& d) { sendRequestUse(d); };

    m_requestUseNegotiator =
        std::make_unique<RequestUseNegotiator>(m_ConnectFunctionRunning, m_optionState, std::move(request));
    m_desktopItems = std::make_unique<DesktopItems>(m_ConnectFunctionRunning, *m_refreshCycle, alertTitle(),
                                                    std::move(desktop));

    SettingsPanel::Hooks settings;
    settings.requestAction = requestActionHook;
    settings.shouldOpenSubwindow = [this] { return shouldOpenSubwindow(nullptr); };
    settings.placeWindow = [this](QWidget* w) { willOpenSubwindow(w); };
    settings.didOpenSubwindow = [this](QWidget* w) { didOpenSubwindow(w); };
    settings.didCloseSubwindow = [this](QWidget* w) { didCloseSubwindow(w); };
    settings.mainWindowHasChildWindow = [this] { return m_mainWindow && m_mainWindow->hasChildWindow(); };
    settings.adoptChildWindow = [this](QWidget* w, bool adopt) { m_subwindows->adoptChildWindow(w, adopt); };
    settings.windowsMade = [this](QWidget* setting, QWidget* option) {
        m_settingWindow = setting;
        m_broadcastWindow = option;
    };
    settings.restoreDeviceSearchSwitches = [this] { restoreDeviceSearchSwitches(); };
    settings.driverVersion = [this] { return m_driverVersion; };
    settings.applyDefaultProperties = [this] {
        setDeviceDefaultProperties();
        if (DeviceListController* list = deviceListData())
            list->setDefaultPropertiesAttributes(m_defaultPropertiesAttributes);
    };
    settings.saveServersFile = [this] { saveServersFile(); };
    settings.refresh = [this] { MainRefresh(); };
    settings.redrawDeviceList = [this] { redrawDeviceListView(); };
    settings.deviceList = [this] { return deviceListData(); };
    m_settings = std::make_unique<SettingsPanel>(m_optionState, m_BroadcastList, *m_refreshCycle, alertTitle(),
                                                 std::move(settings));

    DeviceConnections::Hooks connections;
    connections.deviceList = [this] { return deviceListData(); };
    connections.library = [this] { return m_qnkrnxLib.get(); };
    connections.userAPI = [this] { return UserAPI.get(); };
    connections.mainWindow = [this]() -> QWidget* { return m_mainWindow; };
    connections.addChildWindow = addChildWindow;
    connections.removeChildWindow = removeChildWindow;
    connections.hasMainWindowAChildWindow = [this](bool ignore) { return hasMainWindowAChildWindow(ignore); };
    connections.requestAction = requestActionHook;
    connections.shouldOpenSubwindow = [this] { return shouldOpenSubwindow(m_deviceListController); };
    connections.willOpenSubwindow = [this](QWidget* w) { willOpenSubwindow(w); };
    connections.didOpenSubwindow = [this](QWidget* w) { didOpenSubwindow(w); };
    connections.didCloseSubwindow = [this](QWidget* w) { didCloseSubwindow(w); };
    connections.connectDevice = [this](const std::shared_ptr<DeviceObject>& d) { connectDevice(d); };
    connections.connectWindowOpen = [this](const QString& name, bool disconnect) { connectWindowOpen(name, disconnect); };
    connections.connectWindowClose = [this] { connectWindowClose(); };
    connections.redrawDeviceList = [this] { redrawDeviceListView(); };
    connections.rebuildStatusMenu = [this] { rebuildStatusMenu(); };
    connections.quitInProgress = [this] { return quitInProgress(); };
    connections.addKeepAlive = [this](uint32_t address, const DeviceObject& d) { addQkaDevice(address, d); };
    connections.removeKeepAlive = [this](uint32_t address, const DeviceObject& d) { removeQkaDevice(address, d); };
    connections.deviceConnected = [this](const std::shared_ptr<DeviceObject>& d) { vdDeviceConnected(d); };
    connections.deviceDisconnected = [this](const std::shared_ptr<DeviceObject>& d) { vdDeviceDisconnected(d); };
    connections.removeDesktopItems = [this] { m_desktopItems->removeAll(); };
    connections.sendRequestUse = [this](const std::shared_ptr<DeviceObject>& d) { return sendRequestUse(d); };
    connections.removeVolumeSafely = [this](const QNVolumeInfo& volume) { return removeVolumeSafely(volume); };
    connections.devicePropertiesDidChange = [this](const std::shared_ptr<DeviceObject>& d) {
        devicePropertiesDidChange(d);
    };
    m_connections = std::make_unique<DeviceConnections>(m_ConnectFunctionRunning, m_optionState, alertTitle(),
                                                        std::move(connections));
    makeStatusBar();
}

Controller::~Controller()
{
    NotificationCenter::defaultCenter().removeObserver(this);
    if (QCoreApplication::instance() && MainThread::isMainThread())
        DistributedNotificationCenter::defaultCenter().removeObserver(this);
    // Not virtual here: a subclass is already gone, and the base's own workers must end.
    if (!m_shutDown)
        Controller::stopWorkers();
    qDeleteAll(m_listControllers);
    m_listControllers.clear();
    delete m_wbJobListController;
    delete m_mainWindow;
}

// ---------------------------------------------------------------------------------------------
// Start-up

void Controller::awakeFromNib()
{
    installSaveFailureAlert();
    m_subwindows->resetWaitOpenSubWindow();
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
    m_refreshProcessing.store(false);
    if (m_deviceListController)
        m_deviceListController->setIgnoreAction(false);
}

void Controller::analysisOSVersion(double appKitVersion)
{
    m_osVersion.majorVer = 10;
    m_osVersion.minorVer = minorVersionForAppKit(appKitVersion);
    m_osVersion.revisionVer = 0;
}

void Controller::initUserInterface()
{
    m_BroadcastList.clear();
    loadOptions();
    loadServersFile();
    SettingGeneralAutoStart();
    OptionBroadcastEnable();
}

void Controller::makeMainWindow()
{
    m_mainWindow = new MainWindow;
    m_mainWindow->setWindowTitle(tr_("TITLE_MAIN"));
    m_mainWindow->setShouldCloseHandler([this](QWidget* w) { return windowShouldClose(w); });
    m_mainWindow->setBecameKeyHandler([this](QWidget* w) { windowDidBecomeKey(w); });
    m_mainWindow->refreshButton()->setText(tr_("BUTTON_REFREASH"));
    connect(m_mainWindow->refreshButton(), &QPushButton::clicked, this, [this] { MainRefresh(); });
    QToolButton* logo = m_mainWindow->logoButton();
    logo->setIcon(bundleIcon("brand_lightBGC.png"));
    logo->setIconSize(logo->size());
    logo->setFocusPolicy(m_osVersion.minorVer > 2 ? Qt::NoFocus : Qt::StrongFocus);
    connect(logo, &QToolButton::clicked, this, [this] { LogoImageButton(); });

    auto* quit = new QAction(m_mainWindow);
    quit->setShortcut(QKeySequence::Quit);
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, this, [this] { terminate(); });
    m_mainWindow->addAction(quit);
    m_statusBar->makeMainWindowMenu(quit);

    makeMainListView();
}

void Controller::makeMainListView()
{
    QWidget* listArea = m_mainWindow->mainListView();
    m_tabView = new QTabWidget(listArea);
    m_tabView->setObjectName(QStringLiteral("MainTabView"));
    m_tabView->setFont(QNFontAttr::helvetica(false, 12.0));
    m_tabView->setGeometry(listArea->rect());
    auto* layout = new QVBoxLayout(listArea);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_tabView);

    // The tabs get the tab view's bounds less the height of the tab bar above their content.
    QRect frame = m_tabView->rect();
    frame.setHeight(frame.height() - m_tabView->tabBar()->sizeHint().height());

    struct Tab {
        QString identifier;
        const char* labelKey;
        const char* icon;
        std::function<QWidget*(const QRect&)> create;
    };
    const QList<Tab> tabs = {
        {deviceListTabID(), "TAB_TAB00", "tab_icons_devices.png",
         [this](const QRect& f) { return initiateDeviceListController(f); }},
        {lanBackupTabID(), "TAB_TAB01", "Local.png", [this](const QRect& f) { return initiateLANBackupController(f); }},
        {pictureShareTabID(), "TAB_TAB02", "tab_icons_pic_sharing.png",
         [this](const QRect& f) { return initiatePictureShareJobController(f); }},
    };
    for (const Tab& t : tabs) {
        QWidget* view = t.create(frame);
        if (!view)
            view = new QWidget;
        view->setProperty("identifier", t.identifier);
        const int index = m_tabView->addTab(view, bundleIcon(t.icon), tr_(t.labelKey));
        m_tabView->tabBar()->setTabData(index, t.identifier);
    }

    m_listControllers.clear();
    for (QNListController* c : {m_deviceListController, static_cast<QNListController*>(m_lanBackupController),
                                static_cast<QNListController*>(m_psJobListController)})
        if (c)
            m_listControllers.append(c);

    int selected = 0;
    if (!m_selectedTabID.isEmpty()) {
        for (int i = 0; i < m_tabView->count(); ++i)
            if (m_tabView->tabBar()->tabData(i).toString() == m_selectedTabID)
                selected = i;
    }
    m_tabView->setCurrentIndex(selected);
}

QString Controller::selectedTabIdentifier() const
{
    if (!m_tabView || m_tabView->currentIndex() < 0)
        return QString();
    return m_tabView->tabBar()->tabData(m_tabView->currentIndex()).toString();
}

QWidget* Controller::initiateDeviceListController(const QRect& frame)
{
    // The devices tab's view replaces this plain table.
    auto* controller = new DeviceListController;
    controller->setQNKRNXLibrary(m_qnkrnxLib.get());
    controller->setDelegate(this);
    controller->setDataFilePath(Configuration::devicesListFilePath());
    controller->loadDeviceListFromPath(Configuration::devicesListFilePath());
    NotificationCenter::defaultCenter().addObserver(
        controller, QString::fromLatin1(DeviceListController::kVolumeListDidChange),
        [controller](const Notification& n) { controller->VolumeListDidChange(n); });
    m_deviceListController = controller;
    setDeviceDefaultProperties();
    controller->setDefaultPropertiesAttributes(m_defaultPropertiesAttributes);
    return makeDeviceListTab(controller, frame);
}

QWidget* Controller::initiateLANBackupController(const QRect& frame)
{
    m_lanBackupController = new LANBackupController;
    m_lanBackupController->setQNKRNXLibrary(m_qnkrnxLib.get());
    m_lanBackupController->setDelegate(this);
    return m_lanBackupController->initiateListView(frame);
}

QWidget* Controller::initiatePictureShareJobController(const QRect& frame)
{
    m_psJobListController = new PictureShareJobController;
    m_psJobListController->setQNKRNXLibrary(m_qnkrnxLib.get());
    m_psJobListController->setDelegate(this);
    return m_psJobListController->initiateListView(frame);
}

void Controller::noteServerDidRemove(const ServerObject& server)
{
    if (m_psJobListController)
        m_psJobListController->noteServerDidRemove(server);
}

QWidget* Controller::initiateWANBackupJobController(const QRect& frame)
{
    delete m_wbJobListController;
    m_wbJobListController = new WANBackupJobController;
    m_wbJobListController->setQNKRNXLibrary(m_qnkrnxLib.get());
    m_wbJobListController->setDelegate(this);
    return m_wbJobListController->initiateListView(frame);
}

void Controller::applicationDidFinishLaunching()
{
    // The application's own event loop runs this: a quit goes on from this depth.
    m_subwindows->markTopOfStack();
    // The stored switch follows the real login item, and only a start by it may leave the window
    // hidden: a start from a menu or a terminal shows it.
    m_optionState.StartUpApplication = SettingsPanel::isLoginItem() ? 1 : 0;
    if (m_startedAtLogin && m_optionState.StartUpApplication && !m_optionState.StartShowApplication
        && StatusItem::isAvailable()) {
        m_mainWindow->hide();
    } else {
        m_mainWindow->show();
        m_mainWindow->raise();
    }

    m_qnkrnxFailedFlag = false;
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
    if (DeviceListTab* tab = deviceListTab())
        tab->setConnectUnavailableReason(m_driverMissing ? tr_("DRIVER_MISSING_NOTE") : QString());

    createAliveCheckProtocol();
    createRequestUseSocket();
    startRequestUseListenerThread();
    startWatchPrintJobThread();
    observeApplicationTerminated();

    DistributedNotificationCenter& dnc = DistributedNotificationCenter::defaultCenter();
    NotificationCenter& local = NotificationCenter::defaultCenter();
    auto on = [this](void (Controller::*handler)(const Notification&)) {
        return [this, handler](const Notification& n) { (this->*handler)(n); };
    };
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
    startRefreshIntervalThread();
    m_wsPowerOff = false;
}

QString Controller::saveFailureText(const QString& path, const QString& reason)
{
    QString text = tr_("SAVE_SETTINGS_ERR").arg(path, reason);
    // The computer's own settings need the product's group: say which, and how to join it.
    if (Configuration::isSharedPath(path)) {
        QString user = qEnvironmentVariable("USER");
        if (user.isEmpty())
            user = QStringLiteral("$USER");
        text += QLatin1Char(' ') + tr_("SAVE_SETTINGS_JOIN").arg(QString::fromLocal8Bit(ConfigFolder::groupName()), user);
    }
    return text;
}

// A save that fails (a shared folder this user may not write) is shown once, not only logged.
void Controller::installSaveFailureAlert()
{
    QPointer<Controller> self(this);
    Configuration::setSaveFailureHandler([self](const QString& path, const QString& reason) {
        auto show = [self, path, reason] {
            // A session that is ending must not wait for anyone's answer.
            if (self && !MainThread::quitting())
                Alerts::runAlertPanel(alertTitle(), saveFailureText(path, reason), tr_("BUTTON_OK"));
        };
        if (MainThread::isMainThread())
            show();
        else
            MainThread::post(show);
    });
}

// ---------------------------------------------------------------------------------------------
// Quit

void Controller::terminate()
{
    if (m_shutDown)
        return;
    // One quit at a time. A request while one is under way (a signal during the quit question)
    // joins it; one that allows no question makes it go ahead without any.
    if (m_quitRequested) {
        if (m_wsPowerOff || m_qnkrnxFailedFlag)
            forceQuitInProgress();
        return;
    }
    m_quitRequested = true;
    m_quitForced = m_wsPowerOff || m_qnkrnxFailedFlag;
    m_ConnectFunctionRunning.beginQuit();
    m_subwindows->runFromTop([this](bool stuck) {
        if (stuck) {
            Log::write(QStringLiteral("The quit goes on although something still runs beneath it"));
            m_quitForced = true;
        }
        runQuit();
    });
}

void Controller::forceQuitInProgress()
{
    if (m_quitForced)
        return;
    m_quitForced = true;
    // A question now open (whether to quit, whether to keep running) is closed for the user.
    Alerts::dismissOpenPanels();
}

void Controller::runQuit()
{
    m_subwindows->closeSubwindowsForQuit();
    if (!applicationShouldTerminate() && !m_quitForced) {
        cancelQuit();
        return;
    }
    finishTerminate();
}

void Controller::cancelQuit()
{
    m_quitRequested = false;
    m_quitForced = false;
    m_ConnectFunctionRunning.cancelQuit();
    restartFlagWorkers();
    rebuildStatusMenu();
}

void Controller::finishTerminate()
{
    if (!releaseHeldDevicesForQuit()) {
        cancelQuit();
        return;
    }
    applicationWillTerminate();
    m_terminateHandler(0);
}

void Controller::_workspaceWillPowerOff()
{
    m_wsPowerOff = true;
}

void Controller::releaseForExit(int boundMs)
{
    if (m_shutDown || m_devicesReleasedForQuit)
        return;
    m_shutDown = true;
    Log::write(QStringLiteral("Ending without a quit: releasing what this computer holds"));
    // Nothing may start a connect from here on.
    m_ConnectFunctionRunning.beginQuit();
    m_refreshCycle->requestRefreshThreadStop();
    m_desktopItems->removeAll();
    // A release that did not end in time is left to the process's end.
    m_connections->releaseDevicesForExit(boundMs);
    m_devicesReleasedForQuit = true;
}

bool Controller::applicationShouldTerminate()
{
    if (m_qnkrnxFailedFlag || m_wsPowerOff || m_quitForced)
        return true;
    // The question reads the list as it stands; it takes no flag, so it waits for no pass.
    if (!hasDeviceHeldByThisMac())
        return true;
    const int answer = Alerts::runAlertPanel(alertTitle(), tr_("MESSAGE_MESSAGE03"), tr_("BUTTON_YES"), tr_("BUTTON_NO"),
                                             QString(), m_mainWindow && m_mainWindow->isVisible() ? m_mainWindow : nullptr);
    return answer == Alerts::AlertDefaultReturn;
}

bool Controller::stopFlagWorkersForQuit()
{
    if (m_refreshCycle->refreshIntervalIsRunning()) {
        m_refreshThreadStoppedForQuit = true;
        m_refreshCycle->requestRefreshThreadStop();
    }
    // The watcher never waits for the main thread: it can be joined here.
    if (PrintJobWatcher* watcher = m_connections->printJobWatcher(); watcher && watcher->isRunning()) {
        m_printWatcherStoppedForQuit = true;
        watcher->stop();
    }
    // The refresh thread may hand work to the main thread on its way out: wait in the event loop.
    QElapsedTimer elapsed;
    elapsed.start();
    MainThread::wait([this] { return !m_refreshCycle->refreshIntervalIsRunning(); }, kUnwindPollMs, kWorkerStopBoundMs);
    const int left = std::max<int>(0, int(kWorkerStopBoundMs - elapsed.elapsed()));
    return m_ConnectFunctionRunning.takeForQuit(left);
}

void Controller::restartFlagWorkers()
{
    if (m_refreshThreadStoppedForQuit)
        m_refreshCycle->startRefreshIntervalThread();
    if (m_printWatcherStoppedForQuit && m_connections->printJobWatcher())
        m_connections->printJobWatcher()->start();
    m_refreshThreadStoppedForQuit = false;
    m_printWatcherStoppedForQuit = false;
}

bool Controller::releaseHeldDevicesForQuit()
{
    if (m_devicesReleasedForQuit)
        return true;
    if (!stopFlagWorkersForQuit())
        Log::write(QStringLiteral("A worker still held the busy flag when the devices were released at quit"));
    const QStringList held = releaseDevicesAtQuit();
    const QStringList withoutDriver = m_connections->releasedWithoutDriver();
    if (!withoutDriver.isEmpty()) {
        Log::write(QStringLiteral("Released by the appliance, but the driver did not answer at quit: %1")
                       .arg(withoutDriver.join(QStringLiteral(", "))));
        if (!m_quitForced && held.isEmpty())
            Alerts::runAlertPanel(alertTitle(),
                                  Strings::format(tr_("QUIT_DRIVER_ERR"), {withoutDriver.join(QStringLiteral(", "))}),
                                  tr_("BUTTON_OK"), QString(), QString(),
                                  m_mainWindow && m_mainWindow->isVisible() ? m_mainWindow : nullptr);
    }
    if (!held.isEmpty()) {
        Log::write(QStringLiteral("Still held by this computer at quit: %1").arg(held.join(QStringLiteral(", "))));
        // Said only to a user who asked to quit; a session that ends cannot wait for an answer.
        if (!m_quitForced) {
            const int answer = Alerts::runAlertPanel(
                alertTitle(), Strings::format(tr_("QUIT_RELEASE_ERR"), {held.join(QStringLiteral(", "))}),
                tr_("BUTTON_KEEP_RUNNING"), tr_("BUTTON_QUIT_ANYWAY"), QString(),
                m_mainWindow && m_mainWindow->isVisible() ? m_mainWindow : nullptr);
            if (answer == Alerts::AlertDefaultReturn && !m_quitForced)
                return false;
        }
    }
    m_devicesReleasedForQuit = true;
    return true;
}

void Controller::applicationWillTerminate()
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    m_ConnectFunctionRunning.beginQuit();
    // Reached without the quit sequence (the driver client could not start, a test): the release
    // runs here, without its question.
    if (!m_devicesReleasedForQuit) {
        stopFlagWorkersForQuit();
        releaseDevicesAtQuit();
        m_devicesReleasedForQuit = true;
    }
    saveServersFile();
    saveOptionsFile();

    // From here no wait holds a worker and none blocks on the main thread; the workers stop and
    // are joined before the clients they use go.
    MainThread::beginQuit();
    stopWorkers();

    if (UserAPI) {
        if (!UserAPI->StopUserClient())
            Log::write(QStringLiteral("User Client Failed To Stop"));
        UserAPI.reset();
    }

    for (QNListController* c : std::as_const(m_listControllers)) {
        c->releaseDataList();
        delete c;
    }
    m_listControllers.clear();
    m_deviceListController = nullptr;
    m_lanBackupController = nullptr;
    m_psJobListController = nullptr;

    releaseQNKRNXLibrary();
    // Held for good: nothing may start a connect or a pass from here on. A worker that held it
    // when the workers were stopped gave it back on its way out.
    m_ConnectFunctionRunning.takeForQuit(0);
}

bool Controller::applicationShouldHandleReopen(bool hasVisibleWindows)
{
    Q_UNUSED(hasVisibleWindows);
    if (m_mainWindow && !m_mainWindow->isVisible()) {
        m_mainWindow->show();
        m_mainWindow->raise();
        m_mainWindow->activateWindow();
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Configuration

QString Controller::cfgFileDirectoryPath() const
{
    return Configuration::cfgFileDirectoryPath();
}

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
    if (m_tabView)
        Configuration::saveOptionsFile(selectedTabIdentifier());
}

void Controller::loadServersFile()
{
    QVariantList dictionaries;
    if (Configuration::loadServersFile(&dictionaries))
        m_refreshCycle->setServerFileArray(initServerFileArray(dictionaries));
}

void Controller::saveServersFile()
{
    QVariantList descriptions;
    m_refreshCycle->withServers([&descriptions](ServerList&, ServerList& fileArray) {
        for (const std::shared_ptr<ServerObject>& server : std::as_const(fileArray))
            descriptions.append(server->description());
    });
    Configuration::saveServersFile(descriptions);
}

void Controller::setDeviceDefaultProperties()
{
    m_defaultPropertiesAttributes = Configuration::defaultPropertiesAttributes(m_optionState.AutoConnectDefaultEnable);
}

ServerList Controller::initServerFileArray(const QVariantList& dictionaries)
{
    return RefreshCycle::initServerFileArray(dictionaries);
}

// ---------------------------------------------------------------------------------------------
// Sub-windows and the busy flag: SubwindowCoordinator

bool Controller::shouldOpenSubwindow(QNListController*) { return m_subwindows->shouldOpenSubwindow(); }
bool Controller::requestSubwindow(QNListController* sender, std::function<void()> open)
{
    return m_subwindows->requestSubwindow(sender, std::move(open));
}
bool Controller::requestAction(const QString& what, std::function<void()> action)
{
    return m_subwindows->requestAction(what, std::move(action));
}
void Controller::willOpenSubwindow(QWidget* window) { m_subwindows->willOpenSubwindow(window); }
void Controller::didOpenSubwindow(QWidget* window) { m_subwindows->didOpenSubwindow(window); }
void Controller::didCloseSubwindow(QWidget* window) { m_subwindows->didCloseSubwindow(window); }
void Controller::disableMainWindowControls() { m_subwindows->disableMainWindowControls(); }
void Controller::enableMainWindowControls() { m_subwindows->enableMainWindowControls(); }
bool Controller::windowShouldClose(QWidget* window) { return m_subwindows->windowShouldClose(window); }
void Controller::windowDidBecomeKey(QWidget* window) { m_subwindows->windowDidBecomeKey(window); }
bool Controller::waitOpenSubWindow() const { return m_subwindows->waitOpenSubWindow(); }

// ---------------------------------------------------------------------------------------------
// The status item, its menu and the drawer: StatusBar

void Controller::makeStatusBar()
{
    StatusBar::Hooks hooks;
    hooks.mainWindow = [this] { return m_mainWindow; };
    hooks.backupActivity = [this] { return m_lanBackupController && m_lanBackupController->isShownBkupActivity(); };
    hooks.pictureJobError = [this] { return m_psJobListController && m_psJobListController->isJobErrorExist(); };
    // Through the controller's own members, which the connect and release code provides.
    hooks.menuEntries = [this] { return statusMenuEntries(); };
    hooks.connectEntry = [this](const StatusMenuEntryId& id) { return connectMenuEntry(id); };
    hooks.disconnectEntry = [this](const StatusMenuEntryId& id, bool confirm) {
        return disconnectMenuEntry(id, confirm);
    };
    hooks.requestUseEntry = [this](const StatusMenuEntryId& id) { return requestUseMenuEntry(id); };
    hooks.connectSelection = [this] { MainConnect(); };
    hooks.disconnectSelection = [this] { MainDisconnect(); };
    hooks.requestSelection = [this] { MainRequest(); };
    hooks.refresh = [this] { MainRefresh(); };
    hooks.openSettingWindow = [this](const QString& tab) { openSettingWindow(tab); };
    hooks.requestAction = [this](const QString& what, std::function<void()> action) {
        return requestAction(what, std::move(action));
    };
    hooks.quit = [this] { terminate(); };
    hooks.quitInProgress = [this] { return m_quitRequested; };
    hooks.bounceDockIcon = [this] { bounceDockIcon(); };
    hooks.drawerTick = [this] { drawerControl(); };
    hooks.drawerTimerClose = [this] { drawerTimerClose(); };
    m_statusBar = std::make_unique<StatusBar>(m_ConnectFunctionRunning, m_optionState, *m_refreshCycle, alertTitle(),
                                              std::move(hooks));
}

void Controller::initiateStatusBar() { m_statusBar->initiateStatusBar(); }
void Controller::rebuildStatusMenu() { m_statusBar->rebuildStatusMenu(); }
void Controller::makeMainWindowDrawer() { m_statusBar->makeMainWindowDrawer(); }
void Controller::drawerControl() { m_statusBar->drawerControl(); }
void Controller::drawerTimerClose() { m_statusBar->drawerTimerClose(); }
void Controller::bounceDockIcon() { m_statusBar->bounceDockIcon(); }

// ---------------------------------------------------------------------------------------------
// Services

void Controller::initiateServerFilter()
{
    m_refreshCycle->initiateServerFilter();
}

void Controller::initiateQNKRNXLibrary()
{
    initiateServerFilter();
    m_qnkrnxLib = std::make_unique<QNKRNXLibrary>();
    if (!m_qnkrnxLib->socketOpen())
        Log::write(QStringLiteral("Cannot open the management socket"));
    m_qnkrnxLib->setDelegate(this);
    m_qnkrnxLib->setSearchRuleCookie(kSearchRuleCookie);
    m_qnkrnxLib->_setDelegateOfZTLLibrary(this);
    m_ztlLib = m_qnkrnxLib->_ztlLibrary();
}

void Controller::releaseQNKRNXLibrary()
{
    if (!m_qnkrnxLib)
        return;
    // The listener must not call a delegate that is going away.
    m_qnkrnxLib->_setDelegateOfZTLLibrary(nullptr);
    m_ztlLib.reset();
    m_qnkrnxLib.reset();
}

std::unique_ptr<QNUserAPI> Controller::createUserAPI()
{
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
    m_requestUseNegotiator->makeRequestReceiveWindow(m_mainWindow);
    if (m_mainWindow)
        m_mainWindow->setLegacyRequestWindow(m_requestUseNegotiator->requestWindow());
}

void Controller::makeRequestExReceiveWindow() { m_requestUseNegotiator->makeRequestExReceiveWindow(m_mainWindow); }
void Controller::createRequestUseSocket() { m_requestUseNegotiator->createRequestUseSocket(); }
void Controller::startRequestUseListenerThread() { m_requestUseNegotiator->startRequestUseListenerThread(); }
void Controller::createRequestUse() { m_requestUseNegotiator->createRequestUse(); }
void Controller::requestUseReceived(const Notification& n) { m_requestUseNegotiator->requestUseReceived(n); }
void Controller::requestUseCountDownStop(const Notification& n) { m_requestUseNegotiator->requestUseCountDownStop(n); }

// --- Desktop items of shared disks: DesktopItems

void Controller::makeVDMessageWindow() { m_desktopItems->makeVDMessageWindow(m_mainWindow); }
void Controller::diskAppeared(const Notification& n) { m_desktopItems->diskAppeared(n); }
void Controller::diskDisappeared(const Notification& n) { m_desktopItems->diskDisappeared(n); }
void Controller::diskEjectApproval(const Notification& n) { m_desktopItems->diskEjectApproval(n); }
void Controller::diskMountApproval(const Notification& n) { m_desktopItems->diskMountApproval(n); }
void Controller::diskUnmountApproval(const Notification& n) { m_desktopItems->diskUnmountApproval(n); }
void Controller::virtualDriveAction(const Notification& n) { m_desktopItems->virtualDriveAction(n); }
void Controller::devicePropertiesDidChange(const std::shared_ptr<DeviceObject>& d)
{
    m_desktopItems->devicePropertiesDidChange(d);
}

// --- the settings window: SettingsPanel

void Controller::makeSettingWindow() { m_settings->makeSettingWindow(m_mainWindow); }
void Controller::SettingGeneralAutoStart() { m_settings->SettingGeneralAutoStart(); }
void Controller::OptionBroadcastEnable() { m_settings->OptionBroadcastEnable(); }
void Controller::openSettingWindow(const QString& tabIdentifier) { m_settings->openSettingWindow(tabIdentifier); }
void Controller::reloadBroadcastTable() { m_settings->reloadBroadcastTable(); }
void Controller::restoreDeviceSearchSwitches() { m_settings->restoreDeviceSearchSwitches(); }

void Controller::createKeepAlive()
{
    m_qnKeepAlive = std::make_unique<QNKeepAlive>();
}

void Controller::stopWorkers()
{
    // In the reverse order of their start: the refresh thread was started last.
    m_refreshCycle->killRefreshIntervalThread();
    killWatchPrintJobThread();
    if (m_qnKeepAlive)
        m_qnKeepAlive->stop();
    m_requestUseNegotiator->stop();
    m_DAWrapper.reset();
    if (m_alcObject)
        m_alcObject->killALCListenerThread();
    m_qnKeepAlive.reset();
    m_alcObject.reset();
    releaseQNKRNXLibrary();
}

// ---------------------------------------------------------------------------------------------
// Keeping the appliances and their devices current

void Controller::startRefreshIntervalThread()
{
    m_refreshCycle->setQNKRNXLibrary(m_qnkrnxLib.get());
    m_refreshCycle->setListControllers(deviceListData(), m_lanBackupController, m_psJobListController);
    m_refreshCycle->setOptions(m_optionState.RefreshInterval, m_optionState.DisplayErrorMessage == 1);
    m_refreshCycle->setBroadcastList(m_BroadcastList);
    m_refreshCycle->startRefreshIntervalThread();
}

void Controller::serverDidFind(ZTLServerInfo* info)
{
    m_refreshCycle->serverDidFind(info);
}

void Controller::MainRefresh()
{
    // The refresh thread runs the pass, taking the flag only to apply what it fetched.
    if (m_refreshCycle->refreshIntervalIsRunning() && !m_quitRequested) {
        m_refreshCycle->MainRefresh();
        return;
    }
    requestAction(QStringLiteral("refresh"), [this] { m_refreshCycle->MainRefresh(); });
}

DeviceListController* Controller::deviceListData() const
{
    return qobject_cast<DeviceListController*>(m_deviceListController);
}

void Controller::dataListDidReload(QNListController* sender)
{
    m_refreshCycle->dataListDidReload(sender);
}

bool Controller::hasMainWindowAChildWindow(bool ignoreRequestWindow)
{
    return m_mainWindow && m_mainWindow->hasChildWindowForWorkers(ignoreRequestWindow);
}

void Controller::addQkaDevice(uint32_t address, const DeviceObject& device)
{
    if (!m_qnKeepAlive)
        return;
    for (const QNUsbPortInfo& port : device.usbPorts())
        m_qnKeepAlive->addQKAJob(address, port.portName());
}

void Controller::removeQkaDevice(uint32_t address, const DeviceObject& device)
{
    if (!m_qnKeepAlive)
        return;
    for (const QNUsbPortInfo& port : device.usbPorts())
        m_qnKeepAlive->removeQKAJob(address, port.portName());
}

// --- the devices tab's window

QWidget* Controller::makeDeviceListTab(DeviceListController* controller, const QRect& frame)
{
    DeviceListTab::Actions actions;
    actions.connect = [this] { MainConnect(); };
    actions.disconnect = [this] { MainDisconnect(); };
    actions.request = [this] { MainRequest(); };
    actions.refresh = [this] { MainRefresh(); };
    actions.doubleClick = [this] { doDoubleClickActionOfDeviceList(); };
    actions.connectFromMenu = [this] { ConnectFromMenu(); };
    actions.disconnectFromMenu = [this] { DisconnectFromMenu(); };
    actions.requestUseFromMenu = [this] { RequestUseFromMenu(); };
    actions.refreshFromMenu = [this] { RefreshFromMenu(); };
    actions.properties = [this] { DeviceProperties(); };
    actions.searchedServers = [this] { return _numberOfAvailableServers(); };
    return m_connections->makeDeviceListTab(controller, frame, std::move(actions));
}

void Controller::redrawDeviceListView()
{
    if (DeviceListTab* tab = deviceListTab())
        tab->redrawDeviceListView();
}

void Controller::deviceListEnterKeyDown(const Notification&)
{
    Log::write(QStringLiteral("enter key down"));
    doDoubleClickActionOfDeviceList();
}
