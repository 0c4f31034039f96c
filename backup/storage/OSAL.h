#pragma once

// The backup engine's storage layer: the one interface through which the backup daemon and the
// backup client library reach the operating system (threads, locks, loopback sockets, typed
// memory, files and folders, destination URLs, the copier and walker, and the catalogue files).
// Plain C-style C++ on POSIX; no Qt.
//
// Conventions: unless a comment says otherwise a call returns 0 on success and -1 on failure,
// leaving errno as the failing platform call set it. "New" blocks come from the typed allocator
// and are released with OS_FreeMemory. Path buffers are OS_PATH_SIZE (1025) bytes: a path that
// does not fit is refused (-1, errno ENAMETOOLONG), never cut. The files a backup walks and
// restores may have paths up to the system's own limit (PATH_MAX): their transaction lines, copy
// blocks and folder records hold such paths, and a stored copy deeper than one system call
// reaches is opened in steps.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <climits>

#include <dirent.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/stat.h>

// ---------------------------------------------------------------------------------------------
// Shared constants
// ---------------------------------------------------------------------------------------------

constexpr int OS_PATH_SIZE = 1025;            // path and text buffers: 1024 characters + NUL
// A backed-up file's path below the volumes folder, with its mark: up to PATH_MAX.
constexpr int OS_ENTRY_PATH_SIZE = PATH_MAX + 2;
// Copy paths: a source up to PATH_MAX, and its stored copy below a version folder, which may be
// longer than one system call takes (it is then reached from its open folder).
constexpr int OS_LONG_PATH_SIZE = 2 * PATH_MAX;
constexpr int OS_ERRTEXT_SIZE = 1024;         // OS_ErrorExit writes at most this many bytes
constexpr int OS_COMPUTER_NAME_SIZE = 256;    // OS_GetComputerName buffer
constexpr int OS_MAC_TEXT_SIZE = 18;          // "XX-XX-XX-XX-XX-XX" + NUL
constexpr int OS_LINE_SIZE = 2048;            // catalogue line buffer
constexpr int OS_COPY_CHUNK = 1048576;        // copier chunk and minimum copy buffer size
constexpr int32_t OS_ABORT_VALUE = 55;        // abort flag value that stops a copy or a walk
constexpr int OS_RECV_CLOSED = 133;           // OS_RecvMessage: the peer closed the connection

constexpr const char* BKUP_SERVER_ADDRESS = "127.0.0.1";
constexpr int BKUP_SERVER_PORT = 52693;       // overridable: OMBREL_BACKUP_PORT, OS_SetServerPort
constexpr const char* BKUP_CONTROL_GROUP = "ombrel";   // overridable: OMBREL_BACKUP_GROUP
// The system's own limit (net.core.somaxconn): a client opening connections one after another
// never finds the queue full.
constexpr int BKUP_LISTEN_BACKLOG = SOMAXCONN;
constexpr const char* BKUP_DISCARD_SEMAPHORE = "/DISCARD";

// Fixed system locations as the design names them; the layer places them under OMBREL_ROOT.
constexpr const char* OS_CATALOGUE_FOLDER = "/Library/Preferences/Torvak/OmbrelControlCenter";
constexpr const char* OS_VOLUMES_FOLDER = "/Volumes";
// The version browser lives with the installed programs, not in the catalogue folder that every
// user can write; OMBREL_VERSION_BROWSER overrides it (tests).
constexpr const char* OS_VERSION_BROWSER_PATH = "/Applications/Timeline.app/Contents/MacOS/Timeline";

// Catalogue file names (in the catalogue folder; ".BackupInfo.mac" in every version folder).
constexpr const char* OS_BACKUP_OPTIONS_FILE = ".BackupOptions.mac";
constexpr const char* OS_SCHEDULE_FILE = ".SchedulingSettings.mac";
constexpr const char* OS_LAST_STATUS_FILE = ".LastBkupStatus.mac";
constexpr const char* OS_VERSION_LIST_FILE = ".VersionList.mac";
constexpr const char* OS_DISCARD_LIST_FILE = ".DiscardVersionList.mac";
constexpr const char* OS_TRANSACTION_FILE = ".BackupInfo.mac";
// Beside each transaction file: its line count and SHA-256, written in the same atomic step.
constexpr const char* OS_TRANSACTION_CHECK_FILE = ".BackupInfo.sum";
// In every version folder beside the transaction file: the version's folders with their mode,
// owner and modification time, one line each, ending with a check line. Readers of the
// transaction file never open it.
constexpr const char* OS_FOLDER_LIST_FILE = ".BackupFolders.mac";
// In the catalogue folder: the destination the user chose last (the library's setter writes it,
// the next run takes it away). A run that finds the set's folder gone starts a new set there
// only on this word.
constexpr const char* OS_DEST_CHOSEN_FILE = ".DestinationChosen.mac";
// Why the last run could not use its destination, one line of words (absent when nothing to say).
constexpr const char* OS_RUN_REASON_FILE = ".LastBkupReason";
// The appliance's address the destination's share is reached at, as the control center knew it
// when the share was chosen: two lines, "smb://host/share" and a dotted IPv4 address. Absent for
// a destination chosen before addresses were kept (its host name is resolved then).
constexpr const char* OS_DEST_ADDRESS_FILE = ".DestinationAddress";
// Lock file of the catalogue folder (flock), shared by the daemon and the client library.
constexpr const char* OS_CATALOGUE_LOCK_FILE = ".Catalogue.lock";

// Walker type codes (OSFindFileData::iType).
constexpr int32_t OS_TYPE_FILE = 0;
constexpr int32_t OS_TYPE_FOLDER = 11;
constexpr int32_t OS_TYPE_LINK = 33;          // link or alias that leads off its volume
constexpr int32_t OS_TYPE_PACKAGE = 44;

// Cache-folder selectors of OS_GetDoNotBkupFolderPath.
constexpr int OS_CACHE_SAFARI_DB = 111;       // "Library/Caches/com.apple.Safari/Cache.db"
constexpr int OS_CACHE_SAFARI = 112;          // "Library/Caches/Safari"
constexpr int OS_CACHE_FIREFOX = 113;         // "Library/Caches/Firefox"

