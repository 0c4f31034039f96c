#ifndef QNBKUP_H
#define QNBKUP_H

/* The backup client library ZrLocalBackup: the one way front-ends reach the backup daemon and the
 * backup catalogue. Callers load the library at run time (dlopen) and look each function up by
 * name (dlsym). Plain C: every record below has the layout the storage layer writes.
 *
 * Conventions: unless a comment says otherwise a function returns 0 on success and -1 on failure.
 * Blocks the library hands out belong to the caller, who frees each with QNBkup_FreeMemory
 * (version arrays with QNBkup_FreeVersionList). Texts are UTF-8 paths and URLs of at most 1024
 * bytes. Callbacks run on library threads and must hand work to the caller's own threads. */

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QNBKUP_EXPORT __attribute__((visibility("default")))

/* Event codes delivered to the BkupEventCallback (code, value). */
enum {
    QNBKUP_EVENT_RECEIVE_FAILED = 0,    /* receiving from the daemon failed; reconnecting */
    QNBKUP_EVENT_MERGE_STARTED = 6,
    QNBKUP_EVENT_DAEMON_CLOSED = 7,     /* the daemon closed the connection; reconnecting */
    QNBKUP_EVENT_BACKUP_ABORTED = 104,
    QNBKUP_EVENT_DEST_FULL = 112,       /* answer with QNBkup_SendMsg(114 discard / 115 keep) */
    QNBKUP_EVENT_PROGRESS = 120,        /* value: percentage */
    QNBKUP_EVENT_BACKUP_ENDED = 122,
    QNBKUP_EVENT_MERGE_ENDED = 124,
    QNBKUP_EVENT_PAUSED = 131,
    QNBKUP_EVENT_RESTORE_HELD = 134,    /* a backup was refused: a restore lock is held */
    QNBKUP_EVENT_CONNECTED = 135,
    QNBKUP_EVENT_COPY_DONE = 136,
    QNBKUP_EVENT_BACKUP_STARTED = 137,  /* value 1: the run this process asked for (first 137) */
    QNBKUP_EVENT_BACKUP_REFUSED = 138   /* a backup asked for was refused: one is running */
};

/* Every connection receives the notices of every run and merge; the disk-full question goes to
 * the connection that asked for the run (else the newest one). */

/* Results of the control calls besides 0 and -1. */
enum {
    QNBKUP_NO_DESTINATION = 128,        /* QNBkup_BkupStart: no destination or no options */
    QNBKUP_NOT_IDLE = 138,              /* QNBkup_ReplaceDestinationPath: the daemon is busy */
    QNBKUP_URL_HAS_CREDENTIALS = 139,   /* QNBkup_SetDestinationPath and Replace: the URL names a
                                           user or password, which the catalogue never keeps */
    QNBKUP_URL_HAS_DOT_STEP = 140,      /* QNBkup_SetDestinationPath and Replace: the URL's path
                                           holds a "." or ".." step */
    QNBKUP_URL_HAS_PORT = 141,          /* QNBkup_SetDestinationPath and Replace: an smb URL names
                                           a port; shares are reached on the SMB port alone */
    QNBKUP_RESTORE_REFUSED = 4          /* QNBkup_RestoreFromVersion (or its callback): daemon busy */
};

/* States written by QNBkup_GetSchedularResponse. */
enum {
    QNBKUP_STATE_BACKING_UP = 4,
    QNBKUP_STATE_IDLE = 5,
    QNBKUP_STATE_MERGING = 6,
    QNBKUP_STATE_UNREACHABLE = 7,
    QNBKUP_STATE_PORT_TAKEN = 8         /* another user's program holds the daemon's port */
};

/* Codes of the BkupRestoreCallback (code, percent, current file, seconds left). */
enum {
    QNBKUP_RESTORE_DONE = 9,            /* every file restored */
    QNBKUP_RESTORE_LOST = 10,           /* the backup or the target went away */
    QNBKUP_RESTORE_DISK_FULL = 11,
    QNBKUP_RESTORE_STOPPED = 104,       /* asked to stop; secondsLeft carries how many items
                                           were restored before it */
    QNBKUP_RESTORE_PARTIAL = 118,       /* some items could not be restored; secondsLeft
                                           carries how many (at least 1) */
    QNBKUP_RESTORE_PROGRESS = 121,      /* percent 0 with no file: started */
    QNBKUP_RESTORE_BAD_TARGET = 127,    /* target missing or not a folder */
    QNBKUP_RESTORE_BUSY = 134,          /* to the running restore: another one was refused */
    QNBKUP_RESTORE_NO_LIST = 1000,      /* the version's file list could not be read */
    QNBKUP_RESTORE_TARGET_DENIED = 1001,    /* this user may not write in the target folder */
    QNBKUP_RESTORE_TARGET_READ_ONLY = 1002, /* the target folder is on a read-only file system */
    QNBKUP_RESTORE_TARGET_TOO_LONG = 1003,  /* the target folder's path is too long */
    QNBKUP_RESTORE_BACKUP_DENIED = 1004     /* nothing was restored: this user may not read the
                                               backup set (a local disk's set is root's alone) */
};

