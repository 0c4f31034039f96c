// End to end: a device held by another computer is asked for. The other computer is the real
// control center on 127.0.0.20 with a root and driver of its own, or a test socket playing an
// older one; this computer is an in-process control center on 127.0.0.1. Both share one
// simulated appliance, which attaches each computer's interfaces on that computer's driver.
#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Configuration.h"
#include "DeviceConnections.h"
#include "DeviceListController.h"
#include "DeviceListTab.h"
#include "DeviceListView.h"
#include "LogCapture.h"
#include "Loopback.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "NetInterfaces.h"
#include "NotificationCenter.h"
#include "RequestUseLegacy.h"
#include "RequestUseNegotiator.h"
#include "RequestUsePeer.h"
#include "RequestUseWindow.h"
#include "SimControlClient.h"
#include "StatusItem.h"
#include "Strings.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <QDir>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace RequestUseTest;

namespace {

// The first octet sits in the highest byte: 0x7F is 127 and 0x14 is 20. The tests compare this
// number with a device's connectedIp() and bind the older computer's peer to it.
constexpr uint32_t kOther = 0x7F000014; // 127.0.0.20

// Overrides nothing, so these tests run Controller as it is, refresh passes and driver channel
// included. The negotiation tests' RequestController replaces both.
class RequestE2EController : public Controller
{
public:
};

// A test first calls startAppliance(), or startOtherComputer(), which calls it in turn, and then
// startThisComputer(). GTEST_SKIP and ASSERT_* return only from the function they stand in, so
// after the first helper each test body checks IsSkipped() and HasFatalFailure() itself before it
// goes on.
class RequestE2E : public ::testing::Test
{
protected:
    // The simulated appliance with one device of the given class; other computers' drivers too.
    void startAppliance(int usbClass, const char* holder, const QStringList& extraDrivers = {})
    {
        // Alias 20 is the other computer and alias 2 the appliance. Where the system lacks either,
        // the test is skipped rather than failed.
        QString problem;
        if (!loopbackAliasesUsable(20, 20, &problem) || !loopbackAliasesUsable(2, 2, &problem))
            GTEST_SKIP() << problem.toStdString();
        driverSocket = root.socketPath(QStringLiteral("driver.sock"));
        root.setEnv("OMBREL_DRIVER_SOCKET", driverSocket);
        ASSERT_TRUE(driver.start(QStringLiteral(DRIVER_SIM), {QStringLiteral("--socket"), driverSocket}));
        ASSERT_TRUE(driver.waitForOutput(QStringLiteral("listening"), 30000)) << driver.output().constData();

        const QString state = root.path() + QStringLiteral("/state.json");
        control = root.socketPath(QStringLiteral("control.sock"));
        ASSERT_TRUE(writeTestFile(state, QStringLiteral(R"({"appliances": [
            {"address": "127.0.0.2", "usbPorts": [
              {"port": "USB1", "device": "Desk Keys", "vid": 1452, "pid": 544, "location": "H1M0", "class": %1%2}]}]})")
                                             .arg(usbClass)
                                             .arg(holder ? QStringLiteral(", \"holder\": \"%1\"").arg(QLatin1String(holder))
                                                         : QString())
                                             .toUtf8()));
        // A driver socket is given as address=path, which pairs a computer with the driver its
        // interfaces are attached on.
        QStringList args = {QStringLiteral("--state"), state, QStringLiteral("--control"), control,
                            QStringLiteral("--driver-socket"), QStringLiteral("127.0.0.1=") + driverSocket};
        // Each further computer needs a --driver-socket flag of its own.
        for (const QString& d : extraDrivers)
            args << QStringLiteral("--driver-socket") << d;
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), args));
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
    }

    void startThisComputer()
    {
        // The string cache is cleared right after the path is set, so that texts loaded under an
        // earlier path are not reused.
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        Strings::clearCache();
        injectLoopbackNetwork();
        StatusItem::setAvailabilityOverride(false);
        // Alerts get their default answer, so none waits for a person. The list of shown alerts is
        // emptied so that a test can later check that its own run raised none.
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        Alerts::clearShown();
        // The settings are written before the controller is created, so it starts with the
        // 3-second refresh interval.
        ASSERT_TRUE(Configuration::checkPlists());
        ASSERT_TRUE(Configuration::updateConfiguration({{"Refresh Interval", 3}}));
        c = std::make_unique<RequestE2EController>();
        // An empty handler keeps the terminate() in TearDown from ending the test program.
        c->setTerminateHandler([](int) {});
        c->awakeFromNib();
        c->applicationDidFinishLaunching();
        // Notes each message this computer receives, in order of arrival. The observer is
        // registered under this, the key by which TearDown removes it.
        NotificationCenter::defaultCenter().addObserver(
            this, QString::fromLatin1(RequestUse::kReceivedNotification), [this](const Notification& n) {
                // Type 7 is the count-down and is noted with its count, so a count of 3 becomes
                // "7/3". Other types are noted by number alone, such as "3" for accepted, "4" for
                // refused and "5" for released.
                const uint type = n.userInfo.value(RequestUse::kKeyMessageType).toUInt();
                received << (type == 7 ? QStringLiteral("7/%1").arg(n.userInfo.value(RequestUse::kKeyCount).toUInt())
                                       : QString::number(type));
            });
    }

    void TearDown() override
    {
        // Removed first, because the callback writes to received and messages could still come in
        // while the controller shuts down.
        NotificationCenter::defaultCenter().removeObserver(this);
        // The controller does not exist when the test was skipped or a helper failed before
        // creating it.
        if (c)
            c->terminate();
        c.reset();
        // Stopped here, while the simulators it talks to still exist; those are members and go
        // with the fixture.
        other.stop(30000);
        // These overrides hold for the whole process, so they are taken back before another test
        // runs.
        Alerts::setAutomaticAnswer(std::nullopt);
        StatusItem::setAvailabilityOverride(std::nullopt);
        NetInterfaces::clearInjection();
        Bundle::setMainPath(QString());
    }

    // The other computer: the real control center on 127.0.0.20 with its own root and driver,
    // auto-connect on and a 3-second count-down. It connects the device on its first pass. busy:
    // its driver's registry has the device open.
    void startOtherComputer(int usbClass, bool busy)
    {
        // Its settings, in its own root.
        root.setEnv("OMBREL_ROOT", otherRoot.root());
        // Configuration works in the root that OMBREL_ROOT names at the moment of the call, so
        // these settings land in the other computer's root before its process starts. The
        // disconnect time of 3 is why its count-down opens with 7/3.
        ASSERT_TRUE(Configuration::checkPlists());
        ASSERT_TRUE(Configuration::updateConfiguration(
            {{"Refresh Interval", 3}, {"Auto Connect Default Enable", "1"}, {"Automatically Disconnect Time", 3}}));
        // Back to this computer's root, where startThisComputer() writes its own settings.
        root.setEnv("OMBREL_ROOT", root.root());
        const QString otherSocket = root.socketPath(QStringLiteral("other-driver.sock"));
        const QString registry = root.path() + QStringLiteral("/other-registry.json");
        const QString devices = root.path() + QStringLiteral("/other-devices.json");
        // H1M0 is the location the appliance gives the device, which ties this entry to it.
        // "exclusive" makes opening the interface fail, which is how the driver side of a busy
        // disk is played; "ok" lets it open.
        ASSERT_TRUE(writeTestFile(devices, QStringLiteral(R"({"H1M0": {"interfaces": [
            {"number": 0, "class": %1, "endpoints": 2, "open": "%2"}]}})")
                                               .arg(usbClass)
                                               .arg(busy ? "exclusive" : "ok")
                                               .toUtf8()));
        ASSERT_TRUE(otherDriver.start(QStringLiteral(DRIVER_SIM), {QStringLiteral("--socket"), otherSocket,
                                                                   QStringLiteral("--registry"), registry,
                                                                   QStringLiteral("--devices"), devices}));
        ASSERT_TRUE(otherDriver.waitForOutput(QStringLiteral("listening"), 30000));
        // No holder is given, so the device starts free and the other computer's auto-connect can
        // take it. The other driver already listens on the socket passed here.
        startAppliance(usbClass, nullptr, {QStringLiteral("127.0.0.20=") + otherSocket});
        if (IsSkipped() || HasFatalFailure())
            return;
        // The same file its driver was given as --registry, so the other control center looks at
        // the registry of its own driver.
        other.setEnv(QStringLiteral("OMBREL_USB_REGISTRY"), registry);

        for (const auto& [name, value] :
             {std::pair<const char*, QString>{"OMBREL_ROOT", otherRoot.root()},
              {"HOME", otherRoot.home()},
              {"XDG_CONFIG_HOME", otherRoot.home() + QStringLiteral("/.config")},
              {"XDG_CACHE_HOME", otherRoot.home() + QStringLiteral("/.cache")},
              {"XDG_DESKTOP_DIR", otherRoot.home() + QStringLiteral("/Desktop")},
              {"XDG_RUNTIME_DIR", otherRoot.path()},
              {"OMBREL_DRIVER_SOCKET", otherSocket},
              {"OMBREL_INTERFACES", QStringLiteral("ombrel-b,127.0.0.20,255.0.0.0,127.255.255.255")},
              {"QT_QPA_PLATFORM", QStringLiteral("offscreen")}})
            other.setEnv(QString::fromLatin1(name), value);
        // The helper returns once the appliance has logged the connect, so this computer's first
        // refresh already finds the device held elsewhere.
        ASSERT_TRUE(other.start(QStringLiteral(CONTROLCENTER_PROGRAM)));
        // It connects the device on its first pass.
        ASSERT_TRUE(simSaid(QStringLiteral(" CONNECT node 127.0.0.20 port \"USB1\" option 0: OK")))
            << sim.output().constData() << other.output().constData();
    }

    void screenshot(const char* name)
    {
        // The folder is created when needed. A picture that can't be saved fails the test without
        // ending it, since the checks after it don't depend on it.
        const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
        QDir().mkpath(folder);
        EXPECT_TRUE(c->requestUseNegotiator().requestExWindow()->grab().save(folder + QLatin1Char('/') + QLatin1String(name)));
    }

    // The live device once a refresh pass gave it status; none after the bound.
    std::shared_ptr<DeviceObject> deviceWithStatus(uint8_t status, int boundMs = 30000)
    {
        std::shared_ptr<DeviceObject> found;
        pumpUntil(
            [&] {
                // The list is read anew on each try, because refresh passes keep changing it while
                // events are pumped. The shared pointer keeps the found device alive after that.
                for (const auto& d : c->deviceListData()->devices())
                    if (d->portName() == QStringLiteral("USB1") && d->connectStatus() == status)
                        found = d;
                return found != nullptr;
            },
            boundMs);
        return found;
    }

    bool simSaid(const QString& line, int boundMs = 30000)
    {
        // Searches the whole output so far, so a line logged before the call counts as well.
        // Callers looking for a connect start with a space, because "CONNECT node" on its own also
        // occurs inside "DISCONNECT node".
        return pumpUntil([&] { return sim.output().contains(line.toUtf8()); }, boundMs);
    }

    // Declared first: the other computer's root outlives this computer's.
    TempRoot otherRoot;
    TempRoot root;
    TestProcess driver;
    TestProcess otherDriver;
    TestProcess sim;
    TestProcess other;
    // Filled in by startAppliance(); a test can change the appliance's state through this socket
    // while it runs.
    QString control;
    QString driverSocket;
    std::unique_ptr<RequestE2EController> c;
    QStringList received;
};

} // namespace

