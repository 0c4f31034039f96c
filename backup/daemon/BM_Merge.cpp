#include "BM_Merge.h"

#include "BM_Backup.h"
#include "BM_FoldJournal.h"
#include "BM_MergeDates.h"
#include "CM_Globals.h"
#include "CM_Main.h"
#include "CM_Notice.h"
#include "Clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<int> BM_RemoveBackupFlag_g{0};

namespace {

constexpr int FOLD_READ_FAILED = -1;
constexpr int FOLD_WRITE_FAILED = -2;
constexpr int FOLD_MOVE_FAILED = -3;
constexpr int FOLD_KEEP_FAILED = -4;
constexpr int FOLD_LINK_IN_PATH = -5;

// A version list read from the catalogue, freed on scope exit.
struct VersionArray {
    sGetVerDetails* items = nullptr;
    int count = 0;
    ~VersionArray() { OS_FreeMemory(items); }
    VersionArray() = default;
    VersionArray(const VersionArray&) = delete;
    VersionArray& operator=(const VersionArray&) = delete;
};

// Whether root may change the folder at path, as a run checks before it writes (see
// OS_CheckWritePlace): else whoever planted a link there, or could, would steer the merge.
bool merge_place_is_safe(const std::string& path, const char* what)
{
    char why[OS_PATH_SIZE];
    if (OS_CheckWritePlace(path.c_str(), why, sizeof why) == 0)
        return true;
    CM_Diag("The %s is not done in %s: %s", what, path.c_str(), why);
    return false;
}

// Reads the version list (0) or the discard list (1), with a filter or whole. Takes
// stMainXml_Doc_g unless the caller holds it.
int read_list(int iList, const char* pcFilter, VersionArray& out, bool locked = false)
{
    OS_FreeMemory(out.items);
    out.items = nullptr;
    out.count = 0;
    std::unique_lock<std::mutex> lock(stMainXml_Doc_g, std::defer_lock);
    if (!locked)
        lock.lock();
    const int r = iList == 0 ? OS_GetVersionList(pcFilter, 0, &out.items, &out.count)
                             : OS_GetDiscardVersionList(pcFilter, 0, &out.items, &out.count);
    if (r != 0) {
        OS_FreeMemory(out.items);
        out.items = nullptr;
        out.count = 0;
        return -1;
    }
    return 0;
}

// Reads the Mac's version list; with two versions or fewer, once more 0.5 ms later.
int read_mac_versions(const char* pcMacFolder, VersionArray& out)
{
    if (read_list(0, pcMacFolder, out) == 0 && out.count > 2)
        return 0;
    usleep(500);
    if (read_list(0, pcMacFolder, out) == 0 && out.count > 2)
        return 0;
    return -1;
}

bool local_path(const char* pcURL, std::string& out)
{
    char buf[OS_PATH_SIZE];
    if (!pcURL || !*pcURL || OS_GetPathFromURL(pcURL, buf, nullptr) != 0)
        return false;
    out = buf;
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return true;
}

std::string parent_of(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool same_folder(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0)
        return a == b;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool is_stored(char mark)
{
    return mark == OS_MARK_COPIED || mark == OS_MARK_COPIED_WHOLE;
}

// Whole-item copy of one stored copy (the fallback when a rename is not possible).
int copy_whole(const std::string& from, const std::string& to)
{
    auto* block = static_cast<OsCopyFile*>(
        OS_AllocMemoryByType(sizeof(OsCopyFile), MEM_TYPE_COPY_BLOCK, 1));
    if (!block)
        return -1;
    std::memset(static_cast<void*>(block), 0, sizeof(OsCopyFile));
    int r = -1;
    if (OS_CreateMutex(&block->stLock) == 0) {
        block->pcBuffer = static_cast<char*>(
            OS_AllocMemoryByType(OS_COPY_CHUNK + 1, MEM_TYPE_PLAIN, 1));
        if (block->pcBuffer && from.size() < OS_PATH_SIZE && to.size() < OS_PATH_SIZE
            && lstat(from.c_str(), &block->stSrcStat) == 0) {
            std::memcpy(block->aSrcPath, from.c_str(), from.size() + 1);
            std::memcpy(block->aDestPath, to.c_str(), to.size() + 1);
            r = OS_CopyFileSYMLink(block);
        }
        OS_DestroyMutex(&block->stLock);
    }
    OS_FreeMemory(block);
    return r;
}

// Splits a transaction path into its folder and name; false when it could leave its base
// (absolute, empty, "." or ".." components).
bool split_relative(const std::string& rel, std::string& dir, std::string& name)
{
    if (rel.empty() || rel[0] == '/')
        return false;
    for (size_t pos = 0; pos <= rel.size();) {
        const size_t slash = rel.find('/', pos);
        const std::string part = rel.substr(pos, slash == std::string::npos ? slash : slash - pos);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    const size_t slash = rel.rfind('/');
    dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    return true;
}

// Opens the folder dir below base, base included, never following a link at any level; with
// created given, missing folders are made (owner-only; their relative paths are added to it).
// -1 with errno (ELOOP or ENOTDIR for a link on the way).
int open_folder_below(const std::string& base, const std::string& dir,
                      std::vector<std::string>* created)
{
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (size_t pos = 0; fd >= 0 && pos < dir.size();) {
        const size_t slash = dir.find('/', pos);
        const std::string part = dir.substr(pos, slash == std::string::npos ? slash : slash - pos);
        pos = slash == std::string::npos ? dir.size() : slash + 1;
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && created) {
            const int made = mkdirat(fd, part.c_str(), 0700);
            if (made == 0 || errno == EEXIST) {
                if (made == 0)
                    created->push_back(dir.substr(0, pos == dir.size() ? pos : pos - 1));
                next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
        }
        const int e = errno;
        close(fd);
        errno = e;
        fd = next;
    }
    return fd;
}

// Whether dir below base holds no link on the way: every component that exists is a real
// folder (the missing rest would be made).
bool reachable_without_link(const std::string& base, const std::string& dir)
{
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (size_t pos = 0; fd >= 0 && pos < dir.size();) {
        const size_t slash = dir.find('/', pos);
        const std::string part = dir.substr(pos, slash == std::string::npos ? slash : slash - pos);
        pos = slash == std::string::npos ? dir.size() : slash + 1;
        struct stat st {};
        if (fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const bool missing = errno == ENOENT;
            close(fd);
            return missing;
        }
        const int next = S_ISDIR(st.st_mode)
            ? openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
            : -1;
        close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Moves the stored copy rel of version folder a to the same place in version folder b, making
// b's missing folders, without following a link at any level and never replacing anything.
int move_below(const std::string& a, const std::string& b, const std::string& rel,
               std::vector<std::string>& created)
{
    std::string dir, name;
    if (!split_relative(rel, dir, name)) {
        errno = EINVAL;
        return -1;
    }
    const int from = open_folder_below(a, dir, nullptr);
    if (from < 0)
        return -1;
    const int to = open_folder_below(b, dir, &created);
    int r = -1;
    if (to >= 0) {
        r = renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE);
        const int e = errno;
        close(to);
        errno = e;
    }
    const int e = errno;
    close(from);
    errno = e;
    return r;
}

// 1 when rel lies below base (no link followed on the way), 0 when it does not, -1 when that
// cannot be told.
int present_below(const std::string& base, const std::string& rel)
{
    std::string dir, name;
    if (!split_relative(rel, dir, name))
        return -1;
    const int fd = open_folder_below(base, dir, nullptr);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    struct stat st {};
    const int r = fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    const int e = errno;
    close(fd);
    if (r == 0)
        return 1;
    return e == ENOENT ? 0 : -1;
}

// Removes a file (never a folder) at rel below base.
int remove_file_below(const std::string& base, const std::string& rel)
{
    std::string dir, name;
    if (!split_relative(rel, dir, name))
        return -1;
    const int fd = open_folder_below(base, dir, nullptr);
    if (fd < 0)
        return -1;
    struct stat st {};
    int r = fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (r == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        r = -1;
    }
    if (r == 0)
        r = unlinkat(fd, name.c_str(), 0);
    const int e = errno;
    close(fd);
    errno = e;
    return r;
}

// Makes what the fold moved below folder durable before a list says where it lies.
int sync_filesystem(const std::string& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int r = syncfs(fd);
    const int e = errno;
    close(fd);
    errno = e;
    return r;
}

// The folders a fold made in B take the mode, owner and time of the same folder in A, deepest
// first; neither path follows a link.
void copy_folder_attributes(const std::string& a, const std::string& b,
                            std::vector<std::string>& created)
{
    std::stable_sort(created.begin(), created.end(), [](const std::string& x, const std::string& y) {
        return std::count(x.begin(), x.end(), '/') > std::count(y.begin(), y.end(), '/');
    });
    const bool root = geteuid() == 0;
    for (const std::string& rel : created) {
        const int from = open_folder_below(a, rel, nullptr);
        const int to = open_folder_below(b, rel, nullptr);
        struct stat st {};
        if (from >= 0 && to >= 0 && fstat(from, &st) == 0) {
            const OSFolderRecord same{rel, mode_t(st.st_mode & 07777), st.st_uid, st.st_gid,
                                      st.st_mtim};
            (void)OS_SetFolderAttributes(to, same, root ? 0 : 1);
        }
        if (from >= 0)
            close(from);
        if (to >= 0)
            close(to);
    }
}

// One line of a transaction file, kept compact: a fold holds two versions' lists at once.
struct Line {
    std::string markAndPath;   // mark, then the path below the volumes folder
    int64_t size = 0;
    time_t tTime = 0;
    sDateofBackup date{-1, -1, -1, -1};
    sTimeofBackup time{-1, -1, -1, -1};
    time_t changeTime = 0;
};

int read_lines(const std::string& file, std::vector<Line>& out)
{
    out.clear();
    try {
        return OS_ReadTransactionEntries(file.c_str(), nullptr, [&out](const TransactionEntry& e) {
            out.push_back(Line{e.aMarkAndPath, e.llSize, e.tTime, e.stDate, e.stTime,
                               e.tChangeTime});
            return true;
        });
    } catch (const std::bad_alloc&) {
        out.clear();
        return -1;
    }
}

// Replaces a transaction file (and its check file) with the lines.
int write_lines(const std::string& file, const std::vector<Line>& lines)
{
    auto entry = std::make_unique<TransactionEntry>();
    size_t next = 0;
    return OS_WriteTransactionEntries(file.c_str(), [&]() -> const TransactionEntry* {
        if (next == lines.size())
            return nullptr;
        const Line& l = lines[next++];
        const size_t n = std::min(l.markAndPath.size(), sizeof entry->aMarkAndPath - 1);
        std::memcpy(entry->aMarkAndPath, l.markAndPath.data(), n);
        entry->aMarkAndPath[n] = '\0';
        entry->llSize = l.size;
        entry->tTime = l.tTime;
        entry->stDate = l.date;
        entry->stTime = l.time;
        entry->tChangeTime = l.changeTime;
        entry->pNext = nullptr;
        return entry.get();
    });
}

struct MovedCopy {
    std::string from;
    std::string to;
    bool copied;
};

// Puts every moved copy back where it came from: moved back, or copied back when it cannot be
// moved. false when one stays where the fold put it (logged).
bool undo_moves(const std::vector<MovedCopy>& moved)
{
    bool all = true;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        if (it->copied) {
            OS_RemoveDirectory(it->to.c_str());
        } else if (OS_MoveFile(it->to.c_str(), it->from.c_str()) != 0) {
            if (copy_whole(it->to, it->from) == 0) {
                OS_RemoveDirectory(it->to.c_str());
            } else {
                CM_Diag("Could not move %s back to %s: %s", it->to.c_str(), it->from.c_str(),
                        std::strerror(errno));
                all = false;
            }
        }
    }
    return all;
}

// Removes the record with exactly this URL from the version list (0) or discard list (1).
// Caller holds stMainXml_Doc_g.
int remove_record(int iList, const char* pcURL)
{
    VersionArray all;
    if (read_list(iList, nullptr, all, true) != 0)
        return -1;
    std::vector<int> marks(all.count > 0 ? all.count : 1, 0);
    bool found = false;
    for (int i = 0; i < all.count; ++i) {
        if (all.items[i].pcURL && std::strcmp(all.items[i].pcURL, pcURL) == 0) {
            marks[i] = 1;
            found = true;
        }
    }
    if (!found)
        return 0;
    return OS_RemoveAllNodeFromDiscard(iList, marks.data());
}

bool in_version_list(const VersionArray& versions, const char* pcURL, const std::string& path)
{
    for (int i = 0; i < versions.count; ++i) {
        const char* url = versions.items[i].pcURL;
        if (!url)
            continue;
        if (std::strcmp(url, pcURL) == 0)
            return true;
        std::string vpath;
        if (local_path(url, vpath) && same_folder(vpath, path))
            return true;
    }
    return false;
}

// Removes the folders of versions that never completed, listed in the discard list under the
// filter, and takes their records off. Never touches a folder that the version list names or the
// running version's folder (pcKeep). Returns the result of the last removal (0 when none).
int clean_discard_list(const char* pcFilter, const char* pcKeep, bool bStopOnDeviceLoss,
                       int* pRemoved = nullptr)
{
    std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
    VersionArray all, mine, versions;
    if (read_list(1, nullptr, all, true) != 0 || read_list(1, pcFilter, mine, true) != 0)
        return -1;
    if (read_list(0, nullptr, versions, true) != 0)
        return -1;
    std::vector<int> marks(all.count > 0 ? all.count : 1, 0);
    bool any = false;
    int result = 0;
    for (int i = 0; i < mine.count; ++i) {
        const char* url = mine.items[i].pcURL;
        std::string path;
        if (!url || !local_path(url, path))
            continue;
        if (pcKeep && same_folder(path, pcKeep))
            continue;
        if (in_version_list(versions, url, path))
            continue;
        errno = 0;
        const int r = OS_RemoveDirectory(path.c_str());
        if (r == 0 || errno == ENOENT || OS_IsFilePresent(path.c_str()) != 0) {
            if (r == 0 && pRemoved)
                ++*pRemoved;
            for (int k = 0; k < all.count; ++k)
                if (all.items[k].pcURL && std::strcmp(all.items[k].pcURL, url) == 0) {
                    marks[k] = 1;
                    any = true;
                }
            result = 0;
        } else {
            CM_Diag("Could not remove %s: %s", path.c_str(), std::strerror(errno));
            result = -1;
            if (bStopOnDeviceLoss && errno == ENXIO) {
                iDestPathNotValid_g.store(1);
                iNotEnoughSpaceAfterDiscard_g.store(0);
            }
        }
    }
    if (any && OS_RemoveAllNodeFromDiscard(1, marks.data()) != 0)
        CM_Diag("Discard list could not be rewritten");
    return result;
}

// The URL with its last component replaced by pcName.
std::string renamed_url(const char* pcURL, const char* pcName)
{
    std::string url = pcURL;
    while (url.size() > 1 && url.back() == '/')
        url.pop_back();
    const size_t slash = url.find_last_of('/');
    return url.substr(0, slash + 1) + pcName;
}

std::string last_component(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Index of the version-list record whose folder is folder; -1 when none.
int index_of_folder(const VersionArray& versions, const std::string& folder)
{
    for (int i = 0; i < versions.count; ++i) {
        std::string path;
        if (versions.items[i].pcURL && local_path(versions.items[i].pcURL, path)
            && (path == folder || same_folder(path, folder)))
            return i;
    }
    return -1;
}

// The version list names rec by its folder's new name pcName (the folder was renamed in the
// same parent). 0, or -1 when the list could not be written.
int list_renamed(sGetVerDetails& rec, const char* pcName)
{
    const std::string oldURL = rec.pcURL;
    const std::string newURL = renamed_url(rec.pcURL, pcName);
    if (newURL.size() >= OS_PATH_SIZE)
        return -1;
    std::snprintf(rec.aVersionName, sizeof rec.aVersionName, "%s", pcName);
    std::memcpy(rec.pcURL, newURL.c_str(), newURL.size() + 1);
    if (rec.pOptions)
        rec.pOptions->iUseExclusionList = 0;
    std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
    return OS_UpdateVersionList(oldURL.c_str(), &rec) == 0 ? 0 : -1;
}

// Folds version A into the next version B. The set folder's note names the fold before anything
// moves and goes only once A is off the list and its folder gone, so a fold cut anywhere is
// finished by running it again with recovering set: copies already in B count as moved, and a
// leftover of a cut copy in B is replaced.
int fold_version(const sGetVerDetails& a, const sGetVerDetails& b, bool recovering)
{
    std::string aPath, bPath;
    if (!local_path(a.pcURL, aPath) || !local_path(b.pcURL, bPath))
        return FOLD_READ_FAILED;
    const std::string set = parent_of(aPath);
    const std::string aName = last_component(aPath);
    const std::string bName = last_component(bPath);
    if (!same_folder(set, parent_of(bPath)) || !BM_IsPlainName(aName) || !BM_IsPlainName(bName)
        || aName == bName) {
        CM_Diag("Merge of %s into %s: the two are not versions of one set", a.aVersionName,
                b.aVersionName);
        return FOLD_READ_FAILED;
    }
    if (!merge_place_is_safe(aPath, "merge") || !merge_place_is_safe(bPath, "merge"))
        return FOLD_LINK_IN_PATH;
    const std::string aFile = aPath + "/" + OS_TRANSACTION_FILE;
    const std::string bFile = bPath + "/" + OS_TRANSACTION_FILE;

    std::unique_lock<std::mutex> tlock(stTransaction_Doc_g);
    if (!recovering) {
        BM_FoldJournal pending;
        if (BM_ReadFoldJournal(set, pending) != 0 || pending.kind != BM_FoldJournal::None) {
            CM_Diag("Merge of %s into %s waits: a merge cut off earlier is not finished",
                    a.aVersionName, b.aVersionName);
            return FOLD_READ_FAILED;
        }
    }
    std::vector<Line> la, lb;
    if (read_lines(aFile, la) != 0 || read_lines(bFile, lb) != 0)
        return FOLD_READ_FAILED;
    const std::vector<Line> original = lb;   // B's list as it was, for a roll-back
    // B's lines grow by at most A's below: room is made first, so that the index's views into
    // B's lines stay valid.
    try {
        lb.reserve(lb.size() + la.size());
    } catch (const std::bad_alloc&) {
        return FOLD_READ_FAILED;
    }
    std::unordered_map<std::string_view, size_t> inB;
    inB.reserve(lb.size() * 2 + 1);
    for (size_t i = 0; i < lb.size(); ++i)
        inB.emplace(std::string_view(lb[i].markAndPath).substr(1), i);

    // The copies that go from A to B. A path that passes a link in either folder (a folder of
    // A that became a link in B) cannot be folded without moving copies out of the backup: the
    // fold does not happen and both versions stay.
    std::vector<size_t> toMove;
    std::unordered_set<std::string_view> planned;
    for (size_t i = 0; i < la.size(); ++i) {
        const Line& e = la[i];
        if (e.markAndPath.empty() || !is_stored(e.markAndPath[0]))
            continue;
        const std::string_view rel = std::string_view(e.markAndPath).substr(1);
        auto found = inB.find(rel);
        if (found != inB.end() && is_stored(lb[found->second].markAndPath[0]))
            continue;   // B holds its own copy
        if (!planned.insert(rel).second)
            continue;
        std::string dir, name;
        if (!split_relative(std::string(rel), dir, name) || !reachable_without_link(aPath, dir)
            || !reachable_without_link(bPath, dir)) {
            CM_Diag("Merge of %s into %s: %s passes a link; both versions stay",
                    a.aVersionName, b.aVersionName, std::string(rel).c_str());
            return FOLD_LINK_IN_PATH;
        }
        toMove.push_back(i);
    }

    if (!recovering && BM_WriteFoldJournal(set, {BM_FoldJournal::Fold, aName, bName}) != 0) {
        CM_Diag("Merge of %s into %s: %s/%s could not be written: %s", a.aVersionName,
                b.aVersionName, set.c_str(), BM_FOLD_JOURNAL_FILE, std::strerror(errno));
        return FOLD_WRITE_FAILED;
    }
    // After a failure the note stays unless everything is back as it was: the next start, run
    // or merge then finishes the fold.
    auto giveUp = [&](int code, const std::vector<MovedCopy>& moved) {
        if (undo_moves(moved) && !recovering)
            BM_RemoveFoldJournal(set);
        return code;
    };

    std::vector<MovedCopy> moved;
    std::vector<std::string> createdInB;   // folders made in B, relative
    int result = 0;
    int alreadyInB = 0;
    for (size_t i : toMove) {
        const Line& e = la[i];
        const std::string rel = e.markAndPath.substr(1);
        auto found = inB.find(std::string_view(rel));
        const std::string from = aPath + "/" + rel;
        const std::string to = bPath + "/" + rel;
        int r = move_below(aPath, bPath, rel, createdInB);
        if (r != 0 && errno == EEXIST && recovering) {
            // B has a file at this path that its list does not name: a cut copy's leftover.
            if (remove_file_below(bPath, rel) == 0)
                r = move_below(aPath, bPath, rel, createdInB);
            else
                errno = EEXIST;
        }
        if (r == 0) {
            moved.push_back({from, to, false});
        } else if (errno == ENOENT && present_below(aPath, rel) == 0
                   && present_below(bPath, rel) == 1) {
            // Moved by the fold that was cut off (or by one cut before folds left a note).
            moved.push_back({from, to, false});
            ++alreadyInB;
        } else if (errno == EXDEV && copy_whole(from, to) == 0) {
            moved.push_back({from, to, true});
        } else {
            CM_Diag("Could not move %s into %s: %s", rel.c_str(), b.aVersionName,
                    std::strerror(errno));
            result = FOLD_MOVE_FAILED;
            break;
        }
        if (found != inB.end()) {
            char& mark = lb[found->second].markAndPath[0];
            mark = (mark == OS_MARK_UNCHANGED_WHOLE) ? OS_MARK_COPIED_WHOLE : OS_MARK_COPIED;
        } else {
            lb.push_back(e);
        }
    }
    if (alreadyInB > 0)
        CM_Diag("Merge of %s into %s: %d cop%s already lay in %s", a.aVersionName,
                b.aVersionName, alreadyInB, alreadyInB == 1 ? "y" : "ies", b.aVersionName);
    if (result == 0 && !moved.empty() && sync_filesystem(bPath) != 0) {
        CM_Diag("Merge of %s into %s: the moved copies could not be made durable: %s",
                a.aVersionName, b.aVersionName, std::strerror(errno));
        result = FOLD_WRITE_FAILED;
    }

    // B's new file replaces the old one whole, before anything of A goes.
    if (result == 0 && write_lines(bFile, lb) != 0) {
        CM_Diag("Transaction file of %s could not be written", b.aVersionName);
        result = FOLD_WRITE_FAILED;
    }
    if (result != 0)
        return giveUp(result, moved);

    bool removed;
    {
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        removed = remove_record(0, a.pcURL) == 0;
    }
    if (!removed) {
        // A stays listed, so it must hold its copies again, and B its old list: a record never
        // names copies that were moved away.
        CM_Diag("Version %s could not leave the version list; the merge is undone",
                a.aVersionName);
        if (write_lines(bFile, original) != 0) {
            CM_Diag("Transaction file of %s could not be put back", b.aVersionName);
            return FOLD_KEEP_FAILED;   // the note stays: the fold is finished later
        }
        return giveUp(FOLD_KEEP_FAILED, moved);
    }
    // A no longer names copies of its own: its list goes first, so that a stop before its
    // folder is gone never leaves a finished-looking version that no list names.
    ::unlink(aFile.c_str());
    ::unlink((aPath + "/" + OS_TRANSACTION_CHECK_FILE).c_str());
    copy_folder_attributes(aPath, bPath, createdInB);
    tlock.unlock();
    int r = 0;
    if (BM_RemoveDirectory(aPath.c_str()) != 0) {
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        sGetVerDetails copy = a;
        if (OS_SetDiscardVersionList(&copy) != 0)
            r = FOLD_KEEP_FAILED;
    }
    if (BM_RemoveFoldJournal(set) != 0)
        CM_Diag("%s/%s could not be removed: %s", set.c_str(), BM_FOLD_JOURNAL_FILE,
                std::strerror(errno));
    return r;
}

// Folds records [first, last] of the list into the last and names it pcName. 0 when folded and
// renamed; -1 when a fold failed (the pass ends); an errno when only the rename failed.
int merge_records(VersionArray& list, int first, int last, const char* pcName)
{
    for (int k = first; k < last; ++k) {
        // A stop of the daemon waits for one fold at most: the versions not yet folded stay as
        // they are, and the next merge goes on with them.
        if (iStopRequested_g.load())
            return 0;
        const int r = BM_FoldVersion(list.items[k], list.items[k + 1]);
        if (r != 0) {
            CM_Diag("Merge of %s into %s failed (%d)", list.items[k].aVersionName,
                    list.items[k + 1].aVersionName, r);
            return -1;
        }
    }
    sGetVerDetails& rec = list.items[last];
    std::string oldPath;
    if (!rec.pcURL || !local_path(rec.pcURL, oldPath))
        return -1;
    const std::string set = parent_of(oldPath);
    const std::string newPath = set + "/" + pcName;
    if (newPath == oldPath)
        return 0;
    if (newPath.size() >= OS_PATH_SIZE || renamed_url(rec.pcURL, pcName).size() >= OS_PATH_SIZE)
        return ENAMETOOLONG;
    const std::string oldURL = rec.pcURL;
    const std::string oldName = last_component(oldPath);
    {
        std::lock_guard<std::mutex> lock(stTransaction_Doc_g);
        // The note first: a stop between the rename and the list's update leaves a list that
        // names the old folder, which the next start puts right.
        if (BM_WriteFoldJournal(set, {BM_FoldJournal::Rename, oldName, pcName}) != 0) {
            const int e = errno ? errno : EIO;
            CM_Diag("Could not rename %s to %s: %s/%s could not be written: %s", oldPath.c_str(),
                    pcName, set.c_str(), BM_FOLD_JOURNAL_FILE, std::strerror(e));
            return e;
        }
        if (OS_MoveFile(oldPath.c_str(), newPath.c_str()) != 0) {
            const int e = errno ? errno : EIO;
            CM_Diag("Could not rename %s to %s: %s", oldPath.c_str(), pcName, std::strerror(e));
            BM_RemoveFoldJournal(set);
            return e;
        }
    }
    if (list_renamed(rec, pcName) != 0) {
        // A record must never name a folder that is not there: the folder goes back, or (when it
        // cannot) the note stays and the next start lists the new name.
        CM_Diag("Version list could not be updated for %s", pcName);
        if (OS_MoveFile(newPath.c_str(), oldPath.c_str()) == 0)
            BM_RemoveFoldJournal(set);
        else
            CM_Diag("Version list names %s, which is now %s", oldPath.c_str(), newPath.c_str());
        std::snprintf(rec.aVersionName, sizeof rec.aVersionName, "%s", oldName.c_str());
        std::memcpy(rec.pcURL, oldURL.c_str(), oldURL.size() + 1);
        return -1;
    }
    BM_RemoveFoldJournal(set);
    return 0;
}

int daily_pass(const char* pcMacFolder, time_t now)
{
    int result = 0;
    // A stop of the daemon ends the pass between two folds, never inside one.
    for (int i = 1; !iStopRequested_g.load(); ++i) {
        VersionArray list;
        if (read_mac_versions(pcMacFolder, list) != 0 || i >= list.count)
            break;
        const sGetVerDetails& rec = list.items[i];
        if (BM_DailyMergeDue(rec, now)) {
            int last = i;
            while (last + 1 < list.count && BM_MergedKind(list.items[last + 1].aVersionName) == 0
                   && BM_SameDay(list.items[last + 1].stDate, rec.stDate))
                ++last;
            char name[50];
            const sDateofBackup d = rec.stDate;
            if (BM_MakeMergedName(name, sizeof name, d, BM_WeekNumber(d.iDay, d.iMonth, d.iYear),
                                  'D')
                == 0) {
                const int r = merge_records(list, i, last, name);
                if (r == -1)
                    return -1;
                if (r != 0)
                    result = r;
            }
        }
        Clock::current().sleepMs(1000);
    }
    return result;
}

int weekly_pass(const char* pcMacFolder, time_t now)
{
    int result = 0;
    for (int i = 1; !iStopRequested_g.load(); ++i) {
        VersionArray list;
        if (read_mac_versions(pcMacFolder, list) != 0 || i >= list.count)
            break;
        const sGetVerDetails& rec = list.items[i];
        if (BM_WeeklyMergeDue(rec, now)) {
            // Only adjacent daily versions of the same year and week fold together.
            int last = i;
            while (last + 1 < list.count
                   && BM_MergedKind(list.items[last + 1].aVersionName) == 'D'
                   && BM_SameWeek(list.items[last + 1].stDate, rec.stDate))
                ++last;
            char name[50];
            const sDateofBackup& d = rec.stDate;
            if (BM_MakeMergedName(name, sizeof name, list.items[last].stDate,
                                  BM_WeekNumber(d.iDay, d.iMonth, d.iYear), 'W')
                == 0) {
                const int r = merge_records(list, i, last, name);
                if (r == -1)
                    return -1;
                if (r != 0)
                    result = r;
            }
        }
        Clock::current().sleepMs(1000);
    }
    return result;
}

void* merge_thread(void*)
{
    BM_MergeBackup();
    return nullptr;
}

} // namespace

int BM_RemoveDirectory(const char* pcPath)
{
    if (OS_RemoveDirectory(pcPath) != 0) {
        CM_Diag("Could not remove %s: %s", pcPath, std::strerror(errno));
        return -1;
    }
    return 0;
}

int FindPostioninVersionList(int iList, const char* pcURL, int* pCount)
{
    if (!pcURL || !pCount)
        return -1;
    VersionArray all;
    if (read_list(iList, nullptr, all) != 0 || all.count == 0)
        return -1;
    *pCount = all.count;
    for (int i = 0; i < all.count; ++i)
        if (all.items[i].pcURL && std::strcmp(all.items[i].pcURL, pcURL) == 0)
            return i;
    return all.count;
}

int BM_FoldVersion(const sGetVerDetails& a, const sGetVerDetails& b)
{
    return fold_version(a, b, false);
}

namespace {

// Whether B's list names every copy that A's list stores (1), or not (0: the copies of A that lie
// in B unnamed are moved back to A; *pBack counts them); -1 when B's list cannot be read. A folder
// without its list stores nothing.
int copies_named_by(const std::string& aPath, const std::string& bPath, int* pBack)
{
    std::vector<Line> la, lb;
    const std::string aFile = aPath + "/" + OS_TRANSACTION_FILE;
    if (OS_IsFilePresent(aFile.c_str()) != 0)
        return 1;
    if (read_lines(aFile, la) != 0)
        return 1;   // a list that does not read names nothing that could be restored
    if (read_lines(bPath + "/" + OS_TRANSACTION_FILE, lb) != 0)
        return -1;
    std::unordered_set<std::string> storedInB;
    for (const Line& l : lb)
        if (!l.markAndPath.empty() && is_stored(l.markAndPath[0]))
            storedInB.insert(l.markAndPath.substr(1));
    bool whole = true;
    std::lock_guard<std::mutex> tlock(stTransaction_Doc_g);
    for (const Line& l : la) {
        if (l.markAndPath.empty() || !is_stored(l.markAndPath[0]))
            continue;
        const std::string rel = l.markAndPath.substr(1);
        if (storedInB.count(rel))
            continue;
        whole = false;
        std::vector<std::string> created;
        if (present_below(aPath, rel) == 0 && present_below(bPath, rel) == 1
            && move_below(bPath, aPath, rel, created) == 0)
            ++*pBack;
    }
    return whole ? 1 : 0;
}

} // namespace

int BM_FinishCutFold(const char* pcSetFolder)
{
    if (!pcSetFolder || !*pcSetFolder)
        return -1;
    std::string set = pcSetFolder;
    while (set.size() > 1 && set.back() == '/')
        set.pop_back();
    BM_FoldJournal journal;
    if (BM_ReadFoldJournal(set, journal) != 0) {
        CM_Diag("%s/%s could not be read: %s", set.c_str(), BM_FOLD_JOURNAL_FILE,
                std::strerror(errno));
        return -1;
    }
    if (journal.kind == BM_FoldJournal::None)
        return 0;
    VersionArray versions;
    if (read_list(0, nullptr, versions) != 0)
        return -1;
    const std::string firstPath = set + "/" + journal.first;
    const std::string secondPath = set + "/" + journal.second;
    const int first = index_of_folder(versions, firstPath);
    const int second = index_of_folder(versions, secondPath);

    if (journal.kind == BM_FoldJournal::Fold) {
        if (first >= 0 && second >= 0) {
            const int r = fold_version(versions.items[first], versions.items[second], true);
            if (r != 0) {
                CM_Diag("The merge of %s into %s that was cut off could not be finished (%d); "
                        "it is tried again before the next run or merge",
                        journal.first.c_str(), journal.second.c_str(), r);
                return -1;
            }
            CM_Diag("The merge of %s into %s that was cut off was finished",
                    journal.first.c_str(), journal.second.c_str());
            return 0;
        }
        if (first < 0) {
            // A left the version list only once B's list named every copy it took: what is left
            // of A's folder goes. Unless the list was lost since: then A's list still names
            // copies that B's does not, and they go back to A, whose folder stays for the set's
            // own list to bring back.
            int back = 0;
            const int whole = copies_named_by(firstPath, secondPath, &back);
            if (whole < 0)
                return -1;
            if (whole == 1) {
                if (OS_IsFilePresent(firstPath.c_str()) == 0
                    && BM_RemoveDirectory(firstPath.c_str()) != 0)
                    return -1;
                CM_Diag("The merge of %s into %s that was cut off was finished",
                        journal.first.c_str(), journal.second.c_str());
            } else {
                CM_Diag("The merge of %s into %s that was cut off was undone (%d cop%s put back): "
                        "%s is not listed", journal.first.c_str(), journal.second.c_str(), back,
                        back == 1 ? "y" : "ies", journal.first.c_str());
            }
        } else {
            CM_Diag("The merge of %s into %s that was cut off cannot be finished: %s is not "
                    "listed", journal.first.c_str(), journal.second.c_str(),
                    journal.second.c_str());
        }
        return BM_RemoveFoldJournal(set) == 0 ? 0 : -1;
    }

    // A merged version's new name: the version list follows the folder.
    if (first >= 0 && OS_IsFilePresent(firstPath.c_str()) != 0
        && OS_IsFilePresent(secondPath.c_str()) == 0) {
        if (list_renamed(versions.items[first], journal.second.c_str()) != 0)
            return -1;
        CM_Diag("The merged version %s, renamed when the merge was cut off, is listed as %s",
                journal.first.c_str(), journal.second.c_str());
    }
    return BM_RemoveFoldJournal(set) == 0 ? 0 : -1;
}

int BM_RepairMisplacedCopies(const char* pcSetFolder, int* pRepaired)
{
    if (pRepaired)
        *pRepaired = 0;
    if (!pcSetFolder || !*pcSetFolder)
        return -1;
    std::string set = pcSetFolder;
    while (set.size() > 1 && set.back() == '/')
        set.pop_back();
    char url[OS_PATH_SIZE];
    if (OS_GetURLFromPath(set.c_str(), url) != 0)
        return -1;
    const std::string filter = std::string(url) + "/";
    VersionArray list;
    if (read_list(0, filter.c_str(), list) != 0)
        return -1;
    // A fold gives copies only from a version after the first to a later one.
    if (list.count < 3)
        return 0;
    std::vector<std::string> folders(size_t(list.count));
    for (int i = 0; i < list.count; ++i)
        if (!local_path(list.items[i].pcURL, folders[size_t(i)]))
            folders[size_t(i)].clear();
    // The marks of later versions, read when first needed.
    std::vector<std::unique_ptr<std::unordered_map<std::string, char>>> marks(size_t(list.count));
    auto marksOf = [&](int j) -> const std::unordered_map<std::string, char>& {
        auto& m = marks[size_t(j)];
        if (!m) {
            m = std::make_unique<std::unordered_map<std::string, char>>();
            std::vector<Line> lines;
            if (!folders[size_t(j)].empty()
                && read_lines(folders[size_t(j)] + "/" + OS_TRANSACTION_FILE, lines) == 0)
                for (const Line& l : lines)
                    if (!l.markAndPath.empty())
                        m->emplace(l.markAndPath.substr(1), l.markAndPath[0]);
        }
        return *m;
    };
    int result = 0;
    std::lock_guard<std::mutex> tlock(stTransaction_Doc_g);
    for (int i = 1; i + 1 < list.count; ++i) {
        const std::string& mine = folders[size_t(i)];
        std::vector<Line> lines;
        if (mine.empty() || read_lines(mine + "/" + OS_TRANSACTION_FILE, lines) != 0)
            continue;
        for (const Line& l : lines) {
            if (l.markAndPath.empty() || !is_stored(l.markAndPath[0]))
                continue;
            const std::string rel = l.markAndPath.substr(1);
            if (present_below(mine, rel) != 0)
                continue;
            // Missing here: a fold cut off before its lists were written left it at the same
            // path in the version after, whose list does not name it.
            for (int j = i + 1; j < list.count; ++j) {
                const auto& later = marksOf(j);
                auto it = later.find(rel);
                if (it != later.end() && is_stored(it->second))
                    break;
                if (folders[size_t(j)].empty() || present_below(folders[size_t(j)], rel) != 1)
                    continue;
                std::vector<std::string> created;
                if (move_below(folders[size_t(j)], mine, rel, created) == 0) {
                    CM_Diag("%s: the copy that %s lists lay in %s; it was put back", rel.c_str(),
                            list.items[i].aVersionName, list.items[j].aVersionName);
                    copy_folder_attributes(folders[size_t(j)], mine, created);
                    if (pRepaired)
                        ++*pRepaired;
                } else {
                    CM_Diag("%s: the copy that %s lists lies in %s and could not be put back: %s",
                            rel.c_str(), list.items[i].aVersionName, list.items[j].aVersionName,
                            std::strerror(errno));
                    result = -1;
                }
                break;
            }
        }
    }
    return result;
}

int BM_RecoverSet(const char* pcSetFolder)
{
    if (!pcSetFolder || !*pcSetFolder || OS_IsFilePresent(pcSetFolder) != 0)
        return 0;
    if (!merge_place_is_safe(pcSetFolder, "recovery of a cut-off merge"))
        return -1;
    const int r = BM_FinishCutFold(pcSetFolder);
    // Sets damaged before folds left their note are looked through once per start.
    struct stat st {};
    if (r == 0 && stat(pcSetFolder, &st) == 0) {
        static std::mutex seenLock;
        static std::vector<std::pair<dev_t, ino_t>> seen;
        bool first;
        {
            std::lock_guard<std::mutex> lock(seenLock);
            first = std::find(seen.begin(), seen.end(), std::make_pair(st.st_dev, st.st_ino))
                == seen.end();
            if (first)
                seen.emplace_back(st.st_dev, st.st_ino);
        }
        if (first)
            BM_RepairMisplacedCopies(pcSetFolder, nullptr);
    }
    return r;
}

int BM_RemoveFailedRuns(const char* pcSetFolder, int* pRemoved)
{
    if (pRemoved)
        *pRemoved = 0;
    if (!pcSetFolder || !*pcSetFolder)
        return -1;
    return clean_discard_list(pcSetFolder, nullptr, false, pRemoved);
}

int DiscardOldBackup(const char* pcVersionFolder)
{
    if (!pcVersionFolder)
        return -1;
    std::string version = pcVersionFolder;
    while (version.size() > 1 && version.back() == '/')
        version.pop_back();
    const std::string macFolder = parent_of(version);

    if (BM_RemoveBackupFlag_g.load() == 0) {
        const int r = clean_discard_list(macFolder.c_str(), version.c_str(), true);
        BM_RemoveBackupFlag_g.store(1);
        return r;
    }

    VersionArray list;
    if (read_mac_versions(macFolder.c_str(), list) != 0) {
        iNotEnoughSpaceAfterDiscard_g.store(1);
        return -1;
    }
    const int r = BM_FoldVersion(list.items[1], list.items[2]);
    if (r == FOLD_READ_FAILED)
        return -1;
    if (r != 0) {
        iSet_DiscardOldBackup_Status_g.store(1);
        return -1;
    }
    return 0;
}

int BM_CreateMerge()
{
    iMerge_In_Progress.store(1);
    if (CM_StartThread(merge_thread, nullptr) != 0) {
        CM_Diag("Merge thread could not start");
        iMerge_In_Progress.store(0);
        return -1;
    }
    return 0;
}

int BM_MergeBackup()
{
    OS_AcquireMutex(&stMerging_g, -1);
    iMerge_In_Progress.store(1);
    BM_SendNotice(6);
    const bool atStartUp = iCMInitMerge_g.load() != 0;

    int result = 0;
    int mounted = 0;
    char dest[OS_PATH_SIZE];
    char destPath[OS_PATH_SIZE];
    // Ends the merge with nothing of the set touched.
    const auto leaveUntouched = [&] {
        if (mounted)
            OS_UnmountVolume(destPath);
        iCMInitMerge_g.store(0);
        iMerge_In_Progress.store(0);
        OS_ReleaseMutex(&stMerging_g);
        BM_SendNotice(124);
        return -1;
    };
    CM_CopyDestination(dest);
    if (!dest[0] || std::strcmp(dest, "0") == 0
        || OS_GetPathFromURL(dest, destPath, &mounted) != 0
        || OS_IsFilePresent(destPath) != 0)
        return leaveUntouched();

    std::string base = destPath;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    const std::string localBackup = base + "/Local Backup";
    char mac[OS_MAC_TEXT_SIZE];
    CM_CopyMacAddress(mac);
    if (!mac[0]) {
        char* fromDB = nullptr;
        if (OS_GetMacAddressFromDB(&fromDB) == 0 && fromDB && std::strcmp(fromDB, "0") != 0) {
            CM_SetMacAddress(fromDB);
            CM_CopyMacAddress(mac);
        }
        OS_FreeMemory(fromDB);
    }

    // Nothing of the set is read or changed unless a run could write there too.
    if (!merge_place_is_safe(mac[0] ? localBackup + "/" + mac : localBackup, "merge"))
        return leaveUntouched();
    if (mac[0])
        BM_RecoverSet((localBackup + "/" + mac).c_str());
    clean_discard_list(localBackup.c_str(), nullptr, false);
    BM_RemoveBackupFlag_g.store(1);

    if (mac[0]) {
        const std::string macFolder = localBackup + "/" + mac;
        const time_t now = Clock::current().wallSeconds();
        int r = daily_pass(macFolder.c_str(), now);
        if (r != 0)
            result = r;
        r = weekly_pass(macFolder.c_str(), now);
        if (r != 0)
            result = r;
        if (OS_IsFilePresent(macFolder.c_str()) == 0) {
            std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
            std::string folder = macFolder + "/";
            if (OS_CopyXML(folder.c_str()) != 0) {
                CM_Diag("Catalogue could not be copied to %s", macFolder.c_str());
                result = -1;
            }
        }
    }
    if (!atStartUp) {
        std::lock_guard<std::mutex> lock(stMainXml_Doc_g);
        OS_SetLastMergeTime(Clock::current().wallSeconds());
    }
    if (OS_CopyRestoreWizardTo(destPath) < 0)
        CM_Diag("The restore wizard could not be copied onto the volume of %s", destPath);
    // Unmounted before the lock goes, so a backup starting next never loses its share.
    if (mounted)
        OS_UnmountVolume(destPath);
    iMerge_In_Progress.store(0);
    OS_ReleaseMutex(&stMerging_g);

    BM_SendNotice(124);
    if (atStartUp) {
        iCMInitMerge_g.store(0);
        mearge_completed_g.store(0);
    } else {
        mearge_completed_g.store(1);
    }
    return result;
}
