#include "OS_ShareMounter.h"

#include "OSAL.h"

#include <algorithm>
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

std::string realPath(const std::string& path)
{
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Root of the folder-share backend, resolved; empty when the backend is off.
std::string shareFoldersRoot()
{
    const char* env = std::getenv("OMBREL_SHARE_FOLDERS");
    return env && *env ? realPath(env) : std::string();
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

struct MountEntry {
    std::string mountPoint;
    std::string fsType;
    std::string source;
};

std::string unescapeMountField(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The mount whose mount point is exactly path, from /proc/self/mountinfo (the last one wins, as
// it is the one on top).
bool findMount(const std::string& path, MountEntry& out)
{
    FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f)
        return false;
    bool found = false;
    char* line = nullptr;
    size_t cap = 0;
    while (::getline(&line, &cap, f) > 0) {
        std::vector<std::string> fields;
        const char* p = line;
        while (*p && *p != '\n') {
            const char* start = p;
            while (*p && *p != ' ' && *p != '\n')
                ++p;
            fields.emplace_back(start, size_t(p - start));
            while (*p == ' ')
                ++p;
        }
        auto sep = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || sep == fields.end() || fields.end() - sep < 3)
            continue;
        if (unescapeMountField(fields[4]) != path)
            continue;
        out.mountPoint = path;
        out.fsType = *(sep + 1);
        out.source = unescapeMountField(*(sep + 2));
        found = true;
    }
    std::free(line);
    std::fclose(f);
    return found;
}

bool isSmbType(const std::string& type)
{
    return type == "cifs" || type == "smb3" || type == "smbfs";
}

std::string escapePercent(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '%')
            out += "%25";
        else
            out.push_back(c);
    }
    return out;
}

// The folder-share link's share, when entry is one: host and share from its target.
bool folderShareOf(const std::string& entry, std::string& host, std::string& share)
{
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    const std::string root = shareFoldersRoot();
    if (root.empty())
        return false;
    const std::string target = realPath(entry);
    if (target.size() <= root.size() + 1 || target.compare(0, root.size(), root) != 0 ||
        target[root.size()] != '/')
        return false;
    std::string rest = target.substr(root.size() + 1);
    size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == 0 || rest.find('/', slash + 1) != std::string::npos)
        return false;
    host = rest.substr(0, slash);
    share = rest.substr(slash + 1);
    return !share.empty();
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
    const std::string sharesRoot = shareFoldersRoot();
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
    if (folderShareOf(entryPath, host, share))
        return ::unlink(entryPath.c_str());
    struct stat st;
    if (::lstat(entryPath.c_str(), &st) != 0)
        return -1;
    MountEntry mount;
    // Only a folder of the volumes root that is itself a mount point is unmounted; links (the
    // boot volume's among them) never lead an unmount elsewhere.
    if (!S_ISDIR(st.st_mode) || !findMount(entryPath, mount)) {
        errno = EINVAL;
        return -1;
    }
    if (::umount2(entryPath.c_str(), 0) != 0)
        return -1;
    if (isSmbType(mount.fsType))
        ::rmdir(entryPath.c_str());
    return 0;
}

std::string shareURLOf(const std::string& entryPath)
{
    std::string host, share;
    if (folderShareOf(entryPath, host, share))
        return "smb://" + host + "/" + escapePercent(share);
    const std::string real = realPath(entryPath);
    MountEntry mount;
    if (real.empty() || !findMount(real, mount) || !isSmbType(mount.fsType))
        return std::string();
    // The source is "//host/share" (possibly with a path below the share).
    const std::string& src = mount.source;
    if (src.size() < 4 || src.compare(0, 2, "//") != 0)
        return std::string();
    size_t slash = src.find('/', 2);
    if (slash == std::string::npos || slash == 2)
        return std::string();
    size_t end = src.find('/', slash + 1);
    host = src.substr(2, slash - 2);
    share = src.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
    return share.empty() ? std::string() : "smb://" + host + "/" + escapePercent(share);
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
