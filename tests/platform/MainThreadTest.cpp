#include "FakeClock.h"
#include "MainThread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <thread>
#include <vector>

// A worker that needs the main thread while the main thread waits on that worker must finish.
TEST(MainThreadTest, WaitKeepsServingAWorkerThatInvokesTheMainThread)
{
    std::atomic<bool> busy{true};
    std::atomic<bool> ranOnMain{false};
    std::thread worker([&] {
        MainThread::invoke([&] { ranOnMain = MainThread::isMainThread(); });
        busy = false;
    });
    EXPECT_TRUE(MainThread::wait([&] { return !busy.load(); }, 250, 10000));
    worker.join();
    EXPECT_TRUE(ranOnMain);
}

TEST(MainThreadTest, WaitGivesUpAtItsBound)
{
    EXPECT_FALSE(MainThread::wait([] { return false; }, 5, 50));
    EXPECT_TRUE(MainThread::wait([] { return true; }, 5, 0));
}

TEST(MainThreadTest, WaitOnAWorkerUsesTheClockSeam)
{
    FakeClock clock;
    FakeClock::Scope scope(clock);
    bool result = true;
    int calls = 0;
    std::thread worker([&] { result = MainThread::wait([&] { return ++calls > 1000; }, 250, 1000); });
    worker.join();
    EXPECT_FALSE(result);
    EXPECT_GE(clock.monotonicMs(), 1000);
    EXPECT_LE(calls, 6);
}

TEST(MainThreadTest, PostRunsLaterOnTheMainThread)
{
    bool ran = false;
    MainThread::post([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(MainThread::wait([&] { return ran; }, 1, 5000));
}

// What a worker wrote before posting is the main thread's to read when the work runs (under
// ThreadSanitizer a hand-off it cannot see fails this), and a worker's posts run in order.
TEST(MainThreadTest, PostFromAWorkerHandsOverWhatItWroteInOrder)
{
    std::vector<int> written(200, -1);
    std::vector<int> seen;
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            written[size_t(i)] = i; // a plain write: only the hand-off orders it before the read
            MainThread::post([&seen, &written, i] { seen.push_back(written[size_t(i)]); });
        }
    });
    EXPECT_TRUE(MainThread::wait([&] { return seen.size() == 200; }, 1, 10000));
    worker.join();
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(seen[size_t(i)], i);
}

// Once a quit is under way nobody is held: a worker waiting for the main thread gives up on a call
// that has not started (and it never runs), and waits on any thread leave at their next poll.
TEST(MainThreadTest, AQuitUnderWayReleasesEveryWait)
{
    std::atomic<bool> ran{false};
    std::atomic<int> invoked{-1};
    std::atomic<int> waited{-1};
    // The main thread serves nothing while the workers block: only the quit can free them.
    QThread* invoker = QThread::create([&] { invoked = MainThread::invoke([&] { ran = true; }) ? 1 : 0; });
    QThread* waiter = QThread::create([&] { waited = MainThread::wait([] { return false; }, 20) ? 1 : 0; });
    invoker->start();
    waiter->start();
    EXPECT_FALSE(invoker->wait(QDeadlineTimer(100)));
    MainThread::beginQuit();
    EXPECT_TRUE(invoker->wait(QDeadlineTimer(5000)));
    EXPECT_TRUE(waiter->wait(QDeadlineTimer(5000)));
    delete invoker;
    delete waiter;
    EXPECT_EQ(invoked.load(), 0);
    EXPECT_EQ(waited.load(), 0);
    // The abandoned call is still queued; it must not run once its caller has gone.
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    // A main-thread wait leaves at once, without passing for one that saw its condition.
    EXPECT_FALSE(MainThread::wait([] { return false; }, 5));
    EXPECT_TRUE(MainThread::wait([] { return true; }, 5));
    MainThread::endQuit();
}

// When the application's event loop ends under a nested wait, the wait leaves (answering that
// its condition was not met) and the quit counts as under way for every later wait.
TEST(MainThreadTest, AWaitUnderAnEndingApplicationLoopLeaves)
{
    int result = -1;
    int depth = -1;
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(20, [&] {
            depth = MainThread::nestingDepth();
            QCoreApplication::exit(0);
        });
        result = MainThread::wait([] { return false; }, 5, 10000) ? 1 : 0;
    });
    QCoreApplication::exec();
    EXPECT_EQ(depth, 1);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(MainThread::quitting());
    EXPECT_EQ(MainThread::nestingDepth(), 0);
    MainThread::endQuit();
}
