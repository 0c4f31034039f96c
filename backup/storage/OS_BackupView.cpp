// A user's read-only view of this machine's backup set on a local disk, made by the root helper.
// The set is root's alone (it holds every user's files); the view shows its catalogue files and
// version folders, nothing else of the disk, and each file only as far as its own modes allow.
#include "OS_ShareMounter.h"

#include "MountInfo.h"
#include "OSAL.h"
#include "ShareMountHelper.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <strings.h>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace sharemount {

namespace {

constexpr unsigned long kTmpfsMagic = 0x01021994;
// The view's folders hold empty stand-ins for the binds only.
constexpr const char* kViewOptions = "size=64k,mode=0700";

std::string viewVolumesRoot()
{
    char buf[OS_PATH_SIZE];
    return OS_GetVolumesRoot(buf, sizeof buf) == 0 ? std::string(buf) : std::string();
}

// Only root (or this process's user) may put anything in the volumes root.
bool ownVolumesRoot(const std::string& root)
{
    struct stat st;
    return !root.empty() && ::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
           ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// The local folder the catalogue records as the destination and this machine's set name, read
// only from a catalogue that nobody but root and its group can change.
bool recordedLocalSet(std::string& destPath, std::string& mac, std::string& why)
{
    char folder[OS_PATH_SIZE];
    if (OS_GetCatalogueFolder(folder, sizeof folder) != 0) {
        why = "the backup settings cannot be found";
        return false;
    }
    struct stat dir, file;
    const std::string status = std::string(folder) + "/" + OS_LAST_STATUS_FILE;
    if (::lstat(folder, &dir) != 0 || !S_ISDIR(dir.st_mode) ||
        (dir.st_uid != 0 && dir.st_uid != ::geteuid()) || (dir.st_mode & S_IWOTH) ||
        ::lstat(status.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || (file.st_mode & S_IWOTH)) {
        why = "the backup settings can be changed by other users";
        return false;
    }
    char* url = nullptr;
    if (OS_ChangeMainXMLPath(folder) != 0 || OS_GetDestinationPath(&url) != 0 || !url) {
        why = "no backup destination is set";
        return false;
    }
    const std::string text = url;
    OS_FreeMemory(url);
    // Only a folder of this machine: "file:///x" or "file://localhost/x".
    const bool local = strncasecmp(text.c_str(), "file:///", 8) == 0 ||
                       strncasecmp(text.c_str(), "file://localhost/", 17) == 0;
    char path[OS_PATH_SIZE];
    if (!local || OS_GetPathFromURL(text.c_str(), path, nullptr) != 0 || path[0] != '/') {
        why = "the backup destination is not a folder of this computer";
        return false;
    }
    destPath = path;
    while (destPath.size() > 1 && destPath.back() == '/')
        destPath.pop_back();
    char* recorded = nullptr;
    if (OS_GetMacAddressFromDB(&recorded) != 0 || !recorded) {
        why = "no backup of this computer is recorded";
        return false;
    }
    mac = recorded;
    OS_FreeMemory(recorded);
    // "XX-XX-XX-XX-XX-XX": one path component, nothing else.
    bool ok = mac.size() == size_t(OS_MAC_TEXT_SIZE - 1);
    for (size_t i = 0; ok && i < mac.size(); ++i)
        ok = i % 3 == 2 ? mac[i] == '-' : std::isxdigit(static_cast<unsigned char>(mac[i])) != 0;
    if (!ok) {
        why = "no backup of this computer is recorded";
        return false;
    }
    return true;
}

// A fresh folder of the volumes root no user can have taken first, 0700 and owned by uid.
std::string makeMountPoint(const std::string& root, const std::string& base, uid_t uid, gid_t gid)
{
    std::random_device rd;
    for (int i = 0; i < 16; ++i) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "-%08x", unsigned(rd()));
        const std::string path = root + "/" + base + suffix;
        if (::mkdir(path.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return std::string();
        }
        if (::lchown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), 0700) != 0) {
            ::rmdir(path.c_str());
            return std::string();
        }
        return path;
    }
    errno = EEXIST;
    return std::string();
}

