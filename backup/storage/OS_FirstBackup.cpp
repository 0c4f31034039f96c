// Root's writes onto the backup volume that no user mount is needed for: the first-backup marker
// at the share's root and the restore wizard's copy. The volume may be written by anyone on the
// network, so every step below the volume's root goes through folder descriptors opened without
// following a link, and whatever is found in the way is replaced, never followed.
#include "OS_CatalogueIO.h"
#include "OSAL.h"

#include "PrimaryInterface.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <strings.h>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kWizardName = "Reclaim.app";

std::string hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

std::string asciiLower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

std::string xmlEscaped(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out.push_back(c);
    }
    return out;
}


std::string randomSuffix()
{
    std::random_device rd;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", unsigned(rd()));
    return buf;
}

// One entry of a tree: its path inside, its kind (d folder, f file, l link), a link's target, a
// file's mode and SHA-256.
struct TreeEntry {
    std::string path;
    char kind;
    std::string target;
    mode_t mode = 0;
    std::string digest;
    bool operator==(const TreeEntry&) const = default;
};

std::string fileDigest(int fd)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return {};
    }
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            EVP_DigestUpdate(ctx, buf, size_t(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    const bool ok = n == 0 && EVP_DigestFinal_ex(ctx, md, &len) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? hex(md, len) : std::string();
}

// The tree below the folder dirfd in name order, links not followed; false when it cannot be
// read whole or holds anything but folders, files and links.
bool listTree(int dirfd, const std::string& prefix, std::vector<TreeEntry>& out, int depth = 0,
              bool deep = true)
{
    if (depth > 64)
        return false;
    const int own = ::dup(dirfd);
    DIR* d = own >= 0 ? ::fdopendir(own) : nullptr;
    if (!d) {
        if (own >= 0)
            ::close(own);
        return false;
    }
    // The duplicate shares the descriptor's position, which an earlier listing left at the end.
    ::rewinddir(d);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        TreeEntry e{prefix + name, 'o', {}, st.st_mode & 07777, {}};
        if (S_ISLNK(st.st_mode)) {
            char target[OS_PATH_SIZE];
            const ssize_t n = ::readlinkat(dirfd, name.c_str(), target, sizeof target - 1);
            if (n < 0)
                return false;
            e.kind = 'l';
            e.mode = 0;
            e.target.assign(target, size_t(n));
            out.push_back(std::move(e));
        } else if (S_ISDIR(st.st_mode)) {
            e.kind = 'd';
            out.push_back(e);
            if (!deep)
                continue;
            const int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0)
                return false;
            const bool ok = listTree(sub, e.path + "/", out, depth + 1);
            ::close(sub);
            if (!ok)
                return false;
        } else if (S_ISREG(st.st_mode)) {
            e.kind = 'f';
            if (!deep) {
                out.push_back(std::move(e));
                continue;
            }
            const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return false;
            e.digest = fileDigest(fd);
            ::close(fd);
            if (e.digest.empty())
                return false;
            out.push_back(std::move(e));
        } else {
            return false;
        }
    }
    return true;
}

