// Asking for a device another computer holds, and being asked, against a scripted peer on
// 127.0.0.20 and a fake clock: the control center's messages, windows and releases.
#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Configuration.h"
#include "DeviceConnections.h"
#include "DeviceListController.h"
#include "DevicesTestUtil.h"
#include "ConnectWindows.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "Loopback.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "NetInterfaces.h"
#include "QNCommon.h"
#include "RecordingController.h"
#include "RequestUse.h"
#include "RequestUseNegotiator.h"
#include "RequestUsePeer.h"
#include "RequestUseLegacy.h"
#include "RequestUseWindow.h"
#include "StatusItem.h"
#include "Strings.h"
#include "TempRoot.h"
#include "UdpSocket.h"

#include <QTimer>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

using namespace DevicesTest;
using namespace RequestUseTest;

namespace {

// Numbers with the first octet in the highest byte. kMe is the injected interface's address and
// also what the scripted backend records as the holder after a connect.
constexpr uint32_t kMe = 0x7F000001;
constexpr uint32_t kHolder = 0x7F000014;   // 127.0.0.20
constexpr uint32_t kStranger = 0x7F000015; // 127.0.0.21

// Expected texts are looked up by key, so the tests hold no wording of their own.
QString text(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

// The appliance and driver as the connect and release engines see them.
class ScriptedBackend final : public DeviceConnectBackend
{
public:
    // Port name to holder address, with 0 for a free port. operator[] adds a port that isn't there
    // yet with 0, so an unknown port reads as free.
    std::map<QString, uint32_t> holders;
    bool refuseRelease = false;
    // Attempts in order, noted before their outcome is decided, so refused ones appear too.
    QStringList sent;

    // Gives a value in every case, so the engines never meet an appliance that can't be asked.
    std::optional<uint32_t> portHolder(const DeviceObject&, const QNUsbPortInfo& port) override
    {
        return holders[port.portName()];
    }
    bool connectPort(const DeviceObject&, const QNUsbPortInfo& port) override
    {
        sent << "CONNECT:" + port.portName();
        // Any holder blocks the connect, kMe included. A test that expects a connect must first
        // set the port to 0.
        if (holders[port.portName()] != 0)
            return false;
        holders[port.portName()] = kMe;
        return true;
    }
    bool disconnectPort(const DeviceObject&, const QNUsbPortInfo& port) override
    {
        sent << "DISCONNECT:" + port.portName();
        // A refused release leaves the holder as it was, though the attempt is already in sent.
        if (refuseRelease)
            return false;
        holders[port.portName()] = 0;
        return true;
    }
    uint32_t driverConnectInfo(const DeviceObject& device) override
    {
        // One port not held by kMe is enough for 0; 2 comes back when kMe holds them all. With
        // USB1 set to kMe the disk gives 2, and after disconnectPort it gives 0.
        for (const QNUsbPortInfo& p : device.usbPorts())
            if (holders[p.portName()] != kMe)
                return 0;
        return 2;
    }
    void closeDriverRecord(const DeviceObject&) override {}
    uint32_t myAddress(uint32_t) override { return kMe; }
    // Unmounting succeeds each time, so in these tests a release fails through refuseRelease or a
    // declined confirmation, not here.
    Unmounted unmountDevice(const DeviceObject&) override { return Unmounted::Yes; }
};

// A Controller without the parts that would act on their own: no refresh thread, keep-alive or
// alive check runs, and the driver channel is a fake. Device states therefore change only through
// a test or the code under test.
class RequestController : public Controller
{
public:
    // Read at the moment the negotiator asks, so a test can change it between requests.
    bool inUse = false;
    QStringList trace;

    RequestController()
    {
        requestUseNegotiator().setDeviceInUseCheck([this](const DeviceObject&) { return inUse; });
    }

protected:
    // Goes straight to the server filter, the step these tests need.
    void initiateQNKRNXLibrary() override { initiateServerFilter(); }
    std::unique_ptr<QNUserAPI> createUserAPI() override
    {
        return std::make_unique<QNUserAPI>(std::make_unique<FakeDriverChannel>(&trace, true, true));
    }
    void createAliveCheckProtocol() override {}
    void createDAWrapper() override {}
    void createKeepAlive() override {}
    // No refresh pass may overwrite the connect states that the tests set by hand.
    void startRefreshIntervalThread() override {}
};

// Messages travel over real UDP sockets while time stands still until tick() moves it, so a test
// waits for packets with waitFor() or pumpUntil() and makes count-downs advance with tick(). SetUp
// lists three devices: disk on USB1 and keyboard on USB2 are held here, scanner on USB3 is held by
// kHolder.
class RequestNegotiationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString problem;
        // Aliases 20 and 21 are the holder and the stranger. After a skip the test body doesn't
        // run but TearDown does, which is why it checks c.
        if (!loopbackAliasesUsable(20, 21, &problem))
            GTEST_SKIP() << problem.toStdString();
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        Strings::clearCache();
        // The holder resolves to "studio" and other addresses to an empty name. "this-computer" is
        // the name that outgoing requests must carry.
        QNCommon::setHostNameLookup([](uint32_t a) { return a == kHolder ? QStringLiteral("studio") : QString(); },
                                    [] { return QStringLiteral("this-computer"); });
        network(0xFFFFFF00);
        StatusItem::setAvailabilityOverride(false);
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        Alerts::clearShown();
        ASSERT_TRUE(Configuration::checkPlists());
        // Sets the first count sent to a requester, the 3 in "7/3".
        ASSERT_TRUE(Configuration::updateConfiguration({{"Automatically Disconnect Time", 3}}));

        c = std::make_unique<RequestController>();
        c->setTerminateHandler([](int) {});
        c->awakeFromNib();
        c->applicationDidFinishLaunching();
        auto b = std::make_unique<ScriptedBackend>();
        // The controller's connections take over ownership in the move below. The plain pointer is
        // kept for scripting and is valid only until TearDown resets c.
        backend = b.get();
        c->connections().setConnectBackend(std::move(b));

        DeviceListController* list = c->deviceListData();
        // Set before the devices are added, so that ports held by kMe count as held here.
        list->setIsMyIPAddress([](uint32_t a) { return a == kMe; });
        const QByteArray bytes = reply({{"USB1", "Pocket Disk", kMe, 0, 2385, 5734, "H1M0", 8},
                                        {"USB2", "Keyboard", kMe, 0, 1452, 544, "H2M0", 3},
                                        {"USB3", "Scanner", kHolder, 0, 1000, 2000, "H3M0", 255}});
        // The first byte of the reply is handed over as a separate argument; the records start at
        // offset 1, so pointer and length both move by one.
        list->addDevicesToArray(reinterpret_cast<const uint8_t*>(bytes.constData()) + 1, bytes.size() - 1,
                                uint8_t(bytes[0]), *appliance(2));
        for (const auto& d : list->devices())
            list->setDefaultDeviceProperties(*d);
        disk = device("Pocket Disk");
        keyboard = device("Keyboard");
        scanner = device("Scanner");
        ASSERT_TRUE(disk && keyboard && scanner);
        // The type decides whether being in use blocks a release: it does for storage and does not
        // for a human-interface device.
        disk->setDeviceType(DeviceObject::kTypeStorage);
        keyboard->setDeviceType(DeviceObject::kTypeHID);
        // The connect state in the list and the holder in the backend are two separate records.
        // With no refresh pass to match them up, a test that changes one by hand must consider the
        // other.
        disk->setConnectStatus(DeviceObject::kStatusConnectedHere);
        keyboard->setConnectStatus(DeviceObject::kStatusConnectedHere);
        scanner->setConnectStatus(DeviceObject::kStatusConnectedElsewhere);
        backend->holders = {{"USB1", kMe}, {"USB2", kMe}, {"USB3", kHolder}};
        c->connections().redrawDeviceList();
        // Both sockets are bound when the fixture is built; a port already taken would show here.
        ASSERT_TRUE(holder.ok() && legacyHolder.ok());
    }

