// End to end: an in-process control center keeps two simulated appliances and their devices
// current through its refresh thread, against the real simulator and simulated driver.
#include "Controller.h"

#include "Alerts.h"
#include "Configuration.h"
#include "DeviceListController.h"
#include "LogCapture.h"
#include "Loopback.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "NetInterfaces.h"
#include "PropertyList.h"
#include "SimControlClient.h"
#include "StatusBar.h"
#include "StatusItem.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "ZTLPassReplies.h"
#include "QNKRNXLibrary.h"

#include <QPushButton>
#include <QWidget>

#include "DeviceTabTestUtil.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace {

// The controller's hand-offs from the refresh cycle, counting the thread's looks at the child
// windows and the appliances it reports gone (those go no further).
class CountingDelegate : public RefreshCycleDelegate
{
public:
    explicit CountingDelegate(RefreshCycleDelegate& real) : real(real) {}
    std::atomic<int> removedNotes{0};
    std::atomic<int> childWindowAsks{0};
    void noteServerDidRemove(const ServerObject&) override { ++removedNotes; }
    bool hasMainWindowAChildWindow(bool ignoreRequestWindow) override
    {
        ++childWindowAsks;
        return real.hasMainWindowAChildWindow(ignoreRequestWindow);
    }
    void connectDevice(const std::shared_ptr<DeviceObject>& d) override { real.connectDevice(d); }
    bool canPrinterDriverAutoSetup(const std::shared_ptr<DeviceObject>& d) override
    {
        return real.canPrinterDriverAutoSetup(d);
    }
    void procPrinterDriverAutoSetup(const std::shared_ptr<DeviceObject>& d) override { real.procPrinterDriverAutoSetup(d); }
    void addQkaDevice(uint32_t address, const DeviceObject& d) override { real.addQkaDevice(address, d); }
    void removeQkaDevice(uint32_t address, const DeviceObject& d) override { real.removeQkaDevice(address, d); }
    void deviceUnpluggedWhileHeld(const std::shared_ptr<DeviceObject>& d) override { real.deviceUnpluggedWhileHeld(d); }
    void prepareVDNotifyApplication(const std::shared_ptr<DeviceObject>& d) override { real.prepareVDNotifyApplication(d); }
    void removeFromVDQueue(const std::shared_ptr<DeviceObject>& d) override { real.removeFromVDQueue(d); }
    void actionApplicationDock(int state) override { real.actionApplicationDock(state); }
    void resetMessageDrawerEpisode() override { real.resetMessageDrawerEpisode(); }
    void makeSystemMenu() override { real.makeSystemMenu(); }
    void changeMenuBarIcon() override { real.changeMenuBarIcon(); }
    void redrawDeviceListView() override { real.redrawDeviceListView(); }
    void retryPendingReleases(const std::function<bool(uint32_t)>& answered) override
    {
        real.retryPendingReleases(answered);
    }
    VolumeList availableVolumes() override { return real.availableVolumes(); }
    void handVolumesToPictureShare(const VolumeList& volumes) override { real.handVolumesToPictureShare(volumes); }

private:
    RefreshCycleDelegate& real;
};

class E2EController : public Controller
{
public:
    E2EController() : counts(refreshCycle().delegate()) { refreshCycle().setDelegate(counts); }
    // The thread must not outlive the counts.
    ~E2EController() override { refreshCycle().killRefreshIntervalThread(); }
    CountingDelegate counts;
};

