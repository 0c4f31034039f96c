#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Configuration.h"
#include "DAWrapper.h"
#include "DeviceListController.h"
#include "DeviceListRules.h"
#include "DeviceListTab.h"
#include "DevicePropertiesWindow.h"
#include "DistributedNotificationCenter.h"
#include "LANBackupController.h"
#include "Log.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "PictureShareJobController.h"
#include "QNAliveCheckProtocol.h"
#include "QNCommonWidgets.h"
#include "QNFontAttr.h"
#include "QNKRNXLibrary.h"
#include "QNKeepAlive.h"
#include "QNListController.h"
#include "QNRowResizableTableView.h"
#include "QNUserAPI.h"
#include "RequestUseWindow.h"
#include "ConnectWindows.h"
#include "StatusItem.h"
#include "Strings.h"
#include "WANBackupJobController.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QIcon>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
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
// What runs beneath a quit gets this long to unwind.
constexpr int kUnwindBoundMs = 3000;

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
    m_ConnectFunctionRunning.setActionHandler([this](bool running) { actionRunningChanged(running); });
    makeFeatures();
}

void Controller::makeFeatures()
{
    RequestUseNegotiator::Hooks request;
    request.childWindows = [this] { return m_mainWindow ? m_mainWindow->childWindows() : QList<QWidget*>(); };
    request.addChildWindow = [this](QWidget* w) {
        if (m_mainWindow)
            m_mainWindow->addChildWindow(w);
    };
    request.removeChildWindow = [this](QWidget* w) {
        if (m_mainWindow)
            m_mainWindow->removeChildWindow(w);
    };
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
    settings.requestAction = [this](const QString& what, std::function<void()> action) {
        return requestAction(what, std::move(action));
    };
    settings.shouldOpenSubwindow = [this] { return shouldOpenSubwindow(nullptr); };
    settings.placeWindow = [this](QWidget* w) { willOpenSubwindow(w); };
    settings.didOpenSubwindow = [this](QWidget* w) { didOpenSubwindow(w); };
    settings.didCloseSubwindow = [this](QWidget* w) { didCloseSubwindow(w); };
    settings.mainWindowHasChildWindow = [this] { return m_mainWindow && m_mainWindow->hasChildWindow(); };
    settings.adoptChildWindow = [this](QWidget* w, bool adopt) {
        if (!m_mainWindow)
            return;
        if (adopt) {
            m_mainWindow->addChildWindow(w);
            w->installEventFilter(this);
        } else {
            m_mainWindow->removeChildWindow(w);
            w->removeEventFilter(this);
        }
    };
    settings.windowsMade = [this](QWidget* setting, QWidget* option) {
        m_settingWindow = setting;
        m_broadcastWindow = option;
    };
    settings.restoreDeviceSearchSwitches = [this] { restoreDeviceSearchSwitches(); };
    settings.driverVersion = [this] { return m_driverVersion; };
    settings.isLoginItem = [this] { return indexOfLoginItemsForPath(Bundle::main().path()) >= 0; };
    settings.setLoginItem = [this](bool on) { return setLoginItem(on); };
    settings.applyDefaultProperties = [this] {
        setDeviceDefaultProperties();
        if (DeviceListController* list = deviceListData())
            list->setDefaultPropertiesAttributes(m_defaultPropertiesAttributes);
    };
    settings.saveServersFile = [this] { saveServersFile(); };
    settings.refresh = [this] { MainRefresh(); };
    settings.redrawDeviceList = [this] { redrawDeviceListView(); };
    settings.deviceList = [this] { return deviceListData(); };
    settings.updateCheck = [this] { SettingUpdateCheck(); };
    settings.updateDownload = [this] { SettingUpdateDownload(); };
    m_settings = std::make_unique<SettingsPanel>(m_optionState, m_BroadcastList, *m_refreshCycle, alertTitle(),
                                                 std::move(settings));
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
    m_waitOpenSubWindow.store(false);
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
    m_WatchApplicationArray.clear();
    m_WatchPrintJobArray.clear();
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
    m_topLoopLevel = QThread::currentThread()->loopLevel();
    // The stored switch follows the real login item, and only a start by it may leave the window
    // hidden: a start from a menu or a terminal shows it.
    m_optionState.StartUpApplication = indexOfLoginItemsForPath(Bundle::main().path()) >= 0 ? 1 : 0;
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
        Log::write(QStringLiteral("User Client Failed To Start"));
        Alerts::runAlertPanel(alertTitle(), tr_("DRIVER_INSTALL_ERR"), tr_("BUTTON_OK"));
        m_qnkrnxFailedFlag = true;
        terminate();
        return;
    }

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
    observeVolumeMounted();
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