// Transaction-file marks.
constexpr char OS_MARK_COPIED = '+';          // file copied into this version
constexpr char OS_MARK_COPIED_WHOLE = '?';    // link, alias or package copied into this version
constexpr char OS_MARK_UNCHANGED = '-';       // file held by an older version
constexpr char OS_MARK_UNCHANGED_WHOLE = '='; // link, alias or package held by an older version

// Completion switch of a finished version that lists files whose stored copy went with a version
// folder that vanished: it cannot be restored whole.
constexpr int32_t OS_VERSION_INCOMPLETE = 2;

// Presence codes of OS_GetFilePresenseFromTransactionXml.
constexpr int OS_PRESENT = 4;
constexpr int OS_ABSENT = 5;

// Selectors of the last-backup status reader and writer.
enum {
    STATUS_ALL = -1,           // reader: every value; writer: the defaults
    STATUS_ENABLED = 0,
    STATUS_DEST_URL = 1,
    STATUS_RECORD = 2,
    STATUS_VERSION_COUNT = 3,
    STATUS_DISCARD_COUNT = 4,
    STATUS_MERGE_TIME = 5,
    STATUS_MAC = 6,
};

// Type codes of the typed allocator: what OS_FreeMemory releases with the block.
enum {
    MEM_TYPE_PLAIN = 0,            // bytes: texts, paths, buffers, stDiskInfo, TransactionEntry
    MEM_TYPE_SCHEDULE = 1,         // SchedSettings
    MEM_TYPE_OPTIONS = 2,          // sUserBackupOptions; owns its exclusion list (type 4)
    MEM_TYPE_STATUS = 3,           // LastBkupStatus; owns its last-version URL
    MEM_TYPE_TEXT_LIST = 4,        // count pointers + null; owns every non-null of the first count
    MEM_TYPE_REQUEST = 5,          // record starting with OSRequestHead; owns the three texts
    MEM_TYPE_VERSION = 6,          // one sGetVerDetails; owns its URL and first stDiskInfo node
    MEM_TYPE_BACKUP_SET_ARRAY = 7, // count BackupSet entries; owns nothing
    MEM_TYPE_VERSION_ARRAY = 8,    // count sGetVerDetails; owns per record what type 6 does
    MEM_TYPE_TRANSACTION_CHAIN = 9,// TransactionEntry heading a chain; owns the chain
    MEM_TYPE_LIST = 10,            // OSLinkedList; owns its nodes
    MEM_TYPE_HISTORY = 11,         // HistoryVerContext; owns its entry array
    MEM_TYPE_COPY_BLOCK = 12,      // OsCopyFile; owns its copy buffer
    MEM_TYPE_DISK_CHAIN = 13,      // stDiskInfo heading a chain; owns the chain
    MEM_TYPE_POINTER_ARRAY = 14,   // count pointers; owns the entries up to the first null
};

constexpr uint32_t MEM_MARKER = 0xC001BEEF;

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

// The daemon message: exactly 24 bytes, host byte order, both directions.
struct BkupMsg {
    int32_t id;     // message id (client to daemon) or notice or reply code
    int32_t value;  // a percentage or other small value; 0 when unused
    int64_t count;  // byte count; 0 when unused
    int64_t total;  // byte count; 0 when unused
};
static_assert(sizeof(BkupMsg) == 24, "BkupMsg is a 24-byte wire record");

// Thread start record. The new thread receives the record's address, so the record must stay
// valid until the thread has read what it needs.
typedef void* (*OSThreadRoutine)(void*);
struct OSThreadStruct {
    OSThreadRoutine pfnStartRoutine;
    void* pvArgument;
    int32_t aiReserved[4];     // always zero
    pthread_t hThread;         // written by OS_CreateTask
};

// A lockable record. It is a gate rather than an owner-bound mutex: any thread may release it,
// which the pause control and the restore lock need. Records that carry one (OsCopyFile,
// OSFindFileData) have it first. Takers are served in arrival order, so a controller waiting to
// pause the copier gets the gate at the copier's next release.
struct OSMutexStruct {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint64_t ulNextTicket;
    uint64_t ulNowServing;
    int32_t iHeld;
};

// Counting semaphore: named, or of this process alone when it has no name.
struct OSSemaphoreStruct {
    const char* pcName;        // "/NAME"; null for an unnamed one
    sem_t* hSemaphore;         // written by OS_CreateSemaphore; SEM_FAILED when not open
};

// Header in front of every typed block (padded to 16 bytes so the block behind it is aligned).
struct MemHeader {
    uint32_t uiMarker;         // MEM_MARKER while the block lives
    int32_t iType;
    int32_t iCount;
    int32_t iPad;
};
static_assert(sizeof(MemHeader) == 16, "typed blocks stay 16-byte aligned");

// Catalogue date record; all four -1 when unset.
struct sDateofBackup {
    int32_t iDay;              // 1-31
    int32_t iMonth;            // 1-12
    int32_t iYear;             // four digits
    int32_t iWeekDay;          // 0 Sunday - 6 Saturday
};

// Catalogue time record; all four -1 when unset.
struct sTimeofBackup {
    int32_t iHour;
    int32_t iMinute;
    int32_t iSecond;
    int32_t iSpare;            // nothing reads it; 0 from OS_GetSystemTime
};

// One backed-up volume of a version (plain block; chains are type 13).
struct stDiskInfo {
    char cMark;                // 'R' for every volume the daemon records
    char aVolumeName[259];
    int64_t llBytes;
    stDiskInfo* pNext;
};

// The backup options (typed block 2).
struct sUserBackupOptions {
    int32_t iDiscardOldVersions;
    int32_t iExcludeApplications;
    int32_t iExcludeSystemFiles;
    int32_t iExcludeLogs;
    int32_t iExcludeCaches;
    int32_t iExcludeSwapFiles;
    int32_t iExcludeRecycleBin;
    int32_t iSpare;
    int32_t iUseExclusionList;
    char** ppExclusionList;    // type-4 block, null-terminated, each path a 1025-byte block
};

