// End to end: the control center connects and releases a device of a simulated appliance coupled
// to the simulated driver, and the appliance's log shows what was asked.
#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Configuration.h"
#include "DeviceConnections.h"
#include "DeviceListController.h"
#include "DeviceListTab.h"
#include "DeviceListView.h"
#include "DeviceTabTestUtil.h"
#include "ConnectWindows.h"
#include "DriverSimClient.h"
#include "LogCapture.h"
#include "PropertyList.h"
#include "Loopback.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "NetInterfaces.h"
#include "SimControlClient.h"
#include "StatusBar.h"
#include "StatusItem.h"
#include "Strings.h"
#include "UsbRegistry.h"
#include "VDLauncherFiles.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "WaitUntil.h"
#include "PrintSystem.h"
#include "QNKeepAlive.h"
#include "RecordingWorkspace.h"
#include "Workspace.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QPainter>
#include <QTimer>
#include <QPushButton>
#include <QTest>

namespace {

class ConnectController : public Controller
{
public:
    using Controller::hasDeviceHeldByThisMac;
    using Controller::m_optionState;
    using Controller::m_qnKeepAlive;
};

class ConnectE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString problem;
        if (!loopbackAliasesUsable(2, 2, &problem))
            GTEST_SKIP() << problem.toStdString();
        driverSocket = root.socketPath(QStringLiteral("driver.sock"));
        root.setEnv("OMBREL_DRIVER_SOCKET", driverSocket);
        ASSERT_TRUE(driver.start(QStringLiteral(DRIVER_SIM), {QStringLiteral("--socket"), driverSocket}));
        ASSERT_TRUE(driver.waitForOutput(QStringLiteral("listening"), 30000)) << driver.output().constData();

