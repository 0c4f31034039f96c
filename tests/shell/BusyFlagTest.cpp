#include "BusyFlag.h"
#include "MainThread.h"
#include "PumpEvents.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Holder = BusyFlag::Holder;
using Kind = BusyFlag::Kind;
using Outcome = BusyFlag::Outcome;

bool spin(const std::function<bool()>& pred, int boundMs = 5000)
{
    return pumpEventsUntil(pred, boundMs);
}

// A worker thread holding the flag until released.
class Worker
{
public:
    explicit Worker(BusyFlag& flag) : m_flag(flag)
    {
        m_thread = std::thread([this] {
            while (!m_flag.tryTake())
                QThread::msleep(1);
            m_holding = true;
            while (!m_release.load())
                QThread::msleep(1);
            if (m_invokeFirst)
                MainThread::invoke([this] { m_servedOnMain = MainThread::isMainThread(); });
            m_flag.clear();
            m_holding = false;
        });
        spin([this] { return m_holding.load(); });
    }
    ~Worker()
    {
        release();
        m_thread.join();
    }
    void release() { m_release = true; }
    bool holding() const { return m_holding.load(); }
    // It asks the main thread for something before it gives the flag back.
    void invokeBeforeRelease() { m_invokeFirst = true; }
    bool servedOnMain() const { return m_servedOnMain.load(); }

private:
    BusyFlag& m_flag;
    std::atomic<bool> m_holding{false};
    std::atomic<bool> m_release{false};
    std::atomic<bool> m_invokeFirst{false};
    std::atomic<bool> m_servedOnMain{false};
    std::thread m_thread;
};

} // namespace

// The test and the set are one step: however many threads race for the flag, one holds it.
TEST(BusyFlagTest, NoTwoThreadsHoldTheFlagAtOnce)
{
    BusyFlag flag;
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    int counter = 0; // guarded by the flag alone; TSan reports a race if two hold it
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                while (!flag.tryTake())
                    QThread::yieldCurrentThread();
                if (holders.fetch_add(1) != 0)
                    ++overlaps;
                ++counter;
                holders.fetch_sub(1);
                flag.clear();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, kThreads * kRounds);
}

// Free: the action runs at once holding the flag, the controls go off and back on around it.
TEST(BusyFlagTest, AFreeFlagRunsTheActionAtOnce)
{
    BusyFlag flag;
    QList<bool> handler;
    flag.setActionHandler([&](bool running) { handler.append(running); });
    Holder during = Holder::None;
    EXPECT_EQ(flag.request(Kind::Control, QStringLiteral("connect"), [&] { during = flag.holder(); }), Outcome::Ran);
    EXPECT_EQ(during, Holder::Action);
    EXPECT_FALSE(flag.isSet());
    EXPECT_EQ(handler, (QList<bool>{true, false}));
}

