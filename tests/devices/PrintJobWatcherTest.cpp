// The printer set-up offer's test and the print-job watcher, on a scripted print system and a fake
// clock.
#include "PrintJobWatcher.h"

#include "BusyFlag.h"
#include "FakeClock.h"
#include "PrintSystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

// The queues and devices of these tests are paired by these two addresses alone. Both sides use
// the same encoded text, so a match never depends on decoding %20.
const QString kURI = QStringLiteral("usb://Maker/Laser%20One?serial=A1");
const QString kOtherURI = QStringLiteral("usb://Maker/Other?serial=B2");

// Each call of printers() gives the next snapshot; the last one repeats.
class ScriptedPrintSystem : public PrintSystem
{
public:
    // The index is the smaller of calls and the last position: with two snapshots, calls 0, 1 and
    // 5 read positions 0, 1 and 1. An empty list makes printers() return false and leave its
    // output untouched, as a print system that cannot be reached.
    QList<QList<PrinterInfo>> snapshots;
    int calls = 0;
    bool printers(QList<PrinterInfo>* out) override
    {
        std::lock_guard lock(m_mutex);
        if (snapshots.isEmpty())
            return false;
        *out = snapshots.at(std::min<int>(calls, int(snapshots.size()) - 1));
        // Only a successful read moves the script on.
        ++calls;
        return true;
    }

private:
    std::mutex m_mutex;
};

PrinterInfo queue(const QString& name, const QString& uri, int state)
{
    PrinterInfo p;
    p.name = name;
    p.deviceURI = uri;
    p.state = state;
    return p;
}

// The defaults describe the one device the watcher may connect by itself: a free printer set to
// connect for its jobs. Tests change a single argument to leave that state.
std::shared_ptr<DeviceObject> printer(int type = DeviceObject::kTypePrinter, int action = DeviceObject::kConnectOnPrintJob,
                                      uint8_t status = DeviceObject::kStatusFree)
{
    auto d = std::make_shared<DeviceObject>();
    d->setDeviceType(type);
    d->setConnectAction(action);
    d->setConnectStatus(status);
    return d;
}

// The watcher is declared last, so the flag, print system, device list and clock it works with are
// built before it and destroyed after it.
class PrintJobWatcherTest : public ::testing::Test
{
protected:
    FakeClock clock;
    FakeClock::Scope scope{clock};
    BusyFlag flag;
    ScriptedPrintSystem cups;
    DeviceList devices;
    QStringList calls;
    PrintJobWatcher watcher{flag, cups, hooks(), clock};

    PrintJobWatcher::Hooks hooks()
    {
        PrintJobWatcher::Hooks h;
        // The list is read when the hook runs, so a test can fill devices long after the watcher
        // was built.
        h.devices = [this] { return devices; };
        // As the main thread's connect and release would end.
        h.autoConnect = [this](const std::shared_ptr<DeviceObject>& d) {
            // The entry carries the fake clock's time, so one string comparison checks both the
            // action and its moment: "connect@0" means that no pause came before the connect.
            calls << QStringLiteral("connect@%1").arg(clock.monotonicMs());
            d->setConnectStatus(DeviceObject::kStatusConnectedHere);
            // This mark tells a printer the watcher connected from one the user connected; only
            // the marked one may be released again.
            d->setOptionStatus(DeviceObject::kOptionConnectedByPrintWatcher);
        };
        h.autoDisconnect = [this](const std::shared_ptr<DeviceObject>& d) {
            calls << QStringLiteral("release@%1").arg(clock.monotonicMs());
            d->setConnectStatus(DeviceObject::kStatusFree);
            d->removeOptionStatus(DeviceObject::kOptionConnectedByPrintWatcher);
        };
        return h;
    }
};

} // namespace

