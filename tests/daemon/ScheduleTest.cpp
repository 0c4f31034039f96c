/*
 * Checks when the next backup falls due for each schedule type, and that damaged schedules yield
 * -1. schedule() and last() build the records, and next() hands them to TM_ComputeNextScheduleTime
 * with a fixed "now", so the real clock plays no part. Each test sets its time zone before it
 * works out any local time, since the expected values depend on it.
 */
#include "TM_Schedule.h"
#include "TimeZoneScope.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

SchedSettings schedule(int type, int y, int mo, int d, int h, int mi, const char* days = "",
                       int hours = 0)
{
    SchedSettings s{};
    s.stStartDate = {d, mo, y, -1};
    s.stStartTime = {h, mi, 0, 0};
    s.iType = type;
    // Weekdays are digits in one string: "15" is Monday and Friday.
    std::snprintf(s.aWeekDays, sizeof s.aWeekDays, "%s", days);
    // All fields at -1 mean that no end date is set.
    s.stEndDate = {-1, -1, -1, -1};
    s.iIntervalFlag = type == TM_EVERY_N_HOURS;
    s.iIntervalHours = hours;
    return s;
}

struct Last {
    sDateofBackup date;
    sTimeofBackup time;
};

Last last(int y, int mo, int d, int h, int mi = 0)
{
    return {{d, mo, y, -1}, {h, mi, 0, 0}};
}

time_t next(const SchedSettings& s, const Last* l, time_t now)
{
    // A schedule that never ran passes null for both the date and the time, never for just one of
    // them.
    return TM_ComputeNextScheduleTime(s, l ? &l->date : nullptr, l ? &l->time : nullptr, now);
}

} // namespace

TEST(Schedule, NextTimeByType)
{
    TimeZoneScope zone("UTC");
    // The rows pin down these rules. Missed runs are skipped, not made up: a daily schedule last
    // run on 1 March and asked on 8 March at 10:00 gives 9 March. Hourly steps pass over elapsed
    // slots: every 6 hours from 12:00, asked at 19:00, skips 18:00 and gives midnight. A monthly
    // 31st shrinks to the last day of February, then returns to 31 March, so the day comes from
    // the start date and not from the last run.
    struct Case {
        const char* what;
        SchedSettings sched;
        bool ran;
        Last last;
        time_t now;
        time_t expected;
    } cases[] = {
        {"future start", schedule(TM_DAILY, 2024, 3, 10, 9, 0), false, {},
         localTime(2024, 3, 1, 12), localTime(2024, 3, 10, 9)},
        {"daily, still ahead today", schedule(TM_DAILY, 2024, 3, 1, 9, 0), true,
         last(2024, 3, 7, 9), localTime(2024, 3, 8, 8), localTime(2024, 3, 8, 9)},
        {"daily, passed today", schedule(TM_DAILY, 2024, 3, 1, 9, 0), true, last(2024, 3, 7, 9),
         localTime(2024, 3, 8, 10), localTime(2024, 3, 9, 9)},
        {"daily catch-up after a week off", schedule(TM_DAILY, 2024, 3, 1, 9, 0), true,
         last(2024, 3, 1, 9), localTime(2024, 3, 8, 10), localTime(2024, 3, 9, 9)},
        {"never ran, daily", schedule(TM_DAILY, 2024, 3, 1, 9, 0), false, {},
         localTime(2024, 3, 3, 10), localTime(2024, 3, 4, 9)},
        {"every 0 hours counts as 1", schedule(TM_EVERY_N_HOURS, 2024, 3, 1, 9, 0, "", 0), true,
         last(2024, 3, 5, 14), localTime(2024, 3, 5, 14, 30), localTime(2024, 3, 5, 15)},
        {"every 6 hours", schedule(TM_EVERY_N_HOURS, 2024, 3, 1, 0, 0, "", 6), true,
         last(2024, 3, 5, 12), localTime(2024, 3, 5, 19), localTime(2024, 3, 6, 0)},
        {"weekly Mon+Fri after Friday", schedule(TM_WEEKLY, 2024, 3, 1, 9, 0, "15"), true,
         last(2024, 3, 8, 9), localTime(2024, 3, 8, 10), localTime(2024, 3, 11, 9)},
        {"weekly Mon+Fri after Saturday", schedule(TM_WEEKLY, 2024, 3, 1, 9, 0, "15"), true,
         last(2024, 3, 9, 9), localTime(2024, 3, 9, 10), localTime(2024, 3, 11, 9)},
        {"weekly Mon+Fri after Monday", schedule(TM_WEEKLY, 2024, 3, 1, 9, 0, "15"), true,
         last(2024, 3, 11, 9), localTime(2024, 3, 11, 10), localTime(2024, 3, 15, 9)},
        {"monthly 31st into February (leap)", schedule(TM_MONTHLY, 2024, 1, 31, 9, 0), true,
         last(2024, 1, 31, 9), localTime(2024, 2, 1, 0), localTime(2024, 2, 29, 9)},
        {"monthly 31st into February", schedule(TM_MONTHLY, 2023, 1, 31, 9, 0), true,
         last(2023, 1, 31, 9), localTime(2023, 2, 1, 0), localTime(2023, 2, 28, 9)},
        {"monthly back to the 31st", schedule(TM_MONTHLY, 2023, 1, 31, 9, 0), true,
         last(2023, 2, 28, 9), localTime(2023, 3, 1, 0), localTime(2023, 3, 31, 9)},
        {"monthly over a year end", schedule(TM_MONTHLY, 2023, 1, 15, 9, 0), true,
         last(2023, 12, 15, 9), localTime(2023, 12, 20, 0), localTime(2024, 1, 15, 9)},
        {"once, start passed, never ran", schedule(TM_ONCE, 2024, 3, 1, 9, 0), false, {},
         localTime(2024, 3, 2, 0), -1},
        {"once, start ahead", schedule(TM_ONCE, 2024, 3, 10, 9, 0), false, {},
         localTime(2024, 3, 2, 0), localTime(2024, 3, 10, 9)},
    };
    // Last is ignored where ran is false, which is why those rows leave it empty.
    for (const Case& c : cases)
        EXPECT_EQ(next(c.sched, c.ran ? &c.last : nullptr, c.now), c.expected) << c.what;
}

