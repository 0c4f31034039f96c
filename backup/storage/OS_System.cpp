// System facts (MAC address text, node name, boot volume name, cache folders, removable
// volumes), the version browser's start, date and time records and text helpers.
#include "OSAL.h"
#include "OS_ShareMounter.h"

#include "Clock.h"
#include "PrimaryInterface.h"
#include "Sysfs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

// OS_InvokeWq hands this to execve, so the browser starts with this process's environment.
extern char** environ;

namespace {

constexpr const char* DEFAULT_BOOT_VOLUME_NAME = "Root";

std::string home_folder()
{
    // An empty HOME counts as unset and falls through to the password database.
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    struct passwd pw, *result = nullptr;
    std::vector<char> buf(16384);
    // getpwuid_r also returns 0 when there is no such user and then leaves result null, so both
    // are tested. pw_dir points into buf; the returned string is a copy made before buf goes away.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
        result->pw_dir)
        return result->pw_dir;
    return "/";
}

// Joins part to path with a single slash between them: "/v" and "/home/u/" give "/v/home/u". A
// part made of slashes alone leaves path as it was.
void append_component(std::string& path, const std::string& part)
{
    size_t i = 0;
    while (i < part.size() && part[i] == '/')
        ++i;
    std::string rest = part.substr(i);
    while (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    if (rest.empty())
        return;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += rest;
}

// The version browser may only be started from a regular file that no one but its owner (root
// or this process's user) can change.
bool safe_executable(const std::string& path)
{
    // stat follows links, so owner and mode are those of the file that would really run.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return false;
    // One write bit for group or others is enough to refuse: mode 0775 fails, 0755 passes.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return false;
    return access(path.c_str(), X_OK) == 0;
}

// The environment setting wins and is returned as it stands. An empty result means no path was
// found, which OS_InvokeWq turns into EACCES.
std::string version_browser_path()
{
    if (const char* env = std::getenv("OMBREL_VERSION_BROWSER"); env && *env)
        return env;
    char path[OS_PATH_SIZE];
    if (OS_ResolveSystemPath(OS_VERSION_BROWSER_PATH, path, sizeof path) != 0)
        return {};
    return path;
}

// Letter case folded for ASCII only, whatever the locale; other bytes compare as they are.
int ascii_lower(int c)
{
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

} // namespace

// Both records come from one clock reading, so date and time belong to the same instant even
// around midnight.
int OS_GetSystemTime(sTimeofBackup* pTime, sDateofBackup* pDate)
{
    if (!pTime || !pDate) {
        errno = EINVAL;
        return -1;
    }
    const time_t now = Clock::current().wallSeconds();
    struct tm local;
    if (!localtime_r(&now, &local))
        return -1;
    pTime->iHour = local.tm_hour;
    pTime->iMinute = local.tm_min;
    pTime->iSecond = local.tm_sec;
    pTime->iSpare = 0;
    pDate->iDay = local.tm_mday;
    // struct tm counts months from 0 and years from 1900, the record holds calendar numbers: 0 and
    // 125 become 1 and 2025.
    pDate->iMonth = local.tm_mon + 1;
    pDate->iYear = local.tm_year + 1900;
    pDate->iWeekDay = local.tm_wday;
    return 0;
}

// Takes a calendar month (1 to 12) and a full year as local time. mktime carries fields that are
// out of range, so 31 April becomes 1 May; it gives -1 for a time it cannot express.
time_t OS_LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value lets mktime find out from the time zone whether daylight saving applies on
    // that date; the 0 left by the zeroing would claim standard time.
    t.tm_isdst = -1;
    return mktime(&t);
}

// pIn holds calendar numbers, pOut gets the counting of struct tm: year 2024, month 3 become 124
// and 2. Fields are only copied or shifted, nothing is normalised, and both pointers may name the
// same record.
int OS_SystemTimeToFileTime(const struct tm* pIn, struct tm* pOut)
{
    if (!pIn || !pOut) {
        errno = EINVAL;
        return -1;
    }
    pOut->tm_sec = pIn->tm_sec;
    pOut->tm_min = pIn->tm_min;
    pOut->tm_hour = pIn->tm_hour;
    pOut->tm_mday = pIn->tm_mday;
    pOut->tm_wday = pIn->tm_wday;
    pOut->tm_mon = pIn->tm_mon - 1;
    pOut->tm_year = pIn->tm_year - 1900;
    pOut->tm_yday = 0;
    pOut->tm_isdst = 0;
    return 0;
}

