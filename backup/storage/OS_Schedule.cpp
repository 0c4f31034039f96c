// Schedule arithmetic shared by the daemon's timer and the client library: when the next
// scheduled backup is due. Pure functions of the schedule, the last scheduled run and "now"
// (local time zone).
#include "OSAL.h"

#include <cstring>

namespace {

// The series never needs more steps than this to pass "now" (an hourly schedule over 100 years
// takes under 900,000); a bound keeps a damaged record from spinning the timer.
constexpr long MAX_STEPS = 2000000;

// base moved by whole calendar days, keeping its wall-clock time.
time_t add_days(time_t base, int days)
{
    // Only the day count moves; hour, minute and second are carried over, so a 02:00 backup stays
    // at 02:00 even when the day between is 23 or 25 hours long.
    struct tm t {};
    if (!localtime_r(&base, &t))
        return -1;
    // The day may run past the month's end, because mktime normalises it: 31 January plus 1 is 32
    // January, which becomes 1 February.
    t.tm_mday += days;
    // A negative flag makes mktime work out daylight saving for the new date; keeping the old
    // date's flag would shift the result by an hour across a clock change.
    t.tm_isdst = -1;
    return mktime(&t);
}

// The month must be 1 to 12, as it indexes the table unchecked; valid_date tests the range first,
// and the monthly step wraps 13 to 1 before calling.
int days_in_month(int month, int year)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return (month == 2 && leap) ? 29 : days[month - 1];
}

bool valid_time(const sTimeofBackup& t)
{
    return t.iHour >= 0 && t.iHour <= 23 && t.iMinute >= 0 && t.iMinute <= 59 && t.iSecond >= 0
        && t.iSecond <= 59;
}

bool valid_date(const sDateofBackup& d)
{
    return d.iYear >= 1970 && d.iYear <= 9999 && d.iMonth >= 1 && d.iMonth <= 12 && d.iDay >= 1
        && d.iDay <= days_in_month(d.iMonth, d.iYear);
}

} // namespace

// Returns 0 or -1. The end date is not checked here, since OS_ComputeNextScheduleTime replaces an
// unusable one with the default end.
int OS_ValidateSchedule(const SchedSettings& sched)
{
    if (sched.iType < OS_SCHED_EVERY_N_HOURS || sched.iType > OS_SCHED_ONCE)
        return -1;
    if (sched.iType == OS_SCHED_EVERY_N_HOURS && sched.iIntervalHours < 0)
        return -1;
    if (sched.iType == OS_SCHED_WEEKLY) {
        // A list that fills the whole array has no terminator and is refused, because the weekly
        // step reads up to the zero byte.
        const size_t n = strnlen(sched.aWeekDays, sizeof sched.aWeekDays);
        if (n == 0 || n == sizeof sched.aWeekDays)
            return -1;
        for (size_t i = 0; i < n; ++i) {
            if (sched.aWeekDays[i] < '0' || sched.aWeekDays[i] > '6')
                return -1;
            // Digits must rise strictly: "135" passes, "153" and "113" do not. The weekly step
            // relies on this to take the first larger digit as the nearest day.
            if (i > 0 && sched.aWeekDays[i] <= sched.aWeekDays[i - 1])
                return -1;
        }
    }
    if (sched.iType == OS_SCHED_MONTHLY
        && (sched.stStartDate.iDay < 1 || sched.stStartDate.iDay > 31))
        return -1;
    if (!valid_date(sched.stStartDate) || !valid_time(sched.stStartTime))
        return -1;
    return 0;
}

