#include "ConfigFolder.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isDir(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The group's id, or -1 when there is no such group.
gid_t groupId()
{
    std::vector<char> buf(16384);
    struct group gr, *found = nullptr;
    if (::getgrnam_r(ConfigFolder::groupName(), &gr, buf.data(), buf.size(), &found) != 0 || !found)
        return gid_t(-1);
    return found->gr_gid;
}

// Owner and group first, then the mode: chown clears the set-group-id bit.
void takeOwnership(int fd)
{
    const uid_t owner = ::geteuid() == 0 ? 0 : uid_t(-1);
    const gid_t group = groupId();
    if (owner != uid_t(-1) || group != gid_t(-1)) {
        // Not permitted (a group this user is not in): the creator keeps it.
        if (::fchown(fd, owner, group) != 0 && group != gid_t(-1) && owner != uid_t(-1))
            (void)::fchown(fd, owner, gid_t(-1));
    }
    (void)::fchmod(fd, ConfigFolder::kFolderMode);
}

int makeFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0)
        return errno == EEXIST && isDir(path) ? 0 : -1;
    // Made private first, so nobody writes into it before it has its owner and mode.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    takeOwnership(fd);
    ::close(fd);
    return 0;
}

} // namespace

namespace ConfigFolder {

const char* groupName()
{
    const char* env = std::getenv("OMBREL_GROUP");
    return env && *env ? env : "ombrel";
}

int ensure(const char* path)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (!isDir(folder)) {
        for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
            const std::string parent = folder.substr(0, slash);
            if (::mkdir(parent.c_str(), kParentMode) == 0)
                (void)::chmod(parent.c_str(), kParentMode); // every user must reach the folder
            else if (!(errno == EEXIST && isDir(parent)))
                return -1;
        }
        if (makeFolder(folder) != 0)
            return -1;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) {
        const mode_t mode = st.st_mode & 07777;
        if ((mode & ~kFolderMode) != 0)
            (void)::fchmod(fd, mode & kFolderMode);
    }
    ::close(fd);
    return 0;
}

int applyFileMode(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return -1;
    // A second link could be any file of this owner placed here by someone who may write the
    // folder: its mode is not touched.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        errno = EPERM;
        return -1;
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777) == kFileMode)
        return 0;
    return ::fchmod(fd, kFileMode);
}

} // namespace ConfigFolder
