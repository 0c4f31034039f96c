// The connect and disconnect engines against a scripted appliance and driver.
#include "DeviceConnector.h"
#include "DeviceListController.h"
#include "DevicesTestUtil.h"
#include "FakeClock.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <atomic>
#include <map>
#include <thread>

namespace {

constexpr uint32_t kMe = 0x7F000001;
constexpr uint32_t kOther = 0x7F000032;

class ScriptedAppliance final : public DeviceConnectBackend
{
public:
    std::map<QString, uint32_t> holders;
    QStringList refuse;         // ports whose connect the appliance refuses
    bool silent = false;
    // Falls silent once it granted this many interfaces (0: never); with replyLost the last
    // grant's answer is lost too.
    int silentAfterGrants = 0;
    bool replyLost = false;
    bool stillMounted = false;
    bool useUnknownKept = false; // whether a program uses it cannot be told, and the user keeps it
    // The interfaces the appliance lists, when set: any other is unplugged (no holder answer for it).
    std::optional<QStringList> listed;
    uint32_t driverRecord = 0;  // 2 connected, 0 none, else stale
    QStringList sent;

    std::optional<uint32_t> portHolder(const DeviceObject&, const QNUsbPortInfo& port) override
    {
        if (silent || (listed && !listed->contains(port.portName())))
            return std::nullopt;
        return holders[port.portName()];
    }
    std::optional<QStringList> listedPorts(const DeviceObject&) override
    {
        if (silent)
            return std::nullopt;
        return listed;
    }
    bool connectPort(const DeviceObject& device, const QNUsbPortInfo& port) override
    {
        if (silent) {
            sent << "CONNECT:" + port.portName() + " (no answer)";
            return false;
        }
        sent << "CONNECT:" + port.portName();
        if (refuse.contains(port.portName()) || holders[port.portName()] != 0)
            return false;
        holders[port.portName()] = kMe;
        if (silentAfterGrants > 0 && --silentAfterGrants == 0) {
            silent = true;
            if (replyLost)
                return false;
        }
        bool all = true;
        for (const QNUsbPortInfo& p : device.usbPorts())
            all = all && holders[p.portName()] == kMe;
        if (all)
            driverRecord = 2;
        return true;
    }
    bool disconnectPort(const DeviceObject&, const QNUsbPortInfo& port) override
    {
        if (silent) {
            sent << "DISCONNECT:" + port.portName() + " (no answer)";
            return false;
        }
        sent << "DISCONNECT:" + port.portName();
        uint32_t& holder = holders[port.portName()];
        if (holder != kMe && holder != 0)
            return false;
        holder = 0;
        return true;
    }
    uint32_t driverConnectInfo(const DeviceObject&) override { return driverRecord; }
    void closeDriverRecord(const DeviceObject&) override
    {
        sent << "CLOSE";
        driverRecord = 0;
    }
    uint32_t myAddress(uint32_t) override { return kMe; }
    Unmounted unmountDevice(const DeviceObject&) override
    {
        sent << "UNMOUNT";
        if (useUnknownKept)
            return Unmounted::Declined;
        return stillMounted ? Unmounted::InUse : Unmounted::Yes;
    }
};

DeviceObject twoPortDevice(uint8_t status)
{
    DeviceObject device;
    for (const char* name : {"USB1", "USB2"}) {
        QNUsbPortInfo port;
        port.setPortName(QString::fromLatin1(name));
        port.setLocationString(QStringLiteral("H1M0"));
        device.addUsbPort(port);
    }
    device.setServerIpAddress(0x7F000002);
    device.setConnectStatus(status);
    return device;
}

struct ConnectorTest : ::testing::Test {
    FakeClock clock;
    FakeClock::Scope scope{clock};
    ScriptedAppliance appliance;
    DeviceConnector connector{appliance};
};

using Outcome = DeviceConnector::Outcome;

TEST_F(ConnectorTest, ConnectsEveryInterfaceAndChecksTheDriver)
{
    DeviceObject device = twoPortDevice(DeviceObject::kStatusFree);
    EXPECT_EQ(connector.connectDevice(device), Outcome::Done);
    EXPECT_EQ(appliance.sent, QStringList({"CONNECT:USB1", "CONNECT:USB2"}));
    EXPECT_EQ(device.connectStatus(), DeviceObject::kStatusConnectedHere);

    // Held here and by the driver: nothing more is sent.
    bool already = false;
    appliance.sent.clear();
    EXPECT_EQ(connector.connectDevice(device, &already), Outcome::Done);
    EXPECT_TRUE(already);
    EXPECT_TRUE(appliance.sent.isEmpty());
}

TEST_F(ConnectorTest, AStaleDriverRecordIsClosedFirst)
{
    DeviceObject device = twoPortDevice(DeviceObject::kStatusFree);
    appliance.driverRecord = 7;
    EXPECT_EQ(connector.connectDevice(device), Outcome::Done);
    EXPECT_EQ(appliance.sent, QStringList({"CLOSE", "CONNECT:USB1", "CONNECT:USB2"}));
}

TEST_F(ConnectorTest, ARefusedSecondInterfaceReleasesBoth)
{
    DeviceObject device = twoPortDevice(DeviceObject::kStatusFree);
    appliance.refuse = {"USB2"};
    const int64_t start = clock.monotonicMs();
    EXPECT_EQ(connector.connectDevice(device), Outcome::Failed);
    EXPECT_EQ(appliance.sent, QStringList({"CONNECT:USB1", "CONNECT:USB2", "CLOSE", "DISCONNECT:USB1",
                                           "DISCONNECT:USB2"}));
    EXPECT_EQ(appliance.holders["USB1"], 0u);
    EXPECT_GE(clock.monotonicMs() - start, 1000 + 2 * 2000);
}

TEST_F(ConnectorTest, AFailedConnectNeverReleasesAnotherComputersInterface)
{
    struct Case { const char* name; uint32_t usb1; uint32_t usb2; QStringList sent; };
    const Case cases[] = {
        {"held elsewhere", kOther, kOther, {}},
        {"one mine, one elsewhere", kMe, kOther, {"DISCONNECT:USB1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAppliance appliance;
        DeviceConnector connector(appliance);
        appliance.holders = {{"USB1", c.usb1}, {"USB2", c.usb2}};
        DeviceObject device = twoPortDevice(DeviceObject::kStatusFree);
        EXPECT_EQ(connector.connectDevice(device), Outcome::Failed);
        EXPECT_EQ(appliance.sent, c.sent);
        EXPECT_EQ(appliance.holders["USB2"], kOther);
    }
}

TEST_F(ConnectorTest, DisconnectReleasesOwnInterfacesAndClosesTheRecord)
{
    DeviceObject device = twoPortDevice(DeviceObject::kStatusFree);
    ASSERT_EQ(connector.connectDevice(device), Outcome::Done);
    appliance.sent.clear();
    EXPECT_EQ(connector.disconnectDevice(device, [] { return true; }), Outcome::Done);
    EXPECT_EQ(appliance.sent, QStringList({"UNMOUNT", "DISCONNECT:USB1", "DISCONNECT:USB2", "CLOSE"}));
    EXPECT_EQ(device.connectStatus(), DeviceObject::kStatusFree);
}

TEST_F(ConnectorTest, ADeclinedConfirmationSendsNothing)
{
    DeviceObject device = twoPortDevice(DeviceObject::kStatusFree);
    ASSERT_EQ(connector.connectDevice(device), Outcome::Done);
    appliance.sent.clear();
    EXPECT_EQ(connector.disconnectDevice(device, [] { return false; }), Outcome::Declined);
    EXPECT_TRUE(appliance.sent.isEmpty());
    EXPECT_EQ(appliance.holders["USB1"], kMe);
}

// Unplugged from the appliance while being released: no interface is left to release, so the
// driver's record closes and the release is done; an interface still listed is no such proof.
TEST_F(ConnectorTest, ADeviceUnpluggedWhileReleasedCountsAsReleased)
{
    struct Case {
        const char* name;
        QStringList listed;
        Outcome outcome;
    };
    const Case cases[] = {
        {"both gone, another device still there", {"USB9"}, Outcome::Done},
        {"the appliance lists nothing at all", {}, Outcome::Done},
        {"one interface still listed", {"USB2"}, Outcome::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAppliance appliance;
        DeviceConnector connector(appliance);
        appliance.holders = {{"USB1", kMe}, {"USB2", kMe}};
        appliance.driverRecord = 2;
        appliance.listed = c.listed;
        DeviceObject device = twoPortDevice(DeviceObject::kStatusConnectedHere);
        EXPECT_EQ(connector.disconnectDevice(device), c.outcome);
        EXPECT_FALSE(appliance.sent.contains("DISCONNECT:USB1"));
        EXPECT_EQ(appliance.sent.contains("CLOSE"), c.outcome == Outcome::Done);
        EXPECT_EQ(appliance.driverRecord, c.outcome == Outcome::Done ? 0u : 2u);
        if (c.outcome == Outcome::Done) {
            EXPECT_EQ(device.connectStatus(), DeviceObject::kStatusMissing);
        }
    }
}

// Kept by the user when its use could not be told: declined, so no "could not be released".
TEST_F(ConnectorTest, ADeviceKeptAfterTheUnknownUseQuestionIsDeclined)
{
    DeviceObject device = twoPortDevice(DeviceObject::kStatusFree);
    ASSERT_EQ(connector.connectDevice(device), Outcome::Done);
    appliance.sent.clear();
    appliance.useUnknownKept = true;
    EXPECT_EQ(connector.disconnectDevice(device), Outcome::Declined);
    EXPECT_EQ(appliance.sent, QStringList{"UNMOUNT"});
    EXPECT_EQ(appliance.holders["USB1"], kMe);
}

TEST_F(ConnectorTest, APartlyHeldDeviceIsReleased)
{
    DeviceObject device = twoPortDevice(DeviceObject::kStatusConnectedHere);
    appliance.holders = {{"USB1", kMe}, {"USB2", 0}};
    appliance.driverRecord = 2;
    EXPECT_EQ(connector.disconnectDevice(device), Outcome::Done);
    EXPECT_EQ(appliance.holders["USB1"], 0u);
    EXPECT_FALSE(appliance.sent.contains("DISCONNECT:USB2"));
}

TEST_F(ConnectorTest, DisconnectFailures)
{
    using Failure = DeviceConnector::Failure;
    struct Case { const char* name; bool silent; bool mounted; uint32_t usb2; QStringList sent; Failure why; };
    const Case cases[] = {
        // A silent appliance never counts as free: it is what keeps the device.
        {"silent appliance", true, false, kMe, {"UNMOUNT"}, Failure::NotAnswered},
        // A disk left mounted keeps its device.
        {"disk still mounted", false, true, kMe, {"UNMOUNT"}, Failure::InUse},
        // Another computer took an interface: fail at once, release nothing of it.
        {"held elsewhere", false, false, kOther, {"UNMOUNT"}, Failure::NotReleased},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAppliance appliance;
        DeviceConnector connector(appliance);
        appliance.holders = {{"USB1", c.usb2 == kOther ? 0 : kMe}, {"USB2", c.usb2}};
        appliance.driverRecord = c.usb2 == kOther ? 0 : 2;
        appliance.silent = c.silent;
        appliance.stillMounted = c.mounted;
        DeviceObject device = twoPortDevice(DeviceObject::kStatusConnectedHere);
        EXPECT_EQ(connector.disconnectDevice(device), Outcome::Failed);
        EXPECT_EQ(appliance.sent, c.sent);
        EXPECT_EQ(appliance.holders["USB2"], c.usb2);
        EXPECT_EQ(connector.lastFailure(), c.why);
    }
}

// The user's Cancel, seen between the steps of a connect: before anything was asked nothing is
// sent; after the appliance gave interfaces they are given back, with the giving back told first
// and never cut.
TEST_F(ConnectorTest, ACancelledConnectGivesBackWhatItWasGiven)
{
    struct Case { const char* name; int cancelAfterGrants; QStringList sent; };
    const Case cases[] = {
        {"at once", 0, {}},
        // A free interface is released as well, as after any failed connect: it harms nothing.
        {"after the first interface", 1, {"CONNECT:USB1", "CLOSE", "DISCONNECT:USB1", "DISCONNECT:USB2"}},
        {"while the driver is awaited", 2, {"CONNECT:USB1", "CONNECT:USB2", "CLOSE", "DISCONNECT:USB1", "DISCONNECT:USB2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAppliance appliance;
        DeviceConnector connector(appliance);
        bool cancelled = c.cancelAfterGrants == 0;
        bool undoTold = false;
        connector.setCancel([&] {
            if (appliance.sent.size() >= c.cancelAfterGrants && c.cancelAfterGrants > 0)
                cancelled = true;
            // Once the giving back has started, the cancel no longer counts.
            return cancelled && !undoTold;
        }, [&] { undoTold = true; });
        DeviceObject device = twoPortDevice(DeviceObject::kStatusFree);
        EXPECT_EQ(connector.connectDevice(device), Outcome::Cancelled);
        EXPECT_EQ(appliance.sent, c.sent);
        EXPECT_EQ(appliance.holders["USB1"], 0u);
        EXPECT_EQ(appliance.holders["USB2"], 0u);
        EXPECT_EQ(appliance.driverRecord, 0u);
        EXPECT_EQ(undoTold, c.cancelAfterGrants > 0);
    }
}

// The appliance gives both interfaces, then stops answering before the driver reports the device:
// the connect fails and its releases get no answer, so they wait. Once the appliance answers they
// are sent, except for an interface it freed meanwhile by itself.
TEST_F(ConnectorTest, InterfacesAFailedConnectWasGivenAreReleasedOnceTheApplianceAnswers)
{
    PendingReleases pending;
    connector.setPendingReleases(&pending);
    appliance.silentAfterGrants = 2;
    DeviceObject device = twoPortDevice(DeviceObject::kStatusFree);
    EXPECT_EQ(connector.connectDevice(device), Outcome::Failed);
    EXPECT_TRUE(appliance.sent.contains("DISCONNECT:USB1 (no answer)"));
    EXPECT_TRUE(appliance.sent.contains("DISCONNECT:USB2 (no answer)"));
    EXPECT_EQ(appliance.holders["USB1"], kMe);
    EXPECT_EQ(pending.size(), 2);
    EXPECT_NE(device.connectStatus(), DeviceObject::kStatusConnectedHere);

    // Another appliance answered: these stay.
    EXPECT_TRUE(pending.takeAnswered([](uint32_t address) { return address != 0x7F000002; }).isEmpty());
    // Still silent: taken, tried, put back.
    EXPECT_EQ(connector.releasePending(pending.takeAnswered([](uint32_t) { return true; }), pending), 0);
    EXPECT_EQ(pending.size(), 2);

    appliance.silent = false;
    appliance.holders["USB2"] = 0;
    appliance.sent.clear();
    EXPECT_EQ(connector.releasePending(pending.takeAll(), pending), 1);
    EXPECT_TRUE(pending.isEmpty());
    EXPECT_EQ(appliance.sent, QStringList{"DISCONNECT:USB1"});
    EXPECT_EQ(appliance.holders["USB1"], 0u);
}

// The appliance gives the first interface and falls silent before its answer comes: the connect
// cannot know, so the interface is looked at again once the appliance answers, and released then
// only because it is this computer's.
TEST_F(ConnectorTest, AnInterfaceWhoseGrantWentUnansweredIsLookedAtAgain)
{
    PendingReleases pending;
    connector.setPendingReleases(&pending);
    appliance.silentAfterGrants = 1;
    appliance.replyLost = true;
    DeviceObject device = twoPortDevice(DeviceObject::kStatusFree);
    EXPECT_EQ(connector.connectDevice(device), Outcome::Failed);
    EXPECT_FALSE(appliance.sent.contains("CONNECT:USB2"));
    EXPECT_EQ(appliance.holders["USB1"], kMe);
    ASSERT_EQ(pending.size(), 1);
    appliance.silent = false;
    appliance.sent.clear();
    EXPECT_EQ(connector.releasePending(pending.takeAll(), pending), 1);
    EXPECT_EQ(appliance.sent, QStringList{"DISCONNECT:USB1"});
    EXPECT_EQ(appliance.holders["USB1"], 0u);
}

TEST_F(ConnectorTest, AnAlreadyReleasedDeviceIsDoneWithoutSending)
{
    DeviceObject device = twoPortDevice(DeviceObject::kStatusFree);
    EXPECT_EQ(connector.disconnectDevice(device, [] { return false; }), Outcome::Done);
    EXPECT_TRUE(appliance.sent.isEmpty());
    DeviceObject missing = twoPortDevice(DeviceObject::kStatusMissing);
    EXPECT_EQ(connector.disconnectDevice(missing), Outcome::Done);
}

} // namespace

// The engines change a listed device on their thread while the window copies the list on the
// main one: every change is made under the list's lock (the tsan build sees any that is not).
TEST(ConnectorThreads, TheEnginesChangeAListedDeviceUnderTheListsLock)
{
    DeviceListController list;
    list.setIsMyIPAddress([](uint32_t a) { return a == kMe; });
    list.setServerArray({DevicesTest::appliance(2)});
    list.setDeviceListFetch([](uint32_t, QByteArray* out) {
        *out = DevicesTest::reply({{.port = "USB1"}, {.port = "USB2", .location = "H1M1"}});
        return true;
    });
    list.reloadDataList(false);
    ASSERT_FALSE(list.devices().isEmpty());
    const std::shared_ptr<DeviceObject> device = list.devices().first();
    ASSERT_EQ(device->connectStatus(), DeviceObject::kStatusFree);

    ScriptedAppliance appliance;
    appliance.setDeviceLock(&list.deviceLock());
    DeviceConnector connector(appliance);
    connector.setWaiter([](int64_t) {});
    std::atomic<bool> done{false};
    int released = 0;
    std::thread engine([&] {
        for (int i = 0; i < 50; ++i) {
            if (connector.connectDevice(*device) == DeviceConnector::Outcome::Done
                && connector.disconnectDevice(*device) == DeviceConnector::Outcome::Done)
                ++released;
        }
        done = true;
    });
    int copies = 0;
    while (!done.load() || copies == 0) {
        for (const DeviceListEntry& e : list.deviceArrayCopy())
            if (const auto d = deviceOf(e)) {
                EXPECT_LE(d->connectStatus(), DeviceObject::kStatusMissing);
            }
        ++copies;
    }
    engine.join();
    EXPECT_EQ(released, 50);
    EXPECT_EQ(device->connectStatus(), DeviceObject::kStatusFree);
}