// Whatever starts on top of a running action (inside its nested event loop) never waits for
// the flag: a control's request is refused at once, an event's runs when the action ends.
TEST(BusyFlagTest, NothingWaitsBeneathOrAboveARunningAction)
{
    BusyFlag flag;
    QStringList order;
    Outcome control = Outcome::Ran;
    Outcome event = Outcome::Ran;
    flag.request(Kind::Control, QStringLiteral("refresh"), [&] {
        order.append(QStringLiteral("refresh starts"));
        QTimer::singleShot(0, [&] {
            control = flag.request(Kind::Control, QStringLiteral("preferences"), [&] { order.append(QStringLiteral("preferences")); });
            event = flag.request(Kind::Event, QStringLiteral("program ended"), [&] { order.append(QStringLiteral("release")); });
        });
        // The refresh waits for a reply in a nested loop, as the real one does.
        MainThread::wait([&] { return control != Outcome::Ran && event != Outcome::Ran; }, 5, 5000);
        order.append(QStringLiteral("refresh ends"));
    });
    EXPECT_EQ(control, Outcome::Refused);
    EXPECT_EQ(event, Outcome::Queued);
    ASSERT_TRUE(spin([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (QStringList{"refresh starts", "refresh ends", "release"}));
    EXPECT_FALSE(flag.isSet());
    EXPECT_EQ(flag.counts().refused, 1);
    EXPECT_EQ(flag.counts().ran, 2);
}

// Behind a worker the main thread's requests wait in order, equal ones joining; the worker (which
// needs the main thread before it lets go) is served meanwhile, and does not take the flag again
// ahead of them.
TEST(BusyFlagTest, RequestsWaitInOrderBehindAWorker)
{
    BusyFlag flag;
    QStringList ran;
    {
        Worker pass(flag);
        pass.invokeBeforeRelease();
        EXPECT_EQ(flag.request(Kind::Control, QStringLiteral("connect Scanner"), [&] { ran.append("Scanner"); }),
                  Outcome::Queued);
        EXPECT_EQ(flag.request(Kind::Control, QStringLiteral("connect Camera"), [&] { ran.append("Camera"); }),
                  Outcome::Queued);
        EXPECT_EQ(flag.request(Kind::Control, QStringLiteral("connect Scanner"), [&] { ran.append("again"); }),
                  Outcome::Queued);
        EXPECT_EQ(flag.queued(), 2);
        EXPECT_FALSE(flag.tryTake());
        pass.release();
        ASSERT_TRUE(spin([&] { return ran.size() == 2; }));
        EXPECT_TRUE(pass.servedOnMain());
    }
    EXPECT_EQ(ran, (QStringList{"Scanner", "Camera"}));
    EXPECT_EQ(flag.counts().joined, 1);
    EXPECT_EQ(flag.queued(), 0);
    EXPECT_TRUE(flag.tryTake());
    flag.clear();
}

// A sub-window takes the flag over from the action that opens it and keeps it after the action;
// a control's request queued behind a worker is dropped once a window owns the flag (its user now
// looks at that window), an event's waits for the window to close.
TEST(BusyFlagTest, ASubwindowKeepsTheFlagAndOnlyEventsWaitForIt)
{
    BusyFlag flag;
    bool aboutRan = false;
    bool releaseRan = false;
    {
        Worker pass(flag);
        flag.request(Kind::Control, QStringLiteral("preferences"), [&] { EXPECT_TRUE(flag.takeForWindow()); });
        flag.request(Kind::Control, QStringLiteral("about"), [&] { aboutRan = true; });
        flag.request(Kind::Event, QStringLiteral("program ended"), [&] { releaseRan = true; });
        pass.release();
        ASSERT_TRUE(spin([&] { return flag.holder() == Holder::Window && flag.queued() == 1; }));
    }
    EXPECT_FALSE(aboutRan);
    EXPECT_FALSE(releaseRan);
    EXPECT_FALSE(flag.tryTake());
    // Not a worker's: a clear by anyone else leaves it held.
    flag.clear();
    EXPECT_EQ(flag.holder(), Holder::Window);
    EXPECT_EQ(flag.request(Kind::Control, QStringLiteral("refresh"), [] {}), Outcome::Refused);
    flag.windowClosed();
    ASSERT_TRUE(spin([&] { return releaseRan; }));
    EXPECT_FALSE(aboutRan);
    EXPECT_FALSE(flag.isSet());
}

// The user is told of every click held back: one queued behind a worker says what it waits for
// and runs when the worker lets go within the bound; one still waiting at the bound is dropped with
// a word, never run later; one refused names what holds the flag; an action says it runs.
TEST(BusyFlagTest, HeldBackClicksAreShownAndRunSoonOrNotAtAll)
{
    BusyFlag flag;
    QList<BusyFlag::Notice> notices;
    flag.setNoticeHandler([&](const BusyFlag::Notice& n) { notices.append(n); });
    auto kinds = [&] {
        QList<int> out;
        for (const BusyFlag::Notice& n : std::as_const(notices))
            out.append(n.kind);
        return out;
    };
    using N = BusyFlag::Notice;

    // Let go within the bound: the click runs.
    bool ran = false;
    {
        Worker pass(flag);
        EXPECT_EQ(flag.request(Kind::Control, QStringLiteral("properties of Scanner"), [&] { ran = true; }),
                  Outcome::Queued);
        ASSERT_EQ(notices.size(), 1);
        EXPECT_EQ(notices[0].kind, N::Waiting);
        EXPECT_EQ(notices[0].what, QStringLiteral("properties of Scanner"));
        EXPECT_EQ(notices[0].holder, QStringLiteral("refreshing the lists"));
        pass.release();
        ASSERT_TRUE(spin([&] { return ran; }));
    }
    EXPECT_EQ(kinds(), (QList<int>{N::Waiting, N::WaitEnded, N::ActionStarted, N::ActionEnded}));

    // Held past the bound: dropped with a word, and not run once the worker lets go.
    notices.clear();
    ran = false;
    QElapsedTimer waited;
    {
        Worker pass(flag);
        waited.start();
        flag.request(Kind::Control, QStringLiteral("the settings window"), [&] { ran = true; });
        ASSERT_TRUE(spin([&] { return flag.queued() == 0; }, 10000));
        EXPECT_GE(waited.elapsed(), BusyFlag::kControlWaitMs - 50);
        EXPECT_LT(waited.elapsed(), BusyFlag::kControlWaitMs + 1500);
        pass.release();
    }
    spin([] { return false; }, 100);
    EXPECT_FALSE(ran);
    EXPECT_EQ(kinds(), (QList<int>{N::Waiting, N::Dropped, N::WaitEnded}));
    EXPECT_EQ(notices[1].what, QStringLiteral("the settings window"));

    // Refused while an action runs: the refusal names the action.
    notices.clear();
    flag.request(Kind::Control, QStringLiteral("connect Scanner"), [&] {
        EXPECT_EQ(flag.request(Kind::Control, QStringLiteral("refresh"), [] {}), Outcome::Refused);
    });
    EXPECT_EQ(kinds(), (QList<int>{N::ActionStarted, N::Refused, N::ActionEnded}));
    EXPECT_EQ(notices[1].what, QStringLiteral("refresh"));
    EXPECT_EQ(notices[1].holder, QStringLiteral("connect Scanner"));
    EXPECT_FALSE(flag.isSet());
}

// A quit refuses and drops every request; it takes the flag once a worker lets go, within its
// bound; a cancelled quit frees it.
TEST(BusyFlagTest, AQuitRefusesEverythingAndTakesTheFlagLast)
{
    BusyFlag flag;
    bool ran = false;
    {
        Worker pass(flag);
        EXPECT_EQ(flag.request(Kind::Event, QStringLiteral("program ended"), [&] { ran = true; }), Outcome::Queued);
        flag.beginQuit();
        EXPECT_EQ(flag.queued(), 0);
        EXPECT_EQ(flag.request(Kind::Event, QStringLiteral("desktop item"), [&] { ran = true; }), Outcome::Refused);
        EXPECT_FALSE(flag.takeForQuit(0));
        QTimer::singleShot(50, [&] { pass.release(); });
        EXPECT_TRUE(flag.takeForQuit(5000));
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(flag.holder(), Holder::Quit);
    EXPECT_FALSE(flag.tryTake());
    flag.cancelQuit();
    EXPECT_FALSE(flag.isSet());
    EXPECT_EQ(flag.request(Kind::Control, QStringLiteral("refresh"), [&] { ran = true; }), Outcome::Ran);
    EXPECT_TRUE(ran);
}

// From a worker thread a request is handed to the main thread.
TEST(BusyFlagTest, ARequestFromAWorkerRunsOnTheMainThread)
{
    BusyFlag flag;
    std::atomic<bool> onMain{false};
    std::thread worker([&] {
        EXPECT_EQ(flag.request(Kind::Event, QStringLiteral("offer"), [&] { onMain = MainThread::isMainThread(); }),
                  Outcome::Queued);
    });
    worker.join();
    EXPECT_TRUE(spin([&] { return onMain.load(); }));
}
