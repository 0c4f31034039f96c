// Settings: setters write the catalogue (the storage layer serialises writes with the daemon
// under the catalogue's flock) and then tell the daemon to reload; getters read the catalogue.
// Also the next backup time, the version browser launch and freeing returned blocks.
#include "QNBkup_Internal.h"

#include "Clock.h"

#include <cstring>
#include <ctime>

namespace {

enum : int32_t {
    kMsgEnabledChanged = 107,
    kMsgDestinationChanged = 109,
    kMsgFirstBackupMarker = 116,
    kMsgOptionsChanged = 110,
    kMsgScheduleChanged = 111,
};

// Schedules without an end date are computed up to this day.
constexpr int kNoEndYear = 2099;

// Local calendar time of a date at a time; -1 when a field is unset or cannot be represented.
// Daylight saving is decided for that date.
time_t localTime(int year, int month, int day, int hour, int minute, int second)
{
    if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || minute < 0 || second < 0)
        return -1;
    return OS_LocalTime(year, month, day, hour, minute, second);
}

// Runs a write of the status file, rebuilding the file first when it cannot be read (emptied or
// deleted): a setting is never lost to a status file that was damaged.
template <typename Write>
int writeStatus(Write write)
{
    if (write() == 0)
        return 0;
    if (OS_RepairLastBkupStatus(nullptr) <= 0)
        return -1;
    return write();
}

// The code a destination URL is refused with, or 0: credentials, "." or ".." steps, a port.
int refusedDestination(const char* url)
{
    if (OS_URLHasCredentials(url))
        return QNBKUP_URL_HAS_CREDENTIALS;
    if (OS_URLPathHasDotStep(url))
        return QNBKUP_URL_HAS_DOT_STEP;
    if (OS_URLHasPort(url))
        return QNBKUP_URL_HAS_PORT;
    return 0;
}

} // namespace

extern "C" {

int QNBkup_SetDestinationPath(const char* url)
{
    if (!url || !*url)
        return -1;
    if (const int refused = refusedDestination(url))
        return refused;
    std::string text = url;
    if (text.size() >= size_t(OS_PATH_SIZE))
        return -1;
    if (text.back() == '/')
        text.pop_back();
    if (text.empty() || writeStatus([&text] { return OS_SetDestinationPath(text.c_str()); }) != 0)
        return -1;
    // The user's word: a set folder that went missing there may start afresh.
    (void)OS_NoteDestinationChosen(text.c_str());
    // Returns once the daemon has read it, so a backup asked for next uses it.
    client::sendAndConfirm(kMsgDestinationChanged);
    return 0;
}

int QNBkup_SetDestinationPathAt(const char* url, const char* address)
{
    if (!url || !*url || !address || !*address)
        return -1;
    // Refused before the address is kept for it.
    if (const int refused = refusedDestination(url))
        return refused;
    // Kept first, so that the daemon told of the new destination finds its address with it.
    if (OS_SetDestinationAddress(url, address) != 0)
        return -1;
    return QNBkup_SetDestinationPath(url);
}

int QNBkup_WriteFirstBackupMarker(const char* token)
{
    if (!token || std::strlen(token) != 32)
        return -1;
    BkupMsg msg{};
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) {
        unsigned v = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = token[2 * i + k];
            if (c >= '0' && c <= '9')
                v = v * 16 + unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                v = v * 16 + unsigned(c - 'a' + 10);
            else
                return -1;
        }
        bytes[i] = static_cast<unsigned char>(v);
    }
    msg.id = kMsgFirstBackupMarker;
    std::memcpy(&msg.count, bytes, 8);
    std::memcpy(&msg.total, bytes + 8, 8);
    return client::sendRecordAndConfirm(msg);
}

