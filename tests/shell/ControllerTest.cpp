#include "Alerts.h"
#include "Bundle.h"
#include "Configuration.h"
#include "DeviceConnections.h"
#include "DeviceListTab.h"
#include "DistributedNotificationCenter.h"
#include "LogCapture.h"
#include "LoginItems.h"
#include "LANBackupController.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "MessageDrawer.h"
#include "NotificationCenter.h"
#include "PictureShareJobController.h"
#include "PropertyList.h"
#include "QNListController.h"
#include "QNListControllerDelegate.h"
#include "RecordingController.h"
#include "SettingsPanel.h"
#include "SignalWatcher.h"
#include "StatusBar.h"
#include "StatusItem.h"
#include "Strings.h"
#include "SubwindowCoordinator.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <csignal>
#include <memory>

namespace {

// Distributed notifications travel on the session bus that every test shares; this binary gets a
// bus of its own, so its posts reach no other test and theirs none of its observers.
class PrivateSessionBus : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // Started with posix_spawn (TestProcess), not QProcess: a vfork-style start runs the
        // child's set-up on this thread's ThreadSanitizer state, which it then misreads.
        const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (program.isEmpty()
            || !m_daemon.start(program, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                         QStringLiteral("--print-address=1")}))
            return;
        QByteArray address;
        // Its address is a whole line of its own among whatever it logs.
        static const QRegularExpression line(QStringLiteral("^(unix:[^\\n]+)\\n"),
                                             QRegularExpression::MultilineOption);
        m_daemon.waitUntil([&] {
            const QRegularExpressionMatch m = line.match(QString::fromLocal8Bit(m_daemon.output()));
            address = m.captured(1).toLocal8Bit();
            return m.hasMatch();
        }, 10000);
        if (!address.isEmpty())
            qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    }
    void TearDown() override { m_daemon.stop(); }

private:
    TestProcess m_daemon;
};

const auto* const g_privateBus = ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);

QString text(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

class ControllerTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        Strings::clearCache();
        // No panel may block a test; each test sets the answers it cares about.
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        Alerts::clearShown();
        StatusItem::setAvailabilityOverride(std::nullopt);
    }
    void TearDown() override
    {
        Alerts::setAutomaticAnswer(std::nullopt);
        StatusItem::setAvailabilityOverride(std::nullopt);
        Bundle::setMainPath(QString());
    }

    std::unique_ptr<RecordingController> start(bool finishLaunching = true)
    {
        auto c = std::make_unique<RecordingController>();
        c->awakeFromNib();
        if (finishLaunching)
            c->applicationDidFinishLaunching();
        return c;
    }

    void writeConfiguration(const QVariantMap& keys)
    {
        ASSERT_TRUE(Configuration::checkPlists());
        ASSERT_TRUE(Configuration::updateConfiguration(keys));
    }
};

// A tab whose own dialog (the devices tab's properties window) can be open.
class TabWithWindow : public QNListController
{
public:
    bool open = false;
    bool isOpenWindow() const override { return open; }
};

} // namespace

TEST_F(ControllerTest, StartUpRunsInItsOrder)
{
    LogCapture log;
    auto c = start();
    const QStringList expected = {
        // first half: configuration, protocol object, options and server list, windows
        "initiateQNKRNXLibrary", "SettingGeneralAutoStart", "OptionBroadcastEnable",
        "makeSettingWindow", "makeRequestReceiveWindow", "makeMainWindowDrawer", "makeVDMessageWindow",
        "makeRequestExReceiveWindow",
        // second half: driver client, receivers, observers, status item, refresh thread last
        "createUserAPI", "UserClientOpen", "getDriverVersion", "createAliveCheckProtocol", "createRequestUseSocket",
        "startRequestUseListenerThread", "startWatchPrintJobThread", "observeApplicationTerminated",
        "createDAWrapper", "createRequestUse", "createKeepAlive", "initiateStatusBar",
        "startRefreshIntervalThread",
    };
    EXPECT_EQ(c->trace, expected);
    EXPECT_TRUE(c->configurationExistedAtLibrary);
    EXPECT_EQ(c->refreshCycle().serverFilterArray(), (QStringList{"Pellium", "Ombrel"}));
    EXPECT_EQ(c->osVersion().majorVer, 10);
    EXPECT_EQ(c->osVersion().minorVer, 5);
    EXPECT_FALSE(c->busyFlag().isSet());
    EXPECT_FALSE(c->deviceListController()->ignoreAction());
    EXPECT_FALSE(c->qnkrnxFailedFlag());
    EXPECT_EQ(c->driverVersion(), "2.0.1");
    EXPECT_EQ(c->terminations, 0);
    EXPECT_FALSE(c->subwindows().waitOpenSubWindow());
    ASSERT_NE(c->statusBar().drawerTickTimer(), nullptr);
    EXPECT_EQ(c->statusBar().drawerTickTimer()->interval(), 3000);
    EXPECT_TRUE(c->statusBar().drawerTickTimer()->isActive());
    EXPECT_EQ(c->statusBar().drawerTimer(), nullptr);
    EXPECT_FALSE(log.contains("User Client Failed"));

    // The local observers reach their handlers.
    c->trace.clear();
    NotificationCenter::defaultCenter().post(QStringLiteral("DeviceListEnterKeyDown"));
    NotificationCenter::defaultCenter().post(QStringLiteral("Request Use Count Down Stop"));
    // Posted by the process's own messenger: never taken from the session bus.
    NotificationCenter::defaultCenter().post(QStringLiteral("RequestUse Received"));
    EXPECT_EQ(c->trace, (QStringList{"deviceListEnterKeyDown", "requestUseCountDownStop", "requestUseReceived"}));
}

