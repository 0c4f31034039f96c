// The refresh cycle without a network: discovery replies, rediscovery, the status pass, the
// volume hand-over, the thread's pacing and the printer offer beside a main-thread flag wait.
#include "RefreshCycle.h"

#include "BusyFlag.h"
#include "DevicesTestUtil.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "MainThread.h"
#include "NetInterfaceProvider.h"
#include "NotificationCenter.h"
#include "QNKRNXLibrary.h"
#include "QNListControllerDelegate.h"
#include "QNVolumeInfo.h"
#include "WaitUntil.h"
#include "ZTLServerInfo.h"

#include <QCoreApplication>
#include <QMap>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <thread>

using namespace DevicesTest;

namespace {

constexpr uint32_t kMine = 0x0A000001;

struct NoInterfaces : NetInterfaceProvider {
    QList<NetInterfaceState> interfaces() const override { return {}; }
};

// The application delegate's side, recorded.
struct Recorder : RefreshCycleDelegate, QNListControllerDelegate {
    // Set in SetUp, because the cycle is built from a reference to this recorder and so cannot
    // exist before it.
    RefreshCycle* cycle = nullptr;
    // Atomic, like the counters below, because the refresh thread can ask while the test's own
    // thread changes or reads the value.
    std::atomic<bool> childWindow{false};
    std::atomic<int> childWindowAsks{0};
    std::atomic<bool> offerDue{false};
    std::atomic<int> offersAsked{0};
    // Guards calls and removed. It does not cover volumes, which has to be filled before a
    // hand-over is triggered.
    std::mutex m;
    QStringList calls;
    QList<ServerObject> removed;
    VolumeList volumes;

    void note(const QString& call)
    {
        std::lock_guard<std::mutex> lock(m);
        calls.append(call);
    }
    // Empties the record as it returns it, so an expectation on the result covers just the calls
    // made since the previous take().
    QStringList take()
    {
        std::lock_guard<std::mutex> lock(m);
        return std::exchange(calls, {});
    }

    // Counts looks as well as answering them, which lets a test wait until the thread has looked
    // again instead of sleeping for a guessed time.
    bool hasMainWindowAChildWindow(bool ignoreRequestWindow) override
    {
        EXPECT_TRUE(ignoreRequestWindow);
        ++childWindowAsks;
        return childWindow.load();
    }
    void connectDevice(const std::shared_ptr<DeviceObject>& d) override { note("connect " + d->portName()); }
    bool canPrinterDriverAutoSetup(const std::shared_ptr<DeviceObject>&) override { return offerDue.load(); }
    // The offer has to arrive on the main thread even when the pass that found it due runs on
    // another one.
    void procPrinterDriverAutoSetup(const std::shared_ptr<DeviceObject>&) override
    {
        EXPECT_TRUE(MainThread::isMainThread());
        ++offersAsked;
    }
    void addQkaDevice(uint32_t, const DeviceObject& d) override { note("ka+ " + d.portName()); }
    void removeQkaDevice(uint32_t, const DeviceObject& d) override { note("ka- " + d.portName()); }
    void prepareVDNotifyApplication(const std::shared_ptr<DeviceObject>& d) override { note("icon+ " + d->portName()); }
    void removeFromVDQueue(const std::shared_ptr<DeviceObject>& d) override { note("icon- " + d->portName()); }
    // Stores a copy, so a test can still read the address after the cycle has dropped the
    // appliance from its live list.
    void noteServerDidRemove(const ServerObject& s) override
    {
        std::lock_guard<std::mutex> lock(m);
        removed.append(s);
    }
    VolumeList availableVolumes() override { return volumes; }
    void actionApplicationDock(int state) override { note("dock " + QString::number(state)); }
    void resetMessageDrawerEpisode() override { note("reset"); }

