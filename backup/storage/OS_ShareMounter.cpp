#include "OS_ShareMounter.h"

#include "MountInfo.h"
#include "OSAL.h"
#include "ShareMountHelper.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include <pwd.h>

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
std::atomic<bool> g_useHelper{false};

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

const char* kindName(CredentialKind kind)
{
    return kind == CredentialKind::Appliance ? "appliance" : "backup";
}

// The credential file, checked to be a regular file of this (root) process that nobody else can
// read, and created with the default when missing.
int prepareCredential(CredentialKind kind, std::string& path)
{
    path = credentialPath(kind);
    const char* word =
        kind == CredentialKind::Appliance ? kDefaultApplianceCredential : kDefaultCredential;
    if (path.empty() || path.find(',') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char text[128];
        int n = std::snprintf(text, sizeof text, "username=%s\npassword=%s\n", word, word);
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
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

// mount.cifs of //target/share at a free entry of the volumes root, for uid and gid.
int mountCifs(CredentialKind kind, const std::string& target, const std::string& share, uid_t uid,
              gid_t gid, std::string& mountPath)
{
    const std::string program = findProgram("mount.cifs");
    std::string credential;
    if (program.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (prepareCredential(kind, credential) != 0)
        return -1;
    const std::string root = volumesRoot();
    const std::string entry = root.empty() ? std::string() : freeEntry(root, share);
    if (entry.empty() || ::mkdir(entry.c_str(), 0755) != 0)
        return -1;

    const std::string source = "//" + target + "/" + share;
    const std::string options = "credentials=" + credential + ",iocharset=utf8,uid=" +
                                std::to_string(uid) + ",gid=" + std::to_string(gid);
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

bool validRequest(const std::string& host, const std::string& address, const std::string& share)
{
    in_addr parsed{};
    return safeComponent(host) && safeComponent(share) &&
           (address.empty() || ::inet_pton(AF_INET, address.c_str(), &parsed) == 1);
}

bool asUser()
{
    return ::geteuid() != 0 || g_useHelper;
}

// The helper's answer must be a fresh entry of the volumes root.
int mountThroughHelper(CredentialKind kind, const std::string& host, const std::string& address,
                       const std::string& share, std::string& mountPath)
{
    std::vector<std::string> args = {"mount", kindName(kind), host, share};
    if (!address.empty())
        args.push_back(address);
    std::string out;
    if (sharehelper::run(args, out) != 0)
        return -1;
    const std::string root = volumesRoot();
    if (root.empty() || out.size() <= root.size() + 1 || out.compare(0, root.size() + 1, root + "/") != 0 ||
        out.find('/', root.size() + 1) != std::string::npos) {
        errno = EIO;
        return -1;
    }
    mountPath = out;
    return 0;
}

int mountWithKind(CredentialKind kind, const std::string& host, const std::string& address,
                  const std::string& share, std::string& mountPath)
{
    ++g_mountCalls;
    if (!validRequest(host, address, share)) {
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
    if (asUser())
        return mountThroughHelper(kind, host, address, share, mountPath);
    return mountCifs(kind, address.empty() ? host : address, share, ::getuid(), ::getgid(),
                     mountPath);
}

} // namespace

std::string credentialPath(CredentialKind kind)
{
    char buf[OS_PATH_SIZE];
    const char* path = kind == CredentialKind::Appliance
                           ? "/Library/Preferences/Torvak/ApplianceShareCredential"
                           : "/Library/Preferences/Torvak/BackupShareCredential";
    return OS_ResolveSystemPath(path, buf, sizeof buf) == 0 ? std::string(buf) : std::string();
}

int mountShare(const std::string& host, const std::string& share, std::string& mountPath)
{
    return mountWithKind(CredentialKind::Backup, host, std::string(), share, mountPath);
}

int mountShareAt(const std::string& host, const std::string& address, const std::string& share,
                 std::string& mountPath)
{
    return mountWithKind(CredentialKind::Appliance, host, address, share, mountPath);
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
    if (smb && asUser()) {
        // The helper unmounts this user's shares, by their name in the volumes root.
        const std::string root = volumesRoot();
        const size_t slash = entryPath.rfind('/');
        if (slash == std::string::npos || entryPath.substr(0, slash) != root) {
            errno = EINVAL;
            return -1;
        }
        std::string out;
        return sharehelper::run({"unmount", entryPath.substr(slash + 1)}, out);
    }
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

int helperMain(int argc, char** argv)
{
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (const char* caller = std::getenv("PKEXEC_UID")) {
        // Started through pkexec: act for that user only, and take nothing from the environment.
        char* end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(caller, &end, 10);
        const passwd* pw =
            errno == 0 && end != caller && *end == '\0' ? ::getpwuid(uid_t(n)) : nullptr;
        if (!pw)
            return sharehelper::kExitRefused;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        ::clearenv();
        ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        ::umask(022);
        if (::chdir("/") != 0)
            return sharehelper::kExitFailed;
    }
    const std::vector<std::string> args(argv, argv + std::max(argc, 0));
    if (args.size() >= 4 && args.size() <= 5 && args[0] == "mount") {
        if (args[1] != "appliance" && args[1] != "backup")
            return sharehelper::kExitRefused;
        const CredentialKind kind =
            args[1] == "appliance" ? CredentialKind::Appliance : CredentialKind::Backup;
        const std::string address = args.size() == 5 ? args[4] : std::string();
        if (!validRequest(args[2], address, args[3]))
            return sharehelper::kExitRefused;
        std::string path;
        if (mountCifs(kind, address.empty() ? args[2] : address, args[3], uid, gid, path) != 0)
            return errno == EPERM ? sharehelper::kExitNotYours : sharehelper::kExitFailed;
        std::printf("%s\n", path.c_str());
        return 0;
    }
    if (args.size() == 2 && args[0] == "unmount") {
        const std::string root = volumesRoot();
        if (!safeComponent(args[1]) || root.empty())
            return sharehelper::kExitRefused;
        const std::string entry = root + "/" + args[1];
        const std::vector<mountinfo::Mount> mounts = mountinfo::read();
        const mountinfo::Mount* mount = mountinfo::mountAt(mounts, entry);
        struct stat st;
        if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !mount ||
            !mountinfo::isSmbType(mount->fsType))
            return sharehelper::kExitRefused;
        if (!mountinfo::belongsTo(mount->superOptions, unsigned(uid)))
            return sharehelper::kExitNotYours;
        if (::umount2(entry.c_str(), 0) != 0)
            return sharehelper::kExitFailed;
        ::rmdir(entry.c_str());
        return 0;
    }
    return sharehelper::kExitRefused;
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

void testUseHelper(bool on)
{
    g_useHelper = on;
}

} // namespace sharemount