    void TearDown() override
    {
        if (c)
            c->terminate();
        c.reset();
        Alerts::setAutomaticAnswer(std::nullopt);
        StatusItem::setAvailabilityOverride(std::nullopt);
        // The lookup, the injected interface and the bundle path hold for the whole process, so
        // they are reset for the next test.
        QNCommon::setHostNameLookup({}, {});
        NetInterfaces::clearInjection();
        Bundle::setMainPath(QString());
    }

    // This computer on 127.0.0.1 with the given mask.
    static void network(uint32_t mask)
    {
        NetInterface net;
        net.name = QStringLiteral("ombrel-test0");
        net.address = kMe;
        net.netmask = mask;
        net.broadcast = (kMe & mask) | ~mask;
        net.up = net.loopback = net.canBroadcast = true;
        NetInterfaces::inject({net});
    }

    std::shared_ptr<DeviceObject> device(const char* name)
    {
        // The first device of that name is returned, or null. SetUp asserts that its three names
        // are found.
        for (const auto& d : c->deviceListData()->devices())
            if (d->deviceName() == QLatin1String(name))
                return d;
        return nullptr;
    }

    // One second of the fake clock, and the timers that came due.
    void tick(int seconds = 1)
    {
        // Moves second by second and handles events after each one, so a timer that repeats or is
        // set anew gets its turn every time. After a 7/3, tick(3) yields 7/2, 7/1 and 7/0, where a
        // single jump could skip counts.
        for (int i = 0; i < seconds; ++i) {
            clock.advance(1000);
            settle();
        }
    }