// The backup schedule (typed block 1).
struct SchedSettings {
    sDateofBackup stStartDate;
    sTimeofBackup stStartTime;
    int32_t iType;             // 0 every N hours, 1 daily, 2 weekly, 3 monthly, 4 once
    char aWeekDays[8];         // NUL-terminated weekday digits "0" Sunday - "6" Saturday
    sDateofBackup stEndDate;   // all -1 when there is no end
    int32_t iIntervalFlag;
    int32_t iIntervalHours;
};

// The last backup's result (typed block 3).
struct LastBkupStatus {
    sDateofBackup stLastBkupDate;
    sTimeofBackup stLastBkupTime;
    sDateofBackup stLastSchedDate;
    sTimeofBackup stLastSchedTime;
    char* pcLastVersionURL;    // owned 1025-byte text
    int32_t iStatus;           // 1 and 125: a run that completed a version
};

// One backup version (typed block 6; arrays are contiguous, typed block 8).
struct sGetVerDetails {
    char aVersionName[50];
    sDateofBackup stDate;
    sTimeofBackup stTime;
    char* pcURL;               // owned 1025-byte text
    int32_t iCompleted;        // 1 finished, 0 in progress, OS_VERSION_INCOMPLETE
    char aComputerName[261];
    sUserBackupOptions* pOptions;
    stDiskInfo* pDiskInfo;
};

// One line of a transaction file in memory (plain block; chains are type 9).
struct TransactionEntry {
    char aMarkAndPath[OS_ENTRY_PATH_SIZE];   // mark, then the path below the volumes folder
    char aVersionName[50];     // the version whose folder holds the copy (restore and merge)
    int64_t llSize;
    sDateofBackup stDate;
    sTimeofBackup stTime;
    TransactionEntry* pNext;
    // The time stamp as the line holds it (0 when not read from a line): it names the same
    // instant as stDate and stTime, also in the hour a change of daylight saving repeats.
    time_t tTime;
    // The source's change time (ctime) the line records; 0 when it records none (lines written
    // before change times were kept).
    time_t tChangeTime;
};

// Counted list of TransactionEntry nodes (typed block 10).
struct OSLinkedList {
    TransactionEntry* pFirst;
    TransactionEntry* pLast;
    int32_t iCount;
};

// One folder of a version (OS_FOLDER_LIST_FILE).
struct OSFolderRecord {
    std::string path;          // below the volumes folder, as transaction paths are
    mode_t mode;               // permission bits (07777)
    uid_t uid;
    gid_t gid;
    struct timespec mtime;
};

// One file of the daemon's backup walk.
struct BkupFileNode {
    int32_t iCopied;           // only nodes with a non-zero switch are written out
    struct tm stModTime;       // modification date and time as the walker gave it
    time_t tModTime;           // modification time, calendar seconds
    time_t tChangeTime;        // change time (ctime), calendar seconds; 0 when unknown
    int64_t llSize;            // for a package, the whole package
    char* pcMarkAndPath;       // owned: mark, then the full path below the volumes folder
    char cIsLink;
    char cIsPackage;
    BkupFileNode* pNext;
};

// The head of every type-5 request record: three owned texts (released third first).
struct OSRequestHead {
    char* pcText1;
    char* pcText2;
    char* pcText3;
};

// Client-library records whose ownership the typed free must know.
struct HistoryVerEntry {
    int64_t llSize;            // 0 for a folder
    time_t tModTime;
    char aPath[1028];
};

struct HistoryVerContext {     // typed block 11; owns pEntries
    char aName[OS_PATH_SIZE];
    char aOffsetPath[OS_PATH_SIZE];
    int32_t iIsFolder;
    int32_t iEntryCount;
    HistoryVerEntry* pEntries;
    sGetVerDetails* pVersions;
    int32_t iVersionCount;
    char aLocalPath[OS_PATH_SIZE];
    int32_t iPosition;
    int32_t iLastEntry;
};

struct BackupSet {             // arrays are typed block 7
    char aFolderName[52];
    sGetVerDetails* pVersions;
    int32_t iVersionCount;
};

// Copy control block (typed block 12; owns its buffer).
typedef void (*OSCopyProgress)(int32_t bytes);
struct OsCopyFile {
    OSMutexStruct stLock;          // pause control
    char aSrcPath[OS_LONG_PATH_SIZE];
    char aDestPath[OS_LONG_PATH_SIZE];
    OSCopyProgress pfnProgress;    // may be null
    int32_t iPausable;
    struct stat stSrcStat;         // lstat of the source, filled by the caller
    std::atomic<int32_t> iAbort;   // OS_ABORT_VALUE stops the copy
    char* pcBuffer;                // at least OS_COPY_CHUNK bytes
    // Optional, 0 when unused: where the file's name begins in aSrcPath / aDestPath, with that
    // file's folder already open (O_PATH) in iSrcDirFd / iDestDirFd. The copier then opens by
    // name in the folder, which spares the lookup of every folder on the way; a failed open
    // falls back to the whole path.
    int32_t iSrcNameAt;
    int32_t iDestNameAt;
    int iSrcDirFd;
    int iDestDirFd;
    // Non-zero: after the copy the source is looked at again, and a source whose size,
    // modification or change time moved meanwhile (rewritten while it was read) fails the copy
    // with EAGAIN, leaving nothing at the target: a mix of two contents is never kept.
    int32_t iVerifySource;
    // Non-zero: the folder iDestDirFd has no set-group-ID bit (a new file there takes this
    // process's group), so a copy whose owner is this process's needs no look at the target.
    int32_t iDestDirPlainGroup;
};

// Folder walker block.
struct OSFindFileData {
    OSMutexStruct stLock;          // pause control
    DIR* pDir;                     // null before the first call for a folder
    char* pcFolderPath;            // ends with "/"
    int32_t iType;                 // OS_TYPE_*
    struct tm stChangeTime;
    struct tm stAccessTime;
    struct tm stModTime;
    time_t tChangeTime;
    int64_t llSize;
    char aFileName[1040];
    std::atomic<int32_t> iAbort;   // OS_ABORT_VALUE stops the walk
    struct stat stStat;            // lstat of the entry; size is the total for a package
    int32_t iEntriesRead;          // entries read from pDir since it was opened
};

