// Settings: setters write the catalogue (the storage layer serialises writes with the daemon
// under the catalogue's flock), tell the daemon to reload and wait (bounded) until it has read
// that; getters read the catalogue.
// Also the next backup time, the version browser launch and freeing returned blocks.
#include "QNBkup_Internal.h"

#include "Clock.h"

#include <cstring>
#include <ctime>

namespace {

enum : int32_t {
    kMsgEnabledChanged = 107,
    kMsgDestinationChanged = 109,
    kMsgOptionsChanged = 110,
    kMsgScheduleChanged = 111,
};

// Schedules without an end date are computed up to this day.
constexpr int kNoEndYear = 2099;
// A series is stepped forward at most this often looking for its first future time.
constexpr int kMaxSteps = 2000000;

// Local calendar time of a date at a time; -1 when a field is unset or cannot be represented.
// Daylight saving is decided for that date.
time_t localTime(int year, int month, int day, int hour, int minute, int second)
{
    if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || minute < 0 || second < 0)
        return -1;
    return OS_LocalTime(year, month, day, hour, minute, second);
}

time_t startOf(const SchedSettings& s)
{
    return localTime(s.stStartDate.iYear, s.stStartDate.iMonth, s.stStartDate.iDay,
                     s.stStartTime.iHour, s.stStartTime.iMinute,
                     s.stStartTime.iSecond < 0 ? 0 : s.stStartTime.iSecond);
}

int daysInMonth(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// One step of the series from base (calendar seconds); -1 when the type has no next time.
time_t stepFrom(time_t base, SchedSettings& s)
{
    struct tm b;
    if (base < 0 || !localtime_r(&base, &b))
        return -1;
    switch (s.iType) {
    case 0:
        if (s.iIntervalHours <= 0)
            s.iIntervalHours = 1;
        return base + time_t(s.iIntervalHours) * 3600;
    case 1:
        return base + 86400;
    case 2: {
        int first = -1;
        for (size_t i = 0; i < sizeof s.aWeekDays && s.aWeekDays[i]; ++i) {
            char c = s.aWeekDays[i];
            if (c < '0' || c > '6')
                continue;
            int d = c - '0';
            if (first < 0)
                first = d;
            if (d > b.tm_wday)
                return base + time_t(d - b.tm_wday) * 86400;
        }
        return first < 0 ? -1 : base + time_t(first + 7 - b.tm_wday) * 86400;
    }
    case 3: {
        int year = b.tm_year + 1900, month = b.tm_mon + 2;
        if (month > 12) {
            month = 1;
            ++year;
        }
        int day = s.stStartDate.iDay;
        if (day > daysInMonth(year, month))
            day = daysInMonth(year, month);
        return localTime(year, month, day, s.stStartTime.iHour, s.stStartTime.iMinute,
                         s.stStartTime.iSecond < 0 ? 0 : s.stStartTime.iSecond);
    }
    default:
        return -1;
    }
}

bool validWeekDays(const SchedSettings& s)
{
    size_t n = strnlen(s.aWeekDays, sizeof s.aWeekDays);
    if (n == 0 || n == sizeof s.aWeekDays)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (s.aWeekDays[i] < '0' || s.aWeekDays[i] > '6')
            return false;
    }
    return true;
}

} // namespace