/* The library's English words for a restore code above (QNBKUP_RESTORE_REFUSED included), a
 * static text the caller never frees; null for a code it does not know. */
QNBKUP_EXPORT const char* QNBkup_GetRestoreResultText(int code);

/* Completion flag of a version that lists files whose only copy went with a version that
 * vanished (its folder deleted): it cannot be restored whole. */
#define QNBKUP_VERSION_INCOMPLETE 2

typedef void (*BkupEventCallback)(int code, int value);
typedef void (*BkupRestoreCallback)(int code, int percent, const char* file, int64_t secondsLeft);

#ifndef QNBKUP_RECORDS_DEFINED
/* Catalogue date: day 1-31, month 1-12, four-digit year, weekday 0 Sunday; -1 when unset. */
typedef struct sDateofBackup { int32_t iDay, iMonth, iYear, iWeekDay; } sDateofBackup;
/* Catalogue time of day; -1 when unset. */
typedef struct sTimeofBackup { int32_t iHour, iMinute, iSecond, iSpare; } sTimeofBackup;

/* One backed-up volume of a version; a chain. */
typedef struct stDiskInfo {
    char cMark;
    char aVolumeName[259];
    int64_t llBytes;
    struct stDiskInfo* pNext;
} stDiskInfo;

/* Backup options; ppExclusionList is a null-terminated list of folder paths. */
typedef struct sUserBackupOptions {
    int32_t iDiscardOldVersions;
    int32_t iExcludeApplications;
    int32_t iExcludeSystemFiles;
    int32_t iExcludeLogs;
    int32_t iExcludeCaches;
    int32_t iExcludeSwapFiles;
    int32_t iExcludeRecycleBin;
    int32_t iSpare;
    int32_t iUseExclusionList;
    char** ppExclusionList;
} sUserBackupOptions;

/* Backup schedule: type 0 every N hours, 1 daily, 2 weekly, 3 monthly, 4 once. */
typedef struct SchedSettings {
    sDateofBackup stStartDate;
    sTimeofBackup stStartTime;
    int32_t iType;
    char aWeekDays[8];         /* weekday digits "0" Sunday - "6" Saturday, ascending */
    sDateofBackup stEndDate;   /* all -1 when there is no end */
    int32_t iIntervalFlag;
    int32_t iIntervalHours;
} SchedSettings;

/* The last backup's result. */
typedef struct LastBkupStatus {
    sDateofBackup stLastBkupDate;
    sTimeofBackup stLastBkupTime;
    sDateofBackup stLastSchedDate;
    sTimeofBackup stLastSchedTime;
    char* pcLastVersionURL;
    int32_t iStatus;
} LastBkupStatus;

/* One backup version; arrays are contiguous. */
typedef struct sGetVerDetails {
    char aVersionName[50];
    sDateofBackup stDate;
    sTimeofBackup stTime;
    char* pcURL;
    int32_t iCompleted;        /* 1 finished, 0 in progress, QNBKUP_VERSION_INCOMPLETE */
    char aComputerName[261];
    sUserBackupOptions* pOptions;
    stDiskInfo* pDiskInfo;
} sGetVerDetails;

/* One stored copy of an item: pcPath is the local path of the version folder that holds it. */
typedef struct HistoryVerEntry {
    int64_t llSize;
    time_t tModTime;
    char aPath[1028];
} HistoryVerEntry;

/* The state of one history iteration (QNBkup_GetHistoryVerList). */
typedef struct HistoryVerContext {
    char aName[1025];
    char aOffsetPath[1025];
    int32_t iIsFolder;
    int32_t iEntryCount;
    HistoryVerEntry* pEntries;
    sGetVerDetails* pVersions;
    int32_t iVersionCount;
    char aLocalPath[1025];
    int32_t iPosition;
    int32_t iLastEntry;
} HistoryVerContext;

/* One Mac's backups found on another disk. */
typedef struct BackupSet {
    char aFolderName[52];
    sGetVerDetails* pVersions;
    int32_t iVersionCount;
} BackupSet;
#endif /* QNBKUP_RECORDS_DEFINED */