TEST_F(PrintJobWatcherTest, TheOfferNeedsAFreePrinterForItsJobsWithoutQueueOrPendingReminder)
{
    cups.snapshots = {{queue(QStringLiteral("Laser"), kURI, PrinterInfo::Idle)}};
    const qint64 now = 1700000000;
    // Each later row differs from the first in a single field, so a failing row points to the
    // condition that broke.
    struct Case {
        const char* what;
        int type, action;
        uint8_t status;
        QString uri;
        qint64 reminder; // 0: none
        bool offered;
    } cases[] = {
        {"printer for its jobs, no URI", DeviceObject::kTypePrinter, DeviceObject::kConnectOnPrintJob, 1, {}, 0, true},
        {"multifunction", DeviceObject::kTypeMultifunction, DeviceObject::kConnectOnPrintJob, 1, {}, 0, true},
        {"URI without a queue", DeviceObject::kTypePrinter, DeviceObject::kConnectOnPrintJob, 1, kOtherURI, 0, true},
        {"reminder passed", DeviceObject::kTypePrinter, DeviceObject::kConnectOnPrintJob, 1, {}, now - 1, true},
        {"scanner", DeviceObject::kTypeImaging, DeviceObject::kConnectOnPrintJob, 1, {}, 0, false},
        {"connects automatically", DeviceObject::kTypePrinter, DeviceObject::kConnectAutomatically, 1, {}, 0, false},
        {"connects on request", DeviceObject::kTypePrinter, DeviceObject::kConnectOnRequest, 1, {}, 0, false},
        {"queue exists", DeviceObject::kTypePrinter, DeviceObject::kConnectOnPrintJob, 1, kURI, 0, false},
        {"reminder to come", DeviceObject::kTypePrinter, DeviceObject::kConnectOnPrintJob, 1, {}, now + 86400, false},
        {"held here", DeviceObject::kTypePrinter, DeviceObject::kConnectOnPrintJob, 2, {}, 0, false},
    };
    for (const Case& c : cases) {
        auto d = printer(c.type, c.action, c.status);
        d->setPrinterURI(c.uri);
        // The setter takes an interval, so the row's absolute time is turned into a distance from
        // the fake clock's wall time. A reminder of now - 1 has passed and allows the offer; now +
        // 86400 lies a day ahead and blocks it.
        if (c.reminder)
            d->autoConfigReminderAddTimeInterval(double(c.reminder - clock.wallSeconds()));
        EXPECT_EQ(PrinterSetup::canPrinterDriverAutoSetup(*d, cups, now), c.offered) << c.what;
    }
    // A print system that cannot be reached finds no queue.
    cups.snapshots.clear();
    EXPECT_EQ(PrinterSetup::searchPrinterDriverByURI(cups, kURI), -1);
}

TEST_F(PrintJobWatcherTest, AJobConnectsThePrinterAndItGoesFiveSecondsAfterTheQueueIsIdle)
{
    auto d = printer();
    d->setPrinterURI(kURI);
    auto byHand = printer(DeviceObject::kTypePrinter, DeviceObject::kConnectOnPrintJob, DeviceObject::kStatusConnectedHere);
    byHand->setPrinterURI(kOtherURI);
    // This device shares its address with d and comes first in the list, so the address alone
    // cannot decide: one connect is expected, not two.
    auto manual = printer(DeviceObject::kTypePrinter, DeviceObject::kConnectOnRequest);
    manual->setPrinterURI(kURI);
    devices = {manual, d, byHand};
    cups.snapshots = {{queue(QStringLiteral("Laser"), kURI, PrinterInfo::Processing),
                       queue(QStringLiteral("Other"), kOtherURI, PrinterInfo::Idle)}};
    // The turn runs on the test's own thread, and its pauses pass on the fake clock without
    // anybody advancing it.
    watcher.watchTurn();
    EXPECT_EQ(calls, QStringList{QStringLiteral("connect@0")});
    // The watcher holds the busy flag through its pause and has to give it back before the turn
    // ends.
    EXPECT_FALSE(flag.isSet());

    // Idle: released after the pause; the one connected by hand stays.
    calls.clear();
    cups.snapshots = {{queue(QStringLiteral("Laser"), kURI, PrinterInfo::Idle),
                       queue(QStringLiteral("Other"), kOtherURI, PrinterInfo::Idle)}};
    cups.calls = 0;
    // The first turn may have moved the clock, so the release is measured from here and not from
    // 0.
    const int64_t start = clock.monotonicMs();
    watcher.watchTurn();
    EXPECT_EQ(calls, QStringList{QStringLiteral("release@%1").arg(start + 5000)});
    EXPECT_EQ(byHand->connectStatus(), DeviceObject::kStatusConnectedHere);
    EXPECT_EQ(manual->connectStatus(), DeviceObject::kStatusFree);
}