TEST_F(ControllerTest, DistributedNotificationsReachTheirHandlers)
{
    DistributedNotificationCenter& dnc = DistributedNotificationCenter::defaultCenter();
    if (!dnc.isConnected())
        GTEST_SKIP() << "no session bus";
    auto c = start();
    const std::pair<const char*, const char*> cases[] = {
        {"DAWrapperDiskAppeared", "diskAppeared"},
        {"DAWrapperDiskDisappeared", "diskDisappeared"},
        {"DAWrapperDiskEjectApproval", "diskEjectApproval"},
        {"DAWrapperDiskMountApproval", "diskMountApproval"},
        {"DAWrapperDiskUnmountApproval", "diskUnmountApproval"},
        {"VDChildApplicationLaunchedNotification", "virtualDriveAction"},
    };
    for (const auto& [name, handler] : cases) {
        c->trace.clear();
        ASSERT_TRUE(dnc.post(QString::fromLatin1(name)));
        EXPECT_TRUE(MainThread::wait([&] { return !c->trace.isEmpty(); }, 5, 10000)) << name;
        EXPECT_EQ(c->trace, QStringList{QString::fromLatin1(handler)});
    }
    // Any program on the bus could post a request: it reaches nothing (the second post, sent
    // after it, shows that it had its chance).
    c->trace.clear();
    ASSERT_TRUE(dnc.post(QStringLiteral("RequestUse Received")));
    ASSERT_TRUE(dnc.post(QStringLiteral("DAWrapperDiskAppeared")));
    EXPECT_TRUE(MainThread::wait([&] { return !c->trace.isEmpty(); }, 5, 10000));
    EXPECT_EQ(c->trace, QStringList{"diskAppeared"});
}

TEST_F(ControllerTest, MainWindowHasTheThreeTabsInOrder)
{
    auto c = start(false);
    MainWindow* w = c->mainWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->windowTitle(), text("TITLE_MAIN"));
    EXPECT_NE(text("TITLE_MAIN"), "TITLE_MAIN"); // the strings table was found
    EXPECT_EQ(w->refreshButton()->text(), text("BUTTON_REFREASH"));
    EXPECT_FALSE(w->logoButton()->icon().isNull());
    EXPECT_EQ(w->logoButton()->focusPolicy(), Qt::NoFocus);

    QTabWidget* tabs = c->tabs().tabView();
    ASSERT_EQ(tabs->count(), 3);
    const QStringList ids = {"DeviceList", "LANBackupList", "PictureShareList"};
    const QStringList labels = {text("TAB_TAB00"), text("TAB_TAB01"), text("TAB_TAB02")};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tabs->tabBar()->tabData(i).toString(), ids[i]);
        EXPECT_EQ(tabs->tabText(i), labels[i]);
        EXPECT_FALSE(tabs->tabIcon(i).isNull()) << i;
    }
    ASSERT_EQ(c->listControllers().size(), 3);
    EXPECT_EQ(c->listControllers()[0], c->deviceListController());
    EXPECT_EQ(c->listControllers()[1], static_cast<QNListController*>(c->tabs().lanBackupController()));
    EXPECT_EQ(c->listControllers()[2], static_cast<QNListController*>(c->tabs().pictureShareJobController()));
    // One delegate, the controller's, for every tab.
    ASSERT_NE(c->deviceListController()->delegate(), nullptr);
    for (QNListController* tab : c->listControllers())
        EXPECT_EQ(tab->delegate(), c->deviceListController()->delegate());
    EXPECT_EQ(c->defaultPropertiesAttributes(), Configuration::defaultPropertiesAttributes(false));
}

TEST_F(ControllerTest, SavedTabIsReselectedElseTheFirst)
{
    const std::pair<QVariant, int> cases[] = {
        {"LANBackupList", 1}, {"PictureShareList", 2}, {"DeviceList", 0}, {"WANBackupList", 0}, {"", 0}, {7, 0},
    };
    for (const auto& [saved, index] : cases) {
        writeConfiguration({{"Preselected List ID", saved}});
        auto c = start(false);
        EXPECT_EQ(c->tabs().tabView()->currentIndex(), index) << qPrintable(saved.toString());
    }
}