// Reverses the shift of OS_SystemTimeToFileTime: year 124, month 2 become 2024 and 3.
int OS_FileTimeToSystemTime(const struct tm* pIn, struct tm* pOut)
{
    if (!pIn || !pOut) {
        errno = EINVAL;
        return -1;
    }
    pOut->tm_sec = pIn->tm_sec;
    pOut->tm_min = pIn->tm_min;
    pOut->tm_hour = pIn->tm_hour;
    pOut->tm_mday = pIn->tm_mday;
    pOut->tm_wday = pIn->tm_wday;
    pOut->tm_mon = pIn->tm_mon + 1;
    pOut->tm_year = pIn->tm_year + 1900;
    pOut->tm_yday = 0;
    return 0;
}

// Returns 1, 0 or -1 for later, equal or earlier. A null record sorts before a real one, and two
// nulls are equal.
int CompareFileTime(const struct tm* pA, const struct tm* pB)
{
    if (!pA || !pB)
        return pA ? 1 : (pB ? -1 : 0);
    // Ordered from the most to the least significant field, so the first difference decides: 31
    // December 2024 is earlier than 1 January 2025 by the year alone. Weekday, day of the year and
    // daylight saving do not count.
    const int a[6] = {pA->tm_year, pA->tm_mon, pA->tm_mday, pA->tm_hour, pA->tm_min, pA->tm_sec};
    const int b[6] = {pB->tm_year, pB->tm_mon, pB->tm_mday, pB->tm_hour, pB->tm_min, pB->tm_sec};
    for (int i = 0; i < 6; ++i) {
        if (a[i] != b[i])
            return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

// pcBuf must hold OS_MAC_TEXT_SIZE bytes.
int OS_GetMacAddress(char* pcBuf)
{
    if (!pcBuf) {
        errno = EINVAL;
        return -1;
    }
    // The control center names this machine by the same rule.
    unsigned char mac[6];
    if (PrimaryInterface::macAddress(mac) != PrimaryInterface::Result::Found) {
        errno = ENODEV;
        return -1;
    }
    std::snprintf(pcBuf, OS_MAC_TEXT_SIZE, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1],
                  mac[2], mac[3], mac[4], mac[5]);
    // An address of zeros identifies no machine and counts as none found. The buffer already holds
    // that text, so a caller must go by the return value.
    if (std::strcmp(pcBuf, "00-00-00-00-00-00") == 0) {
        errno = ENODEV;
        return -1;
    }
    return 0;
}

int OS_GetComputerName(char* pcBuf)
{
    if (!pcBuf) {
        errno = EINVAL;
        return -1;
    }
    if (gethostname(pcBuf, OS_COMPUTER_NAME_SIZE) != 0) {
        pcBuf[0] = '\0';
        return -1;
    }
    // A name that was cut to fit need not be terminated by gethostname, so the last byte is set
    // here.
    pcBuf[OS_COMPUTER_NAME_SIZE - 1] = '\0';
    return 0;
}

// The label is the same for every volume; pcBuf needs at least 11 bytes for it.
int OS_GetDriveLabel(int /*iUnused*/, char* pcBuf)
{
    if (!pcBuf) {
        errno = EINVAL;
        return -1;
    }
    std::strcpy(pcBuf, "Local Disk");
    return 0;
}

int OS_GetDrivesList()
{
    return 0;
}

int OS_GetFileType()
{
    return 0;
}

int OS_GetVolumesInfo()
{
    return 0;
}

// pcBuf must hold OS_PATH_SIZE bytes. The result is a single path component without a slash, since
// callers such as OS_GetDoNotBkupFolderPath put it into a path.
int OS_GetRootVolumeName(char* pcBuf)
{
    if (!pcBuf) {
        errno = EINVAL;
        return -1;
    }
    // A setting first; then the entry of the volumes root that leads to "/" (the boot volume's
    // link, as the volumes service lays it out); then the default.
    std::string name;
    if (const char* env = std::getenv("OMBREL_BOOT_VOLUME_NAME"); env && *env)
        name = env;
    if (name.empty()) {
        char volumes[OS_PATH_SIZE];
        struct stat rootSt;
        if (OS_GetVolumesRoot(volumes, sizeof volumes) == 0 && stat("/", &rootSt) == 0) {
            if (DIR* dir = opendir(volumes)) {
                std::vector<std::string> names;
                while (dirent* e = readdir(dir))
                    if (e->d_name[0] != '.')
                        names.push_back(e->d_name);
                closedir(dir);
                // readdir promises no order; sorting makes the choice repeatable when several
                // links lead to "/".
                std::sort(names.begin(), names.end());
                for (const std::string& n : names) {
                    const std::string entry = std::string(volumes) + "/" + n;
                    struct stat lst, st;
                    // lstat shows whether the entry itself is a link, stat what it leads to. The
                    // same device and inode as "/" mean the same folder.
                    if (lstat(entry.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) &&
                        stat(entry.c_str(), &st) == 0 && st.st_dev == rootSt.st_dev &&
                        st.st_ino == rootSt.st_ino) {
                        name = n;
                        break;
                    }
                }
            }
        }
    }
    // Catches both an empty name, when nothing was found, and a setting that holds a slash and so
    // would span several components.
    if (name.empty() || name.find('/') != std::string::npos)
        name = DEFAULT_BOOT_VOLUME_NAME;
    if (name.size() >= static_cast<size_t>(OS_PATH_SIZE)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(pcBuf, name.c_str());
    return 0;
}

// Returns 0 in every case. An unknown selector or a failed lookup leaves pcBuf untouched, so a
// caller can tell only by what it put there before.
int OS_GetDoNotBkupFolderPath(int iSelector, char* pcBuf)
{
    const char* relative = nullptr;
    switch (iSelector) {
    case OS_CACHE_SAFARI_DB:
        relative = "Library/Caches/com.apple.Safari/Cache.db";
        break;
    case OS_CACHE_SAFARI:
        relative = "Library/Caches/Safari";
        break;
    case OS_CACHE_FIREFOX:
        relative = "Library/Caches/Firefox";
        break;
    default:
        return 0;
    }
    char volumes[OS_PATH_SIZE];
    char bootName[OS_PATH_SIZE];
    if (!pcBuf || OS_GetVolumesRoot(volumes, sizeof volumes) != 0 ||
        OS_GetRootVolumeName(bootName) != 0)
        return 0;
    // With a volumes root "/v", boot volume "Root" and home "/home/u", OS_CACHE_FIREFOX gives
    // "/v/Root/home/u/Library/Caches/Firefox".
    std::string path = volumes;
    append_component(path, bootName);
    append_component(path, home_folder());
    append_component(path, relative);
    // A path that does not fit is not written at all rather than cut.
    if (path.size() < static_cast<size_t>(OS_PATH_SIZE))
        std::strcpy(pcBuf, path.c_str());
    return 0;
}

// Whatever cannot be found out counts as not removable.
int OS_IsRemovableVolume(const char* pcPath)
{
    struct stat st;
    if (!pcPath || stat(pcPath, &st) != 0)
        return 0;
    // st_dev is the device that holds the path, and sysfs lists block devices by its two numbers:
    // 8 and 17 give "/dev/block/8:17". A file system without a block device has no entry there and
    // ends as 0.
    const std::string base = Sysfs::root() + "/dev/block/" + std::to_string(major(st.st_dev)) +
                             ":" + std::to_string(minor(st.st_dev));
    // A partition carries no "removable" of its own: its disk (the parent folder) does.
    struct stat part;
    // Only a partition has a file named "partition". The numbered entry is a link, so ".." is
    // taken from the real device folder and reaches the disk.
    const bool isPartition = stat((base + "/partition").c_str(), &part) == 0;
    std::string value;
    if (!Sysfs::readLine(isPartition ? base + "/../removable" : base + "/removable", value))
        return 0;
    return value == "1" ? 1 : 0;
}

// Returns 0 as soon as the browser has been started, without waiting for it to finish; pcPath is
// its only argument.
int OS_InvokeWq(const char* pcPath)
{
    if (!pcPath) {
        errno = EINVAL;
        return -1;
    }
    const std::string program = version_browser_path();
    if (program.empty() || !safe_executable(program)) {
        errno = EACCES;
        return -1;
    }
    // Started through a child that ends at once (a double fork): the browser is nobody's child
    // here, so nothing of this process (which may unload the library right after the call)
    // has to wait for it. A close-on-exec pipe brings back the errno of a failed exec.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(pcPath), nullptr};
    int pipefd[2];
    // A successful exec closes the write end, which the parent reads as end of file. Setting the
    // flag within pipe2 leaves no moment in which a fork by another thread could pass the pipe on
    // to a foreign program.
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    const pid_t middle = fork();
    if (middle < 0) {
        // close may overwrite errno, so the reason of the failed fork is kept across it.
        const int e = errno;
        close(pipefd[0]);
        close(pipefd[1]);
        errno = e;
        return -1;
    }
    if (middle == 0) {
        // Only async-signal-safe calls from here on.
        close(pipefd[0]);
        // A session of its own keeps signals of the caller's terminal, such as an interrupt key,
        // away from the browser.
        setsid();
        const pid_t browser = fork();
        if (browser == 0) {
            execve(argv[0], argv, environ);
            const int e = errno;
            (void)!write(pipefd[1], &e, sizeof e);
            // _exit skips the exit handlers and buffered output copied from the parent, which
            // would otherwise run or be written twice.
            _exit(127);
        }
        if (browser < 0) {
            const int e = errno;
            (void)!write(pipefd[1], &e, sizeof e);
        }
        _exit(0);
    }
    // The parent's own write end has to go first: while it is open, the read below would never see
    // end of file and would hang after a good start.
    close(pipefd[1]);
    int status = 0;
    // Collects the middle child, so no zombie stays behind. Its status is not looked at because
    // failures arrive through the pipe.
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int failure = 0;
    ssize_t n;
    // Blocks until the exec has succeeded (0 bytes) or failed (one int with the errno).
    while ((n = read(pipefd[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    close(pipefd[0]);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        errno = failure;
        return -1;
    }
    return 0;
}

// Compares up to n bytes without regard to ASCII case and returns -1, 0 or 1; null pointers and a
// negative n give -1.
int _wcsnicmp(const char* pcA, const char* pcB, int n)
{
    if (!pcA || !pcB || n < 0)
        return -1;
    // pcA must have at least n bytes: "ab" against "ab" with n = 3 gives -1, not 0.
    if (std::strlen(pcA) < static_cast<size_t>(n))
        return -1;
    for (int i = 0; i < n; ++i) {
        // Through unsigned char, bytes from 128 up stay positive and sort after ASCII.
        const int a = ascii_lower(static_cast<unsigned char>(pcA[i]));
        const int b = ascii_lower(static_cast<unsigned char>(pcB[i]));
        if (a != b)
            return a < b ? -1 : 1;
        if (b == 0)
            break;
    }
    return 0;
}

// Both sides are plain char strings, so this is a bounded copy. pcDest must hold OS_PATH_SIZE
// bytes; a longer text is refused and pcDest stays unchanged.
int wChartoChar(const char* pcSrc, char* pcDest)
{
    if (!pcSrc || !pcDest || std::strlen(pcSrc) >= static_cast<size_t>(OS_PATH_SIZE)) {
        errno = pcSrc && pcDest ? ENAMETOOLONG : EINVAL;
        return -1;
    }
    std::strcpy(pcDest, pcSrc);
    return 0;
}

int charTowchar(const char* pcSrc, char* pcDest)
{
    return wChartoChar(pcSrc, pcDest);
}

int itow(int iValue, char* pcBuf)
{
    if (!pcBuf) {
        errno = EINVAL;
        return -1;
    }
    // 12 bytes fit the longest 32-bit value, "-2147483648", with its NUL.
    std::snprintf(pcBuf, 12, "%d", iValue);
    return 0;
}

// Decides by the type number statfs reports; an unlisted type or a failed call gives 0.
int OS_IsBackupFileSystem(const char* pcPath)
{
    struct statfs fs {};
    if (!pcPath || statfs(pcPath, &fs) != 0)
        return 0;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:       // ext2, ext3, ext4
    case 0x58465342UL:   // xfs
    case 0x9123683EUL:   // btrfs
    case 0xF2F52010UL:   // f2fs
    case 0x2FC12FC1UL:   // zfs
    case 0x01021994UL:   // tmpfs
        return 1;
    default:
        return 0;
    }
}

namespace {

// A mount point as /proc/self/mountinfo writes it: blanks, tabs, line ends and backslashes as
// octal escapes.
std::string unescapeMountPath(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash counts as an escape only with three digits behind it: "\040" gives 0 * 64 +
        // 4 * 8 + 0 = 32, a blank. Other text is copied as it is.
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit((unsigned char)text[i + 1]) &&
            std::isdigit((unsigned char)text[i + 2]) && std::isdigit((unsigned char)text[i + 3])) {
            out.push_back(
                char((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
            // Skips the three digits; the loop's own step passes the backslash.
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Matches whole components only: "/run" and "/run/user" are below "/run", "/running" is not.
bool below(const std::string& path, const char* top)
{
    const size_t n = std::strlen(top);
    return path.compare(0, n, top) == 0 && (path.size() == n || path[n] == '/');
}

} // namespace

int OS_IsRuntimeFileSystem(const char* pcPath)
{
    if (!pcPath)
        return 0;
    // Links are resolved first, so a link into /proc is judged by where it leads. A path that does
    // not exist gives 0.
    char* real = realpath(pcPath, nullptr);
    if (!real)
        return 0;
    const std::string path = real;
    std::free(real);
    // The runtime and virtual folders of the system, whatever is mounted there.
    for (const char* top : {"/run", "/proc", "/sys", "/dev", "/var/run", "/var/lock"})
        if (below(path, top))
            return 1;
    // The file system that holds the path, by the mount that is nearest to it.
    FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f)
        return 0;
    std::string bestPoint, bestType;
    char* line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, f) > 0) {
        // "id parent major:minor root mountpoint options [optional fields] - type source ..."
        std::vector<std::string> fields;
        for (char* tok = std::strtok(line, " \n"); tok; tok = std::strtok(nullptr, " \n"))
            fields.emplace_back(tok);
        if (fields.size() < 7)
            continue;
        // The number of optional fields varies, so the type is found as the field behind the lone
        // "-"; the six fixed fields before them are not searched.
        auto dash = std::find(fields.begin() + 6, fields.end(), std::string("-"));
        if (dash == fields.end() || dash + 1 == fields.end())
            continue;
        const std::string point = unescapeMountPath(fields[4]);
        // "/" needs its own test because below() would look for a second slash right after it. The
        // longest matching mount point wins, and among equal ones the later line, which is the
        // mount on top.
        if (!(point == "/" || below(path, point.c_str())) || point.size() < bestPoint.size())
            continue;
        bestPoint = point;
        bestType = *(dash + 1);
    }
    std::free(line);
    std::fclose(f);
    // tmpfs is not listed, so a tmpfs outside the folders above is not a runtime file system here.
    static const char* const kVirtual[] = {
        "proc",     "sysfs",   "devtmpfs", "devpts",   "cgroup",     "cgroup2",  "securityfs",
        "debugfs",  "tracefs", "pstore",   "bpf",      "configfs",   "fusectl",  "mqueue",
        "hugetlbfs", "autofs", "binfmt_misc", "efivarfs", "nsfs",    "rpc_pipefs", "selinuxfs"};
    for (const char* type : kVirtual)
        if (bestType == type)
            return 1;
    return 0;
}

// Gives 1 only when every test passes; a call that fails along the way gives 0.
int OS_IsBackedUpVolume(const char* pcEntryPath)
{
    struct stat st {}, link {}, root {};
    if (!pcEntryPath || lstat(pcEntryPath, &link) != 0 || stat(pcEntryPath, &st) != 0
        || !S_ISDIR(st.st_mode) || stat("/", &root) != 0)
        return 0;
    if (!OS_IsBackupFileSystem(pcEntryPath) || OS_IsRemovableVolume(pcEntryPath)
        || OS_IsRuntimeFileSystem(pcEntryPath))
        return 0;
    // A mounted share is a network volume, also when the folder-share backend links it in.
    if (!sharemount::shareURLOf(pcEntryPath).empty())
        return 0;
    // A plain folder on the root file system is no volume of its own. A link counts even on the
    // root device, which lets the boot volume's link through.
    return S_ISLNK(link.st_mode) || st.st_dev != root.st_dev ? 1 : 0;
}
