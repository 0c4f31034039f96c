/*
 * Runs the timer of the daemon: one thread starts scheduled backups, asks for the end-of-day merge
 * and, once that merge is complete, triggers the daemon's restart. TM_TimerInit resets the node,
 * sends the start-up messages, loads the last scheduled run and the end of the day, and only then
 * starts the thread. Afterwards TM_UpdateTimer replaces the node's options or schedule under the
 * list lock. A new schedule reaches the thread through iNextBkupTime_g, which is set to 0 and
 * recomputed from the catalogue's last status.
 */
#include "TM_Timer.h"

#include "BM_Merge.h"
#include "CM_Globals.h"
#include "CM_Main.h"
#include "Clock.h"
#include "TM_Schedule.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

// Zero or less means not known: the scanner computes it again at its next pass while backups are
// enabled.
std::atomic<time_t> iNextBkupTime_g{0};
std::atomic<int> TM_IsScheduledBackup_g{0};

namespace {

// The timer node: the daemon keeps one.
struct TimerNode {
    sUserBackupOptions stOptions;   // exclusion list shared with stSCD_UsrBkpOpt_g, not owned
    SchedSettings stSched;
};

std::mutex stTM_TimerList_g;
TimerNode g_node;                            // under stTM_TimerList_g
sDateofBackup stLastSchedDate_g{-1, -1, -1, -1};   // under stTM_TimerList_g
sTimeofBackup stLastSchedTime_g{-1, -1, -1, -1};
std::atomic<time_t> lEndTimeofDay_g{0};

void init_node(TimerNode& node)
{
    std::memset(&node, 0, sizeof node);
    node.stSched.stStartDate = {-1, -1, -1, -1};
    node.stSched.stStartTime = {-1, -1, -1, -1};
    node.stSched.stEndDate = {-1, -1, -1, -1};
}

// Test hook: seconds after start-up at which "today" ends, so the end-of-day merge and restart
// can be driven without waiting for midnight.
time_t first_end_of_day(time_t now)
{
    // Only a whole number from 0 to 86399 counts: "90" ends the day 90 seconds from now, while
    // "90s" or "86400" falls back to the real end of day. Later days come from TM_EndOfDay in the
    // scanner.
    if (const char* s = std::getenv("OMBREL_BACKUPD_DAY_END_IN")) {
        char* end = nullptr;
        const long v = std::strtol(s, &end, 10);
        if (end != s && *end == '\0' && v >= 0 && v < 86400)
            return now + v;
    }
    return TM_EndOfDay(now);
}

// The flags are read one after another, so a run may begin right after; CM_EndOfDayRestart
// therefore refuses by itself while a run exists.
bool idle()
{
    return !SCD_IsBkpRunning_g.load() && !SCD_IsRstRunning_g.load() && !iMerge_In_Progress.load();
}

void* scanner(void*)
{
    Clock& clock = Clock::current();
    bool restarted = false;
    time_t startedFor = -1;   // the scheduled time a run was last started for
    for (;;) {
        time_t now = clock.wallSeconds();
        // A backup due in under 60 seconds goes first: at 59 seconds the restart waits, at 60 it
        // proceeds. A refused restart leaves the flag false and is tried again.
        if (mearge_completed_g.load() && !restarted && idle()) {
            const time_t next = iNextBkupTime_g.load();
            if (!SCD_IsBackupEnabled_g.load() || next <= 0 || next - now >= 60)
                restarted = CM_EndOfDayRestart();
        }
        if (SCD_IsBackupEnabled_g.load() && !restarted) {
            const time_t next = iNextBkupTime_g.load();
            // A run may start within 5 seconds either side of its time: for 1000, from 995 to
            // 1005. Outside that window the time is recomputed, which also moves past a missed
            // one. A start that fails inside it is retried after the short sleep below.
            if (next <= 0 || next - now > 5 || now - next > 5) {
                iNextBkupTime_g.store(TM_ComputeNext(now));
                clock.sleepMs(5000);
            } else if (next == startedFor || SCD_IsBkpRunning_g.load()
                       || SCD_IsRstRunning_g.load()) {
                // One run per scheduled time, however soon it ends.
                clock.sleepMs(5000);
            } else if (CM_StartBackupRun(BM_SocketFD.load(), true) == 0) {
                // Also during a merge: the run waits for it, and the time is not lost.
                startedFor = next;
                clock.sleepMs(15000);
            }
            // The branches above may have slept up to 15 seconds.
            now = clock.wallSeconds();
        }
        if (now > lEndTimeofDay_g.load() && !SCD_IsBkpRunning_g.load()
            && !SCD_IsRstRunning_g.load() && !iMerge_In_Progress.load() && !restarted) {
            iCMInitMerge_g.store(0);
            BM_CreateMerge();
            // Moving the limit to the end of the current day keeps the merge from being requested
            // again at the next pass.
            lEndTimeofDay_g.store(TM_EndOfDay(now));
        }
        clock.sleepMs(100);
    }
    return nullptr;
}

} // namespace

