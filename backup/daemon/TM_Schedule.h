#pragma once

// Schedule arithmetic of the timer: the storage layer's pure functions, which the client library
// uses too, so that both always agree on when the next scheduled backup is due.

#include "OSAL.h"

#include <ctime>

enum {
    TM_EVERY_N_HOURS = OS_SCHED_EVERY_N_HOURS,
    TM_DAILY = OS_SCHED_DAILY,
    TM_WEEKLY = OS_SCHED_WEEKLY,
    TM_MONTHLY = OS_SCHED_MONTHLY,
    TM_ONCE = OS_SCHED_ONCE,
};

constexpr int TM_DEFAULT_END_YEAR = 2037;   // end date of a schedule that has none

inline int TM_ValidateSchedule(const SchedSettings& sched)
{
    return OS_ValidateSchedule(sched);
}

inline time_t TM_StepFromBase(const SchedSettings& sched, time_t base)
{
    return OS_StepSchedule(sched, base);
}

inline time_t TM_ComputeNextScheduleTime(const SchedSettings& sched,
                                         const sDateofBackup* pLastDate,
                                         const sTimeofBackup* pLastTime, time_t now,
                                         int iDefaultEndYear = TM_DEFAULT_END_YEAR)
{
    return OS_ComputeNextScheduleTime(sched, pLastDate, pLastTime, now, iDefaultEndYear);
}

inline time_t TM_EndOfDay(time_t t)
{
    return OS_EndOfDay(t);
}
