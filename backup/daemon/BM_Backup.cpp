#include "BM_Backup.h"

#include "BM_Exclusions.h"
#include "BM_Merge.h"
#include "BM_MergeDates.h"
#include "CM_Globals.h"
#include "CM_Main.h"
#include "CM_Notice.h"
#include "OS_OpenFolder.h"
#include "OS_ShareMounter.h"
#include "Clock.h"
#include "TM_Timer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<int> iDestinationNotFound_g{0};
std::atomic<int> iDestPathNotValid_g{0};
std::atomic<int> iMacAddressFaild_g{0};
std::atomic<int> iTransXMLNotFound_g{0};
std::atomic<int> iNotEnoughSpaceAfterDiscard_g{0};
std::atomic<int> iSet_DiscardOldBackup_Status_g{0};
std::atomic<int> iOtherFailure_g{0};
std::atomic<int> iNothingToBackedUP{0};
std::atomic<int> iIncrBackupFailed_g{0};
std::atomic<int> iBkupFlagWithError_g{0};
std::atomic<int> iCheckFullBackup_g{1};
std::atomic<int> iVersionListFailed_g{0};

namespace {

constexpr int NETWORK_WAIT_MS = 15000;
// Copies of a file that was rewritten while it was read, before it is given up for this run.
constexpr int COPY_TRIES_WHEN_CHANGED = 4;

struct Request {
    char aDestURL[OS_PATH_SIZE];
    int iConnection;
};

// The entries of the newest version, their paths in one block of text with an open-addressed
// index: loading tens of thousands of entries costs a few allocations, not several per entry.
class PathSet
{
public:
    void add(std::string_view path, int64_t size, time_t modTime, time_t changeTime, char mark)
    {
        m_starts.push_back(m_text.size());
        m_text.append(path);
        m_sizes.push_back(size);
        m_times.push_back(modTime);
        m_changeTimes.push_back(changeTime);
        m_marks.push_back(mark);
    }
    // Builds the index; call once every path is in.
    void seal()
    {
        m_starts.push_back(m_text.size());
        size_t slots = 16;
        while (slots < 2 * count())
            slots *= 2;
        m_slots.assign(slots, 0);
        for (size_t i = 0; i < count(); ++i) {
            size_t at = std::hash<std::string_view>{}(at_index(i)) & (slots - 1);
            while (m_slots[at] != 0)
                at = (at + 1) & (slots - 1);
            m_slots[at] = i + 1;
        }
    }
    // Index + 1 of the path, 0 when the version does not list it.
    size_t find(std::string_view path) const
    {
        if (m_slots.empty())
            return 0;
        const size_t mask = m_slots.size() - 1;
        for (size_t at = std::hash<std::string_view>{}(path) & mask; m_slots[at] != 0;
             at = (at + 1) & mask)
            if (at_index(m_slots[at] - 1) == path)
                return m_slots[at];
        return 0;
    }
    bool contains(std::string_view path) const { return find(path) != 0; }
    size_t count() const { return m_starts.empty() ? 0 : m_starts.size() - 1; }
    std::string_view path(size_t i) const { return at_index(i); }
    int64_t size(size_t i) const { return m_sizes[i]; }
    time_t modTime(size_t i) const { return m_times[i]; }
    // 0 when the version's line records no change time.
    time_t changeTime(size_t i) const { return m_changeTimes[i]; }
    char mark(size_t i) const { return m_marks[i]; }
    void clear() { *this = PathSet(); }

private:
    std::string_view at_index(size_t i) const
    {
        return std::string_view(m_text).substr(m_starts[i], m_starts[i + 1] - m_starts[i]);
    }