// The other computer holds a keyboard; asked, it counts down, releases it and says so, and this
// computer connects it.
TEST_F(RequestE2E, TheOtherComputerCountsDownReleasesAndThisOneConnects)
{
    // Class 3 is USB's human-interface class, and the other driver lets its interface open, so
    // nothing stands against the release.
    startOtherComputer(3, false);
    if (IsSkipped() || HasFatalFailure())
        return;
    startThisComputer();
    const auto d = deviceWithStatus(DeviceObject::kStatusConnectedElsewhere);
    ASSERT_TRUE(d) << sim.output().constData();
    EXPECT_EQ(d->connectedIp(), kOther);

    // The row, then Request.
    DeviceListTab* tab = c->connections().deviceListTab();
    // The device list and the table are brought up to date separately, so the test waits for the
    // row itself before clicking on it.
    ASSERT_TRUE(pumpUntil([&] {
        const QList<DeviceListEntry> rows = tab->entries();
        const auto shown = rows.size() == 1 ? deviceOf(rows.first()) : nullptr;
        return shown && shown->connectStatus() == DeviceObject::kStatusConnectedElsewhere;
    }));
    DeviceListView* table = tab->tableView();
    // A real click on the middle of the row selects it, and the selection is what enables the
    // Request button.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                      table->visualRect(table->deviceModel()->index(0, 0)).center());
    ASSERT_TRUE(pumpUntil([&] { return tab->requestButton()->isEnabled(); }));
    tab->requestButton()->click();
    ASSERT_TRUE(c->requestUseNegotiator().requestUseInProgress());
    ASSERT_TRUE(pumpUntil([&] { return !received.isEmpty(); }, 30000)) << other.output().constData();
    ASSERT_EQ(received.first(), "7/3") << other.output().constData();
    screenshot("request-e2e-requester-waiting.png");
    ASSERT_TRUE(pumpUntil([&] { return received.contains("5"); }, 30000))
        << received.join(' ').toStdString() << other.output().constData();
    // The configured 3 seconds give four counts, 3 down to 0; then come accepted and released.
    // Comparing the whole list also rules out repeated or additional messages.
    EXPECT_EQ(received, (QStringList{"7/3", "7/2", "7/1", "7/0", "3", "5"}));
    ASSERT_TRUE(simSaid(QStringLiteral(" CONNECT node 127.0.0.1 port \"USB1\" option 0: OK")));
    const QByteArray log = sim.output();
    // indexOf gives -1 when the text is not there, and -1 would pass the "earlier than" check
    // below, so the release must first be shown to exist.
    const qsizetype released = log.indexOf("DISCONNECT node 127.0.0.20");
    ASSERT_GE(released, 0);
    EXPECT_LT(released, log.indexOf(" CONNECT node 127.0.0.1"));
    EXPECT_FALSE(c->requestUseNegotiator().requestExWindow()->isVisible());
    EXPECT_FALSE(c->requestUseNegotiator().requestUseInProgress());

    // This computer's next pass finds it held here.
    EXPECT_TRUE(deviceWithStatus(DeviceObject::kStatusConnectedHere));
    EXPECT_TRUE(Alerts::shown().isEmpty());
}