// Only a start by the login item, with "show at start" off and a tray to live in, leaves the
// window hidden; the stored switch follows the real login item. Without a tray the window has a
// menu of its own.
TEST_F(ControllerTest, MainWindowShowsUnlessStartedAtLoginToTheStatusItem)
{
    struct Case {
        const char* startUp;
        const char* startShow;
        bool listed;  // our login item exists
        bool atLogin; // and started the program
        bool tray;
        bool visible;
    };
    const Case cases[] = {
        {"1", "0", false, false, true, true}, // the first start: stored default on, no login item
        {"1", "0", true, false, true, true},  // from a menu or a terminal
        {"1", "0", true, true, true, false},  // at login: only the status item shows
        {"0", "0", true, true, true, false},  // the stored switch is stale: the login item rules
        {"1", "0", false, true, true, true},  // the entry was removed meanwhile
        {"1", "1", true, true, true, true},   // "show at start"
        {"1", "0", true, true, false, true},  // no tray to live in: the window stays
    };
    const QString bundle = Bundle::main().path();
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.startUp << k.startShow << k.listed << k.atLogin << k.tray);
        writeConfiguration({{"Set Start Up Application", k.startUp}, {"Set Start Show Application", k.startShow}});
        StatusItem::setAvailabilityOverride(k.tray);
        auto c = std::make_unique<RecordingController>();
        ASSERT_EQ(SettingsPanel::setLoginItem(k.listed), LoginItemsAE::kNoErr);
        c->setStartedAtLogin(k.atLogin);
        c->awakeFromNib();
        c->applicationDidFinishLaunching();
        EXPECT_EQ(c->mainWindow()->isVisible(), k.visible);
        EXPECT_EQ(c->optionState().StartUpApplication, k.listed ? 1 : 0);
        ASSERT_NE(c->statusBar().statusItem(), nullptr);
        EXPECT_EQ(c->statusBar().statusItem()->isVisible(), k.tray);
        EXPECT_EQ(c->mainWindow()->menuBar()->isVisibleTo(c->mainWindow()), !k.tray);
        // About, Preferences, a separator, Show or Hide, and Exit.
        EXPECT_EQ(c->statusBar().statusItem()->menu()->actions().size(), 5);
    }
}

// No USB-over-IP driver exists on this system: the program runs without it, and the devices tab
// says in one line why Connect stays off.
TEST_F(ControllerTest, WithoutTheDriverStartUpGoesOnAndConnectIsOff)
{
    LogCapture log;
    auto c = std::make_unique<RecordingController>();
    c->driverStarts = false;
    c->awakeFromNib();
    c->applicationDidFinishLaunching();

    EXPECT_TRUE(Alerts::shown().isEmpty());
    EXPECT_TRUE(log.contains("User Client Failed To Start"));
    EXPECT_FALSE(c->qnkrnxFailedFlag());
    EXPECT_TRUE(c->driverMissing());
    EXPECT_EQ(c->terminations, 0);
    EXPECT_EQ(c->trace.last(), "startRefreshIntervalThread");
    ASSERT_NE(c->statusBar().statusItem(), nullptr);
    DeviceListTab* tab = c->connections().deviceListTab();
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->connectUnavailableReason(), text("DRIVER_MISSING_NOTE"));
    EXPECT_FALSE(tab->noticeLine()->isHidden());
    EXPECT_FALSE(tab->connectButton()->isEnabled());
    EXPECT_EQ(tab->connectButton()->toolTip(), text("DRIVER_MISSING_NOTE"));

    // The quit asks nothing: nothing can be held.
    c->terminate();
    EXPECT_EQ(c->terminations, 1);
    EXPECT_TRUE(Alerts::shown().isEmpty());
}

TEST_F(ControllerTest, DriverClientThatCannotBeCreatedIsLoggedAndStartUpGoesOn)
{
    LogCapture log;
    auto c = std::make_unique<RecordingController>();
    c->driverCreated = false;
    c->awakeFromNib();
    c->applicationDidFinishLaunching();
    EXPECT_TRUE(log.contains("User Client Failed To Create"));
    EXPECT_TRUE(Alerts::shown().isEmpty());
    EXPECT_EQ(c->trace.last(), "startRefreshIntervalThread");
    EXPECT_EQ(c->userAPI(), nullptr);

    c->trace.clear();
    c->terminate();
    EXPECT_FALSE(c->trace.contains("UserClientClose"));
    EXPECT_EQ(c->terminations, 1);
}

TEST_F(ControllerTest, QuitAsksOnlyWhileADeviceIsHeldHere)
{
    struct Case {
        bool held;
        int answer;
        bool quits;
    };
    const Case cases[] = {
        {false, Alerts::AlertDefaultReturn, true},
        {true, Alerts::AlertAlternateReturn, false},
        {true, Alerts::AlertDefaultReturn, true},
    };
    for (const Case& k : cases) {
        Alerts::clearShown();
        auto c = start();
        c->deviceHeld = k.held;
        Alerts::setNextAnswer(k.answer);
        c->terminate();
        const QList<Alerts::Shown> shown = Alerts::shown();
        ASSERT_EQ(shown.size(), k.held ? 1 : 0);
        if (k.held) {
            EXPECT_EQ(shown[0].title, "Torvak Ombrel Control Center");
            EXPECT_EQ(shown[0].message, text("MESSAGE_MESSAGE03"));
            EXPECT_EQ(shown[0].buttons, (QStringList{text("BUTTON_YES"), text("BUTTON_NO")}));
        }
        EXPECT_EQ(c->terminations, k.quits ? 1 : 0);
        EXPECT_EQ(c->trace.contains("releaseDevicesAtQuit"), k.quits);
        // A cancelled quit gives the flag back.
        EXPECT_EQ(c->busyFlag().isSet(), k.quits);
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    }
}

