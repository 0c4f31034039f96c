/*
 * Holds the single instance of the flags, locks and settings that the daemon's threads share, and
 * writes its diagnostic lines. The run flags are atomics read without a lock, whereas destination,
 * options and MAC address are handed out as copies taken under stSCD_Config_g. A reload swaps the
 * options under that same lock and frees the old exclusion list afterwards, so no copy can meet a
 * freed list.
 */
#include "CM_Globals.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

std::atomic<int> BM_SocketFD{-1};
std::atomic<int> SCD_IsBackupEnabled_g{0};
std::atomic<int> SCD_IsBkpRunning_g{0};
std::atomic<int> SCD_IsRstRunning_g{0};
std::atomic<int> iMerge_In_Progress{0};
std::atomic<int> iAlreadyPaused{0};
std::atomic<int> SCD_IsAbort{0};
std::atomic<int> iCount_g{-1};
std::atomic<int> BM_DiscardOldBkup_g{-1};
std::atomic<int> iService_Restart{1};
std::atomic<int> mearge_completed_g{0};
std::atomic<int> iCMInitMerge_g{0};
std::atomic<int> pvSCD_BkpRstThrHndl_g{0};
std::atomic<int> iRunEnding_g{0};
std::atomic<int> iStopRequested_g{0};

std::mutex stSCD_MutBkpRstRun_g;
uint64_t ulRestoreOwner_g = 0;
int iRestoreClaims_g = 0;

// Not ready at load time: CM_Main passes it to OS_CreateMutex before the listener starts.
OSMutexStruct stMerging_g;
std::mutex stMainXml_Doc_g;
std::mutex stTransaction_Doc_g;

std::mutex stSCD_Config_g;
char strSCD_CurrDestPath_g[OS_PATH_SIZE] = "0";
sUserBackupOptions stSCD_UsrBkpOpt_g{};
char aSCD_MacAddress_g[OS_MAC_TEXT_SIZE] = "";

OsCopyFile ostOsCopyFile{};
OSFindFileData objTOSFindFileData{};
std::mutex stSCD_Pause_g;

namespace {

// Under the service manager standard error already goes to the journal: a syslog copy there
// would show every line twice.
bool stderr_is_journal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long dev = 0, ino = 0;
    struct stat st;
    // The variable is inherited, so its presence alone proves nothing: device and inode must match
    // descriptor 2, which fails once standard error is redirected.
    return stream && std::sscanf(stream, "%lu:%lu", &dev, &ino) == 2 && fstat(2, &st) == 0
        && st.st_dev == dev && st.st_ino == ino;
}

} // namespace

void CM_Diag(const char* pcFormat, ...)
{
    // Worked out once, on the first call; a later redirection goes unnoticed.
    static const bool journal = stderr_is_journal();
    // Room for the two longest paths a line names (a source and its stored copy) whole.
    char line[3 * PATH_MAX];
    va_list args;
    va_start(args, pcFormat);
    std::vsnprintf(line, sizeof line, pcFormat, args);
    va_end(args);
    if (!journal)
        syslog(LOG_DAEMON | LOG_NOTICE, "%s", line);
    std::fprintf(stderr, "backupd: %s\n", line);
}

void CM_CopyDestination(char* pcBuf)
{
    std::lock_guard<std::mutex> lock(stSCD_Config_g);
    std::memcpy(pcBuf, strSCD_CurrDestPath_g, OS_PATH_SIZE);
}

int CM_CopyOptions(sUserBackupOptions* pOut)
{
    std::lock_guard<std::mutex> lock(stSCD_Config_g);
    *pOut = stSCD_UsrBkpOpt_g;
    // The struct copy shares the daemon's list; clearing the pointer keeps the early returns from
    // handing that list to a caller who would free it.
    pOut->ppExclusionList = nullptr;
    if (!stSCD_UsrBkpOpt_g.ppExclusionList)
        return 0;
    int n = 0;
    while (stSCD_UsrBkpOpt_g.ppExclusionList[n])
        ++n;
    // One slot more than the entries, for the closing null: two exclusions take three slots.
    auto** list = static_cast<char**>(
        OS_AllocMemoryByType(sizeof(char*) * (n + 1), MEM_TYPE_TEXT_LIST, n));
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
        // Reads a full OS_PATH_SIZE bytes, so every stored entry must be a block of that size,
        // however short its text.
        std::memcpy(list[i], stSCD_UsrBkpOpt_g.ppExclusionList[i], OS_PATH_SIZE);
        list[i][OS_PATH_SIZE - 1] = '\0';
    }
    pOut->ppExclusionList = list;
    return 0;
}

void CM_FreeOptionsCopy(sUserBackupOptions* pOptions)
{
    if (pOptions && pOptions->ppExclusionList) {
        OS_FreeMemory(pOptions->ppExclusionList);
        pOptions->ppExclusionList = nullptr;
    }
}

void CM_CopyMacAddress(char* pcBuf)
{
    std::lock_guard<std::mutex> lock(stSCD_Config_g);
    std::memcpy(pcBuf, aSCD_MacAddress_g, OS_MAC_TEXT_SIZE);
}

void CM_SetMacAddress(const char* pcMac)
{
    std::lock_guard<std::mutex> lock(stSCD_Config_g);
    std::snprintf(aSCD_MacAddress_g, sizeof aSCD_MacAddress_g, "%s", pcMac ? pcMac : "");
}
