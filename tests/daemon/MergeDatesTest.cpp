/*
 * Checks week numbers, the names of merged versions, and which versions the daily and weekly
 * passes take. version() builds a record in memory and at() a clock value that is passed in as
 * "now", so the results do not depend on the day of the run. Tests that use at() set a time zone
 * first, because mktime reads it.
 */
#include "BM_MergeDates.h"
#include "TimeZoneScope.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

time_t at(int y, int mo, int d, int h = 12, int mi = 0)
{
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    // Lets mktime work out whether daylight saving holds, as it does for July in Berlin.
    t.tm_isdst = -1;
    return mktime(&t);
}

sGetVerDetails version(const char* name, int y, int mo, int d, int h = 9, int mi = 0)
{
    sGetVerDetails v{};
    std::snprintf(v.aVersionName, sizeof v.aVersionName, "%s", name);
    v.stDate = {d, mo, y, -1};
    v.stTime = {h, mi, 0, 0};
    return v;
}

} // namespace

TEST(MergeDates, WeekNumbersCountFromFirstOfJanuary)
{
    // Weeks are blocks of seven days from 1 January, whatever the weekday: 15 July 2008 is day
    // 197, and 196 / 7 + 1 gives 29. Day 365 already opens week 53.
    struct Case {
        int d, m, y, week;
    } cases[] = {
        {1, 1, 2008, 1},   {7, 1, 2008, 1},   {8, 1, 2008, 2},  {15, 7, 2008, 29},
        {30, 12, 2007, 52}, {31, 12, 2007, 53}, {30, 12, 2008, 53}, {31, 12, 2008, 53},
        {29, 2, 2008, 9},  {1, 3, 2009, 9},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BM_WeekNumber(c.d, c.m, c.y), c.week) << c.d << "." << c.m << "." << c.y;
}

TEST(MergeDates, MergedNamesHaveTheFixedForm)
{
    char name[50];
    ASSERT_EQ(BM_MakeMergedName(name, sizeof name, {15, 7, 2008, 2}, 29, 'D'), 0);
    EXPECT_STREQ(name, "07_15_2008_29_D");
    ASSERT_EQ(BM_MakeMergedName(name, sizeof name, {3, 1, 2009, 6}, 1, 'W'), 0);
    EXPECT_STREQ(name, "01_03_2009_01_W");
    // The name takes 15 characters and a terminator, so 8 bytes cannot hold it.
    EXPECT_EQ(BM_MakeMergedName(name, 8, {3, 1, 2009, 6}, 1, 'W'), -1);
    EXPECT_EQ(BM_MakeMergedName(name, sizeof name, {-1, -1, -1, -1}, 1, 'D'), -1);
    EXPECT_EQ(BM_MergedKind("07_15_2008_29_D"), 'D');
    EXPECT_EQ(BM_MergedKind("07_15_2008_29_W"), 'W');
    EXPECT_EQ(BM_MergedKind("07_15_2008_09_05"), 0);
}

TEST(MergeDates, DailyPassTakesOldVersionsButNotYesterdays)
{
    TimeZoneScope zone("Europe/Berlin");
    const time_t now = at(2008, 7, 16, 12, 30);
    EXPECT_TRUE(BM_DailyMergeDue(version("07_14_2008_09_00", 2008, 7, 14), now));
    // Yesterday, and older than 89999 s only by the clock: kept.
    EXPECT_FALSE(BM_DailyMergeDue(version("07_15_2008_09_00", 2008, 7, 15, 9), now));
    EXPECT_FALSE(BM_DailyMergeDue(version("07_16_2008_09_00", 2008, 7, 16), now));
    // Already merged.
    EXPECT_FALSE(BM_DailyMergeDue(version("07_14_2008_29_D", 2008, 7, 14), now));
    // Two days back but not yet 89999 s old.
    const time_t late = at(2008, 7, 16, 0, 5);
    // Only 86760 s lie between the two times, although the calendar date is two days back.
    EXPECT_FALSE(BM_DailyMergeDue(version("07_14_2008_23_59", 2008, 7, 14, 23, 59), late));
    EXPECT_FALSE(BM_DailyMergeDue(version("bad", -1, -1, -1), now));
}

TEST(MergeDates, WeeklyPassTakesDailyVersionsTwoWeeksBack)
{
    TimeZoneScope zone("UTC");
    const time_t now = at(2008, 7, 30);   // week 31
    EXPECT_FALSE(BM_WeeklyMergeDue(version("07_29_2008_31_D", 2008, 7, 29), now));
    // Week 30 is one behind week 31, which is too recent; week 29 below is two behind.
    EXPECT_FALSE(BM_WeeklyMergeDue(version("07_22_2008_30_D", 2008, 7, 22), now));
    EXPECT_TRUE(BM_WeeklyMergeDue(version("07_15_2008_29_D", 2008, 7, 15), now));
    EXPECT_FALSE(BM_WeeklyMergeDue(version("07_15_2008_09_00", 2008, 7, 15), now));
    // Across a year end the difference of year*100+week must pass 49.
    const time_t january = at(2009, 1, 3);   // 200901
    // 200901 - 200852 is exactly 49, so not due; week 51 below gives 50.
    EXPECT_FALSE(BM_WeeklyMergeDue(version("12_25_2008_52_D", 2008, 12, 25), january));
    EXPECT_TRUE(BM_WeeklyMergeDue(version("12_20_2008_51_D", 2008, 12, 20), january));
    EXPECT_TRUE(BM_SameWeek({15, 7, 2008, -1}, {21, 7, 2008, -1}));
    EXPECT_FALSE(BM_SameWeek({15, 7, 2008, -1}, {22, 7, 2008, -1}));
    // The same date in 2009 is day 196, hence week 28.
    EXPECT_FALSE(BM_SameWeek({15, 7, 2008, -1}, {15, 7, 2009, -1}));
}
