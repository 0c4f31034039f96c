#include "BusyFlag.h"

#include "MainThread.h"

bool BusyFlag::tryTake()
{
    bool expected = false;
    return m_flag.compare_exchange_strong(expected, true);
}

bool BusyFlag::take(int boundMs)
{
    return MainThread::wait([this] { return tryTake(); }, kPollMs, boundMs);
}

void BusyFlag::clear()
{
    m_flag.store(false);
}

bool BusyFlag::isSet() const
{
    return m_flag.load();
}
