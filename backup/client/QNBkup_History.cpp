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
#include <strings.h>
#include <sys/stat.h>

namespace {

constexpr const char* kLocalBackup = "Local Backup";
constexpr size_t kMaxSetName = 50;

struct Shared {
    std::mutex mutex;
    std::string otherRoot;                     // guarded by mutex
    std::unordered_set<void*> historyContexts; // live contexts that own a version array
};

Shared& shared()
{
    static Shared s;
    return s;
}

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
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
        if (strncasecmp(text.c_str() + i, needle.c_str(), needle.size()) == 0)
            return true;
    }
    return false;
}

std::string withoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The path as it lies under the volumes root (a boot-volume path gets the boot volume's entry).
std::string volumesForm(const std::string& path)
{
    return volumesRoot() + "/" + client::offsetPath(path.c_str());
}

// Folder flag of an item: 1 folder, 0 file, -1 when it cannot be examined.
int folderFlag(const char* path)
{
    std::string probe = withoutTrailingSlash(path) + "/";
    struct stat st;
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
    if (OS_GetCurrentBkupOptions(&current) != 0) {
        OS_FreeMemory(current);
        current = nullptr;
    }
    bool excludedNow = client::isExcluded(local.c_str(), current, isFolder);
    OS_FreeMemory(current);
    if (!excludedNow)
        return true;
    for (int i = 0; i < count; ++i) {
        if (!client::isExcluded(local.c_str(), versions[i].pOptions, isFolder))
            return true;
    }
    return false;
}

// Whether a version's transaction file stores the item: a '+' or '?' line with exactly its
// path, or for a folder a path inside it (at a "/" boundary, so "joe" never matches "joey").
bool storedIn(const std::string& versionFolder, const std::string& key, bool isFolder)
{
    std::string file = versionFolder + "/" + OS_TRANSACTION_FILE;
    OSLinkedList* list = nullptr;
    if (OS_GetInfoFromTransactionXml(file.c_str(), key.c_str(), &list) != 0 || !list) {
        OS_FreeMemory(list);
        return false;
    }
    bool found = false;
    for (TransactionEntry* e = list->pFirst; e && !found; e = e->pNext) {
        char mark = e->aMarkAndPath[0];
        if (mark != OS_MARK_COPIED && mark != OS_MARK_COPIED_WHOLE)
            continue;
        const char* path = e->aMarkAndPath + 1;
        if (std::strcmp(path, key.c_str()) == 0)
            found = true;
        else if (isFolder && std::strncmp(path, key.c_str(), key.size()) == 0 &&
                 path[key.size()] == '/')
            found = true;
    }
    OS_FreeMemory(list);
    return found;
}

void copyText(char* out, size_t size, const std::string& text)
{
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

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
    const int isFolder = folderFlag(path);
    if (isFolder < 0 || !mayHaveVersions(local, isFolder == 1, versions, count)) {
        QNBkup_FreeVersionList(versions, count);
        return -1;
    }
    auto* ctx = static_cast<HistoryVerContext*>(
        OS_AllocMemoryByType(sizeof(HistoryVerContext), MEM_TYPE_HISTORY, 1));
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
    copyText(ctx->aOffsetPath, sizeof ctx->aOffsetPath,
             withoutTrailingSlash(client::offsetPath(withoutTrailingSlash(local).c_str())));
    copyText(ctx->aLocalPath, sizeof ctx->aLocalPath, local);
    ctx->iIsFolder = isFolder;
    ctx->pEntries = entries;
    ctx->pVersions = versions;
    ctx->iVersionCount = count;
    ctx->iLastEntry = -1;
    {
        std::lock_guard<std::mutex> lock(shared().mutex);
        shared().historyContexts.insert(ctx);
    }
    *ppContext = ctx;
    return 0;
}

void releaseHistoryVersions(HistoryVerContext* ctx)
{
    QNBkup_FreeVersionList(ctx->pVersions, ctx->iVersionCount);
    ctx->pVersions = nullptr;
    std::lock_guard<std::mutex> lock(shared().mutex);
    shared().historyContexts.erase(ctx);
}

int stepHistory(HistoryVerContext* ctx)
{
    if (!ctx->pVersions || ctx->iPosition >= ctx->iVersionCount) {
        if (ctx->pVersions)
            releaseHistoryVersions(ctx);
        ctx->iVersionCount = 0;
        ctx->iPosition = 0;
        ctx->iLastEntry = -1;
        return -1;
    }
    const std::string key = ctx->aOffsetPath;
    while (ctx->iPosition < ctx->iVersionCount) {
        const sGetVerDetails& v = ctx->pVersions[ctx->iPosition++];
        if (!v.pcURL)
            continue;
        const std::string folder = withoutTrailingSlash(client::localPathOf(v.pcURL));
        if (folder.empty() || !storedIn(folder, key, ctx->iIsFolder == 1))
            continue;
        struct stat st;
        if (::lstat((folder + "/" + key).c_str(), &st) != 0) {
            ctx->iLastEntry = -1;
            continue;
        }
        HistoryVerEntry& e = ctx->pEntries[ctx->iEntryCount];
        e.llSize = ctx->iIsFolder ? 0 : int64_t(st.st_size);
        e.tModTime = st.st_mtime;
        copyText(e.aPath, sizeof e.aPath, folder);
        ctx->iLastEntry = ctx->iEntryCount++;
        return 0;
    }
    return 0;
}

} // namespace

namespace client {

std::string offsetPath(const char* path)
{
    if (!path)
        return std::string();
    const std::string root = volumesRoot() + "/";
    const std::string p = path;
    if (startsWithNoCase(p, root))
        return p.substr(root.size());
    char name[OS_PATH_SIZE];
    if (OS_GetRootVolumeName(name) != 0)
        return std::string();
    if (p == "/")
        return name;
    return std::string(name) + (p.empty() || p[0] != '/' ? "/" : "") + p;
}

std::string localPathOf(const char* urlOrPath)
{
    if (!urlOrPath || !*urlOrPath)
        return std::string();
    if (!std::strstr(urlOrPath, "://"))
        return urlOrPath;
    char buf[OS_PATH_SIZE];
    int mounted = 0;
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

bool isExcluded(const char* path, const sUserBackupOptions* options, bool isFolder)
{
    if (!path || !options || !options->iUseExclusionList || !options->ppExclusionList)
        return false;
    std::string test = volumesForm(withoutTrailingSlash(path));
    if (isFolder) {
        test += "/";
    } else {
        size_t slash = test.rfind('/');
        test = slash == std::string::npos ? std::string("/") : test.substr(0, slash + 1);
    }
    for (int i = 0; options->ppExclusionList[i] && i < 100000; ++i) {
        const char* raw = options->ppExclusionList[i];
        if (!*raw)
            continue;
        std::string entry = withoutTrailingSlash(raw);
        if (!startsWithNoCase(entry, volumesRoot() + "/") && entry != volumesRoot())
            entry = volumesForm(entry);
        if (entry.size() > test.size())
            continue;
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
        std::lock_guard<std::mutex> lock(shared().mutex);
        if (!shared().historyContexts.count(block))
            return false;
    }
    releaseHistoryVersions(static_cast<HistoryVerContext*>(block));
    return true;
}

} // namespace client

extern "C" {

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
    bool may = isFolder >= 0 && mayHaveVersions(local, isFolder == 1, versions, count);
    QNBkup_FreeVersionList(versions, count);
    if (!may)
        return -1;
    *present = 1;
    return 0;
}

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
        client::markIncompleteVersions(versions, n, disk + "/");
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
