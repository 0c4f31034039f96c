#include "OS_ShareMounter.h"

#include "MountInfo.h"
#include "OSAL.h"
#include "ShareMountHelper.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include <pwd.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

extern char** environ;

namespace sharemount {

namespace {

std::atomic<int> g_failMounts{0};
std::atomic<int> g_busyUnmounts{0};
std::atomic<int> g_mountCalls{0};
// Why this thread's last mount as root was refused (the rule it broke), until taken.
thread_local std::string t_lastRefusal;
std::atomic<int> g_unmountCalls{0};
std::atomic<bool> g_useHelper{false};
std::atomic<bool> g_daemonNames{false};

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
            if (e->d_name[0] != '.' && OS_SameShareName(e->d_name, name.c_str())) {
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

// The next code point of UTF-8 text at i (advanced past it), or -1 for a malformed, overlong or
// surrogate sequence.
long nextCodePoint(const std::string& s, size_t& i)
{
    const unsigned char c = static_cast<unsigned char>(s[i++]);
    if (c < 0x80)
        return c;
    const int extra = c >= 0xc2 && c <= 0xdf ? 1 : c >= 0xe0 && c <= 0xef ? 2 : c >= 0xf0 && c <= 0xf4 ? 3 : -1;
    if (extra < 0)
        return -1;
    long cp = c & (0x3f >> extra);
    for (int k = 0; k < extra; ++k, ++i) {
        if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xc0) != 0x80)
            return -1;
        cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
    }
    const long least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return -1;
    return cp;
}

// Characters that print nothing: controls, format characters, line and paragraph separators and
// non-characters.
bool nonPrinting(long cp)
{
    static const long ranges[][2] = {
        {0x00, 0x1f},     {0x7f, 0x9f},     {0xad, 0xad},     {0x61c, 0x61c},
        {0x180e, 0x180e}, {0x200b, 0x200f}, {0x2028, 0x202e}, {0x2060, 0x206f},
        {0xfeff, 0xfeff}, {0xfff9, 0xfffb}, {0xfdd0, 0xfdef},
    };
    for (const auto& r : ranges)
        if (cp >= r[0] && cp <= r[1])
            return true;
    return (cp & 0xfffe) == 0xfffe;
}

bool blank(long cp)
{
    return cp == ' ' || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
           cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// A host or share name as SMB allows it: valid UTF-8 with no blank at either end, no "@", ":",
// "/" or "\\" (no user, port or path can ride along), no character that prints nothing; and
// usable as one path component and one mount.cifs argument. A host name takes no "%" either (no
// escape); a share name may hold one, and "#", as SMB allows: no shell or URL reads it here.
bool validName(const std::string& s, bool share = false)
{
    if (!safeComponent(s) || s.find_first_of(share ? "@:" : "@:%") != std::string::npos)
        return false;
    long first = -1, last = -1;
    for (size_t i = 0; i < s.size();) {
        last = nextCodePoint(s, i);
        if (last < 0 || nonPrinting(last))
            return false;
        if (first < 0)
            first = last;
    }
    return !blank(first) && !blank(last);
}

// A free entry name in the volumes root: share, share-1, share-2, ... for a user's mount. Root's
// own mounts (the daemon's, for itself) take a name no user can foresee, "share-" and eight
// random hexadecimal digits: users' mounts, and folders a user made, can never use them all up.
std::string freeEntry(const std::string& root, const std::string& share, bool forRoot = false)
{
    if (forRoot) {
        std::random_device rd;
        for (int i = 0; i < 16; ++i) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "-%08x", unsigned(rd()));
            std::string path = root + "/" + share + suffix;
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
                return path;
        }
        return std::string();
    }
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

// Who a mount is for: its files and folders belong to uid and gid, readable by them alone.
struct MountFor {
    uid_t uid;
    gid_t gid;
    bool readOnly;
};

// Mount points are made only where nobody else can put a link or folder in their way: a real
// folder of root (or of this process's user) that others cannot write unless it is sticky.
bool trustedVolumesRoot(const std::string& root)
{
    struct stat st;
    return !root.empty() && ::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
           ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// mount.cifs of //target/share at a free entry of the volumes root, for who; pinned to the
// address pin (dotted IPv4) when one is given, so that mount.cifs resolves nothing itself.
int mountCifs(CredentialKind kind, const std::string& target, const std::string& share,
              const std::string& pin, const MountFor& who, std::string& mountPath, bool rootsOwn = false)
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
    if (!trustedVolumesRoot(root)) {
        errno = EPERM;
        return -1;
    }
    const std::string entry = freeEntry(root, share, rootsOwn);
    if (entry.empty() || ::mkdir(entry.c_str(), 0700) != 0)
        return -1;

    const std::string source = "//" + target + "/" + share;
    std::string options = "credentials=" + credential + ",iocharset=utf8,uid=" +
                          std::to_string(who.uid) + ",gid=" + std::to_string(who.gid) +
                          ",file_mode=0600,dir_mode=0700,nosuid,nodev";
    if (who.readOnly)
        options += ",ro";
    if (!pin.empty())
        options += ",ip=" + pin;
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
                     const std::string& share, std::string& mountPath, bool rootsOwn)
{
    const std::string hostDir = findEntryNoCase(sharesRoot, host);
    const std::string folder = hostDir.empty() ? std::string() : findEntryNoCase(hostDir, share);
    if (folder.empty()) {
        errno = ENOENT;
        return -1;
    }
    const std::string root = volumesRoot();
    const std::string entry = root.empty() ? std::string() : freeEntry(root, share, rootsOwn);
    if (entry.empty() || ::symlink(folder.c_str(), entry.c_str()) != 0)
        return -1;
    mountPath = entry;
    return 0;
}

bool validRequest(const std::string& host, const std::string& address, const std::string& share)
{
    in_addr parsed{};
    return validName(host) && validName(share, true) &&
           (address.empty() || ::inet_pton(AF_INET, address.c_str(), &parsed) == 1);
}

// One IPv4 network of this machine: its own address and mask (host order).
struct Network {
    uint32_t own;
    uint32_t mask;
};

uint32_t parseAddress(const std::string& text, bool& ok)
{
    in_addr a{};
    ok = ::inet_pton(AF_INET, text.c_str(), &a) == 1;
    return ntohl(a.s_addr);
}

// This machine's networks: OMBREL_INTERFACES ("name,address,netmask,broadcast[,mac];...") when
// set (tests and the demo name the simulated appliances' loopback network there; the helper
// started through pkexec has no environment), else every interface that is up, the loopback
// interface left out.
std::vector<Network> localNetworks()
{
    std::vector<Network> out;
    if (const char* env = std::getenv("OMBREL_INTERFACES"); env && *env) {
        const std::string list = env;
        for (size_t start = 0; start <= list.size();) {
            size_t end = list.find(';', start);
            if (end == std::string::npos)
                end = list.size();
            const std::string entry = list.substr(start, end - start);
            start = end + 1;
            const size_t a = entry.find(',');
            const size_t m = a == std::string::npos ? a : entry.find(',', a + 1);
            const size_t b = m == std::string::npos ? m : entry.find(',', m + 1);
            if (b == std::string::npos)
                continue;
            bool okAddress = false, okMask = false;
            const uint32_t own = parseAddress(entry.substr(a + 1, m - a - 1), okAddress);
            const uint32_t mask = parseAddress(entry.substr(m + 1, b - m - 1), okMask);
            if (okAddress && okMask)
                out.push_back({own, mask});
        }
        return out;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_netmask || a->ifa_addr->sa_family != AF_INET ||
            !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK))
            continue;
        out.push_back({ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr),
                       ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr)});
    }
    ::freeifaddrs(list);
    return out;
}