    QString cfgFileDirectoryPath() const override { return {}; }
    bool shouldOpenSubwindow(QNListController*) override { return false; }
    void willOpenSubwindow(QWidget*) override {}
    void didOpenSubwindow(QWidget*) override {}
    void didCloseSubwindow(QWidget*) override {}
    // Closes the loop: a controller reports its reload to this delegate, which passes it on to the
    // cycle under test.
    void dataListDidReload(QNListController* sender) override { cycle->dataListDidReload(sender); }
};

// The source is given apart from the address inside the reply, so that a test can make the two
// disagree.
ZTLServerInfo discoveryInfo(serverDiscoveryReply& reply, uint32_t source)
{
    ZTLServerInfo info;
    info.setReply(reply);
    info.setSourceAddress(source);
    return info;
}

serverDiscoveryReply replyFor(uint8_t n, const QByteArray& type = "Ombrel", uint16_t status = 0)
{
    serverDiscoveryReply r;
    r.machineType = type;
    r.hwAddress = {0x00, 0x1d, 0x73, 0x00, 0x00, n};
    r.ipAddress = (127u << 24) | n;
    r.hostName = "OMBREL-" + QByteArray::number(n);
    r.version = "1.0.0";
    r.status = status;
    r.features = 7;
    return r;
}

class RefreshCycleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        recorder.cycle = &cycle;
        devices.setDelegate(&recorder);
        devices.setIsMyIPAddress([](uint32_t a) { return a == kMine; });
        devices.setDefaultPropertiesAttributes(QVariantMap{
            {"PrinterDevice", QVariantMap{{"PSet Connect Action", "2"}, {"PSet Lost Connect Action", "0"},
                                          {"PSet Use Application", "1"}, {"PSet Use Application Quit", "1"}}},
            {"OtherDevice", QVariantMap{{"PSet Connect Action", "1"}, {"PSet Lost Connect Action", "0"},
                                        {"PSet Use Application", "1"}, {"PSet Use Application Quit", "1"}}}});
        // Stands in for the network fetch. An address without an entry in replies returns false, a
        // failed fetch, which differs from an answer that lists no devices. The lock is needed
        // because a pass may run on a thread other than the one calling setReply().
        devices.setDeviceListFetch([this](uint32_t address, QByteArray* out) {
            std::lock_guard<std::mutex> lock(repliesLock);
            if (!replies.contains(address))
                return false;
            *out = replies.value(address);
            return true;
        });
        cycle.setListControllers(&devices, nullptr, nullptr);
        cycle.initiateServerFilter();
        // Error messages are on by default here; the test for a lost device that is only logged
        // turns them off again.
        cycle.setOptions(5, true);
    }

    // Feeds a reply straight to the discovery listener. The source equals the address in the
    // reply, so the cycle accepts that address.
    void find(uint8_t n, const QByteArray& type = "Ombrel", uint16_t status = 0)
    {
        serverDiscoveryReply r = replyFor(n, type, status);
        const ZTLServerInfo info = discoveryInfo(r, r.ipAddress);
        cycle.serverDidFind(&info);
    }

    // The bytes stay in force for later passes until replaced, so plugging or pulling a device is
    // simulated by setting a new reply between two passes.
    void setReply(uint8_t n, const QByteArray& bytes)
    {
        std::lock_guard<std::mutex> lock(repliesLock);
        replies[(127u << 24) | n] = bytes;
    }

    // The recorder, busy and refreshProcessing must stay declared above cycle, which is built from
    // them: members are constructed in declaration order and destroyed in reverse, so all three
    // outlive it.
    Recorder recorder;
    BusyFlag busy;
    std::atomic<bool> refreshProcessing{false};
    RefreshCycle cycle{recorder, busy, refreshProcessing};
    DeviceListController devices;
    std::mutex repliesLock;
    QMap<uint32_t, QByteArray> replies;
};

} // namespace