TEST_F(ControllerTest, ShutdownSavesServerListAndSelectedTabOnly)
{
    ServerObject box;
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    box.setHardwareAddress(mac);
    box.setIPAddress(0xC0A8020A);
    box.setHostName(QStringLiteral("box"));
    box.setMachineType(QStringLiteral("Ombrel"));
    box.setDeviceSearchEnable(true);
    ServerObject second;
    second.setHostName(QStringLiteral("second"));
    ASSERT_TRUE(Configuration::checkPlists());
    ASSERT_TRUE(PropertyList::write(Configuration::serversListFilePath(), QVariantList{box.description()}));
    writeConfiguration({{"Refresh Interval", 9}, {"Current Backup Volume", "vol"}});
    QVariantMap before;
    ASSERT_TRUE(PropertyList::readDictionary(Configuration::configurationFilePath(), &before));

    auto c = start();
    ASSERT_EQ(c->refreshCycle().serverFileArray().size(), 1);
    EXPECT_EQ(c->refreshCycle().serverFileArray()[0]->description(), box.description());
    EXPECT_TRUE(c->refreshCycle().serverFileArray()[0]->isDeviceSearchEnable());
    c->refreshCycle().withServers(
        [&second](ServerList&, ServerList& fileArray) { fileArray.append(std::make_shared<ServerObject>(second)); });
    c->tabs().tabView()->setCurrentIndex(2);
    c->trace.clear();
    c->terminate();

    EXPECT_EQ(c->trace, (QStringList{"releaseDevicesAtQuit", "stopWorkers", "UserClientClose", "releaseQNKRNXLibrary"}));
    EXPECT_EQ(PropertyList::read(Configuration::serversListFilePath()),
              QVariant(QVariantList{box.description(), second.description()}));
    // The tab is the user's own; the shared settings keep what they held.
    QVariantMap mine;
    ASSERT_TRUE(PropertyList::readDictionary(Configuration::userConfigurationFilePath(), &mine));
    EXPECT_EQ(mine.value("Preselected List ID"), "PictureShareList");
    QVariantMap after;
    ASSERT_TRUE(PropertyList::readDictionary(Configuration::configurationFilePath(), &after));
    EXPECT_EQ(after, before);
    EXPECT_TRUE(c->listControllers().isEmpty());
    EXPECT_EQ(c->terminations, 1);

    // A second terminate does nothing more.
    c->trace.clear();
    c->terminate();
    EXPECT_TRUE(c->trace.isEmpty());
    EXPECT_EQ(c->terminations, 1);
}

// A device that could not be released at an interactive quit is named, and the user may keep the
// program running (the quit is cancelled, the flag free again) or quit; a session that ends is not
// asked.
TEST_F(ControllerTest, ADeviceStillHeldAtQuitIsSaidAndTheUserMayKeepRunning)
{
    auto c = start();
    c->stillHeld = QStringList{QStringLiteral("Pocket Disk")};
    Alerts::clearShown();
    Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
    c->terminate();
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(Alerts::shown()[0].message, Strings::format(text("QUIT_RELEASE_ERR"), {QStringLiteral("Pocket Disk")}));
    EXPECT_EQ(Alerts::shown()[0].buttons, (QStringList{text("BUTTON_KEEP_RUNNING"), text("BUTTON_QUIT_ANYWAY")}));
    EXPECT_EQ(c->terminations, 0);
    EXPECT_FALSE(c->quitInProgress());
    EXPECT_FALSE(c->busyFlag().isSet());
    EXPECT_FALSE(c->trace.contains("stopWorkers"));
    // The buttons work again.
    bool ran = false;
    EXPECT_EQ(c->busyFlag().request(BusyFlag::Kind::Control, QStringLiteral("refresh"), [&] { ran = true; }),
              BusyFlag::Outcome::Ran);
    EXPECT_TRUE(ran);

    Alerts::setNextAnswer(Alerts::AlertAlternateReturn);
    c->terminate();
    EXPECT_EQ(Alerts::shown().size(), 2);
    EXPECT_EQ(c->terminations, 1);
    EXPECT_EQ(c->trace.count("releaseDevicesAtQuit"), 2);

    auto ended = start();
    ended->stillHeld = QStringList{QStringLiteral("Pocket Disk")};
    Alerts::clearShown();
    ended->_workspaceWillPowerOff();
    ended->terminate();
    EXPECT_TRUE(Alerts::shown().isEmpty());
    EXPECT_EQ(ended->terminations, 1);
}

TEST_F(ControllerTest, DriverStopFailureIsLoggedAndShutdownGoesOn)
{
    LogCapture log;
    auto c = std::make_unique<RecordingController>();
    c->driverStops = false;
    c->awakeFromNib();
    c->applicationDidFinishLaunching();
    c->terminate();
    EXPECT_TRUE(log.contains("User Client Failed To Stop"));
    EXPECT_EQ(c->userAPI(), nullptr);
    EXPECT_EQ(c->trace.last(), "releaseQNKRNXLibrary");
}

TEST_F(ControllerTest, PowerOffQuitsWithoutTheQuestion)
{
    auto c = start();
    c->deviceHeld = true;
    c->_workspaceWillPowerOff();
    c->terminate();
    EXPECT_TRUE(Alerts::shown().isEmpty());
    EXPECT_EQ(c->terminations, 1);
}