// Whether address (host order) is a host on one of this machine's networks: not this machine
// itself, not a loopback address unless a network says so, and not a network's own or broadcast
// address.
bool onOwnNetwork(uint32_t address)
{
    if (address == 0)
        return false;
    const std::vector<Network> networks = localNetworks();
    bool found = false;
    for (const Network& n : networks) {
        if (address == n.own)
            return false;
        const uint32_t net = n.own & n.mask;
        if ((address & n.mask) != net)
            continue;
        if (address == net || address == (net | ~n.mask))
            return false;
        found = true;
    }
    return found;
}

// The IPv4 addresses host stands for (host order), resolved by this process.
std::vector<uint32_t> addressesOf(const std::string& host)
{
    std::vector<uint32_t> out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return out;
    for (const addrinfo* r = found; r; r = r->ai_next) {
        if (r->ai_family == AF_INET)
            out.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr.s_addr));
    }
    ::freeaddrinfo(found);
    return out;
}

// The host and share of the backup destination the catalogue records ("smb://host/share/..."),
// read only when the catalogue is one that nobody but root and its group can change; address
// (when asked for) the appliance's address recorded with it, dotted, or "" when there is none.
bool recordedDestination(std::string& host, std::string& share, std::string* address = nullptr)
{
    char folder[OS_PATH_SIZE];
    if (OS_GetCatalogueFolder(folder, sizeof folder) != 0)
        return false;
    struct stat dir, file;
    const std::string status = std::string(folder) + "/" + OS_LAST_STATUS_FILE;
    if (::lstat(folder, &dir) != 0 || !S_ISDIR(dir.st_mode) ||
        (dir.st_uid != 0 && dir.st_uid != ::geteuid()) || (dir.st_mode & S_IWOTH) ||
        ::lstat(status.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || (file.st_mode & S_IWOTH))
        return false;
    char* url = nullptr;
    if (OS_ChangeMainXMLPath(folder) != 0 || OS_GetDestinationPath(&url) != 0 || !url)
        return false;
    const std::string text = url;
    OS_FreeMemory(url);
    // Hosts with an escape, a user or a port are refused by validName on the way.
    const size_t sep = text.find("://");
    if (sep == std::string::npos || (strcasecmp(text.substr(0, sep).c_str(), "smb") != 0 &&
                                      strcasecmp(text.substr(0, sep).c_str(), "cifs") != 0))
        return false;
    const size_t hostEnd = text.find('/', sep + 3);
    if (hostEnd == std::string::npos)
        return false;
    const size_t shareEnd = text.find('/', hostEnd + 1);
    host = text.substr(sep + 3, hostEnd - sep - 3);
    // The share as the URL names it, its "%" escapes decoded once ("pct%2541" is "pct%41").
    share = OS_DecodeURLComponent(text.substr(hostEnd + 1, shareEnd == std::string::npos
                                                               ? std::string::npos
                                                               : shareEnd - hostEnd - 1));
    if (!validName(host) || !validName(share, true))
        return false;
    if (address) {
        address->clear();
        struct stat kept;
        const std::string file = std::string(folder) + "/" + OS_DEST_ADDRESS_FILE;
        char dotted[INET_ADDRSTRLEN];
        if (::lstat(file.c_str(), &kept) == 0 && S_ISREG(kept.st_mode) && !(kept.st_mode & S_IWOTH) &&
            OS_GetDestinationAddress(host.c_str(), share.c_str(), dotted, sizeof dotted) == 0)
            *address = dotted;
    }
    return true;
}

// Whether host (a name or a dotted address) and share, reached at target, name the backup
// destination the catalogue records: same share, and the same host by name or by address.
bool namesDestination(const std::string& host, const std::string& share, uint32_t target)
{
    std::string destHost, destShare, destAddress;
    if (!recordedDestination(destHost, destShare, &destAddress) ||
        !OS_SameShareName(share.c_str(), destShare.c_str()))
        return false;
    if (strcasecmp(host.c_str(), destHost.c_str()) == 0)
        return true;
    bool ok = false;
    if (!destAddress.empty() && parseAddress(destAddress, ok) == target && ok)
        return true;
    const std::vector<uint32_t> dest = addressesOf(destHost);
    return std::find(dest.begin(), dest.end(), target) != dest.end();
}

// The address kind's credential may go to for host and share, dotted: one on the network of one
// of this machine's interfaces, the address given or else one host resolves to here. The backup
// credential goes only to the destination the catalogue records, at one of its host's
// addresses; the appliance credential never to it (a mount of it with that credential would be
// read-write for one user, and every user's backups are there). Empty when there is none.
std::string allowedTarget(CredentialKind kind, const std::string& host, const std::string& share,
                          const std::string& address)
{
    in_addr given{};
    const bool haveAddress = !address.empty() && ::inet_pton(AF_INET, address.c_str(), &given) == 1;
    std::vector<uint32_t> candidates;
    if (kind == CredentialKind::Backup) {
        std::string destHost, destShare, destAddress;
        if (!recordedDestination(destHost, destShare, &destAddress) ||
            strcasecmp(host.c_str(), destHost.c_str()) != 0 ||
            !OS_SameShareName(share.c_str(), destShare.c_str()))
            return std::string();
        // The address the appliance answered from when its share was chosen, where one is
        // kept: the appliance's own name seldom resolves here, and never needs to.
        bool ok = false;
        const uint32_t kept = destAddress.empty() ? 0 : parseAddress(destAddress, ok);
        candidates = ok ? std::vector<uint32_t>{kept} : addressesOf(destHost);
        if (haveAddress) {
            const bool listed = std::find(candidates.begin(), candidates.end(),
                                          ntohl(given.s_addr)) != candidates.end();
            candidates.assign(listed ? 1 : 0, ntohl(given.s_addr));
        }
    } else {
        candidates = haveAddress ? std::vector<uint32_t>{ntohl(given.s_addr)} : addressesOf(host);
    }
    for (uint32_t a : candidates) {
        if (!onOwnNetwork(a))
            continue;
        if (kind == CredentialKind::Appliance && namesDestination(host, share, a))
            return std::string();
        char text[INET_ADDRSTRLEN];
        const in_addr out{htonl(a)};
        return ::inet_ntop(AF_INET, &out, text, sizeof text) ? std::string(text) : std::string();
    }
    return std::string();
}

bool asUser()
{
    return ::geteuid() != 0 || g_useHelper;
}

// The helper's answer must be a fresh entry of the volumes root.
int mountThroughHelper(CredentialKind kind, const std::string& host, const std::string& address,
                       const std::string& share, std::string& mountPath)
{
    std::vector<std::string> args = {kindName(kind), host, share};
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
    t_lastRefusal.clear();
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
        return mountFolderShare(sharesRoot, host, share, mountPath,
                                kind == CredentialKind::Backup && !asUser() && g_daemonNames);
    if (asUser())
        return mountThroughHelper(kind, host, address, share, mountPath);
    // Root's own mounts follow the helper's rules: a destination anyone in the control group can
    // set must not carry the credential off this machine's networks.
    const std::string target = allowedTarget(kind, host, share, address);
    if (target.empty()) {
        const std::string why = "//" + host + "/" + share + " is not mounted: the " + kindName(kind) +
                                " credential goes only to an appliance's address on one of this "
                                "machine's networks" +
                                (kind == CredentialKind::Backup
                                     ? ", for the destination the catalogue records"
                                     : ", never for the backup destination");
        syslog(LOG_DAEMON | LOG_NOTICE, "%s", why.c_str());
        std::fprintf(stderr, "%s\n", why.c_str());
        t_lastRefusal = why;
        errno = EPERM;
        return -1;
    }
    return mountCifs(kind, address.empty() ? host : address, share, target,
                     MountFor{::getuid(), ::getgid(), false}, mountPath,
                     kind == CredentialKind::Backup && g_daemonNames);
}

} // namespace

