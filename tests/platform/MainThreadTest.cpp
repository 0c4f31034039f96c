#include "FakeClock.h"
#include "MainThread.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>

// A worker that needs the main thread while the main thread waits on that worker must finish.
TEST(MainThreadTest, WaitKeepsServingAWorkerThatInvokesTheMainThread)
{
    std::atomic<bool> busy{true};
    std::atomic<bool> ranOnMain{false};
    QThread* worker = QThread::create([&] {
        MainThread::invoke([&] { ranOnMain = MainThread::isMainThread(); });
        busy = false;
    });
    worker->start();
    EXPECT_TRUE(MainThread::wait([&] { return !busy.load(); }, 250, 10000));
    worker->wait();
    delete worker;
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
    QThread* worker = QThread::create([&] { result = MainThread::wait([&] { return ++calls > 1000; }, 250, 1000); });
    worker->start();
    worker->wait();
    delete worker;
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