// An older computer that never answers gets exactly one legacy packet; the window closes once the
// device is free.
TEST_F(RequestE2E, AnOlderHolderGetsOnePacketAndTheWindowClosesWhenTheDeviceIsFree)
{
    startAppliance(255, "127.0.0.20");
    if (IsSkipped() || HasFatalFailure())
        return;
    // Listens on the older port alone and answers nothing, so the newer request goes without a
    // reply and the fallback has to follow.
    Peer older(kOther, RequestUseLegacy::kPort);
    ASSERT_TRUE(older.ok());
    startThisComputer();
    const auto d = deviceWithStatus(DeviceObject::kStatusConnectedElsewhere);
    ASSERT_TRUE(d) << sim.output().constData();

    LogCapture log;
    ASSERT_TRUE(c->requestUseNegotiator().sendRequestUse(d));
    // This test runs on real time, so the bound leaves ample room for the fallback's delay.
    ASSERT_TRUE(older.waitFor(1, 20000));
    const QByteArray packet = older.got().first();
    // 144 fixed bytes, then the location "H1M0" with its closing zero, 149 in all.
    ASSERT_EQ(packet.size(), 144 + 5);
    // The length is passed explicitly because the data holds a zero byte, at which a plain C
    // string would end.
    EXPECT_EQ(packet.left(4), QByteArray("\x91\x08\x01\x00", 4));
    EXPECT_EQ(packet.mid(69, 65), QByteArray("Desk Keys").leftJustified(65, '\0'));
    // Vendor and product id, low byte first: 1452 is 0x05AC and 544 is 0x0220.
    EXPECT_EQ(packet.mid(140, 4), QByteArray("\xac\x05\x20\x02", 4));
    EXPECT_EQ(packet.mid(144), QByteArray("H1M0\0", 5));
    EXPECT_TRUE(log.contains("Request Use Again - send legacy Request"));
    EXPECT_TRUE(c->requestUseNegotiator().requestExWindow()->isVisible());

    const SimControlClient sc(control);
    // Holder 0 frees the port on the appliance. No message tells this computer, so the window can
    // close only from what the appliance reports.
    ASSERT_TRUE(sc.ok("holder 127.0.0.2 USB1 0"));
    EXPECT_TRUE(pumpUntil([&] { return !c->requestUseNegotiator().requestExWindow()->isVisible(); }, 30000));
    EXPECT_FALSE(c->requestUseNegotiator().requestUseInProgress());
    EXPECT_EQ(older.got().size(), 1);
}

