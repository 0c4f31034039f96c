/*
 * Keeps a deadline on Clock and uses a single-shot QTimer only to wake up and look at it. start()
 * sets the deadline, arm() sleeps towards it, and check() sleeps again when woken early or calls
 * the handler once the deadline is reached.
 */
#include "ClockTimer.h"

#include "Clock.h"

#include <algorithm>

namespace {

// How often a timer on a test's clock looks at it.
constexpr int64_t kFakeClockPollMs = 5;

bool onSystemClock()
{
    return &Clock::current() == &Clock::system();
}

} // namespace

ClockTimer::ClockTimer(QObject* parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] { check(); });
}

void ClockTimer::start(int64_t intervalMs, bool repeats, std::function<void()> fire)
{
    m_intervalMs = onSystemClock() ? Clock::scaled(intervalMs) : intervalMs;
    m_repeats = repeats;
    m_fire = std::move(fire);
    m_deadline = Clock::current().monotonicMs() + m_intervalMs;
    m_active = true;
    arm();
}

void ClockTimer::stop()
{
    m_active = false;
    m_timer.stop();
}

void ClockTimer::arm()
{
    const int64_t remaining = std::max<int64_t>(0, m_deadline - Clock::current().monotonicMs());
    m_timer.start(int(onSystemClock() ? remaining : std::min(remaining, kFakeClockPollMs)));
}

void ClockTimer::check()
{
    if (!m_active)
        return;
    if (Clock::current().monotonicMs() < m_deadline) {
        arm();
        return;
    }
    if (m_repeats) {
        // Counted from the old deadline, not from now, so lateness does not add up: with an
        // interval of 100, a wake at 107 still aims at 200.
        m_deadline += m_intervalMs;
        arm();
    } else {
        m_active = false;
    }
    // Last: the handler may stop or restart this timer.
    const std::function<void()> fire = m_fire;
    if (fire)
        fire();
}
