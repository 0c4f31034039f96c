// The restore's staging folders: each one names the process that made it, so that the one a cut
// restore left (the process killed, the machine off) is found and removed by the next restore
// into the same folder, and a user's own folder of that name is never taken for one.
#include "QNBkup_Internal.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kPrefix = ".restore-";
constexpr size_t kSuffixLength = 6;    // mkdtemp's XXXXXX
constexpr const char* kOwnerFile = "owner";
constexpr const char* kItems = "items";
// The owner file's first line: what makes a staging folder the library's own.
constexpr const char* kMagic = "ZrLocalBackup restore staging folder";

std::string readSmall(int dirFd, const char* name)
{
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buf[512];
    std::string text;
    ssize_t n;
    while (text.size() < 4096 && (n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    ::close(fd);
    return text;
}

std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

std::string bootId()
{
    return firstLine(readSmall(AT_FDCWD, "/proc/sys/kernel/random/boot_id"));
}

// The start time of a process (clock ticks after boot), "" when it cannot be read.
std::string startTimeOf(pid_t pid)
{
    const std::string stat = readSmall(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/stat").c_str());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return {};
    // Fields after the name: state is field 3, the start time field 22.
    size_t pos = close + 2;
    for (int field = 3; field < 22 && pos < stat.size(); ++field) {
        pos = stat.find(' ', pos);
        if (pos == std::string::npos)
            return {};
        ++pos;
    }
    const size_t end = stat.find(' ', pos);
    return pos < stat.size() ? stat.substr(pos, end == std::string::npos ? end : end - pos)
                             : std::string();
}

struct Owner {
    std::string boot;
    long long pid = 0;
    std::string start;
};

// The owner a staging folder names; false when the folder is not the library's own.
bool ownerOf(int stagingFd, Owner& owner)
{
    struct stat st;
    if (::fstatat(stagingFd, kOwnerFile, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
        return false;
    const std::string text = readSmall(stagingFd, kOwnerFile);
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            return false;
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    if (lines.size() != 4 || lines[0] != kMagic)
        return false;
    auto value = [](const std::string& line, const char* key) -> const char* {
        const size_t n = std::strlen(key);
        return line.compare(0, n, key) == 0 && line.size() > n && line[n] == ' '
                   ? line.c_str() + n + 1 : nullptr;
    };
    const char* boot = value(lines[1], "boot");
    const char* pid = value(lines[2], "pid");
    const char* start = value(lines[3], "start");
    if (!boot || !pid || !start)
        return false;
    char* end = nullptr;
    errno = 0;
    owner.pid = std::strtoll(pid, &end, 10);
    if (errno != 0 || *end != '\0' || owner.pid <= 0 || owner.pid > INT32_MAX)
        return false;
    owner.boot = boot;
    owner.start = start;
    return true;
}

// Whether the process that made a staging folder has ended. Unsure is "still running": a folder
// is removed only when its owner is surely gone.
bool ownerEnded(const Owner& owner)
{
    const std::string boot = bootId();
    if (!boot.empty() && owner.boot != boot)
        return true;
    const pid_t pid = pid_t(owner.pid);
    // One restore at a time in a process: one of its own that is still there was cut short.
    if (pid == ::getpid())
        return true;
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    const std::string start = startTimeOf(pid);
    return !start.empty() && start != owner.start;   // the number went to another process
}

bool isStagingName(const char* name)
{
    const size_t prefix = std::strlen(kPrefix);
    return std::strncmp(name, kPrefix, prefix) == 0 && std::strlen(name) == prefix + kSuffixLength;
}

} // namespace

namespace client {

std::string stagingItems(const std::string& staging)
{
    return staging + "/" + kItems;
}

void removeStaleStaging(const std::string& folder)
{
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = dirFd >= 0 ? ::fdopendir(dirFd) : nullptr;
    if (!dir) {
        if (dirFd >= 0)
            ::close(dirFd);
        return;
    }
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(dir)) {
        if (!isStagingName(e->d_name))
            continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        const int fd = ::openat(::dirfd(dir), e->d_name,
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        Owner owner;
        if (ownerOf(fd, owner) && ownerEnded(owner))
            stale.emplace_back(e->d_name);
        ::close(fd);
    }
    ::closedir(dir);
    for (const std::string& name : stale) {
        const std::string path = folder + "/" + name;
        if (OS_RemoveDirectory(path.c_str()) == 0)
            std::fprintf(stderr, "RM_RestoreThreadFunc: removed %s, which a cut restore left\n",
                         path.c_str());
        else
            std::fprintf(stderr, "RM_RestoreThreadFunc: a cut restore left %s, which cannot be "
                         "removed: %s\n", path.c_str(), std::strerror(errno));
    }
}

std::string makeStagingFolder(const std::string& targetBase)
{
    removeStaleStaging(targetBase);
    std::string staging = targetBase + "/" + kPrefix + std::string(kSuffixLength, 'X');
    if (!::mkdtemp(staging.data()))
        return {};
    const std::string text = std::string(kMagic) + "\nboot " + bootId() + "\npid " +
                             std::to_string(::getpid()) + "\nstart " + startTimeOf(::getpid()) +
                             "\n";
    const std::string ownerPath = staging + "/" + kOwnerFile;
    const int fd = ::open(ownerPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    int err = errno;
    if (fd >= 0)
        ::close(fd);
    if (ok && ::mkdir(stagingItems(staging).c_str(), 0700) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        OS_RemoveDirectory(staging.c_str());
        errno = err;
        return {};
    }
    return staging;
}

} // namespace client