extern "C" {

int QNBkup_SetDestinationPath(const char* url)
{
    if (!url || !*url)
        return -1;
    std::string text = url;
    if (text.size() >= size_t(OS_PATH_SIZE))
        return -1;
    if (text.back() == '/')
        text.pop_back();
    if (text.empty() || OS_SetDestinationPath(text.c_str()) != 0)
        return -1;
    client::sendId(kMsgDestinationChanged);
    client::syncWithDaemon();
    return 0;
}

int QNBkup_ReplaceDestinationPath(const char* url)
{
    if (!url)
        return -1;
    if (SCD_ISRestorePossible_g.load() != 1 || SCD_RestoreIs_Running_g.load() != 1)
        return QNBKUP_NOT_IDLE;
    if (!*url)
        return -1;
    std::string text = url;
    if (text.back() == '/')
        text.pop_back();
    if (text.empty() || OS_ReplaceDestinationPath(text.c_str()) != 0)
        return -1;
    return QNBkup_SetDestinationPath(url);
}

int QNBkup_SetBkupOptions(sUserBackupOptions* options)
{
    if (!options)
        return -1;
    if (options->iUseExclusionList && (!options->ppExclusionList || !options->ppExclusionList[0]))
        options->iUseExclusionList = 0;
    if (OS_SetCurrentBkupOptions(options) != 0)
        return -1;
    client::sendId(kMsgOptionsChanged);
    client::syncWithDaemon();
    return 0;
}

int QNBkup_SetBackupEnabled(int enabled)
{
    if (OS_SetBackupEnabled(enabled) != 0)
        return -1;
    client::sendId(kMsgEnabledChanged);
    client::syncWithDaemon();
    return 0;
}

int QNBkup_SetSchedSettings(SchedSettings* sched)
{
    if (!sched)
        return -1;
    // Types outside the table and a weekly schedule without days would make the daemon's timer
    // search for a time that never comes.
    if (sched->iType < 0 || sched->iType > 4 || (sched->iType == 2 && !validWeekDays(*sched)))
        return -1;
    const time_t start = startOf(*sched);
    const sDateofBackup& e = sched->stEndDate;
    if (e.iDay != -1 && e.iMonth != -1 && e.iYear != -1) {
        time_t end = localTime(e.iYear, e.iMonth, e.iDay, 23, 59, 59);
        if (end < 0 || start >= end || Clock::current().wallSeconds() >= end)
            return -1;
    }
    if (sched->iType == 0) {
        if (sched->iIntervalFlag == 0) {
            sched->iIntervalFlag = 1;
            sched->iIntervalHours = 1;
        } else if (sched->iIntervalFlag == 1 && sched->iIntervalHours <= 0) {
            sched->iIntervalHours = 1;
        }
    }
    if (OS_SetCurrentScheduleSettings(sched) != 0)
        return -1;
    client::sendId(kMsgScheduleChanged);
    client::syncWithDaemon();
    return 0;
}

int QNBkup_GetDestinationPath(char** url)
{
    if (!url)
        return -1;
    *url = nullptr;
    char* text = nullptr;
    int r = OS_GetDestinationPath(&text);
    if (r != 0 || !text || !*text || std::strcmp(text, "0") == 0) {
        OS_FreeMemory(text);
        return -1;
    }
    *url = text;
    return 0;
}

int QNBkup_GetBkupStatus(LastBkupStatus** status)
{
    if (!status)
        return -1;
    int r = OS_GetLastBkupStatus(status);
    if (r != 0) {
        OS_FreeMemory(*status);
        *status = nullptr;
    }
    return r;
}

int QNBkup_GetPrevBkupOptions(sUserBackupOptions** options)
{
    if (!options)
        return -1;
    int r = OS_GetCurrentBkupOptions(options);
    if (r != 0) {
        OS_FreeMemory(*options);
        *options = nullptr;
    }
    return r;
}

int QNBkup_GetPrevSchedSettings(SchedSettings** sched)
{
    if (!sched)
        return -1;
    int r = OS_GetCurrentScheduleSettings(sched);
    if (r != 0) {
        OS_FreeMemory(*sched);
        *sched = nullptr;
    }
    return r;
}

int QNBkup_GetBackupEnabled(int* enabled)
{
    if (!enabled)
        return -1;
    return OS_IsBackupEnabled(enabled);
}

int QNBkup_GetRestoreVerList(int, sGetVerDetails** versions, int* count)
{
    if (!versions || !count)
        return -1;
    *count = 0;
    int r = OS_GetVersionList(nullptr, 0, versions, count);
    if (r != 0) {
        QNBkup_FreeVersionList(*versions, *count);
        *versions = nullptr;
        *count = 0;
    }
    return r;
}

int64_t QNBkup_GetNextBkupTime(SchedSettings* sched)
{
    if (!sched)
        return -1;
    const time_t now = Clock::current().wallSeconds();
    const time_t start = startOf(*sched);
    const sDateofBackup& e = sched->stEndDate;
    const time_t end = e.iDay == -1 ? localTime(kNoEndYear, 12, 31, 23, 59, 59)
                                    : localTime(e.iYear, e.iMonth, e.iDay, 23, 59, 59);
    if (start < 0 || end < now)
        return -1;
    if (start >= now)
        return start;

    LastBkupStatus* status = nullptr;
    if (OS_GetLastBkupStatus(&status) != 0) {
        OS_FreeMemory(status);
        return -1;
    }
    time_t base = start;
    if (status->stLastSchedDate.iDay != -1 && status->stLastSchedTime.iHour != -1) {
        base = localTime(status->stLastSchedDate.iYear, status->stLastSchedDate.iMonth,
                         status->stLastSchedDate.iDay, status->stLastSchedTime.iHour,
                         status->stLastSchedTime.iMinute,
                         status->stLastSchedTime.iSecond < 0 ? 0 : status->stLastSchedTime.iSecond);
        if (base < 0)
            base = start;
    } else if (sched->iType == 4) {
        OS_FreeMemory(status);
        return start >= now ? start : -1;
    }
    OS_FreeMemory(status);

    time_t next = stepFrom(base, *sched);
    for (int i = 0; next >= 0 && next < now && i < kMaxSteps; ++i) {
        base = next;
        next = stepFrom(base, *sched);
    }
    if (next < now)
        return -1;
    return next <= end ? int64_t(next) : -1;
}

int QNBkup_InitXMLPath(void)
{
    OS_InitXMLPath();
    return 0;
}

int QNBkup_InvokeWq(const char* path)
{
    if (!path || !*path)
        return -1;
    return OS_InvokeWq(path) == 0 ? 0 : -1;
}

void QNBkup_FreeMemory(void* block)
{
    client::releaseHistoryContext(block);
    OS_FreeMemory(block);
}

int QNBkup_FreeVersionList(sGetVerDetails* versions, int count)
{
    if (!versions)
        return 0;
    for (int i = 0; i < count; ++i) {
        sGetVerDetails& v = versions[i];
        OS_FreeMemory(v.pOptions);
        v.pOptions = nullptr;
        for (stDiskInfo* d = v.pDiskInfo; d;) {
            stDiskInfo* next = d->pNext;
            OS_FreeMemory(d);
            d = next;
        }
        v.pDiskInfo = nullptr;
        OS_FreeMemory(v.pcURL);
        v.pcURL = nullptr;
    }
    OS_FreeMemory(versions);
    return 0;
}

int QNBkup_GetNasDriveList(char*** names, int* count)
{
    if (!names || !count)
        return -1;
    static const char* const kPlaceholders[] = {"NAS Drive 1", "NAS Drive 2", "NAS Drive 3",
                                                "NAS Drive 4"};
    constexpr int n = 4;
    auto** list = static_cast<char**>(
        OS_AllocMemoryByType((n + 1) * sizeof(char*), MEM_TYPE_TEXT_LIST, n));
    if (!list)
        return -1;
    for (int i = 0; i <= n; ++i)
        list[i] = nullptr;
    for (int i = 0; i < n; ++i) {
        list[i] = static_cast<char*>(OS_AllocMemoryByType(OS_PATH_SIZE, MEM_TYPE_PLAIN, 1));
        if (!list[i]) {
            OS_FreeMemory(list);
            return -1;
        }
        std::strncpy(list[i], kPlaceholders[i], OS_PATH_SIZE - 1);
        list[i][OS_PATH_SIZE - 1] = '\0';
    }
    *names = list;
    *count = n;
    return 0;
}

} // extern "C"