    // The window of the newer protocol, used both when asked and when asking. The older packet
    // opens requestWindow() instead.
    RequestUseWindow* window() { return c->requestUseNegotiator().requestExWindow(); }
    bool windowShown() { return window()->isVisible(); }

    static void screenshot(QWidget* w, const char* name)
    {
        const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
        QDir().mkpath(folder);
        EXPECT_TRUE(w->grab().save(folder + QLatin1Char('/') + QLatin1String(name)));
    }

    TempRoot root;
    FakeClock clock;
    // Puts the fake clock in place before the controller is created. Declared after clock, it is
    // destroyed before it.
    FakeClock::Scope clockScope{clock};
    // Bound to the port that this computer sends its requests to. Peers that only ask use port 0
    // and get their answers there.
    Peer holder{kHolder, RequestUse::kRequestUsePort};
    // Listens on the older port, so it shows whether the fallback packet went out.
    Peer legacyHolder{kHolder, RequestUseLegacy::kPort};
    std::unique_ptr<RequestController> c;
    ScriptedBackend* backend = nullptr;
    std::shared_ptr<DeviceObject> disk, keyboard, scanner;
};

} // namespace

// --- this computer holds the device

TEST_F(RequestNegotiationTest, HolderCountsDownThenDecides)
{
    // decision lists what the requester receives after the count has reached 0. released says
    // whether the device must have left this computer by then.
    struct Case {
        const char* device;
        bool inUse;
        bool releaseFails;
        QStringList decision;
        bool released;
    };
    const Case cases[] = {
        {"Pocket Disk", false, false, {"3", "5"}, true},
        {"Pocket Disk", true, false, {"4"}, false},
        // A human-interface device is released even while in use.
        {"Keyboard", true, false, {"3", "5"}, true},
        // "Released" only after a release that happened.
        {"Pocket Disk", false, true, {"3", "4"}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.device) + (k.inUse ? " in use" : "") + (k.releaseFails ? " refused" : ""));
        const auto d = device(k.device);
        // The cases share one fixture, and an earlier one may have released the device, so state,
        // holder, log and switches are all set again.
        d->setConnectStatus(DeviceObject::kStatusConnectedHere);
        backend->holders[d->portName()] = kMe;
        backend->sent.clear();
        backend->refuseRelease = k.releaseFails;
        c->inUse = k.inUse;
        // A new peer for each case starts with no messages, so the counts below begin at zero.
        Peer requester(kHolder, 0);
        requester.say(d.get(), RequestUseNegotiator::kRequestUseAsk);
        ASSERT_TRUE(requester.waitFor(1));
        EXPECT_EQ(requester.messages(), QStringList{"7/3"});
        ASSERT_TRUE(windowShown());
        EXPECT_EQ(window()->mode(), RequestUseWindow::kModeAsked);
        EXPECT_EQ(window()->host(), "studio");
        EXPECT_EQ(window()->hostLabel(), text("REQUEST_SNAME_REQ"));
        EXPECT_EQ(window()->device(), d->displayName());
        EXPECT_TRUE(window()->bottomText().contains("3"));
        if (k.device == QLatin1String("Pocket Disk") && !k.inUse && !k.releaseFails)
            screenshot(window(), "request-holder-counting.png");

        // The first count went out with the request itself; three seconds add 7/2, 7/1 and 7/0.
        // Reaching 0 releases nothing yet.
        tick(3);
        ASSERT_TRUE(requester.waitFor(4));
        EXPECT_EQ(requester.messages(), (QStringList{"7/3", "7/2", "7/1", "7/0"}));
        EXPECT_TRUE(backend->sent.isEmpty());
        // The decision comes one second after 0.
        tick();
        ASSERT_TRUE(requester.waitFor(4 + int(k.decision.size())));
        EXPECT_EQ(requester.messages().mid(4), k.decision);
        // Two messages mean the release was begun, announced by 3; a lone 4 means it wasn't. The
        // refused case ends in 3, 4 and so must show a DISCONNECT although the device stays here.
        EXPECT_EQ(backend->sent.contains("DISCONNECT:" + d->portName()), k.decision.size() == 2);
        EXPECT_EQ(d->connectStatus() != DeviceObject::kStatusConnectedHere, k.released);
        EXPECT_FALSE(c->requestUseNegotiator().requestUseInProgress());
        // After a release the window stays to tell the user, until it is closed. After a refusal
        // it has already gone by itself.
        if (k.released) {
            EXPECT_TRUE(windowShown());
            EXPECT_EQ(window()->mode(), RequestUseWindow::kModeOver);
            EXPECT_EQ(window()->bottomText(), text("REQUEST_SMSG02"));
            if (k.device == QLatin1String("Pocket Disk"))
                screenshot(window(), "request-holder-released.png");
            window()->yesButton()->click();
        }
        EXPECT_FALSE(windowShown());
        EXPECT_FALSE(c->mainWindow()->hasChildWindow());
        // Two more seconds bring no further message, so the count-down has ended.
        tick(2);
        EXPECT_EQ(requester.got().size(), 4 + k.decision.size());
    }
}

