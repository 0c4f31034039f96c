// The public header's records as a C caller sees them, kept apart from the storage layer's
// definitions (same names) by a namespace.
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <vector>

namespace pub {
#include "QNBkup.h"
}

std::vector<size_t> publicHeaderLayout()
{
    using namespace pub;
    return {sizeof(sDateofBackup), sizeof(sTimeofBackup), sizeof(stDiskInfo),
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
}
