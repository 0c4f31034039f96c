// The folder walker: one entry per call under the walker block's pause gate, and the file-kind
// tests it uses.
#include "OSAL.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Folder extensions that make a folder a package (copied and sized as one item).
constexpr const char* kPackageExtensions[] = {"app",    "bundle",  "framework", "plugin",
                                              "kext",   "pkg",     "mpkg",      "rtfd",
                                              "prefPane", "wdgt",  "saver",     "qlgenerator",
                                              "mdimporter", "xpc", "appex"};

// Pseudo file systems of the boot volume that a backup never walks.
constexpr const char* kPseudoFolders[] = {"proc", "sys", "dev", "run"};

std::atomic<int64_t> lDirSize_g{0};

bool hasPackageExtension(const char* name)
{
    const char* dot = std::strrchr(name, '.');
    if (!dot || dot == name || !dot[1])
        return false;
    ++dot;
    // OMBREL_PACKAGE_EXTENSIONS ("app,bundle,...") replaces the built-in list.
    if (const char* env = std::getenv("OMBREL_PACKAGE_EXTENSIONS"); env && *env) {
        const size_t len = std::strlen(dot);
        for (const char* p = env; *p;) {
            const char* end = std::strchr(p, ',');
            size_t n = end ? size_t(end - p) : std::strlen(p);
            if (n == len && strncasecmp(p, dot, n) == 0)
                return true;
            if (!end)
                break;
            p = end + 1;
        }
        return false;
    }
    for (const char* ext : kPackageExtensions) {
        if (strcasecmp(ext, dot) == 0)
            return true;
    }
    return false;
}

bool isSpecial(mode_t mode)
{
    return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode);
}

// Adds the sizes of everything below path (names beginning with "." left out) to *sum.
int addDirSize(const std::string& path, int64_t* sum)
{
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return -1;
    int result = 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string child = path + "/" + e->d_name;
        struct stat st;
        if (::lstat(child.c_str(), &st) != 0) {
            result = -1;
            break;
        }
        if (S_ISDIR(st.st_mode))
            addDirSize(child, sum);
        else if (!isSpecial(st.st_mode))
            *sum += st.st_size;
    }
    ::closedir(dir);
    return result;
}

std::string bootVolumeAltPath()
{
    char root[OS_PATH_SIZE], name[OS_PATH_SIZE];
    if (OS_GetVolumesRoot(root, sizeof root) != 0 || OS_GetRootVolumeName(name) != 0)
        return std::string();
    return std::string(root) + "/" + name;
}

// Type of a link: 33 when it leads elsewhere, else (it leads to "/") 11 for the boot volume's own
// entry in the volumes root and 0 for any other link to "/". Device and inode are both compared:
// every volume's root has the same inode number.
int32_t linkType(const std::string& path)
{
    struct stat target, root;
    if (::stat(path.c_str(), &target) != 0 || ::stat("/", &root) != 0 ||
        target.st_dev != root.st_dev || target.st_ino != root.st_ino)
        return OS_TYPE_LINK;
    return path == bootVolumeAltPath() ? OS_TYPE_FOLDER : OS_TYPE_FILE;
}

// Entries a walk passes over: the pseudo file systems at the top of the boot volume and the
// volumes root itself (whose entries lead back to the volumes being walked).
bool passOver(const std::string& folder, const char* name, const struct stat& st)
{
    if (!S_ISDIR(st.st_mode))
        return false;
    struct stat a, b;
    for (const char* pseudo : kPseudoFolders) {
        if (std::strcmp(name, pseudo) == 0) {
            if (::stat(folder.c_str(), &a) == 0 && ::stat("/", &b) == 0 && a.st_dev == b.st_dev &&
                a.st_ino == b.st_ino)
                return true;
        }
    }
    char volumes[OS_PATH_SIZE];
    if (OS_GetVolumesRoot(volumes, sizeof volumes) != 0)
        return false;
    const char* last = std::strrchr(volumes, '/');
    if (!last || std::strcmp(last + 1, name) != 0)
        return false;
    return ::stat(volumes, &a) == 0 && a.st_dev == st.st_dev && a.st_ino == st.st_ino;
}

void localTime(time_t t, struct tm* out)
{
    if (!localtime_r(&t, out))
        std::memset(out, 0, sizeof *out);
}