TEST_F(PrintJobWatcherTest, AJobArrivingDuringThePauseKeepsThePrinter)
{
    auto d = printer(DeviceObject::kTypePrinter, DeviceObject::kConnectOnPrintJob, DeviceObject::kStatusConnectedHere);
    // Without the mark the watcher would leave the printer alone in any case, and the test would
    // prove nothing.
    d->setOptionStatus(DeviceObject::kOptionConnectedByPrintWatcher);
    d->setPrinterURI(kURI);
    devices = {d};
    // The first read finds no job running and starts the pause; the read after it finds one, which
    // must call off the release.
    cups.snapshots = {{queue(QStringLiteral("Laser"), kURI, PrinterInfo::Stopped)},
                      {queue(QStringLiteral("Laser"), kURI, PrinterInfo::Processing)}};
    watcher.watchTurn();
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_EQ(d->connectStatus(), DeviceObject::kStatusConnectedHere);
}

TEST_F(PrintJobWatcherTest, TwoQueuesOfOneURIAreEachCompared)
{
    auto d = printer();
    d->setPrinterURI(kURI);
    devices = {d};
    // The first processing queue connects; the second finds it held and only pauses.
    cups.snapshots = {{queue(QStringLiteral("Laser"), kURI, PrinterInfo::Processing),
                       queue(QStringLiteral("Laser-Photo"), kURI, PrinterInfo::Processing)}};
    watcher.watchTurn();
    EXPECT_EQ(calls, QStringList{QStringLiteral("connect@0")});
    // The second queue leaves no entry in calls, so the time spent is its only trace.
    EXPECT_EQ(clock.monotonicMs(), 10000);
}

TEST_F(PrintJobWatcherTest, StoppingEndsTheThreadDuringItsPauses)
{
    // With false the clock moves only when the test advances it, which keeps the watcher asleep in
    // its pause.
    FakeClock manualClock(1700000000, false);
    PrintJobWatcher watcher{flag, cups, hooks(), manualClock};
    auto d = printer();
    d->setPrinterURI(kURI);
    devices = {d};
    cups.snapshots = {{queue(QStringLiteral("Laser"), kURI, PrinterInfo::Processing)}};
    watcher.start();
    // A second start on a running watcher must do no harm: the single stop below still has to end
    // it.
    watcher.start();
    // Once a sleeper is counted, the thread is known to be inside its pause, so the flag can be
    // checked without a race.
    ASSERT_TRUE(manualClock.waitForSleepers(1));
    EXPECT_TRUE(flag.isSet());
    // Stop wakes within one step of the pause.
    std::atomic<bool> stopped{false};
    // stop() blocks until the watcher's thread has ended, and that thread needs the clock to move,
    // so stopping gets a thread of its own while this one advances the time.
    std::thread stopper([&] {
        watcher.stop();
        stopped = true;
    });
    // The clock moves on until the watcher has ended, for at most 10 real seconds.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stopped && std::chrono::steady_clock::now() < bound) {
        // The result is ignored because the watcher may already have ended, leaving no sleeper to
        // wait for.
        manualClock.waitForSleepers(1, 20);
        manualClock.advance(50);
        std::this_thread::yield();
    }
    if (!stopped)
        manualClock.advance(1000000); // lets the join end, the test having failed
    // Destroying a thread that was not joined ends the whole program, so the checks come after the
    // join.
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(watcher.isRunning());
}
