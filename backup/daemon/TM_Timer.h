#pragma once

// The schedule timer: keeps the daemon's copy of the schedule, starts scheduled backups and the
// end-of-day merge, and triggers the restart once that merge has completed.

#include "OSAL.h"

#include <atomic>
#include <ctime>

extern std::atomic<time_t> iNextBkupTime_g;    // next scheduled backup; -1 none, 0 not computed
extern std::atomic<int> TM_IsScheduledBackup_g; // the current run was started by the timer

// Loads the schedule, the options and the destination, the last scheduled run and the end of
// today, and starts the scanner thread. 0 or -1.
int TM_TimerInit();
// 110: takes the daemon's options into the timer; 111: rereads the schedule (-1 when it
// cannot be read; the old one is kept).
int TM_UpdateTimer(int iWhich);
// The last scheduled run as the timer holds it.
void TM_GetLastScheduledRun(sDateofBackup* pDate, sTimeofBackup* pTime);
void TM_SetLastScheduledRun(const sDateofBackup& date, const sTimeofBackup& time);
// Computes the next scheduled backup from the timer's schedule and the catalogue's last
// scheduled run; -1 for none.
time_t TM_ComputeNext(time_t now);