// A remembered read-only folder whose attributes are put back after a restore.
struct ReadOnlyFolderNode {
    char aPath[OS_PATH_SIZE];
    char aSourcePath[OS_PATH_SIZE];
    ReadOnlyFolderNode* pNext;
};

// ---------------------------------------------------------------------------------------------
// Threads, locks, semaphore, sockets, errors, start and stop
// ---------------------------------------------------------------------------------------------

// Starts a detached thread running the record's routine with the record's address.
int OS_CreateTask(OSThreadStruct* pThread);
// End the calling thread; do not return.
[[noreturn]] void OS_DestroyTask();
[[noreturn]] void OS_ExitThread();
pthread_t OS_GetCurrentHandle();
// Take and give back one process-wide lock; they act on no thread.
int OS_SuspendThread();
int OS_ResumeThread();

// Initialises the gate (open).
int OS_CreateMutex(OSMutexStruct* pMutex);
// Takes the gate, waiting as long as needed; iTimeout is -1 (the only value callers pass).
int OS_AcquireMutex(OSMutexStruct* pMutex, int iTimeout = -1);
// Takes the gate only when it opens with nobody queued within iTimeoutMs; -1 with ETIMEDOUT
// otherwise.
int OS_TryAcquireMutex(OSMutexStruct* pMutex, int iTimeoutMs);
// Opens the gate; any thread may call it; releasing an open gate does nothing.
int OS_ReleaseMutex(OSMutexStruct* pMutex);
// Frees the gate's platform objects.
int OS_DestroyMutex(OSMutexStruct* pMutex);

// Opens the named semaphore, creating it (0644, count 0) when missing; without a name, makes one
// of this process alone (count 0), which leaves nothing behind in the system. -1 when it cannot.
int OS_CreateSemaphore(OSSemaphoreStruct* pSem);
// Waits for the count to be above 0 and takes one; iTimeout is -1 (the only value callers pass).
int OS_AcquireSemaphore(OSSemaphoreStruct* pSem, int iTimeout = -1);
int OS_ReleaseSemaphore(OSSemaphoreStruct* pSem);
// Closes the handle and, when bUnlink is set, removes the name (a stale count goes with it). An
// unnamed semaphore is destroyed.
int OS_CloseSemaphore(OSSemaphoreStruct* pSem, int bUnlink);
// Tag appended to semaphore names ("/DISCARD" opens "/DISCARD-<tag>"), so tests and parallel
// instances do not share one. Null or "" falls back to OMBREL_BACKUP_SEMAPHORE_TAG, then none.
void OS_SetSemaphoreTag(const char* pcTag);

// TCP socket with no broken-pipe signal; role 'S' also sets SO_REUSEADDR and binds the server
// address. Every failure closes what it opened.
int OS_CreateSocket(int* pSock, char cRole);
int OS_ListentoSocket(int iSock, int iBacklog);
// Accepts the next connection. With the peer restriction on, connections from processes of
// users other than root, this process's user and the members of the control group are closed
// and skipped.
int OS_AcceptConnection(int iSock, int* pNewSock);
// Accepts the next connection without the peer check, so the listener's path stays short; the
// connection's own thread then asks OS_IsAllowedPeer.
int OS_AcceptPending(int iSock, int* pNewSock);
// 1 when the peer restriction is off or the connection's owner may control the daemon, else 0
// (the refusal is logged).
int OS_IsAllowedPeer(int iSock);
// Turns the peer restriction of OS_AcceptConnection on (non-zero) or off (the default).
int OS_SetPeerRestriction(int iOn);
// Connects to the server address; *pErr (may be null) receives 0 or errno. A port held by a user
// other than root or this user (a test installation: its daemon's) is refused with EPERM.
int OS_ConnecttoServer(int iSock, int* pErr);
// The user who held the server port at the last EPERM refusal, or -1.
int OS_ServerPortHolder();
// Sends all iLen bytes (retrying short sends); 0 when all went, -1 otherwise.
int OS_SendMessage(int iSock, const void* pData, int iLen);
// Receives exactly iSize bytes: 0 when they arrived, OS_RECV_CLOSED when the peer closed
// (also mid-record), -1 on an error.
int OS_RecvMessage(int iSock, void* pBuf, int iSize);
int OS_CloseSocket(int iSock);
// The server port: OS_SetServerPort's value, else OMBREL_BACKUP_PORT, else BKUP_SERVER_PORT.
int OS_GetServerPort();
// -1 when OMBREL_BACKUP_PORT is set to anything but a port number (1-65535), else 0.
int OS_CheckServerPortSetting();
// The group whose members may control the daemon: OMBREL_BACKUP_GROUP, else BKUP_CONTROL_GROUP.
const char* OS_GetControlGroupName();
// 1 when a process of this user may control the daemon: root, this process's user, or a
// member (primary or supplementary) of the control group; else 0.
int OS_IsControlPeer(unsigned uUid);
void OS_SetServerPort(int iPort);   // 0 returns to the default

int OS_GetLastError();
// Copies the text of the current errno into pcBuf (at least OS_ERRTEXT_SIZE bytes); returns it.
char* OS_ErrorExit(int iKind, char* pcBuf);
// Writes an empty string into pcNameBuf (may be null); keeps no log file.
int OS_Initosal(const char* pcLogName, char* pcNameBuf);
int OS_SetLogFile();
int OS_UnInitosal();

// ---------------------------------------------------------------------------------------------
// System locations (under OMBREL_ROOT, default "/")
// ---------------------------------------------------------------------------------------------