TEST_F(RefreshCycleTest, DiscoveryRepliesAddAndUpdateAppliances)
{
    struct Case {
        QByteArray type;
        bool accepted;
    };
    // The type must match exactly, including case and trailing blanks.
    const Case cases[] = {{"Ombrel", true}, {"Pellium", true}, {"Ombrel ", false}, {"ombrel", false}, {"", false}};
    uint8_t n = 10;
    for (const Case& c : cases) {
        find(n, c.type);
        const bool present = !cycle.serverArray().isEmpty() && cycle.serverArray().last()->ipAddress() == ((127u << 24) | n);
        EXPECT_EQ(present, c.accepted) << "\"" << c.type.constData() << "\"";
        ++n;
    }
    ASSERT_EQ(cycle.serverArray().size(), 2);

    // The same MAC again: one object, updated, its search switch kept.
    const std::shared_ptr<ServerObject> first = cycle.serverArray()[0];
    first->setDeviceSearchEnable(false);
    serverDiscoveryReply moved = replyFor(10);
    moved.hostName = "RENAMED";
    moved.version = "2.0";
    moved.ipAddress = (127u << 24) | 20;
    ZTLServerInfo info = discoveryInfo(moved, moved.ipAddress);
    cycle.serverDidFind(&info);
    ASSERT_EQ(cycle.serverArray().size(), 2);
    EXPECT_EQ(cycle.serverArray()[0], first);
    EXPECT_EQ(first->hostName(), "RENAMED");
    EXPECT_EQ(first->versionString(), "2.0");
    EXPECT_EQ(first->ipAddress(), (127u << 24) | 20);
    EXPECT_FALSE(first->isDeviceSearchEnable());
    // Two appliances are listed, but the one whose search was switched off above is not counted.
    EXPECT_EQ(cycle._numberOfAvailableServers(), 1);

    // A reply that names another address than the one it came from moves nothing.
    serverDiscoveryReply forged = replyFor(10);
    forged.ipAddress = (127u << 24) | 66;
    info = discoveryInfo(forged, (127u << 24) | 99);
    cycle.serverDidFind(&info);
    EXPECT_EQ(first->ipAddress(), (127u << 24) | 20);
}

TEST_F(RefreshCycleTest, ServerErrorAndSavedAppliances)
{
    // A saved appliance becomes the same object when it answers.
    const auto saved = appliance(5, false);
    cycle.setServerFileArray({saved});
    // The error status alone raises nothing: the saved appliance has device search off, and that
    // setting survives its answer.
    find(5, "Ombrel", RefreshCycle::kServerErrorStatus);
    ASSERT_EQ(cycle.serverArray().size(), 1);
    EXPECT_EQ(cycle.serverArray()[0], saved);
    EXPECT_EQ(cycle.serverErr(), RefreshCycle::kErrorNone) << "device search is off";

    find(6, "Ombrel", RefreshCycle::kServerErrorStatus);
    EXPECT_EQ(cycle.serverErr(), RefreshCycle::kErrorServer) << "a new appliance has device search on";
    EXPECT_EQ(cycle.serverFileArray().size(), 2);
}

TEST_F(RefreshCycleTest, SilentApplianceLeavesAfterTwelveProbesAndComesBack)
{
    FakeClock clock;
    FakeClock::Scope scope(clock);
    NoInterfaces none;
    QNKRNXLibrary facade({}, &none);
    std::atomic<int> probesOfSilent{0};
    facade.setDiscoverySender([&](uint32_t networkOrder, bool wait) {
        const uint32_t address = ntohl(networkOrder);
        if (address == ((127u << 24) | 3)) {
            ++probesOfSilent;
            return false;
        }
        // The answering appliance replies through the listener, as it would.
        if (wait)
            find(uint8_t(address & 0xff));
        return true;
    });
    cycle.setQNKRNXLibrary(&facade);
    find(2);
    find(3);
    find(4);
    // A single call makes all twelve probes of the silent appliance and then removes it; the two
    // that answer keep their order.
    cycle.findServers();
    EXPECT_EQ(probesOfSilent.load(), 12);
    ASSERT_EQ(cycle.serverArray().size(), 2);
    EXPECT_EQ(cycle.serverArray()[0]->ipAddress(), (127u << 24) | 2);
    EXPECT_EQ(cycle.serverArray()[1]->ipAddress(), (127u << 24) | 4);
    ASSERT_EQ(recorder.removed.size(), 1);
    EXPECT_EQ(recorder.removed[0].ipAddress(), (127u << 24) | 3);
    // The appliance leaves only the live list. The saved list keeps it, which is how the same
    // object can return later.
    EXPECT_EQ(cycle.serverFileArray().size(), 3);

    find(3);
    EXPECT_EQ(cycle.serverArray().size(), 3);
    // The returning appliance goes to the end of the live list, index 2, while its place in the
    // saved list is still index 1.
    EXPECT_EQ(cycle.serverArray()[2], cycle.serverFileArray()[1]);
}

