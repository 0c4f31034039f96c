/*
 * Checks a clock the test drives by hand: sleepers wake when time is moved on, and a scope swaps
 * the current clock and then puts the system one back.
 */
#include "Clock.h"
#include "FakeClock.h"

#include <gtest/gtest.h>

#include <thread>

TEST(ClockTest, FakeClockManualSleepWaitsForAdvance)
{
    FakeClock clock(1000, false);
    std::atomic<bool> woke{false};
    std::thread t([&] {
        clock.sleepMs(8000);
        woke = true;
    });
    ASSERT_TRUE(clock.waitForSleepers(1));
    // 7999 ms leaves the 8000 ms sleep one short; 1000 seconds plus 8 gives 1008.
    clock.advance(7999);
    EXPECT_FALSE(woke);
    clock.advance(1);
    t.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock.wallSeconds(), 1008);
}

TEST(ClockTest, ScopeInstallsAndRestores)
{
    FakeClock clock;
    {
        FakeClock::Scope s(clock);
        EXPECT_EQ(&Clock::current(), &clock);
        Clock::current().sleepMs(500);
        EXPECT_EQ(clock.monotonicMs(), 500);
    }
    EXPECT_EQ(&Clock::current(), &Clock::system());
}

TEST(ClockTest, ScaledNeverRoundsAWaitToZero)
{
    EXPECT_EQ(Clock::scaled(0), 0);
    EXPECT_GE(Clock::scaled(1), 1);
}