        const QString state = root.path() + QStringLiteral("/state.json");
        control = root.socketPath(QStringLiteral("control.sock"));
        // An appliance asking for keep-alives; a scanner, and a device with two interfaces.
        ASSERT_TRUE(writeTestFile(state, R"({"appliances": [
            {"address": "127.0.0.2", "status": 2, "usbPorts": [
              {"port": "USB1", "device": "Scanner", "vid": 1000, "pid": 2000, "location": "H1M0", "class": 255},
              {"port": "USB2", "device": "Combo Reader", "vid": 1100, "pid": 2100, "location": "H2M0", "class": 255},
              {"port": "USB3", "device": "Combo Reader", "vid": 1100, "pid": 2100, "location": "H2M1", "class": 255},
              {"port": "USB4", "device": "Pocket Disk", "vid": 1200, "pid": 2200, "location": "H4M0", "class": 8}]}]})"));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state, QStringLiteral("--control"),
                                                              control, QStringLiteral("--driver-socket"), driverSocket}));
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();

        injectLoopbackNetwork();
        // The disk's Desktop item is not marked trusted through the desktop's gio: nothing of
        // the machine's own is started.
        VDLauncherFiles::setTrustHandler([](const QString&) {});
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        StatusItem::setAvailabilityOverride(false);
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        Alerts::clearShown();

        ASSERT_TRUE(Configuration::checkPlists());
        ASSERT_TRUE(Configuration::updateConfiguration({{"Refresh Interval", 3}}));
        c = std::make_unique<ConnectController>();
        c->setTerminateHandler([](int) {});
        c->awakeFromNib();
        c->applicationDidFinishLaunching();
    }

    void TearDown() override
    {
        if (c)
            c->terminate();
        c.reset();
        UsbRegistry::setShared(nullptr);
        VDLauncherFiles::setTrustHandler(nullptr);
        Alerts::setAutomaticAnswer(std::nullopt);
        NetInterfaces::clearInjection();
        Bundle::setMainPath(QString());
    }

    // The live device, once the refresh found it with the given status; the busy flag is then
    // held (as the engines' callers hold it) until release().
    std::shared_ptr<DeviceObject> takeDevice(uint8_t status, const QString& port = QStringLiteral("USB1"))
    {
        std::shared_ptr<DeviceObject> found;
        MainThread::wait([&] {
            if (!c->busyFlag().tryTake())
                return false;
            for (const auto& d : c->deviceListData()->devices())
                if (d->portName() == port && d->connectStatus() == status)
                    found = d;
            if (!found)
                c->busyFlag().clear();
            return found != nullptr;
        }, 20, 20000);
        return found;
    }
    void release() { c->busyFlag().clear(); }

    // The live device once a refresh shows it with status; the busy flag is not taken.
    std::shared_ptr<DeviceObject> waitForDevice(uint8_t status)
    {
        std::shared_ptr<DeviceObject> found;
        MainThread::wait([&] {
            for (const auto& d : c->deviceListData()->devices())
                if (d->portName() == QStringLiteral("USB1") && d->connectStatus() == status)
                    found = d;
            return found != nullptr;
        }, 20, 20000);
        return found;
    }

    // The status menu's item for the device's action (strings key), rebuilt from the list now.
    QAction* menuItem(const QString& device, const char* key)
    {
        c->statusBar().rebuildStatusMenu();
        for (QAction* a : c->statusBar().statusMenu()->actions())
            if (a->text() == device && a->menu())
                for (QAction* sub : a->menu()->actions())
                    if (sub->text() == Strings::localized(QString::fromLatin1(key)))
                        return sub;
        return nullptr;
    }

    // Answers the next confirmation as a user would, ticking its box first when tick.
    void answerConfirmation(bool yes, bool tick)
    {
        confirmText.clear();
        auto* timer = new QTimer(c->mainWindow());
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer, yes, tick] {
            MessageWindow* w = c->connections().confirmWindow();
            if (!w || !w->isVisible())
                return;
            timer->deleteLater();
            confirmText = w->text();
            if (tick)
                w->checkBox()->setChecked(true);
            (yes ? w->okButton() : w->cancelButton())->click();
        });
        timer->start(10);
    }

    static QVariantMap readConfiguration()
    {
        return PropertyList::read(Configuration::configurationFilePath()).toMap();
    }

    // Selects the device's row in the devices tab, as a click does.
    bool selectRow(const QString& name) { return DeviceTabTest::selectRow(c->connections().deviceListTab(), name); }

    // Whether the device gets that status within a bound, the event loop turning meanwhile.
    bool statusBecomes(const std::shared_ptr<DeviceObject>& d, uint8_t status)
    {
        return MainThread::wait([&] { return d->connectStatus() == status; }, 5, 20000);
    }

    // Whether the busy flag comes free: the refresh thread also takes it now and then, so a
    // flag left held is one that stays held.
    bool busyFlagFreed() { return MainThread::wait([&] { return !c->busyFlag().isSet(); }, 5, 10000); }

    QString confirmText;
    QString driverSocket;
    TempRoot root;
    TestProcess driver;
    TestProcess sim;
    QString control;
    std::unique_ptr<ConnectController> c;
};

} // namespace

TEST_F(ConnectE2E, ConnectAndDisconnect)
{
    auto d = takeDevice(DeviceObject::kStatusFree);
    ASSERT_TRUE(d) << sim.output().constData();
    EXPECT_TRUE(c->connections().connectDeviceEx(d, false, false));
    EXPECT_TRUE(sim.waitForOutput(QStringLiteral("EXEC SCANNER CONNECT node 127.0.0.1 port \"USB1\" option 0: OK")));
    EXPECT_EQ(d->connectStatus(), DeviceObject::kStatusConnectedHere);
    EXPECT_TRUE(c->hasDeviceHeldByThisMac());
    // The appliance hears that the device is still used.
    EXPECT_TRUE(sim.waitForOutput(QStringLiteral("127.0.0.2: keep-alive from 127.0.0.1"), 20000));
    EXPECT_TRUE(sim.output().contains("ports USB1 at"));

    EXPECT_TRUE(c->connections().disconnectDevice(d, false));
    EXPECT_TRUE(sim.waitForOutput(QStringLiteral("EXEC SCANNER DISCONNECT node 127.0.0.1 port \"USB1\"")));
    EXPECT_EQ(d->connectStatus(), DeviceObject::kStatusFree);
    EXPECT_FALSE(c->hasDeviceHeldByThisMac());
    release();
    EXPECT_TRUE(Alerts::shown().isEmpty());

    // And hears no more once it is released: the sender goes on making passes (one a scaled
    // second, a keep-alive every eight) without sending.
    EXPECT_TRUE(c->m_qnKeepAlive->jobs().isEmpty());
    const int passes = c->m_qnKeepAlive->passes();
    ASSERT_TRUE(waitUntil([&] { return c->m_qnKeepAlive->passes() >= passes + 2; }, 20000));
    const qsizetype mark = sim.output().size();
    ASSERT_TRUE(waitUntil([&] { return c->m_qnKeepAlive->passes() >= passes + 12; }, 30000));
    EXPECT_FALSE(sim.output().mid(mark).contains("keep-alive from 127.0.0.1"));
}