void setDaemonMountNames(bool on)
{
    g_daemonNames = on;
}

std::string takeLastRefusal()
{
    std::string why;
    why.swap(t_lastRefusal);
    return why;
}

std::string credentialPath(CredentialKind kind)
{
    char buf[OS_PATH_SIZE];
    const char* path = kind == CredentialKind::Appliance
                           ? "/Library/Preferences/Torvak/ApplianceShareCredential"
                           : "/Library/Preferences/Torvak/BackupShareCredential";
    return OS_ResolveSystemPath(path, buf, sizeof buf) == 0 ? std::string(buf) : std::string();
}

bool validShareName(const std::string& share)
{
    return validName(share, true);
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
    const bool view = isBackupView(mount->fsType, mount->source);
    const bool smb = mountinfo::isSmbType(mount->fsType);
    // A view another program still reads stays; the last one takes it down.
    int viewLock = -1;
    if (view && releaseBackupViewUse(entryPath, viewLock) != 0)
        return 0;
    struct Closer {
        int fd;
        ~Closer()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } closeLock{viewLock};
    if ((smb || view) && asUser()) {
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
    if (::umount2(entryPath.c_str(), UMOUNT_NOFOLLOW | (view ? MNT_DETACH : 0)) != 0)
        return -1;
    if (smb || view)
        ::rmdir(entryPath.c_str());
    return 0;
}

namespace {

int rootUnmount(const char* mountPoint)
{
    return ::umount2(mountPoint, UMOUNT_NOFOLLOW);
}

// The value of the option key ("addr=", "uid=") in a comma-separated list, or "".
std::string optionValue(const std::string& options, const std::string& key)
{
    size_t at = 0;
    while (at < options.size()) {
        size_t end = options.find(',', at);
        if (end == std::string::npos)
            end = options.size();
        if (options.compare(at, key.size(), key) == 0)
            return options.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return {};
}

int takeBack(const std::vector<mountinfo::Mount>& mounts, int (*unmount)(const char*), std::string& why)
{
    std::string host, share, kept;
    if (!recordedDestination(host, share, &kept))
        return 0;
    std::vector<uint32_t> addresses = addressesOf(host);
    bool ok = false;
    if (const uint32_t a = kept.empty() ? 0 : parseAddress(kept, ok); ok)
        addresses.push_back(a);
    const auto isDestination = [&](const std::string& name) {
        if (strcasecmp(name.c_str(), host.c_str()) == 0)
            return true;
        bool dotted = false;
        const uint32_t a = parseAddress(name, dotted);
        return dotted && std::find(addresses.begin(), addresses.end(), a) != addresses.end();
    };
    int taken = 0;
    for (const mountinfo::Mount& m : mounts) {
        if (!mountinfo::isSmbType(m.fsType) || m.source.size() < 4 || m.source.compare(0, 2, "//") != 0)
            continue;
        const size_t slash = m.source.find('/', 2);
        if (slash == std::string::npos)
            continue;
        const size_t end = m.source.find('/', slash + 1);
        const std::string server = m.source.substr(2, slash - 2);
        const std::string name = m.source.substr(slash + 1, end == std::string::npos ? end : end - slash - 1);
        if (!OS_SameShareName(name.c_str(), share.c_str()) ||
            !(isDestination(server) || isDestination(optionValue(m.superOptions, "addr="))))
            continue;
        // A read-only mount (every user's mount of the destination) and root's own stay.
        const std::string owner = optionValue(m.superOptions, "uid=");
        if (mountinfo::hasOption(m.options, "ro") || mountinfo::hasOption(m.superOptions, "ro") ||
            owner.empty() || owner == "0")
            continue;
        if (unmount(m.mountPoint.c_str()) != 0) {
            why += m.mountPoint + " (" + m.source + ") writes to the backup share and could not be "
                   "taken back: " + std::strerror(errno) + "\n";
            continue;
        }
        ::rmdir(m.mountPoint.c_str());
        ++taken;
    }
    return taken;
}

} // namespace

int takeBackDestinationMounts(std::string& why)
{
    why.clear();
    if (::geteuid() != 0)
        return -1;
    return takeBack(mountinfo::read(), rootUnmount, why);
}

int takeBackDestinationMountsIn(const std::vector<std::string>& mountinfoLines,
                                int (*unmount)(const char* mountPoint), std::string& why)
{
    why.clear();
    std::string text;
    for (const std::string& line : mountinfoLines)
        text += line + "\n";
    return takeBack(mountinfo::parse(text), unmount, why);
}

std::string shareURLOf(const std::string& entryPath)
{
    return mountinfo::shareURLOf(entryPath);
}

int helperMain(int argc, char** argv)
{
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    const bool throughPkexec = std::getenv("PKEXEC_UID") != nullptr;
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
    if (args.size() == 1 && args[0] == "backup") {
        std::string path, why;
        if (makeBackupView(uid, gid, path, why) != 0) {
            std::fprintf(stderr, "No view of the backup is made: %s\n", why.c_str());
            return errno == EPERM ? sharehelper::kExitNotYours : sharehelper::kExitFailed;
        }
        std::printf("%s\n", path.c_str());
        return 0;
    }
    if (args.size() >= 3 && args.size() <= 4 && (args[0] == "appliance" || args[0] == "backup")) {
        const CredentialKind kind =
            args[0] == "appliance" ? CredentialKind::Appliance : CredentialKind::Backup;
        const std::string& host = args[1];
        const std::string& share = args[2];
        const std::string address = args.size() == 4 ? args[3] : std::string();
        if (!validRequest(host, address, share))
            return sharehelper::kExitRefused;
        const std::string target = allowedTarget(kind, host, share, address);
        if (target.empty())
            return sharehelper::kExitNotYours;
        // The backup share holds every user's files: a user's mount of it only reads.
        const MountFor who{uid, gid, kind == CredentialKind::Backup && uid != 0};
        std::string path;
        // Root's own mount of the backup share, asked for through pkexec, takes a name no user
        // can take first (a direct start is a test's, named as a user's mounts are).
        if (mountCifs(kind, address.empty() ? host : address, share, target, who, path,
                      kind == CredentialKind::Backup && uid == 0 && throughPkexec) != 0)
            return errno == EPERM ? sharehelper::kExitNotYours : sharehelper::kExitFailed;
        std::printf("%s\n", path.c_str());
        return 0;
    }
    if (args.size() == 2 && args[0] == "unmount") {
        const std::string root = volumesRoot();
        if (!safeComponent(args[1]) || !trustedVolumesRoot(root))
            return sharehelper::kExitRefused;
        const std::string entry = root + "/" + args[1];
        const std::vector<mountinfo::Mount> mounts = mountinfo::read();
        const mountinfo::Mount* mount = mountinfo::mountAt(mounts, entry);
        struct stat st;
        const bool view = mount && isBackupView(mount->fsType, mount->source);
        if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !mount ||
            !(view || mountinfo::isSmbType(mount->fsType)))
            return sharehelper::kExitRefused;
        if (!mountinfo::belongsTo(mount->superOptions, unsigned(uid)))
            return sharehelper::kExitNotYours;
        // A view goes with the binds it holds.
        if (::umount2(entry.c_str(), UMOUNT_NOFOLLOW | (view ? MNT_DETACH : 0)) != 0)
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