int TM_UpdateTimer(int iWhich)
{
    if (iWhich == 110) {
        // Lock order: the configuration lock, then the timer list lock.
        std::lock_guard<std::mutex> config(stSCD_Config_g);
        std::lock_guard<std::mutex> lock(stTM_TimerList_g);
        g_node.stOptions = stSCD_UsrBkpOpt_g;
        return 0;
    }
    if (iWhich != 111)
        return -1;
    SchedSettings* sched = nullptr;
    if (OS_GetCurrentScheduleSettings(&sched) != 0 || !sched) {
        OS_FreeMemory(sched);
        return -1;
    }
    // An unusable schedule leaves the previous one in the node and returns -1, yet the next time
    // is still recomputed.
    const bool usable = TM_ValidateSchedule(*sched) == 0;
    if (usable) {
        std::lock_guard<std::mutex> lock(stTM_TimerList_g);
        g_node.stSched = *sched;
        if (g_node.stSched.iType != TM_WEEKLY)
            g_node.stSched.aWeekDays[0] = '\0';
    }
    OS_FreeMemory(sched);
    iNextBkupTime_g.store(0);   // the scanner recomputes it at its next pass
    return usable ? 0 : -1;
}

void TM_GetLastScheduledRun(sDateofBackup* pDate, sTimeofBackup* pTime)
{
    std::lock_guard<std::mutex> lock(stTM_TimerList_g);
    if (pDate)
        *pDate = stLastSchedDate_g;
    if (pTime)
        *pTime = stLastSchedTime_g;
}

void TM_SetLastScheduledRun(const sDateofBackup& date, const sTimeofBackup& time)
{
    std::lock_guard<std::mutex> lock(stTM_TimerList_g);
    stLastSchedDate_g = date;
    stLastSchedTime_g = time;
}

time_t TM_ComputeNext(time_t now)
{
    // Works on a copy, so the list lock is released before the catalogue lock is taken and the two
    // are never nested here.
    SchedSettings sched;
    {
        std::lock_guard<std::mutex> lock(stTM_TimerList_g);
        sched = g_node.stSched;
    }
    LastBkupStatus* status = nullptr;
    {
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        if (OS_GetLastBkupStatus(&status) != 0 || !status) {
            OS_FreeMemory(status);
            return -1;
        }
    }
    const time_t next = TM_ComputeNextScheduleTime(sched, &status->stLastSchedDate,
                                                   &status->stLastSchedTime, now);
    OS_FreeMemory(status);
    return next;
}

int TM_TimerInit()
{
    {
        std::lock_guard<std::mutex> lock(stTM_TimerList_g);
        init_node(g_node);
    }
    CM_CheckMessage(109, 0, -1);
    CM_CheckMessage(110, 0, -1);
    CM_CheckMessage(111, 0, -1);

    LastBkupStatus* status = nullptr;
    {
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        if (OS_GetLastBkupStatus(&status) != 0 || !status) {
            OS_FreeMemory(status);
            CM_Diag("Last backup status could not be read");
            return -1;
        }
    }
    TM_SetLastScheduledRun(status->stLastSchedDate, status->stLastSchedTime);
    OS_FreeMemory(status);

    // Must be set before the thread starts: with the initial 0, the first pass would take the day
    // as over and request a merge.
    lEndTimeofDay_g.store(first_end_of_day(Clock::current().wallSeconds()));
    if (CM_StartThread(scanner, nullptr) != 0) {
        CM_Diag("Timer thread could not start");
        return -1;
    }
    return 0;
}