TEST_F(RequestNegotiationTest, TheSameRequesterRestartsAnotherIsBusyAWindowRefuses)
{
    Peer first(kHolder, 0);
    Peer second(kStranger, 0);
    first.say(disk.get(), RequestUseNegotiator::kRequestUseAsk);
    ASSERT_TRUE(first.waitFor(1));
    tick();
    ASSERT_TRUE(first.waitFor(2));
    // The same address and port asking again counts as the same requester: the count returns to 3
    // and is not answered as busy.
    first.say(disk.get(), RequestUseNegotiator::kRequestUseAsk);
    ASSERT_TRUE(first.waitFor(3));
    EXPECT_EQ(first.messages(), (QStringList{"7/3", "7/2", "7/3"}));

    // Another computer is told 6 even though it asks for a different device, because one request
    // is handled at a time.
    second.say(keyboard.get(), RequestUseNegotiator::kRequestUseAsk);
    ASSERT_TRUE(second.waitFor(1));
    EXPECT_EQ(second.messages(), QStringList{"6"});

    // The count went on from the restart.
    tick();
    ASSERT_TRUE(first.waitFor(4));
    EXPECT_EQ(first.messages().last(), "7/2");
    // No refuses at once, without waiting for the rest of the count.
    window()->noButton()->click();
    ASSERT_TRUE(first.waitFor(5));
    EXPECT_EQ(first.messages().last(), "4");
    EXPECT_FALSE(windowShown());

    // Another window of the main window open: refused, nothing shown.
    QDialog settings(c->mainWindow());
    c->mainWindow()->addChildWindow(&settings);
    // Drops the earlier 6, so the check below sees only the new answer.
    second.clear();
    second.say(disk.get(), RequestUseNegotiator::kRequestUseAsk);
    ASSERT_TRUE(second.waitFor(1));
    EXPECT_EQ(second.messages(), QStringList{"4"});
    EXPECT_FALSE(windowShown());
    EXPECT_FALSE(c->requestUseNegotiator().requestUseInProgress());
    // settings lives on the stack, so it has to leave the main window's list before it is
    // destroyed.
    c->mainWindow()->removeChildWindow(&settings);
}

