#include "BusyFlag.h"
#include "MainThread.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

// A holder that needs the main thread before it can let go: the main thread's wait for the flag
// must keep serving it, or neither ever moves.
TEST(BusyFlagTest, MainThreadWaitServesAHolderThatNeedsTheMainThread)
{
    BusyFlag flag;
    ASSERT_TRUE(flag.tryTake());
    std::atomic<bool> servedOnMain{false};
    std::unique_ptr<QThread> holder(QThread::create([&] {
        MainThread::invoke([&] { servedOnMain = MainThread::isMainThread(); });
        flag.clear();
    }));
    holder->start();
    EXPECT_TRUE(flag.take(20000));
    holder->wait();
    EXPECT_TRUE(servedOnMain);
    EXPECT_TRUE(flag.isSet());
    EXPECT_FALSE(flag.tryTake());
    flag.clear();
    EXPECT_TRUE(flag.tryTake());
}

// The test and the set are one step: however many threads race for the flag, one holds it.
TEST(BusyFlagTest, NoTwoThreadsHoldTheFlagAtOnce)
{
    BusyFlag flag;
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    int counter = 0; // guarded by the flag alone; TSan reports a race if two hold it
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(QThread::create([&] {
            for (int i = 0; i < kRounds; ++i) {
                while (!flag.tryTake())
                    QThread::yieldCurrentThread();
                if (holders.fetch_add(1) != 0)
                    ++overlaps;
                ++counter;
                holders.fetch_sub(1);
                flag.clear();
            }
        }));
        threads.back()->start();
    }
    for (auto& t : threads)
        t->wait();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(BusyFlagTest, TakeGivesUpAtItsBound)
{
    BusyFlag flag;
    ASSERT_TRUE(flag.tryTake());
    EXPECT_FALSE(flag.take(0));
    EXPECT_TRUE(flag.isSet());
}
