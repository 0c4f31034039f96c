// Where the daemon may write: destination URLs without "." or ".." steps or a port, the walk
// from "/" to a backup set that follows no link and passes only folders no other user can change,
// and share names compared as the share's server compares them.
#include "OSAL.h"
#include "MountedShare.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bounded copy of a reason; buf may be null.
void say(char* buf, size_t size, const std::string& text)
{
    if (buf && size > 0)
        std::snprintf(buf, size, "%s", text.c_str());
}

std::string user_name(uid_t uid)
{
    char buf[1024];
    passwd pw, *found = nullptr;
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

std::string group_name(gid_t gid)
{
    char buf[1024];
    group gr, *found = nullptr;
    if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found)
        return found->gr_name;
    return "gid " + std::to_string(gid);
}

// The owner files of users outside this user namespace show as (the kernel's overflow id), when
// this process runs in one: there it is no more than that namespace's user (a test run under
// "unshare --map-root-user"), so what others own outside it is out of its reach anyway. -1 in the
// machine's own namespace.
long outside_namespace_id(const char* overflowFile)
{
    FILE* map = std::fopen("/proc/self/uid_map", "re");
    if (!map)
        return -1;
    unsigned long inside = 0, outside = 0, count = 0;
    const int n = std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count);
    std::fclose(map);
    if (n == 3 && inside == 0 && outside == 0 && count == 4294967295ul)
        return -1;
    long id = 65534;
    if (FILE* f = std::fopen(overflowFile, "re")) {
        if (std::fscanf(f, "%ld", &id) != 1)
            id = 65534;
        std::fclose(f);
    }
    return id;
}

bool trusted_owner(uid_t uid)
{
    static const long outside = outside_namespace_id("/proc/sys/kernel/overflowuid");
    return uid == 0 || uid == geteuid() || (outside >= 0 && uid == uid_t(outside));
}

bool trusted_group(gid_t gid)
{
    static const long outside = outside_namespace_id("/proc/sys/kernel/overflowgid");
    return gid == 0 || (outside >= 0 && gid == gid_t(outside));
}

// Who besides root (and this process's own user) could rename or replace what the folder holds;
// empty when nobody. A sticky folder keeps others from renaming entries that are not theirs, so
// it is safe while the entry taken from it is trusted (checked at the next step).
std::string who_may_change(const struct stat& st)
{
    if (!trusted_owner(st.st_uid))
        return "it belongs to user " + user_name(st.st_uid);
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & S_IWOTH) && !sticky)
        return "every user may change it";
    if ((st.st_mode & S_IWGRP) && !trusted_group(st.st_gid) && !sticky)
        return "the members of group " + group_name(st.st_gid) + " may change it";
    return {};
}

std::vector<std::string> parts_of(const std::string& path)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        const size_t slash = path.find('/', pos);
        const std::string part =
            path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (!part.empty())
            parts.push_back(part);
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return parts;
}

bool is_dot_part(const std::string& part)
{
    return part == "." || part == "..";
}

struct Walk {
    dev_t volumesDev = 0;
    ino_t volumesIno = 0;
    bool haveVolumes = false;
    char* why = nullptr;
    size_t whySize = 0;
};

// Walks path from "/" one folder at a time without following a link (except an entry of the
// volumes folder, whose links the system makes: its target is walked the same way). Returns the
// open folder reached, -2 when a step is missing (the rest is for the caller to make), -1 refused.
int walk(Walk& w, const std::string& path, bool allowVolumeLink, size_t* reached)
{
    if (path.empty() || path[0] != '/') {
        say(w.why, w.whySize, path + " is not an absolute path");
        return -1;
    }
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        say(w.why, w.whySize, std::string("/ cannot be opened: ") + std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !who_may_change(st).empty()) {
        say(w.why, w.whySize, "/ " + (who_may_change(st).empty() ? std::string("cannot be read")
                                                                   : who_may_change(st)));
        ::close(fd);
        return -1;
    }
    const std::vector<std::string> parts = parts_of(path);
    std::string here;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        here += "/" + part;
        if (is_dot_part(part)) {
            say(w.why, w.whySize, path + " holds a \".\" or \"..\" step");
            ::close(fd);
            return -1;
        }
        struct stat parent;
        const bool inVolumes = allowVolumeLink && w.haveVolumes && ::fstat(fd, &parent) == 0
            && parent.st_dev == w.volumesDev && parent.st_ino == w.volumesIno;
        if (::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = errno;
            ::close(fd);
            if (e == ENOENT) {
                if (reached)
                    *reached = i;
                return -2;
            }
            say(w.why, w.whySize, here + " cannot be read: " + std::strerror(e));
            return -1;
        }
        int next = -1;
        if (S_ISLNK(st.st_mode) && inVolumes) {
            char target[OS_PATH_SIZE];
            const ssize_t n = ::readlinkat(fd, part.c_str(), target, sizeof target - 1);
            if (n <= 0 || target[0] != '/') {
                say(w.why, w.whySize, here + " is a link that does not name a folder by its full path");
                ::close(fd);
                return -1;
            }
            target[n] = '\0';
            next = walk(w, target, false, nullptr);
            if (next == -2)
                say(w.why, w.whySize, here + " leads to " + target + ", which is not there");
            if (next < 0) {
                ::close(fd);
                return -1;
            }
        } else if (S_ISLNK(st.st_mode)) {
            say(w.why, w.whySize, here + " is a link: the backup follows none on its way");
            ::close(fd);
            return -1;
        } else if (!S_ISDIR(st.st_mode)) {
            say(w.why, w.whySize, here + " is not a folder");
            ::close(fd);
            return -1;
        } else {
            next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                say(w.why, w.whySize, here + " cannot be opened: " + std::strerror(errno));
                ::close(fd);
                return -1;
            }
        }
        ::close(fd);
        fd = next;
        // What was opened is what is judged (a swap after the look above shows here).
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
            say(w.why, w.whySize, here + " is not a folder");
            ::close(fd);
            return -1;
        }
        const std::string who = who_may_change(st);
        if (!who.empty()) {
            say(w.why, w.whySize, here + ": " + who);
            ::close(fd);
            return -1;
        }
    }
    if (reached)
        *reached = parts.size();
    return fd;
}

} // namespace