TEST_F(RequestNegotiationTest, UnlistedOrNotHeldDevicesGetClosed)
{
    // A copy of the disk on the same port under another name: a matching port alone doesn't make
    // it the listed device.
    DeviceObject unknown = *disk;
    unknown.usbPorts()[0].setDeviceName(QStringLiteral("Other Disk"));
    Peer requester(kHolder, 0);
    requester.say(&unknown, RequestUseNegotiator::kRequestUseAsk);
    // This one is listed but held by kHolder, so this computer has nothing to release.
    requester.say(scanner.get(), RequestUseNegotiator::kRequestUseAsk);
    ASSERT_TRUE(requester.waitFor(2));
    EXPECT_EQ(requester.messages(), (QStringList{"8-", "8-"}));
    EXPECT_FALSE(windowShown());
}

TEST_F(RequestNegotiationTest, CancelOnlyFromTheRequesterClosesTheHolder)
{
    // Two sockets on one address differ only in port, which shows that the requester is known by
    // both.
    Peer requester(kHolder, 0);
    Peer otherPort(kHolder, 0);
    requester.say(disk.get(), RequestUseNegotiator::kRequestUseAsk);
    ASSERT_TRUE(requester.waitFor(1));
    // The same computer from another port, and the requester naming another device: ignored.
    otherPort.say(disk.get(), RequestUseNegotiator::kRequestUseCancel);
    requester.say(keyboard.get(), RequestUseNegotiator::kRequestUseCancel);
    // Nothing is answered to the ignored cancels, so the test lets them be handled before it looks
    // at the window.
    settle();
    EXPECT_TRUE(windowShown());
    EXPECT_TRUE(c->requestUseNegotiator().requestUseInProgress());

    requester.say(disk.get(), RequestUseNegotiator::kRequestUseCancel);
    ASSERT_TRUE(pumpUntil([&] { return !windowShown(); }));
    // A full count-down takes 3 seconds and one more for the decision, 4 in all. After 6 an
    // unstopped timer would have released the disk.
    tick(6);
    EXPECT_EQ(requester.messages(), QStringList{"7/3"});
    EXPECT_TRUE(backend->sent.isEmpty());
    EXPECT_EQ(disk->connectStatus(), DeviceObject::kStatusConnectedHere);
}

TEST_F(RequestNegotiationTest, ARequesterOutsideTheAppliancesNetworkIsIgnored)
{
    LogCapture log;
    Peer outsider(0x7F000105, 0); // 127.0.1.5, this computer being 127.0.0.1/24
    // SetUp checked aliases 20 and 21 only, so this address needs its own check.
    ASSERT_TRUE(outsider.ok());
    outsider.say(disk.get(), RequestUseNegotiator::kRequestUseAsk);
    // The log line is the one sign that the request arrived, since it gets no answer. Without this
    // wait, the silence checked below would prove nothing.
    ASSERT_TRUE(pumpUntil([&] { return log.contains("not on the appliance's network"); }));
    tick(6);
    EXPECT_TRUE(outsider.got().isEmpty());
    EXPECT_FALSE(windowShown());
    EXPECT_EQ(disk->connectStatus(), DeviceObject::kStatusConnectedHere);
}

TEST_F(RequestNegotiationTest, YesReleasesAtOnceAndADeclinedConfirmationRefuses)
{
    ASSERT_TRUE(Configuration::updateConfiguration({{"Hide Disconnect Message", 1}}));
    // The controller was already running when the setting was written, so it has to load its
    // options again.
    c->loadOptions();
    for (const bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "confirmed" : "declined");
        // The release asks in its confirmation window: answer it once it shows.
        auto* answerer = new QTimer(c->mainWindow());
        // The confirmation appears during the release that the Yes click starts, so its answer is
        // prepared beforehand. QTimer runs on real time and fires although the fake clock stands
        // still.
        QObject::connect(answerer, &QTimer::timeout, answerer, [this, answerer, confirm] {
            MessageWindow* w = c->connections().confirmWindow();
            if (!w || !w->isVisible())
                return;
            // Marked for deletion before the click, so that each round's timer ends with its one
            // answer.
            answerer->deleteLater();
            (confirm ? w->okButton() : w->cancelButton())->click();
        });
        answerer->start(10);
        disk->setConnectStatus(DeviceObject::kStatusConnectedHere);
        backend->holders["USB1"] = kMe;
        Peer requester(kHolder, 0);
        requester.say(disk.get(), RequestUseNegotiator::kRequestUseAsk);
        ASSERT_TRUE(requester.waitFor(1));
        window()->yesButton()->click();
        ASSERT_TRUE(requester.waitFor(3));
        // Accepted goes out before the confirmation is answered; the outcome follows as 5 or 4.
        // The clock hasn't moved, so no count comes after 7/3.
        EXPECT_EQ(requester.messages(), (QStringList{"7/3", "3", confirm ? "5" : "4"}));
        EXPECT_EQ(disk->connectStatus() == DeviceObject::kStatusConnectedHere, !confirm);
        EXPECT_FALSE(windowShown());
    }
}

