// The restore engine: copies one folder of a backup version back to a target folder on a thread
// of its own, assembling the newest stored copy of every file from that version and the older
// ones, while this process holds the daemon's restore lock.
#include "QNBkup_Internal.h"

#include "Clock.h"
#include "OS_CatalogueIO.h"
#include "OS_OpenFolder.h"
#include "OS_ShareMounter.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

void RM_RestoreUpdateProgress(int32_t bytes);

namespace {

// One wait before a lost destination is given up, once per restore.
constexpr int64_t kLostWaitMs = 15000;
constexpr int kMaxTargetPath = 1024;
// The version lists' reader yields this long after every 700 lines it keeps.
constexpr int kPauseMicros = 1;
// The progress of one percentage is told at most this often (a new percentage at once).
constexpr int64_t kNotifyEveryMs = 100;

// The request handed to the restore thread (typed block 5: owns the three texts).
struct RestoreRequest {
    OSRequestHead texts;          // version URL, source path, target folder
    int32_t iReserved;            // always 0
    BkupRestoreCallback callback;
    int32_t iMode;
    char* pcOtherRoot;            // plain text block, owned here (mode 1)
    int32_t iTakeLock;            // the thread asks for the daemon's restore lock first
    int32_t iWholeItem;           // the source itself (file, link or folder) goes into the target
};

struct RestoreEntry {
    std::string path;             // volume-relative, as in the transaction file
    char mark;
    int64_t size;
    time_t modTime;               // as recorded; -1 unknown
    size_t version;               // index into the version folders
};

// Restore state of the process: one restore at a time.
struct RestoreState {
    std::mutex mutex;             // start, stop and join
    std::thread thread;
    std::atomic<bool> abort{false};
    std::atomic<BkupRestoreCallback> callback{nullptr};
    // The running copy's block; a stop reaches it only under copyLock, which the restore holds
    // while it hands the block out and takes it back before freeing it.
    std::mutex copyLock;
    OsCopyFile* copy = nullptr;
    std::vector<OsCopyFile*> helperCopies;   // the helpers' blocks, under copyLock