    std::string m_text;
    std::vector<size_t> m_starts;   // where each path begins; one more marks the end
    std::vector<size_t> m_slots;    // index + 1 of a path, 0 for a free slot
    std::vector<int64_t> m_sizes;
    std::vector<time_t> m_times;
    std::vector<time_t> m_changeTimes;
    std::vector<char> m_marks;
};

// The walk's entries and their texts, handed out from large blocks and released together.
class NodeArena
{
public:
    // Throws std::bad_alloc when memory runs out.
    BkupFileNode* node()
    {
        if (m_nodesLeft == 0) {
            m_nodeBlocks.push_back(std::make_unique_for_overwrite<BkupFileNode[]>(kNodesPerBlock));
            m_nodesLeft = kNodesPerBlock;
        }
        return &m_nodeBlocks.back()[kNodesPerBlock - m_nodesLeft--];
    }
    char* text(size_t size)
    {
        if (size > m_textLeft) {
            const size_t block = std::max(size, kTextPerBlock);
            m_textBlocks.push_back(std::make_unique_for_overwrite<char[]>(block));
            m_textNext = m_textBlocks.back().get();
            m_textLeft = block;
        }
        char* out = m_textNext;
        m_textNext += size;
        m_textLeft -= size;
        return out;
    }
    void clear() { *this = NodeArena(); }

private:
    static constexpr size_t kNodesPerBlock = 4096;
    static constexpr size_t kTextPerBlock = size_t(1) << 18;
    std::vector<std::unique_ptr<BkupFileNode[]>> m_nodeBlocks;
    size_t m_nodesLeft = 0;
    std::vector<std::unique_ptr<char[]>> m_textBlocks;
    char* m_textNext = nullptr;
    size_t m_textLeft = 0;
};

// Everything of one run; owned by the run thread (the progress callback reads it on that thread).
struct BackupRun {
    std::string destURL;
    std::string destPath;        // local path of the destination
    int mounted = 0;
    sUserBackupOptions options{};
    BM_Exclusions exclusions;
    std::string versionFolder;
    std::string versionName;
    std::string versionURL;
    std::string mac;
    sDateofBackup date{-1, -1, -1, -1};
    sTimeofBackup time{-1, -1, -1, -1};
    stDiskInfo* disks = nullptr;
    BkupFileNode* head = nullptr;
    BkupFileNode* tail = nullptr;
    int nodes = 0;
    NodeArena arena;             // owns the nodes from head to tail
    std::string volumesRoot;     // with its trailing slash; set by the walk
    PathSet previous;
    std::string previousFile;    // transaction file of the newest version (incremental)
    std::string previousURL;     // and its URL
    // While the previous list loads beside the walk, entries are listed as new; their marks
    // are set once it has loaded.
    bool marksLater = false;
    std::vector<std::string> goneURLs;   // versions whose folder is missing (leave on success)
    std::vector<std::string> unreadable; // folders the walk could not read (full paths)
    std::vector<OSFolderRecord> folders; // every folder the walk saw, for the version's list
    std::vector<std::string> madeFolders;// folders made in the version folder, top down
    time_t compareTime = 0;
    time_t walkTime = 0;         // the clock when the walk began
    int64_t totalToCopy = 0;
    int64_t stillToCopy = 0;
    int64_t onePercent = 0;
    int64_t accumulator = 0;
    int64_t volumeListed = 0;
    int64_t volumeToCopy = 0;
    int discards = 0;
    int folded = 0;           // old versions the discards of this run folded into later ones
    bool inDiscardList = false;
    bool outOfMemory = false;
    // The version's lists are written: the version is whole, and a stop that comes now no
    // longer takes it away.
    bool finished = false;
};

BackupRun* g_run = nullptr;   // the current run, for the copier's progress callback

bool is_network_error(int e)
{
    switch (e) {
    case ENXIO:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOTCONN:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ESTALE:       // a CIFS share that went away
    case ECONNRESET:
        return true;
    default:
        return false;
    }
}

std::string volumes_root()
{
    char buf[OS_PATH_SIZE];
    return OS_GetVolumesRoot(buf, sizeof buf) == 0 ? std::string(buf) : std::string();
}

std::string parent_of(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return (slash == std::string::npos || slash == 0) ? std::string("/") : path.substr(0, slash);
}

std::string trimmed(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

void fill_now(sDateofBackup& date, sTimeofBackup& time)
{
    const time_t now = Clock::current().wallSeconds();
    struct tm t {};
    localtime_r(&now, &t);
    date = {t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_wday};
    time = {t.tm_hour, t.tm_min, t.tm_sec, 0};
}

void free_nodes(BackupRun& run)
{
    run.arena.clear();
    run.head = run.tail = nullptr;
    run.nodes = 0;
    for (stDiskInfo* d = run.disks; d;) {
        stDiskInfo* next = d->pNext;
        OS_FreeMemory(d);
        d = next;
    }
    run.disks = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Disk-full handshake
// ---------------------------------------------------------------------------------------------

// The URLs of the versions of the running version's set, oldest first.
std::vector<std::string> set_versions(const BackupRun& run)
{
    std::vector<std::string> urls;
    sGetVerDetails* list = nullptr;
    int count = 0;
    std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
    const std::string filter = parent_of(run.versionFolder);
    if (OS_GetVersionList(filter.c_str(), 0, &list, &count) == 0)
        for (int i = 0; i < count; ++i)
            urls.emplace_back(list[i].pcURL ? list[i].pcURL : "");
    OS_FreeMemory(list);
    return urls;
}

// Names in the log the versions a discard folded: those listed before and not after, each with
// the version that took its files. How many there were.
int log_folded(const std::vector<std::string>& before, const std::vector<std::string>& after)
{
    int folded = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        if (std::find(after.begin(), after.end(), before[i]) != after.end())
            continue;
        const std::string* into = nullptr;
        for (size_t j = i + 1; j < before.size() && !into; ++j)
            if (std::find(after.begin(), after.end(), before[j]) != after.end())
                into = &before[j];
        CM_Diag("Discarded the old version %s to make room: its files now belong to %s",
                before[i].c_str(), into ? into->c_str() : "no version");
        ++folded;
    }
    return folded;
}

// Asks (once a run) whether old versions may go and discards once when they may. 0 when room
// may have been made (retry the failed step); -1 ends the run part.
int disk_full(BackupRun& run, bool atFolderCreation)
{
    int listed = 0;
    {
        sGetVerDetails* list = nullptr;
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        const std::string filter = parent_of(run.versionFolder);
        if (OS_GetDiscardVersionList(atFolderCreation ? filter.c_str() : nullptr, 0, &list,
                                     &listed)
            != 0)
            listed = 0;
        OS_FreeMemory(list);
    }
    const bool incremental = iCheckFullBackup_g.load() == 0;
    const int needed = atFolderCreation ? 1 : 2;
    const bool asked = BM_DiscardOldBkup_g.load() == -1 && (incremental || listed >= needed);
    if (asked)
        CM_AskDiscardQuestion();
    if (BM_DiscardOldBkup_g.load() == 1) {
        iNotEnoughSpaceAfterDiscard_g.store(0);
        const std::vector<std::string> before = set_versions(run);
        if (DiscardOldBackup(run.versionFolder.c_str()) == 0) {
            ++run.discards;
            run.folded += log_folded(before, set_versions(run));
            return 0;
        }
        // Too few versions left to fold is "not enough space", not a failed discard.
        if (!iNotEnoughSpaceAfterDiscard_g.load())
            iSet_DiscardOldBackup_Status_g.store(1);
        else if (run.folded > 0)
            CM_Diag("The destination is full: %d old versions were discarded and the version "
                    "still does not fit (the first and the newest versions are always kept)",
                    run.folded);
        else
            CM_Diag("The destination is full and holds too few old versions to discard: the "
                    "version does not fit");
        return -1;
    }
    iNotEnoughSpaceAfterDiscard_g.store(1);
    if (SCD_IsAbort.load())
        CM_Diag("The destination is full: the run was stopped before the question was "
                "answered; old versions were kept");
    else if (asked || BM_DiscardOldBkup_g.load() == 0)
        CM_Diag("The destination is full: old versions were kept (the answer was to keep them)");
    else
        CM_Diag("The destination is full and holds no old version to discard: the version does "
                "not fit");
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Version folder
// ---------------------------------------------------------------------------------------------

struct VersionArray {
    sGetVerDetails* items = nullptr;
    int count = 0;
    ~VersionArray() { OS_FreeMemory(items); }
};

bool names_folder(const VersionArray& list, const std::string& folder)
{
    for (int i = 0; i < list.count; ++i) {
        char path[OS_PATH_SIZE];
        if (list.items[i].pcURL && OS_GetPathFromURL(list.items[i].pcURL, path, nullptr) == 0
            && trimmed(path) == folder)
            return true;
    }
    return false;
}

// Whether two URLs name the same place (canonical forms, any case, without a final "/").
bool same_url(const char* a, const std::string& b)
{
    char ca[OS_PATH_SIZE], cb[OS_PATH_SIZE];
    if (!a || OS_CanonicalURL(a, ca) != 0 || OS_CanonicalURL(b.c_str(), cb) != 0)
        return false;
    const std::string x = trimmed(ca), y = trimmed(cb);
    return x.size() == y.size() && strncasecmp(x.c_str(), y.c_str(), x.size()) == 0;
}

// Whether a record's URL lies below the prefix (canonical forms, any case).
bool url_starts_with(const char* url, const std::string& prefix)
{
    char canonical[OS_PATH_SIZE], cp[OS_PATH_SIZE];
    if (!url || OS_CanonicalURL(url, canonical) != 0 || OS_CanonicalURL(prefix.c_str(), cp) != 0)
        return false;
    const size_t n = std::strlen(cp);
    return std::strlen(canonical) > n && strncasecmp(canonical, cp, n) == 0;
}

// Whether two paths name the same folder (by identity when both are there).
bool same_folder_path(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0)
        return trimmed(a) == trimmed(b);
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether a folder holds nothing (or cannot be read).
bool folder_is_empty(const std::string& path)
{
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return true;
    bool empty = true;
    while (dirent* e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    closedir(dir);
    return empty;
}

// The set's folder holds every user's files: only its owner (root for the system's daemon) may
// enter it. A file system that keeps no modes (a share) is left as it is. Always true.
bool keep_set_private(const std::string& folder)
{
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return true;
    if (geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0))
        (void)lchown(folder.c_str(), 0, 0);
    if ((st.st_mode & 07777) != 0700)
        (void)chmod(folder.c_str(), 0700);
    return true;
}

// Whether the run may write at path (see OS_CheckWritePlace); a refusal is logged and kept as
// the run's reason, and the run ends "the destination could not be used".
bool safe_place(const std::string& path)
{
    char why[OS_PATH_SIZE];
    if (OS_CheckWritePlace(path.c_str(), why, sizeof why) == 0)
        return true;
    CM_Diag("The backup is not written to %s: %s", path.c_str(), why);
    const std::string reason = std::string(why)
        + " (the backup is written only where no other user can change the folders on the way: "
          "make them root's, not writable by others, or choose another destination)";
    if (OS_SetLastRunReason(reason.c_str()) != 0)
        CM_Diag("The reason could not be kept in the catalogue");
    iDestPathNotValid_g.store(1);
    return false;
}

// Decides full or incremental and creates the run's version folder.
int BM_CheckForFullBackup(BackupRun& run)
{
    char pattern[OS_PATH_SIZE];
    const std::string localBackup = run.destPath + "/Local Backup";
    if (OS_GetURLFromPath(localBackup.c_str(), pattern) != 0) {
        iDestPathNotValid_g.store(1);
        iDestinationNotFound_g.store(1);
        return -1;
    }

    // This computer's set: the MAC address the catalogue holds, else the one read now. A
    // catalogue that lost its version list (or a new one on the same disk) first takes the
    // set's history from the set's own list.
    char setMac[OS_MAC_TEXT_SIZE] = "";
    CM_CopyMacAddress(setMac);
    if (!setMac[0] && OS_GetMacAddress(setMac) != 0)
        setMac[0] = '\0';
    // Nothing of the set is read or written before its place is known to be the destination's
    // own: reached from "/" without a link, through folders no other user can change (else
    // whoever could would steer where this daemon writes).
    if (!safe_place(setMac[0] ? localBackup + "/" + setMac : localBackup))
        return -1;
    if (setMac[0]) {
        const std::string set = localBackup + "/" + setMac;
        BM_RecoverSet(set.c_str());   // a merge or discard cut off is finished first
        std::vector<std::string> adopted, removed;
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        if (OS_MergeSetVersionList(set.c_str()) < 0)
            CM_Diag("The version list could not be read to take in %s's own", set.c_str());
        // Finished versions that no list names join the history; folders of runs cut off
        // before they were recorded go.
        if (OS_AdoptUnlistedVersions(set.c_str(), &adopted, &removed) != 0)
            CM_Diag("The folders of %s could not all be put in step with the lists", set.c_str());
        for (const std::string& url : adopted)
            CM_Diag("%s: a finished version that no list named joined the version list",
                    url.c_str());
        for (const std::string& folder : removed)
            CM_Diag("%s: a run that never finished left it; it was removed", folder.c_str());
    }

    VersionArray versions;
    {
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        if (OS_GetVersionList(nullptr, 0, &versions.items, &versions.count) != 0) {
            OS_FreeMemory(versions.items);
            versions.items = nullptr;
            usleep(500000);
            if (OS_GetVersionList(nullptr, 0, &versions.items, &versions.count) != 0) {
                CM_Diag("Version list could not be read");
                iVersionListFailed_g.store(1);
                return -1;
            }
        }
    }
    // The user's word, taken once: the destination chosen since the last run.
    char chosen[OS_PATH_SIZE] = "";
    const bool chosenAgain = OS_TakeDestinationChosen(chosen) == 0 && same_url(chosen, run.destURL);
    // The versions of this destination, with their set folders and whether their folders are
    // there. A version whose folder is missing while others of its set are there was deleted:
    // its record leaves the list. When none is there, the disk that holds them is away (not
    // mounted, an empty mount point): nothing is written, above all no new chain of versions.
    const std::string setURLPrefix = std::string(pattern) + "/";
    const std::string runSet = setMac[0] ? localBackup + "/" + setMac : std::string();
    const int nv = versions.count > 0 ? versions.count : 0;
    std::vector<int> listed(size_t(nv) + 1, 0), present(size_t(nv) + 1, 0);
    std::vector<std::string> sets(size_t(nv) + 1);
    std::vector<std::string> setsThere;
    bool anyListed = false;
    for (int i = 0; i < nv; ++i) {
        const sGetVerDetails& v = versions.items[i];
        if (!url_starts_with(v.pcURL, setURLPrefix))
            continue;
        listed[i] = 1;
        anyListed = true;
        char path[OS_PATH_SIZE];
        if (OS_GetPathFromURL(v.pcURL, path, nullptr) != 0)
            continue;
        sets[i] = parent_of(trimmed(path));
        if (OS_IsFilePresent(path) == 0) {
            present[i] = 1;
            if (std::find(setsThere.begin(), setsThere.end(), sets[i]) == setsThere.end())
                setsThere.push_back(sets[i]);
        }
    }
    if (anyListed && setsThere.empty()) {
        // Say what is wrong: a set folder deleted by hand is not a disk that is away.
        std::string missing;
        for (int i = 0; i < nv && missing.empty(); ++i)
            if (listed[i] && !sets[i].empty())
                missing = sets[i];
        const bool lostSet = !missing.empty() && OS_IsFilePresent(localBackup.c_str()) == 0
            && OS_IsFilePresent(missing.c_str()) != 0;
        // An empty destination folder is what a disk that is not mounted leaves: no word of the
        // user starts a new set on its mount point.
        if (!chosenAgain || (!lostSet && folder_is_empty(run.destPath))) {
            if (lostSet)
                CM_Diag("The backup set folder %s is missing: nothing is written (choose the "
                        "destination again to start a new set there)", missing.c_str());
            else
                CM_Diag("No version of %s is there (is the backup disk mounted?): nothing is "
                        "written", run.destPath.c_str());
            iDestinationNotFound_g.store(1);
            return -1;
        }
        // A deliberate choice of this destination: its versions are gone, a new set starts.
        CM_Diag("No version of %s is there and the destination was chosen again: a new set "
                "starts there", run.destPath.c_str());
        for (int i = 0; i < nv; ++i)
            if (listed[i])
                run.goneURLs.emplace_back(versions.items[i].pcURL);
    }
    int newest = -1;
    bool anyGone = !run.goneURLs.empty();
    std::string firstMacFolder;
    for (int i = 0; i < nv; ++i) {
        if (!listed[i])
            continue;
        if (present[i]) {
            if (firstMacFolder.empty())
                firstMacFolder = sets[i];
            // The base of an incremental run lies in the run's own set on this destination, so
            // that every version restores from its own destination alone.
            if (runSet.empty() || same_folder_path(sets[i], runSet))
                newest = i;
        } else if (!sets[i].empty()
                   && std::find(setsThere.begin(), setsThere.end(), sets[i]) != setsThere.end()) {
            anyGone = true;
            run.goneURLs.emplace_back(versions.items[i].pcURL);
        }
    }
    // A missing folder may have held the only copy of files that later versions list as
    // unchanged: the run is full. The records leave the list only once the full run has
    // completed, so a run that fails leaves the next one full as well.
    if (anyGone)
        CM_Diag("Versions with missing folders: the run copies everything");
    // The newest version is the base of an incremental run (without it the run is full); a
    // full run still keeps its lines for the entries it cannot copy or read.
    bool incremental = false;
    if (newest >= 0) {
        const sGetVerDetails& v = versions.items[newest];
        char path[OS_PATH_SIZE];
        OS_GetPathFromURL(v.pcURL, path, nullptr);
        run.previousFile = trimmed(path) + "/" + OS_TRANSACTION_FILE;
        run.previousURL = v.pcURL;
        run.compareTime = BM_VersionTime(v.stDate, v.stTime);
        incremental = !anyGone;
        // A clock that went back would make every change look older than the newest version.
        if (incremental && Clock::current().wallSeconds() < run.compareTime) {
            CM_Diag("The clock is behind the newest version: the run copies everything");
            incremental = false;
        }
    }

    // The folders of the set's earlier runs that never completed go before this run asks
    // anything: a failed run's folder is never an old version that a full disk keeps.
    if (!runSet.empty() && OS_IsFilePresent(runSet.c_str()) == 0) {
        int removed = 0;
        if (BM_RemoveFailedRuns(runSet.c_str(), &removed) != 0)
            CM_Diag("A folder of a run that did not complete could not be removed from %s",
                    runSet.c_str());
        if (removed > 0)
            CM_Diag("Removed %d folder%s of runs that did not complete from %s", removed,
                    removed == 1 ? "" : "s", runSet.c_str());
    }

    fill_now(run.date, run.time);
    char name[64];
    std::snprintf(name, sizeof name, "%02d_%02d_%d_%02d_%02d", run.date.iMonth, run.date.iDay,
                  run.date.iYear, run.time.iHour, run.time.iMinute);

    VersionArray discards;
    {
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        if (OS_GetDiscardVersionList(firstMacFolder.empty() ? nullptr : firstMacFolder.c_str(), 0,
                                     &discards.items, &discards.count)
            != 0) {
            CM_Diag("Discard list could not be read");
            iVersionListFailed_g.store(1);
            return -1;
        }
    }

    iCheckFullBackup_g.store(incremental ? 0 : 1);
    char mac[OS_MAC_TEXT_SIZE] = "";
    CM_CopyMacAddress(mac);
    if (!incremental || !mac[0]) {
        if (OS_GetMacAddress(mac) != 0) {
            iMacAddressFaild_g.store(1);
            std::fputs("Get Mac Address Failed\n", stderr);
            return -1;
        }
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        OS_SetMacAddressToDB(mac);
        CM_SetMacAddress(mac);
    }
    run.mac = mac;

    if (run.destPath.empty() || run.destPath == "0" || run.destPath.size() >= OS_PATH_SIZE
        || std::strlen(name) + run.destPath.size() + run.mac.size() + 12 + 3 > 1024) {
        iDestPathNotValid_g.store(1);
        iDestinationNotFound_g.store(1);
        CM_Diag("Destination %s cannot hold a version", run.destPath.c_str());
        return -1;
    }
    const std::string macFolder = localBackup + "/" + run.mac;
    std::string folder = macFolder + "/" + name;
    // Same Mac, same minute: the seconds go into the name, then a counter, so that no two runs
    // ever share a folder.
    if (names_folder(versions, folder) || names_folder(discards, folder)
        || OS_IsFilePresent(folder.c_str()) == 0) {
        char more[80];
        std::snprintf(more, sizeof more, "%s_%02d", name, run.time.iSecond);
        std::string candidate = more;
        for (int n = 2; names_folder(versions, macFolder + "/" + candidate)
                        || names_folder(discards, macFolder + "/" + candidate)
                        || OS_IsFilePresent((macFolder + "/" + candidate).c_str()) == 0;
             ++n) {
            char counted[96];
            std::snprintf(counted, sizeof counted, "%s_%d", more, n);
            candidate = counted;
        }
        std::snprintf(name, sizeof name, "%s", candidate.c_str());
        folder = macFolder + "/" + name;
    }
    run.versionFolder = folder;
    run.versionName = name;

    for (;;) {
        // Made here, exclusively: a folder that is already there is never taken over.
        if (OS_CreateFolderPathMode(macFolder.c_str(), 0700, nullptr) == 0
            && keep_set_private(macFolder) && mkdir(folder.c_str(), 0755) == 0) {
            if (!safe_place(folder)) {
                run.totalToCopy = run.stillToCopy = 0;
                return -1;
            }
            char url[OS_PATH_SIZE];
            if (OS_GetURLFromPath(folder.c_str(), url) != 0) {
                iDestinationNotFound_g.store(1);
                return -1;
            }
            run.versionURL = url;
            return 0;
        }
        const int e = errno;
        if (e == ENOSPC && disk_full(run, true) == 0)
            continue;
        CM_Diag("Version folder %s could not be made: %s", folder.c_str(), std::strerror(e));
        if (e != ENOSPC)
            iDestPathNotValid_g.store(1);
        run.totalToCopy = run.stillToCopy = 0;
        OS_RemoveDirectory(folder.c_str());
        iDestinationNotFound_g.store(1);
        return -1;
    }
}

// ---------------------------------------------------------------------------------------------
// Walk
// ---------------------------------------------------------------------------------------------

// A walked path as the previous list names it: below the volumes folder, without a final "/".
std::string_view previous_key(const BackupRun& run, std::string_view path)
{
    if (path.compare(0, run.volumesRoot.size(), run.volumesRoot) == 0)
        path.remove_prefix(run.volumesRoot.size());
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

// Whether a listed entry changed since the newest version began. Times have whole seconds: a
// change in the very second the newest version started may not be in it, so that second counts
// as changed. An entry whose size or modification time is not the one the newest version
// recorded changed too, whatever the clock says (a clock set back makes new times look old).
bool is_changed(const BackupRun& run, size_t base, int64_t size, time_t modTime,
                time_t changeTime)
{
    const size_t i = base - 1;
    if (run.previous.size(i) != size || run.previous.modTime(i) != modTime)
        return true;
    const time_t recorded = run.previous.changeTime(i);
    if (recorded != 0 && recorded != changeTime)
        return true;
    // Size and times as recorded: unchanged, whatever the clock says of them (a camera's
    // clock ahead gives times in the future), unless the change time falls in the seconds since
    // the newest version began, when a change may have come after its copy in the same second.
    return changeTime >= run.compareTime && changeTime <= run.walkTime;
}

int BM_AddFileToList(BackupRun& run, const std::string& path, const OSFindFileData& found,
                     bool link, bool package)
{
    bool changed = true;
    if (!run.marksLater && iCheckFullBackup_g.load() == 0) {
        if (const size_t base = run.previous.find(previous_key(run, path)))
            changed = is_changed(run, base, found.llSize, found.stStat.st_mtime,
                                 found.stStat.st_ctime);
    }
    BkupFileNode* node = nullptr;
    char* text = nullptr;
    try {
        node = run.arena.node();
        text = run.arena.text(path.size() + 2);
    } catch (const std::bad_alloc&) {
        run.outOfMemory = true;
        CM_Diag("Out of memory listing %s", path.c_str());
        return -1;
    }
    std::memset(static_cast<void*>(node), 0, sizeof *node);
    const bool whole = link || package;
    text[0] = changed ? (whole ? OS_MARK_COPIED_WHOLE : OS_MARK_COPIED)
                      : (whole ? OS_MARK_UNCHANGED_WHOLE : OS_MARK_UNCHANGED);
    std::memcpy(text + 1, path.c_str(), path.size() + 1);
    node->pcMarkAndPath = text;
    node->stModTime = found.stModTime;
    node->tModTime = found.stStat.st_mtime;
    node->tChangeTime = found.stStat.st_ctime;
    node->llSize = found.llSize;
    node->cIsLink = link ? 1 : 0;
    node->cIsPackage = package ? 1 : 0;
    if (run.tail)
        run.tail->pNext = node;
    else
        run.head = node;
    run.tail = node;
    ++run.nodes;
    run.volumeListed += node->llSize;
    if (changed && !run.marksLater)
        run.volumeToCopy += node->llSize;
    return 0;
}

// Sets the marks of a walk listed before the previous list had loaded, and the bytes to copy.
void set_later_marks(BackupRun& run)
{
    const bool incremental = iCheckFullBackup_g.load() == 0;
    for (BkupFileNode* n = run.head; n; n = n->pNext) {
        const size_t base =
            incremental ? run.previous.find(previous_key(run, n->pcMarkAndPath + 1)) : 0;
        const bool changed =
            base == 0 || is_changed(run, base, n->llSize, n->tModTime, n->tChangeTime);
        const bool whole = n->cIsLink || n->cIsPackage;
        n->pcMarkAndPath[0] = changed ? (whole ? OS_MARK_COPIED_WHOLE : OS_MARK_COPIED)
                                      : (whole ? OS_MARK_UNCHANGED_WHOLE : OS_MARK_UNCHANGED);
        if (changed)
            run.totalToCopy += n->llSize;
    }
    run.marksLater = false;
}

// Records a folder of the walk: the version's folder list keeps its mode, owner and time.
int add_folder(BackupRun& run, const std::string& path, const struct stat& st)
{
    try {
        run.folders.push_back(OSFolderRecord{std::string(previous_key(run, path)),
                                             mode_t(st.st_mode & 07777), st.st_uid, st.st_gid,
                                             st.st_mtim});
    } catch (const std::bad_alloc&) {
        run.outOfMemory = true;
        CM_Diag("Out of memory listing %s", path.c_str());
        return -1;
    }
    return 0;
}

// Walks one folder tree depth first, appending entries.
int BM_FindAndGetList(BackupRun& run, const std::string& folder)
{
    OSFindFileData& w = objTOSFindFileData;
    std::string dir = folder;
    if (dir != "/" && dir.back() != '/')
        dir.push_back('/');
    // The walker's position in the parent is kept aside while this folder is read.
    DIR* savedDir = w.pDir;
    char* savedFolder = w.pcFolderPath;
    std::vector<char> buf(dir.begin(), dir.end());
    buf.push_back('\0');
    w.pDir = nullptr;
    w.pcFolderPath = buf.data();

    int result = 0;
    bool first = true;
    // A folder on another device than this one is a mount point: a runtime or virtual file
    // system mounted there is never walked.
    struct stat here {};
    const bool knowDevice = stat(dir.c_str(), &here) == 0;
    for (;;) {
        if (SCD_IsAbort.load() || run.outOfMemory) {
            result = -1;
            break;
        }
        if (OS_FindFile(&w) != 0) {
            const int e = errno;
            if (first && (e == EACCES || e == EPERM)) {
                // Left as the newest version has it, and the run says it is not complete.
                CM_Diag("Folder %s could not be read (%s): its earlier copies stay in the version",
                        dir.c_str(), std::strerror(e));
                run.unreadable.push_back(trimmed(dir));
                iBkupFlagWithError_g.store(1);
            } else if (first && (e == EEXIST || e == ENOTDIR)) {
                CM_Diag("Folder %s skipped: %s", dir.c_str(), std::strerror(e));
            } else if (e != 0) {
                result = -1;
            }
            break;
        }
        first = false;
        const char* entry = w.aFileName;
        if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0)
            continue;
        const std::string path = dir + entry;
        if (BM_Exclusions::isSystemItem(path, entry))
            continue;
        // Every path the file system lets a program reach is backed up; a deeper one is named.
        if (path.size() >= size_t(PATH_MAX)) {
            CM_Diag("%s is not backed up: its path is longer than the system allows (%d bytes)",
                    path.c_str(), PATH_MAX - 1);
            iBkupFlagWithError_g.store(1);
            continue;
        }
        if (w.iType == OS_TYPE_FOLDER || w.iType == OS_TYPE_LINK) {
            const BM_Exclusions::Reason why =
                run.exclusions.reason(path, w.iType == OS_TYPE_FOLDER);
            if (why == BM_Exclusions::FileSystem && run.exclusions.holdsHome(path)) {
                CM_Diag("%s holds a home folder on a file system the backup does not read; it is "
                        "not backed up", path.c_str());
                iBkupFlagWithError_g.store(1);
            }
            if (why != BM_Exclusions::Kept)
                continue;
            if (w.iType == OS_TYPE_FOLDER && knowDevice && w.stStat.st_dev != here.st_dev
                && BM_Exclusions::isRuntimeFileSystem(path))
                continue;
            if (w.iType == OS_TYPE_LINK) {
                if (BM_AddFileToList(run, path, w, true, false) != 0) {
                    result = -1;
                    break;
                }
                continue;
            }
            if (add_folder(run, path, w.stStat) != 0 || BM_FindAndGetList(run, path) != 0) {
                result = -1;
                break;
            }
            continue;
        }
        if (BM_AddFileToList(run, path, w, false, w.iType == OS_TYPE_PACKAGE) != 0) {
            result = -1;
            break;
        }
    }
    if (w.pDir)
        closedir(w.pDir);
    w.pDir = savedDir;
    w.pcFolderPath = savedFolder;
    return result;
}

int load_previous(BackupRun& run)
{
    std::lock_guard<std::mutex> lock(stTransaction_Doc_g);
    run.previous.clear();
    try {
        if (OS_ReadTransactionEntries(run.previousFile.c_str(), nullptr,
                                      [&run](const TransactionEntry& e) {
                                          std::string_view rel(e.aMarkAndPath[0] ? e.aMarkAndPath + 1
                                                                                 : "");
                                          while (!rel.empty() && rel.back() == '/')
                                              rel.remove_suffix(1);
                                          run.previous.add(rel, e.llSize, e.tTime,
                                                           e.tChangeTime, e.aMarkAndPath[0]);
                                          return !SCD_IsAbort.load();
                                      })
            != 0) {
            run.previous.clear();
            return -1;
        }
        run.previous.seal();
    } catch (const std::bad_alloc&) {
        run.previous.clear();
        return -1;
    }
    return 0;
}

int add_disk(BackupRun& run, const char* name, int64_t bytes)
{
    auto* d = static_cast<stDiskInfo*>(OS_AllocMemoryByType(sizeof(stDiskInfo), MEM_TYPE_PLAIN, 1));
    if (!d)
        return -1;
    std::memset(static_cast<void*>(d), 0, sizeof *d);
    d->cMark = 'R';
    std::snprintf(d->aVolumeName, sizeof d->aVolumeName, "%s", name);
    d->llBytes = bytes;
    stDiskInfo** at = &run.disks;
    while (*at)
        at = &(*at)->pNext;
    *at = d;
    return 0;
}

// Loads the previous list on a thread of its own while the walk runs: the walk waits on the
// disk, the load on the processor and its pauses. Joined before the walk's result is used.
class PreviousLoader
{
public:
    explicit PreviousLoader(BackupRun& run) : m_run(run)
    {
        if (run.previousFile.empty())
            return;
        m_loading = true;
        try {
            m_thread = std::thread([this] { m_result = load_previous(m_run); });
            run.marksLater = true;
        } catch (const std::system_error&) {
            m_result = load_previous(run);
        }
    }
    ~PreviousLoader() { finish(); }

    // Waits for the load; an unreadable base would fail every later run, so this one copies
    // everything instead.
    void finish()
    {
        if (m_thread.joinable())
            m_thread.join();
        if (!m_loading)
            return;
        m_loading = false;
        if (m_result != 0) {
            CM_Diag("Transaction file %s unreadable; the run copies everything",
                    m_run.previousFile.c_str());
            iCheckFullBackup_g.store(1);
            m_run.previous.clear();
        }
    }

private:
    BackupRun& m_run;
    std::thread m_thread;
    int m_result = 0;
    bool m_loading = false;
};

// The entries below the folders the walk could not read stay as the newest version listed
// them: each line resolves to its last stored copy. So do their folders.
int keep_unreadable(BackupRun& run)
{
    if (run.unreadable.empty() || run.previous.count() == 0)
        return 0;
    std::vector<std::string> prefixes;
    for (const std::string& folder : run.unreadable)
        prefixes.push_back(std::string(previous_key(run, folder)) + "/");
    auto below = [&prefixes](std::string_view path) {
        for (const std::string& p : prefixes)
            if (path.size() > p.size() && path.compare(0, p.size(), p) == 0)
                return true;
        return false;
    };
    try {
        for (size_t i = 0; i < run.previous.count(); ++i) {
            const std::string_view rel = run.previous.path(i);
            if (!below(rel))
                continue;
            const char base = run.previous.mark(i);
            const bool whole = base == OS_MARK_COPIED_WHOLE || base == OS_MARK_UNCHANGED_WHOLE;
            BkupFileNode* node = run.arena.node();
            char* text = run.arena.text(run.volumesRoot.size() + rel.size() + 2);
            std::memset(static_cast<void*>(node), 0, sizeof *node);
            text[0] = whole ? OS_MARK_UNCHANGED_WHOLE : OS_MARK_UNCHANGED;
            std::memcpy(text + 1, run.volumesRoot.data(), run.volumesRoot.size());
            std::memcpy(text + 1 + run.volumesRoot.size(), rel.data(), rel.size());
            text[1 + run.volumesRoot.size() + rel.size()] = '\0';
            node->pcMarkAndPath = text;
            node->tModTime = run.previous.modTime(i);
            node->tChangeTime = run.previous.changeTime(i);
            node->llSize = run.previous.size(i);
            node->cIsLink = whole ? 1 : 0;
            (run.tail ? run.tail->pNext : run.head) = node;
            run.tail = node;
            ++run.nodes;
        }
    } catch (const std::bad_alloc&) {
        run.outOfMemory = true;
        CM_Diag("Out of memory keeping the entries of unreadable folders");
        return -1;
    }
    // Their folders, as the newest version's folder list has them.
    const std::string previousFolders =
        parent_of(run.previousFile) + "/" + OS_FOLDER_LIST_FILE;
    for (const std::string& prefix : prefixes) {
        if (OS_ReadFolderList(previousFolders.c_str(), prefix.c_str(),
                              [&run](const OSFolderRecord& r) {
                                  run.folders.push_back(r);
                                  return true;
                              })
            != 0)
            CM_Diag("The folders below %s keep no modes: the newest version's folder list could "
                    "not be read", prefix.c_str());
    }
    return 0;
}

int walk_volumes(BackupRun& run)
{
    const std::string root = volumes_root();
    run.volumesRoot = root + "/";
    run.walkTime = Clock::current().wallSeconds();
    PreviousLoader loader(run);
    if (!run.marksLater)
        loader.finish();
    DIR* dir = opendir(root.c_str());
    if (!dir)
        return -1;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    closedir(dir);

    std::vector<std::pair<dev_t, ino_t>> walked;
    for (const std::string& name : names) {
        const std::string volume = root + "/" + name;
        if (!BM_Exclusions::isWalkableVolume(volume))
            continue;
        // Two entries that lead to one volume (the boot volume's under two names): walked once.
        struct stat where;
        if (stat(volume.c_str(), &where) != 0)
            continue;
        const std::pair<dev_t, ino_t> id{where.st_dev, where.st_ino};
        if (std::find(walked.begin(), walked.end(), id) != walked.end())
            continue;
        walked.push_back(id);
        run.volumeListed = 0;
        run.volumeToCopy = 0;
        if (!run.exclusions.inExclusionList(volume)) {
            if (add_folder(run, volume, where) != 0 || BM_FindAndGetList(run, volume) != 0
                || SCD_IsAbort.load())
                return -1;
        }
        if (add_disk(run, name.c_str(), run.volumeListed) != 0)
            return -1;
        run.totalToCopy += run.volumeToCopy;
    }
    loader.finish();
    if (SCD_IsAbort.load())
        return -1;
    if (run.marksLater)
        set_later_marks(run);
    if (keep_unreadable(run) != 0)
        return -1;
    run.stillToCopy = run.totalToCopy;
    run.onePercent = run.totalToCopy / 100;
    BM_SendNotice(120, 0);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Copy
// ---------------------------------------------------------------------------------------------

void BM_BackupUpdateProgress(int32_t bytes)
{
    BackupRun* run = g_run;
    if (!run)
        return;
    int percent = iCount_g.load();
    if (percent == -1)
        percent = 0;
    run->accumulator += bytes;
    if (run->accumulator >= run->onePercent) {
        if (run->onePercent == 0) {
            percent += 100;
        } else {
            percent += static_cast<int>(run->accumulator / run->onePercent);
            run->accumulator %= run->onePercent;
        }
        if (percent > 100)
            percent = 100;
    }
    iCount_g.store(percent);
    const int64_t left = run->totalToCopy - static_cast<int64_t>(percent) * run->onePercent;
    if (SCD_IsAbort.load())
        BM_SendNotice(104, 0, left, run->totalToCopy);
    else if (percent != 0)
        BM_QueueNotice(120, percent, left, run->totalToCopy);
}

// An entry that could not be copied keeps the newest version's line, which resolves to its last
// stored copy (a new entry has none and is left out). The run ends with errors either way.
void keep_last_copy(BackupRun& run, BkupFileNode* n)
{
    const size_t base = run.previous.find(previous_key(run, n->pcMarkAndPath + 1));
    if (base == 0)
        return;
    const char mark = run.previous.mark(base - 1);
    const bool whole = mark == OS_MARK_COPIED_WHOLE || mark == OS_MARK_UNCHANGED_WHOLE;
    n->pcMarkAndPath[0] = whole ? OS_MARK_UNCHANGED_WHOLE : OS_MARK_UNCHANGED;
    n->llSize = run.previous.size(base - 1);
    n->tModTime = run.previous.modTime(base - 1);
    n->tChangeTime = run.previous.changeTime(base - 1);
    n->iCopied = 1;
}

// Gives the folders this run made in the version folder the mode, owner and time of their
// source folder, deepest first. A folder the walk has no record of stays owner-only.
void set_folder_attributes(BackupRun& run)
{
    if (run.madeFolders.empty())
        return;
    std::unordered_map<std::string_view, const OSFolderRecord*> byPath;
    byPath.reserve(run.folders.size() * 2 + 1);
    for (const OSFolderRecord& r : run.folders)
        byPath.emplace(r.path, &r);
    std::vector<std::string>& made = run.madeFolders;
    std::stable_sort(made.begin(), made.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    const std::string base = run.versionFolder + "/";
    const bool root = geteuid() == 0;
    for (const std::string& folder : made) {
        if (folder.compare(0, base.size(), base) != 0)
            continue;
        auto it = byPath.find(std::string_view(folder).substr(base.size()));
        if (it == byPath.end())
            continue;
        const int fd = folder.size() < size_t(PATH_MAX)
                           ? open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                           : OS_OpenFolderLong(folder.c_str(), O_RDONLY | O_NOFOLLOW);
        if (fd < 0)
            continue;
        // A daemon that is not root keeps its own way in, so that merges and discards can
        // still move and remove what the folder holds; nobody else gains anything.
        (void)OS_SetFolderAttributes(fd, *it->second, root ? 0 : 1);
        close(fd);
    }
    made.clear();
}

// Makes the folders of parent, a folder below the run's version folder (owner-only until the
// run ends); one longer than a single system call takes is made from the version folder down.
// 0, or -1 with errno.
int make_parent(BackupRun& run, const std::string& parent)
{
    if (parent.size() < size_t(OS_PATH_SIZE))
        return OS_CreateFolderPathMode(parent.c_str(), 0700, &run.madeFolders);
    if (parent.compare(0, run.versionFolder.size() + 1, run.versionFolder + "/") != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int base = OS_OpenFolderLong(run.versionFolder.c_str(), O_RDONLY);
    if (base < 0)
        return -1;
    const int fd = OS_MakeFoldersAt(base, run.versionFolder,
                                    parent.substr(run.versionFolder.size() + 1), 0700,
                                    &run.madeFolders);
    const int e = errno;
    close(base);
    if (fd < 0) {
        errno = e;
        return -1;
    }
    close(fd);
    return 0;
}

bool folder_present(const std::string& path)
{
    if (path.size() < size_t(PATH_MAX))
        return OS_IsFilePresent(path.c_str()) == 0;
    const int fd = OS_OpenFolderLong(path.c_str(), O_PATH);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Whether src, below the volumes root, was deleted since the walk listed it: it is gone while a
// folder above it on its volume is still there and the volume still holds something (a disk
// that went away leaves at most an empty folder, and is a failure, not a deletion).
bool source_deleted(const std::string& root, const std::string& src)
{
    struct stat st;
    if (lstat(src.c_str(), &st) == 0 || errno != ENOENT)
        return false;
    const size_t volumeEnd = src.find('/', root.size() + 1);
    if (volumeEnd == std::string::npos)
        return false;
    const std::string volume = src.substr(0, volumeEnd);
    if (stat(volume.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || folder_is_empty(volume))
        return false;
    for (std::string folder = parent_of(src); folder.size() > volume.size();
         folder = parent_of(folder))
        if (lstat(folder.c_str(), &st) == 0)
            return S_ISDIR(st.st_mode);
    return true;
}

// Leaves out of the version an entry whose source was deleted while the run went on: nothing
// failed, the file is simply no longer there.
void leave_out_deleted(BackupRun& run, BkupFileNode* n, const std::string& src, const char* when)
{
    CM_Diag("%s was deleted %s it was copied: it is not in the version", src.c_str(), when);
    run.stillToCopy -= n->llSize;
}

// Copies the new and changed entries. 0 when every entry was handled.
int copy_phase(BackupRun& run)
{
    OsCopyFile& c = ostOsCopyFile;
    OS_OpenFolder srcFolder, destFolder;
    // The block outlives the run: it must not keep naming folders this run closes.
    struct Unname {
        OsCopyFile& c;
        ~Unname() { c.iSrcNameAt = c.iDestNameAt = 0; c.iSrcDirFd = c.iDestDirFd = -1; }
    } unname{c};
    c.pcBuffer = static_cast<char*>(OS_AllocMemoryByType(OS_COPY_CHUNK + 1, MEM_TYPE_PLAIN, 1));
    if (!c.pcBuffer)
        return -1;
    c.pfnProgress = BM_BackupUpdateProgress;
    c.iVerifySource = 1;
    const std::string root = volumes_root();

    int result = 0;
    std::string madeFolder;   // the last target folder known to exist (entries come in walk order)
    for (BkupFileNode* n = run.head; n; n = n->pNext) {
        if (SCD_IsAbort.load()) {
            result = -1;
            break;
        }
        const char mark = n->pcMarkAndPath[0];
        if (mark == OS_MARK_UNCHANGED || mark == OS_MARK_UNCHANGED_WHOLE) {
            n->iCopied = 1;
            continue;
        }
        const std::string src = n->pcMarkAndPath + 1;
        const std::string target = run.versionFolder + src.substr(root.size());
        if (src.size() >= size_t(PATH_MAX) || target.size() >= size_t(OS_LONG_PATH_SIZE)) {
            CM_Diag("%s is not backed up: its stored copy's path would be too long (%zu bytes)",
                    src.c_str(), target.size());
            run.stillToCopy -= n->llSize;
            iBkupFlagWithError_g.store(1);
            keep_last_copy(run, n);
            continue;
        }
        std::memcpy(c.aSrcPath, src.c_str(), src.size() + 1);
        std::memcpy(c.aDestPath, target.c_str(), target.size() + 1);
        c.iDestNameAt = 0;
        c.iSrcDirFd = srcFolder.forPath(src, c.iSrcNameAt);
        const bool statted = c.iSrcNameAt != 0 &&
                             fstatat(c.iSrcDirFd, src.c_str() + c.iSrcNameAt, &c.stSrcStat,
                                     AT_SYMLINK_NOFOLLOW) == 0;
        if (!statted && lstat(src.c_str(), &c.stSrcStat) != 0) {
            if (source_deleted(root, src)) {
                leave_out_deleted(run, n, src, "before");
                continue;
            }
            CM_Diag("%s is not backed up: %s", src.c_str(), std::strerror(errno));
            run.stillToCopy -= n->llSize;
            iBkupFlagWithError_g.store(1);
            keep_last_copy(run, n);
            continue;
        }
        if (n->cIsPackage)
            c.stSrcStat.st_size = n->llSize;

        bool networkFailure = false;
        bool retried = false;
        bool parentLost = false;   // the folder went with the destination: the copy gets no retry
        bool lost = false;
        const std::string parent = parent_of(target);
        for (;;) {
            // Owner-only until the run ends: the source folder's own mode and owner come after
            // its contents.
            if (parent == madeFolder || make_parent(run, parent) == 0)
                break;
            const int e = errno;
            CM_Diag("Folder %s could not be made: %s", parent.c_str(), std::strerror(e));
            if (e == ENOSPC) {
                if (disk_full(run, false) == 0)
                    continue;
                run.stillToCopy = 0;
                return -1;
            }
            // The entry's one retry goes to the folder: a copy into a folder that was never
            // made could only fail again.
            if (networkFailure) {
                lost = true;
            } else if (is_network_error(e)) {
                Clock::current().sleepMs(NETWORK_WAIT_MS);
                retried = networkFailure = parentLost = true;
                continue;
            }
            break;
        }
        if (!lost && parent != madeFolder && !folder_present(parent)) {
            // Left out of the version: the run must not report it complete.
            CM_Diag("%s is not backed up: its folder in the version could not be made",
                    src.c_str());
            run.stillToCopy -= n->llSize;
            iBkupFlagWithError_g.store(1);
            keep_last_copy(run, n);
            continue;
        }
        if (!lost) {
            madeFolder = parent;
            c.iDestDirFd = destFolder.forPath(target, c.iDestNameAt);
        }

        bool done = false;
        int rewritten = 0;   // copies that found the source changed when they were done
        while (!lost && !SCD_IsAbort.load()) {
            const int r = (n->cIsLink || n->cIsPackage) ? OS_CopyFileSYMLink(&c) : OS_CopyFile(&c);
            if (r == 0) {
                run.stillToCopy -= n->llSize;
                n->iCopied = 1;
                // The line names the copy as it was taken.
                if (!n->cIsPackage) {
                    n->llSize = c.stSrcStat.st_size;
                    n->tModTime = c.stSrcStat.st_mtime;
                    n->tChangeTime = c.stSrcStat.st_ctime;
                }
                done = true;
                break;
            }
            const int e = errno;
            if (e == EAGAIN && !SCD_IsAbort.load()) {
                // Rewritten while it was read: copied again from its new state, a few times;
                // a file that keeps changing keeps its last good copy and is named.
                if (++rewritten < COPY_TRIES_WHEN_CHANGED
                    && lstat(src.c_str(), &c.stSrcStat) == 0) {
                    c.iSrcNameAt = 0;
                    continue;
                }
                // Deleted while it was read: the unlinking is the change the copy saw.
                if (source_deleted(root, src)) {
                    leave_out_deleted(run, n, src, "while");
                    break;
                }
                CM_Diag("%s kept changing while it was copied (%d tries): %s", src.c_str(),
                        rewritten,
                        run.previous.find(previous_key(run, n->pcMarkAndPath + 1))
                            ? "its last good copy stays in the version"
                            : "it is not in the version");
                run.stillToCopy -= n->llSize;
                iBkupFlagWithError_g.store(1);
                keep_last_copy(run, n);
                break;
            }
            // A retry looks up the whole paths again, as the destination may have come back.
            c.iSrcNameAt = c.iDestNameAt = 0;
            srcFolder.close();
            destFolder.close();
            if (SCD_IsAbort.load())
                break;
            if (e == ENOENT && !networkFailure && source_deleted(root, src)) {
                leave_out_deleted(run, n, src, "before");
                break;
            }
            CM_Diag("Copy of %s failed: %s", src.c_str(), std::strerror(e));
            if (e == EFBIG)
                OS_RemoveFile(target.c_str());
            if (e == ENXIO || e == ETIMEDOUT)
                networkFailure = true;
            if (parentLost) {
                lost = true;
                break;
            }
            if (e == ENOSPC) {
                if (disk_full(run, false) == 0)
                    continue;
                run.stillToCopy = 0;
                return -1;
            }
            // After a network failure of this entry any error means the destination is gone.
            if (is_network_error(e) || networkFailure) {
                if (!retried) {
                    Clock::current().sleepMs(NETWORK_WAIT_MS);
                    retried = true;
                    continue;
                }
                lost = true;
                break;
            }
            run.stillToCopy -= n->llSize;
            iBkupFlagWithError_g.store(1);
            keep_last_copy(run, n);
            break;
        }
        if (lost) {
            iDestinationNotFound_g.store(1);
            iBkupFlagWithError_g.store(0);
            run.stillToCopy = 0;
            return -1;
        }
        if (!done && SCD_IsAbort.load()) {
            result = -1;
            break;
        }
    }
    if (result != 0 || SCD_IsAbort.load())
        return -1;

    BM_SendNotice(136, 100);
    if (!run.head) {
        iNothingToBackedUP.store(1);
        iOtherFailure_g.store(0);
        run.stillToCopy = 0;
        iBkupFlagWithError_g.store(0);
        CM_Diag("Nothing to back up");
        std::fputs("No file to write in transaction file\n", stderr);
        return -1;
    }
    // The folders made for the copies take their source's mode, owner and time, deepest first
    // (a folder's time is set once nothing more is made in it); the version's folder list keeps
    // them for every folder, empty ones too.
    set_folder_attributes(run);
    const std::string folderList = run.versionFolder + "/" + OS_FOLDER_LIST_FILE;
    const std::string tx = run.versionFolder + "/" + OS_TRANSACTION_FILE;
    if (OS_WriteFolderList(folderList.c_str(), run.folders) != 0
        || OS_WriteTransactionXmlList(tx.c_str(), run.head, run.nodes) != 0) {
        iNothingToBackedUP.store(0);
        iOtherFailure_g.store(1);
        run.stillToCopy = 0;
        iBkupFlagWithError_g.store(0);
        return -1;
    }
    run.finished = true;
    return 0;
}

int BM_Incremental_Backup(BackupRun& run)
{
    if (OS_IsFilePresent(run.versionFolder.c_str()) != 0)
        return -1;
    if (walk_volumes(run) != 0)
        return -1;
    return copy_phase(run);
}

// ---------------------------------------------------------------------------------------------
// End of the run
// ---------------------------------------------------------------------------------------------

int decide_result(const BackupRun& run, bool* successful)
{
    int code;
    // A stop after the version was finished keeps it.
    const bool stopped = SCD_IsAbort.load() && !run.finished;
    if (stopped)
        code = 104;
    else if (iNothingToBackedUP.load())
        code = 0;
    else if (iOtherFailure_g.load())
        code = 128;
    else if (run.stillToCopy > 0)
        code = 125;
    else if (iSet_DiscardOldBackup_Status_g.load())
        code = 113;
    else if (iNotEnoughSpaceAfterDiscard_g.load())
        code = 117;
    else if (iDestinationNotFound_g.load())
        code = 2;
    else if (iDestPathNotValid_g.load())
        code = 127;
    else if (iMacAddressFaild_g.load())
        code = 129;
    else if (iTransXMLNotFound_g.load())
        code = 130;
    else if (iVersionListFailed_g.load())
        code = BKUP_RESULT_NO_VERSION_LIST;
    else if (iIncrBackupFailed_g.load())
        code = 0;
    else
        code = 1;
    *successful = code == 1;
    if (iBkupFlagWithError_g.load() && !stopped && code == 1) {
        code = 125;
        *successful = true;
    }
    return code;
}

// Takes the records with these URLs off the version list (0) or discard list (1). Caller holds
// stMainXml_Doc_g.
void remove_records(int iList, const std::vector<std::string>& urls)
{
    if (urls.empty())
        return;
    sGetVerDetails* list = nullptr;
    int count = 0;
    const int r = iList == 0 ? OS_GetVersionList(nullptr, 0, &list, &count)
                             : OS_GetDiscardVersionList(nullptr, 0, &list, &count);
    if (r == 0 && count > 0) {
        std::vector<int> marks(count, 0);
        bool any = false;
        for (int i = 0; i < count; ++i)
            for (const std::string& url : urls)
                if (list[i].pcURL && url == list[i].pcURL)
                    marks[i] = 1, any = true;
        if (any && OS_RemoveAllNodeFromDiscard(iList, marks.data()) != 0)
            CM_Diag("Version list could not be rewritten");
    }
    OS_FreeMemory(list);
}

void BM_UnInitialize_BkupModule(BackupRun& run, bool* successful)
{
    const int code = decide_result(run, successful);

    char url[OS_PATH_SIZE];
    std::snprintf(url, sizeof url, "%s", run.versionURL.c_str());
    LastBkupStatus status{};
    status.stLastBkupDate = run.date;
    status.stLastBkupTime = run.time;
    if (TM_IsScheduledBackup_g.load()) {
        TM_SetLastScheduledRun(run.date, run.time);
        TM_IsScheduledBackup_g.store(0);
    }
    TM_GetLastScheduledRun(&status.stLastSchedDate, &status.stLastSchedTime);
    status.pcLastVersionURL = url;
    status.iStatus = code;
    {
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        // A run that made no version keeps the date and version of the last good backup beside
        // its own result (a run that failed early has no date of its own at all).
        LastBkupStatus* previous = nullptr;
        const bool ownVersion = status.stLastBkupDate.iYear > 1900 && (*successful || code == 125);
        if (!ownVersion && OS_GetLastBkupStatus(&previous) == 0 && previous) {
            status.stLastBkupDate = previous->stLastBkupDate;
            status.stLastBkupTime = previous->stLastBkupTime;
            std::snprintf(url, sizeof url, "%s",
                          previous->pcLastVersionURL ? previous->pcLastVersionURL : "");
        }
        OS_FreeMemory(previous);
        if (OS_SetLastBkupStatus(&status) != 0)
            CM_Diag("Last backup status could not be written");
    }

    if (*successful) {
        sGetVerDetails v{};
        std::snprintf(v.aVersionName, sizeof v.aVersionName, "%s", run.versionName.c_str());
        v.stDate = run.date;
        v.stTime = run.time;
        v.pcURL = url;
        v.iCompleted = 1;
        char computer[OS_COMPUTER_NAME_SIZE] = "";
        OS_GetComputerName(computer);
        std::snprintf(v.aComputerName, sizeof v.aComputerName, "%s", computer);
        v.pOptions = &run.options;
        v.pDiskInfo = run.disks;
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        if (OS_SetVersionList(&v) != 0) {
            CM_Diag("Version %s could not join the version list", run.versionName.c_str());
        } else {
            // The versions made after a vanished one may list files whose copy went with it.
            std::vector<const char*> gone;
            for (const std::string& url : run.goneURLs)
                gone.push_back(url.c_str());
            if (!gone.empty()
                && OS_DropVanishedVersions(gone.data(), int(gone.size()), url) != 0)
                CM_Diag("Version list could not be rewritten");
            // The run's own in-progress record, by its URL: never another version's.
            remove_records(1, {run.versionURL});
        }
    } else {
        std::fprintf(stderr, "Backup failed %s %d\n", run.versionURL.c_str(), code);
    }

    const int64_t copied = run.totalToCopy - run.stillToCopy;
    run.stillToCopy = 0;
    iCount_g.store(-1);
    free_nodes(run);
    run.previous.clear();
    OS_FreeMemory(ostOsCopyFile.pcBuffer);
    ostOsCopyFile.pcBuffer = nullptr;
    OS_SetAttrForReadOnlyFolders(0);
    if (*successful) {
        BM_SendNotice(120, 100, copied, run.totalToCopy);
        Clock::current().sleepMs(10);
    }
}

void reset_run_flags()
{
    iCount_g.store(-1);
    iDestinationNotFound_g.store(0);
    iDestPathNotValid_g.store(0);
    iMacAddressFaild_g.store(0);
    iTransXMLNotFound_g.store(0);
    iNotEnoughSpaceAfterDiscard_g.store(0);
    iSet_DiscardOldBackup_Status_g.store(0);
    iOtherFailure_g.store(0);
    iNothingToBackedUP.store(0);
    iIncrBackupFailed_g.store(0);
    iBkupFlagWithError_g.store(0);
    iCheckFullBackup_g.store(1);
    iVersionListFailed_g.store(0);
    BM_RemoveBackupFlag_g.store(0);
    SCD_IsAbort.store(0);
    BM_DiscardOldBkup_g.store(-1);
    ostOsCopyFile.iAbort.store(0);
    objTOSFindFileData.iAbort.store(0);
}

void* BM_BackupThreadFunc(void* pArg)
{
    auto* request = static_cast<Request*>(pArg);
    BackupRun run;
    run.destURL = request->aDestURL;
    delete request;

    // The run takes the merge lock before it touches anything shared, so back-to-back runs and
    // a merge never overlap.
    if (iMerge_In_Progress.load()) {
        BM_SendNotice(120, 0);
        BM_SendNotice(137);
    }
    OS_AcquireMutex(&stMerging_g, -1);
    g_run = &run;
    (void)OS_SetLastRunReason(nullptr);

    if (CM_CopyOptions(&run.options) == 0) {
        char path[OS_PATH_SIZE];
        if (run.destURL.empty() || run.destURL == "0"
            || OS_GetPathFromURL(run.destURL.c_str(), path, &run.mounted) != 0) {
            iDestinationNotFound_g.store(1);
            // A share root would not send the credential to: the rule it broke goes with the code.
            const std::string why = sharemount::takeLastRefusal();
            if (!why.empty() && OS_SetLastRunReason(why.c_str()) != 0)
                CM_Diag("The reason could not be kept in the catalogue");
        } else {
            run.destPath = trimmed(path);
        }
        run.exclusions.build(run.options, run.destPath);

        if (!run.destPath.empty() && OS_IsFilePresent(run.destPath.c_str()) == 0) {
            Clock::current().sleepMs(1000);
            if (BM_CheckForFullBackup(run) != 0) {
                iIncrBackupFailed_g.store(1);
            } else {
                sGetVerDetails v{};
                std::snprintf(v.aVersionName, sizeof v.aVersionName, "%s",
                              run.versionName.c_str());
                v.stDate = run.date;
                v.stTime = run.time;
                char url[OS_PATH_SIZE];
                std::snprintf(url, sizeof url, "%s", run.versionURL.c_str());
                v.pcURL = url;
                v.iCompleted = 0;
                OS_GetComputerName(v.aComputerName);
                int appended;
                {
                    std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
                    appended = OS_SetDiscardVersionList(&v);
                }
                if (appended == 0) {
                    run.inDiscardList = true;
                    BM_SendNotice(137);
                    if (BM_Incremental_Backup(run) != 0) {
                        iIncrBackupFailed_g.store(1);
                        iBkupFlagWithError_g.store(0);
                    }
                } else {
                    CM_Diag("Version %s could not be marked in progress",
                            run.versionName.c_str());
                    iIncrBackupFailed_g.store(1);
                }
            }
        } else {
            iDestinationNotFound_g.store(1);
        }
    } else {
        iIncrBackupFailed_g.store(1);
    }

    bool successful = false;
    BM_UnInitialize_BkupModule(run, &successful);

    // The destination gets the catalogue as it stands now; the copy goes out without the
    // catalogue lock, which a slow share would otherwise hold for everyone.
    OSCatalogueSnapshot* snapshot = nullptr;
    std::string macFolder;
    if (!run.destPath.empty() && !iDestinationNotFound_g.load() && !iDestPathNotValid_g.load()
        && !run.mac.empty()) {
        macFolder = run.destPath + "/Local Backup/" + run.mac + "/";
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        snapshot = OS_TakeCatalogueSnapshot();
    }

    // The set's own lists on the destination hold the new version before the run is reported
    // finished: a stop right after the end never leaves them a version short.
    if (snapshot) {
        if (OS_IsFilePresent(macFolder.c_str()) == 0
            && OS_WriteCatalogueSnapshot(snapshot, macFolder.c_str()) != 0)
            CM_Diag("Catalogue could not be copied to %s", macFolder.c_str());
        OS_FreeCatalogueSnapshot(snapshot);
    }

    // The running flag clears last, and a 101 meanwhile waits for it.
    // The restore wizard goes onto the backup volume by root's hand, through the run's own
    // mount (no user holds a mount of the destination that could write it), before the end
    // goes out: whoever sees the end finds it there.
    if (!run.destPath.empty() && !iDestinationNotFound_g.load() && OS_CopyRestoreWizardTo(run.destPath.c_str()) < 0)
        CM_Diag("The restore wizard could not be copied onto the volume of %s", run.destPath.c_str());

    iRunEnding_g.store(1);
    BM_SendNotice(122, 0);

    if (run.mounted)
        OS_UnmountVolume(run.destPath.c_str());
    CM_FreeOptionsCopy(&run.options);
    g_run = nullptr;
    OS_ReleaseMutex(&stMerging_g);

    // Last: the run is over for everyone, and only then may the next one start.
    CM_EndRun();
    return nullptr;
}

} // namespace

int BM_CreateBackup(const char* pcDestURL, int iConnection)
{
    if (iConnection >= 0)
        CM_SetNoticeTarget(iConnection);
    BM_SendRunStarted(iConnection);
    auto* request = new (std::nothrow) Request{};
    if (!request)
        return -1;
    std::snprintf(request->aDestURL, sizeof request->aDestURL, "%s", pcDestURL ? pcDestURL : "");
    request->iConnection = iConnection;
    // Before the run can be paused or stopped: a stop that comes before the thread is running
    // must not be cleared by it.
    reset_run_flags();
    pvSCD_BkpRstThrHndl_g.store(1);
    if (CM_StartThread(BM_BackupThreadFunc, request) != 0) {
        CM_Diag("Backup thread could not start");
        pvSCD_BkpRstThrHndl_g.store(0);
        delete request;
        return -1;
    }
    return 0;
}