// Both ends, 3 and 60, are valid. A value above the range is not clamped to the nearest end: 61
// becomes 3, not 60.
TEST_F(RefreshCycleTest, IntervalsOutsideTheirRangeCountAsThree)
{
    const std::pair<int, int> cases[] = {{2, 3}, {3, 3}, {60, 60}, {61, 3}, {0, 3}, {-5, 3}};
    for (const auto& [setting, seconds] : cases)
        EXPECT_EQ(RefreshCycle::refreshSleepSeconds(setting), seconds) << setting;
}

TEST_F(RefreshCycleTest, StatusPass)
{
    LogCapture log;
    find(2);
    const auto box = cycle.serverArray()[0];
    // USB1 held here and lost, USB2 free with a pending automatic connect, USB3 pending but held
    // elsewhere, USB4 a free disk, USB5 an Apple disk, USB6 held here.
    setReply(2, reply({{.port = "USB1", .device = "Disk", .holder = kMine, .location = "H1M0", .usbClass = 8},
                       {.port = "USB2", .device = "Cam", .location = "H2M0", .usbClass = 6},
                       {.port = "USB3", .device = "Hub", .holder = 0x0A000009, .location = "H3M0", .usbClass = 3},
                       {.port = "USB4", .device = "Stick", .location = "H4M0", .usbClass = 8},
                       {.port = "USB5", .device = "Apple", .vid = 1452, .location = "H5M0", .usbClass = 8},
                       {.port = "USB6", .device = "Keys", .holder = kMine, .location = "H6M0", .usbClass = 3}}));
    // The first pass only builds the list, in port order, so list[0] is USB1 and list[5] is USB6.
    cycle.reloadDataLists(false);
    // This copy holds shared pointers, so the objects can still be inspected after a later pass
    // drops them from the controller's own list.
    DeviceList list = devices.devices();
    ASSERT_EQ(list.size(), 6);
    list[1]->setOptionStatus(DeviceObject::kOptionAutoConnectPending);
    list[2]->setOptionStatus(DeviceObject::kOptionAutoConnectPending);
    EXPECT_TRUE(recorder.take().contains("icon+ USB4"));

    // USB1 is left out while it was held here, which is what makes it a lost device and not merely
    // one that has gone.
    setReply(2, reply({{.port = "USB2", .device = "Cam", .location = "H2M0", .usbClass = 6},
                       {.port = "USB3", .device = "Hub", .holder = 0x0A000009, .location = "H3M0", .usbClass = 3},
                       {.port = "USB4", .device = "Stick", .location = "H4M0", .usbClass = 8},
                       {.port = "USB5", .device = "Apple", .vid = 1452, .location = "H5M0", .usbClass = 8},
                       {.port = "USB6", .device = "Keys", .holder = kMine, .location = "H6M0", .usbClass = 3}}));
    // With false, a device that is no longer listed stays in the list as missing, so the lost USB1
    // can still be reported.
    cycle.reloadDataLists(false);
    EXPECT_EQ(list[0]->connectStatus(), DeviceObject::kStatusMissing);
    EXPECT_EQ(list[0]->optionStatus(), DeviceObject::kOptionLostWhileHeld);
    EXPECT_TRUE(log.contains("Sense Illegal connection Device: Disk"));
    EXPECT_EQ(cycle.serverErr(), RefreshCycle::kErrorDeviceLost);
    EXPECT_EQ(cycle.errorDevice(), list[0]);
    EXPECT_EQ(list[1]->optionStatus(), 0);
    EXPECT_EQ(list[2]->optionStatus(), DeviceObject::kOptionAutoConnectPending) << "kept until the hub is free";
    // The calls follow list order. USB2 is connected before its own keep-alive entry is removed,
    // and USB6, the one device still listed as held here, is the only one added. USB4 gets no
    // second icon call because it is already queued.
    EXPECT_EQ(recorder.take(),
              (QStringList{"ka- USB1", "connect USB2", "ka- USB2", "ka- USB3", "ka- USB4", "ka- USB5", "ka+ USB6"}));
    EXPECT_EQ(cycle.vdQueue(), (DeviceList{list[3]})) << "the free disk has its icon since the first pass";

    // The hub comes free: connected on this pass. The stick goes: its icon with it.
    setReply(2, reply({{.port = "USB2", .device = "Cam", .location = "H2M0", .usbClass = 6},
                       {.port = "USB3", .device = "Hub", .location = "H3M0", .usbClass = 3}}));
    // With true, devices that no appliance lists are dropped: USB1, USB4, USB5 and USB6 go and two
    // remain. Just the remaining two get a keep-alive call.
    cycle.reloadDataLists(true);
    EXPECT_EQ(recorder.take(), (QStringList{"ka- USB2", "connect USB3", "ka- USB3", "icon- USB4"}));
    EXPECT_EQ(devices.devices().size(), 2);
    EXPECT_TRUE(cycle.vdQueue().isEmpty());
}

