// Version and history queries, answered from the catalogue and the destination's folders
// without the daemon, and the path helpers the restore engine shares.
#include "QNBkup_Internal.h"

#include "Clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

namespace {

constexpr const char* kLocalBackup = "Local Backup";
// Limit in bytes on a set folder's name; the scan in QNBkup_GetRestoreListFromUSB passes over
// longer names.
constexpr size_t kMaxSetName = 50;

// One mutex covers both fields, and it is not recursive, so code that holds it must not call
// another function that takes it.
struct Shared {
    std::mutex mutex;
    std::string otherRoot;                     // guarded by mutex
    std::unordered_set<void*> historyContexts; // live contexts that own a version array
};

// The function-local static is built on first use, with thread-safe initialisation by the
// language, so callers do not depend on the order in which other modules' globals are constructed.
Shared& shared()
{
    static Shared s;
    return s;
}

// Falls back to "/Volumes" when the platform layer cannot name the root, so callers always have a
// non-empty prefix to compare against. The result has no slash added here; callers append their
// own.
std::string volumesRoot()
{
    char buf[OS_PATH_SIZE];
    return OS_GetVolumesRoot(buf, sizeof buf) == 0 ? std::string(buf) : std::string("/Volumes");
}

bool startsWithNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() &&
           strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

bool containsNoCase(const std::string& text, const std::string& needle)
{
    if (needle.empty())
        return true;
    // Writing the bound as i + needle.size() avoids unsigned wrap-around when the needle is longer
    // than the text: the loop then simply never runs.
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
        if (strncasecmp(text.c_str() + i, needle.c_str(), needle.size()) == 0)
            return true;
    }
    return false;
}