namespace {

// A worker thread joined with a time limit. A std::thread, not a QThread: QThread::wait returns
// through Qt's own uninstrumented locking, so under ThreadSanitizer a finished worker's last
// accesses looked unordered with the test object's destruction.
class TimedThread
{
public:
    explicit TimedThread(std::function<void()> body)
        : state_(std::make_shared<State>())
    {
        thread_ = std::thread([body = std::move(body), state = state_] {
            body();
            std::lock_guard<std::mutex> lock(state->mutex);
            state->done = true;
            state->ended.notify_all();
        });
    }
    ~TimedThread()
    {
        if (thread_.joinable())
            thread_.join();
    }
    // Joins the thread when it ends within ms.
    bool wait(int ms)
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        if (!state_->ended.wait_for(lock, std::chrono::milliseconds(ms), [this] { return state_->done; }))
            return false;
        lock.unlock();
        thread_.join();
        return true;
    }
    bool isFinished()
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->done;
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace

// The shutdown waits for the busy flag held by a worker that needs the main thread before it lets
// go: the wait keeps the main thread serving, and the flag is the quit's afterwards. The question
// before it takes no flag and waits for nobody.
TEST_F(ControllerTest, QuitWaitsForABusyWorkerWithoutDeadlock)
{
    auto c = start();
    ASSERT_TRUE(c->busyFlag().tryTake());
    std::atomic<bool> served{false};
    std::atomic<bool> go{false};
    TimedThread pass([&] {
        while (!go.load())
            QThread::msleep(1);
        MainThread::invoke([&] { served = true; });
        c->busyFlag().clear();
    });
    EXPECT_TRUE(c->applicationShouldTerminate());
    EXPECT_FALSE(served);
    go = true;
    c->terminate();
    ASSERT_TRUE(pass.wait(10000));
    EXPECT_TRUE(served);
    EXPECT_EQ(c->terminations, 1);
    EXPECT_EQ(c->busyFlag().holder(), BusyFlag::Holder::Quit);
}

// A session end (SIGTERM as the signal watcher reports it, wired as the program wires it) that
// arrives while the quit question is open joins the quit in progress: the question closes, the
// shutdown runs once, and the flag stays held.
TEST_F(ControllerTest, ASignalDuringTheQuitQuestionJoinsTheQuitOnce)
{
    auto c = start();
    c->deviceHeld = true;
    c->trace.clear();
    SignalWatcher watcher;
    QObject::connect(&watcher, &SignalWatcher::terminationRequested, c.get(), [&c] {
        c->_workspaceWillPowerOff();
        c->terminate();
    });
    // The question is really shown; the signal comes while it is up (reported as the watcher
    // reports it: a sanitizer may hold back a raised signal). The guard only keeps a broken build
    // from hanging.
    Alerts::setAutomaticAnswer(std::nullopt);
    QTimer::singleShot(50, &watcher, [&watcher] { emit watcher.terminationRequested(SIGTERM); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { Alerts::dismissOpenPanels(); });
    guard.start(20000);
    QElapsedTimer elapsed;
    elapsed.start();
    c->terminate();
    EXPECT_LT(elapsed.elapsed(), 10000);
    EXPECT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(c->terminations, 1);
    EXPECT_EQ(c->trace.count("releaseDevicesAtQuit"), 1);
    EXPECT_EQ(c->trace.count("stopWorkers"), 1);
    EXPECT_TRUE(c->busyFlag().isSet());

    // Later requests change nothing.
    c->terminate();
    EXPECT_EQ(c->terminations, 1);
}

namespace {

// Two workers as quit finds them: one handing work to the main thread without pause, one waiting
// for the busy flag that an open dialog holds.
class ControllerWithWorkers : public RecordingController
{
public:
    std::atomic<bool> stop{false};
    std::unique_ptr<TimedThread> invoker;
    std::unique_ptr<TimedThread> flagWaiter;
    bool joinedInTime = false;

    void startWorkers()
    {
        invoker = std::make_unique<TimedThread>([this] {
            while (!stop.load())
                MainThread::invoke([] {});
        });
        flagWaiter = std::make_unique<TimedThread>([this] {
            while (!stop.load())
                if (busyFlag().tryTake()) {
                    busyFlag().clear();
                    break;
                } else {
                    QThread::msleep(5);
                }
        });
    }

protected:
    void stopWorkers() override
    {
        RecordingController::stopWorkers();
        stop = true;
        joinedInTime = invoker->wait(5000) && flagWaiter->wait(5000);
        if (!joinedInTime) {
            // Let them end so that the test can report instead of hanging.
            while (!invoker->isFinished() || !flagWaiter->isFinished())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    }
};

} // namespace

TEST_F(ControllerTest, WorkersBlockedAtQuitAreStoppedBeforeTheirClients)
{
    auto c = std::make_unique<ControllerWithWorkers>();
    c->awakeFromNib();
    c->applicationDidFinishLaunching();
    ASSERT_TRUE(c->subwindows().shouldOpenSubwindow());
    QDialog dialog(c->mainWindow());
    c->subwindows().didOpenSubwindow(&dialog);
    c->startWorkers();
    c->trace.clear();

    QElapsedTimer elapsed;
    elapsed.start();
    c->terminate();
    EXPECT_TRUE(c->joinedInTime);
    EXPECT_LT(elapsed.elapsed(), 5000);
    EXPECT_EQ(c->terminations, 1);
    EXPECT_EQ(c->trace, (QStringList{"releaseDevicesAtQuit", "stopWorkers", "UserClientClose", "releaseQNKRNXLibrary"}));
    EXPECT_TRUE(c->busyFlag().isSet());
}

namespace {

class ControllerWithCallingWorker : public RecordingController
{
public:
    std::unique_ptr<TimedThread> worker;
    bool joinedInTime = false;

protected:
    void stopWorkers() override
    {
        RecordingController::stopWorkers();
        joinedInTime = worker->wait(5000);
    }
};

} // namespace

// A quit started from inside a worker's call on the main thread (a session end while the worker's
// question is up) lets that call return before it joins the worker.
TEST_F(ControllerTest, AQuitFromInsideAWorkersCallWaitsForTheCall)
{
    auto c = std::make_unique<ControllerWithCallingWorker>();
    c->awakeFromNib();
    c->applicationDidFinishLaunching();
    ControllerWithCallingWorker* raw = c.get();
    std::atomic<bool> callReturned{false};
    c->worker = std::make_unique<TimedThread>([raw, &callReturned] {
        MainThread::invoke([raw] {
            raw->_workspaceWillPowerOff();
            raw->terminate();
        });
        callReturned = true;
    });
    QElapsedTimer elapsed;
    elapsed.start();
    while (c->terminations == 0 && elapsed.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(c->terminations, 1);
    EXPECT_TRUE(c->joinedInTime);
    EXPECT_TRUE(callReturned);
    c->worker.reset(); // joins: the worker still uses callReturned
}

// A save that fails is shown to the user once, naming the file and the reason.
TEST_F(ControllerTest, AFailedSaveIsShownOnce)
{
    auto c = start();
    // Directories in the files' places: no user, root included, can replace them.
    for (const QString& f : {Configuration::serversListFilePath(), Configuration::configurationFilePath()}) {
        ASSERT_TRUE(QFile::remove(f));
        ASSERT_TRUE(QDir().mkpath(f + QStringLiteral("/x")));
    }
    Alerts::clearShown();
    c->terminate();
    const QList<Alerts::Shown> shown = Alerts::shown();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].message.startsWith(
        text("SAVE_SETTINGS_ERR").arg(Configuration::serversListFilePath(), QString()).section(QLatin1Char(':'), 0, 0)))
        << qPrintable(shown[0].message);
    // The user's own file needs no group.
    EXPECT_FALSE(shown[0].message.contains(QStringLiteral("usermod")));
    EXPECT_EQ(c->terminations, 1);

    // The computer's shared settings do: the text names the group and the command that joins it.
    tempRoot.setEnv("USER", QStringLiteral("alice"));
    const QString shared = Controller::saveFailureText(Configuration::configurationFilePath(), QStringLiteral("Permission denied"));
    EXPECT_TRUE(shared.contains(QStringLiteral("\"%1\"").arg(QString::fromLocal8Bit(ConfigFolder::groupName()))))
        << qPrintable(shared);
    EXPECT_TRUE(shared.contains(QStringLiteral("sudo usermod -aG %1 alice").arg(QString::fromLocal8Bit(ConfigFolder::groupName()))))
        << qPrintable(shared);
}

TEST_F(ControllerTest, SubwindowLeaveFollowsTheBusyFlagAndOpenTabWindows)
{
    auto c = start();
    QNListController* devices = c->deviceListController();

    // Free: YES, and the flag is now held for the sub-window.
    EXPECT_TRUE(devices->delegate()->shouldOpenSubwindow(devices));
    EXPECT_EQ(c->busyFlag().holder(), BusyFlag::Holder::Window);
    EXPECT_FALSE(c->subwindows().waitOpenSubWindow());
    // Held: NO at once (never a wait), and the controller knows a tab was refused.
    EXPECT_FALSE(devices->delegate()->shouldOpenSubwindow(devices));
    EXPECT_TRUE(c->subwindows().waitOpenSubWindow());
    c->subwindows().didCloseSubwindow(nullptr);
    EXPECT_FALSE(c->busyFlag().isSet());
    EXPECT_TRUE(devices->delegate()->shouldOpenSubwindow(devices));
    EXPECT_FALSE(c->subwindows().waitOpenSubWindow());
    c->subwindows().didCloseSubwindow(nullptr);

    // A worker's hold is not given away by a closing window.
    ASSERT_TRUE(c->busyFlag().tryTake());
    EXPECT_FALSE(devices->delegate()->shouldOpenSubwindow(devices));
    c->subwindows().didCloseSubwindow(nullptr);
    EXPECT_EQ(c->busyFlag().holder(), BusyFlag::Holder::Worker);
    c->busyFlag().clear();
}

// The status line says what runs and what waits in one pass over its text: a "%1" or "%2" in a
// device's name stays as typed, and requests with the same key join whatever they show.
TEST_F(ControllerTest, TheStatusLineKeepsANameAsTyped)
{
    auto c = start();
    MainWindow* w = c->mainWindow();
    ASSERT_NE(w, nullptr);
    const QString name = QStringLiteral("connect \u201C50%1 %2 Disk\u201D");
    QString whileRunning;
    c->subwindows().requestAction(name, [&] { whileRunning = w->statusLine(); });
    EXPECT_EQ(whileRunning, Strings::localized(QStringLiteral("BUSY_WORKING")).arg(name));
    EXPECT_TRUE(whileRunning.contains(QStringLiteral("50%1 %2 Disk"))) << qPrintable(whileRunning);

    // Behind a worker: the waiting line, then the line of a request dropped as the worker held on,
    // name the request as given.
    ASSERT_TRUE(c->busyFlag().tryTake());
    int ran = 0;
    c->subwindows().requestAction(name, [&] { ++ran; }, QStringLiteral("key"));
    const QString waiting = w->statusLine();
    EXPECT_TRUE(waiting.contains(QStringLiteral("50%1 %2 Disk"))) << qPrintable(waiting);
    const QString dropped = Strings::localized(QStringLiteral("BUSY_DROPPED")).section(QStringLiteral("%1"), 0, 0);
    ASSERT_TRUE(MainThread::wait([&] { return w->statusLine().startsWith(dropped); }, 10, 10000)) << qPrintable(w->statusLine());
    EXPECT_TRUE(w->statusLine().contains(name)) << qPrintable(w->statusLine());
    EXPECT_EQ(ran, 0);

    // Another text with the same key joins the queued request.
    c->subwindows().requestAction(name, [&] { ++ran; }, QStringLiteral("key"));
    c->subwindows().requestAction(QStringLiteral("connect \u201Cother\u201D"), [&] { ++ran; }, QStringLiteral("key"));
    c->busyFlag().clear();
    EXPECT_TRUE(MainThread::wait([&] { return ran > 0 && !c->busyFlag().isSet(); }, 10, 5000));
    EXPECT_EQ(ran, 1);
}

// A tab that must open its window asks once: behind a worker's pass it opens when the pass ends;
// while the user's own action runs it is refused, and the tab is told.
TEST_F(ControllerTest, ATabsWindowOpensWhenTheFlagAllows)
{
    auto c = start();
    QNListController* devices = c->deviceListController();
    QDialog dialog(c->mainWindow());
    int opened = 0;
    auto open = [&] {
        ++opened;
        dialog.show();
        c->subwindows().didOpenSubwindow(&dialog);
    };
    ASSERT_TRUE(c->busyFlag().tryTake());
    EXPECT_TRUE(devices->delegate()->requestSubwindow(devices, open));
    EXPECT_EQ(opened, 0);
    // The status line names the window's tab in words.
    const QString waiting = c->mainWindow()->statusLine();
    EXPECT_TRUE(waiting.contains("a window of the Devices tab")) << waiting.toStdString();
    EXPECT_FALSE(waiting.contains(QRegularExpression("[0-9a-f]{8}"))) << waiting.toStdString();
    c->busyFlag().clear();
    QElapsedTimer t;
    t.start();
    while (opened == 0 && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(c->busyFlag().holder(), BusyFlag::Holder::Window);
    c->subwindows().didCloseSubwindow(&dialog);
    EXPECT_FALSE(c->busyFlag().isSet());

    bool refused = false;
    c->busyFlag().request(BusyFlag::Kind::Control, QStringLiteral("refresh"),
                          [&] { refused = !devices->delegate()->requestSubwindow(devices, open); });
    EXPECT_TRUE(refused);
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(c->busyFlag().isSet());
}

TEST_F(ControllerTest, AnOpenTabWindowRefusesEveryOtherSubwindow)
{
    // Stand a tab with an open window in for the first tab controller.
    auto c = start();
    TabWithWindow tab;
    tab.open = true;
    QList<QNListController*>& tabs = c->tabs().listControllers();
    QNListController* saved = tabs[0];
    tabs[0] = &tab;
    EXPECT_FALSE(saved->delegate()->shouldOpenSubwindow(saved));
    EXPECT_FALSE(c->busyFlag().isSet());
    tab.open = false;
    EXPECT_TRUE(saved->delegate()->shouldOpenSubwindow(saved));
    tabs[0] = saved;
    c->subwindows().didCloseSubwindow(nullptr);
}

TEST_F(ControllerTest, SubwindowOpenAndCloseDisableAndRestoreTheMainWindow)
{
    auto c = start();
    MainWindow* w = c->mainWindow();
    w->move(100, 50);
    w->resize(640, 480);
    ASSERT_TRUE(c->subwindows().shouldOpenSubwindow());
    QDialog dialog(w);
    dialog.resize(200, 100);
    c->subwindows().willOpenSubwindow(&dialog);
    EXPECT_EQ(dialog.frameGeometry().topLeft(),
              w->frameGeometry().topLeft()
                  + QPoint((w->frameGeometry().width() - dialog.frameGeometry().width()) / 2,
                           (w->frameGeometry().height() - dialog.frameGeometry().height()) / 2));
    dialog.show();
    c->subwindows().didOpenSubwindow(&dialog);

    EXPECT_EQ(w->childWindows(), QList<QWidget*>{&dialog});
    EXPECT_FALSE(w->refreshButton()->isEnabled());
    EXPECT_FALSE(w->logoButton()->isEnabled());
    for (QNListController* tab : c->listControllers())
        EXPECT_TRUE(tab->ignoreAction());

    // The main window does not close or hide while its dialog is open.
    EXPECT_FALSE(w->close());
    EXPECT_TRUE(w->isVisible());
    // Closing the tab dialog asks the tabs: the picture share tab answers NO for windows that are
    // not its own, so the dialog stays.
    EXPECT_FALSE(dialog.close());
    EXPECT_TRUE(dialog.isVisible());

    c->subwindows().didCloseSubwindow(&dialog);
    EXPECT_TRUE(w->childWindows().isEmpty());
    EXPECT_TRUE(w->refreshButton()->isEnabled());
    EXPECT_TRUE(w->logoButton()->isEnabled());
    for (QNListController* tab : c->listControllers())
        EXPECT_FALSE(tab->ignoreAction());
    EXPECT_FALSE(c->busyFlag().isSet());

    // Without a dialog the close button hides the window (the status item stays) and never
    // closes it.
    StatusItem::setAvailabilityOverride(true);
    // A lost device's message is up in the drawer, its close timer running: hiding the window
    // closes it.
    c->statusBar().actionApplicationDock(1, QStringLiteral("Scanner"));
    c->statusBar().drawerControl();
    ASSERT_TRUE(c->statusBar().mainWindowDrawer()->isOpen());
    ASSERT_NE(c->statusBar().drawerTimer(), nullptr);
    EXPECT_FALSE(w->close());
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(c->statusBar().mainWindowDrawer()->isOpen());
    EXPECT_EQ(c->statusBar().drawerTimer(), nullptr);
    EXPECT_FALSE(c->applicationShouldHandleReopen(false));
    EXPECT_TRUE(w->isVisible());

    // With no status item to come back through, closing the window quits.
    StatusItem::setAvailabilityOverride(false);
    EXPECT_FALSE(w->close());
    QElapsedTimer t;
    t.start();
    while (c->terminations == 0 && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(c->terminations, 1);
}

// The flag is held for the open dialog: the question and the shutdown neither wait for it nor
// give it away.
TEST_F(ControllerTest, QuitWithASubwindowOpenDoesNotWaitForTheFlag)
{
    auto c = start();
    c->deviceHeld = true;
    ASSERT_TRUE(c->subwindows().shouldOpenSubwindow());
    QDialog dialog(c->mainWindow());
    c->subwindows().didOpenSubwindow(&dialog);

    Alerts::setNextAnswer(Alerts::AlertAlternateReturn);
    EXPECT_FALSE(c->applicationShouldTerminate());
    EXPECT_TRUE(c->busyFlag().isSet());
    Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
    c->terminate();
    EXPECT_EQ(c->terminations, 1);
    EXPECT_TRUE(c->busyFlag().isSet());
}

TEST_F(ControllerTest, SettingsWindowCloseButtonUndoesAndGivesTheFlagBack)
{
    auto c = start();
    // An appliance found with its device search on.
    auto hub = std::make_shared<ServerObject>();
    const uint8_t mac[6] = {0x00, 0x08, 0x9b, 0x00, 0x00, 0x02};
    hub->setHardwareAddress(mac);
    hub->setDeviceSearchEnable(true);
    c->refreshCycle().withServers([&hub](ServerList& live, ServerList& saved) {
        live.append(hub);
        saved.append(hub);
    });
    auto searchOn = [&c] {
        bool on = false;
        c->refreshCycle().withServers([&on](ServerList& live, ServerList&) { on = live.at(0)->isDeviceSearchEnable(); });
        return on;
    };
    // Prepared (the flag taken, the switches noted), then a switch turned off in the pane.
    ASSERT_TRUE(c->settings().Setting());
    QDialog settings(c->mainWindow());
    c->m_settingWindow = &settings;
    hub->setDeviceSearchEnable(false);
    // Not over the main window, it simply closes, undoing nothing.
    EXPECT_TRUE(c->subwindows().windowShouldClose(&settings));
    EXPECT_FALSE(searchOn());

    // Over it, the close undoes as Cancel does and gives the flag back.
    c->mainWindow()->addChildWindow(&settings);
    c->subwindows().disableMainWindowControls();
    EXPECT_TRUE(c->subwindows().windowShouldClose(&settings));
    EXPECT_TRUE(searchOn());
    EXPECT_FALSE(c->mainWindow()->hasChildWindow());
    EXPECT_TRUE(c->mainWindow()->refreshButton()->isEnabled());
    EXPECT_FALSE(c->busyFlag().isSet());
}

// The real protocol object: created with the machine-type filter, handed to every tab, and
// released at shutdown.
TEST_F(ControllerTest, ProtocolObjectIsMadeAtStartAndReleasedAtQuit)
{
    Controller c;
    c.awakeFromNib();
    ASSERT_NE(c.qnkrnxLibrary(), nullptr);
    EXPECT_EQ(c.refreshCycle().serverFilterArray(), (QStringList{"Pellium", "Ombrel"}));
    for (QNListController* tab : c.listControllers())
        EXPECT_EQ(tab->qnkrnxLibrary(), c.qnkrnxLibrary());
    c.applicationWillTerminate();
    EXPECT_EQ(c.qnkrnxLibrary(), nullptr);
}