// --- this computer asks

TEST_F(RequestNegotiationTest, RequesterFollowsTheHolderAndConnectsOnRelease)
{
    // The scanner is the one device held elsewhere, so it is the one to ask for.
    ASSERT_TRUE(c->requestUseNegotiator().sendRequestUse(scanner));
    EXPECT_FALSE(c->requestUseNegotiator().sendRequestUse(disk)); // one request at a time
    ASSERT_TRUE(holder.waitFor(1));
    EXPECT_EQ(holder.messages(), QStringList{"1"});
    EXPECT_EQ(holder.info(0).value(RequestUse::kKeyDeviceName).toString(), "Scanner");
    EXPECT_EQ(holder.info(0).value(RequestUse::kKeyRequesterName).toString(), "this-computer");
    ASSERT_TRUE(windowShown());
    EXPECT_EQ(window()->mode(), RequestUseWindow::kModeWaiting);
    // While waiting, the window's Yes button serves as Cancel.
    EXPECT_EQ(window()->yesButton()->text(), text("BUTTON_CANCEL"));
    EXPECT_EQ(window()->host(), "studio");
    EXPECT_EQ(window()->bottomText(), text("REQUEST_CMSG01"));
    // Refresh is disabled as long as the request runs, and the end of the test finds it enabled
    // again.
    EXPECT_FALSE(c->mainWindow()->refreshButton()->isEnabled());

    holder.say(scanner.get(), RequestUseNegotiator::kRequestUseCountDown, 3);
    ASSERT_TRUE(pumpUntil([&] { return window()->bottomText().contains("3"); }));
    screenshot(window(), "request-requester-waiting.png");
    // Past the fallback's time: the holder answered, so no older packet goes.
    tick(4);
    EXPECT_TRUE(legacyHolder.got().isEmpty());

    holder.say(scanner.get(), RequestUseNegotiator::kRequestUseAccepted);
    ASSERT_TRUE(pumpUntil([&] { return window()->mode() == RequestUseWindow::kModeAccepted; }));
    // Once the holder has accepted, the request can no longer be cancelled from the window.
    EXPECT_FALSE(window()->yesButton()->isVisible());
    // The backend refuses to connect a port that has a holder, so the port must be free before the
    // released message arrives.
    backend->holders["USB3"] = 0;
    holder.say(scanner.get(), RequestUseNegotiator::kRequestUseReleased);
    ASSERT_TRUE(pumpUntil([&] { return !windowShown(); }));
    EXPECT_TRUE(backend->sent.contains("CONNECT:USB3"));
    EXPECT_EQ(scanner->connectStatus(), DeviceObject::kStatusConnectedHere);
    EXPECT_FALSE(c->requestUseNegotiator().requestUseInProgress());
    EXPECT_TRUE(c->mainWindow()->refreshButton()->isEnabled());
}

TEST_F(RequestNegotiationTest, RefusedAndBusyAnswersLeaveTheWindowToClose)
{
    // The type is the holder's answer, the key the text that the window must then show with the
    // holder's name filled in.
    struct Case {
        uint16_t type;
        const char* key;
    };
    for (const Case& k : {Case{RequestUseNegotiator::kRequestUseRefused, "REQUEST_CMSG03"},
                          Case{RequestUseNegotiator::kRequestUseOccupied, "REQUEST_MSG01"}}) {
        ASSERT_TRUE(c->requestUseNegotiator().sendRequestUse(scanner));
        holder.say(scanner.get(), k.type);
        ASSERT_TRUE(pumpUntil([&] { return window()->mode() == RequestUseWindow::kModeOver; }));
        EXPECT_EQ(window()->bottomText(), Strings::format(text(k.key), {"studio"}));
        EXPECT_FALSE(c->requestUseNegotiator().requestUseInProgress());
        if (k.type == RequestUseNegotiator::kRequestUseRefused)
            screenshot(window(), "request-requester-refused.png");
        // Goes past the 3 seconds after which an unanswered request falls back to the older
        // packet. Either answer ends the request, so none is sent and the window stays until it is
        // closed.
        tick(4);
        EXPECT_TRUE(windowShown());
        window()->yesButton()->click();
        EXPECT_FALSE(windowShown());
    }
    EXPECT_TRUE(legacyHolder.got().isEmpty());
    EXPECT_TRUE(backend->sent.isEmpty());
}

