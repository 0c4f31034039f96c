// End to end: the settings window of an in-process control center against two simulated
// appliances: the device-search switch and the broadcast-address list.
#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Configuration.h"
#include "Loopback.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "NetInterfaces.h"
#include "SettingsPanel.h"
#include "SettingWindow.h"
#include "StatusItem.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class E2EController : public Controller
{
public:
};

// SetUp starts two child processes, the driver simulator and the appliance simulator, but no
// controller: a test first decides which network interfaces exist and then calls start(), so the
// first discovery already sees them.
class SettingsE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString problem;
        if (!loopbackAliasesUsable(2, 3, &problem))
            GTEST_SKIP() << problem.toStdString();
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        const QString driverSocket = root.socketPath(QStringLiteral("driver.sock"));
        // Set before start() builds the controller, so that it finds the simulated driver's socket
        // rather than a real one.
        root.setEnv("OMBREL_DRIVER_SOCKET", driverSocket);
        ASSERT_TRUE(driver.start(QStringLiteral(DRIVER_SIM), {QStringLiteral("--socket"), driverSocket}));
        ASSERT_TRUE(driver.waitForOutput(QStringLiteral("listening"), 30000)) << driver.output().constData();
        const QString state = root.path() + QStringLiteral("/state.json");
        ASSERT_TRUE(writeTestFile(state, R"({"appliances": [
            {"address": "127.0.0.2", "usbPorts": [
              {"port": "USB1", "device": "Laser Printer", "vid": 1208, "pid": 4660, "location": "H1M0", "class": 7}]},
            {"address": "127.0.0.3", "usbPorts": [
              {"port": "USB1", "device": "Scanner", "vid": 1000, "pid": 2000, "location": "H1M0", "class": 255}]}]})"));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state, QStringLiteral("--no-driver")}));
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
        StatusItem::setAvailabilityOverride(false);
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        ASSERT_TRUE(Configuration::checkPlists());
        // A short interval, and the lowest the settings window accepts, because the first test has
        // to see repeated refreshes within the bound of waitFor().
        ASSERT_TRUE(Configuration::updateConfiguration({{"Refresh Interval", 3}}));
    }

    void start()
    {
        c = std::make_unique<E2EController>();
        // An empty handler, so that terminate() in TearDown does not end the test process itself.
        c->setTerminateHandler([](int) {});
        c->awakeFromNib();
        c->applicationDidFinishLaunching();
    }

    void TearDown() override
    {
        // TearDown also runs after a skip or a failed SetUp, when start() was never reached and c
        // is still null.
        if (c)
            c->terminate();
        // The controller goes before the overrides below are withdrawn, so it never runs with the
        // real interfaces or the real status item.
        c.reset();
        Alerts::setAutomaticAnswer(std::nullopt);
        StatusItem::setAvailabilityOverride(std::nullopt);
        NetInterfaces::clearInjection();
        Bundle::setMainPath(QString());
    }

    // Returns false once boundMs has passed. The main thread's work goes on during the wait; the
    // window opening and the refreshes awaited here depend on that.
    bool waitFor(const std::function<bool()>& predicate, int boundMs = 20000)
    {
        return MainThread::wait(predicate, 20, boundMs);
    }

    int appliancesShown()
    {
        // Only the number leaves the callback, as the lists are to be used inside withServers().
        int count = 0;
        c->refreshCycle().withServers([&count](ServerList& shown, ServerList&) { count = int(shown.size()); });
        return count;
    }

    // The result also serves as the row of SettingHubList, so it holds only until the list is
    // sorted or filled again; -1 means the address is not listed.
    int rowOf(uint32_t address)
    {
        const QList<ServerObject> rows = c->settings().settingServerRows();
        for (int i = 0; i < rows.size(); ++i)
            if (rows[i].ipAddress() == address)
                return i;
        return -1;
    }

    // Members are destroyed in reverse order, so the folder with the socket and the state file
    // outlives both child processes.
    TempRoot root;
    TestProcess driver;
    TestProcess sim;
    std::unique_ptr<E2EController> c;
};

} // namespace

