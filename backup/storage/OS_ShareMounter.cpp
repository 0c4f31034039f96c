#include "OS_ShareMounter.h"

#include "MountInfo.h"
#include "OSAL.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sharemount {

namespace {

std::atomic<int> g_failMounts{0};
std::atomic<int> g_busyUnmounts{0};
std::atomic<int> g_mountCalls{0};
std::atomic<int> g_unmountCalls{0};

std::string volumesRoot()
{
    char buf[OS_PATH_SIZE];
    return OS_GetVolumesRoot(buf, sizeof buf) == 0 ? std::string(buf) : std::string();
}

// The entry of dir named name, matched without regard to case when no exact entry exists.
std::string findEntryNoCase(const std::string& dir, const std::string& name)
{
    struct stat st;
    if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return dir + "/" + name;
    std::string found;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.' && strcasecmp(e->d_name, name.c_str()) == 0) {
                found = dir + "/" + e->d_name;
                break;
            }
        }
        ::closedir(d);
    }
    return found;
}

// A name usable as one path component and as one mount.cifs argument.
bool safeComponent(const std::string& s)
{
    if (s.empty() || s == "." || s == ".." || s[0] == '-' || s.size() > 255)
        return false;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ',')
            return false;
    }
    return true;
}

// A free entry name in the volumes root: share, share-1, share-2, ...
std::string freeEntry(const std::string& root, const std::string& share)
{
    for (int i = 0; i < 100; ++i) {
        std::string path = root + "/" + share + (i ? "-" + std::to_string(i) : std::string());
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
            return path;
    }
    return std::string();
}

// A program run as root must be one that nobody else can change.
bool trustedProgram(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 022) == 0 &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string findProgram(const char* name)
{
    // OMBREL_MOUNT_CIFS names another mount helper (tests use a recording stand-in).
    if (const char* env = std::getenv("OMBREL_MOUNT_CIFS"); env && *env)
        return trustedProgram(env) ? std::string(env) : std::string();
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (trustedProgram(path))
            return path;
    }
    return std::string();
}

// The credential file, checked to be a regular file of root's that nobody else can read, and
// created with the default when missing.
int prepareCredential(std::string& path)
{
    path = credentialPath();
    if (path.empty() || path.find(',') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char text[128];
        int n = std::snprintf(text, sizeof text, "username=%s\npassword=%s\n", kDefaultCredential,
                              kDefaultCredential);
        bool ok = ::write(fd, text, size_t(n)) == n && ::fsync(fd) == 0;
        ::close(fd);
        if (!ok) {
            ::unlink(path.c_str());
            return -1;
        }
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

int mountCifs(const std::string& host, const std::string& share, std::string& mountPath)
{
    if (::geteuid() != 0) {
        errno = EPERM;
        return -1;
    }
    const std::string program = findProgram("mount.cifs");
    std::string credential;
    if (program.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (prepareCredential(credential) != 0)
        return -1;
    const std::string root = volumesRoot();
    const std::string entry = root.empty() ? std::string() : freeEntry(root, share);
    if (entry.empty() || ::mkdir(entry.c_str(), 0755) != 0)
        return -1;

    const std::string source = "//" + host + "/" + share;
    const std::string options = "credentials=" + credential + ",iocharset=utf8";
    const char* argv[] = {"mount.cifs", source.c_str(), entry.c_str(), "-o", options.c_str(),
                          nullptr};
    const char* envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv),
                         const_cast<char**>(envp));
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (rc == 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::rmdir(entry.c_str());
        errno = rc != 0 ? rc : EIO;
        return -1;
    }
    mountPath = entry;
    return 0;
}

int mountFolderShare(const std::string& sharesRoot, const std::string& host,
                     const std::string& share, std::string& mountPath)
{
    const std::string hostDir = findEntryNoCase(sharesRoot, host);
    const std::string folder = hostDir.empty() ? std::string() : findEntryNoCase(hostDir, share);
    if (folder.empty()) {
        errno = ENOENT;
        return -1;
    }
    const std::string root = volumesRoot();
    const std::string entry = root.empty() ? std::string() : freeEntry(root, share);
    if (entry.empty() || ::symlink(folder.c_str(), entry.c_str()) != 0)
        return -1;
    mountPath = entry;
    return 0;
}

} // namespace

std::string credentialPath()
{
    char buf[OS_PATH_SIZE];
    return OS_ResolveSystemPath("/Library/Preferences/Torvak/BackupShareCredential", buf,
                                sizeof buf) == 0
               ? std::string(buf)
               : std::string();
}

int mountShare(const std::string& host, const std::string& share, std::string& mountPath)
{
    return mountShareAt(host, std::string(), share, mountPath);
}

int mountShareAt(const std::string& host, const std::string& address, const std::string& share,
                 std::string& mountPath)
{
    ++g_mountCalls;
    in_addr parsed{};
    if (!safeComponent(host) || !safeComponent(share) ||
        (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &parsed) != 1)) {
        errno = EINVAL;
        return -1;
    }
    int failing = g_failMounts.load();
    while (failing > 0 && !g_failMounts.compare_exchange_weak(failing, failing - 1)) {
    }
    if (failing > 0) {
        errno = EACCES;
        return -1;
    }
    const std::string sharesRoot = mountinfo::shareFoldersRoot();
    if (!sharesRoot.empty())
        return mountFolderShare(sharesRoot, host, share, mountPath);
    return mountCifs(address.empty() ? host : address, share, mountPath);
}

int unmountVolume(const std::string& entryPath)
{
    ++g_unmountCalls;
    int busy = g_busyUnmounts.load();
    while (busy > 0 && !g_busyUnmounts.compare_exchange_weak(busy, busy - 1)) {
    }
    if (busy > 0) {
        errno = EBUSY;
        return -1;
    }
    std::string host, share;
    if (mountinfo::folderShareOf(entryPath, host, share))
        return ::unlink(entryPath.c_str());
    struct stat st;
    if (::lstat(entryPath.c_str(), &st) != 0)
        return -1;
    const std::vector<mountinfo::Mount> mounts = mountinfo::read();
    const mountinfo::Mount* mount = mountinfo::mountAt(mounts, entryPath);
    // Only a folder of the volumes root that is itself a mount point is unmounted; links (the
    // boot volume's among them) never lead an unmount elsewhere.
    if (!S_ISDIR(st.st_mode) || !mount) {
        errno = EINVAL;
        return -1;
    }
    const bool smb = mountinfo::isSmbType(mount->fsType);
    if (::umount2(entryPath.c_str(), 0) != 0)
        return -1;
    if (smb)
        ::rmdir(entryPath.c_str());
    return 0;
}

std::string shareURLOf(const std::string& entryPath)
{
    return mountinfo::shareURLOf(entryPath);
}

void testSetFaults(int failMounts, int busyUnmounts)
{
    g_failMounts = failMounts;
    g_busyUnmounts = busyUnmounts;
    g_mountCalls = 0;
    g_unmountCalls = 0;
}

int testMountCalls()
{
    return g_mountCalls;
}

int testUnmountCalls()
{
    return g_unmountCalls;
}

} // namespace sharemount