// When this computer's USB registry cannot be read, whether a program uses a disk is not known:
// the user is told so and decides, instead of being told to close programs that may not exist.
TEST_F(ConnectE2E, ADiskWhoseUseCannotBeToldIsReleasedWhenTheUserSays)
{
    JsonUsbRegistry unreadable;
    ASSERT_TRUE(unreadable.load(R"({ "unreadable": true })"));
    UsbRegistry::setShared(&unreadable);
    auto d = takeDevice(DeviceObject::kStatusFree, QStringLiteral("USB4"));
    ASSERT_TRUE(d) << sim.output().constData();
    ASSERT_TRUE(c->connections().connectDeviceEx(d, false, false));
    ASSERT_EQ(d->connectStatus(), DeviceObject::kStatusConnectedHere);
    const QString question = Strings::format(Strings::localized(QStringLiteral("MESSAGE_USE_UNKNOWN")), {d->displayName()});

    // Cancel: nothing is released.
    Alerts::clearShown();
    Alerts::setNextAnswer(Alerts::AlertAlternateReturn);
    EXPECT_FALSE(c->connections().disconnectDevice(d, false));
    ASSERT_FALSE(Alerts::shown().isEmpty());
    EXPECT_EQ(Alerts::shown().first().message, question);
    EXPECT_EQ(Alerts::shown().first().buttons.value(0), Strings::localized(QStringLiteral("BUTTON_RELEASE")));
    // The user's answer is no failure to report.
    EXPECT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(d->connectStatus(), DeviceObject::kStatusConnectedHere);
    EXPECT_FALSE(sim.output().contains("EXEC SCANNER DISCONNECT node 127.0.0.1 port \"USB4\""));

    // Release: the disk goes.
    Alerts::clearShown();
    EXPECT_TRUE(c->connections().disconnectDevice(d, false));
    EXPECT_TRUE(sim.waitForOutput(QStringLiteral("EXEC SCANNER DISCONNECT node 127.0.0.1 port \"USB4\"")));
    EXPECT_EQ(d->connectStatus(), DeviceObject::kStatusFree);
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(Alerts::shown().first().message, question);
    release();
    UsbRegistry::setShared(nullptr);
}

TEST_F(ConnectE2E, AStaleDriverRecordIsClosedBeforeConnecting)
{
    auto d = takeDevice(DeviceObject::kStatusFree);
    ASSERT_TRUE(d) << sim.output().constData();
    // A record left behind in a state that is neither connected nor free.
    ASSERT_TRUE(DriverSimClient::setState(0x7F000002, "H1M0", 1, driverSocket));
    EXPECT_TRUE(c->connections().connectDeviceEx(d, false, false));
    release();
    EXPECT_EQ(d->connectStatus(), DeviceObject::kStatusConnectedHere);
    const QByteArray log = driver.output();
    const qsizetype closed = log.indexOf("close 127.0.0.2 H1M0");
    ASSERT_GE(closed, 0) << log.constData();
    EXPECT_GT(log.indexOf("attach 127.0.0.2 H1M0", closed), closed) << log.constData();
    EXPECT_TRUE(Alerts::shown().isEmpty());
}

