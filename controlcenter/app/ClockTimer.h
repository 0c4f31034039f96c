#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>

// A main-thread timer measured on Clock. With the system clock it is a plain timer whose interval
// is scaled by OMBREL_TIME_SCALE, as every sleep is; with another clock installed (a test's fake
// clock) it looks at that clock every few milliseconds, so advancing the clock makes it fire.
class ClockTimer : public QObject
{
    Q_OBJECT
public:
    explicit ClockTimer(QObject* parent = nullptr);

    // (Re)starts the timer: fire runs intervalMs from now, and then every intervalMs when repeats.
    void start(int64_t intervalMs, bool repeats, std::function<void()> fire);
    void stop();
    bool isActive() const { return m_active; }

private:
    void arm();
    void check();

    QTimer m_timer;
    std::function<void()> m_fire;
    int64_t m_intervalMs = 0;
    int64_t m_deadline = 0;
    bool m_repeats = false;
    bool m_active = false;
};
