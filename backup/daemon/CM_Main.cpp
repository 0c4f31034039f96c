#include "CM_Main.h"

#include "BM_Backup.h"
#include "BM_Merge.h"
#include "BM_MergeDates.h"
#include "CM_Globals.h"
#include "CM_Notice.h"
#include "Clock.h"
#include "OSAL.h"
#include "OS_ShareMounter.h"
#include "TM_Timer.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <csignal>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<int> g_listenFd{-1};
// The end-of-day restart keeps the listening socket for the daemon's next image, so that the
// port is never free for another user's program to take.
std::atomic<bool> g_keepListener{false};
std::atomic<int> g_keptListenFd{-1};
// Set once the end-of-day restart has begun: the process is about to end, so no run may start.
bool g_restarting = false;   // under stSCD_MutBkpRstRun_g

struct ThreadStart {
    OSThreadStruct thread;   // first, so the record's address is this block's
    void* (*routine)(void*);
    void* arg;
    std::atomic<int> refs;
};

void release_start(ThreadStart* s)
{
    if (s->refs.fetch_sub(1) == 1)
        delete s;
}

void* thread_entry(void* p)
{
    auto* s = static_cast<ThreadStart*>(p);
    void* (*routine)(void*) = s->routine;
    void* arg = s->arg;
    release_start(s);
    return routine(arg);
}

// Reply rules: a reply goes out only while a notice target exists.
// Kept: without a target nothing is sent and the connection stays; a failed send ends it.
int reply_keep(int fd, int32_t code, int32_t value = 0)
{
    if (fd < 0 || BM_SocketFD.load() == -1)
        return 0;
    return CM_SendReply(fd, code, value) == 0 ? 0 : -1;
}

// Failure reply: the connection ends unless the reply went out.
int reply_or_end(int fd, int32_t code)
{
    if (fd < 0)
        return 0;
    if (BM_SocketFD.load() == -1)
        return -1;
    return CM_SendReply(fd, code, 0) == 0 ? 0 : -1;
}

bool run_exists()
{
    return SCD_IsBkpRunning_g.load() && pvSCD_BkpRstThrHndl_g.load();
}

// Longest wait for a run that is ending (its catalogue copy to a share, its unmount), in real
// time: the copy takes what it takes, however the daemon's own waits are scaled.
constexpr int64_t ENDING_RUN_WAIT_MS = 10000;

// A run that has sent its end still copies the catalogue and unmounts: a client that acts on
// the end waits for that (bounded) rather than being refused.
void wait_for_ending_run()
{
    const int64_t deadline = Clock::system().monotonicMs() + ENDING_RUN_WAIT_MS;
    while (iRunEnding_g.load() && Clock::system().monotonicMs() < deadline)
        Clock::current().sleepMs(10);
}

int take_restore_lock(int fd)
{
    const uint64_t me = CM_ConnectionSerial(fd);
    wait_for_ending_run();
    {
        std::lock_guard<std::mutex> lock(stSCD_MutBkpRstRun_g);
        if (SCD_IsBkpRunning_g.load() || iMerge_In_Progress.load())
            return reply_keep(fd, 4);
        if (me != 0 && ulRestoreOwner_g == me)
            return reply_keep(fd, 5);
        // Claimed before the wait, so a 101 meanwhile is refused with 134.
        ++iRestoreClaims_g;
        SCD_IsRstRunning_g.store(1);
    }
    // Waits for another client's restore; never while holding the flags lock.
    OS_AcquireMutex(&stMerging_g, -1);
    {
        std::lock_guard<std::mutex> lock(stSCD_MutBkpRstRun_g);
        ulRestoreOwner_g = me;
    }
    return reply_keep(fd, 5);
}

// Frees the restore lock when the connection holds it.
void release_restore_lock(uint64_t serial)
{
    std::lock_guard<std::mutex> lock(stSCD_MutBkpRstRun_g);
    if (serial == 0 || ulRestoreOwner_g != serial)
        return;
    ulRestoreOwner_g = 0;
    if (--iRestoreClaims_g <= 0) {
        iRestoreClaims_g = 0;
        SCD_IsRstRunning_g.store(0);
    }
    OS_ReleaseMutex(&stMerging_g);
}