int OS_URLPathHasDotStep(const char* pcURL)
{
    if (!pcURL)
        return 0;
    std::string text = pcURL;
    const size_t sep = text.find("://");
    if (sep != std::string::npos) {
        const size_t slash = text.find('/', sep + 3);
        text = slash == std::string::npos ? std::string() : text.substr(slash);
    }
    // Escaped dots ("%2e") are steps too once the URL is read.
    for (const std::string& part : parts_of(text)) {
        std::string decoded;
        for (size_t i = 0; i < part.size(); ++i) {
            if (part[i] == '%' && i + 2 < part.size() && part[i + 1] == '2'
                && (part[i + 2] == 'e' || part[i + 2] == 'E')) {
                decoded.push_back('.');
                i += 2;
            } else {
                decoded.push_back(part[i]);
            }
        }
        if (is_dot_part(decoded))
            return 1;
    }
    return 0;
}

int OS_URLHasPort(const char* pcURL)
{
    if (!pcURL)
        return 0;
    const std::string text = pcURL;
    const size_t sep = text.find("://");
    if (sep == std::string::npos)
        return 0;
    const std::string scheme = text.substr(0, sep);
    if (strcasecmp(scheme.c_str(), "smb") != 0 && strcasecmp(scheme.c_str(), "cifs") != 0)
        return 0;
    const size_t start = sep + 3;
    const size_t end = text.find('/', start);
    std::string authority =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority = authority.substr(at + 1);
    return authority.find(':') != std::string::npos ? 1 : 0;
}

namespace {

// The walk from / to pcPath by the place rules: the opened folder, -2 when it is not there yet
// (what is there is safe), -1 refused, with the reason.
int walk_place(const char* pcPath, char* pcWhy, size_t iWhySize)
{
    say(pcWhy, iWhySize, "");
    if (!pcPath || !*pcPath) {
        say(pcWhy, iWhySize, "no folder is named");
        return -1;
    }
    Walk w;
    w.why = pcWhy;
    w.whySize = iWhySize;
    char volumes[OS_PATH_SIZE];
    struct stat vst;
    if (OS_GetVolumesRoot(volumes, sizeof volumes) == 0 && ::lstat(volumes, &vst) == 0
        && S_ISDIR(vst.st_mode)) {
        w.volumesDev = vst.st_dev;
        w.volumesIno = vst.st_ino;
        w.haveVolumes = true;
    }
    return walk(w, pcPath, true, nullptr);
}

} // namespace

int OS_CheckWritePlace(const char* pcPath, char* pcWhy, size_t iWhySize)
{
    const int fd = walk_place(pcPath, pcWhy, iWhySize);
    if (fd == -1)
        return -1;
    if (fd >= 0)
        ::close(fd);
    return 0;
}

int OS_OpenSafePlace(const char* pcPath, char* pcWhy, size_t iWhySize)
{
    const int fd = walk_place(pcPath, pcWhy, iWhySize);
    if (fd == -2)
        say(pcWhy, iWhySize, std::string(pcPath) + " is not there");
    return fd < 0 ? -1 : fd;
}

int OS_SameShareName(const char* pcA, const char* pcB)
{
    return pcA && pcB && mountinfo::sameShareName(pcA, pcB) ? 1 : 0;
}
