#pragma once

// State and helpers shared by the client library's modules. Nothing here is exported.

#include "OSAL.h"
#define QNBKUP_RECORDS_DEFINED 1
#include "QNBkup.h"

#include <atomic>
#include <cstdint>
#include <string>

// Restore-possible values of SCD_ISRestorePossible_g.
constexpr int kRestorePossibleUnknown = -1;

// Descriptor of the long-lived daemon connection; -1 while there is none.
extern std::atomic<int> iSockFd_g;
// 1 when no restore of this process runs, 0 while one runs.
extern std::atomic<int> SCD_RestoreIs_Running_g;
// Whether the daemon is idle enough for a restore: 1 yes, 0 no, -1 unknown.
extern std::atomic<int> SCD_ISRestorePossible_g;
extern std::atomic<int> iRestoreState_g;
// Set while this process holds the daemon's restore lock (granted 102, no 123 since).
extern std::atomic<int> iRestoreLockHeld_g;
// Set while a restore of this process runs under the daemon's restore lock.
extern std::atomic<int> iRestoreWantsLock_g;

namespace client {

// Sends one record with this id (other fields 0) on the long-lived connection.
int sendId(int32_t id);
// Sends 102 and waits, bounded, for the daemon's answer: 5 granted, 4 refused, -1 not sent (no
// daemon connection), -2 no answer (in time, or the connection ended).
int requestRestoreLock();
// Sends the id (none when 0), then a state query (103), and waits (bounded) for the query's
// reply: -1 when the daemon refused the message (its -1 came first), else 0 (also with no
// daemon or no reply).
int sendAndConfirm(int32_t id);
// As sendAndConfirm, for a whole record; -1 as well when there is no daemon to send it to.
int sendRecordAndConfirm(const BkupMsg& msg);
// Sends 123 when this process holds the restore lock.
void releaseRestoreLock();
// A 5 that answered no pending request: the lock re-taken after a reconnection.
void restoreLockGranted();
// The restore's end: it wants the lock no more, and gives back what it holds.
void finishRestoreLock();

// Sleeps ms of the library clock in short steps; returns early (false) once stop becomes true.
bool waitMs(int64_t ms, const std::atomic<bool>* stop = nullptr);

// Volume-relative form of a path as the library uses it ("/" alone gives the boot volume name):
// the path of the item as it lies under the volumes root, whatever path reached it (a real
// path, or one through the boot volume's entry, gives the volume that holds it).
std::string offsetPath(const char* path);
// The path under the volumes root of the item at path ("<volumes root>/<volume>/..."), found as
// offsetPath does.
std::string volumesPath(const char* path);
// The modification time a transaction line records, -1 when it has none.
time_t recordedTime(const TransactionEntry& e);
// Local path of a URL or path; mounts a share when needed. Empty when it has none.
std::string localPathOf(const char* urlOrPath);
// The part of a version URL or path from "Local Backup" on; empty when it has none.
std::string fromLocalBackup(const std::string& url);
// Removes %XX escapes.
std::string percentDecode(const std::string& text);
// Whether the exclusion list of the options covers the path.
bool isExcluded(const char* path, const sUserBackupOptions* options, bool isFolder);

// Other root remembered by QNBkup_GetRestoreListFromUSB for mode-1 restores ("/" ended).
void setOtherRoot(const std::string& root);
std::string otherRoot();

// Marks incomplete a version whose folder is missing while its set's folder is there, and every
// later version of that set: they may list files whose only copy went with it. Folders are
// looked up under otherRoot (a backup disk, "/" ended) when it is given, else where the URLs
// lead without mounting anything.
void markIncompleteVersions(sGetVerDetails* versions, int count, const std::string& otherRoot);

// Frees the version array of a history context (when block is one); true when it was.
bool releaseHistoryContext(void* block);

// Makes the staging folder of a restore into targetBase: a hidden ".restore-XXXXXX" folder
// that names this process as its owner, and the "items" folder in it that the restore fills.
// Stale staging folders of cut restores into targetBase are removed first. The staging folder's
// path, or empty with errno set.
std::string makeStagingFolder(const std::string& targetBase);
// The items folder of a staging folder.
std::string stagingItems(const std::string& staging);
// Removes the staging folders in folder whose owner process has ended (a cut restore's); a
// folder of that name that is not the library's own is never touched.
void removeStaleStaging(const std::string& folder);

// Stops and joins a running restore (used when the library shuts down).
void stopAndJoinRestore();

} // namespace client