// pcSystemPath ("/Library/...") placed under OMBREL_ROOT.
int OS_ResolveSystemPath(const char* pcSystemPath, char* pcBuf, size_t size);
// "<root>/Volumes", no trailing slash.
int OS_GetVolumesRoot(char* pcBuf, size_t size);
// Makes the volumes folder when it is missing (0755) and, with iBootLink, the boot volume's
// entry (a link to "/", named by OS_GetRootVolumeName) when no entry leads to "/". 0 when both
// are there.
int OS_EnsureVolumesFolder(int iBootLink);
// "<root>/Library/Preferences/Torvak/OmbrelControlCenter", not created.
int OS_GetCatalogueFolder(char* pcBuf, size_t size);

// ---------------------------------------------------------------------------------------------
// Files and folders
// ---------------------------------------------------------------------------------------------

// 0 when something exists at the path (a link counts by its target).
int OS_IsFilePresent(const char* pcPath);
// Removes a file or a folder tree; never follows links. -1 when nothing was there or it failed.
int OS_RemoveDirectory(const char* pcPath);
int OS_RemoveFile(const char* pcPath);
// Renames; fails when the target exists.
int OS_MoveFile(const char* pcFrom, const char* pcTo);
int OS_CreateDirectory(const char* pcPath);
int OS_CreateFolderPath(const char* pcPath, int iSrcFlag, int iMode);
// Opens the folder at pcPath, of any length: a path longer than one system call takes is
// opened in steps of whole components. iFlags: O_PATH or O_RDONLY, and O_NOFOLLOW (the last
// component only, as open takes it); O_DIRECTORY and O_CLOEXEC are added. A descriptor, or -1
// with errno.
int OS_OpenFolderLong(const char* pcPath, int iFlags);
// Makes the missing folders of rel ("/"-separated, relative) below the open folder iBaseFd with
// mode, never following a link on the way (a link or a file there fails with ENOTDIR). The
// folders it made are appended to pCreated (may be null) as base + "/" + their part of rel (the
// part alone when base is ""), top down. A new descriptor (O_RDONLY) of the last folder, or -1 with errno.
int OS_MakeFoldersAt(int iBaseFd, const std::string& base, const std::string& rel, mode_t mode,
                     std::vector<std::string>* pCreated);
// Creates every missing folder of the path top down. Mode 0: a path under the volumes root
// needs its volume folder to exist (else ENXIO). 0 only when the whole path is a folder.
int OS_CreateFolderPathMAC(const char* pcPath, int iSrcFlag, int iMode);
// OS_CreateFolderPathMAC's mode 0 with the mode new folders get (less the umask); the folders
// it made are appended to pCreated (may be null), top down.
int OS_CreateFolderPathMode(const char* pcPath, mode_t mode, std::vector<std::string>* pCreated);
int OS_CreateFolderPathHistory(const char* pcPath);
// Writes the catalogue folder into pcBuf, creating it by the configuration folder's policy.
int OS_GetWindowsDirectory(char* pcBuf, size_t size = OS_PATH_SIZE);
int OS_AddFileToList(const char* pcPath, const char* pcSourcePath);
// Applies each remembered source's attributes to its folder, in order; keeps the list.
int OS_SetAttrForReadOnlyFolders(int iUnused = 0);
// Empties the read-only folder list.
void OS_ClearReadOnlyFolderList();
int OS_GetCurrentDir(char* pcBuf);
// Copies the text behind the last "/" into pcBuf; returns pcBuf.
char* OS_GetFileName(const char* pcPath, char* pcBuf);

// ---------------------------------------------------------------------------------------------
// Typed memory and counted lists
// ---------------------------------------------------------------------------------------------

// Uninitialised block behind a MemHeader; null for size 0 or when memory runs out.
void* OS_AllocMemoryByType(size_t size, int iType, int iCount);
// Releases a typed block with the members it owns; a pointer this allocator did not hand out is
// refused (not freed). Null does nothing.
void OS_FreeMemory(void* pBlock);
// Releases the owned members only and nulls them in the block.
void OS_FreeMemoryByType(void* pBlock, int iType, int iCount);
// Number of typed blocks alive (for leak tests).
long OS_GetLiveBlockCount();
int OS_LinkedList_Init(OSLinkedList** ppList);
// Appends *ppNode (whose pNext is null), counts it and nulls *ppNode.
int OS_LinkedList_AddNode(OSLinkedList* pList, TransactionEntry** ppNode);
// New 1024-byte block with the local time in asctime form, or null.
char* OS_GetLogTime();

// ---------------------------------------------------------------------------------------------
// System facts, time and text helpers
// ---------------------------------------------------------------------------------------------