time_t OS_StepSchedule(const SchedSettings& sched, time_t base)
{
    if (base < 0 || OS_ValidateSchedule(sched) != 0)
        return -1;
    switch (sched.iType) {
    case OS_SCHED_EVERY_N_HOURS: {
        // An interval of 0 passes validation and counts as one hour, so the series still moves
        // forward.
        const int hours = sched.iIntervalHours > 0 ? sched.iIntervalHours : 1;
        return base + static_cast<time_t>(hours) * 3600;
    }
    case OS_SCHED_DAILY:
        return add_days(base, 1);
    case OS_SCHED_WEEKLY: {
        struct tm t {};
        if (!localtime_r(&base, &t))
            return -1;
        const int weekday = t.tm_wday;
        for (const char* p = sched.aWeekDays; *p; ++p) {
            const int digit = *p - '0';
            if (digit > weekday)
                return add_days(base, digit - weekday);
        }
        // No listed day is left this week, so the first one of next week is taken: "135" from
        // Friday (5) gives 1 + 7 - 5 = 3 days, which is Monday.
        return add_days(base, sched.aWeekDays[0] - '0' + 7 - weekday);
    }
    case OS_SCHED_MONTHLY: {
        struct tm t {};
        if (!localtime_r(&base, &t))
            return -1;
        // tm_mon counts from 0, so adding 2 gives the following month counted from 1; December
        // (11) gives 13 and wraps to January of the next year.
        int month = t.tm_mon + 2;
        int year = t.tm_year + 1900;
        if (month > 12) {
            month = 1;
            ++year;
        }
        // The day comes from the start date, not from base, so a short month does not shorten
        // later ones: 31 January, 28 February, 31 March.
        int day = sched.stStartDate.iDay;
        if (day > days_in_month(month, year))
            day = days_in_month(month, year);
        const sTimeofBackup& at = sched.stStartTime;
        if (!valid_time(at))
            return -1;
        return OS_LocalTime(year, month, day, at.iHour, at.iMinute, at.iSecond);
    }
    default:
        return -1;
    }
}

time_t OS_ComputeNextScheduleTime(const SchedSettings& sched, const sDateofBackup* pLastDate,
                                  const sTimeofBackup* pLastTime, time_t now,
                                  int iDefaultEndYear)
{
    if (OS_ValidateSchedule(sched) != 0)
        return -1;
    const sDateofBackup& sd = sched.stStartDate;
    const sTimeofBackup& st = sched.stStartTime;
    const time_t start = OS_LocalTime(sd.iYear, sd.iMonth, sd.iDay, st.iHour, st.iMinute,
                                       st.iSecond);
    time_t end;
    if (sched.stEndDate.iDay == -1 || !valid_date(sched.stEndDate))
        end = OS_LocalTime(iDefaultEndYear, 12, 31, 23, 59, 59);
    else
        end = OS_LocalTime(sched.stEndDate.iYear, sched.stEndDate.iMonth, sched.stEndDate.iDay,
                            23, 59, 59);
    if (start < 0 || end < now)
        return -1;
    if (start >= now)
        return start;

    time_t base = -1;
    const bool ran = pLastDate && pLastTime && pLastDate->iDay != -1 && pLastTime->iHour != -1
        && valid_date(*pLastDate) && valid_time(*pLastTime);
    // Without a usable last run base stays -1, and the comparison with start below then raises it
    // to the start.
    if (ran)
        base = OS_LocalTime(pLastDate->iYear, pLastDate->iMonth, pLastDate->iDay,
                             pLastTime->iHour, pLastTime->iMinute, pLastTime->iSecond);
    if (!ran && sched.iType == OS_SCHED_ONCE)
        return -1;
    // A run from before the schedule's start belongs to an earlier schedule.
    if (base < start)
        base = start;

    time_t next = OS_StepSchedule(sched, base);
    if (next < 0)
        return -1;
    if (sched.iType == OS_SCHED_ONCE)
        return -1;
    // Missed occurrences are skipped, not returned: daily at 02:00, last run Monday, now Thursday
    // 10:00, steps on to Friday 02:00. One falling exactly on now is still returned.
    for (long steps = 0; next < now; ++steps) {
        if (steps >= MAX_STEPS)
            return -1;
        const time_t after = OS_StepSchedule(sched, next);
        // This also catches a failed step, as -1 is below any valid next.
        if (after <= next)
            return -1;
        next = after;
    }
    return next <= end ? next : -1;
}

time_t OS_EndOfDay(time_t t)
{
    struct tm tm {};
    if (!localtime_r(&t, &tm))
        return -1;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 59;
    tm.tm_isdst = -1;
    return mktime(&tm);
}