TEST_F(RequestNegotiationTest, CancelSendsTwo)
{
    ASSERT_TRUE(c->requestUseNegotiator().sendRequestUse(scanner));
    ASSERT_TRUE(holder.waitFor(1));
    window()->yesButton()->click();
    ASSERT_TRUE(holder.waitFor(2));
    EXPECT_EQ(holder.messages(), (QStringList{"1", "2"}));
    // The cancel names the device as well; a holder ignores one that names another device than the
    // one asked for.
    EXPECT_EQ(holder.info(1).value(RequestUse::kKeyDeviceName).toString(), "Scanner");
    EXPECT_FALSE(windowShown());
    // A cancelled request must not fall back to the older packet either.
    tick(4);
    EXPECT_TRUE(legacyHolder.got().isEmpty());
}

TEST_F(RequestNegotiationTest, AnswersFromStrangersOrAboutOtherDevicesAreIgnored)
{
    LogCapture log;
    Peer stranger(kStranger, 0);
    ASSERT_TRUE(c->requestUseNegotiator().sendRequestUse(scanner));
    // The port is freed first so that a wrongly accepted "released" would lead to a connect and
    // show up in sent. With a holder still set, the order of events would be harder to tell apart.
    backend->holders["USB3"] = 0;
    stranger.say(scanner.get(), RequestUseNegotiator::kRequestUseReleased);
    holder.say(disk.get(), RequestUseNegotiator::kRequestUseReleased);
    holder.say(disk.get(), RequestUseNegotiator::kRequestUseClosed);
    // One message has the wrong sender and two the wrong device. Waiting for three log lines makes
    // sure that all have been handled before the checks.
    ASSERT_TRUE(pumpUntil([&] { return log.lines().filter("ignored").size() == 3; }));
    EXPECT_TRUE(backend->sent.isEmpty());
    EXPECT_TRUE(c->requestUseNegotiator().requestUseInProgress());
    EXPECT_EQ(window()->mode(), RequestUseWindow::kModeWaiting);
    // Held again before the clock moves, because a free port would close the window once the older
    // packet has gone.
    backend->holders["USB3"] = kHolder;

    // None of them counted as an answer: the older packet goes after 3 seconds, once.
    tick(3);
    ASSERT_TRUE(legacyHolder.waitFor(1));
    tick(3);
    EXPECT_EQ(legacyHolder.got().size(), 1);
    const QByteArray packet = legacyHolder.got().first();
    // The offsets add up: 4 bytes, two names of 65 up to 134, 6 bytes up to 140, the two ids up to
    // 144, then "H3M0" with its closing zero.
    ASSERT_EQ(packet.size(), 144 + 5);
    EXPECT_EQ(packet.left(4), QByteArray("\x91\x08\x01\x00", 4));
    EXPECT_EQ(packet.mid(4, 65), QByteArray("this-computer").leftJustified(65, '\0'));
    EXPECT_EQ(packet.mid(69, 65), QByteArray("Scanner").leftJustified(65, '\0'));
    EXPECT_EQ(packet.mid(134, 6), QByteArray("\x00\x1d\x73\x00\x00\x02", 6));
    // Low byte first: 1000 is 0x03E8 and 2000 is 0x07D0.
    EXPECT_EQ(packet.mid(140, 4), QByteArray("\xe8\x03\xd0\x07", 4));
    EXPECT_EQ(packet.mid(144), QByteArray("H3M0\0", 5));
    EXPECT_TRUE(log.contains("Request Use Again - send legacy Request"));

    // The window waits until the appliance says the other computer no longer holds the device.
    EXPECT_TRUE(windowShown());
    EXPECT_EQ(scanner->connectStatus(), DeviceObject::kStatusConnectedElsewhere);
    backend->holders["USB3"] = 0;
    // One second is enough, as the appliance is asked about the holder again within it.
    tick();
    EXPECT_FALSE(windowShown());
    EXPECT_FALSE(c->requestUseNegotiator().requestUseInProgress());
}

