#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

// Time seam: code takes its clock and sleeps through here so tests can run on a fake clock.
// Plain C++ (no Qt) so the backup engine can use it too.
class Clock
{
public:
    virtual ~Clock() = default;

    // Monotonic milliseconds, for time-outs and intervals.
    virtual int64_t monotonicMs() = 0;
    // Wall-clock seconds since the Unix epoch, for schedules and dates.
    virtual time_t wallSeconds() = 0;
    // Sleeps ms milliseconds of this clock's time.
    virtual void sleepMs(int64_t ms) = 0;

    // The process-wide clock: the real one unless a test has installed another.
    static Clock& current();
    // Installs clock as the process-wide clock (nullptr restores the real one). Not owned.
    static void setCurrent(Clock* clock);
    // The real clock.
    static Clock& system();

    // OMBREL_TIME_SCALE (a positive factor, default 1), read once. The real clock multiplies
    // every sleep by it, so processes started by tests wait less.
    static double timeScale();
    // ms scaled by timeScale(), at least 1 when ms > 0.
    static int64_t scaled(int64_t ms);
};

class SystemClock final : public Clock
{
public:
    int64_t monotonicMs() override;
    time_t wallSeconds() override;
    void sleepMs(int64_t ms) override;
};
