// Backup URLs ("smb://host/share/..." and "file://host/path") to local paths and back, share
// mounting through the volumes root, unmounting, and the volume-relative path form.
#include "OSAL.h"
#include "OS_CatalogueIO.h"
#include "MountInfo.h"
#include "MountedShare.h"
#include "OS_ShareMounter.h"

#include "Clock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kUnmountTries = 5;
constexpr int64_t kUnmountPauseMs = 1000;

struct URL {
    std::string scheme;
    std::string host;
    std::string path;   // still escaped
};

// Decodes every "%XX" once; a "%" not followed by two hex digits stays as it is.
std::string decode(const std::string& s)
{
    return mountinfo::unescapePercent(s);
}

// Paths go into URLs as they are, so "Local Backup" stays searchable in the catalogue; only "%"
// is escaped, so that the reader's single decoding gives the path back unchanged.
std::string encode(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '%')
            out += "%25";
        else
            out.push_back(c);
    }
    return out;
}

// "scheme://authority/path"; a text without "://" is all path.
URL parse(const std::string& text)
{
    URL url;
    size_t sep = text.find("://");
    if (sep == std::string::npos || sep == 0) {
        url.path = text;
        return url;
    }
    url.scheme = text.substr(0, sep);
    size_t start = sep + 3;
    size_t slash = text.find('/', start);
    std::string authority =
        text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    size_t at = authority.rfind('@');
    url.host = decode(at == std::string::npos ? authority : authority.substr(at + 1));
    url.path = slash == std::string::npos ? std::string() : text.substr(slash);
    return url;
}

bool isShareScheme(const std::string& scheme)
{
    return strcasecmp(scheme.c_str(), "smb") == 0 || strcasecmp(scheme.c_str(), "cifs") == 0;
}

std::vector<std::string> splitPath(const std::string& path)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        size_t slash = path.find('/', pos);
        parts.push_back(path.substr(pos, slash == std::string::npos ? std::string::npos
                                                                     : slash - pos));
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return parts;
}

// Last non-empty component of a URL path, decoded.
std::string lastComponent(const std::string& path)
{
    std::string p = path;
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    return decode(slash == std::string::npos ? p : p.substr(slash + 1));
}

std::string volumesRoot()
{
    char buf[OS_PATH_SIZE];
    return OS_GetVolumesRoot(buf, sizeof buf) == 0 ? std::string(buf) : std::string();
}

int copyOut(const std::string& text, char* buf)
{
    if (text.size() >= size_t(OS_PATH_SIZE)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return 0;
}

// The entry of the volumes root that holds path ("<root>/<name>"), or "" for a path elsewhere.
std::string volumeEntryOf(const std::string& path, const std::string& root)
{
    if (root.empty() || path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != '/')
        return std::string();
    size_t end = path.find('/', root.size() + 1);
    std::string name = path.substr(root.size() + 1,
                                   end == std::string::npos ? std::string::npos
                                                            : end - root.size() - 1);
    if (name.empty() || name[0] == '.')
        return std::string();
    return root + "/" + name;
}

// The volume URL of an existing path and the path its volume starts at.
bool volumeOf(const std::string& path, std::string& url, std::string& base)
{
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return false;
    const std::string entry = volumeEntryOf(path, volumesRoot());
    if (entry.empty()) {
        url = "file://localhost/";
        base = "/";
        return true;
    }
    url = sharemount::shareURLOf(entry);
    if (url.empty())
        url = "file://localhost" + encode(entry) + "/";
    base = entry;
    return true;
}

} // namespace

char* getURLFromFileSystemPath(const char* pcPath)
{
    std::string url, base;
    if (!pcPath || !volumeOf(pcPath, url, base))
        return nullptr;
    return catalogue::newText(url.c_str());
}

int findMountedPath(const char* pcHost, const char* pcShare, char* pcBuf)
{
    if (!pcHost || !pcShare || !pcBuf)
        return -1;
    // The catalogue keeps paths in the volumes root; whose mount counts is the shared rule's.
    const std::string entry = mountinfo::findMountedShare(volumesRoot(), pcHost, std::string(), pcShare,
                                                          mountinfo::read(), unsigned(::geteuid()));
    return entry.empty() ? -1 : copyOut(entry, pcBuf);
}

int doMountServerVolume(const char* pcURL)
{
    if (!pcURL)
        return 0;
    URL url = parse(pcURL);
    if (!isShareScheme(url.scheme) || url.host.empty())
        return -1;
    std::vector<std::string> parts = splitPath(decode(url.path));
    if (parts.size() < 2 || parts[1].empty())
        return -1;
    std::string mountPath;
    return sharemount::mountShare(url.host, parts[1], mountPath) == 0 ? 0 : -1;
}