// An older computer asks for a device this computer holds: one window for two packets, YES
// releases it, and nothing goes back.
TEST_F(RequestE2E, AnOlderComputersPacketOpensTheWindowOnceAndYesReleases)
{
    startAppliance(255, nullptr);
    if (IsSkipped() || HasFatalFailure())
        return;
    startThisComputer();
    auto d = deviceWithStatus(DeviceObject::kStatusFree);
    ASSERT_TRUE(d) << sim.output().constData();
    // The busy flag is taken before connecting by hand and cleared after it, so the connect
    // doesn't overlap other work that takes the flag.
    ASSERT_TRUE(pumpUntil([&] { return c->busyFlag().tryTake(); }, 20000));
    EXPECT_TRUE(c->connections().connectDeviceEx(d, false, false));
    c->busyFlag().clear();
    ASSERT_TRUE(simSaid(QStringLiteral(" CONNECT node 127.0.0.1 port \"USB1\" option 0: OK")));

    LogCapture log;
    // Port 0 lets the system choose a free one. An answer to the packets would come back to this
    // socket, which the last check finds empty.
    Peer older(kOther, 0);
    // Built from this computer's own device object, so its fields match the listed device.
    const QByteArray packet = RequestUseLegacy::packet(*d, QStringLiteral("old-mac"));
    older.send(packet, RequestUseLegacy::kPort);
    older.send(packet, RequestUseLegacy::kPort);
    RequestUseWindow* window = c->requestUseNegotiator().requestWindow();
    ASSERT_TRUE(pumpUntil([&] { return window->isVisible(); }));
    // Gives the second packet time to be handled; counting earlier could miss a second window.
    settle();
    EXPECT_EQ(log.lines().filter("Start request use window thread").size(), 1);
    EXPECT_EQ(window->host(), "old-mac");

    window->yesButton()->click();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(simSaid(QStringLiteral("DISCONNECT node 127.0.0.1 port \"USB1\"")));
    EXPECT_TRUE(deviceWithStatus(DeviceObject::kStatusFree));
    EXPECT_TRUE(older.got().isEmpty());
}