int OS_GetSystemTime(sTimeofBackup* pTime, sDateofBackup* pDate);
// Calendar form (month 1-12, full year) to platform form (month 0-11, years since 1900).
int OS_SystemTimeToFileTime(const struct tm* pIn, struct tm* pOut);
// Calendar time of a local date (month 1-12) and time, daylight saving as that date has it;
// fields out of range are normalised as mktime does. -1 when it cannot be represented.
time_t OS_LocalTime(int year, int month, int day, int hour, int minute, int second);
// Platform form back to calendar form.
int OS_FileTimeToSystemTime(const struct tm* pIn, struct tm* pOut);
// Year to second: 1 when a is later, -1 when earlier, 0 when equal.
int CompareFileTime(const struct tm* pA, const struct tm* pB);
// Primary Ethernet address as "%02X-%02X-%02X-%02X-%02X-%02X" (pcBuf >= OS_MAC_TEXT_SIZE);
// -1 when none, or all zeros (the text then stays in pcBuf). The primary interface: the first
// OMBREL_INTERFACES entry with a MAC when that is set, else the default route's Ethernet
// interface, else the first physical Ethernet interface by name (sysfs, OMBREL_SYSFS_ROOT).
int OS_GetMacAddress(char* pcBuf);
// Node name (pcBuf >= OS_COMPUTER_NAME_SIZE).
int OS_GetComputerName(char* pcBuf);
int OS_GetDriveLabel(int iUnused, char* pcBuf);
int OS_GetDrivesList();
int OS_GetFileType();
int OS_GetVolumesInfo();
// Display name of the boot volume (pcBuf of OS_PATH_SIZE): the OMBREL_BOOT_VOLUME_NAME setting,
// else the name of the volumes-root entry that links to "/", else "Root".
int OS_GetRootVolumeName(char* pcBuf);
// "<volumes root>/<boot volume>/<home>/<cache folder>" for selectors 111-113; other selectors
// leave pcBuf alone. Always 0.
int OS_GetDoNotBkupFolderPath(int iSelector, char* pcBuf);
// 1 when the volume holding the path is removable (its disk's sysfs "removable"), else 0.
int OS_IsRemovableVolume(const char* pcPath);
// 1 when backups read folders on the file system that holds pcPath: the local disk file
// systems (ext2/3/4, xfs, btrfs, f2fs, zfs, tmpfs); network and pseudo file systems never.
int OS_IsBackupFileSystem(const char* pcPath);
// 1 when the folder lies in the system's runtime or virtual file systems, which no backup
// holds (session tokens, credential caches, kernel views): below /run, /proc, /sys, /dev,
// /var/run or /var/lock (by its real path), or on a virtual file system (proc, sysfs, devtmpfs,
// cgroup and their kind) by the type of the mount that holds it. Else 0.
int OS_IsRuntimeFileSystem(const char* pcPath);
// 1 when the backup walks this entry of the volumes folder: a folder (links followed) on a file
// system backups read, not removable, not a mounted share, and a link (the boot volume's entry, a
// disk's link) or a mount point. The one rule of what is backed up, for the daemon's walk and
// for the folders a user may leave out.
int OS_IsBackedUpVolume(const char* pcEntryPath);
// Starts the version browser with pcPath as its only argument; does not wait. -1 when the
// program is missing or others than its owner (root or this user) could change it.
int OS_InvokeWq(const char* pcPath);
// ASCII case-insensitive compare of n characters; -1 when a is shorter than n.
int _wcsnicmp(const char* pcA, const char* pcB, int n);
int wChartoChar(const char* pcSrc, char* pcDest);
int charTowchar(const char* pcSrc, char* pcDest);
int itow(int iValue, char* pcBuf);

// ---------------------------------------------------------------------------------------------
// Destination URLs and mounting
// ---------------------------------------------------------------------------------------------

// The URL of the volume holding the path as a new type-0 text, or null.
char* getURLFromFileSystemPath(const char* pcPath);
// The volumes-root entry where this process's own user has the share mounted, by the rule of
// mountinfo::findMountedShare (another user's mount is never taken; root's must write); 0, or
// -1 when there is none.
int findMountedPath(const char* pcHost, const char* pcShare, char* pcBuf);
// Mounts the share of the URL with the backup-share credential (a setting). Null URL: 0.
int doMountServerVolume(const char* pcURL);
int OS_GetPathFromURL(const char* pcURL, char* pcBuf, int* pMounted);
// 1 when the URL names a user or a password ("smb://bob:pw@host/Share"): the catalogue, which
// every user may read, never keeps one (a share's credential is a root-only setting). Else 0.
int OS_URLHasCredentials(const char* pcURL);
// 1 when the URL's path holds a "." or ".." step (escaped or not): a destination names its
// folder directly. Else 0.
int OS_URLPathHasDotStep(const char* pcURL);
// 1 when an smb or cifs URL names a port ("smb://host:445/Share"): shares are reached on the
// SMB port alone. Else 0.
int OS_URLHasPort(const char* pcURL);
// 0 when the folder at path can be reached from "/" without following a link (an entry of the
// volumes folder aside, whose links the system makes) and no folder on the way, the last one
// included, can be changed by a user other than root or this process's own user; a part of the
// path that is not there yet counts as safe (it is made later). -1 with the reason in pcWhy.
int OS_CheckWritePlace(const char* pcPath, char* pcWhy, size_t iWhySize);
// The folder at pcPath, reached by OS_CheckWritePlace's rules, opened (O_PATH) for reading what
// it holds without another walk; a folder that is not there is refused too. -1 with the reason.
int OS_OpenSafePlace(const char* pcPath, char* pcWhy, size_t iWhySize);
// 1 when two share names (UTF-8) are the same to an SMB server, which ignores case in every
// script ("SAUVEGARD\u00c9" and "Sauvegard\u00e9"), else 0.
int OS_SameShareName(const char* pcA, const char* pcB);
// Records pcAddress (dotted IPv4) as the address of the share of the smb destination pcURL; an
// empty address forgets it. -1 for a URL that names no share or an address that is not one.
int OS_SetDestinationAddress(const char* pcURL, const char* pcAddress);
// The recorded address of the share pcShare of host pcHost (names compared as SMB does), or ""
// when none is recorded for that share. 0 or -1.
int OS_GetDestinationAddress(const char* pcHost, const char* pcShare, char* pcBuf, size_t iSize);
// Writes this computer's first-backup marker ("<mac hex>.plist") at the root of the volume at
// pcVolumePath: the appliance's host name, the share and a digest keyed by the flow's token
// (32 hexadecimal digits; never the token itself). A link in its place is replaced. 0 or -1.
int OS_WriteFirstBackupMarker(const char* pcVolumePath, const unsigned char* mac, const char* pcHost,
                              const char* pcShare, const char* pcToken);