TEST_F(RefreshCycleTest, LostDeviceWithoutErrorMessagesIsOnlyLogged)
{
    LogCapture log;
    cycle.setOptions(5, false);
    find(2);
    setReply(2, reply({{.port = "USB1", .device = "Disk", .holder = kMine, .location = "H1M0", .usbClass = 8}}));
    cycle.reloadDataLists(false);
    // This is an answer that lists no device. Removing the entry instead would make the fetch
    // fail, which is a different case.
    setReply(2, QByteArray(1, '\0'));
    cycle.reloadDataLists(false);
    EXPECT_TRUE(log.contains("Sense Illegal connection Device:"));
    EXPECT_EQ(cycle.serverErr(), RefreshCycle::kErrorNone);
    EXPECT_EQ(cycle.errorDevice(), nullptr);
    EXPECT_EQ(devices.devices()[0]->connectStatus(), DeviceObject::kStatusMissing);
}

// Only a manual refresh starts a new error episode, before its report: a problem that persists
// is shown again.
TEST_F(RefreshCycleTest, AManualRefreshReportsAPersistingProblemAgain)
{
    find(2, "Ombrel", RefreshCycle::kServerErrorStatus);
    cycle.runPeriodicPass();
    // Taking the calls here also clears them, so a reset found after the manual refresh cannot
    // come from the periodic pass.
    QStringList calls = recorder.take();
    EXPECT_FALSE(calls.contains("reset"));
    EXPECT_TRUE(calls.contains("dock 0"));
    cycle.MainRefresh();
    calls = recorder.take();
    // Both calls must be present before their order is compared: indexOf gives -1 for a missing
    // entry, and -1 would pass the comparison below.
    ASSERT_TRUE(calls.contains("reset"));
    ASSERT_TRUE(calls.contains("dock 0"));
    EXPECT_LT(calls.indexOf("reset"), calls.indexOf("dock 0"));
}