int QNBkup_ReplaceDestinationPath(const char* url)
{
    if (!url)
        return -1;
    if (OS_URLHasCredentials(url))
        return QNBKUP_URL_HAS_CREDENTIALS;
    if (OS_URLPathHasDotStep(url))
        return QNBKUP_URL_HAS_DOT_STEP;
    if (OS_URLHasPort(url))
        return QNBKUP_URL_HAS_PORT;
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

int QNBkup_ReplaceDestinationPathAt(const char* url, const char* address)
{
    if (!url || !*url || !address || !*address)
        return -1;
    if (const int refused = refusedDestination(url))
        return refused;
    // A busy daemon is retried later: nothing is kept for a move that does not happen yet.
    if (SCD_ISRestorePossible_g.load() != 1 || SCD_RestoreIs_Running_g.load() != 1)
        return QNBKUP_NOT_IDLE;
    // Kept first, as for a destination set anew: the daemon told of the move finds it there.
    if (OS_SetDestinationAddress(url, address) != 0)
        return -1;
    return QNBkup_ReplaceDestinationPath(url);
}

int QNBkup_SetBkupOptions(sUserBackupOptions* options)
{
    if (!options)
        return -1;
    if (options->iUseExclusionList && (!options->ppExclusionList || !options->ppExclusionList[0]))
        options->iUseExclusionList = 0;
    if (OS_SetCurrentBkupOptions(options) != 0)
        return -1;
    // Returns once the daemon has read it, so a backup asked for next uses it.
    client::sendAndConfirm(kMsgOptionsChanged);
    return 0;
}

int QNBkup_SetBackupEnabled(int enabled)
{
    if (writeStatus([enabled] { return OS_SetBackupEnabled(enabled); }) != 0)
        return -1;
    // Returns once the daemon has read it, so a backup asked for next uses it.
    client::sendAndConfirm(kMsgEnabledChanged);
    return 0;
}

int QNBkup_SetSchedSettings(SchedSettings* sched)
{
    if (!sched)
        return -1;
    if (sched->iType == OS_SCHED_EVERY_N_HOURS) {
        if (sched->iIntervalFlag == 0) {
            sched->iIntervalFlag = 1;
            sched->iIntervalHours = 1;
        } else if (sched->iIntervalFlag == 1 && sched->iIntervalHours <= 0) {
            sched->iIntervalHours = 1;
        }
    }
    // The daemon's own rules: a schedule it would refuse is never stored.
    if (OS_ValidateSchedule(*sched) != 0)
        return -1;
    const time_t start = localTime(sched->stStartDate.iYear, sched->stStartDate.iMonth,
                                   sched->stStartDate.iDay, sched->stStartTime.iHour,
                                   sched->stStartTime.iMinute, sched->stStartTime.iSecond);
    const sDateofBackup& e = sched->stEndDate;
    if (e.iDay != -1 && e.iMonth != -1 && e.iYear != -1) {
        time_t end = localTime(e.iYear, e.iMonth, e.iDay, 23, 59, 59);
        if (end < 0 || start >= end || Clock::current().wallSeconds() >= end)
            return -1;
    }
    if (OS_SetCurrentScheduleSettings(sched) != 0)
        return -1;
    // The daemon's refusal (it could not read the schedule) is the caller's too.
    return client::sendAndConfirm(kMsgScheduleChanged);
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

int QNBkup_GetLastRunReason(char* text, int size)
{
    if (!text || size <= 0)
        return -1;
    return OS_GetLastRunReason(text, size_t(size));
}

int QNBkup_GetPortHolder(void)
{
    return OS_ServerPortHolder();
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
        return r;
    }
    client::markIncompleteVersions(*versions, *count, std::string());
    return r;
}

int64_t QNBkup_GetNextBkupTime(SchedSettings* sched)
{
    if (!sched)
        return -1;
    if (sched->iType == OS_SCHED_EVERY_N_HOURS && sched->iIntervalHours <= 0)
        sched->iIntervalHours = 1;
    LastBkupStatus* status = nullptr;
    if (OS_GetLastBkupStatus(&status) != 0) {
        OS_FreeMemory(status);
        return -1;
    }
    // The same computation as the daemon's timer; only the end of a schedule without one
    // differs.
    const time_t next =
        OS_ComputeNextScheduleTime(*sched, &status->stLastSchedDate, &status->stLastSchedTime,
                                   Clock::current().wallSeconds(), kNoEndYear);
    OS_FreeMemory(status);
    return next;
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