// A disk the other computer has open is refused at the end of the count-down: nothing changes
// hands.
TEST_F(RequestE2E, ABusyDiskIsRefused)
{
    // Class 8 is mass storage; true makes its interface open exclusively in the other driver.
    startOtherComputer(8, true);
    if (IsSkipped() || HasFatalFailure())
        return;
    startThisComputer();
    const auto d = deviceWithStatus(DeviceObject::kStatusConnectedElsewhere);
    ASSERT_TRUE(d) << sim.output().constData();

    ASSERT_TRUE(c->requestUseNegotiator().sendRequestUse(d));
    ASSERT_TRUE(pumpUntil([&] { return received.contains("4"); }, 30000))
        << received.join(' ').toStdString() << other.output().constData();
    // The count runs to 0 as for a free device, but 4 follows directly: no 3 was sent, so the
    // release wasn't even begun.
    EXPECT_EQ(received, (QStringList{"7/3", "7/2", "7/1", "7/0", "4"}));
    // Refused for the open interface, not for a registry it could not read (its log line may
    // reach this process's pipe after its answer).
    EXPECT_TRUE(other.waitForOutput(QStringLiteral("kIOReturnExclusive"))) << other.output().constData();
    EXPECT_EQ(c->requestUseNegotiator().requestExWindow()->mode(), RequestUseWindow::kModeOver);
    screenshot("request-e2e-requester-refused.png");
    EXPECT_FALSE(c->requestUseNegotiator().requestUseInProgress());
    // The text carries no address, so it rules out a release by either computer.
    EXPECT_FALSE(sim.output().contains("DISCONNECT"));
    EXPECT_EQ(d->connectStatus(), DeviceObject::kStatusConnectedElsewhere);
    // A refusal leaves the window open in its final mode, where the Yes button closes it.
    c->requestUseNegotiator().requestExWindow()->yesButton()->click();
    EXPECT_FALSE(c->requestUseNegotiator().requestExWindow()->isVisible());
}