// The three times of an entry are often the same second: each distinct one is converted once.
void entryTimes(const struct stat& st, OSFindFileData& f)
{
    localTime(st.st_mtime, &f.stModTime);
    if (st.st_ctime == st.st_mtime)
        f.stChangeTime = f.stModTime;
    else
        localTime(st.st_ctime, &f.stChangeTime);
    if (st.st_atime == st.st_mtime)
        f.stAccessTime = f.stModTime;
    else if (st.st_atime == st.st_ctime)
        f.stAccessTime = f.stChangeTime;
    else
        localTime(st.st_atime, &f.stAccessTime);
}

class WalkGate
{
public:
    explicit WalkGate(OSFindFileData* f) : m_f(f) { OS_AcquireMutex(&m_f->stLock); }
    ~WalkGate()
    {
        int saved = errno;
        OS_ReleaseMutex(&m_f->stLock);
        errno = saved;
    }

private:
    OSFindFileData* m_f;
};

} // namespace

int OS_FindFile(OSFindFileData* pFind)
{
    if (!pFind || !pFind->pcFolderPath) {
        errno = EINVAL;
        return -1;
    }
    OSFindFileData& f = *pFind;
    WalkGate gate(&f);
    if (f.iAbort.load() == OS_ABORT_VALUE) {
        errno = ECANCELED;
        return -1;
    }
    // The full path is built only for the entries that need it (most need none).
    std::string folder;
    auto folderPath = [&]() -> const std::string& {
        if (folder.empty()) {
            folder = f.pcFolderPath;
            if (folder.empty() || folder.back() != '/')
                folder.push_back('/');
        }
        return folder;
    };
    if (!f.pDir) {
        f.pDir = ::opendir(folderPath().c_str());
        if (!f.pDir)
            return -1;
        f.iEntriesRead = 0;
    }
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(f.pDir);
        if (!e) {
            int err = errno;
            ::closedir(f.pDir);
            // Cleared so that no later call reads a closed stream.
            f.pDir = nullptr;
            errno = err;
            return -1;
        }
        ++f.iEntriesRead;
        struct stat st;
        // Looked up in the open folder: the kernel resolves one name, not the whole path.
        // An entry that vanished, or a pipe, device or socket, is passed over; the rest of the
        // folder is still walked.
        if (::fstatat(::dirfd(f.pDir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            isSpecial(st.st_mode))
            continue;
        if (S_ISDIR(st.st_mode) && std::strcmp(e->d_name, ".") != 0 &&
            std::strcmp(e->d_name, "..") != 0 && passOver(folderPath(), e->d_name, st))
            continue;

        size_t n = strnlen(e->d_name, sizeof f.aFileName - 1);
        std::memcpy(f.aFileName, e->d_name, n);
        f.aFileName[n] = '\0';
        f.stStat = st;
        f.llSize = st.st_size;
        entryTimes(st, f);
        f.tChangeTime = st.st_ctime;

        if (S_ISDIR(st.st_mode) && hasPackageExtension(e->d_name)) {
            int64_t total = 0;
            addDirSize(folderPath() + e->d_name, &total);
            f.llSize = total;
            f.stStat.st_size = total;
            f.iType = OS_TYPE_PACKAGE;
        } else if (S_ISDIR(st.st_mode)) {
            f.iType = OS_TYPE_FOLDER;
        } else if (S_ISLNK(st.st_mode)) {
            f.iType = linkType(folderPath() + e->d_name);
        } else {
            f.iType = OS_TYPE_FILE;
        }
        return 0;
    }
}

int OS_GetFileInfo(OSFindFileData* pFind)
{
    if (!pFind || !pFind->pcFolderPath) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (::lstat(pFind->pcFolderPath, &st) != 0)
        return -1;
    pFind->stStat = st;
    pFind->llSize = st.st_size;
    localTime(st.st_atime, &pFind->stAccessTime);
    localTime(st.st_mtime, &pFind->stModTime);
    return 0;
}

int OS_IsFileAlias(const char* pcPath)
{
    struct stat st;
    if (!pcPath || ::lstat(pcPath, &st) != 0)
        return -1;
    return 0;
}

int OS_IsFilePackage(const char* pcPath)
{
    struct stat st;
    if (!pcPath || ::lstat(pcPath, &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    std::string path = pcPath;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.rfind('/');
    return hasPackageExtension(path.c_str() + (slash == std::string::npos ? 0 : slash + 1)) ? 1
                                                                                         : 0;
}

int OS_CalculateDirSize(const char* pcPath)
{
    if (!pcPath)
        return -1;
    int64_t sum = 0;
    int result = addDirSize(pcPath, &sum);
    lDirSize_g += sum;
    return result;
}
