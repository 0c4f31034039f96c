#include "MountedShare.h"

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <strings.h>

#include <dirent.h>
#include <wctype.h>

namespace mountinfo {

namespace {

// Upper case of one code point as an SMB server compares names (simple, one-to-one mapping):
// the C library's Unicode tables when its UTF-8 locale is there, else the Latin, Greek and
// Cyrillic letters by rule (the helper runs with an empty environment, perhaps in a chroot).
uint32_t upperOf(uint32_t c)
{
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (utf8)
        return uint32_t(towupper_l(wint_t(c), utf8));
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') ? c - 0x20 : c;
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2)
        || (c >= 0x430 && c <= 0x44F))
        return c - 0x20;
    if (c == 0xFF)
        return 0x178;
    if (c == 0x3C2)
        return 0x3A3;
    if (c >= 0x450 && c <= 0x45F)
        return c - 0x50;
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return c & ~1u;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c & 1u) ? c : c - 1;
    return c;
}

// Next code point of UTF-8 text at i; a byte that starts no valid sequence stands for itself
// (offset so that it never equals a code point).
uint32_t nextCodePoint(const std::string& s, size_t& i)
{
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + size_t(len) > s.size()) {
        ++i;
        return 0x110000u + b;
    }
    uint32_t c = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + size_t(k)]);
        if ((cb & 0xC0) != 0x80) {
            ++i;
            return 0x110000u + b;
        }
        c = (c << 6) | (cb & 0x3F);
    }
    i += size_t(len);
    return c;
}


bool sameHost(const std::string& a, const std::string& b)
{
    return !a.empty() && !b.empty() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Whether "smb://host/share" (share escaped as shareURLOf gives it) names the share asked for.
bool urlNamesShare(const std::string& url, const std::string& hostName, const std::string& address,
                   const std::string& share)
{
    const std::string scheme = "smb://";
    if (url.compare(0, scheme.size(), scheme) != 0)
        return false;
    const size_t slash = url.find('/', scheme.size());
    if (slash == std::string::npos)
        return false;
    const std::string host = url.substr(scheme.size(), slash - scheme.size());
    return (sameHost(host, hostName) || sameHost(host, address)) &&
           sameShareName(unescapePercent(url.substr(slash + 1)), share);
}

bool matches(const std::string& path, const std::string& url, const std::string& hostName,
             const std::string& address, const std::string& share, const std::vector<Mount>& mounts,
             unsigned uid)
{
    return !url.empty() && urlNamesShare(url, hostName, address, share) &&
           isOwnShare(path, mounts, uid);
}

} // namespace

bool sameShareName(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size())
        if (upperOf(nextCodePoint(a, i)) != upperOf(nextCodePoint(b, j)))
            return false;
    return i == a.size() && j == b.size();
}

std::string findMountedShare(const std::string& volumesRoot, const std::string& hostName,
                             const std::string& address, const std::string& share,
                             const std::vector<Mount>& mounts, unsigned uid, MountPlaces places)
{
    if (share.empty() || (hostName.empty() && address.empty()))
        return std::string();
    std::vector<std::string> names;
    if (DIR* dir = volumesRoot.empty() ? nullptr : ::opendir(volumesRoot.c_str())) {
        while (dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string entry = volumesRoot + "/" + name;
        if (matches(entry, shareURLOf(entry, mounts), hostName, address, share, mounts, uid))
            return entry;
    }
    if (places == MountPlaces::VolumesRoot)
        return std::string();
    for (const Mount& m : mounts)
        if (isSmbType(m.fsType) &&
            matches(m.mountPoint, smbURLOfSource(m.source), hostName, address, share, mounts, uid))
            return m.mountPoint;
    return std::string();
}

} // namespace mountinfo