// Copies the wizard bundle pcSourceBundle (one only root or this user can change) as
// "Reclaim.app" into pcRestoreFolder (one or more components) below pcVolumePath, unless the
// very same content is there. Nothing found on the volume is followed. 0 when a current copy is
// there afterwards, else -1.
int OS_CopyRestoreWizard(const char* pcVolumePath, const char* pcRestoreFolder, const char* pcSourceBundle);
// The installed restore wizard the daemon copies: OMBREL_RECLAIM_BUNDLE, else the control
// center's own copy under the system root. 0 or -1.
int OS_RestoreWizardSource(char* pcBuf, size_t size);
// The folder of a backup volume the restore wizard is copied into.
#define OS_RESTORE_FOLDER "Ombrel Restore"
// Writes the first-backup marker at the root of the share of the destination pcDestURL
// ("smb://host/share/..."), naming its host and share, for this machine's primary hardware
// address, through root's own mount of it (made and taken away again when there is none). 0 or -1.
int OS_MarkShareForFirstBackup(const char* pcDestURL, const char* pcToken);
// Copies the installed restore wizard onto the volume holding the destination folder
// pcDestPath (an entry of the volumes root). 0 when a current copy is there afterwards; 1 when
// there is nothing to copy or no backup volume to copy to (a folder of the boot volume); -1.
int OS_CopyRestoreWizardTo(const char* pcDestPath);
// Keeps the words that say why the last run could not use its destination (empty or null: none).
// 0 or -1.
int OS_SetLastRunReason(const char* pcText);
// Those words, or "" when there are none. 0 or -1.
int OS_GetLastRunReason(char* pcBuf, size_t iSize);
// The one form the catalogue keeps a URL in: "file:///x" becomes "file://localhost/x"; other
// URLs stay as they are. -1 when it does not fit in OS_PATH_SIZE.
int OS_CanonicalURL(const char* pcURL, char* pcBuf);
// One component of a destination URL as it names a share or folder: every "%XX" decoded once.
std::string OS_DecodeURLComponent(const std::string& component);
int OS_GetURLFromPath(const char* pcPath, char* pcBuf);
int OS_UnmountVolume(const char* pcPath);
// Volume-relative form of a path; returns pcBuf.
char* OS_GetBkupOffsetPath(const char* pcPath, char* pcBuf);

// ---------------------------------------------------------------------------------------------
// Pausable copier and folder walker
// ---------------------------------------------------------------------------------------------

// Copies one file or link (see OsCopyFile). -1 with errno on failure; EAGAIN: the source
// changed while it was copied (iVerifySource), copy it again.
int OS_CopyFile(OsCopyFile* pCopy);
int OS_CopyFileSYMLink(OsCopyFile* pCopy);
int OS_FindFile(OSFindFileData* pFind);
int OS_GetFileInfo(OSFindFileData* pFind);
int OS_IsFileAlias(const char* pcPath);
int OS_IsFilePackage(const char* pcPath);
int OS_CalculateDirSize(const char* pcPath);

// ---------------------------------------------------------------------------------------------
// Catalogue: path, options, schedule, status, version lists, transaction files
// ---------------------------------------------------------------------------------------------

// The catalogue folder with a trailing "/", and the one saved by OS_ChangeMainXMLPath.
extern char aDBXMLFilePath_g[OS_PATH_SIZE];
extern char aTempDBXMLFilePath_g[OS_PATH_SIZE];

int OS_InitXMLPath();
int OS_ChangeMainXMLPath(const char* pcFolder);
int OS_ResetMainXMLPath();
int OS_GetCurrentBkupOptions(sUserBackupOptions** ppOptions);
int OS_SetCurrentBkupOptions(sUserBackupOptions* pOptions);
int OS_GetCurrentScheduleSettings(SchedSettings** ppSched);
int OS_SetCurrentScheduleSettings(SchedSettings* pSched);
// ---- schedules (OS_Schedule.cpp): one set of rules for the daemon and the library ----

enum {
    OS_SCHED_EVERY_N_HOURS = 0,
    OS_SCHED_DAILY = 1,
    OS_SCHED_WEEKLY = 2,
    OS_SCHED_MONTHLY = 3,
    OS_SCHED_ONCE = 4,
};

// 0 when the schedule can be computed: type 0-4; a real start date (1970-9999) and time of day;
// for weekly, weekday digits '0'-'6' in strictly ascending order and at least one; hours not
// negative; for monthly, a start day 1-31. A bad record gives no scheduled backup.
int OS_ValidateSchedule(const SchedSettings& sched);
// One step of the series from base (calendar seconds): the next run after it, or -1 (once-only
// or a bad record). Days are calendar days, so a daily 09:00 stays 09:00 across daylight saving.
time_t OS_StepSchedule(const SchedSettings& sched, time_t base);
// The next scheduled backup at or after now, or -1 for none. pLastDate/pLastTime: the last
// scheduled run (null, or day or hour -1, when there was none). A schedule without an end date
// ends on 31 December of iDefaultEndYear.
time_t OS_ComputeNextScheduleTime(const SchedSettings& sched, const sDateofBackup* pLastDate,
                                  const sTimeofBackup* pLastTime, time_t now,
                                  int iDefaultEndYear);
// 23:59:59 local time of the day that holds t.
time_t OS_EndOfDay(time_t t);

int OS_CopyXML(const char* pcFolder);
// The catalogue files read into memory under the catalogue lock, so that they can be written to
// a (slow, networked) destination afterwards without holding it. Null when memory runs out; a
// file that could not be read makes the write fail.
struct OSCatalogueSnapshot;
OSCatalogueSnapshot* OS_TakeCatalogueSnapshot();
// Writes the snapshot's files into pcFolder, each replaced atomically; takes no lock. 0 when
// every file was written.
int OS_WriteCatalogueSnapshot(const OSCatalogueSnapshot* pSnapshot, const char* pcFolder);
void OS_FreeCatalogueSnapshot(OSCatalogueSnapshot* pSnapshot);

int Read_AllBkup_DestPath_LastBkupStatus(int* pEnabled, char** ppcURL, LastBkupStatus** ppStatus,
                                         int* pVersions, int* pDiscards, time_t* pMergeTime,
                                         char** ppcMac, int iSelector);
int Write_AllBkup_DestPath_LastBkupStatus(int iEnabled, const char* pcURL,
                                          const LastBkupStatus* pStatus, int iVersions,
                                          int iDiscards, time_t tMergeTime, const char* pcMac,
                                          int iSelector);