// A save that fails (a shared folder this user may not write) is shown once, not only logged.
void Controller::installSaveFailureAlert()
{
    QPointer<Controller> self(this);
    Configuration::setSaveFailureHandler([self](const QString& path, const QString& reason) {
        auto show = [self, path, reason] {
            // A session that is ending must not wait for anyone's answer.
            if (self && !MainThread::quitting())
                Alerts::runAlertPanel(alertTitle(), tr_("SAVE_SETTINGS_ERR").arg(path, reason), tr_("BUTTON_OK"));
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
    runQuitFromTop();
}

void Controller::forceQuitInProgress()
{
    if (m_quitForced)
        return;
    m_quitForced = true;
    // A question now open (whether to quit, whether to keep running) is closed for the user.
    Alerts::dismissOpenPanels();
}

bool Controller::atTopOfStack() const
{
    return MainThread::nestingDepth() == 0 && QThread::currentThread()->loopLevel() <= m_topLoopLevel
        && !m_ConnectFunctionRunning.actionRunning();
}

void Controller::runQuitFromTop()
{
    if (atTopOfStack()) {
        runQuit();
        return;
    }
    // Something runs beneath this request (an action's waits, a question, a dialog, a worker's
    // call): its waits leave and its windows close as cancelled, and once the stack has unwound
    // the quit goes on from the top, where nothing it releases is still in use.
    MainThread::beginUnwind();
    closeModalWindows();
    if (!m_unwindTimer) {
        m_unwindTimer = new QTimer(this);
        m_unwindTimer->setInterval(kUnwindPollMs);
        connect(m_unwindTimer, &QTimer::timeout, this, [this] {
            closeModalWindows();
            // Nothing known stays beneath for long; should something, the quit still ends.
            const bool stuck = m_unwindStarted.elapsed() > kUnwindBoundMs;
            if (!atTopOfStack() && !stuck)
                return;
            if (stuck) {
                Log::write(QStringLiteral("The quit goes on although something still runs beneath it"));
                m_quitForced = true;
            }
            m_unwindTimer->stop();
            MainThread::endUnwind();
            runQuit();
        });
    }
    m_unwindStarted.start();
    m_unwindTimer->start();
}

void Controller::closeModalWindows()
{
    Alerts::dismissOpenPanels();
    if (QWidget* popup = QApplication::activePopupWidget())
        popup->close();
    // Each dialog returns from its own loop once closed; one beneath it is closed at the next look.
    if (QWidget* modal = QApplication::activeModalWidget()) {
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    }
}

void Controller::closeSubwindowsForQuit()
{
    if (!m_mainWindow)
        return;
    if (m_settings->isOptionWindowOpen())
        m_settings->OptionCancel();
    const QList<QWidget*> children = m_mainWindow->childWindows();
    for (QWidget* w : children) {
        if (m_requestUseNegotiator->closeWindowForQuit(w)) {
            // Closed as by its own Cancel or No.
        } else if (w == m_settingWindow) {
            m_settings->settingWindowShouldClose(w);
        } else if (w != m_connectWindow && w != m_confirmWindow) {
            // A tab's dialog: its own cancel, where the tab has one.
            windowShouldClose(w);
        }
        if (m_mainWindow->childWindows().contains(w)) {
            w->hide();
            m_mainWindow->removeChildWindow(w);
        }
        if (w->isVisible())
            w->hide();
    }
    // A dialog that did not report its closing still held the flag for itself.
    if (m_ConnectFunctionRunning.holder() == BusyFlag::Holder::Window)
        didCloseSubwindow(nullptr);
}

void Controller::runQuit()
{
    closeSubwindowsForQuit();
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
    if (m_printJobWatcher && m_printJobWatcher->isRunning()) {
        m_printWatcherStoppedForQuit = true;
        m_printJobWatcher->stop();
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
    if (m_printWatcherStoppedForQuit && m_printJobWatcher)
        m_printJobWatcher->start();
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
// Sub-windows and the busy flag

bool Controller::shouldOpenSubwindow(QNListController* sender)
{
    Q_UNUSED(sender);
    bool tabWindowOpen = false;
    for (QNListController* c : std::as_const(m_listControllers))
        if (c->isOpenWindow())
            tabWindowOpen = true;

    // Held by anyone but the action now asking (the one opening this window): not now. Never a
    // wait: a tab that must open its window asks through requestSubwindow().
    const BusyFlag::Holder holder = m_ConnectFunctionRunning.holder();
    if (holder != BusyFlag::Holder::None && holder != BusyFlag::Holder::Action) {
        m_waitOpenSubWindow.store(true);
        return false;
    }
    m_waitOpenSubWindow.store(false);
    if (tabWindowOpen)
        return false;
    return m_ConnectFunctionRunning.takeForWindow();
}

bool Controller::requestSubwindow(QNListController* sender, std::function<void()> open)
{
    auto opened = std::make_shared<bool>(true);
    const BusyFlag::Outcome outcome = m_ConnectFunctionRunning.request(
        BusyFlag::Kind::Control, QStringLiteral("a window of tab %1").arg(quintptr(sender), 0, 16),
        [this, sender, open, opened] {
            *opened = shouldOpenSubwindow(sender);
            if (*opened)
                open();
        });
    return outcome == BusyFlag::Outcome::Queued || (outcome == BusyFlag::Outcome::Ran && *opened);
}

bool Controller::requestAction(const QString& what, std::function<void()> action)
{
    return m_ConnectFunctionRunning.request(BusyFlag::Kind::Control, what, std::move(action))
        != BusyFlag::Outcome::Refused;
}

void Controller::actionRunningChanged(bool running)
{
    // A sub-window that stays open restores the controls itself when it closes.
    if (running || !m_mainWindow || !m_mainWindow->hasChildWindow())
        setActionControlsEnabled(!running);
    rebuildStatusMenu();
}

void Controller::setActionControlsEnabled(bool enabled)
{
    if (m_mainWindow)
        m_mainWindow->refreshButton()->setEnabled(enabled);
    // The tabs whose buttons a child window turns off and on (enableMainWindowControls).
    for (QNListController* c : {m_deviceListController, static_cast<QNListController*>(m_psJobListController)}) {
        if (!c)
            continue;
        if (enabled) {
            c->setIgnoreAction(false);
            c->updateActionButtonEnabled();
        } else {
            c->disableAllActionButton();
            c->setIgnoreAction(true);
        }
    }
}

void Controller::willOpenSubwindow(QWidget* window)
{
    if (!window || !m_mainWindow)
        return;
    const QRect main = m_mainWindow->frameGeometry();
    const QSize size = window->frameGeometry().size();
    window->move(main.x() + (main.width() - size.width()) / 2, main.y() + (main.height() - size.height()) / 2);
}

void Controller::didOpenSubwindow(QWidget* window)
{
    disableMainWindowControls();
    for (QNListController* c : std::as_const(m_listControllers)) {
        c->disableAllActionButton();
        c->setIgnoreAction(true);
    }
    if (window && m_mainWindow) {
        m_mainWindow->addChildWindow(window);
        window->raise();
        window->installEventFilter(this);
    }
    rebuildStatusMenu();
}

void Controller::didCloseSubwindow(QWidget* window)
{
    if (window && m_mainWindow) {
        m_mainWindow->removeChildWindow(window);
        window->removeEventFilter(this);
    }
    enableMainWindowControls();
    if (!m_ConnectFunctionRunning.actionRunning())
        for (QNListController* c : std::as_const(m_listControllers)) {
            c->setIgnoreAction(false);
            c->updateActionButtonEnabled();
        }
    m_ConnectFunctionRunning.windowClosed();
    rebuildStatusMenu();
}

void Controller::disableMainWindowControls()
{
    if (m_mainWindow) {
        m_mainWindow->setWindowButtonsEnabled(false);
        m_mainWindow->logoButton()->setEnabled(false);
        m_mainWindow->refreshButton()->setEnabled(false);
    }
    for (QNListController* c : {m_deviceListController, static_cast<QNListController*>(m_psJobListController)}) {
        if (!c)
            continue;
        c->disableAllActionButton();
        c->setIgnoreAction(true);
    }
}

void Controller::enableMainWindowControls()
{
    if (m_mainWindow) {
        m_mainWindow->setWindowButtonsEnabled(true);
        m_mainWindow->logoButton()->setEnabled(true);
    }
    // An action still running keeps what would start another off until it ends.
    if (m_ConnectFunctionRunning.actionRunning())
        return;
    if (m_mainWindow)
        m_mainWindow->refreshButton()->setEnabled(true);
    for (QNListController* c : {m_deviceListController, static_cast<QNListController*>(m_psJobListController)}) {
        if (!c)
            continue;
        c->setIgnoreAction(false);
        c->updateActionButtonEnabled();
    }
}

bool Controller::windowShouldClose(QWidget* window)
{
    if (window == m_mainWindow) {
        if (m_mainWindow->hasChildWindow())
            return false;
        // Without a status item the window is all the user has: closing it quits.
        if (!StatusItem::isAvailable()) {
            QTimer::singleShot(0, this, [this] { terminate(); });
            return false;
        }
        m_mainWindow->hide();
        drawerTimerClose();
        return false;
    }
    // The settings window and its broadcast-address window: SettingsPanel.
    if (window && window == m_broadcastWindow)
        return m_settings->broadcastWindowShouldClose();
    if (window && window == m_settingWindow)
        return m_settings->settingWindowShouldClose(window);
    bool anyAnswered = false;
    for (QNListController* c : std::as_const(m_listControllers)) {
        const std::optional<bool> answer = c->windowShouldClose(window);
        if (!answer)
            continue;
        anyAnswered = true;
        if (*answer)
            return true;
    }
    return !anyAnswered;
}

void Controller::windowDidBecomeKey(QWidget* window)
{
    if (window == m_mainWindow) {
        const QList<QWidget*> children = m_mainWindow->childWindows();
        if (children.isEmpty())
            return;
        QWidget* last = children.last();
        last->activateWindow();
        if (last != m_messageWindow)
            last->raise();
        return;
    }
    if (window) {
        window->activateWindow();
        window->raise();
    }
}

bool Controller::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Close && watched->isWidgetType()) {
        auto* w = static_cast<QWidget*>(watched);
        if (m_mainWindow && m_mainWindow->childWindows().contains(w) && !windowShouldClose(w)) {
            event->ignore();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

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

void Controller::observeVolumeMounted()
{
    // Mounts come with the disk notices here (their volume path), not from the workspace.
}

bool Controller::requestUseMenuEntry(const StatusMenuEntryId& entry)
{
    const auto live = liveMenuEntry(entry);
    const auto device = live ? deviceOf(*live) : nullptr;
    return device && sendRequestUse(device);
}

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
// Steps and handlers that other parts of the control center provide.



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
    auto* tab = new DeviceListTab(controller);
    tab->setGeometry(frame);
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
    tab->setActions(std::move(actions));
    QPointer<DeviceListTab> guard(tab);
    DeviceListController::ViewHooks hooks;
    hooks.setIgnoreAction = [guard](bool ignore) {
        if (guard)
            guard->setIgnoreAction(ignore);
    };
    hooks.updateActionButtonEnabled = [guard] {
        if (guard)
            guard->updateActionButtonEnabled();
    };
    hooks.disableAllActionButton = [guard] {
        if (guard)
            guard->disableAllActionButton();
    };
    m_propertiesWindow = new DevicePropertiesWindow(m_mainWindow);
    m_propertiesWindow->setWindowFlag(Qt::Window);
    DevicePropertiesWindow::Hooks windowHooks;
    windowHooks.access = [controller](const std::shared_ptr<DeviceObject>& d, const std::function<void(DeviceObject&)>& use) {
        return controller->withLiveDevice(d, use);
    };
    windowHooks.didChange = [this, controller](const std::shared_ptr<DeviceObject>& d) {
        devicePropertiesDidChange(d);
        controller->saveDeviceListToFile();
        redrawDeviceListView();
    };
    windowHooks.willOpen = [this](QWidget* w) { willOpenSubwindow(w); };
    windowHooks.didOpen = [this](QWidget* w) { didOpenSubwindow(w); };
    windowHooks.didClose = [this](QWidget* w) { didCloseSubwindow(w); };
    m_propertiesWindow->setHooks(std::move(windowHooks));
    QPointer<DevicePropertiesWindow> window(m_propertiesWindow);
    hooks.isOpenWindow = [window] { return window && window->isOpen(); };
    hooks.windowShouldClose = [window](QWidget* w) -> std::optional<bool> {
        if (window && w == window)
            return window->windowShouldClose();
        return false;
    };
    // The tab outlives every worker (they are joined before the windows go).
    hooks.selectedDevices = [tab] { return tab->selectedDevicesSnapshot(); };
    hooks.selectedRowIndex = [tab] { return tab->selectedRowSnapshot(); };
    controller->setViewHooks(std::move(hooks));
    m_deviceListTab = tab;
    tab->reloadFromController();
    return tab;
}

void Controller::redrawDeviceListView()
{
    if (m_deviceListTab)
        m_deviceListTab->redrawDeviceListView();
}


void Controller::DeviceProperties()
{
    if (!m_deviceListTab || !m_propertiesWindow)
        return;
    // The device is the one selected now, found again by its identity when the window opens.
    const int row = m_deviceListTab->selectedRowIndex();
    const QList<DeviceListEntry> entries = m_deviceListTab->entries();
    if (row < 0 || row >= entries.size())
        return;
    const QString identity = DeviceListRules::entryIdentity(entries.at(row));
    requestAction(QStringLiteral("properties of %1").arg(identity), [this, identity] {
        // The rows are copies: the window edits the live device of the same identity.
        std::shared_ptr<DeviceObject> device;
        for (const auto& d : deviceListData()->devices())
            if (DeviceListRules::entryIdentity(d) == identity)
                device = d;
        if (!device || !shouldOpenSubwindow(m_deviceListController))
            return;
        m_propertiesWindow->openPropertiesWindow(device);
        // A device that went as the window was about to show it: nothing holds the flag for it.
        if (!m_propertiesWindow->isOpen())
            didCloseSubwindow(nullptr);
    });
}
