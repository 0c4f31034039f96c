// Files and folders: presence, removal, moving, folder-path creation, the catalogue folder and
// the list of read-only folders whose attributes a restore puts back.
#include "OSAL.h"

#include "ConfigFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::mutex g_readOnlyMutex;
ReadOnlyFolderNode* pReadOnlyFileListStart_g = nullptr;
ReadOnlyFolderNode* pReadOnlyFileListEnd_g = nullptr;

bool fits(const char* pcPath)
{
    if (std::strlen(pcPath) >= static_cast<size_t>(OS_PATH_SIZE)) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool is_dir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool hard_failure(int err)
{
    return err == ENOENT || err == ENXIO || err == EACCES || err == ENOSPC;
}

// Removes name (relative to dirfd) and everything below it. Links are removed, never followed;
// every folder is opened with O_NOFOLLOW so a folder swapped for a link mid-walk is not entered.
int remove_tree_at(int dirfd, const char* name)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(dirfd, name, 0);
    const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    int result = 0;
    int firstError = 0;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (remove_tree_at(::dirfd(dir), e->d_name) != 0 && result == 0) {
            result = -1;
            firstError = errno;
        }
    }
    closedir(dir);
    if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0) {
        if (result == 0)
            firstError = errno;
        result = -1;
    }
    if (result != 0)
        errno = firstError;
    return result;
}

// Path split into its names; "/" first for an absolute path.
std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> out;
    if (!path.empty() && path[0] == '/')
        out.push_back("/");
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/')
            ++i;
        const size_t j = path.find('/', i);
        const size_t end = j == std::string::npos ? path.size() : j;
        if (end > i)
            out.push_back(path.substr(i, end - i));
        i = end;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count && i < parts.size(); ++i) {
        if (parts[i] == "/") {
            out.assign(1, '/');
            continue;
        }
        if (!out.empty() && out.back() != '/')
            out += '/';
        out += parts[i];
    }
    return out;
}

// Creates one folder of a mode-0 path: 0 when it now is a folder, -1 (errno set) when not.
// A folder this call made is added to created.
int create_one(const std::string& folder, mode_t mode, std::vector<std::string>* created)
{
    if (mkdir(folder.c_str(), mode) == 0) {
        if (created)
            created->push_back(folder);
        return 0;
    }
    const int err = errno;
    if (!hard_failure(err) && is_dir(folder))
        return 0;
    errno = err;
    return -1;
}

int create_path(const char* pcPath, int iMode, mode_t mode, std::vector<std::string>* created);

// Mode 1: each folder is its own attribute source, so a missing one (neither readable nor
// writable) ends the call; an existing readable-only folder is passed over.
int check_mirror(const std::string& folder)
{
    if (access(folder.c_str(), W_OK) == 0 || access(folder.c_str(), R_OK) == 0)
        return 0;
    return -1;
}

// The attribute source of a history-restore folder: the text behind its first capital R.
int create_history_folder(const std::string& folder)
{
    const size_t r = folder.find('R');
    struct stat src;
    if (r != std::string::npos && stat(folder.c_str() + r + 1, &src) == 0) {
        if (mkdir(folder.c_str(), src.st_mode & 07777) != 0)
            return -1;
        if (lchown(folder.c_str(), src.st_uid, src.st_gid) != 0) {
            // Owner and group are best effort (only root may give a folder away).
        }
        return 0;
    }
    return mkdir(folder.c_str(), 0777);
}

} // namespace

int OS_IsFilePresent(const char* pcPath)
{
    struct stat st;
    if (!pcPath || stat(pcPath, &st) != 0)
        return -1;
    return 0;
}

int OS_RemoveDirectory(const char* pcPath)
{
    if (!pcPath || !*pcPath) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (lstat(pcPath, &st) != 0)
        return -1;
    return remove_tree_at(AT_FDCWD, pcPath);
}

int OS_RemoveFile(const char* pcPath)
{
    return OS_RemoveDirectory(pcPath);
}