void pause_run(int fd)
{
    std::lock_guard<std::mutex> lock(stSCD_Pause_g);
    if (!run_exists() || iAlreadyPaused.load())
        return;
    OS_AcquireMutex(&objTOSFindFileData.stLock, -1);
    objTOSFindFileData.iAbort.store(0);
    OS_AcquireMutex(&ostOsCopyFile.stLock, -1);
    ostOsCopyFile.iAbort.store(0);
    iAlreadyPaused.store(1);
    if (fd >= 0 && BM_SocketFD.load() != -1 && CM_SendReply(fd, 131) != 0)
        CM_Diag("Pause reply could not be sent");
}

void resume_run()
{
    std::lock_guard<std::mutex> lock(stSCD_Pause_g);
    if (!run_exists() || !iAlreadyPaused.load())
        return;
    OS_ReleaseMutex(&objTOSFindFileData.stLock);
    OS_ReleaseMutex(&ostOsCopyFile.stLock);
    iAlreadyPaused.store(0);
}

// Stop acts on a paused run only. The run clears its own flags when it has ended, so that a
// following 101 cannot overlap its tail.
void stop_run()
{
    std::lock_guard<std::mutex> lock(stSCD_Pause_g);
    if (!run_exists() || !iAlreadyPaused.load())
        return;
    SCD_IsAbort.store(1);
    iAlreadyPaused.store(0);
    ostOsCopyFile.iAbort.store(OS_ABORT_VALUE);
    objTOSFindFileData.iAbort.store(OS_ABORT_VALUE);
    OS_ReleaseMutex(&objTOSFindFileData.stLock);
    OS_ReleaseMutex(&ostOsCopyFile.stLock);
}

// The set folder of the destination (its local path, reachable without mounting) for this
// computer: "" when it has none here.
std::string destination_set(const char* url)
{
    char mac[OS_MAC_TEXT_SIZE] = "";
    CM_CopyMacAddress(mac);
    if (!mac[0] && OS_GetMacAddress(mac) != 0)
        return std::string();
    char path[OS_PATH_SIZE];
    if (!url || !*url || std::strcmp(url, "0") == 0 || OS_GetPathFromURL(url, path, nullptr) != 0)
        return std::string();
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    folder += std::string("/Local Backup/") + mac;
    return OS_IsFilePresent(folder.c_str()) == 0 ? folder : std::string();
}

// Takes in the set's own list of the destination (a catalogue whose list was emptied, or a new
// catalogue on the same disk, lists the set's versions at once), then puts the set's folders in
// step with the lists. Caller holds stMainXml_Doc_g.
// Whether root may read and change the set at path: reached without a link, through folders no
// other user can change (else the set's place could be steered anywhere).
bool set_place_is_safe(const std::string& path)
{
    char why[OS_PATH_SIZE];
    if (OS_CheckWritePlace(path.c_str(), why, sizeof why) == 0)
        return true;
    CM_Diag("%s is left alone: %s", path.c_str(), why);
    return false;
}

void take_in_set(const std::string& set)
{
    if (set.empty() || !set_place_is_safe(set))
        return;
    const int taken = OS_MergeSetVersionList(set.c_str());
    if (taken < 0)
        CM_Diag("The version list could not be read to take in %s's own", set.c_str());
    else if (taken > 0)
        CM_Diag("%d version%s of %s taken from its own list", taken, taken == 1 ? "" : "s",
                set.c_str());
    std::vector<std::string> adopted, removed;
    if (OS_AdoptUnlistedVersions(set.c_str(), &adopted, &removed) != 0)
        CM_Diag("The folders of %s could not all be put in step with the lists", set.c_str());
    for (const std::string& url : adopted)
        CM_Diag("%s: a finished version that no list named joined the version list", url.c_str());
    for (const std::string& folder : removed)
        CM_Diag("%s: a run that never finished left it; it was removed", folder.c_str());
}

