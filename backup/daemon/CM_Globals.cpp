#include "CM_Globals.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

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

std::mutex stSCD_MutBkpRstRun_g;
uint64_t ulRestoreOwner_g = 0;
int iRestoreClaims_g = 0;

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

void CM_Diag(const char* pcFormat, ...)
{
    va_list args;
    va_start(args, pcFormat);
    vsyslog(LOG_DAEMON | LOG_NOTICE, pcFormat, args);
    va_end(args);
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
    pOut->ppExclusionList = nullptr;
    if (!stSCD_UsrBkpOpt_g.ppExclusionList)
        return 0;
    int n = 0;
    while (stSCD_UsrBkpOpt_g.ppExclusionList[n])
        ++n;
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