class RefreshE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString problem;
        if (!loopbackAliasesUsable(2, 3, &problem))
            GTEST_SKIP() << problem.toStdString();
        ASSERT_TRUE(DeviceTabTest::startSimulators(root, driver, sim, R"({"appliances": [
            {"address": "127.0.0.2", "status": 2, "usbPorts": [
              {"port": "USB1", "device": "Pocket Disk", "vid": 2385, "pid": 5734, "location": "H1M0", "class": 8,
               "holder": "127.0.0.1"},
              {"port": "USB2", "device": "Laser Printer", "vid": 1208, "pid": 4660, "location": "H2M0", "class": 7}]},
            {"address": "127.0.0.3", "usbPorts": [
              {"port": "USB1", "device": "Scanner", "vid": 1000, "pid": 2000, "location": "H1M0", "class": 255}]}]})",
            &control, {QStringLiteral("--no-driver")}));

        injectLoopbackNetwork();
        StatusItem::setAvailabilityOverride(false);
        // A device held here makes the quit ask first.
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);

        ASSERT_TRUE(Configuration::checkPlists());
        ASSERT_TRUE(Configuration::updateConfiguration({{"Refresh Interval", 3}, {"Error Lost Message", 1}}));
        c = std::make_unique<E2EController>();
        c->setTerminateHandler([](int) {});
        c->awakeFromNib();
        c->applicationDidFinishLaunching();
    }

    void TearDown() override
    {
        if (c)
            c->terminate();
        c.reset();
        Alerts::setAutomaticAnswer(std::nullopt);
        NetInterfaces::clearInjection();
    }

    // A copy of the live-list device whose first port is named port on the appliance at n, read
    // while the busy flag keeps the refresh away.
    std::optional<DeviceObject> device(int n, const QString& port)
    {
        if (!c->busyFlag().tryTake())
            return std::nullopt;
        std::optional<DeviceObject> found;
        for (const auto& d : c->deviceListData()->devices())
            if (d->serverIpAddress() == loopbackAddress(n) && d->portName() == port)
                found = *d;
        c->busyFlag().clear();
        return found;
    }

    bool waitFor(const std::function<bool()>& predicate, int boundMs = 20000)
    {
        return MainThread::wait(predicate, 20, boundMs);
    }

    int appliancesShown()
    {
        int count = 0;
        c->refreshCycle().withServers([&count](ServerList& shown, ServerList&) { count = int(shown.size()); });
        return count;
    }

    TempRoot root;
    TestProcess driver;
    TestProcess sim;
    QString control;
    std::unique_ptr<E2EController> c;
};

} // namespace