std::string withoutTrailingSlash(std::string path)
{
    // Stops at one character so that "/" stays "/" instead of becoming an empty string; "/a//"
    // becomes "/a".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The path as it lies under the volumes root (a boot-volume path gets the boot volume's entry).
std::string volumesForm(const std::string& path)
{
    return volumesRoot() + "/" + client::offsetPath(path.c_str());
}

// Folder flag of an item: 1 folder, 0 file, -1 when it cannot be examined. A link is an item of
// its own, as backups keep it, whether or not its target is there; only an entry of the volumes
// root is followed to its volume.
int folderFlag(const char* path)
{
    const std::string item = withoutTrailingSlash(path);
    struct stat st;
    const size_t slash = item.rfind('/');
    // lstat looks at the link itself, so a link whose target is gone still counts as a file here
    // instead of falling through to the stat below and giving -1.
    if (::lstat(item.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        (slash == std::string::npos || item.substr(0, slash) != volumesRoot()))
        return 0;
    // The added slash makes stat insist on a directory. For a plain file it fails with ENOTDIR,
    // which is the one error that means "exists but is no folder"; others, such as ENOENT or
    // EACCES, give -1.
    std::string probe = item + "/";
    if (::stat(probe.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 1 : 0;
    if (errno != ENOTDIR)
        return -1;
    return 0;
}

bool isDir(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Maps an item found inside a version's folder back to where it lives on the Mac. With a version
// at ".../Set/V1" and an item at ".../Set/V1/Disk/a.txt", the rest is "/Disk/a.txt" and the result
// is the volumes root plus that. A path outside the given versions, or one with no URL, comes back
// unchanged, and null gives an empty string.
std::string equivalentLocalPath(const char* path, const sGetVerDetails* versions, int count)
{
    char url[OS_PATH_SIZE];
    if (!path || OS_GetURLFromPath(path, url) != 0)
        return path ? std::string(path) : std::string();
    const std::string itemURL = client::percentDecode(url);
    for (int i = 0; versions && i < count; ++i) {
        if (!versions[i].pcURL)
            continue;
        std::string versionURL = withoutTrailingSlash(client::percentDecode(versions[i].pcURL));
        if (!startsWithNoCase(itemURL, versionURL))
            continue;
        std::string rest = itemURL.substr(versionURL.size());
        // The prefix must end at a path boundary, otherwise an item in ".../V10" would be taken as
        // lying in ".../V1" with the rest "0/...".
        if (!rest.empty() && rest[0] != '/')
            continue;
        return volumesRoot() + rest;
    }
    return path;
}

// Whether the item is not excluded now, or not by the options of one of the versions.
bool mayHaveVersions(const std::string& local, bool isFolder, const sGetVerDetails* versions,
                     int count)
{
    sUserBackupOptions* current = nullptr;
    // When the current options cannot be read, current is null, isExcluded answers false for it,
    // and the item counts as one that may have versions. Failure here therefore errs towards
    // looking further.
    if (OS_GetCurrentBkupOptions(&current) != 0) {
        OS_FreeMemory(current);
        current = nullptr;
    }
    bool excludedNow = client::isExcluded(local.c_str(), current, isFolder);
    OS_FreeMemory(current);
    if (!excludedNow)
        return true;
    // An item excluded today may have been backed up under older settings, so the options stored
    // with each version are tried too. A version without options excludes nothing and so ends the
    // search with true.
    for (int i = 0; i < count; ++i) {
        if (!client::isExcluded(local.c_str(), versions[i].pOptions, isFolder))
            return true;
    }
    return false;
}

// What a version's transaction file says of the item: whether it stores a copy (a '+' or '?'
// line with exactly its path, or for a folder a path inside it, at a "/" boundary so "joe"
// never matches "joey"), whether it names the item at all (any mark), and for a file the size
// and modification time of the source that the line recorded.
struct Listed {
    bool read = false;
    bool named = false;
    bool stored = false;
    int64_t size = 0;
    time_t modTime = -1;
};

// Reads the transaction file through a callback that returns true to go on and false to stop. If
// the file cannot be read, read stays false and the other fields keep the defaults or what was
// gathered before the failure.
Listed lookUp(const std::string& versionFolder, const std::string& key, bool isFolder)
{
    Listed out;
    const std::string file = versionFolder + "/" + OS_TRANSACTION_FILE;
    out.read = OS_ReadTransactionEntries(file.c_str(), key.c_str(), [&](const TransactionEntry& e) {
        const char mark = e.aMarkAndPath[0];
        const char* path = e.aMarkAndPath + 1;
        const bool exact = std::strcmp(path, key.c_str()) == 0;
        // Indexing path at key.size() is within the string because strncmp has just matched that
        // many characters; at worst it reads the terminator.
        const bool inside = isFolder && std::strncmp(path, key.c_str(), key.size()) == 0 &&
                            path[key.size()] == '/';
        if (!mark || (!exact && !inside))
            return true;
        // Set before the mark is tested, so a line with another mark still counts as naming the
        // item. The scan then goes on, since a later line may record a stored copy.
        out.named = true;
        if (mark != OS_MARK_COPIED && mark != OS_MARK_COPIED_WHOLE)
            return true;
        out.stored = true;
        // Size and time belong to the item's own line. When a folder is matched through a path
        // inside it, they stay at 0 and -1, and stepHistory takes a folder's time from elsewhere.
        if (exact) {
            out.size = e.llSize < 0 ? 0 : e.llSize;
            out.modTime = client::recordedTime(e);
        }
        // A file's own line is all that is needed; a folder's first stored path says enough.
        return false;
    }) == 0;
    return out;
}

// The modification time the version's folder list recorded for a folder, -1 without one.
time_t folderTime(const std::string& versionFolder, const std::string& key)
{
    const size_t slash = key.rfind('/');
    // The parent keeps its closing slash: "Disk/Users/joe" gives "Disk/Users/". A key with no
    // slash is a volume name, has no parent, and is looked up with a null parent.
    const std::string parent = slash == std::string::npos ? std::string() : key.substr(0, slash + 1);
    time_t found = -1;
    OS_ReadFolderList((versionFolder + "/" + OS_FOLDER_LIST_FILE).c_str(),
                      parent.empty() ? nullptr : parent.c_str(), [&](const OSFolderRecord& r) {
                          if (r.path != key)
                              return true;
                          found = r.mtime.tv_sec;
                          return false;
                      });
    return found;
}

void copyText(char* out, size_t size, const std::string& text)
{
    // Cuts text that does not fit and still terminates it. The size must be at least 1, because
    // size - 1 would wrap around for 0.
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Builds the context for the calls that follow and lists no entry itself. On success the context
// takes over the version array, to be released by releaseHistoryVersions; on the failure paths the
// array is freed here and *ppContext is left as it was.
int startHistory(const char* path, HistoryVerContext** ppContext)
{
    char* destination = nullptr;
    std::string filter;
    if (QNBkup_GetDestinationPath(&destination) == 0) {
        filter = destination;
        if (filter.back() != '/')
            filter.push_back('/');
    }
    OS_FreeMemory(destination);
    sGetVerDetails* versions = nullptr;
    int count = 0;
    if (OS_GetVersionList(filter.empty() ? nullptr : filter.c_str(), 0, &versions, &count) != 0 ||
        count <= 0) {
        QNBkup_FreeVersionList(versions, count);
        return -1;
    }
    client::markIncompleteVersions(versions, count, std::string());
    const std::string local = equivalentLocalPath(path, versions, count);
    // The folder test uses the path as given, since the item may exist just in the backup, while
    // exclusion is judged on the local path the backup took it from.
    const int isFolder = folderFlag(path);
    if (isFolder < 0 || !mayHaveVersions(local, isFolder == 1, versions, count)) {
        QNBkup_FreeVersionList(versions, count);
        return -1;
    }
    auto* ctx = static_cast<HistoryVerContext*>(
        OS_AllocMemoryByType(sizeof(HistoryVerContext), MEM_TYPE_HISTORY, 1));
    // One entry per version is enough room: stepHistory moves past at least one version for each
    // entry it adds, so iEntryCount cannot exceed count.
    auto* entries = static_cast<HistoryVerEntry*>(
        OS_AllocMemoryByType(sizeof(HistoryVerEntry) * size_t(count), MEM_TYPE_PLAIN, count));
    if (!ctx || !entries) {
        OS_FreeMemory(ctx);
        OS_FreeMemory(entries);
        QNBkup_FreeVersionList(versions, count);
        return -1;
    }
    std::memset(ctx, 0, sizeof *ctx);
    std::memset(entries, 0, sizeof(HistoryVerEntry) * size_t(count));
    char name[OS_PATH_SIZE];
    copyText(ctx->aName, sizeof ctx->aName,
             OS_GetFileName(withoutTrailingSlash(local).c_str(), name));
    // The same volume-relative form that transaction lines use, without a closing slash, because
    // lookUp compares it for an exact match and adds the boundary test itself.
    copyText(ctx->aOffsetPath, sizeof ctx->aOffsetPath,
             withoutTrailingSlash(client::offsetPath(withoutTrailingSlash(local).c_str())));
    copyText(ctx->aLocalPath, sizeof ctx->aLocalPath, local);
    ctx->iIsFolder = isFolder;
    ctx->pEntries = entries;
    ctx->pVersions = versions;
    ctx->iVersionCount = count;
    // -1 means no entry has been produced yet; 0 would already point at the first one.
    ctx->iLastEntry = -1;
    {
        std::lock_guard<std::mutex> lock(shared().mutex);
        // Registering the address lets releaseHistoryContext recognise this block later as one
        // that owns a version array.
        shared().historyContexts.insert(ctx);
    }
    *ppContext = ctx;
    return 0;
}

// Clearing pVersions is what tells stepHistory that the walk is over, and removing the address
// keeps releaseHistoryContext from freeing the array a second time. It takes the shared mutex, so
// the caller must not hold it.
void releaseHistoryVersions(HistoryVerContext* ctx)
{
    QNBkup_FreeVersionList(ctx->pVersions, ctx->iVersionCount);
    ctx->pVersions = nullptr;
    std::lock_guard<std::mutex> lock(shared().mutex);
    shared().historyContexts.erase(ctx);
}

int stepHistory(HistoryVerContext* ctx)
{
    // Reached once the versions are used up. The array is freed at this point, while pEntries and
    // iEntryCount are kept, so the entries found stay readable. Further calls find pVersions null
    // and return -1 again.
    if (!ctx->pVersions || ctx->iPosition >= ctx->iVersionCount) {
        if (ctx->pVersions)
            releaseHistoryVersions(ctx);
        ctx->iVersionCount = 0;
        ctx->iPosition = 0;
        ctx->iLastEntry = -1;
        return -1;
    }
    const std::string key = ctx->aOffsetPath;
    const bool isFolder = ctx->iIsFolder == 1;
    while (ctx->iPosition < ctx->iVersionCount) {
        // The position advances before any of the checks, so a skipped version is not visited
        // again and the next call resumes after the one that produced an entry.
        const sGetVerDetails& v = ctx->pVersions[ctx->iPosition++];
        if (!v.pcURL)
            continue;
        const std::string folder = withoutTrailingSlash(client::localPathOf(v.pcURL));
        if (folder.empty())
            continue;
        const Listed listed = lookUp(folder, key, isFolder);
        if (!listed.stored)
            continue;
        struct stat st;
        // The transaction line says a copy was stored, but the copy itself may have gone since;
        // such a version gets no entry. lstat is used so that a stored link counts by itself,
        // whatever its target.
        if (::lstat((folder + "/" + key).c_str(), &st) != 0) {
            ctx->iLastEntry = -1;
            continue;
        }
        // A file: the source's size and time as the line recorded them (the stored copy's own
        // time may be the time the backup ran). A folder: the version's own time, which tells
        // its versions apart where the folder's recorded time is mostly the same in each.
        HistoryVerEntry& e = ctx->pEntries[ctx->iEntryCount];
        time_t when = isFolder ? OS_LocalTime(v.stDate.iYear, v.stDate.iMonth, v.stDate.iDay,
                                              v.stTime.iHour, v.stTime.iMinute, v.stTime.iSecond)
                               : listed.modTime;
        // Times are tried in order: for a folder the version's date, then the folder list; for a
        // file the recorded time. The stored copy's own time is the last resort for both.
        if (when == -1 && isFolder)
            when = folderTime(folder, key);
        if (when == -1)
            when = st.st_mtime;
        e.llSize = isFolder ? 0 : listed.size;
        e.tModTime = when;
        copyText(e.aPath, sizeof e.aPath, folder);
        ctx->iLastEntry = ctx->iEntryCount++;
        return 0;
    }
    return 0;
}

// Whether some version's list names the item (for a folder, something inside it), newest
// version first: only then can the history list anything. A share mounted to read the lists is
// unmounted again: the question leaves nothing behind.
bool namedInSomeVersion(const std::string& key, bool isFolder, const sGetVerDetails* versions,
                        int count)
{
    bool named = false;
    std::vector<std::string> mountedHere;
    // Goes from the end of the array backwards and stops at the first version that names the item,
    // which spares reading older lists and mounting further shares.
    for (int i = count - 1; i >= 0 && !named; --i) {
        if (!versions[i].pcURL)
            continue;
        std::string folder = versions[i].pcURL;
        if (folder.find("://") != std::string::npos) {
            char buf[OS_PATH_SIZE];
            int mounted = 0;
            if (OS_GetPathFromURL(versions[i].pcURL, buf, &mounted) != 0)
                continue;
            folder = buf;
            // Records just the shares this call mounted, so one that was already mounted stays so.
            // Unmounting waits until after the loop, as older versions may lie on the same share.
            if (mounted)
                mountedHere.push_back(folder);
        }
        folder = withoutTrailingSlash(folder);
        named = !folder.empty() && lookUp(folder, key, isFolder).named;
    }
    for (const std::string& path : mountedHere)
        OS_UnmountVolume(path.c_str());
    return named;
}

} // namespace

namespace client {

time_t recordedTime(const TransactionEntry& e)
{
    // The calendar fields decide whether there is a time at all: a day or month below 1 gives -1
    // even if tTime is set. Otherwise tTime wins, and with 0 or -1 in it the time is rebuilt from
    // the calendar fields.
    if (e.stDate.iDay < 1 || e.stDate.iMonth < 1 || e.stDate.iYear < 0 || e.stTime.iHour < 0)
        return -1;
    if (e.tTime != 0 && e.tTime != -1)
        return e.tTime;
    return OS_LocalTime(e.stDate.iYear, e.stDate.iMonth, e.stDate.iDay, e.stTime.iHour,
                        e.stTime.iMinute, e.stTime.iSecond);
}

// Resolves the item's folder, then picks the entry of the volumes root whose target holds it most
// closely. If entry "Boot" links to "/", then "/Users/a" becomes "<root>/Boot/Users/a", while an
// item on a volume mounted at "<root>/Disk" keeps that entry, being a longer match than "/". Empty
// when path is null, or when no entry matches and the boot volume's name is unknown.
std::string volumesPath(const char* path)
{
    if (!path)
        return std::string();
    const std::string root = volumesRoot();
    std::string p = withoutTrailingSlash(path);
    if (p.empty() || p[0] != '/')
        p.insert(0, "/");
    char boot[OS_PATH_SIZE];
    const bool haveBoot = OS_GetRootVolumeName(boot) == 0;
    const bool inRoot = startsWithNoCase(p, root + "/");
    // The volumes root itself, and its entries, are what they are.
    if (p == root || (inRoot && p.find('/', root.size() + 1) == std::string::npos))
        return p;
    // The item's real place: its folder with every link resolved (the item itself may be a
    // link, which backups keep as one).
    std::string real;
    if (p == "/") {
        real = "/";
    } else {
        const size_t slash = p.rfind('/');
        const std::string parent = slash == 0 ? std::string("/") : p.substr(0, slash);
        char resolved[PATH_MAX];
        // A parent of "/" is turned into an empty string so the joined path reads "/Users" and not
        // "//Users", which would fail the comparisons below.
        if (slash != std::string::npos && ::realpath(parent.c_str(), resolved))
            real = (std::strcmp(resolved, "/") == 0 ? std::string() : std::string(resolved)) +
                   p.substr(slash);
    }
    // The volume whose entry leads deepest into it; the boot volume's name for "/".
    std::string bestEntry, bestTarget;
    if (!real.empty()) {
        if (DIR* dir = ::opendir(root.c_str())) {
            std::vector<std::string> names;
            while (dirent* e = ::readdir(dir))
                if (e->d_name[0] != '.')
                    names.emplace_back(e->d_name);
            ::closedir(dir);
            // Sorting makes the choice independent of the order readdir returns: among entries
            // with the same target the first by name stays, unless the boot volume's name is one
            // of them.
            std::sort(names.begin(), names.end());
            for (const std::string& name : names) {
                char resolved[PATH_MAX];
                if (!::realpath((root + "/" + name).c_str(), resolved) || !isDir(resolved))
                    continue;
                const std::string target = resolved;
                // The slash added to the target keeps "/x/Disk" from claiming "/x/Disk2/a". The
                // root is tested apart because "/" plus a slash would match nothing.
                const bool holds = target == "/" || real == target ||
                                   real.compare(0, target.size() + 1, target + "/") == 0;
                if (!holds)
                    continue;
                const bool deeper = bestTarget.empty() || target.size() > bestTarget.size();
                // Covers several entries that lead to one place: at equal depth the entry with the
                // boot volume's name replaces whichever came first.
                const bool bootName = target == bestTarget && haveBoot && name == boot;
                if (deeper || bootName) {
                    bestEntry = name;
                    bestTarget = target;
                }
            }
        }
    }
    // A target of "/" has no prefix to strip, so the real path is appended whole, and "/" itself
    // adds nothing. For other targets their length is cut off: "/x/Disk/a" with target "/x/Disk"
    // leaves "/a".
    if (!bestEntry.empty())
        return root + "/" + bestEntry + (bestTarget == "/" ? (real == "/" ? std::string() : real)
                                                          : real.substr(bestTarget.size()));
    // Nothing leads there (a path that no longer exists): by its text.
    if (inRoot)
        return p;
    if (!haveBoot)
        return std::string();
    return root + "/" + boot + (p == "/" ? std::string() : p);
}

// Strips the root and its slash: "<root>/Disk/a" gives "Disk/a". The volumes root itself has no
// volume part and gives an empty string.
std::string offsetPath(const char* path)
{
    const std::string root = volumesRoot() + "/";
    const std::string p = volumesPath(path);
    if (p.empty())
        return p;
    return startsWithNoCase(p, root) ? p.substr(root.size()) : std::string();
}

std::string localPathOf(const char* urlOrPath)
{
    if (!urlOrPath || !*urlOrPath)
        return std::string();
    if (!std::strstr(urlOrPath, "://"))
        return urlOrPath;
    char buf[OS_PATH_SIZE];
    int mounted = 0;
    // The mounted flag is not passed on, so a share mounted here stays mounted. namedInSomeVersion
    // calls OS_GetPathFromURL itself because it has to undo its mounts.
    if (OS_GetPathFromURL(urlOrPath, buf, &mounted) != 0)
        return std::string();
    return buf;
}

std::string fromLocalBackup(const std::string& url)
{
    const std::string decoded = percentDecode(url);
    size_t at = decoded.find(kLocalBackup);
    return at == std::string::npos ? std::string() : decoded.substr(at);
}

std::string percentDecode(const std::string& text)
{
    auto hex = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after the percent sign; "%G1" or a trailing "%4" is
        // copied as it stands. Decoded text is not scanned again, so "%2541" gives "%41" and not
        // "A".
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out.push_back(char(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Compares in the volumes form, so paths that reach the same place by different routes agree.
// Missing options, a switched-off list or a null path mean not excluded.
bool isExcluded(const char* path, const sUserBackupOptions* options, bool isFolder)
{
    if (!path || !options || !options->iUseExclusionList || !options->ppExclusionList)
        return false;
    std::string test = volumesForm(withoutTrailingSlash(path));
    if (isFolder) {
        test += "/";
    } else {
        // A file is judged by the folder that holds it: "<root>/Disk/a/f.txt" is tested as
        // "<root>/Disk/a/". An entry that names the file itself is longer than that and does not
        // match.
        size_t slash = test.rfind('/');
        test = slash == std::string::npos ? std::string("/") : test.substr(0, slash + 1);
    }
    for (int i = 0; options->ppExclusionList[i] && i < 100000; ++i) {
        const char* raw = options->ppExclusionList[i];
        if (!*raw)
            continue;
        std::string entry = withoutTrailingSlash(raw);
        // Entries already under the volumes root are taken as written; the rest are mapped the
        // same way as the tested path, so both sides have one form.
        if (!startsWithNoCase(entry, volumesRoot() + "/") && entry != volumesRoot())
            entry = volumesForm(entry);
        if (entry.size() > test.size())
            continue;
        // Extends the comparison to the end of the path component, so an entry matches whole
        // names. Entry "/r/D/foo" against "/r/D/foo/bar/" cuts right after "foo" and matches;
        // against "/r/D/foobar/" the cut falls after "foobar" and it does not.
        size_t cut = test.find('/', entry.size());
        if (test.compare(0, cut == std::string::npos ? test.size() : cut, entry) == 0)
            return true;
    }
    return false;
}

void setOtherRoot(const std::string& root)
{
    std::lock_guard<std::mutex> lock(shared().mutex);
    shared().otherRoot = root;
}

std::string otherRoot()
{
    std::lock_guard<std::mutex> lock(shared().mutex);
    return shared().otherRoot;
}

void markIncompleteVersions(sGetVerDetails* versions, int count, const std::string& otherRoot)
{
    std::vector<std::string> sets(size_t(count > 0 ? count : 0));
    std::vector<std::string> goneSets;
    // Depends on the array listing a set's versions from oldest to newest. If the second of three
    // folders is missing, the first is left alone, and the second and third are marked.
    for (int i = 0; i < count; ++i) {
        if (!versions[i].pcURL)
            continue;
        std::string folder;
        if (!otherRoot.empty()) {
            const std::string tail = fromLocalBackup(withoutTrailingSlash(versions[i].pcURL));
            if (!tail.empty())
                folder = otherRoot + tail;
        } else {
            char path[OS_PATH_SIZE];
            if (OS_GetPathFromURL(versions[i].pcURL, path, nullptr) == 0)
                folder = withoutTrailingSlash(path);
        }
        const size_t slash = folder.rfind('/');
        if (folder.empty() || slash == std::string::npos || slash == 0)
            continue;
        sets[size_t(i)] = folder.substr(0, slash);
        const bool setThere = isDir(sets[size_t(i)]);
        // Requires the set's folder to be there, since a disk that is not attached would otherwise
        // make its versions look lost.
        if (setThere && !isDir(folder) &&
            std::find(goneSets.begin(), goneSets.end(), sets[size_t(i)]) == goneSets.end())
            goneSets.push_back(sets[size_t(i)]);
        if (std::find(goneSets.begin(), goneSets.end(), sets[size_t(i)]) != goneSets.end())
            versions[i].iCompleted = QNBKUP_VERSION_INCOMPLETE;
    }
}

// Frees the version array a history context owns, when the block is one.
bool releaseHistoryContext(void* block)
{
    {
        // Looks the address up without reading the block, so any pointer may be passed. The inner
        // scope ends the lock before releaseHistoryVersions takes the same mutex, which would
        // otherwise deadlock.
        std::lock_guard<std::mutex> lock(shared().mutex);
        if (!shared().historyContexts.count(block))
            return false;
    }
    releaseHistoryVersions(static_cast<HistoryVerContext*>(block));
    return true;
}

} // namespace client

extern "C" {

// The caller starts with *context null. That first call prepares the context and returns 0 with no
// entry; later calls with the same context go on through the versions until -1 marks the end. The
// path must be non-null every time, though it is read just on the first call.
int QNBkup_GetHistoryVerList(char* path, HistoryVerContext** context)
{
    if (!path || !context)
        return -1;
    if (!*context)
        return startHistory(path, context);
    return stepHistory(*context);
}

int QNBkup_IsFileHistoryPresent(char* path, int* present)
{
    if (present)
        *present = 0;
    if (!path || !present)
        return -1;
    sGetVerDetails* versions = nullptr;
    int count = 0;
    if (OS_GetVersionList(nullptr, 0, &versions, &count) != 0 || count <= 0) {
        QNBkup_FreeVersionList(versions, count);
        return -1;
    }
    const std::string local = equivalentLocalPath(path, versions, count);
    const int isFolder = folderFlag(path);
    // Only an item a version's list names can have versions: a file newer than the last
    // backup, one the backups always leave out, a pipe, never has any.
    bool may = isFolder >= 0 && mayHaveVersions(local, isFolder == 1, versions, count) &&
               namedInSomeVersion(withoutTrailingSlash(client::offsetPath(withoutTrailingSlash(local).c_str())),
                                  isFolder == 1, versions, count);
    QNBkup_FreeVersionList(versions, count);
    if (!may)
        return -1;
    *present = 1;
    return 0;
}

int QNBkup_GetVolumesPath(const char* path, char** out)
{
    if (!out)
        return -1;
    *out = nullptr;
    if (!path || !*path)
        return -1;
    const std::string mapped = client::volumesPath(path);
    // A path that does not fit with its terminator is refused, since a shortened path would name a
    // different item.
    if (mapped.empty() || mapped.size() >= size_t(OS_PATH_SIZE))
        return -1;
    auto* text = static_cast<char*>(OS_AllocMemoryByType(OS_PATH_SIZE, MEM_TYPE_PLAIN, 1));
    if (!text)
        return -1;
    copyText(text, OS_PATH_SIZE, mapped);
    *out = text;
    return 0;
}

// Answers 1 when at least one listed version lies under this destination and the set folders of
// all such versions can be reached. Errors give 0, the same as a plain no.
int QNBkup_IsIncremental(const char* destinationURL)
{
    if (!destinationURL || !*destinationURL)
        return 0;
    char canonical[OS_PATH_SIZE];
    if (OS_CanonicalURL(destinationURL, canonical) != 0)
        return 0;
    const std::string pattern =
        client::percentDecode(withoutTrailingSlash(canonical)) + "/" + kLocalBackup;
    sGetVerDetails* versions = nullptr;
    int count = 0;
    if (OS_GetVersionList(nullptr, 0, &versions, &count) != 0) {
        QNBkup_FreeVersionList(versions, count);
        // Both are reset because the array has just been freed and the second attempt may fail
        // too, leading to another free of whatever they hold.
        versions = nullptr;
        count = 0;
        Clock::current().sleepMs(1);
        if (OS_GetVersionList(nullptr, 0, &versions, &count) != 0) {
            QNBkup_FreeVersionList(versions, count);
            return 0;
        }
    }
    int matched = 0;
    bool missing = false;
    for (int i = 0; i < count && !missing; ++i) {
        if (!versions[i].pcURL || OS_CanonicalURL(versions[i].pcURL, canonical) != 0 ||
            !containsNoCase(client::percentDecode(canonical), pattern))
            continue;
        ++matched;
        std::string url = withoutTrailingSlash(versions[i].pcURL);
        // Dropping the last component turns the version's URL into its set's folder, which is what
        // must exist; the version folder itself is not checked.
        size_t slash = url.rfind('/');
        std::string macFolder = client::localPathOf(url.substr(0, slash).c_str());
        if (macFolder.empty() || !isDir(macFolder))
            missing = true;
    }
    QNBkup_FreeVersionList(versions, count);
    return matched > 0 && !missing ? 1 : 0;
}

int QNBkup_GetRestoreListFromUSB(const char* diskPath, BackupSet** sets, int* count)
{
    if (!diskPath || !*diskPath || !sets || !count)
        return -1;
    *sets = nullptr;
    const std::string disk = withoutTrailingSlash(diskPath);
    client::setOtherRoot(disk + "/");
    const std::string folder = disk + "/" + kLocalBackup + "/";
    if (folder.size() >= size_t(OS_PATH_SIZE - 1) || !isDir(folder))
        return -1;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return 0;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name.size() > kMaxSetName)
            continue;
        std::string setFolder = folder + name;
        // A subfolder counts as a backup set when it holds its own version list; other folders on
        // the disk are passed over.
        if (!isDir(setFolder) || OS_IsFilePresent((setFolder + "/" + OS_VERSION_LIST_FILE).c_str()) != 0)
            continue;
        names.push_back(name);
    }
    ::closedir(dir);
    if (names.empty()) {
        *count = 0;
        return 0;
    }
    auto* array = static_cast<BackupSet*>(OS_AllocMemoryByType(
        sizeof(BackupSet) * names.size(), MEM_TYPE_BACKUP_SET_ARRAY, int(names.size())));
    if (!array)
        return -1;
    std::memset(array, 0, sizeof(BackupSet) * names.size());
    size_t filled = 0;
    for (const std::string& name : names) {
        std::string setFolder = folder + name + "/";
        sGetVerDetails* versions = nullptr;
        int n = 0;
        int r = -1;
        // Points OS_GetVersionList at this set's own list instead of the usual one. The reset must
        // follow whether or not the read worked, or later queries would go on reading from the
        // disk.
        if (OS_ChangeMainXMLPath(setFolder.c_str()) == 0) {
            r = OS_GetVersionList(nullptr, 0, &versions, &n);
            OS_ResetMainXMLPath();
        }
        if (r != 0) {
            QNBkup_FreeVersionList(versions, n);
            std::fprintf(stderr, "QNBkup_GetRestoreListFromUSB: cannot read the versions of %s\n",
                         setFolder.c_str());
            continue;
        }
        // The disk's root is passed because the recorded URLs may lead to where the disk was
        // mounted at backup time; the folders are looked up on the disk as it is mounted now.
        client::markIncompleteVersions(versions, n, disk + "/");
        // The index advances just for sets that were read, so these sit together at the front of
        // the zeroed array. Each takes ownership of its version array, which is therefore not
        // freed here.
        BackupSet& set = array[filled++];
        copyText(set.aFolderName, sizeof set.aFolderName, name);
        set.pVersions = versions;
        set.iVersionCount = n;
    }
    *sets = array;
    *count = int(names.size());
    return 0;
}

int QNBkup_CheckFolderExclusion(const char* path, const sUserBackupOptions* options, int isFolder,
                                int* excluded)
{
    // Null options are an error here, whereas isExcluded would take them as excluding nothing.
    if (!path || !options || !excluded)
        return -1;
    *excluded = client::isExcluded(path, options, isFolder != 0) ? 1 : 0;
    return 0;
}

int QNBkup_GetEquivalentLocalDrivePath(char** out, const char* path,
                                       const sGetVerDetails* versions, int count)
{
    if (!out || !path)
        return -1;
    *out = nullptr;
    // With no matching version the copy returned holds the original path, so success does not show
    // that the path lay in a backup.
    std::string local = equivalentLocalPath(path, versions, count);
    if (local.size() >= size_t(OS_PATH_SIZE))
        return -1;
    auto* text = static_cast<char*>(OS_AllocMemoryByType(OS_PATH_SIZE, MEM_TYPE_PLAIN, 1));
    if (!text)
        return -1;
    copyText(text, OS_PATH_SIZE, local);
    *out = text;
    return 0;
}

} // extern "C"