// Every set folder the lists name that is reachable without mounting, the current
// destination's first. Caller holds stMainXml_Doc_g.
std::vector<std::string> known_sets()
{
    std::vector<std::string> sets;
    char* url = nullptr;
    if (OS_GetDestinationPath(&url) == 0 && url) {
        const std::string set = destination_set(url);
        if (!set.empty())
            sets.push_back(set);
    }
    OS_FreeMemory(url);
    for (int list = 0; list < 2; ++list) {
        sGetVerDetails* items = nullptr;
        int count = 0;
        const int r = list == 0 ? OS_GetVersionList(nullptr, 0, &items, &count)
                                : OS_GetDiscardVersionList(nullptr, 0, &items, &count);
        for (int i = 0; r == 0 && i < count; ++i) {
            char path[OS_PATH_SIZE];
            if (!items[i].pcURL || OS_GetPathFromURL(items[i].pcURL, path, nullptr) != 0)
                continue;
            std::string folder = path;
            while (folder.size() > 1 && folder.back() == '/')
                folder.pop_back();
            folder = folder.substr(0, folder.rfind('/'));
            struct stat st;
            if (folder.empty() || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                continue;
            bool known = false;
            for (const std::string& s : sets) {
                struct stat other;
                known = known || (stat(s.c_str(), &other) == 0 && other.st_dev == st.st_dev
                                  && other.st_ino == st.st_ino);
            }
            if (!known)
                sets.push_back(folder);
        }
        OS_FreeMemory(items);
    }
    return sets;
}

int reload_destination(int fd)
{
    char* url = nullptr;
    if (OS_GetDestinationPath(&url) != 0 || !url) {
        OS_FreeMemory(url);
        return reply_or_end(fd, -1);
    }
    {
        std::lock_guard<std::mutex> lock(stSCD_Config_g);
        std::strncpy(strSCD_CurrDestPath_g, url, OS_PATH_SIZE - 1);
        strSCD_CurrDestPath_g[OS_PATH_SIZE - 1] = '\0';
    }
    // A share that has just become the destination holds every user's backups from now on: a
    // user's mount of it that writes, made before, is taken back; one that cannot be is named.
    std::string why;
    const int taken = sharemount::takeBackDestinationMounts(why);
    if (taken > 0)
        CM_Diag("%d mount(s) of the backup share that wrote were taken back from their users", taken);
    if (!why.empty()) {
        CM_Diag("%s", why.c_str());
        if (OS_SetLastRunReason(why.substr(0, why.find('\n')).c_str()) != 0)
            CM_Diag("The reason could not be kept in the catalogue");
    }
    // A destination that already holds this computer's set brings its history at once (no
    // mounting: a share's set is taken in when a run mounts it). Not while a run or merge has
    // the set: it takes the set in itself.
    if (!SCD_IsBkpRunning_g.load() && !iMerge_In_Progress.load()) {
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        const std::string set = destination_set(url);
        if (!set.empty() && OS_MergeSetVersionList(set.c_str()) > 0)
            CM_Diag("The versions of %s were taken from its own list", set.c_str());
    }
    OS_FreeMemory(url);
    return 0;
}

// The first-backup marker goes onto the destination's share by root's hand: users hold no
// read-write mount of it. The flow's 16-byte token rides in count and total. Runs and merges
// hold the share's mount meanwhile, so the marker waits for none. A refusal answers -1; the
// client's state query that follows confirms the rest.
constexpr int32_t kMsgFirstBackupMarker = 116;
constexpr int kMarkerWaitMs = 5000;

int first_backup_marker(int fd, const BkupMsg& msg)
{
    unsigned char bytes[16];
    std::memcpy(bytes, &msg.count, 8);
    std::memcpy(bytes + 8, &msg.total, 8);
    char token[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(token + 2 * i, 3, "%02x", bytes[i]);
    char dest[OS_PATH_SIZE];
    CM_CopyDestination(dest);
    int rc = -1;
    // Bounded: a client's restore holds the gate for as long as its connection wants.
    if (OS_TryAcquireMutex(&stMerging_g, int(Clock::scaled(kMarkerWaitMs))) == 0) {
        rc = OS_MarkShareForFirstBackup(dest, token);
        OS_ReleaseMutex(&stMerging_g);
    }
    if (rc != 0)
        CM_Diag("The first-backup marker could not be written on %s", dest);
    return rc == 0 || fd < 0 ? 0 : (CM_SendReply(fd, -1, 0) == 0 ? 0 : -1);
}

int reload_options(int fd)
{
    sUserBackupOptions* options = nullptr;
    if (OS_GetCurrentBkupOptions(&options) != 0 || !options) {
        OS_FreeMemory(options);
        if (fd >= 0 && BM_SocketFD.load() != -1)
            CM_SendReply(fd, 126);
        return fd >= 0 ? -1 : 0;
    }
    char** oldList = nullptr;
    {
        std::lock_guard<std::mutex> lock(stSCD_Config_g);
        oldList = stSCD_UsrBkpOpt_g.ppExclusionList;
        stSCD_UsrBkpOpt_g = *options;
        options->ppExclusionList = nullptr;   // now owned by the daemon's copy
    }
    OS_FreeMemory(oldList);
    OS_FreeMemory(options);
    TM_UpdateTimer(110);
    return 0;
}

// Rebuilds the status file when it cannot be read, and says from what. -1 when it could not be
// written, 1 when it was rebuilt, 0 when it read.
int repair_status_file()
{
    std::string report;
    int r;
    {
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        r = OS_RepairLastBkupStatus(&report);
    }
    if (r > 0)
        CM_Diag("%s%s was %s", aDBXMLFilePath_g, OS_LAST_STATUS_FILE, report.c_str());
    return r;
}

// The destination, options and enabled flag as the catalogue holds them now, read together
// under its lock; the daemon's copies follow them. A run never depends on a reload message
// having arrived. -1 when they cannot be read (the copies stay).
int load_run_settings()
{
    int enabled = 0;
    char* url = nullptr;
    sUserBackupOptions* options = nullptr;
    int r;
    {
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        r = OS_GetRunSettings(&enabled, &url, &options);
    }
    // A status file emptied or deleted while the daemon runs is rebuilt, never read as "off".
    if (r != 0 && repair_status_file() > 0) {
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        r = OS_GetRunSettings(&enabled, &url, &options);
    }
    if (r != 0)
        return -1;
    char** oldList = nullptr;
    {
        std::lock_guard<std::mutex> lock(stSCD_Config_g);
        std::strncpy(strSCD_CurrDestPath_g, url, OS_PATH_SIZE - 1);
        strSCD_CurrDestPath_g[OS_PATH_SIZE - 1] = '\0';
        oldList = stSCD_UsrBkpOpt_g.ppExclusionList;
        stSCD_UsrBkpOpt_g = *options;
        options->ppExclusionList = nullptr;   // now owned by the daemon's copy
    }
    SCD_IsBackupEnabled_g.store(enabled ? 1 : 0);
    OS_FreeMemory(oldList);
    OS_FreeMemory(options);
    OS_FreeMemory(url);
    return 0;
}

// Copies the catalogue to the set's folder on the destination when that folder is reachable
// without mounting. Caller holds stMainXml_Doc_g.
void refresh_destination_copy()
{
    char* url = nullptr;
    char mac[OS_MAC_TEXT_SIZE];
    CM_CopyMacAddress(mac);
    char path[OS_PATH_SIZE];
    if (mac[0] && OS_GetDestinationPath(&url) == 0 && url && std::strcmp(url, "0") != 0
        && OS_GetPathFromURL(url, path, nullptr) == 0) {
        std::string folder = path;
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        folder += std::string("/Local Backup/") + mac + "/";
        if (OS_IsFilePresent(folder.c_str()) == 0 && set_place_is_safe(folder)
            && OS_CopyXML(folder.c_str()) != 0)
            CM_Diag("Catalogue could not be copied to %s", folder.c_str());
    }
    OS_FreeMemory(url);
}

// The stop signal that arrived (0 while none has).
std::atomic<int> g_stopSignal{0};

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void* wait_for_stop_signal(void*)
{
    const sigset_t set = stop_signals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    g_stopSignal.store(sig);
    return nullptr;
}

// Longest wait, in real time, for a run or merge to reach its safe point after a stop signal:
// below the service manager's stop time-out.
constexpr int64_t STOP_WAIT_MS = 100000;

// Ends the daemon on a stop signal: no new run or merge starts, the running backup stops at its
// next safe point (a finished version is kept, a run that had not finished ends as stopped with
// its folder left for the next run to remove), a merge stops between two folds, a pending
// disk-full question is answered "keep", and every list is written before this returns.
void stop_for_signal(int sig)
{
    CM_Diag("Signal %d: the daemon stops; a running backup or merge stops at a safe point", sig);
    {
        std::lock_guard<std::mutex> lock(stSCD_MutBkpRstRun_g);
        g_restarting = true;
    }
    iStopRequested_g.store(1);
    const int64_t deadline = Clock::system().monotonicMs() + STOP_WAIT_MS;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(stSCD_Pause_g);
            if (run_exists() && !SCD_IsAbort.load()) {
                SCD_IsAbort.store(1);
                ostOsCopyFile.iAbort.store(OS_ABORT_VALUE);
                objTOSFindFileData.iAbort.store(OS_ABORT_VALUE);
            }
            if (run_exists() && iAlreadyPaused.load()) {
                iAlreadyPaused.store(0);
                OS_ReleaseMutex(&objTOSFindFileData.stLock);
                OS_ReleaseMutex(&ostOsCopyFile.stLock);
            }
        }
        if (CM_DiscardQuestionPending())
            CM_AnswerDiscardQuestion(0);
        bool busy;
        {
            std::lock_guard<std::mutex> lock(stSCD_MutBkpRstRun_g);
            busy = SCD_IsBkpRunning_g.load() || iMerge_In_Progress.load()
                || pvSCD_BkpRstThrHndl_g.load();
        }
        if (!busy)
            break;
        if (Clock::system().monotonicMs() >= deadline) {
            CM_Diag("The running backup or merge did not reach a safe point in time");
            break;
        }
        Clock::system().sleepMs(10);
    }
    iService_Restart.store(0);
    const int sock = g_listenFd.load();
    if (sock >= 0)
        shutdown(sock, SHUT_RDWR);
    CM_Diag("The daemon stopped");
}

} // namespace