TEST(Schedule, EndDateStopsTheSeries)
{
    TimeZoneScope zone("UTC");
    SchedSettings s = schedule(TM_DAILY, 2024, 3, 1, 9, 0);
    s.stEndDate = {7, 3, 2024, -1};   // yesterday
    const Last l = last(2024, 3, 7, 9);
    // The next run would be 8 March at 09:00, after the end date, so the series is over.
    EXPECT_EQ(next(s, &l, localTime(2024, 3, 8, 8)), -1);
    s.stEndDate = {8, 3, 2024, -1};   // today: the 09:00 run still counts
    EXPECT_EQ(next(s, &l, localTime(2024, 3, 8, 8)), localTime(2024, 3, 8, 9));
    // No end date: the series ends on 31 December 2037.
    s.stEndDate = {-1, -1, -1, -1};
    EXPECT_EQ(next(s, nullptr, localTime(2038, 1, 2, 0)), -1);
}

TEST(Schedule, DaylightSavingKeepsTheWallClockTime)
{
    TimeZoneScope zone("Europe/Berlin");
    // Spring forward on 31 March 2024, fall back on 27 October 2024.
    const SchedSettings daily = schedule(TM_DAILY, 2024, 3, 1, 9, 0);
    Last l = last(2024, 3, 30, 9);
    // These two 09:00 runs lie only 23 hours apart; adding 86400 s would give 10:00.
    EXPECT_EQ(next(daily, &l, localTime(2024, 3, 30, 10)), localTime(2024, 3, 31, 9));
    l = last(2024, 10, 26, 9);
    // Here the gap is 25 hours, and adding 86400 s would give 08:00.
    EXPECT_EQ(next(daily, &l, localTime(2024, 10, 26, 10)), localTime(2024, 10, 27, 9));
    const SchedSettings weekly = schedule(TM_WEEKLY, 2024, 3, 1, 9, 0, "5");
    l = last(2024, 3, 29, 9);   // Friday before the change
    // The same holds across a week: 167 hours instead of 168.
    EXPECT_EQ(next(weekly, &l, localTime(2024, 3, 29, 10)), localTime(2024, 4, 5, 9));
    // Hours stay elapsed hours.
    const SchedSettings hourly = schedule(TM_EVERY_N_HOURS, 2024, 3, 1, 0, 0, "", 1);
    l = last(2024, 3, 31, 1);
    // 02:00 does not exist on this day, so one hour after 01:00 the clock shows 03:00. Adding 3600
    // s states the expected time without naming a wall-clock hour.
    EXPECT_EQ(next(hourly, &l, localTime(2024, 3, 31, 1, 30)), localTime(2024, 3, 31, 1) + 3600);
}

TEST(Schedule, DamagedRecordsGiveNoBackupAndNeverSpin)
{
    TimeZoneScope zone("UTC");
    const time_t now = localTime(2024, 3, 8, 10);
    const Last l = last(2024, 3, 7, 9);
    SchedSettings noDays = schedule(TM_WEEKLY, 2024, 3, 1, 9, 0, "");
    // One bad digit spoils the whole list: 1 is a valid day, 9 is not.
    SchedSettings badDays = schedule(TM_WEEKLY, 2024, 3, 1, 9, 0, "19");
    // Both days are valid, but the digits must ascend; "15" is accepted in the table above.
    SchedSettings unsorted = schedule(TM_WEEKLY, 2024, 3, 1, 9, 0, "51");
    // A negative interval is refused, whereas 0 counts as 1.
    SchedSettings negative = schedule(TM_EVERY_N_HOURS, 2024, 3, 1, 9, 0, "", -3);
    SchedSettings unknown = schedule(9, 2024, 3, 1, 9, 0);
    // 30 February does not exist. This record is checked only through next(), not through
    // TM_ValidateSchedule.
    SchedSettings badStart = schedule(TM_DAILY, 2024, 2, 30, 9, 0);
    for (const SchedSettings* s : {&noDays, &badDays, &unsorted, &negative, &unknown})
        EXPECT_NE(TM_ValidateSchedule(*s), 0);
    for (const SchedSettings* s : {&noDays, &badDays, &unsorted, &negative, &unknown, &badStart})
        EXPECT_EQ(next(*s, &l, now), -1);
    // A long-idle hourly schedule catches up in bounded time.
    const SchedSettings hourly = schedule(TM_EVERY_N_HOURS, 1990, 1, 1, 0, 0, "", 1);
    // More than 354,000 hourly slots lie between the start and now; the answer is the first full
    // hour after 10:30.
    EXPECT_EQ(next(hourly, nullptr, localTime(2030, 6, 1, 10, 30)), localTime(2030, 6, 1, 11));
}

TEST(Schedule, EndOfDay)
{
    TimeZoneScope zone("Europe/Berlin");
    // The day has 23 hours in Berlin, so midnight plus 86399 s would land on 1 April at 00:59:59.
    // The expected value is built from the wall clock instead, with 59 s added to 23:59.
    EXPECT_EQ(TM_EndOfDay(localTime(2024, 3, 31, 1)), localTime(2024, 3, 31, 23, 59) + 59);
}