TEST_F(RefreshCycleTest, VolumeHandOverPostsTheNotification)
{
    QNListController lan;
    cycle.setListControllers(&devices, &lan, nullptr);
    auto v = std::make_shared<QNVolumeInfo>();
    recorder.volumes = {v};
    int posted = 0;
    // The observer captures a local counter by reference, so it has to be removed before the test
    // returns.
    NotificationCenter::defaultCenter().addObserver(this, "VolumeListDidChange", [&](const Notification&) { ++posted; });
    cycle.dataListDidReload(&lan);
    NotificationCenter::defaultCenter().removeObserver(this);
    EXPECT_EQ(posted, 1);
}

TEST_F(RefreshCycleTest, NoPassWhileASubWindowIsOpen)
{
    FakeClock clock;
    FakeClock::Scope scope(clock);
    // Set before the thread starts, so that even its first look finds a window open.
    recorder.childWindow = true;
    cycle.startRefreshIntervalThread();
    // Five looks without a pass show that the thread keeps checking and skips its work, rather
    // than being stuck or not yet running.
    ASSERT_TRUE(waitUntil([this] { return recorder.childWindowAsks.load() >= 5; }));
    EXPECT_EQ(cycle.passes(), 0);
    recorder.childWindow = false;
    ASSERT_TRUE(waitUntil([this] { return cycle.passes() >= 2; }));
    cycle.killRefreshIntervalThread();
    EXPECT_FALSE(cycle.refreshIntervalIsRunning());
    // The thread must not end while still holding the flag, or later requests would stay queued
    // behind it.
    EXPECT_FALSE(busy.isSet());
}

TEST_F(RefreshCycleTest, StopWakesTheThreadAtOnce)
{
    // With the longest allowed interval the thread would sleep for up to 60 seconds after its
    // first pass. Stopping in under 2 shows that the wait is interrupted and not sat out.
    cycle.setOptions(60, true);
    cycle.startRefreshIntervalThread();
    ASSERT_TRUE(waitUntil([this] { return cycle.passes() >= 1; }));
    const auto start = std::chrono::steady_clock::now();
    cycle.killRefreshIntervalThread();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A printer offer that falls due while a Connect click waits behind the pass is asked after that
// connect, once the pass has given the flag back; the pass waits for neither.
TEST_F(RefreshCycleTest, PrinterOfferWaitsBehindTheFlagLikeAClick)
{
    find(2);
    setReply(2, reply({{.device = "Printer", .usbClass = 7}}));
    recorder.offerDue = true;
    std::atomic<bool> passDone{false};
    // Taken on behalf of the pass before the click is made, so the request below has to queue
    // instead of running at once.
    ASSERT_TRUE(busy.tryTake());
    QStringList order;
    EXPECT_EQ(busy.request(BusyFlag::Kind::Control, QStringLiteral("connect"), [&] { order.append("connect"); }),
              BusyFlag::Outcome::Queued);
    // The pass gets its own thread because the offer must be made on the main thread. If the pass
    // waited for the offer or for the queued click, it would never reach clear() and passDone
    // would stay false.
    std::thread pass([&] {
        cycle.reloadDataLists(false);
        passDone = true;
        busy.clear();
    });
    EXPECT_TRUE(MainThread::wait([&] { return passDone.load(); }, 10, 10000));
    pass.join();
    // The click was queued before the pass began, so by the time the offer has been made, order
    // must already hold the connect.
    EXPECT_TRUE(MainThread::wait([this] { return recorder.offersAsked.load() == 1; }, 10, 10000));
    EXPECT_EQ(order, QStringList{"connect"});
    // The flag must be free again once the queued work is done; the next tryTake() depends on it.
    EXPECT_TRUE(MainThread::wait([this] { return !busy.isSet(); }, 10, 10000));
    // Due again on the next pass: asked again, once.
    ASSERT_TRUE(busy.tryTake());
    cycle.reloadDataLists(false);
    busy.clear();
    // The count is a running total, so 2 means one further offer for this pass.
    EXPECT_TRUE(MainThread::wait([this] { return recorder.offersAsked.load() == 2; }, 10, 10000));
}