void CM_BlockStopSignals()
{
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int CM_StartThread(void* (*routine)(void*), void* arg)
{
    auto* s = new (std::nothrow) ThreadStart{};
    if (!s)
        return -1;
    s->thread.pfnStartRoutine = thread_entry;
    s->thread.pvArgument = s;
    s->routine = routine;
    s->arg = arg;
    s->refs.store(2);
    if (OS_CreateTask(&s->thread) != 0) {
        delete s;
        return -1;
    }
    release_start(s);
    return 0;
}

namespace {

// Under stSCD_Pause_g.
void reset_pause_locked()
{
    if (iAlreadyPaused.load()) {
        OS_ReleaseMutex(&objTOSFindFileData.stLock);
        OS_ReleaseMutex(&ostOsCopyFile.stLock);
    }
    iAlreadyPaused.store(0);
}

} // namespace

void CM_ResetPause()
{
    std::lock_guard<std::mutex> lock(stSCD_Pause_g);
    reset_pause_locked();
}

void CM_EndRun()
{
    {
        // One step with the pause lock: a 105 either paused the run before (and is undone
        // here) or comes after and finds no run.
        std::lock_guard<std::mutex> lock(stSCD_Pause_g);
        reset_pause_locked();
        pvSCD_BkpRstThrHndl_g.store(0);
    }
    std::lock_guard<std::mutex> lock(stSCD_MutBkpRstRun_g);
    iRunEnding_g.store(0);
    SCD_IsBkpRunning_g.store(0);
}

int CM_StartBackupRun(int fd, bool bScheduled)
{
    if (load_run_settings() != 0)
        CM_Diag("Settings could not be read; the run uses those read last");
    if (!SCD_IsBackupEnabled_g.load())
        return 2;
    // A run that is still ending: wait for it (bounded) so that a restart follows it.
    const int64_t deadline = Clock::system().monotonicMs() + ENDING_RUN_WAIT_MS;
    for (;;) {
        std::unique_lock<std::mutex> lock(stSCD_MutBkpRstRun_g);
        if (g_restarting)
            return -1;
        if (SCD_IsRstRunning_g.load())
            return 134;
        if (!SCD_IsBkpRunning_g.load()) {
            SCD_IsBkpRunning_g.store(1);
            SCD_IsAbort.store(0);
            break;
        }
        // A stopped run, or one that has sent its end and is finishing: wait for it.
        if (!(SCD_IsAbort.load() || iRunEnding_g.load())
            || Clock::system().monotonicMs() >= deadline)
            return -1;
        lock.unlock();
        Clock::current().sleepMs(10);
    }
    // Whatever pause an earlier run left behind is not this run's.
    CM_ResetPause();
    char dest[OS_PATH_SIZE];
    CM_CopyDestination(dest);
    TM_IsScheduledBackup_g.store(bScheduled ? 1 : 0);
    if (BM_CreateBackup(dest, fd) != 0) {
        TM_IsScheduledBackup_g.store(0);
        std::lock_guard<std::mutex> lock(stSCD_MutBkpRstRun_g);
        SCD_IsBkpRunning_g.store(0);
        return 1;
    }
    return 0;
}

int CM_CheckMessage(int32_t id, int32_t value, int fd)
{
    (void)value;
    switch (id) {
    case 101: {
        const int started = CM_StartBackupRun(fd, false);
        if (started == 2)
            return 0;
        if (started == 134 || started == -1)
            return reply_keep(fd, started);
        if (started == 1)
            return reply_or_end(fd, 0);
        return 0;
    }
    case 102:
        return fd < 0 ? 0 : take_restore_lock(fd);
    case 103: {
        int code = 5;
        int val = 0;
        {
            // A run that has sent its end is over for the clients (a restore asked for now
            // waits for its last step in the daemon).
            std::lock_guard<std::mutex> lock(stSCD_MutBkpRstRun_g);
            if (SCD_IsBkpRunning_g.load() && !iRunEnding_g.load()) {
                code = 4;
                val = iCount_g.load();
            } else if (iMerge_In_Progress.load()) {
                code = 6;
            }
        }
        return reply_keep(fd, code, val);
    }
    case 104:
        stop_run();
        return 0;
    case 105:
        pause_run(fd);
        return 0;
    case 106:
        resume_run();
        return 0;
    case 107: {
        int enabled = 0;
        if (OS_IsBackupEnabled(&enabled) == 0)
            SCD_IsBackupEnabled_g.store(enabled ? 1 : 0);
        return 0;
    }
    case 109:
        return reload_destination(fd);
    case 110:
        return reload_options(fd);
    case 111:
        return TM_UpdateTimer(111) == 0 ? 0 : reply_or_end(fd, -1);
    case 114:
    case 115:
        if (fd >= 0)
            CM_AnswerDiscardQuestion(id == 114 ? 1 : 0);
        return 0;
    case 123:
        release_restore_lock(CM_ConnectionSerial(fd));
        return 0;
    default:
        Clock::current().sleepMs(10);
        return 0;
    }
}

void* CM_SendRecvFunc(void* pArg)
{
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(pArg));
    // The owner is checked here rather than in the listener, whose path stays short.
    if (!OS_IsAllowedPeer(fd)) {
        OS_CloseSocket(fd);
        return nullptr;
    }
    const uint64_t serial = CM_AddConnection(fd);
    for (;;) {
        BkupMsg msg{};
        if (OS_RecvMessage(fd, &msg, sizeof msg) != 0)
            break;
        if (msg.id == kMsgFirstBackupMarker) {
            if (first_backup_marker(fd, msg) != 0)
                break;
            continue;
        }
        if (CM_CheckMessage(msg.id, msg.value, fd) != 0)
            break;
    }
    release_restore_lock(serial);
    CM_RemoveConnection(serial);
    OS_CloseSocket(fd);
    return nullptr;
}

