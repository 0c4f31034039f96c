/*
 * Turns the kernel's mount table into Mount records and works out which share a path stands for
 * and whose it is. read() loads the text and parse() splits it; the queries take the resulting
 * list as an argument, so one snapshot can serve many entries. An entry is tried as a folder-share
 * link first, and only then looked up in the table by its resolved path. Nothing is cached: the
 * file system and OMBREL_SHARE_FOLDERS are consulted again by each call that needs them.
 */
#include "MountInfo.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace mountinfo {

namespace {

// An escape is three octal digits for one byte: "\040" gives 0*64 + 4*8 + 0 = 32, a space. The
// first digit may not pass 3, which keeps the value within 255; a backslash followed by anything
// else is copied unchanged.
std::string unescape(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3'
            && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Gives "" when the path cannot be resolved. mountAt() finds nothing for "" in a table from
// parse(), which keeps only mount points starting with '/'.
std::string realPath(const std::string& path)
{
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Only '%' is escaped, so that unescapePercent() restores the exact name: "50%25" becomes
// "50%2525" and decodes once to "50%25".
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

} // namespace

std::vector<Mount> parse(std::string_view text)
{
    std::vector<Mount> out;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        std::vector<std::string_view> f;
        while (!line.empty()) {
            const size_t sp = line.find(' ');
            f.push_back(line.substr(0, sp));
            line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        }
        // Fields 0 to 5 are fixed and the optional ones vary in number, so the "-" is searched
        // from 6 on. That leaves 0 free to mean "not found", and the first match wins, so a source
        // named "-" does no harm.
        size_t sep = 0;
        for (size_t i = 6; i < f.size() && !sep; ++i)
            if (f[i] == "-")
                sep = i;
        if (!sep || sep + 2 >= f.size() || f[4].empty() || f[4][0] != '/')
            continue;
        // Escapes are undone only after the split; earlier, a decoded space in a mount point would
        // have cut the field in two.
        out.push_back({unescape(f[4]), unescape(f[sep + 1]), unescape(f[sep + 2]),
                       sep + 3 < f.size() ? unescape(f[sep + 3]) : std::string(), unescape(f[5])});
    }
    return out;
}

std::vector<Mount> read()
{
    FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f)
        return {};
    std::string text;
    char buf[8192];
    size_t n;
    // Reads until nothing more comes rather than asking for a size, since files under /proc do not
    // report their length.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return parse(text);
}

const Mount* mountAt(const std::vector<Mount>& mounts, const std::string& path)
{
    const Mount* found = nullptr;
    for (const Mount& m : mounts)
        if (m.mountPoint == path)
            found = &m;
    return found;
}

bool isSmbType(std::string_view fsType)
{
    return fsType == "cifs" || fsType == "smb3" || fsType == "smbfs";
}

bool hasOption(const std::string& options, const std::string& option)
{
    size_t start = 0;
    // Whole items are compared, so "uid=100" is not found in "rw,uid=1000". With <= an empty last
    // item is still compared, and start never exceeds size(), which compare() requires.
    while (start <= options.size()) {
        size_t end = options.find(',', start);
        if (end == std::string::npos)
            end = options.size();
        if (options.compare(start, end - start, option) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

bool belongsTo(const std::string& superOptions, unsigned uid)
{
    return uid == 0 || madeFor(superOptions, uid);
}

bool madeFor(const std::string& superOptions, unsigned uid)
{
    return hasOption(superOptions, "uid=" + std::to_string(uid));
}

bool isOwnShare(const std::string& entry, const std::vector<Mount>& mounts, unsigned uid)
{
    struct stat st;
    // lstat() looks at the entry itself, so a link is judged by who made it and not by the owner
    // of its target.
    if (::lstat(entry.c_str(), &st) != 0)
        return false;
    std::string host, share;
    if (S_ISLNK(st.st_mode))
        return st.st_uid == uid && folderShareOf(entry, host, share);
    // The table holds resolved paths, so the entry is resolved before the lookup. A plain
    // directory that is no mount point gives null and is refused below.
    const Mount* mount = S_ISDIR(st.st_mode) ? mountAt(mounts, realPath(entry)) : nullptr;
    // The mount's root as its owner sees it: the mount point it made 0700, now the share's.
    if (!mount || !isSmbType(mount->fsType) || !madeFor(mount->superOptions, uid) ||
        ::stat(entry.c_str(), &st) != 0 || st.st_uid != uid || (st.st_mode & 077) != 0)
        return false;
    return uid != 0 || !(hasOption(mount->options, "ro") || hasOption(mount->superOptions, "ro"));
}

std::string smbURLOfSource(const std::string& src)
{
    if (src.size() < 4 || src.compare(0, 2, "//") != 0)
        return {};
    // For "//nas/Backups/sub" slash is 5 and end is 13, so the host is "nas" and the share the 13
    // - 5 - 1 = 7 characters of "Backups". An empty host or share gives "".
    const size_t slash = src.find('/', 2);
    if (slash == std::string::npos || slash == 2)
        return {};
    const size_t end = src.find('/', slash + 1);
    const std::string host = src.substr(2, slash - 2);
    const std::string share =
        src.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
    return share.empty() ? std::string() : "smb://" + host + "/" + escapePercent(share);
}

std::string shareFoldersRoot()
{
    const char* env = std::getenv("OMBREL_SHARE_FOLDERS");
    return env && *env ? realPath(env) : std::string();
}

bool folderShareOf(const std::string& entry, std::string& host, std::string& share)
{
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    const std::string root = shareFoldersRoot();
    if (root.empty())
        return false;
    const std::string target = realPath(entry);
    // The '/' right after the root matters: with root "/srv/shares", a target in "/srv/shares2"
    // has the same prefix but lies outside it.
    if (target.size() <= root.size() + 1 || target.compare(0, root.size(), root) != 0
        || target[root.size()] != '/')
        return false;
    const std::string rest = target.substr(root.size() + 1);
    const size_t slash = rest.find('/');
    // Exactly two levels are accepted: "nas/Backups" passes, "nas" and "nas/Backups/sub" do not.
    if (slash == std::string::npos || slash == 0 || rest.find('/', slash + 1) != std::string::npos)
        return false;
    host = rest.substr(0, slash);
    share = rest.substr(slash + 1);
    return !share.empty();
}

std::string unescapePercent(const std::string& s)
{
    const auto hexValue = [](char c) {
        return c >= '0' && c <= '9' ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        int hi, lo;
        if (s[i] == '%' && i + 2 < s.size() && (hi = hexValue(s[i + 1])) >= 0 &&
            (lo = hexValue(s[i + 2])) >= 0) {
            out.push_back(char(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string shareURLOf(const std::string& entryPath, const std::vector<Mount>& mounts)
{
    std::string host, share;
    // The link has to be examined before realPath() follows it, as the resolved path no longer
    // shows that the entry was a link.
    if (folderShareOf(entryPath, host, share))
        return "smb://" + host + "/" + escapePercent(share);
    const std::string real = realPath(entryPath);
    const Mount* mount = real.empty() ? nullptr : mountAt(mounts, real);
    return mount && isSmbType(mount->fsType) ? smbURLOfSource(mount->source) : std::string();
}

} // namespace mountinfo
