#pragma once

// Schedule arithmetic: when the next scheduled backup is due. A pure function of the schedule,
// the last scheduled run and "now" (local time zone), shared by the timer and its tests.

#include "OSAL.h"

#include <ctime>

enum {
    TM_EVERY_N_HOURS = 0,
    TM_DAILY = 1,
    TM_WEEKLY = 2,
    TM_MONTHLY = 3,
    TM_ONCE = 4,
};

constexpr int TM_DEFAULT_END_YEAR = 2037;   // end date of a schedule that has none

// 0 when the schedule can be computed: type 0-4; for weekly, weekday digits '0'-'6' in ascending
// order and at least one; hours not negative. A bad record gives no scheduled backup.
int TM_ValidateSchedule(const SchedSettings& sched);

// One step of the series from base (calendar seconds): the next run after it, or -1 (once-only
// or a bad record). Days are calendar days, so a daily 09:00 stays 09:00 across daylight saving.
time_t TM_StepFromBase(const SchedSettings& sched, time_t base);

// The next scheduled backup at or after now, or -1 for none. pLastDate/pLastTime: the last
// scheduled run (null, or day or hour -1, when there was none).
time_t TM_ComputeNextScheduleTime(const SchedSettings& sched, const sDateofBackup* pLastDate,
                                  const sTimeofBackup* pLastTime, time_t now,
                                  int iDefaultEndYear = TM_DEFAULT_END_YEAR);

// 23:59:59 local time of the day that holds t.
time_t TM_EndOfDay(time_t t);
