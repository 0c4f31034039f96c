// The built library as its callers load it: by path, each function by name.
#include "OSAL.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include <dlfcn.h>

// Checks the library from a caller's side: which names the built file exports, and whether the
// public header's records match the storage layer's. The function declared here is defined in
// HeaderLayout.cpp, which includes the public header inside a namespace; only plain numbers cross
// over, so the two sets of same-named types never meet in one file.
std::vector<size_t> publicHeaderLayout();

namespace {

TEST(LibraryTest, ExportsEveryFunctionByNameAndNothingElse)
{
    // RTLD_NOW resolves undefined functions at load, so a missing one fails here and not at a
    // later call. RTLD_LOCAL keeps the library's names out of the global scope; they are looked up
    // through the handle.
    void* lib = dlopen(ZRLOCALBACKUP_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name :
         {"QNBkup_SDKInit", "QNBkup_SDKUnInit", "QNBkup_GetSchedularResponse", "QNBkup_SendMsg",
          "QNBkup_BkupStart", "QNBkup_BkupStop", "QNBkup_BkupPause", "QNBkup_BkupResume",
          "QNBkup_BkupRestart", "QNBkup_SetDestinationPath", "QNBkup_ReplaceDestinationPath",
          "QNBkup_SetDestinationPathAt", "QNBkup_ReplaceDestinationPathAt",
          "QNBkup_SetBkupOptions", "QNBkup_SetBackupEnabled", "QNBkup_SetSchedSettings",
          "QNBkup_GetDestinationPath", "QNBkup_GetBkupStatus", "QNBkup_GetPrevBkupOptions",
          "QNBkup_GetPrevSchedSettings", "QNBkup_GetBackupEnabled", "QNBkup_GetRestoreVerList",
          "QNBkup_GetNextBkupTime", "QNBkup_InitXMLPath", "QNBkup_InvokeWq",
          "QNBkup_FreeMemory", "QNBkup_FreeVersionList", "QNBkup_GetNasDriveList",
          "QNBkup_GetHistoryVerList", "QNBkup_IsFileHistoryPresent", "QNBkup_IsIncremental",
          "QNBkup_GetRestoreListFromUSB", "QNBkup_CheckFolderExclusion",
          "QNBkup_GetEquivalentLocalDrivePath", "QNBkup_RestoreFromVersion",
          "QNBkup_RestoreStop", "QNBkup_GetRestoreResultText"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    // The storage layer and the engine's internals stay inside.
    for (const char* name : {"OS_CopyFile", "OS_GetVersionList", "RM_RestoreUpdateProgress",
                             "iSockFd_g", "aDBXMLFilePath_g"})
        EXPECT_EQ(dlsym(lib, name), nullptr) << name;
    // A result of 0 means the handle was released without error.
    EXPECT_EQ(dlclose(lib), 0);
}

TEST(LibraryTest, PublicRecordsHaveTheCatalogueLayout)
{
    // The order must follow publicHeaderLayout() item by item, since the values carry no names:
    // index 3, for example, is the offset of llBytes in both. A field added to one list needs the
    // same place in the other.
    const std::vector<size_t> expected = {
        sizeof(sDateofBackup), sizeof(sTimeofBackup), sizeof(stDiskInfo),
        offsetof(stDiskInfo, llBytes), sizeof(sUserBackupOptions),
        offsetof(sUserBackupOptions, ppExclusionList), sizeof(SchedSettings),
        offsetof(SchedSettings, stEndDate), offsetof(SchedSettings, iIntervalHours),
        sizeof(LastBkupStatus), offsetof(LastBkupStatus, pcLastVersionURL),
        sizeof(sGetVerDetails), offsetof(sGetVerDetails, pcURL),
        offsetof(sGetVerDetails, aComputerName), offsetof(sGetVerDetails, pDiskInfo),
        sizeof(HistoryVerEntry), offsetof(HistoryVerEntry, aPath), sizeof(HistoryVerContext),
        offsetof(HistoryVerContext, pEntries), offsetof(HistoryVerContext, aLocalPath),
        offsetof(HistoryVerContext, iLastEntry), sizeof(BackupSet),
        offsetof(BackupSet, pVersions), offsetof(BackupSet, iVersionCount)};
    // Vector equality compares the lengths too, so an item present in only one list fails.
    EXPECT_EQ(publicHeaderLayout(), expected);
}

} // namespace
