/*
 * Date arithmetic that decides which backup versions are old enough to be merged, and the names
 * merged versions carry. A version's last letter is its state: a name without D or W can become
 * due for the daily merge, a D name for the weekly one, and a W name for neither. Both checks take
 * the current time from the caller and compare in local time. Weeks are counted in sevens from 1
 * January, whatever the weekday.
 */
#include "BM_MergeDates.h"

#include <cstdio>
#include <cstring>

namespace {

bool valid_date(const sDateofBackup& d)
{
    return d.iYear >= 1900 && d.iYear <= 9999 && d.iMonth >= 1 && d.iMonth <= 12 && d.iDay >= 1
        && d.iDay <= 31;
}

int day_of_year(int iDay, int iMonth, int iYear)
{
    static const int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const bool leap = (iYear % 4 == 0 && iYear % 100 != 0) || iYear % 400 == 0;
    // Zero-based: 3 May 2024 gives 120 + 2 + 1 = 123, the last 1 being the leap day.
    return before[iMonth - 1] + (iDay - 1) + ((leap && iMonth > 2) ? 1 : 0);
}

} // namespace

int BM_WeekNumber(int iDay, int iMonth, int iYear)
{
    if (iMonth < 1 || iMonth > 12 || iDay < 1 || iDay > 31)
        return -1;
    // 7 January is still week 1 and 8 January starts week 2; the year's last one or two days form
    // week 53.
    return day_of_year(iDay, iMonth, iYear) / 7 + 1;
}

int BM_MakeMergedName(char* pcBuf, size_t size, const sDateofBackup& date, int iWeek, char cKind)
{
    if (!pcBuf || size == 0 || (cKind != 'D' && cKind != 'W') || !valid_date(date))
        return -1;
    const int n = std::snprintf(pcBuf, size, "%02d_%02d_%d_%02d_%c", date.iMonth, date.iDay,
                                date.iYear, iWeek, cKind);
    // snprintf returns the length it needed, so a cut-off name is reported as a failure.
    return (n < 0 || static_cast<size_t>(n) >= size) ? -1 : 0;
}

char BM_MergedKind(const char* pcName)
{
    const size_t n = pcName ? std::strlen(pcName) : 0;
    if (n == 0)
        return 0;
    const char last = pcName[n - 1];
    return (last == 'D' || last == 'W') ? last : 0;
}

time_t BM_VersionTime(const sDateofBackup& date, const sTimeofBackup& time)
{
    if (!valid_date(date) || time.iHour < 0 || time.iHour > 23 || time.iMinute < 0
        || time.iMinute > 59 || time.iSecond < 0 || time.iSecond > 60)
        return -1;
    return OS_LocalTime(date.iYear, date.iMonth, date.iDay, time.iHour, time.iMinute, time.iSecond);
}

bool BM_IsYesterday(const sDateofBackup& date, time_t now)
{
    const time_t then = now - 86400;
    struct tm t {};
    if (!localtime_r(&then, &t))
        return false;
    return date.iYear == t.tm_year + 1900 && date.iMonth == t.tm_mon + 1 && date.iDay == t.tm_mday;
}

bool BM_DailyMergeDue(const sGetVerDetails& version, time_t now)
{
    if (BM_MergedKind(version.aVersionName) != 0)
        return false;
    const time_t at = BM_VersionTime(version.stDate, version.stTime);
    // The -1 of an unusable date or time also ends here, so such a version is never due.
    if (at < 0 || now - at <= BM_MERGE_MIN_AGE)
        return false;
    return !BM_IsYesterday(version.stDate, now);
}

bool BM_WeeklyMergeDue(const sGetVerDetails& version, time_t now)
{
    if (BM_MergedKind(version.aVersionName) != 'D' || !valid_date(version.stDate))
        return false;
    struct tm t {};
    if (!localtime_r(&now, &t))
        return false;
    const int nowYear = t.tm_year + 1900;
    const int nowKey = nowYear * 100 + BM_WeekNumber(t.tm_mday, t.tm_mon + 1, nowYear);
    const sDateofBackup& d = version.stDate;
    const int key = d.iYear * 100 + BM_WeekNumber(d.iDay, d.iMonth, d.iYear);
    // The week after is still too recent: week 10 becomes due in week 12.
    if (d.iYear == nowYear)
        return nowKey - key > 1;
    // Keys jump at New Year: from 202452, 202501 is 49 ahead and not due, 202502 is 50 ahead and
    // due.
    if (d.iYear < nowYear)
        return nowKey - key > 49;
    return false;
}

bool BM_SameDay(const sDateofBackup& a, const sDateofBackup& b)
{
    return a.iYear == b.iYear && a.iMonth == b.iMonth && a.iDay == b.iDay;
}

bool BM_SameWeek(const sDateofBackup& a, const sDateofBackup& b)
{
    // Weeks never span New Year, so 31 December and 1 January differ.
    return valid_date(a) && valid_date(b) && a.iYear == b.iYear
        && BM_WeekNumber(a.iDay, a.iMonth, a.iYear) == BM_WeekNumber(b.iDay, b.iMonth, b.iYear);
}