int OS_GetPathFromURL(const char* pcURL, char* pcBuf, int* pMounted)
{
    if (pMounted)
        *pMounted = 0;
    if (!pcURL || !*pcURL || !pcBuf)
        return -1;
    // A destination names its folder directly, on the SMB port: one that climbs out of its
    // share or folder, or names a port, is no place to write.
    if (OS_URLPathHasDotStep(pcURL) || OS_URLHasPort(pcURL))
        return -1;
    URL url = parse(pcURL);
    if (!isShareScheme(url.scheme)) {
        // A set on a local disk that is root's alone is read through this user's view of it.
        const std::string path = decode(url.path);
        const std::string viewed = sharemount::viewPathOf(path);
        return copyOut(viewed.empty() ? path : viewed, pcBuf);
    }

    std::vector<std::string> parts = splitPath(decode(url.path));
    if (parts.size() < 2 || parts[1].empty())
        return -1;
    char mount[OS_PATH_SIZE];
    if (findMountedPath(url.host.c_str(), parts[1].c_str(), mount) != 0) {
        if (!pMounted || doMountServerVolume(pcURL) != 0)
            return -1;
        *pMounted = 1;
        if (findMountedPath(url.host.c_str(), parts[1].c_str(), mount) != 0)
            return -1;
    }
    std::string path = mount;
    for (size_t i = 2; i < parts.size(); ++i)
        path += "/" + parts[i];
    return copyOut(path, pcBuf);
}

int OS_GetURLFromPath(const char* pcPath, char* pcBuf)
{
    if (!pcPath || !pcBuf || !*pcPath)
        return -1;
    const std::string path = pcPath;
    std::string probe = path, volumeURL, base;
    // A path that does not exist yet takes the volume of its nearest existing ancestor.
    while (!volumeOf(probe, volumeURL, base)) {
        size_t slash = probe.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return -1;
        probe.resize(slash);
    }
    URL url = parse(volumeURL);
    if (!isShareScheme(url.scheme))
        return copyOut("file://" + url.host + encode(path), pcBuf);
    const std::string share = lastComponent(url.path);
    const std::string rest = path.size() > base.size() ? path.substr(base.size()) : std::string();
    return copyOut("smb://" + url.host + "/" + encode(share) + encode(rest), pcBuf);
}

std::string OS_DecodeURLComponent(const std::string& component)
{
    return decode(component);
}

int OS_CanonicalURL(const char* pcURL, char* pcBuf)
{
    if (!pcURL || !pcBuf)
        return -1;
    const std::string text = pcURL;
    const size_t sep = text.find("://");
    // "file:///x" and "file://localhost/x" name the same folder; the catalogue keeps the second,
    // the form this layer makes from a path.
    if (sep != std::string::npos && strcasecmp(text.substr(0, sep).c_str(), "file") == 0 &&
        (text.size() == sep + 3 || text[sep + 3] == '/'))
        return copyOut("file://localhost" + text.substr(sep + 3), pcBuf);
    if (sep != std::string::npos && strcasecmp(text.substr(0, sep).c_str(), "file") == 0)
        return copyOut("file" + text.substr(sep), pcBuf);
    return copyOut(text, pcBuf);
}

int OS_UnmountVolume(const char* pcPath)
{
    if (!pcPath)
        return -1;
    const std::string entry = volumeEntryOf(pcPath, volumesRoot());
    if (entry.empty())
        return -1;
    for (int i = 0; i < kUnmountTries; ++i) {
        if (sharemount::unmountVolume(entry) == 0)
            return 0;
        if (errno == EINVAL || errno == ENOENT)
            return -1; // nothing this layer can unmount: retrying will not change that
        Clock::current().sleepMs(kUnmountPauseMs);
    }
    return -1;
}

char* OS_GetBkupOffsetPath(const char* pcPath, char* pcBuf)
{
    if (!pcBuf)
        return nullptr;
    pcBuf[0] = '\0';
    if (!pcPath)
        return pcBuf;
    const std::string root = volumesRoot() + "/";
    std::string out;
    if (std::strlen(pcPath) >= root.size() && strncasecmp(pcPath, root.c_str(), root.size()) == 0) {
        out = pcPath + root.size();
    } else {
        char name[OS_PATH_SIZE];
        if (OS_GetRootVolumeName(name) != 0)
            return pcBuf;
        out = name;
        if (pcPath[0] != '/')
            out.push_back('/');
        out += pcPath;
    }
    copyOut(out, pcBuf);
    return pcBuf;
}
