/*
 * Derives both the monotonic and the wall reading from one counter of elapsed milliseconds,
 * guarded by one mutex. A single condition variable serves both directions: sleepers wait on it
 * for the counter, and waitForSleepers waits on it for the sleeper count. So a change that lets
 * either kind go on notifies all waiters.
 */
#include "FakeClock.h"

#include <chrono>

FakeClock::FakeClock(time_t wallStart, bool automatic)
    : m_wallBaseMs(static_cast<int64_t>(wallStart) * 1000), m_automatic(automatic)
{
}

int64_t FakeClock::monotonicMs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ms;
}

time_t FakeClock::wallSeconds()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<time_t>((m_wallBaseMs + m_ms) / 1000);
}

void FakeClock::sleepMs(int64_t ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (ms <= 0)
        return;
    if (m_automatic) {
        m_ms += ms;
        m_cv.notify_all();
        return;
    }
    const int64_t until = m_ms + ms;
    ++m_sleepers;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_ms >= until; });
    // Runs only once the woken thread holds the mutex again, so sleepers() may still count it just
    // after advance() returns.
    --m_sleepers;
}

void FakeClock::advance(int64_t ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ms += ms;
    m_cv.notify_all();
}

void FakeClock::setWallSeconds(time_t t)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taking off the elapsed time makes the wall read t now: with m_ms at 5000 and t at 100 the
    // base is 95000, and 95000 + 5000 reads as 100.
    m_wallBaseMs = static_cast<int64_t>(t) * 1000 - m_ms;
}

int FakeClock::sleepers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sleepers;
}

bool FakeClock::waitForSleepers(int n, int boundMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(boundMs), [&] { return m_sleepers >= n; });
}