TEST_F(RefreshE2E, AppliancesAndDevicesKeptCurrent)
{
    LogCapture log;
    const SimControlClient sc(control);
    ASSERT_TRUE(waitFor([this] { return appliancesShown() == 2; })) << sim.output().constData();

    // Held here by the state file: status 2, and the appliance hears keep-alives naming it.
    ASSERT_TRUE(waitFor([this] {
        const auto d = device(2, "USB1");
        return d && d->connectStatus() == DeviceObject::kStatusConnectedHere;
    }));
    EXPECT_TRUE(sim.waitForOutput("127.0.0.2: keep-alive from 127.0.0.1", 20000));
    EXPECT_TRUE(sim.waitForOutput("ports USB1", 20000));
    ASSERT_TRUE(waitFor([this] { return device(3, "USB1").has_value(); }));

    // A device plugged in appears on the next pass, with its defaults.
    ASSERT_EQ(sc.send(R"(plug 127.0.0.3 0 {"port": "USB2", "device": "Photo/Camera", "vid": 1200, "pid": 77, )"
                      R"("location": "H2M0", "class": 6})"),
              "ok");
    std::optional<DeviceObject> camera;
    ASSERT_TRUE(waitFor([&] { return (camera = device(3, "USB2")).has_value(); }));
    EXPECT_TRUE(camera->isPropertiesInitiated());
    EXPECT_EQ(camera->displayName(), "Photo Camera");
    EXPECT_EQ(camera->deviceType(), DeviceObject::kTypeImaging);
    EXPECT_EQ(camera->connectStatus(), DeviceObject::kStatusFree);

    // Held by another computer: status 3.
    ASSERT_TRUE(sc.ok("holder 127.0.0.3 USB2 127.0.0.50"));
    ASSERT_TRUE(waitFor([this] {
        const auto d = device(3, "USB2");
        return d && d->connectStatus() == DeviceObject::kStatusConnectedElsewhere;
    }));

    // The device held here is pulled out: status 4, lost while held, logged and reported.
    ASSERT_TRUE(sc.ok("unplug 127.0.0.2 USB1"));
    // Read once: a second look may find the busy flag held by the next pass.
    std::optional<DeviceObject> lost;
    ASSERT_TRUE(waitFor([&] {
        lost = device(2, "USB1");
        return lost && lost->connectStatus() == DeviceObject::kStatusMissing;
    }));
    EXPECT_TRUE(lost->optionStatus() & DeviceObject::kOptionLostWhileHeld);
    EXPECT_TRUE(waitFor([&log] { return log.contains("Sense Illegal connection Device:"); }));
    EXPECT_TRUE(waitFor([this] { return c->refreshCycle().serverErr() == 1; }));
    // The drawer's episode names the lost device.
    EXPECT_TRUE(waitFor([this] { return c->statusBar().messageDrawerState().errorDevice() == QStringLiteral("Pocket Disk"); }));

    // A silent appliance leaves the list after its probes, the picture tab told once, and comes
    // back when it answers again.
    ASSERT_TRUE(sc.ok("fault 127.0.0.3 silent on"));
    ASSERT_TRUE(waitFor([this] { return appliancesShown() == 1; }, 30000));
    EXPECT_EQ(c->counts.removedNotes.load(), 1);
    ASSERT_TRUE(sc.ok("fault 127.0.0.3 silent off"));
    ASSERT_TRUE(waitFor([this] { return appliancesShown() == 2; }, 30000));
    EXPECT_EQ(c->counts.removedNotes.load(), 1);

    // The Refresh button has the refresh thread run a pass at once, which drops the devices no
    // appliance lists from the live list.
    bool printerKept = false;
    const int before = c->refreshCycle().passes();
    c->mainWindow()->refreshButton()->click();
    EXPECT_TRUE(waitFor([&] {
        if (c->refreshCycle().passes() <= before || c->refreshCycle().manualPassPending())
            return false;
        bool heldGone = true;
        printerKept = false;
        for (const auto& d : c->deviceListData()->devices()) {
            heldGone = heldGone && d->deviceName() != "Pocket Disk";
            printerKept = printerKept || d->deviceName() == "Laser Printer";
        }
        return heldGone;
    }));
    EXPECT_TRUE(printerKept);

    // After quit the files hold every device seen and both appliances.
    c->terminate();
    const QVariantList devices = PropertyList::read(Configuration::devicesListFilePath()).toList();
    QStringList names;
    for (const QVariant& d : devices)
        names.append(d.toMap().value("Device Name").toString());
    names.sort();
    EXPECT_EQ(names, (QStringList{"Laser Printer", "Photo/Camera", "Pocket Disk", "Scanner"}));
    const QVariantList servers = PropertyList::read(Configuration::serversListFilePath()).toList();
    EXPECT_EQ(servers.size(), 2);
}

TEST_F(RefreshE2E, NoPassWhileASubWindowOtherThanTheLegacyRequestWindowIsOpen)
{
    ASSERT_TRUE(waitFor([this] { return c->refreshCycle().passes() >= 1; }));
    MainWindow* main = c->mainWindow();
    QWidget settings;
    QWidget legacy;
    main->setLegacyRequestWindow(&legacy);
    main->addChildWindow(&legacy);
    EXPECT_FALSE(main->hasChildWindowForWorkers(true));
    EXPECT_TRUE(main->hasChildWindowForWorkers(false));
    const int before = c->refreshCycle().passes();
    EXPECT_TRUE(waitFor([&] { return c->refreshCycle().passes() >= before + 1; })) << "the legacy window alone";

    main->addChildWindow(&settings);
    EXPECT_TRUE(main->hasChildWindowForWorkers(true));
    // The thread's next look comes after any pass under way has ended; from then on none starts.
    const int asked = c->counts.childWindowAsks.load();
    ASSERT_TRUE(waitFor([&] { return c->counts.childWindowAsks.load() > asked; }));
    const int during = c->refreshCycle().passes();
    ASSERT_TRUE(waitFor([&] { return c->counts.childWindowAsks.load() > asked + 3; }));
    EXPECT_EQ(c->refreshCycle().passes(), during);
    main->removeChildWindow(&settings);
    main->removeChildWindow(&legacy);
    EXPECT_TRUE(waitFor([&] { return c->refreshCycle().passes() > during; }));
}