/* ---- connection and control ---- */

/* Starts the library and its daemon connection thread; state and percent (may be null) receive
 * the daemon's state first. Returns a non-null handle, or null when the thread cannot start. */
QNBKUP_EXPORT void* QNBkup_SDKInit(BkupEventCallback callback, int* state, int* percent);
/* Stops the connection thread (no callback after it returns) and a running restore; frees a
 * restore lock this process holds. Returns the result of closing the connection. */
QNBKUP_EXPORT int QNBkup_SDKUnInit(void);
/* Asks the daemon's state on a short connection of its own (bounded wait). state: 4 backing
 * up (percent written), 5 idle, 6 merging, -1 other, 7 unreachable. 0 when a reply arrived,
 * 133 when the daemon closed without one, -1 otherwise. */
QNBKUP_EXPORT int QNBkup_GetSchedularResponse(int msgId, int* state, int* percent);
/* Sends one message id on the daemon connection; 0 when sent. */
QNBKUP_EXPORT int QNBkup_SendMsg(int msgId);
/* Asks for a backup now; 128 when no destination or options are set. */
QNBKUP_EXPORT int QNBkup_BkupStart(void);
QNBKUP_EXPORT int QNBkup_BkupStop(void);
QNBKUP_EXPORT int QNBkup_BkupPause(void);
QNBKUP_EXPORT int QNBkup_BkupResume(void);
/* Pause, stop, then start again. */
QNBKUP_EXPORT int QNBkup_BkupRestart(void);

/* ---- settings (written to the catalogue, then the daemon is told) ---- */

/* Stores the destination URL less one trailing "/", and notes that the user chose it (the next
 * run may start a new set there when the set's folder is gone). A URL naming a user or password
 * ("smb://bob:pw@host/Share") is refused with QNBKUP_URL_HAS_CREDENTIALS: the share's credential
 * is a setting of its own. */
QNBKUP_EXPORT int QNBkup_SetDestinationPath(const char* url);
/* As QNBkup_SetDestinationPath for the share URL "smb://host/share..." of an appliance that
 * answered from address (dotted IPv4), which is kept with it: root mounts the share there, so the
 * appliance's name need not resolve on this machine. -1 for an address that is not one. */
QNBKUP_EXPORT int QNBkup_SetDestinationPathAt(const char* url, const char* address);
/* Has the daemon write this computer's first-backup marker at the root of the destination's share
 * (token: the flow's 32 lower-case hexadecimal digits). 0 when written, -1 when not (no share
 * destination, the share unreachable, no daemon). */
QNBKUP_EXPORT int QNBkup_WriteFirstBackupMarker(const char* token);
/* Moves every version reference to a new destination; 138 unless the daemon is idle. */
QNBKUP_EXPORT int QNBkup_ReplaceDestinationPath(const char* url);
/* As QNBkup_ReplaceDestinationPath for a share URL of an appliance that answered from address
 * (dotted IPv4), which is kept with it as by QNBkup_SetDestinationPathAt. */
QNBKUP_EXPORT int QNBkup_ReplaceDestinationPathAt(const char* url, const char* address);
QNBKUP_EXPORT int QNBkup_SetBkupOptions(sUserBackupOptions* options);
QNBKUP_EXPORT int QNBkup_SetBackupEnabled(int enabled);
/* Validates (and normalises in place) then stores the schedule; -1 when invalid. */
QNBKUP_EXPORT int QNBkup_SetSchedSettings(SchedSettings* sched);
/* New text with the destination URL; -1 (and null) when none is set. */
QNBKUP_EXPORT int QNBkup_GetDestinationPath(char** url);
QNBKUP_EXPORT int QNBkup_GetBkupStatus(LastBkupStatus** status);
/* Words saying why the last run could not use its destination ("" when none), cut to size
 * bytes with its end; 0 or -1. */
QNBKUP_EXPORT int QNBkup_GetLastRunReason(char* text, int size);
/* The user whose program held the daemon's port when a connection was last refused for it, or
 * -1. */
QNBKUP_EXPORT int QNBkup_GetPortHolder(void);
QNBKUP_EXPORT int QNBkup_GetPrevBkupOptions(sUserBackupOptions** options);
QNBKUP_EXPORT int QNBkup_GetPrevSchedSettings(SchedSettings** sched);
QNBKUP_EXPORT int QNBkup_GetBackupEnabled(int* enabled);
/* Every version of the catalogue, oldest first; free with QNBkup_FreeVersionList. A version
 * whose folder is missing beside its set's others, and every later one of that set, has
 * iCompleted QNBKUP_VERSION_INCOMPLETE. */