namespace {

// The listening socket handed over by the daemon's previous image (or a socket-activating
// service manager): descriptor 3 of LISTEN_FDS for this process, when it listens on the server
// address. -1 when there is none.
int inherited_listener()
{
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    const bool ours = pid && fds && std::strtol(pid, nullptr, 10) == long(getpid())
        && std::strtol(fds, nullptr, 10) >= 1;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!ours)
        return -1;
    constexpr int fd = 3;
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening
        || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0
        || addr.sin_family != AF_INET || ntohs(addr.sin_port) != OS_GetServerPort()
        || ntohl(addr.sin_addr.s_addr) != INADDR_LOOPBACK) {
        CM_Diag("The socket handed over is not one listening on %s port %d: it is not used",
                BKUP_SERVER_ADDRESS, OS_GetServerPort());
        return -1;
    }
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// Wakes the listener's accept without closing the socket: one connection of its own.
bool wake_listener()
{
    int fd = -1;
    if (OS_CreateSocket(&fd, 'C') != 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(OS_GetServerPort()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    OS_CloseSocket(fd);
    return ok;
}

} // namespace

int CM_KeptListener()
{
    return g_keptListenFd.load();
}

int CM_OpenListener(int* pSock)
{
    char err[OS_ERRTEXT_SIZE];
    int sock = inherited_listener();
    if (sock >= 0) {
        *pSock = sock;
        return 0;
    }
    if (OS_CreateSocket(&sock, 'S') != 0 || OS_ListentoSocket(sock, BKUP_LISTEN_BACKLOG) != 0) {
        CM_Diag("Port %d on %s could not be opened: %s", OS_GetServerPort(), BKUP_SERVER_ADDRESS,
                OS_ErrorExit(0, err));
        if (sock >= 0)
            OS_CloseSocket(sock);
        return -1;
    }
    *pSock = sock;
    return 0;
}

void* CM_StartListening(void* pArg)
{
    char err[OS_ERRTEXT_SIZE];
    const int sock = static_cast<int>(reinterpret_cast<intptr_t>(pArg));
    g_listenFd.store(sock);
    for (;;) {
        int conn = -1;
        if (OS_AcceptPending(sock, &conn) != 0) {
            if (iService_Restart.load())
                CM_Diag("Accept failed: %s", OS_ErrorExit(0, err));
            break;
        }
        if (!iService_Restart.load() && g_keepListener.load()) {
            // The restart's own wake-up (or a client just then, which connects again).
            OS_CloseSocket(conn);
            break;
        }
        if (CM_StartThread(CM_SendRecvFunc, reinterpret_cast<void*>(static_cast<intptr_t>(conn)))
            != 0) {
            CM_Diag("Connection thread could not start");
            OS_CloseSocket(conn);
            break;
        }
    }
    g_listenFd.store(-1);
    if (g_keepListener.load())
        g_keptListenFd.store(sock);
    else
        OS_CloseSocket(sock);
    iService_Restart.store(0);
    return nullptr;
}

bool CM_EndOfDayRestart()
{
    {
        std::lock_guard<std::mutex> lock(stSCD_MutBkpRstRun_g);
        if (SCD_IsBkpRunning_g.load())
            return false;
        g_restarting = true;
    }
    CM_RestartNotice();
    g_keepListener.store(true);
    iService_Restart.store(0);
    const int sock = g_listenFd.load();
    if (sock >= 0 && !wake_listener()) {
        g_keepListener.store(false);
        shutdown(sock, SHUT_RDWR);   // wakes the listener's accept; the port closes
    }
    return true;
}

int CM_Main()
{
    char err[OS_ERRTEXT_SIZE];

    // 1. The copier's and the walker's pause gates.
    OS_CreateMutex(&ostOsCopyFile.stLock);
    OS_CreateMutex(&objTOSFindFileData.stLock);
    ostOsCopyFile.iAbort.store(0);
    ostOsCopyFile.iPausable = 1;
    objTOSFindFileData.iAbort.store(0);

    // 2. Storage layer.
    if (OS_Initosal(nullptr, nullptr) != 0)
        return -1;
    // The volumes folder that the walk starts from, and (on the machine itself, not under a
    // root of a test's or the demo's own) the boot volume's entry in it.
    char top[OS_PATH_SIZE];
    const bool ownRoot = OS_ResolveSystemPath("/", top, sizeof top) == 0 && std::strcmp(top, "/") == 0;
    if (OS_EnsureVolumesFolder(ownRoot ? 1 : 0) != 0)
        CM_Diag("The volumes folder could not be made: %s", OS_ErrorExit(0, err));
    // (Made before the port opens: a client that reaches the daemon finds it there.)

    // One daemon serves the machine: root and the members of the control group may control it.
    OS_SetPeerRestriction(1);
    // The port first, so that a second daemon (or any taken port) ends start-up at once and the
    // service manager sees the failure; connections wait in the backlog until the listener runs.
    int listenSock = -1;
    if (CM_OpenListener(&listenSock) != 0)
        return -1;

    // Stop signals, blocked in every thread by main(), are taken here; one that came earlier
    // is still pending and is taken at once.
    if (CM_StartThread(wait_for_stop_signal, nullptr) != 0) {
        CM_Diag("The stop-signal thread could not start: SIGTERM ends the daemon at once");
        const sigset_t set = stop_signals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }

    // 3. The question semaphore and the merge lock.
    if (CM_CreateDiscardQuestion() != 0) {
        CM_Diag("Discard semaphore could not be created: %s", OS_ErrorExit(0, err));
        return -1;
    }
    if (OS_CreateMutex(&stMerging_g) != 0) {
        CM_Diag("Merge lock could not be created: %s", OS_ErrorExit(0, err));
        return -1;
    }

    // 5. Catalogue folder, with the default files when there are none.
    char folder[OS_PATH_SIZE];
    OS_InitXMLPath();
    if (OS_GetWindowsDirectory(folder, sizeof folder) != 0) {
        CM_Diag("Catalogue folder could not be made: %s", OS_ErrorExit(0, err));
        return -1;
    }
    std::string options = std::string(aDBXMLFilePath_g) + OS_BACKUP_OPTIONS_FILE;
    if (OS_IsFilePresent(options.c_str()) != 0 && OS_InitDB(options.c_str(), 0) != 0) {
        CM_Diag("Default catalogue could not be made: %s", OS_ErrorExit(0, err));
        return -1;
    }
    // A status file that went missing, or was emptied or cut, is rebuilt from what survives
    // (the lists and the set's copy on the destination); backups stay on.
    if (repair_status_file() < 0) {
        CM_Diag("%s%s could not be made: %s", aDBXMLFilePath_g, OS_LAST_STATUS_FILE,
                OS_ErrorExit(0, err));
        return -1;
    }

    // 6. The Mac's MAC address as the catalogue holds it.
    char* mac = nullptr;
    if (OS_GetMacAddressFromDB(&mac) == 0 && mac && std::strcmp(mac, "0") != 0)
        CM_SetMacAddress(mac);
    OS_FreeMemory(mac);

    // An interrupted run or write may have left the catalogue files out of step with each
    // other: put them back in step, and the set's copy of them with them.
    std::vector<std::string> sets;
    {
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        if (OS_ReconcileCatalogue() != 0)
            CM_Diag("Catalogue could not be put back in step");
        sets = known_sets();
    }
    // A merge or discard cut off (a kill, a power cut) is finished before the sets are put in
    // step: the folders it was changing must not be taken for versions no list names.
    for (const std::string& set : sets)
        BM_RecoverSet(set.c_str());
    {
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        // The sets' own lists and folders: versions a lost list forgot, finished versions that
        // no list names, folders of runs cut off before they were recorded.
        for (const std::string& set : sets)
            take_in_set(set);
        refresh_destination_copy();
    }

    // 7. Timer and enabled flag.
    if (TM_TimerInit() != 0)
        return -1;
    int enabled = 0;
    if (OS_IsBackupEnabled(&enabled) != 0)
        return -1;
    SCD_IsBackupEnabled_g.store(enabled ? 1 : 0);

    // Listener, once the settings are loaded: a message that came earlier would be answered
    // from a daemon that does not yet know its destination, options or enabled flag.
    BM_SocketFD.store(-1);
    iService_Restart.store(1);
    if (CM_StartThread(CM_StartListening,
                       reinterpret_cast<void*>(static_cast<intptr_t>(listenSock)))
        != 0) {
        CM_Diag("Listener thread could not start: %s", OS_ErrorExit(0, err));
        return -1;
    }

    // 8. A start-up merge when the last one is old or never happened.
    time_t last = 0;
    if (OS_GetLastMergeTime(&last) == 0 && last != 0) {
        const time_t now = Clock::current().wallSeconds();
        if (last == -1 || now - last > BM_MERGE_MIN_AGE) {
            bool idle;
            {
                std::lock_guard<std::mutex> lock(stSCD_MutBkpRstRun_g);
                idle = !SCD_IsBkpRunning_g.load() && !SCD_IsRstRunning_g.load()
                    && !iMerge_In_Progress.load();
            }
            if (idle) {
                iCMInitMerge_g.store(1);
                if (BM_CreateMerge() != 0)
                    return 0;
            }
        }
    }

    // 9. Serve until the restart or a stop signal.
    while (iService_Restart.load()) {
        if (const int sig = g_stopSignal.load()) {
            stop_for_signal(sig);
            break;
        }
        Clock::current().sleepMs(100);
    }
    // The listener hands the socket it kept over once its accept has woken.
    if (g_keepListener.load()) {
        const int64_t deadline = Clock::system().monotonicMs() + 5000;
        while (g_keptListenFd.load() < 0 && Clock::system().monotonicMs() < deadline)
            Clock::system().sleepMs(10);
    }
    return 0;
}