// The lists of a pass are fetched from every appliance side by side: one whose device list never
// closes costs the pass one bound, not its ten attempts, the others' lists are in, and a stop
// ends the exchange still in flight at once.
TEST_F(RefreshE2E, ListsAreFetchedSideBySideWithinOneBound)
{
    const SimControlClient sc(control);
    ASSERT_TRUE(waitFor([this] { return appliancesShown() == 2; })) << sim.output().constData();
    ServerList servers;
    c->refreshCycle().withServers([&servers](ServerList& shown, ServerList&) {
        for (const auto& s : shown)
            servers.append(std::make_shared<ServerObject>(*s));
    });
    // The silent one is asked first: asked in turn, it would hold up the other.
    std::sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) { return a->ipAddress() > b->ipAddress(); });
    ASSERT_EQ(servers.first()->ipAddress(), loopbackAddress(3));
    ASSERT_TRUE(sc.ok("fault 127.0.0.3 lose-close on GET USB_DEVICE_LIST"));

    const int tickMs = c->qnkrnxLibrary()->_ztlLibrary()->tickMs();
    const int64_t attemptsMs = int64_t(ZTL_GET_ATTEMPTS) * ZTL_DEFAULT_TIMEOUT * tickMs;
    const int64_t boundMs = RefreshCycle::fetchBoundMs(tickMs);
    ASSERT_LT(boundMs, attemptsMs);

    ZTLPassReplies replies;
    QElapsedTimer elapsed;
    elapsed.start();
    c->refreshCycle().fetchLists(servers, replies);
    const qint64 took = elapsed.elapsed();
    EXPECT_GE(took, boundMs - tickMs);
    EXPECT_LT(took, boundMs + (attemptsMs - boundMs) / 2) << "the pass waited for the silent appliance's attempts";
    const auto healthy = replies.find("GET USB_DEVICE_LIST", loopbackAddress(2));
    ASSERT_TRUE(healthy.has_value());
    EXPECT_TRUE(healthy->ok);
    EXPECT_FALSE(healthy->data.isEmpty());
    EXPECT_FALSE(replies.failed(loopbackAddress(2)));
    EXPECT_TRUE(replies.failed(loopbackAddress(3)));

    // The thread's stop ends the fetch at once, long before its bound.
    // Timed on the fetch's own thread: the main thread may be busy with the pass's hand-overs.
    using Steady = std::chrono::steady_clock;
    ZTLPassReplies stopped;
    std::atomic<bool> returned{false};
    std::atomic<int64_t> stopAt{0};
    std::atomic<int64_t> returnedAt{0};
    const auto now = [] { return int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch()).count()); };
    const qsizetype from = sim.output().size();
    std::thread fetch([&] {
        c->refreshCycle().fetchLists(servers, stopped);
        returnedAt = now();
        returned = true;
    });
    // Once the silent appliance has been asked again.
    EXPECT_TRUE(waitFor([&] { return sim.output().mid(from).contains("127.0.0.3: closing reply of \"GET USB_DEVICE_LIST\" lost"); }, 5000));
    stopAt = now();
    c->refreshCycle().requestRefreshThreadStop();
    EXPECT_TRUE(waitFor([&] { return returned.load(); }, 5000));
    fetch.join();
    EXPECT_FALSE(returnedAt.load() < stopAt.load()) << "the fetch ended before the stop: nothing was in flight";
    EXPECT_LT(returnedAt.load() - stopAt.load(), std::max<int64_t>(boundMs / 2, 8 * tickMs + 100));
    EXPECT_TRUE(stopped.failed(loopbackAddress(3)));
    ASSERT_TRUE(sc.ok("fault 127.0.0.3 lose-close off GET USB_DEVICE_LIST"));
}