    // Owned by the restore thread while it runs.
    int64_t total = 0;
    std::atomic<int64_t> progressBytes{0};   // the helpers add theirs
    int percent = -1;
    int64_t startMs = 0;
    int notifiedPercent = -1;     // the percentage told last, and when
    int64_t notifiedMs = 0;
    std::string currentFile;
};

RestoreState& rs()
{
    static RestoreState s;
    return s;
}

// The items a restore could not bring back, with why, for the windows to list; at most
// kFailuresKept, and how many more there were. Reset when a restore starts.
constexpr size_t kFailuresKept = 1000;
std::mutex g_failuresLock;
std::vector<std::string> g_failures;
int64_t g_failuresMore = 0;

void resetFailures()
{
    std::lock_guard<std::mutex> lock(g_failuresLock);
    g_failures.clear();
    g_failuresMore = 0;
}

// Logs one item that could not be restored, and keeps the sentence for the list.
__attribute__((format(printf, 1, 2))) void noteFailure(const char* format, ...)
{
    char text[OS_LONG_PATH_SIZE + 2 * OS_PATH_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "RM_RestoreThreadFunc: %s\n", text);
    std::lock_guard<std::mutex> lock(g_failuresLock);
    if (g_failures.size() < kFailuresKept)
        g_failures.emplace_back(text);
    else
        ++g_failuresMore;
}

void notify(int code, int percent = 0, const char* file = "", int64_t seconds = 0)
{
    if (BkupRestoreCallback cb = rs().callback.load())
        cb(code, percent, file, seconds);
}

bool isNetworkError(int err)
{
    switch (err) {
    case ENXIO: case ENETDOWN: case ENETUNREACH: case ENOTCONN: case ETIMEDOUT:
    case ECONNREFUSED: case EHOSTDOWN: case EHOSTUNREACH:
        return true;
    default:
        return false;
    }
}

// The closing code of a target folder that cannot be written in, by the reason.
int targetFailure(int err)
{
    switch (err) {
    case ENOSPC: case EDQUOT:
        return QNBKUP_RESTORE_DISK_FULL;
    case EACCES: case EPERM:
        return QNBKUP_RESTORE_TARGET_DENIED;
    case EROFS:
        return QNBKUP_RESTORE_TARGET_READ_ONLY;
    case ENAMETOOLONG:
        return QNBKUP_RESTORE_TARGET_TOO_LONG;
    default:
        return isNetworkError(err) ? QNBKUP_RESTORE_LOST : QNBKUP_RESTORE_BAD_TARGET;
    }
}

bool isDir(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether this process's permissions keep it out of a folder of the backup (a set on a local
// disk is root's alone): nothing of it can be read, which is no single item's fault.
bool deniedToUs(const std::string& folder)
{
    if (folder.empty())
        return false;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EACCES || errno == EPERM;
}

// The one line the failure list holds when the backup cannot be read at all.
void noteDenied(const std::string& folder, const char* target);

// A set this user is kept out of is read through their view of it, which the share-mount helper
// makes after an administrator's consent, or one a program left (see
// sharemount::mountBackupView); the restore's use of it ends with the restore.
bool openView(std::string& view)
{
    return ::geteuid() != 0 && sharemount::mountBackupView(view) == 0;
}

std::string withoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A path below the source that stays below the target: relative, no "." or ".." or empty
// components. Transaction files of another disk are outside input.
bool safeRelative(const std::string& rest)
{
    if (rest.empty() || rest[0] == '/')
        return false;
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t slash = rest.find('/', pos);
        std::string part = rest.substr(pos, slash == std::string::npos ? std::string::npos
                                                                         : slash - pos);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return true;
}

void setText(char* out, const std::string& text)
{
    std::memcpy(out, text.c_str(), text.size() + 1);
}

bool isRealDir(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Moves the items of folder from into folder to, one by one: an item of the same name is
// replaced, a folder is merged into, and nothing that to holds beyond them goes. An item that
// would replace a folder with something else is refused (EISDIR) and the folder stays.
int mergeInto(const std::string& from, const std::string& to)
{
    DIR* dir = ::opendir(from.c_str());
    if (!dir)
        return -1;
    int result = 0, err = 0;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        const std::string src = from + "/" + e->d_name;
        const std::string dst = to + "/" + e->d_name;
        int r;
        if (isRealDir(dst))
            r = isRealDir(src) ? mergeInto(src, dst) : (errno = EISDIR, -1);
        else
            r = ::rename(src.c_str(), dst.c_str());
        if (r != 0 && result == 0) {
            result = -1;
            err = errno;
        }
    }
    ::closedir(dir);
    struct stat st;
    if (::lstat(from.c_str(), &st) == 0) {
        if (::geteuid() == 0)
            (void)::lchown(to.c_str(), st.st_uid, st.st_gid);
        (void)::chmod(to.c_str(), st.st_mode & 07777);
        const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
        (void)::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    errno = err;
    return result;
}

// Copies a link or package whole into a fresh temporary folder beside the target and moves it
// into place, so a failed copy leaves the existing item as it was. An existing folder is never
// taken away: a package is merged into it, a link or file in its place fails (EISDIR).
int copyWhole(OsCopyFile* copy, const std::string& src, const std::string& dst)
{
    const size_t slash = dst.rfind('/');
    std::string tmpl = dst.substr(0, slash + 1) + ".restore-XXXXXX";
    if (tmpl.size() >= size_t(OS_PATH_SIZE)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (!::mkdtemp(tmpl.data()))
        return -1;
    const std::string fresh = tmpl + "/new";
    setText(copy->aSrcPath, src);
    setText(copy->aDestPath, fresh);
    int result = OS_CopyFileSYMLink(copy);
    int err = errno;
    if (result == 0 && ::rename(fresh.c_str(), dst.c_str()) != 0) {
        err = errno;
        result = -1;
        if (isRealDir(dst)) {
            if (isRealDir(fresh)) {
                result = mergeInto(fresh, dst);
                err = errno;
            } else {
                err = EISDIR;
            }
        }
    }
    OS_RemoveDirectory(tmpl.c_str());
    errno = err;
    return result;
}

// Gives the restored file the recorded modification time when its stored copy (whose time the
// copier kept) has another one; the copy's own is kept when it agrees to the second, for its
// finer part.
// dirFd and nameAt: dst's folder, already open, and where dst's name begins (0: whole path).
void setModTime(const std::string& dst, const struct stat& src, time_t recorded, int dirFd,
                int32_t nameAt)
{
    if (recorded < 0 || recorded == src.st_mtim.tv_sec)
        return;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {recorded, 0}};
    if (nameAt == 0 || ::utimensat(dirFd, dst.c_str() + nameAt, times, AT_SYMLINK_NOFOLLOW) != 0)
        ::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The source folder with a trailing "/", so "docs" never takes in "docs2".
std::string sourceFolder(const RestoreRequest& req)
{
    std::string source = req.texts.pcText2;
    if (source.empty() || source.back() != '/')
        source.push_back('/');
    return source;
}

// What a restore takes from the version: the paths below the source folder, or, for a whole
// item, the item's own path and the paths below it.
struct Selection {
    std::string prefix;    // what the version's lists are read with
    std::string item;      // whole item: its path ("" for a folder's contents)
    size_t cut = 0;        // the length of the part of a path the target does not repeat

    explicit Selection(const RestoreRequest& req)
    {
        if (!req.iWholeItem) {
            prefix = sourceFolder(req);
            cut = prefix.size();
            return;
        }
        item = withoutTrailingSlash(req.texts.pcText2);
        prefix = item;
        const size_t slash = item.rfind('/');
        cut = slash == std::string::npos ? 0 : slash + 1;
    }
    // Whether a path of the lists is restored (the lists were read with prefix, which they
    // compare without regard to case).
    bool takes(const std::string& path) const
    {
        if (path.size() < prefix.size() || strncasecmp(path.c_str(), prefix.c_str(), prefix.size()) != 0)
            return false;
        if (item.empty())
            return path.size() > prefix.size();
        return path.size() == item.size() || path[item.size()] == '/';
    }
    // Where the folder list's records are read from: folder records hold no trailing "/".
    std::string folderPrefix() const { return item.empty() ? prefix : item.substr(0, cut); }
};

struct Plan {
    std::vector<std::string> versionFolders; // local paths, oldest first
    std::vector<RestoreEntry> entries;
    std::vector<OSFolderRecord> folders;     // the chosen version's folders below the source
    bool haveFolders = false;                // the chosen version has a folder list that reads
    int64_t failed = 0;                      // items that cannot be restored (known so far)
    size_t cut = 0;                          // the source part of a path the target leaves out
};

// The versions from the oldest up to the chosen one, with their local folders.
bool readVersions(const RestoreRequest& req, const std::string& root, Plan& plan)
{
    const std::string chosen = req.texts.pcText1;
    sGetVerDetails* versions = nullptr;
    int count = 0;
    int r;
    if (req.iMode == 1)
        r = OS_GetVersionList(nullptr, 0, &versions, &count);
    else
        r = OS_GetVersionListForRestore(chosen.c_str(), 0, &versions, &count);
    if (r != 0 || count <= 0) {
        QNBkup_FreeVersionList(versions, count);
        return false;
    }
    // The list must reach the chosen version itself; a version that is not listed restores
    // nothing rather than some other version's files.
    const std::string chosenTail = client::fromLocalBackup(withoutTrailingSlash(chosen));
    // The versions of the chosen one's own set (its URL less the version's name): a backup
    // disk's list written before each set named only its own may name versions of another
    // destination, whose folders are not on this disk.
    auto plain = [](const char* url) {
        char canonical[OS_PATH_SIZE];
        const std::string text = url && OS_CanonicalURL(url, canonical) == 0 ? canonical : "";
        return client::percentDecode(withoutTrailingSlash(text));
    };
    auto setOf = [&plain](const char* url) {
        const std::string text = plain(url);
        const size_t slash = text.rfind('/');
        return slash == std::string::npos ? std::string() : text.substr(0, slash);
    };
    auto sameText = [](const std::string& a, const std::string& b) {
        return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
    };
    int last = -1;
    // On another disk the chosen version is found by its URL, else by its part from "Local
    // Backup" on (the disk may have been reached under another name).
    if (req.iMode == 1) {
        const std::string wanted = plain(chosen.c_str());
        for (int i = 0; i < count && last < 0; ++i)
            if (versions[i].pcURL && !wanted.empty() && sameText(plain(versions[i].pcURL), wanted))
                last = i;
    }
    for (int i = 0; i < count && last < 0; ++i) {
        if (!versions[i].pcURL)
            continue;
        std::string tail = client::fromLocalBackup(withoutTrailingSlash(versions[i].pcURL));
        if (!chosenTail.empty() && strcasecmp(tail.c_str(), chosenTail.c_str()) == 0)
            last = i;
    }
    std::vector<bool> inSet(size_t(count > 0 ? count : 0), true);
    if (req.iMode == 1 && last >= 0) {
        const std::string chosenSet = setOf(versions[last].pcURL);
        for (int i = 0; i <= last; ++i)
            inSet[size_t(i)] = versions[i].pcURL && sameText(setOf(versions[i].pcURL), chosenSet);
    }
    bool ok = last >= 0;
    for (int i = 0; ok && i <= last; ++i) {
        if (!inSet[size_t(i)])
            continue;
        std::string folder;
        if (versions[i].pcURL) {
            folder = req.iMode == 1
                         ? root + client::fromLocalBackup(withoutTrailingSlash(versions[i].pcURL))
                         : client::localPathOf(withoutTrailingSlash(versions[i].pcURL).c_str());
        }
        plan.versionFolders.push_back(withoutTrailingSlash(folder));
    }
    QNBkup_FreeVersionList(versions, count);
    return ok;
}

void noteDenied(const std::string& folder, const char* target)
{
    noteFailure("%s can be read only by an administrator: nothing was restored into %s",
                folder.c_str(), withoutTrailingSlash(target).c_str());
}

// Where the item of a path of the lists goes in the target, for the messages.
std::string targetOf(const RestoreRequest& req, const Plan& plan, const std::string& path)
{
    return withoutTrailingSlash(req.texts.pcText3) + "/" +
           (path.size() > plan.cut ? path.substr(plan.cut) : path);
}

// Prepare_Restore: for every path under the source that the chosen version lists, the newest
// stored copy at or before it, which must be the copy that version recorded (same size and
// modification time); files deleted before it stay deleted. A path whose copy went with a
// vanished version, or whose newest copy is another one, fails rather than coming back with
// other content. Older lists are read only while paths are still unresolved. -1 when the
// versions cannot be read or the chosen version holds nothing under the source; -2 when this
// user may not read the backup at all.
int Prepare_Restore(const RestoreRequest& req, const std::string& root, Plan& plan)
{
    if (!readVersions(req, root, plan))
        return -1;
    const Selection selection(req);
    plan.cut = selection.cut;
    RestoreState& s = rs();
    struct Wanted {
        int64_t size;
        time_t modTime;
    };
    // The paths the chosen version's own list names, whatever their mark: the tree as it was
    // when that version was made. Its stored copies are the newest, so the same pass takes them.
    std::unordered_map<std::string, Wanted> unresolved;
    const size_t last = plan.versionFolders.size() - 1;
    auto take = [&](const TransactionEntry& e, size_t version, const std::string& path) {
        plan.entries.push_back(RestoreEntry{path, e.aMarkAndPath[0], e.llSize < 0 ? 0 : e.llSize,
                                            client::recordedTime(e), version});
        s.total += plan.entries.back().size;
    };
    auto stored = [](char mark) { return mark == OS_MARK_COPIED || mark == OS_MARK_COPIED_WHOLE; };
    const std::string& chosen = plan.versionFolders[last];
    bool any = false;
    const bool listed =
        !chosen.empty() &&
        OS_ReadTransactionEntries((chosen + "/" + OS_TRANSACTION_FILE).c_str(),
                                  selection.prefix.c_str(),
                                  [&](const TransactionEntry& e) {
                                      std::string path = e.aMarkAndPath[0] ? e.aMarkAndPath + 1
                                                                           : "";
                                      if (!selection.takes(path))
                                          return true;
                                      any = true;
                                      if (stored(e.aMarkAndPath[0]))
                                          take(e, last, path);
                                      else
                                          unresolved.emplace(std::move(path),
                                                             Wanted{e.llSize, client::recordedTime(e)});
                                      return !s.abort.load();
                                  },
                                  kPauseMicros) == 0;
    if (!listed && !s.abort.load() && deniedToUs(chosen)) {
        noteDenied(chosen, req.texts.pcText3);
        plan.entries.clear();
        s.total = 0;
        return -2;
    }
    if (!listed) {
        // A version whose list is missing or damaged may hold the newest copy of any file: an
        // older copy would be a wrong restore reported as done. Those files fail instead.
        noteFailure(
                     "the file list %s/%s cannot be read: nothing of it is "
                     "restored into %s",
                     chosen.c_str(), OS_TRANSACTION_FILE,
                     withoutTrailingSlash(req.texts.pcText3).c_str());
        plan.entries.clear();
        s.total = 0;
        plan.failed = 1;
        return 0;
    }
    for (size_t i = last; i-- > 0 && !unresolved.empty() && !s.abort.load();) {
        const std::string& folder = plan.versionFolders[i];
        const bool read =
            !folder.empty() &&
            OS_ReadTransactionEntries(
                (folder + "/" + OS_TRANSACTION_FILE).c_str(), selection.prefix.c_str(),
                [&](const TransactionEntry& e) {
                    if (!e.aMarkAndPath[0] || !stored(e.aMarkAndPath[0]))
                        return true;
                    auto it = unresolved.find(e.aMarkAndPath + 1);
                    if (it == unresolved.end())
                        return true;
                    const time_t when = client::recordedTime(e);
                    if (e.llSize == it->second.size &&
                        (when == it->second.modTime || when == -1 || it->second.modTime == -1)) {
                        take(e, i, it->first);
                    } else {
                        noteFailure(
                                     "the stored copy %s/%s is not the one "
                                     "the version recorded (its size or time differ); it was to "
                                     "go to %s",
                                     folder.c_str(), it->first.c_str(),
                                     targetOf(req, plan, it->first).c_str());
                        ++plan.failed;
                    }
                    unresolved.erase(it);
                    return !unresolved.empty() && !s.abort.load();
                },
                kPauseMicros) == 0;
        // A list that cannot be read may hold the newest copy of what is left: those fail.
        if (!read) {
            std::fprintf(stderr,
                         "RM_RestoreThreadFunc: the file list %s/%s cannot be read: the items "
                         "whose stored copy it may hold are not restored\n",
                         folder.c_str(), OS_TRANSACTION_FILE);
            break;
        }
    }
    for (const auto& [path, wanted] : unresolved)
        noteFailure(
                     "no stored copy of %s is in %s or the versions before "
                     "it; it was to go to %s",
                     path.c_str(), chosen.c_str(), targetOf(req, plan, path).c_str());
    plan.failed += int64_t(unresolved.size());

    // The version's folders below the source (the item folder itself too), empty ones also.
    const std::string folderList = chosen + "/" + OS_FOLDER_LIST_FILE;
    const std::string folderPrefix = selection.folderPrefix();
    errno = 0;
    plan.haveFolders = OS_ReadFolderList(folderList.c_str(),
                                         folderPrefix.empty() ? nullptr : folderPrefix.c_str(),
                                         [&plan, &selection](const OSFolderRecord& r) {
                                             if (selection.takes(r.path) &&
                                                 r.path.size() > plan.cut)
                                                 plan.folders.push_back(r);
                                             return true;
                                         }) == 0;
    if (!plan.haveFolders) {
        plan.folders.clear();
        // Versions made before folder lists existed have none; a damaged list is a failure.
        if (errno != ENOENT) {
            noteFailure("the folder list %s cannot be read: the folders' modes and times are not "
                        "restored",
                        folderList.c_str());
            ++plan.failed;
        }
    }
    // Nothing of the source in the chosen version (an empty folder counts by its record).
    if (!any && plan.folders.empty())
        return -1;
    return 0;
}

// Where a restored item goes in the end: the messages name that, never the staging folder.
struct TargetNames {
    std::string base;
    std::string finalPath(const std::string& rest) const { return base + "/" + rest; }
};

// Makes the version's folders below the staging folder (empty ones too) and gives each its
// mode, owner and time once its contents are in, deepest first. Without a folder list, the
// folders this restore made get the default mode. The number of folders that could not be set.
// stage: the staging folder (stageFd open on it); created: the folders made in it, relative.
int64_t restoreFolders(const Plan& plan, int stageFd, const std::string& stage, size_t sourceLen,
                       const TargetNames& target, std::vector<std::string>& created)
{
    int64_t failed = 0;
    if (!plan.haveFolders) {
        for (const std::string& rel : created) {
            const int fd = OS_OpenFolderLong((stage + "/" + rel).c_str(), O_RDONLY | O_NOFOLLOW);
            if (fd >= 0) {
                (void)::fchmod(fd, 0777 & ~catalogue::processUmask());
                ::close(fd);
            }
        }
        return 0;
    }
    std::vector<const OSFolderRecord*> order;
    for (const OSFolderRecord& r : plan.folders) {
        const std::string rest = r.path.substr(sourceLen);
        if (!safeRelative(rest) || rest.size() >= size_t(PATH_MAX)) {
            noteFailure("refused the folder path %s", r.path.c_str());
            ++failed;
            continue;
        }
        const int fd = OS_MakeFoldersAt(stageFd, std::string(), rest, 0700, &created);
        if (fd < 0) {
            noteFailure("cannot make the folder %s: %s",
                         target.finalPath(rest).c_str(), std::strerror(errno));
            ++failed;
            continue;
        }
        ::close(fd);
        order.push_back(&r);
    }
    std::stable_sort(order.begin(), order.end(), [](const OSFolderRecord* a, const OSFolderRecord* b) {
        return std::count(a->path.begin(), a->path.end(), '/') >
               std::count(b->path.begin(), b->path.end(), '/');
    });
    for (const OSFolderRecord* r : order) {
        const std::string rest = r->path.substr(sourceLen);
        const int fd = OS_OpenFolderLong((stage + "/" + rest).c_str(), O_RDONLY | O_NOFOLLOW);
        // Only root may give a folder away; a user's restore keeps its own.
        const bool ok = fd >= 0 && OS_SetFolderAttributes(fd, *r, 0) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!ok) {
            noteFailure("cannot set the folder %s: %s",
                         target.finalPath(rest).c_str(), std::strerror(errno));
            ++failed;
        }
    }
    return failed;
}

// The items below a staged folder that a failed move takes with it: each counts as an item
// that could not be restored (the folder itself when it holds none).
int64_t itemsBelow(int dirFd, const char* name)
{
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 1;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return 1;
    }
    int64_t n = 0;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        n += e->d_type == DT_DIR ? itemsBelow(::dirfd(dir), e->d_name) : 1;
    }
    ::closedir(dir);
    return n > 0 ? n : 1;
}

// Moves the staged items of one folder into the same folder of the target: an item that is new
// there moves whole (a folder with all it holds, in one step), a file or link replaces the one of
// the same name, a folder is merged into. A version's file or link never takes away a folder of
// the target, and a folder of the version never replaces a file or link there (never following
// it): those items fail and the target's stay. With attributes, a folder merged into takes the
// staged folder's mode, owner and time once its contents are in. The number of items that could
// not be moved.
int64_t moveStaged(int fromFd, int toFd, const std::string& toPath, bool attributes)
{
    // Opened anew, not duplicated: a duplicate shares the reading position with fromFd.
    const int listFd = ::openat(fromFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        noteFailure("cannot read the restored items of %s: %s",
                     toPath.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(dir);
    int64_t failed = 0;
    for (const std::string& name : names) {
        const std::string dst = toPath + "/" + name;
        struct stat staged, there;
        if (::fstatat(fromFd, name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0) {
            noteFailure("cannot put %s in place: %s", dst.c_str(), std::strerror(errno));
            ++failed;
            continue;
        }
        const bool exists = ::fstatat(toFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && S_ISDIR(there.st_mode)) {
            if (!S_ISDIR(staged.st_mode)) {
                noteFailure("the version's %s would take away the "
                             "folder %s: the folder stays",
                             S_ISLNK(staged.st_mode) ? "link" : "file", dst.c_str());
                ++failed;
                continue;
            }
            const int from = ::openat(fromFd, name.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int to = ::openat(toFd, name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (from >= 0 && to >= 0) {
                failed += moveStaged(from, to, dst, attributes);
                if (attributes) {
                    if (::geteuid() == 0)
                        (void)::fchown(to, staged.st_uid, staged.st_gid);
                    (void)::fchmod(to, staged.st_mode & 07777);
                    const struct timespec times[2] = {{0, UTIME_OMIT}, staged.st_mtim};
                    (void)::futimens(to, times);
                }
            } else {
                noteFailure("cannot put the items of the folder %s in place: %s", dst.c_str(),
                            std::strerror(errno));
                failed += itemsBelow(fromFd, name.c_str());
            }
            if (from >= 0)
                ::close(from);
            if (to >= 0)
                ::close(to);
            continue;
        }
        if (exists && S_ISDIR(staged.st_mode)) {
            noteFailure("the version's folder %s would take the "
                         "place of a file or link there: that stays",
                         dst.c_str());
            failed += itemsBelow(fromFd, name.c_str());
            continue;
        }
        if (::renameat(fromFd, name.c_str(), toFd, name.c_str()) != 0) {
            noteFailure("cannot put %s in place: %s",
                         dst.c_str(), std::strerror(errno));
            failed += S_ISDIR(staged.st_mode) ? itemsBelow(fromFd, name.c_str()) : 1;
        }
    }
    return failed;
}

// Where a staged folder's items go: a folder of the source below the target, opened in the
// order entries come (files of one folder together), never following a link in the staging
// folder.
class StageFolders
{
public:
    StageFolders(int stageFd, std::vector<std::string>& created) : m_stageFd(stageFd), m_created(created) {}
    ~StageFolders() { close(); }
    // The open folder rel (relative, "" for the staging folder itself); -1 with errno.
    int folder(const std::string& rel)
    {
        if (m_fd >= 0 && rel == m_rel)
            return m_fd;
        close();
        m_fd = rel.empty() ? ::fcntl(m_stageFd, F_DUPFD_CLOEXEC, 0)
                           : OS_MakeFoldersAt(m_stageFd, std::string(), rel, 0700, &m_made);
        for (std::string& made : m_made)
            m_created.push_back(std::move(made));
        m_made.clear();
        struct stat st;
        m_plainGroup = m_fd >= 0 && ::fstat(m_fd, &st) == 0 && !(st.st_mode & S_ISGID);
        if (m_fd >= 0)
            m_rel = rel;
        return m_fd;
    }
    // The open folder has no set-group-ID bit.
    bool plainGroup() const { return m_plainGroup; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_rel.clear();
    }

private:
    int m_stageFd;
    std::vector<std::string>& m_created;
    std::vector<std::string> m_made;
    int m_fd = -1;
    bool m_plainGroup = false;
    std::string m_rel;
};

// A restore of many files copies with helpers beside the restore thread: most of a small
// file's copy is the kernel's work on it, which runs side by side for files of other folders.
constexpr size_t kHelpersFrom = 256;
constexpr int kHelpers = 2;

// The work the restore thread shares with its helpers.
struct CopyWork {
    CopyWork(const Plan& p, const std::string& st, int fd, size_t cut)
        : plan(p), stage(st), stageFd(fd), sourceLen(cut)
    {
        // Entries of one folder of one version, as they come.
        auto folderOf = [](const std::string& path) {
            const size_t slash = path.rfind('/');
            return std::string_view(path.data(), slash == std::string::npos ? 0 : slash);
        };
        for (size_t i = 0; i < plan.entries.size();) {
            size_t end = i + 1;
            while (end < plan.entries.size() &&
                   plan.entries[end].version == plan.entries[i].version &&
                   folderOf(plan.entries[end].path) == folderOf(plan.entries[i].path))
                ++end;
            groups.emplace_back(i, end);
            i = end;
        }
    }
    const Plan& plan;
    const std::string& stage;
    int stageFd;
    size_t sourceLen;
    std::vector<std::pair<size_t, size_t>> groups;
    std::atomic<size_t> nextGroup{0};
    std::atomic<bool> halt{false};     // the restore ends: no more work is taken
    std::atomic<int> finished{0};      // helpers done
    std::atomic<size_t> latest{SIZE_MAX}; // the entry a helper copies last, for the progress
    std::mutex lock;                   // guards retry and created
    std::vector<size_t> retry;         // entries left to the restore thread
    std::vector<std::string> created;  // the helpers' folders made in the staging folder
};

void helperProgress(int32_t bytes)
{
    if (bytes > 0)
        rs().progressBytes += bytes;
}

// A helper: copies the plain stored files of the groups it takes; anything else, and any
// failure, is left to the restore thread (which looks at it again from the start).
void helpCopy(CopyWork& work)
{
    RestoreState& s = rs();
    std::vector<std::string> created;
    std::vector<size_t> retry;
    auto* copy = static_cast<OsCopyFile*>(
        OS_AllocMemoryByType(sizeof(OsCopyFile), MEM_TYPE_COPY_BLOCK, 1));
    char* buffer = copy ? static_cast<char*>(OS_AllocMemoryByType(OS_COPY_CHUNK + 1,
                                                                   MEM_TYPE_PLAIN, 1))
                        : nullptr;
    if (copy && buffer) {
        std::memset(static_cast<void*>(copy), 0, sizeof *copy);
        OS_CreateMutex(&copy->stLock);
        copy->pcBuffer = buffer;
        copy->pfnProgress = helperProgress;
        {
            std::lock_guard<std::mutex> lock(s.copyLock);
            s.helperCopies.push_back(copy);
            if (s.abort.load())
                copy->iAbort = OS_ABORT_VALUE;
        }
        StageFolders folders(work.stageFd, created);
        OS_OpenFolder source; // the stored copies' folder
        for (size_t g = work.nextGroup++; g < work.groups.size() && !work.halt.load() &&
                                          !s.abort.load();
             g = work.nextGroup++) {
            for (size_t i = work.groups[g].first; i < work.groups[g].second; ++i) {
                if (work.halt.load() || s.abort.load()) {
                    // Left for the restore thread, which ends the restore anyway.
                    for (; i < work.groups[g].second; ++i)
                        retry.push_back(i);
                    break;
                }
                const RestoreEntry& e = work.plan.entries[i];
                work.latest = i;
                const std::string rest = e.path.substr(work.sourceLen);
                const std::string src = work.plan.versionFolders[e.version] + "/" + e.path;
                const std::string dst = work.stage + "/" + rest;
                const size_t slash = rest.rfind('/');
                const size_t srcSlash = src.rfind('/');
                struct stat st;
                int destDir = -1, srcDir = -1;
                bool done = e.mark != OS_MARK_COPIED_WHOLE && safeRelative(rest) &&
                            rest.size() < size_t(PATH_MAX) && src.size() < size_t(PATH_MAX) &&
                            dst.size() < size_t(OS_LONG_PATH_SIZE);
                done = done && (destDir = folders.folder(slash == std::string::npos
                                                             ? std::string()
                                                             : rest.substr(0, slash))) >= 0;
                done = done && (srcDir = source.folder(src.substr(0, srcSlash))) >= 0 &&
                       ::lstat(src.c_str(), &st) == 0 && S_ISREG(st.st_mode);
                if (done) {
                    copy->stSrcStat = st;
                    setText(copy->aSrcPath, src);
                    setText(copy->aDestPath, dst);
                    copy->iSrcDirFd = srcDir;
                    copy->iSrcNameAt = int32_t(srcSlash + 1);
                    copy->iDestDirFd = destDir;
                    copy->iDestNameAt = int32_t(dst.rfind('/') + 1);
                    copy->iDestDirPlainGroup = folders.plainGroup() ? 1 : 0;
                    done = OS_CopyFile(copy) == 0;
                    if (done)
                        setModTime(dst, st, e.modTime, destDir, copy->iDestNameAt);
                    copy->iSrcNameAt = copy->iDestNameAt = 0;
                }
                if (!done) {
                    source.close();
                    retry.push_back(i);
                }
            }
        }
        std::lock_guard<std::mutex> lock(s.copyLock);
        auto& all = s.helperCopies;
        all.erase(std::remove(all.begin(), all.end(), copy), all.end());
    }
    if (copy && buffer)
        OS_DestroyMutex(&copy->stLock);
    OS_FreeMemory(copy);
    if (!copy)
        OS_FreeMemory(buffer);
    {
        std::lock_guard<std::mutex> lock(work.lock);
        work.retry.insert(work.retry.end(), retry.begin(), retry.end());
        work.created.insert(work.created.end(), created.begin(), created.end());
    }
    ++work.finished;
}

// A stopped restore keeps what came back so far: each folder it made in the staging folder gets
// its recorded mode, owner and time (the default mode without a record), deepest first, and no
// folder is made for what was not reached.
void settleCreatedFolders(const Plan& plan, const std::string& stage, size_t sourceLen,
                          const TargetNames& target, std::vector<std::string> created)
{
    std::unordered_map<std::string, const OSFolderRecord*> records;
    if (plan.haveFolders)
        for (const OSFolderRecord& r : plan.folders)
            records.emplace(r.path.substr(sourceLen), &r);
    std::stable_sort(created.begin(), created.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const std::string& rel : created) {
        const int fd = OS_OpenFolderLong((stage + "/" + rel).c_str(), O_RDONLY | O_NOFOLLOW);
        const auto it = records.find(rel);
        const bool ok = fd >= 0 && (it == records.end()
                                        ? ::fchmod(fd, 0777 & ~catalogue::processUmask()) == 0
                                        : OS_SetFolderAttributes(fd, *it->second, 0) == 0);
        if (!ok)
            std::fprintf(stderr, "RM_RestoreThreadFunc: cannot set the folder %s: %s\n",
                         target.finalPath(rel).c_str(), std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
    }
}

// The files and links below a staged folder: what a stopped restore brought back.
int64_t restoredBelow(int dirFd)
{
    // A folder of its own opened anew: a duplicate would share the reading position.
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    int64_t n = 0;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(st.st_mode)) {
            ++n;
            continue;
        }
        const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            n += restoredBelow(sub);
            ::close(sub);
        }
    }
    ::closedir(dir);
    return n;
}

// Copies the plan into a staging folder beside the target's items, then moves what it restored
// into place: a restore that fails (a full disk, a lost backup) removes the staging folder and
// leaves the target exactly as it was; a stopped one puts what came back so far in place, as its
// question promises. Returns the closing code; *failedCount: the items that could not be
// restored; *restoredCount: after a stop, the items that were.
int copyPlan(const RestoreRequest& req, Plan& plan, int64_t* failedCount, int64_t* restoredCount)
{
    RestoreState& s = rs();
    const std::string targetBase = withoutTrailingSlash(req.texts.pcText3);
    const size_t sourceLen = plan.cut;
    const TargetNames target{targetBase};

    const std::string staging = client::makeStagingFolder(targetBase);
    if (staging.empty()) {
        const int err = errno;
        std::fprintf(stderr, "RM_RestoreThreadFunc: cannot make the staging folder in %s: %s\n",
                     targetBase.c_str(), std::strerror(err));
        return targetFailure(err);
    }
    const std::string stage = client::stagingItems(staging);
    const int stageFd = ::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int openErr = errno;
    // The staging folder goes with whatever is left in it; one that cannot go is named, and the
    // next restore into this folder takes it away.
    struct StageGuard {
        std::string path;
        int fd;
        ~StageGuard()
        {
            if (fd >= 0)
                ::close(fd);
            if (OS_RemoveDirectory(path.c_str()) != 0 && errno != ENOENT)
                std::fprintf(stderr, "RM_RestoreThreadFunc: the staging folder %s is left: %s\n",
                             path.c_str(), std::strerror(errno));
        }
    } guard{staging, stageFd};
    if (stageFd < 0)
        return targetFailure(openErr);

    auto* copy = static_cast<OsCopyFile*>(
        OS_AllocMemoryByType(sizeof(OsCopyFile), MEM_TYPE_COPY_BLOCK, 1));
    char* buffer = static_cast<char*>(OS_AllocMemoryByType(OS_COPY_CHUNK + 1, MEM_TYPE_PLAIN, 1));
    if (!copy || !buffer) {
        OS_FreeMemory(copy);
        OS_FreeMemory(buffer);
        return QNBKUP_RESTORE_NO_LIST;
    }
    std::memset(static_cast<void*>(copy), 0, sizeof *copy);
    OS_CreateMutex(&copy->stLock);
    copy->pcBuffer = buffer;
    copy->iPausable = 0;
    copy->pfnProgress = RM_RestoreUpdateProgress;
    {
        std::lock_guard<std::mutex> lock(s.copyLock);
        s.copy = copy;
        if (s.abort.load())
            copy->iAbort = OS_ABORT_VALUE;
    }
    s.percent = -1;
    s.notifiedPercent = -1;
    s.startMs = Clock::current().monotonicMs();

    int64_t failed = plan.failed;
    bool sawStop = false, waited = false;
    std::vector<std::string> created;   // folders this restore made in the staging folder
    StageFolders folders(stageFd, created);
    OS_OpenFolder source; // the stored copies' folder
    int code = 0;
    // One entry with every check and the whole handling of its failures (on this thread only):
    // false when the restore ends (code or sawStop set).
    auto restoreEntry = [&](size_t i) -> bool {
        if (s.abort.load()) {
            sawStop = true;
            return false;
        }
        const RestoreEntry& e = plan.entries[i];
        const std::string rest = e.path.substr(sourceLen);
        const std::string finalPath = target.finalPath(rest);
        if (!safeRelative(rest)) {
            noteFailure("refused the path %s", e.path.c_str());
            ++failed;
            return true;
        }
        const std::string& versionFolder = plan.versionFolders[e.version];
        const std::string src = versionFolder + "/" + e.path;
        const std::string dst = stage + "/" + rest;
        if (rest.size() >= size_t(PATH_MAX) || src.size() >= size_t(OS_LONG_PATH_SIZE) ||
            dst.size() >= size_t(OS_LONG_PATH_SIZE)) {
            noteFailure("the path of %s is too long to restore",
                         finalPath.c_str());
            ++failed;
            return true;
        }
        const size_t slash = rest.rfind('/');
        const int destDir = folders.folder(slash == std::string::npos ? std::string()
                                                                      : rest.substr(0, slash));
        if (destDir < 0) {
            const int err = errno;
            if (err == ENOSPC)
                code = QNBKUP_RESTORE_DISK_FULL;
            else if (isNetworkError(err))
                code = QNBKUP_RESTORE_LOST;
            else {
                noteFailure("cannot make the folder of %s: %s",
                             finalPath.c_str(), std::strerror(err));
                ++failed;
            }
            return code == 0;
        }
        s.currentFile = finalPath;
        const size_t srcSlash = src.rfind('/');
        for (;;) {
            int result = -1;
            struct stat st;
            // The stored copy is looked up by its whole path each time (one deeper than a
            // system call reaches, in its folder): a backup disk that goes away must show as
            // gone, not be read on through a folder kept open. It is opened in that folder.
            const int srcDir = source.folder(src.substr(0, srcSlash));
            if (srcDir >= 0 &&
                (src.size() < size_t(PATH_MAX)
                     ? ::lstat(src.c_str(), &st)
                     : ::fstatat(srcDir, src.c_str() + srcSlash + 1, &st, AT_SYMLINK_NOFOLLOW))
                    == 0) {
                copy->stSrcStat = st;
                if (e.mark == OS_MARK_COPIED_WHOLE || !S_ISREG(st.st_mode)) {
                    result = copyWhole(copy, src, dst);
                } else {
                    setText(copy->aSrcPath, src);
                    setText(copy->aDestPath, dst);
                    copy->iSrcDirFd = srcDir;
                    copy->iSrcNameAt = int32_t(srcSlash + 1);
                    copy->iDestDirFd = destDir;
                    copy->iDestNameAt = int32_t(dst.rfind('/') + 1);
                    copy->iDestDirPlainGroup = folders.plainGroup() ? 1 : 0;
                    result = OS_CopyFile(copy);
                    if (result == 0)
                        setModTime(dst, st, e.modTime, destDir, copy->iDestNameAt);
                    copy->iSrcNameAt = copy->iDestNameAt = 0;
                }
            }
            if (result == 0)
                break;
            int err = errno;
            source.close();
            if (s.abort.load()) {
                sawStop = true;
                break;
            }
            if (err == ENOSPC) {
                code = QNBKUP_RESTORE_DISK_FULL;
                break;
            }
            // A missing copy whose version folder is still there is that file's failure; a
            // version folder that went away is a lost destination.
            bool lost = isNetworkError(err) || (err == ENOENT && !isDir(versionFolder));
            if (!lost) {
                noteFailure(
                             "the stored copy %s cannot be restored (%s); "
                             "it was to go to %s",
                             src.c_str(), std::strerror(err), finalPath.c_str());
                ++failed;
                break;
            }
            if (waited) {
                code = QNBKUP_RESTORE_LOST;
                break;
            }
            waited = true;
            if (!client::waitMs(kLostWaitMs, &s.abort)) {
                sawStop = true;
                break;
            }
        }
        return !sawStop && code == 0;
    };

    // Groups of entries that go into one folder; the restore thread and its helpers take whole
    // groups in turn. A helper copies plain stored files only, and leaves to this thread
    // whatever does not go straight (a whole item, a failure of any kind), so that one thread
    // decides what a failure means and waits once for a lost backup.
    CopyWork work(plan, stage, stageFd, sourceLen);
    const int helpers = plan.entries.size() >= kHelpersFrom ? kHelpers : 0;
    std::vector<std::thread> threads;
    for (int h = 0; h < helpers; ++h) {
        try {
            threads.emplace_back([&work] { helpCopy(work); });
        } catch (const std::system_error&) {
            break;
        }
    }
    for (size_t g = work.nextGroup++; g < work.groups.size() && code == 0 && !sawStop;
         g = work.nextGroup++) {
        for (size_t i = work.groups[g].first; i < work.groups[g].second; ++i)
            if (!restoreEntry(i))
                break;
    }
    if (code != 0 || sawStop)
        work.halt = true;
    // The helpers' progress is told from here while they finish.
    while (!threads.empty() && work.finished.load() < int(threads.size())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The file the progress names is one a helper is on (only this thread writes it).
        if (const size_t i = work.latest.load(); i < plan.entries.size())
            s.currentFile = target.finalPath(plan.entries[i].path.substr(sourceLen));
        RM_RestoreUpdateProgress(0);
    }
    for (std::thread& t : threads)
        t.join();
    for (size_t i : work.retry)
        if (code != 0 || sawStop || !restoreEntry(i))
            break;
    created.insert(created.end(), work.created.begin(), work.created.end());
    folders.close();
    source.close();
    {
        std::lock_guard<std::mutex> lock(s.copyLock);
        s.copy = nullptr;
    }
    OS_DestroyMutex(&copy->stLock);
    OS_FreeMemory(copy);
    // A failed restore changes nothing: the staging folder goes with what it holds.
    if (code != 0)
        return code;
    if (!sawStop) {
        failed += restoreFolders(plan, stageFd, stage, sourceLen, target, created);
        sawStop = s.abort.load();
    } else {
        settleCreatedFolders(plan, stage, sourceLen, target, std::move(created));
    }
    if (sawStop)
        *restoredCount = restoredBelow(stageFd);
    // A stop before any item came back changes nothing: the folders made so far go with the
    // staging folder, and no folder of the target takes a recorded mode or time.
    if (sawStop && *restoredCount == 0)
        return QNBKUP_RESTORE_STOPPED;
    // Into place.
    const int targetFd = ::open(targetBase.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (targetFd < 0) {
        const int err = errno;
        return err == ENOENT ? QNBKUP_RESTORE_LOST : targetFailure(err);
    }
    failed += moveStaged(stageFd, targetFd, targetBase, plan.haveFolders);
    ::close(targetFd);
    if (sawStop)
        return QNBKUP_RESTORE_STOPPED;
    *failedCount = failed;
    return failed ? QNBKUP_RESTORE_PARTIAL : QNBKUP_RESTORE_DONE;
}

// Marks the end of the restore: no restore of this process runs any more.
void UnInitialize_Restore()
{
    RestoreState& s = rs();
    s.total = 0;
    s.progressBytes = 0;
    s.percent = -1;
    s.currentFile.clear();
    OS_SetAttrForReadOnlyFolders(0);
    SCD_RestoreIs_Running_g = 1;
}

void RM_RestoreThreadFunc(RestoreRequest* req)
{
    RestoreState& s = rs();
    resetFailures();
    s.total = 0;
    s.progressBytes = 0;
    const char* target = req->texts.pcText3;
    int code = 0;
    if (req->iTakeLock) {
        // Waited for here, not in the start call: the windows start restores on their main
        // thread.
        int answer = client::requestRestoreLock();
        if (answer == 4 || answer == -2)
            code = QNBKUP_RESTORE_REFUSED;
        else if (answer == -1)
            SCD_ISRestorePossible_g = 1; // no daemon: nothing can run; the lock is taken on connecting
    }
    struct stat st;
    if (code == 0) {
        if (std::strlen(target) > size_t(kMaxTargetPath))
            code = QNBKUP_RESTORE_TARGET_TOO_LONG;
        else if (::stat(target, &st) != 0)
            code = errno == EACCES || errno == ENAMETOOLONG ? targetFailure(errno)
                                                            : QNBKUP_RESTORE_BAD_TARGET;
        else if (!S_ISDIR(st.st_mode))
            code = QNBKUP_RESTORE_BAD_TARGET;
    }
    std::string root;
    bool pointed = false;
    int64_t failedCount = 0, restoredCount = 0;
    std::string view;
    if (code == 0 && req->iMode == 0 && std::strstr(req->texts.pcText1, "://")) {
        // The version's path leads into this user's view once there is one; used, it is held.
        const std::string version = client::localPathOf(withoutTrailingSlash(req->texts.pcText1).c_str());
        const size_t slash = version.rfind('/');
        const std::string kept = ::geteuid() != 0 ? sharemount::findBackupView(::getuid()) : std::string();
        if ((slash != std::string::npos && slash > 0 && deniedToUs(version.substr(0, slash))) ||
            (!kept.empty() && version.compare(0, kept.size() + 1, kept + "/") == 0))
            openView(view);
    }
    if (code == 0 && req->iMode == 1) {
        // Versions and transaction files come from the disk being restored from.
        root = req->pcOtherRoot ? req->pcOtherRoot : "";
        std::string tail = client::fromLocalBackup(withoutTrailingSlash(req->texts.pcText1));
        size_t slash = tail.rfind('/');
        if (!root.empty() && slash != std::string::npos && deniedToUs(root + tail.substr(0, slash)) &&
            openView(view) && isDir(view + "/" + tail.substr(0, slash)))
            root = view + "/";
        if (!root.empty() && slash != std::string::npos && deniedToUs(root + tail.substr(0, slash))) {
            noteDenied(root + tail.substr(0, slash), target);
            code = QNBKUP_RESTORE_BACKUP_DENIED;
        } else if (root.empty() || slash == std::string::npos ||
                   OS_ChangeMainXMLPath((root + tail.substr(0, slash + 1)).c_str()) != 0)
            code = QNBKUP_RESTORE_NO_LIST;
        else
            pointed = true;
    }
    if (code == 0) {
        notify(QNBKUP_RESTORE_PROGRESS, 0, "", 0);
        Plan plan;
        int prepared = Prepare_Restore(*req, root, plan);
        // The other disk's catalogue is needed only for the list: point back at once.
        if (pointed) {
            OS_ResetMainXMLPath();
            pointed = false;
        }
        if (prepared == -2)
            code = QNBKUP_RESTORE_BACKUP_DENIED;
        else if (prepared != 0)
            code = QNBKUP_RESTORE_NO_LIST;
        else if (s.abort.load())
            code = QNBKUP_RESTORE_STOPPED;
        else {
            // The staging folder made and removed in the target changes its time: a restore
            // that places nothing gives it back.
            struct stat before;
            const bool dated = ::stat(target, &before) == 0;
            code = copyPlan(*req, plan, &failedCount, &restoredCount);
            const bool placed = code == QNBKUP_RESTORE_DONE || code == QNBKUP_RESTORE_PARTIAL ||
                                (code == QNBKUP_RESTORE_STOPPED && restoredCount > 0);
            if (dated && !placed) {
                const struct timespec times[2] = {before.st_atim, before.st_mtim};
                (void)::utimensat(AT_FDCWD, target, times, 0);
            }
        }
    }
    if (pointed)
        OS_ResetMainXMLPath();
    if (!view.empty() && sharemount::unmountVolume(view) != 0)
        std::fprintf(stderr, "RM_RestoreThreadFunc: the view of the backup at %s stays: %s\n",
                     view.c_str(), std::strerror(errno));
    BkupRestoreCallback callback = req->callback;
    OS_FreeMemory(req);
    // Idle again before the closing code, so a caller may start the next restore from it.
    client::finishRestoreLock();
    UnInitialize_Restore();
    if (callback)
        callback(code, 0, "",
                 code == QNBKUP_RESTORE_PARTIAL   ? failedCount
                 : code == QNBKUP_RESTORE_STOPPED ? restoredCount
                                                  : 0);
}

// A text of at least OS_PATH_SIZE bytes holding all of text: an over-long target is reported
// by the restore itself (1003), never cut into some other folder's path.
char* newText(const char* text)
{
    const size_t len = std::strlen(text);
    const size_t size = std::max(len + 1, size_t(OS_PATH_SIZE));
    auto* block = static_cast<char*>(OS_AllocMemoryByType(size, MEM_TYPE_PLAIN, 1));
    if (block)
        std::memcpy(block, text, len + 1);
    return block;
}

// Asks the running restore to stop, and its copy with it.
void stopCopy(RestoreState& s)
{
    std::lock_guard<std::mutex> lock(s.copyLock);
    s.abort = true;
    if (s.copy)
        s.copy->iAbort = OS_ABORT_VALUE;
    for (OsCopyFile* helper : s.helperCopies)
        helper->iAbort = OS_ABORT_VALUE;
}

void joinFinished(RestoreState& s)
{
    if (!s.thread.joinable())
        return;
    if (s.thread.get_id() == std::this_thread::get_id())
        s.thread.detach();
    else
        s.thread.join();
}

} // namespace

// The copier's progress step: percentage and an estimate of the seconds left.
void RM_RestoreUpdateProgress(int32_t bytes)
{
    RestoreState& s = rs();
    if (s.percent < 0)
        s.percent = 0;
    if (bytes > 0)
        s.progressBytes += bytes;
    int percent =
        s.total > 0 ? int(std::min<int64_t>(100, s.progressBytes.load() * 100 / s.total)) : 100;
    if (percent > s.percent)
        s.percent = percent;
    if (s.percent == 0 || s.abort.load())
        return;
    // A new percentage is told at once; the file being restored at most ten times a second
    // (tens of thousands of small files would otherwise each cost the caller an update).
    const int64_t now = Clock::current().monotonicMs();
    if (s.percent == s.notifiedPercent && now - s.notifiedMs < kNotifyEveryMs)
        return;
    s.notifiedPercent = s.percent;
    s.notifiedMs = now;
    int64_t elapsed = (now - s.startMs) / 1000;
    int64_t left = elapsed > 0 ? elapsed * (100 - s.percent) / s.percent : 0;
    notify(QNBKUP_RESTORE_PROGRESS, s.percent, s.currentFile.c_str(), left);
}

namespace client {

void stopAndJoinRestore()
{
    RestoreState& s = rs();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.thread.joinable())
        return;
    stopCopy(s);
    joinFinished(s);
}

} // namespace client

extern "C" {

static int startRestore(const char* otherRoot, int skipLock, const char* versionURL, const char* source,
                 const char* target, BkupRestoreCallback callback, int mode, bool wholeItem)
{
    iRestoreState_g = 0;
    if (!versionURL || !*versionURL || !source || !*source || !target || !*target)
        return -1;
    RestoreState& s = rs();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (SCD_RestoreIs_Running_g.load() == 0) {
        if (BkupRestoreCallback running = s.callback.load())
            running(QNBKUP_RESTORE_BUSY, 0, nullptr, 0);
        return -1;
    }
    joinFinished(s);
    s.abort = false;

    std::string root;
    if (mode == 1) {
        root = otherRoot && *otherRoot ? std::string(otherRoot) : client::otherRoot();
        if (root.empty())
            return -1;
        if (root.back() != '/')
            root.push_back('/');
    }

    const bool lockWanted = !skipLock;
    if (lockWanted && SCD_ISRestorePossible_g.load() == 0)
        return QNBKUP_RESTORE_REFUSED;

    auto* req = static_cast<RestoreRequest*>(
        OS_AllocMemoryByType(sizeof(RestoreRequest), MEM_TYPE_REQUEST, 1));
    if (req) {
        std::memset(req, 0, sizeof *req);
        req->texts.pcText1 = newText(versionURL);
        req->texts.pcText2 = newText(source);
        req->texts.pcText3 = newText(target);
        req->callback = callback;
        req->iMode = mode == 1 ? 1 : 0;
        req->pcOtherRoot = mode == 1 ? newText(root.c_str()) : nullptr;
        req->iTakeLock = lockWanted ? 1 : 0;
        req->iWholeItem = wholeItem ? 1 : 0;
    }
    if (!req || !req->texts.pcText1 || !req->texts.pcText2 || !req->texts.pcText3 ||
        (mode == 1 && !req->pcOtherRoot)) {
        if (req)
            OS_FreeMemory(req->pcOtherRoot);
        OS_FreeMemory(req);
        return -1;
    }
    s.callback = callback;
    iRestoreWantsLock_g = lockWanted ? 1 : 0;
    SCD_RestoreIs_Running_g = 0;
    try {
        s.thread = std::thread([req] {
            char* otherRootText = req->pcOtherRoot;
            RM_RestoreThreadFunc(req);
            OS_FreeMemory(otherRootText);
        });
    } catch (...) {
        SCD_RestoreIs_Running_g = 1;
        iRestoreWantsLock_g = 0;
        OS_FreeMemory(req->pcOtherRoot);
        OS_FreeMemory(req);
        return -1;
    }
    return 0;
}

int QNBkup_RestoreFromVersion(const char* otherRoot, int skipLock, const char* versionURL,
                              const char* source, const char* target,
                              BkupRestoreCallback callback, int mode)
{
    return startRestore(otherRoot, skipLock, versionURL, source, target, callback, mode, false);
}

int QNBkup_RestoreItemFromVersion(const char* otherRoot, int skipLock, const char* versionURL,
                                  const char* item, const char* target,
                                  BkupRestoreCallback callback, int mode)
{
    return startRestore(otherRoot, skipLock, versionURL, item, target, callback, mode, true);
}

int QNBkup_GetRestoreFailures(char** list)
{
    if (!list)
        return -1;
    *list = nullptr;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(g_failuresLock);
        for (const std::string& line : g_failures)
            text += line + "\n";
        if (g_failuresMore > 0)
            text += "and " + std::to_string(g_failuresMore) + " more\n";
    }
    auto* block = static_cast<char*>(OS_AllocMemoryByType(text.size() + 1, MEM_TYPE_PLAIN, 1));
    if (!block)
        return -1;
    std::memcpy(block, text.c_str(), text.size() + 1);
    *list = block;
    return 0;
}

int QNBkup_RestoreStop(void)
{
    RestoreState& s = rs();
    stopCopy(s);
    return 0;
}

} // extern "C"