// A read-only, non-recursive bind of the entry name of the folder from (already checked to be a
// regular file or a folder) over the stand-in of that name in the folder to.
bool bindReadOnly(int from, const char* name, int to)
{
    const int fd = ::openat(from, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // What is bound is what was opened: a link put there meanwhile is not followed.
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        ::close(fd);
        return false;
    }
    const int tree = ::open_tree(fd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH);
    ::close(fd);
    if (tree < 0)
        return false;
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;
    const bool ok = ::mount_setattr(tree, "", AT_EMPTY_PATH, &attr, sizeof attr) == 0 &&
                    ::move_mount(tree, "", to, name, MOVE_MOUNT_F_EMPTY_PATH) == 0;
    ::close(tree);
    return ok;
}

// Fills the view's set folder to with binds of the set's entries at from: its catalogue files
// and version folders. Links and anything else are left out.
bool fillView(int from, int to, std::string& why)
{
    const int list = ::openat(from, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = list >= 0 ? ::fdopendir(list) : nullptr;
    if (!dir) {
        if (list >= 0)
            ::close(list);
        why = std::string("the backup set cannot be read: ") + std::strerror(errno);
        return false;
    }
    bool ok = true;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (::fstatat(from, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (::mkdirat(to, e->d_name, 0500) != 0) {
                ok = false;
                break;
            }
        } else if (S_ISREG(st.st_mode)) {
            const int f = ::openat(to, e->d_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
            if (f < 0) {
                ok = false;
                break;
            }
            ::close(f);
        } else {
            continue;
        }
        if (!bindReadOnly(from, e->d_name, to)) {
            ok = false;
            break;
        }
    }
    if (!ok)
        why = std::string("the backup set cannot be shown: ") + std::strerror(errno);
    ::closedir(dir);
    return ok;
}

// This process's uses of views: each holds a shared lock on the view's top folder, which goes
// with the process however it ends; the last user, alone able to lock it whole, takes it down.
struct Hold {
    int fd;
    int uses;
};
std::mutex g_holdsMutex;
std::map<std::string, Hold> g_holds;

bool holdView(const std::string& view)
{
    std::lock_guard<std::mutex> lock(g_holdsMutex);
    if (auto it = g_holds.find(view); it != g_holds.end()) {
        ++it->second.uses;
        return true;
    }
    const int fd = ::open(view.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Locked whole only by a last user taking it down.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    g_holds[view] = Hold{fd, 1};
    return true;
}

} // namespace

int releaseBackupViewUse(const std::string& view, int& lockFd)
{
    lockFd = -1;
    std::lock_guard<std::mutex> lock(g_holdsMutex);
    auto it = g_holds.find(view);
    if (it != g_holds.end() && --it->second.uses > 0)
        return 1;
    int fd = it != g_holds.end() ? it->second.fd : ::open(view.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (it != g_holds.end())
        g_holds.erase(it);
    if (fd < 0)
        return 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return 1;
    }
    lockFd = fd;
    return 0;
}

bool isBackupView(const std::string& fsType, const std::string& source)
{
    return fsType == "tmpfs" && source == kBackupViewSource;
}

int makeBackupView(unsigned uid, unsigned gid, std::string& viewPath, std::string& why)
{
    viewPath.clear();
    why.clear();
    std::string destPath, mac;
    if (!recordedLocalSet(destPath, mac, why)) {
        errno = EPERM;
        return -1;
    }
    // The set is reached as the backup reaches it: no link on the way, only folders no user but
    // root can change. Whatever the caller thinks the destination is does not count.
    const std::string setPath = destPath + "/Local Backup/" + mac;
    char reason[OS_PATH_SIZE];
    const int set = OS_OpenSafePlace(setPath.c_str(), reason, sizeof reason);
    if (set < 0) {
        why = reason;
        errno = EPERM;
        return -1;
    }
    const std::string root = viewVolumesRoot();
    if (!ownVolumesRoot(root)) {
        ::close(set);
        why = "the volumes folder can be changed by other users";
        errno = EPERM;
        return -1;
    }
    // A view whose making was cut short (still writable) is nobody's: it goes first.
    for (const mountinfo::Mount& m : mountinfo::read()) {
        if (isBackupView(m.fsType, m.source) && mountinfo::madeFor(m.superOptions, uid) &&
            !mountinfo::hasOption(m.options, "ro") && m.mountPoint.compare(0, root.size() + 1, root + "/") == 0 &&
            m.mountPoint.find('/', root.size() + 1) == std::string::npos &&
            ::umount2(m.mountPoint.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0)
            ::rmdir(m.mountPoint.c_str());
    }
    std::string base = destPath.substr(destPath.rfind('/') + 1);
    if (base.empty() || base.size() > 200 || base[0] == '.' || base[0] == '-' ||
        base.find_first_of(",\\") != std::string::npos)
        base = "Backup";
    const std::string point = makeMountPoint(root, base, uid, gid);
    if (point.empty()) {
        ::close(set);
        why = std::string("no mount point can be made: ") + std::strerror(errno);
        return -1;
    }
    const std::string options = std::string(kViewOptions) + ",uid=" + std::to_string(uid) +
                                ",gid=" + std::to_string(gid);
    if (::mount(kBackupViewSource, point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                options.c_str()) != 0) {
        why = std::string("the view cannot be mounted: ") + std::strerror(errno);
        ::rmdir(point.c_str());
        ::close(set);
        return -1;
    }
    bool ok = false;
    const int top = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct statfs fs;
    if (top >= 0 && ::fstatfs(top, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kTmpfsMagic &&
        ::mkdirat(top, "Local Backup", 0500) == 0 &&
        ::fchownat(top, "Local Backup", uid, gid, AT_SYMLINK_NOFOLLOW) == 0) {
        const int outer = ::openat(top, "Local Backup", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (outer >= 0 && ::mkdirat(outer, mac.c_str(), 0500) == 0 &&
            ::fchownat(outer, mac.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0) {
            const int inner = ::openat(outer, mac.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner >= 0) {
                ok = fillView(set, inner, why);
                ::close(inner);
            }
        }
        if (outer >= 0)
            ::close(outer);
        // Nothing is written through the view, its own folders included.
        mount_attr attr{};
        attr.attr_set = MOUNT_ATTR_RDONLY;
        ok = ok && ::mount_setattr(top, "", AT_EMPTY_PATH, &attr, sizeof attr) == 0;
    }
    if (!ok && why.empty())
        why = std::string("the view cannot be made: ") + std::strerror(errno);
    if (top >= 0)
        ::close(top);
    ::close(set);
    if (!ok) {
        // The binds go with the view.
        ::umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        ::rmdir(point.c_str());
        return -1;
    }
    viewPath = point;
    return 0;
}

std::string findBackupView(unsigned uid)
{
    const std::string root = viewVolumesRoot();
    if (root.empty())
        return std::string();
    for (const mountinfo::Mount& m : mountinfo::read()) {
        // Only a finished view (made read-only last) is taken.
        if (!isBackupView(m.fsType, m.source) || !mountinfo::madeFor(m.superOptions, uid) ||
            !mountinfo::hasOption(m.options, "ro") ||
            m.mountPoint.size() <= root.size() + 1 || m.mountPoint.compare(0, root.size() + 1, root + "/") != 0 ||
            m.mountPoint.find('/', root.size() + 1) != std::string::npos)
            continue;
        struct stat st;
        if (::lstat(m.mountPoint.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid)
            return m.mountPoint;
    }
    return std::string();
}

std::string viewPathOf(const std::string& path)
{
    if (::geteuid() == 0)
        return std::string();
    static const std::string marker = "/Local Backup/";
    const size_t at = path.find(marker);
    if (at == std::string::npos)
        return std::string();
    const size_t from = at + marker.size();
    const size_t end = path.find('/', from);
    const std::string name = path.substr(from, end == std::string::npos ? end : end - from);
    if (name.empty() || name == "." || name == "..")
        return std::string();
    // Only a set this user is kept out of is read through the view.
    const int fd = ::open(path.substr(0, end).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return std::string();
    }
    if (errno != EACCES && errno != EPERM)
        return std::string();
    const std::string view = findBackupView(::getuid());
    struct stat st;
    if (view.empty() || ::stat((view + marker + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::string();
    return view + path.substr(at);
}

int mountBackupView(std::string& viewPath)
{
    viewPath.clear();
    // One a program left (it ended, or still reads it) is used, and held, as it is.
    const std::string kept = findBackupView(::getuid());
    if (!kept.empty() && holdView(kept)) {
        viewPath = kept;
        return 0;
    }
    // Root reads the set itself.
    if (::geteuid() == 0) {
        errno = EPERM;
        return -1;
    }
    std::string out;
    if (sharehelper::run({"backup"}, out) != 0)
        return -1;
    const std::string root = viewVolumesRoot();
    if (root.empty() || out.size() <= root.size() + 1 || out.compare(0, root.size() + 1, root + "/") != 0 ||
        out.find('/', root.size() + 1) != std::string::npos) {
        errno = EIO;
        return -1;
    }
    if (!holdView(out)) {
        errno = EIO;
        return -1;
    }
    viewPath = out;
    return 0;
}

} // namespace sharemount