// Copies the tree of from into the empty folder to, entry by entry, never following a link.
bool copyTree(int from, int to, int depth = 0)
{
    std::vector<TreeEntry> entries;
    // This level only; folders are copied by recursion.
    if (depth > 64 || !listTree(from, {}, entries, 0, false))
        return false;
    for (const TreeEntry& e : entries) {
        if (e.kind == 'l') {
            if (::symlinkat(e.target.c_str(), to, e.path.c_str()) != 0)
                return false;
        } else if (e.kind == 'd') {
            if (::mkdirat(to, e.path.c_str(), 0700) != 0)
                return false;
            const int a = ::openat(from, e.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int b = ::openat(to, e.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const bool ok = a >= 0 && b >= 0 && copyTree(a, b, depth + 1) && ::fchmod(b, e.mode) == 0;
            if (a >= 0)
                ::close(a);
            if (b >= 0)
                ::close(b);
            if (!ok)
                return false;
        } else {
            const int a = ::openat(from, e.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            const int b = ::openat(to, e.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            bool ok = a >= 0 && b >= 0;
            char buf[65536];
            ssize_t n = 0;
            while (ok && ((n = ::read(a, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
                if (n > 0)
                    ok = OS_WriteAll(b, buf, size_t(n));
            }
            ok = ok && n == 0 && ::fchmod(b, e.mode) == 0;
            if (a >= 0)
                ::close(a);
            if (b >= 0)
                ::close(b);
            if (!ok)
                return false;
        }
    }
    return true;
}

// Removes name below dirfd and everything in it, links removed and never followed.
void removeTree(int dirfd, const std::string& name, int depth = 0)
{
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT || depth > 64)
        return;
    const int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0)
        return;
    std::vector<std::string> names;
    const int own = ::dup(sub);
    if (DIR* d = own >= 0 ? ::fdopendir(own) : nullptr) {
        ::rewinddir(d);
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        ::closedir(d);
    } else if (own >= 0) {
        ::close(own);
    }
    for (const std::string& n : names)
        removeTree(sub, n, depth + 1);
    ::close(sub);
    ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

// The folder name below dirfd, made when missing; a link or file in its place is removed first.
int openOrMakeFolder(int dirfd, const std::string& name)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        struct stat st;
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISLNK(st.st_mode))
                return -1;
            if (::unlinkat(dirfd, name.c_str(), 0) != 0)
                return -1;
        }
        if (::mkdirat(dirfd, name.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    }
    return -1;
}

} // namespace

int OS_WriteFirstBackupMarker(const char* pcVolumePath, const unsigned char* mac, const char* pcHost,
                              const char* pcShare, const char* pcToken)
{
    if (!pcVolumePath || !*pcVolumePath || !mac || !pcHost || !*pcHost || !pcShare || !*pcShare ||
        !pcToken || std::strlen(pcToken) != 32)
        return -1;
    char name[32];
    std::snprintf(name, sizeof name, "%02x%02x%02x%02x%02x%02x.plist", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    // Only a digest keyed by the flow's token goes onto the share, which anyone may read.
    const std::string data = std::string(name) + "\n" + asciiLower(pcHost) + "\n" + asciiLower(pcShare);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!HMAC(EVP_sha256(), pcToken, int(std::strlen(pcToken)),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len))
        return -1;
    const std::string text = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                         "<plist version=\"1.0\">\n<dict>\n"
                                         "\t<key>Bkup Host address</key>\n\t<string>") +
                             xmlEscaped(pcHost) +
                             "</string>\n\t<key>Bkup Token</key>\n\t<string>" + hex(md, len) +
                             "</string>\n\t<key>Bkup Volume name</key>\n\t<string>" +
                             xmlEscaped(pcShare) + "</string>\n</dict>\n</plist>\n";

    const int dir = ::open(pcVolumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    const std::string temp = std::string(".") + name + "." + randomSuffix();
    const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && OS_WriteAll(fd, text.data(), text.size()) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    // A link planted under the marker's name is replaced, never followed; a folder stays and
    // the marker is not written.
    ok = ok && ::renameat(dir, temp.c_str(), dir, name) == 0;
    if (!ok)
        ::unlinkat(dir, temp.c_str(), 0);
    ::close(dir);
    return ok ? 0 : -1;
}

int OS_CopyRestoreWizard(const char* pcVolumePath, const char* pcRestoreFolder, const char* pcSourceBundle)
{
    if (!pcVolumePath || !*pcVolumePath || !pcRestoreFolder || !pcSourceBundle)
        return -1;
    // The source is the installed wizard: a bundle only root (or this process's user) can change.
    struct stat st;
    const std::string info = std::string(pcSourceBundle) + "/Contents/Info.plist";
    if (::lstat(pcSourceBundle, &st) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022) ||
        ::lstat(info.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    const int source = ::open(pcSourceBundle, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0)
        return -1;
    std::vector<TreeEntry> wanted;
    if (!listTree(source, {}, wanted)) {
        ::close(source);
        return -1;
    }

    int folder = ::open(pcVolumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string rel = pcRestoreFolder;
    for (size_t start = 0; folder >= 0 && start <= rel.size();) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos)
            end = rel.size();
        const std::string part = rel.substr(start, end - start);
        start = end + 1;
        if (part.empty())
            continue;
        int next = -1;
        if (part != "." && part != "..")
            next = openOrMakeFolder(folder, part);
        ::close(folder);
        folder = next;
    }
    if (folder < 0) {
        ::close(source);
        return -1;
    }

    int rc = -1;
    bool replacing = false;
    if (::fstatat(folder, kWizardName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            ::unlinkat(folder, kWizardName, 0);
        } else if (!S_ISDIR(st.st_mode)) {
            ::close(folder);
            ::close(source);
            return -1;
        } else {
            replacing = true;
            // Anyone who can write the volume could have put another program there, whatever
            // its version: only the very same content is kept.
            std::vector<TreeEntry> found;
            const int have = ::openat(folder, kWizardName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const bool same = have >= 0 && listTree(have, {}, found) && found == wanted;
            if (have >= 0)
                ::close(have);
            if (same) {
                ::close(folder);
                ::close(source);
                return 0;
            }
        }
    }

    // The new copy is made beside the target and takes its place in one step.
    const std::string staging = std::string(".") + kWizardName + "." + randomSuffix();
    if (::mkdirat(folder, staging.c_str(), 0700) == 0) {
        const int to = ::openat(folder, staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat top;
        bool ok = to >= 0 && copyTree(source, to) && ::fstat(source, &top) == 0 &&
                  ::fchmod(to, top.st_mode & 0755) == 0;
        if (to >= 0)
            ::close(to);
        if (ok)
            ok = ::renameat2(folder, staging.c_str(), folder, kWizardName,
                             replacing ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0;
        rc = ok ? 0 : -1;
        // After an exchange the staging name holds the old copy.
        removeTree(folder, staging);
    }
    ::close(folder);
    ::close(source);
    return rc;
}

int OS_RestoreWizardSource(char* pcBuf, size_t size)
{
    if (const char* env = std::getenv("OMBREL_RECLAIM_BUNDLE"); env && *env) {
        if (std::strlen(env) >= size)
            return -1;
        std::memcpy(pcBuf, env, std::strlen(env) + 1);
        return 0;
    }
    return OS_ResolveSystemPath("/Applications/OmbrelControlCenter.app/Contents/MacOS/Reclaim.app",
                                pcBuf, size);
}

namespace {

// The entry of the volumes root that holds path, or "" for a path elsewhere (the boot volume's
// folders get no copy: its root is no backup volume).
std::string volumeOfDestination(const std::string& path)
{
    char buf[OS_PATH_SIZE];
    if (OS_GetVolumesRoot(buf, sizeof buf) != 0)
        return {};
    const std::string root = buf;
    if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
        return {};
    const size_t end = path.find('/', root.size() + 1);
    const std::string name = path.substr(root.size() + 1, end == std::string::npos ? end : end - root.size() - 1);
    return name.empty() || name[0] == '.' ? std::string() : root + "/" + name;
}

} // namespace

int OS_MarkShareForFirstBackup(const char* pcDestURL, const char* pcToken)
{
    unsigned char mac[6];
    if (!pcDestURL || !pcToken || PrimaryInterface::macAddress(mac) != PrimaryInterface::Result::Found)
        return -1;
    const std::string url = pcDestURL;
    const size_t sep = url.find("://");
    if (sep == std::string::npos || (strcasecmp(url.substr(0, sep).c_str(), "smb") != 0 &&
                                      strcasecmp(url.substr(0, sep).c_str(), "cifs") != 0))
        return -1;
    const size_t hostEnd = url.find('/', sep + 3);
    if (hostEnd == std::string::npos)
        return -1;
    std::string host = url.substr(sep + 3, hostEnd - sep - 3);
    if (const size_t at = host.rfind('@'); at != std::string::npos)
        host = host.substr(at + 1);
    host = OS_DecodeURLComponent(host);
    const size_t shareEnd = url.find('/', hostEnd + 1);
    const std::string share = OS_DecodeURLComponent(
        url.substr(hostEnd + 1, shareEnd == std::string::npos ? shareEnd : shareEnd - hostEnd - 1));
    if (host.empty() || share.empty())
        return -1;
    // The share's own root: the destination URL cut after the share.
    const std::string shareURL = url.substr(0, shareEnd == std::string::npos ? url.size() : shareEnd);
    char path[OS_PATH_SIZE];
    int mounted = 0;
    if (OS_GetPathFromURL(shareURL.c_str(), path, &mounted) != 0)
        return -1;
    const int rc = OS_WriteFirstBackupMarker(path, mac, host.c_str(), share.c_str(), pcToken);
    if (mounted)
        OS_UnmountVolume(path);
    return rc;
}

int OS_CopyRestoreWizardTo(const char* pcDestPath)
{
    const std::string volume = pcDestPath ? volumeOfDestination(pcDestPath) : std::string();
    char source[OS_PATH_SIZE];
    struct stat st;
    if (volume.empty() || OS_RestoreWizardSource(source, sizeof source) != 0 || ::lstat(source, &st) != 0)
        return 1;
    // Root copies only onto a volume reached without a planted link and through folders no other
    // user can change, as the run writes its set.
    char why[OS_PATH_SIZE];
    if (OS_CheckWritePlace(volume.c_str(), why, sizeof why) != 0)
        return -1;
    return OS_CopyRestoreWizard(volume.c_str(), OS_RESTORE_FOLDER, source);
}