int OS_MoveFile(const char* pcFrom, const char* pcTo)
{
    if (!pcFrom || !pcTo) {
        errno = EINVAL;
        return -1;
    }
    if (renameat2(AT_FDCWD, pcFrom, AT_FDCWD, pcTo, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // File systems without RENAME_NOREPLACE: check, then rename (not atomic, but as close as
    // they allow).
    struct stat st;
    if (lstat(pcTo, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(pcFrom, pcTo) == 0 ? 0 : -1;
}

int OS_CreateDirectory(const char* pcPath)
{
    if (!pcPath) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (lstat(pcPath, &st) == 0)
        return 0;
    if (mkdir(pcPath, 0777) == 0)
        return 0;
    return is_dir(pcPath) ? 0 : -1;
}

int OS_CreateFolderPath(const char* pcPath, int iSrcFlag, int iMode)
{
    return OS_CreateFolderPathMAC(pcPath, iSrcFlag, iMode);
}

int OS_CreateFolderPathMAC(const char* pcPath, int iSrcFlag, int iMode)
{
    if (!pcPath || (iMode != 0 && iSrcFlag == 0)) {
        errno = EINVAL;
        return -1;
    }
    if (iMode == 2)
        return OS_CreateFolderPathHistory(pcPath);
    return create_path(pcPath, iMode, 0777, nullptr);
}

int OS_CreateFolderPathMode(const char* pcPath, mode_t mode, std::vector<std::string>* pCreated)
{
    if (!pcPath) {
        errno = EINVAL;
        return -1;
    }
    return create_path(pcPath, 0, mode, pCreated);
}

namespace {

int create_path(const char* pcPath, int iMode, mode_t mode, std::vector<std::string>* created)
{
    if (!fits(pcPath))
        return -1;
    const std::string path = pcPath;
    char volumesRoot[OS_PATH_SIZE];
    if (OS_GetVolumesRoot(volumesRoot, sizeof volumesRoot) != 0)
        return -1;
    const std::vector<std::string> parts = components(path);
    const std::vector<std::string> rootParts = components(volumesRoot);
    const std::string normal = join(parts, parts.size());

    // The volumes root itself is never a backup folder.
    if (normal == volumesRoot || normal.empty()) {
        errno = EINVAL;
        return -1;
    }
    if (is_dir(path))
        return 0;

    // The volume folder: "<volumes root>/<name>" for a path on a volume; for any other path its
    // first three components ("/" and two names). It must exist: a backup path on a volume that
    // is not mounted is never created under the volumes root.
    size_t volumeCount = 3;
    if (normal.rfind(std::string(volumesRoot) + "/", 0) == 0)
        volumeCount = rootParts.size() + 1;
    if (parts.size() < volumeCount || parts.size() < 3) {
        errno = EINVAL;
        return -1;
    }
    if (!is_dir(join(parts, volumeCount))) {
        errno = ENXIO;
        return -1;
    }

    for (size_t n = volumeCount + 1; n <= parts.size(); ++n) {
        const std::string folder = join(parts, n);
        if (iMode == 1) {
            if (check_mirror(folder) != 0)
                return -1;
            continue;
        }
        if (create_one(folder, mode, created) != 0)
            return -1;
    }
    // Success only when the whole path is a folder: a file in its place, a read-only or full
    // file system all end with -1.
    if (!is_dir(path)) {
        if (errno == 0)
            errno = EEXIST;
        return -1;
    }
    return 0;
}

} // namespace

int OS_CreateFolderPathHistory(const char* pcPath)
{
    if (!pcPath) {
        errno = EINVAL;
        return -1;
    }
    if (!fits(pcPath))
        return -1;
    if (is_dir(pcPath))
        return 0;
    const std::vector<std::string> parts = components(pcPath);
    if (parts.size() < 2) {
        errno = EINVAL;
        return -1;
    }
    for (size_t n = 2; n < parts.size(); ++n) {
        const std::string folder = join(parts, n);
        if (create_history_folder(folder) == 0)
            continue;
        const int err = errno;
        if (err == ENOENT || err == ENXIO || err == ENOSPC || !is_dir(folder)) {
            errno = err;
            return -1;
        }
    }
    return create_history_folder(join(parts, parts.size())) == 0 ? 0 : -1;
}

int OS_GetWindowsDirectory(char* pcBuf, size_t size)
{
    char folder[OS_PATH_SIZE];
    if (!pcBuf || OS_GetCatalogueFolder(folder, sizeof folder) != 0)
        return -1;
    if (std::strlen(folder) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(pcBuf, folder);
    // The daemon, the client library of every user and the control center share the folder;
    // whichever comes first makes it, by the one policy.
    return ConfigFolder::ensure(folder);
}

int OS_AddFileToList(const char* pcPath, const char* pcSourcePath)
{
    if (!pcPath || !pcSourcePath) {
        errno = EINVAL;
        return -1;
    }
    if (!fits(pcPath) || !fits(pcSourcePath))
        return -1;
    auto* node = static_cast<ReadOnlyFolderNode*>(
        OS_AllocMemoryByType(sizeof(ReadOnlyFolderNode), MEM_TYPE_PLAIN, 1));
    if (!node)
        return -1;
    std::strcpy(node->aPath, pcPath);
    std::strcpy(node->aSourcePath, pcSourcePath);
    node->pNext = nullptr;
    std::lock_guard<std::mutex> lock(g_readOnlyMutex);
    if (pReadOnlyFileListEnd_g)
        pReadOnlyFileListEnd_g->pNext = node;
    else
        pReadOnlyFileListStart_g = node;
    pReadOnlyFileListEnd_g = node;
    return 0;
}

int OS_SetAttrForReadOnlyFolders(int /*iUnused*/)
{
    std::lock_guard<std::mutex> lock(g_readOnlyMutex);
    int result = 0;
    for (ReadOnlyFolderNode* n = pReadOnlyFileListStart_g; n; n = n->pNext) {
        struct stat src;
        if (stat(n->aSourcePath, &src) != 0) {
            result = -1;
            continue;
        }
        if (chmod(n->aPath, src.st_mode & 07777) != 0)
            result = -1;
        struct stat cur;
        if (stat(n->aPath, &cur) == 0 && (cur.st_uid != src.st_uid || cur.st_gid != src.st_gid) &&
            chown(n->aPath, src.st_uid, src.st_gid) != 0)
            result = -1;
    }
    return result;
}

void OS_ClearReadOnlyFolderList()
{
    std::lock_guard<std::mutex> lock(g_readOnlyMutex);
    ReadOnlyFolderNode* n = pReadOnlyFileListStart_g;
    while (n) {
        ReadOnlyFolderNode* next = n->pNext;
        OS_FreeMemory(n);
        n = next;
    }
    pReadOnlyFileListStart_g = nullptr;
    pReadOnlyFileListEnd_g = nullptr;
}

int OS_GetCurrentDir(char* pcBuf)
{
    if (!pcBuf) {
        errno = EINVAL;
        return -1;
    }
    if (!getcwd(pcBuf, OS_PATH_SIZE)) {
        pcBuf[0] = '\0';
        return -1;
    }
    return 0;
}

char* OS_GetFileName(const char* pcPath, char* pcBuf)
{
    if (!pcBuf)
        return nullptr;
    pcBuf[0] = '\0';
    if (!pcPath)
        return pcBuf;
    const char* slash = std::strrchr(pcPath, '/');
    const char* name = slash ? slash + 1 : pcPath;
    if (std::strlen(name) < static_cast<size_t>(OS_PATH_SIZE))
        std::strcpy(pcBuf, name);
    return pcBuf;
}

int OS_SetFolderAttributes(int iFolderFd, const OSFolderRecord& record, int iOwnerKeepsAccess)
{
    if (geteuid() == 0 && fchown(iFolderFd, record.uid, record.gid) != 0)
        return -1;
    if (fchmod(iFolderFd, iOwnerKeepsAccess ? (record.mode | 0700) : record.mode) != 0)
        return -1;
    const struct timespec times[2] = {{0, UTIME_OMIT}, record.mtime};
    return futimens(iFolderFd, times);
}

int OS_OpenFolderLong(const char* pcPath, int iFlags)
{
    if (!pcPath || !*pcPath) {
        errno = EINVAL;
        return -1;
    }
    const int flags = iFlags | O_DIRECTORY | O_CLOEXEC;
    const std::string path = pcPath;
    if (path.size() < size_t(PATH_MAX))
        return open(pcPath, flags);
    // Steps of whole components, each shorter than PATH_MAX; the last step takes the caller's
    // O_NOFOLLOW, the ones before follow as any lookup does.
    const int stepFlags = (iFlags & ~O_NOFOLLOW) | O_DIRECTORY | O_CLOEXEC;
    int fd = AT_FDCWD;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.size();
        if (end - pos >= size_t(PATH_MAX)) {
            end = path.rfind('/', pos + PATH_MAX - 1);
            if (end == std::string::npos || end <= pos) {
                if (fd != AT_FDCWD)
                    close(fd);
                errno = ENAMETOOLONG;
                return -1;
            }
        }
        // The first step of an absolute path starts at "/".
        const std::string step = end > pos ? path.substr(pos, end - pos) : std::string(1, '/');
        const bool last = end == path.size();
        const int next = openat(fd, step.c_str(), last ? flags : stepFlags);
        const int e = errno;
        if (fd != AT_FDCWD)
            close(fd);
        if (next < 0) {
            errno = e;
            return -1;
        }
        fd = next;
        pos = end;
        while (pos < path.size() && path[pos] == '/')
            ++pos;
    }
    return fd;
}

int OS_MakeFoldersAt(int iBaseFd, const std::string& base, const std::string& rel, mode_t mode,
                     std::vector<std::string>* pCreated)
{
    int fd = fcntl(iBaseFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    std::string made = base;
    for (size_t pos = 0; pos < rel.size();) {
        size_t slash = rel.find('/', pos);
        if (slash == std::string::npos)
            slash = rel.size();
        const std::string part = rel.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".")
            continue;
        if (!made.empty())
            made.push_back('/');
        made.append(part);
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (mkdirat(fd, part.c_str(), mode) == 0) {
                if (pCreated)
                    pCreated->push_back(made);
            } else if (errno != EEXIST) {
                const int e = errno;
                close(fd);
                errno = e;
                return -1;
            }
            next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        const int e = errno;
        close(fd);
        if (next < 0) {
            errno = e == ELOOP ? ENOTDIR : e;
            return -1;
        }
        fd = next;
    }
    return fd;
}