TEST_F(ConnectE2E, ARefusedSecondInterfaceReleasesBoth)
{
    const SimControlClient sc(control);
    ASSERT_TRUE(sc.ok("fault 127.0.0.2 refuse on EXEC SCANNER CONNECT:USB3"));
    auto d = takeDevice(DeviceObject::kStatusFree, QStringLiteral("USB2"));
    ASSERT_TRUE(d) << sim.output().constData();
    ASSERT_EQ(d->usbPorts().size(), 2);
    EXPECT_FALSE(c->connections().connectDeviceEx(d, false, false));
    release();
    const QByteArray log = sim.output();
    const qsizetype refused = log.indexOf("EXEC SCANNER CONNECT node 127.0.0.1 port \"USB3\" option 0: NG (refusal fault)");
    ASSERT_GE(refused, 0) << log.constData();
    EXPECT_TRUE(log.contains("EXEC SCANNER CONNECT node 127.0.0.1 port \"USB2\" option 0: OK"));
    EXPECT_GT(log.indexOf("EXEC SCANNER DISCONNECT node 127.0.0.1 port \"USB2\": OK", refused), refused);
    EXPECT_GT(log.indexOf("EXEC SCANNER DISCONNECT node 127.0.0.1 port \"USB3\": OK", refused), refused);
    EXPECT_NE(d->connectStatus(), DeviceObject::kStatusConnectedHere);
    EXPECT_FALSE(driver.output().contains("attach 127.0.0.2 H2M1"));
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(Alerts::shown().first().message,
              Strings::format(Strings::localized(QStringLiteral("MESSAGE_MESSAGE18")), {d->displayName()}));
}

// Unplugged from the appliance before its release: nothing is left to release there, the driver's
// record closes and no alert tells the user to close programs.
TEST_F(ConnectE2E, ADeviceUnpluggedBeforeItsReleaseCountsAsReleased)
{
    const SimControlClient sc(control);
    auto d = takeDevice(DeviceObject::kStatusFree);
    ASSERT_TRUE(d) << sim.output().constData();
    ASSERT_TRUE(c->connections().connectDeviceEx(d, false, false));
    ASSERT_EQ(d->connectStatus(), DeviceObject::kStatusConnectedHere);
    ASSERT_TRUE(sc.ok("unplug 127.0.0.2 USB1"));
    Alerts::clearShown();
    EXPECT_TRUE(c->connections().disconnectDevice(d, false));
    release();
    EXPECT_TRUE(Alerts::shown().isEmpty());
    EXPECT_TRUE(driver.waitForOutput(QStringLiteral("close 127.0.0.2")));
    EXPECT_FALSE(sim.output().contains("EXEC SCANNER DISCONNECT node 127.0.0.1 port \"USB1\""));
    EXPECT_FALSE(c->hasDeviceHeldByThisMac());
}

TEST_F(ConnectE2E, ADeviceHeldElsewhereFailsWithoutReleasingIt)
{
    const SimControlClient sc(control);
    auto d = takeDevice(DeviceObject::kStatusFree);
    ASSERT_TRUE(d) << sim.output().constData();
    ASSERT_TRUE(sc.ok("holder 127.0.0.2 USB1 127.0.0.50"));
    EXPECT_FALSE(c->connections().connectDeviceEx(d, false, false));
    release();
    EXPECT_FALSE(sim.output().contains("EXEC SCANNER DISCONNECT"));
    EXPECT_FALSE(sim.output().contains("EXEC SCANNER CONNECT"));
    EXPECT_EQ(Alerts::shown().size(), 1);
}