TEST_F(SettingsE2E, AnApplianceSwitchedOffIsNoLongerAskedForItsDevices)
{
    injectLoopbackNetwork();
    start();
    // Both appliances must be known before the window opens, or there would be no row to untick.
    ASSERT_TRUE(waitFor([this] { return appliancesShown() == 2; })) << sim.output().constData();

    // Opened as soon as a refresh pass now running gives the busy flag back.
    c->settings().openSettingWindow(QStringLiteral("ConnectedHubs"));
    SettingWindow* w = c->settings().settingWindow();
    ASSERT_TRUE(waitFor([w] { return w->isVisible(); }));
    const int row = rowOf(loopbackAddress(3));
    ASSERT_GE(row, 0);
    w->SettingHubList->item(row, 0)->setCheckState(Qt::Unchecked);
    QTest::mouseClick(w->SettingOK, Qt::LeftButton);

    QVariantList saved;
    ASSERT_TRUE(Configuration::loadServersFile(&saved));
    // Stays false if the appliance is missing from the file, so a lost record fails the test as
    // well as a switch still on.
    bool off = false;
    for (const auto& s : RefreshCycle::initServerFileArray(saved))
        if (s->ipAddress() == loopbackAddress(3))
            off = !s->isDeviceSearchEnable();
    EXPECT_TRUE(off);

    // From here on only the other appliance is asked for its device list.
    const QByteArray mark = sim.output();
    const auto asked = [&](const char* who) {
        return sim.output().mid(mark.size()).count(QByteArray(who) + ": GET USB_DEVICE_LIST");
    };
    ASSERT_TRUE(waitFor([&] { return asked("127.0.0.2") >= 2; })) << sim.output().mid(mark.size()).constData();
    EXPECT_EQ(asked("127.0.0.3"), 0);
}

TEST_F(SettingsE2E, AnAddressOfTheBroadcastListFindsAnApplianceTheNetworkDoesNot)
{
    // This computer's only interface broadcasts to itself: discovery reaches neither appliance.
    NetInterface net;
    net.name = QStringLiteral("ombrel-test0");
    net.address = loopbackAddress(1);
    net.netmask = 0xFFFFFFFF;
    net.broadcast = loopbackAddress(1);
    net.up = net.loopback = net.canBroadcast = true;
    NetInterfaces::inject({net});
    start();

    c->settings().openSettingWindow(QStringLiteral("ConnectedHubs"));
    SettingWindow* w = c->settings().settingWindow();
    OptionWindow* o = c->settings().optionWindow();
    ASSERT_TRUE(waitFor([w] { return w->isVisible(); }));
    EXPECT_EQ(w->SettingHubList->rowCount(), 0);
    QTest::mouseClick(w->SettingHubOption, Qt::LeftButton);
    ASSERT_TRUE(o->isVisible());
    o->OptionBroadcastEnable->click();
    const QList<QLineEdit*> fields = {o->OptionIP1, o->OptionIP2, o->OptionIP3, o->OptionIP4};
    const QStringList octets = {"127", "0", "0", "3"};
    for (int i = 0; i < 4; ++i)
        QTest::keyClicks(fields[i], octets[i]);
    QTest::mouseClick(o->OptionAddressAddition, Qt::LeftButton);
    QTest::mouseClick(o->OptionOK, Qt::LeftButton);

    // Checked without waitFor(): the search has to be finished, and the rows filled, by the time
    // the click on OK returns.
    EXPECT_GE(rowOf(loopbackAddress(3)), 0) << sim.output().constData();
    EXPECT_LT(rowOf(loopbackAddress(2)), 0);
    EXPECT_TRUE(w->SettingOK->isEnabled());
    QTest::mouseClick(w->SettingOK, Qt::LeftButton);
}
