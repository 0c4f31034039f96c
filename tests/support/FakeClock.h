#pragma once

#include "Clock.h"

#include <condition_variable>
#include <mutex>

// A clock that moves only when told. In automatic mode a sleep advances the clock by its length
// and returns at once; in manual mode a sleep blocks until advance() has moved the clock past
// its end. Install with FakeClock::Scope so the process-wide clock is restored.
class FakeClock final : public Clock
{
public:
    explicit FakeClock(time_t wallStart = 1700000000, bool automatic = true);

    int64_t monotonicMs() override;
    time_t wallSeconds() override;
    void sleepMs(int64_t ms) override;

    void advance(int64_t ms);
    void setWallSeconds(time_t t);
    // Number of threads sleeping on this clock right now.
    int sleepers();
    // Waits (real time, at most boundMs) until at least n threads sleep on this clock.
    bool waitForSleepers(int n, int boundMs = 5000);

    class Scope
    {
    public:
        explicit Scope(FakeClock& c) { Clock::setCurrent(&c); }
        ~Scope() { Clock::setCurrent(nullptr); }
    };

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int64_t m_ms = 0;
    int64_t m_wallBaseMs;
    bool m_automatic;
    int m_sleepers = 0;
};