TEST_F(ConnectE2E, TheMenuConnectsAndTheTabsButtonsReleaseAndAsk)
{
    auto d = waitForDevice(DeviceObject::kStatusFree);
    ASSERT_TRUE(d) << sim.output().constData();
    c->mainWindow()->show();
    QAction* connect = menuItem(d->displayName(), "MENU_CONNECT");
    ASSERT_TRUE(connect);
    // Each click runs at once, or as soon as a refresh pass holding the flag now lets go.
    connect->trigger();
    EXPECT_TRUE(statusBecomes(d, DeviceObject::kStatusConnectedHere));
    EXPECT_TRUE(sim.waitForOutput(QStringLiteral("EXEC SCANNER CONNECT node 127.0.0.1 port \"USB1\" option 0: OK")));
    EXPECT_TRUE(busyFlagFreed());

    // A declined confirmation sends nothing; its box, ticked, stops the question for good.
    c->m_optionState.DisplayWarningMessage = 1;
    ASSERT_TRUE(selectRow(d->displayName()));
    answerConfirmation(false, false);
    QTest::mouseClick(c->connections().deviceListTab()->disconnectButton(), Qt::LeftButton);
    EXPECT_TRUE(MainThread::wait([&] { return !confirmText.isEmpty(); }, 20, 20000));
    EXPECT_TRUE(busyFlagFreed());
    EXPECT_EQ(d->connectStatus(), DeviceObject::kStatusConnectedHere);
    EXPECT_FALSE(sim.output().contains("EXEC SCANNER DISCONNECT"));
    EXPECT_TRUE(confirmText.contains(d->displayName()));

    ASSERT_TRUE(selectRow(d->displayName()));
    answerConfirmation(true, true);
    QTest::mouseClick(c->connections().deviceListTab()->disconnectButton(), Qt::LeftButton);
    EXPECT_TRUE(statusBecomes(d, DeviceObject::kStatusFree));
    EXPECT_TRUE(busyFlagFreed());
    EXPECT_TRUE(sim.waitForOutput(QStringLiteral("EXEC SCANNER DISCONNECT node 127.0.0.1 port \"USB1\"")));
    EXPECT_EQ(c->m_optionState.DisplayWarningMessage, 0);
    EXPECT_EQ(readConfiguration().value(QStringLiteral("Hide Disconnect Message")), QVariant(0));

    // Connect again from the tab's button, then Request on a device not held elsewhere
    // explains.
    ASSERT_TRUE(selectRow(d->displayName()));
    QTest::mouseClick(c->connections().deviceListTab()->connectButton(), Qt::LeftButton);
    EXPECT_TRUE(statusBecomes(d, DeviceObject::kStatusConnectedHere));
    EXPECT_TRUE(busyFlagFreed());
    Alerts::clearShown();
    c->statusBar().RequestUseFromMenu();
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(Alerts::shown().first().message, Strings::localized(QStringLiteral("MESSAGE_MESSAGE31")));
    EXPECT_TRUE(busyFlagFreed());
}

