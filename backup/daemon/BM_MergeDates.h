#pragma once

// Date rules of the discard and merge runs: merged version names, week numbers and the choice of
// the versions a daily or weekly pass folds. Pure functions of their arguments and the local time
// zone, so they are tested without a destination.

#include "OSAL.h"

#include <cstddef>
#include <ctime>

constexpr time_t BM_MERGE_MIN_AGE = 89999;     // a version must be older than this to merge

// Week of the year as the merged names count it: day of the year from 0, divided by 7, plus 1.
int BM_WeekNumber(int iDay, int iMonth, int iYear);

// "MM_DD_YYYY_WW_D" (cKind 'D') or "MM_DD_YYYY_WW_W" (cKind 'W'); -1 when it does not fit.
int BM_MakeMergedName(char* pcBuf, size_t size, const sDateofBackup& date, int iWeek, char cKind);

// 'D' or 'W' for a merged version's name, 0 for a plain one.
char BM_MergedKind(const char* pcName);

// Calendar seconds of a catalogue date and time, local time with the zone's own daylight saving;
// -1 when the fields are not a date.
time_t BM_VersionTime(const sDateofBackup& date, const sTimeofBackup& time);

// True when the date is the calendar day of (now - 86400 s).
bool BM_IsYesterday(const sDateofBackup& date, time_t now);

// True when a plain version is due for the daily pass: older than BM_MERGE_MIN_AGE, not of
// yesterday, and not already merged.
bool BM_DailyMergeDue(const sGetVerDetails& version, time_t now);

// True when a daily version is due for the weekly pass: at least two weeks back in the same
// year, or more than 49 weeks back across a year end.
bool BM_WeeklyMergeDue(const sGetVerDetails& version, time_t now);

// True when two versions lie in the same calendar day (daily pass) or the same year and week
// (weekly pass).
bool BM_SameDay(const sDateofBackup& a, const sDateofBackup& b);
bool BM_SameWeek(const sDateofBackup& a, const sDateofBackup& b);