QNBKUP_EXPORT int QNBkup_GetRestoreVerList(int unused, sGetVerDetails** versions, int* count);
/* Calendar seconds of the next scheduled backup, or -1 when none is due. */
QNBKUP_EXPORT int64_t QNBkup_GetNextBkupTime(SchedSettings* sched);
QNBKUP_EXPORT int QNBkup_InitXMLPath(void);
/* Starts the version browser on a path (no shell, not waited for). */
QNBKUP_EXPORT int QNBkup_InvokeWq(const char* path);
/* Frees a block the library returned, with what it owns; null does nothing. */
QNBKUP_EXPORT void QNBkup_FreeMemory(void* block);
QNBKUP_EXPORT int QNBkup_FreeVersionList(sGetVerDetails* versions, int count);
/* Four placeholder names (no front-end uses them); free the list with QNBkup_FreeMemory. */
QNBKUP_EXPORT int QNBkup_GetNasDriveList(char*** names, int* count);

/* ---- version and history queries (no daemon needed) ---- */

/* Iterates the stored copies of an item: 0 while it goes on (one entry added per call at most),
 * -1 when it has ended or cannot start. Start with *context null; free it with FreeMemory. */
QNBKUP_EXPORT int QNBkup_GetHistoryVerList(char* path, HistoryVerContext** context);
/* Writes 1 and returns 0 when a version's file list names the item (for a folder, something
 * in it), so that its history lists versions; else writes 0 and returns -1. */
QNBKUP_EXPORT int QNBkup_IsFileHistoryPresent(char* path, int* present);
/* New 1025-byte text: the item's path under the volumes root, found from where the path really
 * leads (a real path gives the volume that holds it). The history and the restores take paths
 * the same way. -1 when it cannot be formed. */
QNBKUP_EXPORT int QNBkup_GetVolumesPath(const char* path, char** out);
/* 1 when the destination holds versions whose folders all exist, else 0. */
QNBKUP_EXPORT int QNBkup_IsIncremental(const char* destinationURL);
/* The backup sets under "<disk>/Local Backup"; the disk becomes the root of mode-1 restores.
 * Free each set's versions with QNBkup_FreeVersionList, then the array with FreeMemory. */
QNBKUP_EXPORT int QNBkup_GetRestoreListFromUSB(const char* diskPath, BackupSet** sets, int* count);
/* Writes 1 when an excluded folder of the options covers the path. */
QNBKUP_EXPORT int QNBkup_CheckFolderExclusion(const char* path, const sUserBackupOptions* options,
                                              int isFolder, int* excluded);
/* New 1025-byte text: the original path of a path inside a version folder, else the path. */
QNBKUP_EXPORT int QNBkup_GetEquivalentLocalDrivePath(char** out, const char* path,
                                                     const sGetVerDetails* versions, int count);

/* ---- restore ---- */

/* Restores the folder source (volume-relative, e.g. "Disk/Users/joe") of a version into target
 * on a thread of its own, reporting through callback. mode 1 reads the catalogue of the backup
 * set under otherRoot. Returns at once: 0 started; 4 the daemon is known to be busy; -1
 * otherwise (a running restore gets 134 first). The thread asks for the daemon's restore lock
 * and ends with callback code 4 when it is refused or not answered. */
QNBKUP_EXPORT int QNBkup_RestoreFromVersion(const char* otherRoot, int skipLock,
                                            const char* versionURL, const char* source,
                                            const char* target, BkupRestoreCallback callback,
                                            int mode);
/* As QNBkup_RestoreFromVersion, for one item (volume-relative, e.g. "Disk/Users/joe/notes.txt"):
 * the item itself, a file, link or folder with what it holds, comes back into the folder
 * target under its own name, with its mode, time and (as root) owner. */
QNBKUP_EXPORT int QNBkup_RestoreItemFromVersion(const char* otherRoot, int skipLock,
                                                const char* versionURL, const char* item,
                                                const char* target, BkupRestoreCallback callback,
                                                int mode);
/* Asks the running restore to stop; it ends with 104. */
QNBKUP_EXPORT int QNBkup_RestoreStop(void);
/* The items the last restore of this process could not bring back, one sentence a line saying
 * which and why (at most 1000, then "and N more"; after 1004, the one folder of the backup it
 * could not read); "" when none. *list is freed with
 * QNBkup_FreeMemory. Read it once the restore has sent its closing code. */
QNBKUP_EXPORT int QNBkup_GetRestoreFailures(char** list);

#ifdef __cplusplus
}
#endif

#endif /* QNBKUP_H */