TEST_F(ConnectE2E, TheDevicesProgramRunsAfterConnectingAndItsEndReleasesIt)
{
    const QString bin = root.path() + QStringLiteral("/bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    QFile::setPermissions(bin, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                   | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                   | QFileDevice::ExeOther);
    const QString program = bin + QStringLiteral("/ombrel-scan-tool");
    ASSERT_TRUE(writeTestFile(program, "#!/bin/sh\ntouch \"$0.ran\"\nwhile [ ! -e \"$0.quit\" ]; do sleep 0.05; done\n"));
    QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    root.setEnv("PATH", bin + QStringLiteral(":") + qEnvironmentVariable("PATH"));

    auto d = takeDevice(DeviceObject::kStatusFree);
    ASSERT_TRUE(d) << sim.output().constData();
    d->setAutoApplicationLaunch(true);
    d->setAutoApplicationLaunchPath(QStringLiteral("/somewhere/else/ombrel-scan-tool"));
    d->setAutoDisconnectWhenAppTerminate(true);
    EXPECT_TRUE(c->connections().connectDeviceEx(d, true, true));
    release();
    ASSERT_TRUE(MainThread::wait([&] { return QFile::exists(program + QStringLiteral(".ran")); }, 20, 10000));
    EXPECT_TRUE(Workspace::shared().isApplicationRunning(QStringLiteral("ombrel-scan-tool")));
    EXPECT_FALSE(c->connections().connectWindow()->isVisible());
    {
        // Running already: not started twice.
        LogCapture already;
        EXPECT_FALSE(c->connections().launchApplication(d));
        EXPECT_TRUE(already.contains(QStringLiteral("Application want to launch is already launched")));
    }

    ASSERT_TRUE(writeTestFile(program + QStringLiteral(".quit"), ""));
    EXPECT_TRUE(MainThread::wait([&] { return d->connectStatus() == DeviceObject::kStatusFree; }, 20, 20000));
    EXPECT_TRUE(sim.output().contains("EXEC SCANNER DISCONNECT"));

    // Not from a folder others can write.
    QFile::remove(program + QStringLiteral(".ran"));
    QFile::remove(program + QStringLiteral(".quit"));
    QFile::setPermissions(bin, QFileDevice::Permissions(0x7777));
    LogCapture log;
    ASSERT_TRUE(takeDevice(DeviceObject::kStatusFree));
    EXPECT_TRUE(c->connections().connectDeviceEx(d, false, true));
    release();
    EXPECT_TRUE(log.contains(QStringLiteral("Not starting")));
    EXPECT_FALSE(Workspace::shared().isApplicationRunning(QStringLiteral("ombrel-scan-tool")));
}

TEST_F(ConnectE2E, ProgressAndConfirmationWindowsOverTheMainWindow)
{
    auto d = waitForDevice(DeviceObject::kStatusFree);
    ASSERT_TRUE(d) << sim.output().constData();
    c->mainWindow()->resize(640, 460);
    c->mainWindow()->show();
    c->connections().deviceListTab()->reloadFromController();
    const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
    QDir().mkpath(folder);
    // The main window with a window drawn over it where the desktop would show it.
    auto shoot = [&](QWidget* over, const QString& name) {
        QPixmap shot = c->mainWindow()->grab();
        QPainter p(&shot);
        p.drawPixmap(over->pos() - c->mainWindow()->pos(), over->grab());
        p.end();
        EXPECT_TRUE(shot.save(folder + QStringLiteral("/") + name, "PNG"));
    };

    c->connections().connectWindowOpen(d->displayName(), false);
    ASSERT_TRUE(c->connections().connectWindow()->isVisible());
    EXPECT_TRUE(c->connections().connectWindow()->text().contains(d->displayName()));
    EXPECT_TRUE(c->mainWindow()->hasChildWindow());
    shoot(c->connections().connectWindow(), QStringLiteral("connect-progress.png"));
    c->connections().connectWindowClose();
    EXPECT_FALSE(c->connections().connectWindow()->isVisible());
    EXPECT_FALSE(c->mainWindow()->hasChildWindow());

    auto* timer = new QTimer(c->mainWindow());
    QObject::connect(timer, &QTimer::timeout, timer, [&, timer] {
        MessageWindow* w = c->connections().confirmWindow();
        if (!w || !w->isVisible())
            return;
        timer->deleteLater();
        shoot(w, QStringLiteral("connect-confirm.png"));
        w->cancelButton()->click();
    });
    timer->start(10);
    EXPECT_FALSE(c->connections().OpenMessageWindow(QStringLiteral("Do you want to disconnect \"%1\" from this computer?").arg(d->displayName())));
}

TEST_F(ConnectE2E, ThePrinterOfferConnectsAndReleasesAPrinterThatGivesNoURI)
{
    FakePrintSystem printers;
    PrintSystem::setShared(&printers);
    RecordingWorkspace workspace;
    auto d = takeDevice(DeviceObject::kStatusFree);
    ASSERT_TRUE(d) << sim.output().constData();
    c->mainWindow()->resize(640, 460);
    c->mainWindow()->show();
    c->connections().deviceListTab()->reloadFromController();

    // Later: connected for print jobs only; tomorrow.
    Alerts::setNextAnswer(Alerts::AlertOtherReturn);
    c->connections().procPrinterDriverAutoSetup(d);
    EXPECT_FALSE(d->autoConfigReminder().isEmpty());
    EXPECT_FALSE(sim.output().contains("EXEC SCANNER CONNECT"));

    // Yes, for a printer whose URI cannot be read here (the driver has no USB registry): connected
    // for a moment, then released at once with a message and the reminder set again; neither the
    // printer settings nor a wait window that could never end.
    d->clearAutoConfigReminder();
    Alerts::clearShown();
    Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
    c->connections().procPrinterDriverAutoSetup(d);
    release();
    EXPECT_EQ(workspace.printerSettingsOpened, 0);
    EXPECT_FALSE(c->connections().waitDriverWindow() && c->connections().waitDriverWindow()->isVisible());
    EXPECT_TRUE(sim.output().contains("EXEC SCANNER CONNECT"));
    EXPECT_TRUE(sim.waitForOutput(QStringLiteral("EXEC SCANNER DISCONNECT")));
    EXPECT_EQ(d->connectStatus(), DeviceObject::kStatusFree);
    EXPECT_FALSE(d->autoConfigReminder().isEmpty());
    EXPECT_TRUE(d->printerURI().isEmpty());
    ASSERT_EQ(Alerts::shown().size(), 2);
    EXPECT_EQ(Alerts::shown().last().message,
              Strings::format(Strings::localized(QStringLiteral("PRINTER_URI_ERR")), {d->displayName()}));

    // No: never offered again.
    Alerts::setNextAnswer(Alerts::AlertAlternateReturn);
    c->connections().procPrinterDriverAutoSetup(d);
    EXPECT_EQ(d->connectAction(), DeviceObject::kConnectOnRequest);
    PrintSystem::setShared(nullptr);
}