TEST_F(RequestNegotiationTest, DeviceGoneFromTheHolderDuringTheCountDownCloses)
{
    Peer requester(kHolder, 0);
    requester.say(disk.get(), RequestUseNegotiator::kRequestUseAsk);
    ASSERT_TRUE(requester.waitFor(1));
    // Stands for a refresh pass that finds the device free. The next second of the count notices
    // it and sends 8 in place of 7/2.
    disk->setConnectStatus(DeviceObject::kStatusFree);
    tick();
    ASSERT_TRUE(requester.waitFor(2));
    EXPECT_EQ(requester.messages(), (QStringList{"7/3", "8"}));
    EXPECT_FALSE(windowShown());
    EXPECT_FALSE(c->requestUseNegotiator().requestUseInProgress());
}

// --- the older packet

TEST_F(RequestNegotiationTest, LegacyPacketOpensTheWindowOnceAndYesReleases)
{
    LogCapture log;
    Peer older(kHolder, 0);
    // The scanner isn't held here, so its packet opens nothing. Sent first, it would otherwise
    // take the window and fail the device check below.
    DeviceObject other = *scanner;
    older.send(RequestUseLegacy::packet(other, QStringLiteral("old-mac")), RequestUseLegacy::kPort);
    older.send(RequestUseLegacy::packet(*disk, QStringLiteral("old-mac")), RequestUseLegacy::kPort);
    older.send(RequestUseLegacy::packet(*disk, QStringLiteral("old-mac")), RequestUseLegacy::kPort);
    RequestUseWindow* legacy = c->requestUseNegotiator().requestWindow();
    ASSERT_TRUE(pumpUntil([&] { return legacy->isVisible(); }));
    // Lets the second disk packet be handled before the window starts are counted.
    settle();
    EXPECT_EQ(log.lines().filter("Start request use window thread").size(), 1);
    EXPECT_EQ(legacy->host(), "old-mac");
    EXPECT_EQ(legacy->device(), disk->displayName());
    EXPECT_EQ(legacy->bottomText(), text("LABEL_RGMSG"));
    screenshot(legacy, "request-legacy-window.png");

    // A newer request meanwhile is busy.
    Peer requester(kHolder, 0);
    // The older window counts as a request in progress, so the newer protocol answers busy even
    // for another device.
    requester.say(keyboard.get(), RequestUseNegotiator::kRequestUseAsk);
    ASSERT_TRUE(requester.waitFor(1));
    EXPECT_EQ(requester.messages(), QStringList{"6"});

    legacy->yesButton()->click();
    EXPECT_FALSE(legacy->isVisible());
    // Yes releases during the click itself; the older form has no count-down.
    EXPECT_TRUE(backend->sent.contains("DISCONNECT:USB1"));
    EXPECT_EQ(disk->connectStatus(), DeviceObject::kStatusFree);
    EXPECT_FALSE(c->requestUseNegotiator().requestUseInProgress());
    // Leaves time for an answer to arrive, so that finding none means none was sent.
    settle();
    EXPECT_TRUE(older.got().isEmpty());
}

TEST_F(RequestNegotiationTest, LegacyWindowClosesWhenTheDeviceIsNoLongerHeldHere)
{
    Peer older(kHolder, 0);
    older.send(RequestUseLegacy::packet(*disk, QStringLiteral("old-mac")), RequestUseLegacy::kPort);
    RequestUseWindow* legacy = c->requestUseNegotiator().requestWindow();
    ASSERT_TRUE(pumpUntil([&] { return legacy->isVisible(); }));
    // A second passes with the device still held here and the window stays, which shows that the
    // state, not the time, closes it.
    tick();
    EXPECT_TRUE(legacy->isVisible());
    disk->setConnectStatus(DeviceObject::kStatusFree);
    tick();
    EXPECT_FALSE(legacy->isVisible());
    EXPECT_FALSE(c->requestUseNegotiator().requestUseInProgress());
    // The device had already gone, so closing the window must not try to release it.
    EXPECT_TRUE(backend->sent.isEmpty());
}
