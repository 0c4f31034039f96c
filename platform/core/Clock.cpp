/*
 * Provides the process-wide clock, which a caller can replace through an atomic pointer, and the
 * real clock behind it. Scaling applies to the real clock's sleeps, while its time readings stay
 * unscaled.
 */
#include "Clock.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace {
std::atomic<Clock*> g_current{nullptr};
}

Clock& Clock::system()
{
    static SystemClock clock;
    return clock;
}

Clock& Clock::current()
{
    Clock* c = g_current.load(std::memory_order_acquire);
    return c ? *c : system();
}

void Clock::setCurrent(Clock* clock)
{
    // The pointer is not owned, so the clock must outlive its use here.
    g_current.store(clock, std::memory_order_release);
}

double Clock::timeScale()
{
    static const double factor = [] {
        const char* s = std::getenv("OMBREL_TIME_SCALE");
        if (!s || !*s)
            return 1.0;
        char* end = nullptr;
        double v = std::strtod(s, &end);
        // Trailing characters, as in "2x", void the whole setting.
        if (end == s || *end != '\0' || !std::isfinite(v) || v <= 0.0 || v > 1000.0)
            return 1.0;
        return v;
    }();
    return factor;
}

int64_t Clock::scaled(int64_t ms)
{
    if (ms <= 0)
        return 0;
    auto v = static_cast<int64_t>(std::llround(static_cast<double>(ms) * timeScale()));
    // With a factor of 0.1, 3 ms rounds to 0 and is raised to 1, so a requested wait never
    // vanishes.
    return v < 1 ? 1 : v;
}

int64_t SystemClock::monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

time_t SystemClock::wallSeconds()
{
    return std::time(nullptr);
}

void SystemClock::sleepMs(int64_t ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(scaled(ms)));
}
