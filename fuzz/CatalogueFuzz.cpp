// Feeds arbitrary bytes to every reader of the catalogue files and of ".BackupInfo.mac": these
// files come from attached disks and shares, so they are outside input.
//   byte 0: which reader; byte 1: the record count the status file claims; the rest: the file.
#include "FuzzTempFolder.h"
#include "OSAL.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::string g_catalogue;

// Runs once, through the static in LLVMFuzzerTestOneInput, and returns true only to give that
// static a value. The variables are set before OS_InitXMLPath runs, and aDBXMLFilePath_g is copied
// only after that call succeeds.
bool setUp()
{
    setenv("OMBREL_ROOT", fuzzTempFolder("catalogue_fuzz").c_str(), 1);
    setenv("OMBREL_BOOT_VOLUME_NAME", "Macintosh HD", 1);
    if (OS_InitXMLPath() != 0)
        abort();
    g_catalogue = aDBXMLFilePath_g;
    return true;
}

void put(const char* name, const std::string& bytes)
{
    const std::string path = g_catalogue + name;
    // O_TRUNC drops the previous input's bytes, which would otherwise trail after a shorter one.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        abort();
    // An empty input still leaves an empty file to read. A short write aborts, so a reader is not
    // handed a cut input unnoticed.
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        abort();
    close(fd);
}

// Releases a version array from the inside out: each entry's disk list, its options, then the
// array. A null array skips the loop whatever the count says.
void freeVersions(sGetVerDetails* versions, int count)
{
    for (int i = 0; versions && i < count; ++i) {
        for (stDiskInfo* d = versions[i].pDiskInfo; d;) {
            // Read before the node is freed, as the link lives in it.
            stDiskInfo* next = d->pNext;
            OS_FreeMemory(d);
            d = next;
        }
        versions[i].pDiskInfo = nullptr;
        OS_FreeMemory(versions[i].pOptions);
        versions[i].pOptions = nullptr;
    }
    OS_FreeMemory(versions);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = setUp();
    (void)ready;
    if (size < 2)
        return 0;
    const int which = data[0] % 7;
    // 0 to 199 stand for themselves, 255 becomes INT_MAX and 200 to 254 run from 0 down to -54, so
    // the claim can be zero, negative or far beyond the records in the file.
    const int claim = data[1] < 200 ? data[1] : data[1] == 255 ? INT_MAX : 200 - data[1];
    const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
    put(OS_LAST_STATUS_FILE, "1*1*0*-1*-1*0*1*0*" + std::to_string(claim) + "*" +
                                 std::to_string(claim) + "*-1*1*0\n");
    const std::string info = g_catalogue + OS_TRANSACTION_FILE;

    switch (which) {
    case 0: {
        put(OS_BACKUP_OPTIONS_FILE, body);
        sUserBackupOptions* options = nullptr;
        OS_GetCurrentBkupOptions(&options);
        OS_FreeMemory(options);
        break;
    }
    case 1: {
        put(OS_SCHEDULE_FILE, body);
        SchedSettings* sched = nullptr;
        OS_GetCurrentScheduleSettings(&sched);
        OS_FreeMemory(sched);
        break;
    }
    case 2: {
        // Replaces the status line written above, so the claim plays no part in this case.
        put(OS_LAST_STATUS_FILE, body);
        int enabled = 0, versions = 0, discards = 0;
        char *url = nullptr, *mac = nullptr;
        LastBkupStatus* status = nullptr;
        time_t merge = 0;
        Read_AllBkup_DestPath_LastBkupStatus(&enabled, &url, &status, &versions, &discards,
                                             &merge, &mac, STATUS_ALL);
        OS_FreeMemory(url);
        OS_FreeMemory(mac);
        OS_FreeMemory(status);
        break;
    }
    case 3:
    case 4: {
        put(which == 3 ? OS_VERSION_LIST_FILE : OS_DISCARD_LIST_FILE, body);
        sGetVerDetails* versions = nullptr;
        int count = 0;
        if (which == 3) {
            OS_GetVersionList("smb://hub/Backup/Local Backup", 0, &versions, &count);
            freeVersions(versions, count);
            // The first list is gone; without this reset, a second call that left its outputs
            // alone would have freeVersions free it again.
            versions = nullptr;
            count = 0;
            OS_GetVersionListForRestore("smb://hub/Backup/Local Backup/M/v2", 0, &versions,
                                        &count);
        } else {
            OS_GetDiscardVersionList(nullptr, 0, &versions, &count);
        }
        freeVersions(versions, count);
        break;
    }
    case 5: {
        put(OS_TRANSACTION_FILE, body);
        OSLinkedList* list = nullptr;
        // An odd claim passes a path, an even one null. Negative odd claims take the path too, as
        // -1 % 2 is -1, not 0.
        OS_GetInfoFromTransactionXml(info.c_str(), claim % 2 ? "Macintosh HD/Users" : nullptr,
                                     &list);
        OS_FreeMemory(list);
        break;
    }
    default: {
        put(OS_TRANSACTION_FILE, body);
        int presence = 0;
        OS_GetFilePresenseFromTransactionXml(info.c_str(), "/Users/user/", claim % 2, &presence);
        break;
    }
    }
    return 0;
}