// A status file that is missing, empty or cut (no whole line) cannot be read, and is never read
// as defaults. This rebuilds it from what survives: the version list (else the discard list)
// names the destination and the set, the set's own copy of the status file on the destination
// (reachable without mounting) gives the last run, the lists give the counts, and backups stay
// on. 0 when the file read and nothing was done, 1 when it was rebuilt (*pReport, may be null,
// says from what), -1 when it could not be written.
int OS_RepairLastBkupStatus(std::string* pReport = nullptr);
// Notes that the user chose this destination (OS_DEST_CHOSEN_FILE). 0 or -1.
int OS_NoteDestinationChosen(const char* pcURL);
// The destination chosen since the last run, in its canonical form, into pcBuf (OS_PATH_SIZE),
// and the note goes; -1 when there is none.
int OS_TakeDestinationChosen(char* pcBuf);
int OS_IsBackupEnabled(int* pEnabled);
int OS_SetBackupEnabled(int iEnabled);
int OS_GetDestinationPath(char** ppcURL);
int OS_SetDestinationPath(const char* pcURL);
int OS_GetLastBkupStatus(LastBkupStatus** ppStatus);
int OS_SetLastBkupStatus(LastBkupStatus* pStatus);
int OS_GetLastMergeTime(time_t* pTime);
int OS_SetLastMergeTime(time_t tTime);
int OS_GetMacAddressFromDB(char** ppcMac);
int OS_SetMacAddressToDB(const char* pcMac);
int OS_InitDB(const char* pcOptionsPath = nullptr, int iUnused = 0);
// The enabled flag, destination URL (new text) and options (new block) as the catalogue holds
// them, read together under the catalogue lock. -1 (nothing returned) when any cannot be read.
int OS_GetRunSettings(int* pEnabled, char** ppcURL, sUserBackupOptions** ppOptions);

int OS_SetVersionList(sGetVerDetails* pVersion);
int OS_SetDiscardVersionList(sGetVerDetails* pVersion);
int OS_GetVersionList(const char* pcFilter, int iUnused, sGetVerDetails** ppVersions, int* pCount);
int OS_GetDiscardVersionList(const char* pcFilter, int iUnused, sGetVerDetails** ppVersions,
                             int* pCount);
int OS_GetVersionListForRestore(const char* pcURL, int iUnused, sGetVerDetails** ppVersions,
                                int* pCount);
// Puts the catalogue back in step after an interrupted run or write (start-up): a version that
// recorded success but never joined the version list joins it when its folder holds a
// transaction file that reads (else the status says it was not added), a version listed in both
// lists leaves the discard list, the counters follow the lists, and the temporary files of
// interrupted atomic writes go (catalogue, set and version folders). -1 when a step failed.
int OS_ReconcileCatalogue();
// Takes into the version list the versions that the set's own list (in pcSetFolder, the
// catalogue copy on the destination) names, whose folders are there with their transaction
// files, and that neither catalogue list holds: a lost or new catalogue never starts the set's
// history afresh. The number of versions taken (0 or more), -1 when the lists cannot be read.
int OS_MergeSetVersionList(const char* pcSetFolder);
// Puts the set's folders in step with the lists after a run was cut off (start-up, the start of
// a run): a finished version (its transaction file reads) that no list names, or that only the
// list of runs in progress names, joins the version list in time order; a folder with a run's
// name that no list names and that holds no transaction file is removed. The URLs adopted and
// the folders removed are added to the vectors (may be null). 0, or -1 when a step failed.
int OS_AdoptUnlistedVersions(const char* pcSetFolder, std::vector<std::string>* pAdopted,
                             std::vector<std::string>* pRemoved);
// Takes the versions with these URLs off the version list (their folders vanished) and marks
// every later version of the same set, except pcKeepURL, OS_VERSION_INCOMPLETE.
int OS_DropVanishedVersions(const char* const* ppcURLs, int iCount, const char* pcKeepURL);
int OS_RemoveLastNodeFromDiscard();
int OS_RemoveAllNodeFromDiscard(int iList, const int* piMarks);
int OS_UpdateVersionList(const char* pcOldURL, sGetVerDetails* pVersion);
int OS_ReplaceDestinationPath(const char* pcNewURL);

// The transaction writers replace the file and its check file so that any interruption leaves
// a pair that reads (the old file or the new one).
int OS_WriteTransactionXmlList(const char* pcPath, BkupFileNode* pHead, int iCount = 0);
int OS_WriteTranFileForMergeDiscard(const char* pcPath, TransactionEntry* pHead);
// The same from entries handed over one at a time (null ends them), so a long list need not be
// held as a chain of entries.
int OS_WriteTransactionEntries(const char* pcPath,
                               const std::function<const TransactionEntry*()>& fnNext);
// 0 when the transaction file agrees with its check file, or has none (written before check
// files existed); -1 (errno EBADMSG) when it was damaged, cut or cannot be read.
int OS_VerifyTransactionFile(const char* pcPath);
// Reads a transaction file; -1 when it fails its check (OS_VerifyTransactionFile).
int OS_GetInfoFromTransactionXml(const char* pcPath, const char* pcPrefix, OSLinkedList** ppList);
// Streams a transaction file through one reused entry, keeping nothing: fnKeep sees each line
// the list above would hold and returns false to stop. The reader pauses iPauseMicros after
// every 700 lines kept (the list above: 1 ms). -1 when the file fails its check or cannot be
// opened.
int OS_ReadTransactionEntries(const char* pcPath, const char* pcPrefix,
                              const std::function<bool(const TransactionEntry&)>& fnKeep,
                              int iPauseMicros = 1000);
// Gives an open folder the record's mode, owner (only root may give one away) and modification
// time. With iOwnerKeepsAccess the owner's read, write and search stay (a daemon that is not
// root must still move and remove what the folder holds). 0, or -1 with errno.
int OS_SetFolderAttributes(int iFolderFd, const OSFolderRecord& record, int iOwnerKeepsAccess);
// Writes a version's folder list, replaced atomically. 0 or -1.
int OS_WriteFolderList(const char* pcPath, const std::vector<OSFolderRecord>& records);
// Streams a version's folder list, the records below pcPrefix (a path with its trailing "/",
// or null for all), to fnKeep, which returns false to stop. -1 when the file is missing (errno
// ENOENT), cut or damaged (EBADMSG); records already handed over are then not to be trusted.
int OS_ReadFolderList(const char* pcPath, const char* pcPrefix,
                      const std::function<bool(const OSFolderRecord&)>& fnKeep);
int OS_GetFilePresenseFromTransactionXml(const char* pcPath, const char* pcItemPath, int iIsFolder,
                                         int* pPresence);
