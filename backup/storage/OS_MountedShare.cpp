/*
 * Finds a share's mount point by comparing the SMB URL behind each candidate path with the host
 * and share asked for. findMountedShare tries the entries of the volumes root first and then, if
 * the caller allows it, the mount table it was handed. Both passes go through matches, which joins
 * the name test of urlNamesShare with mountinfo's ownership test. Nothing is kept between calls,
 * so an answer is only as fresh as the mounts passed in.
 */
#include "OS_MountedShare.h"

#include "OSAL.h"

#include <algorithm>
#include <strings.h>

#include <dirent.h>

namespace sharemount {

namespace {

std::string volumesRoot()
{
    char buf[OS_PATH_SIZE];
    return OS_GetVolumesRoot(buf, sizeof buf) == 0 ? std::string(buf) : std::string();
}

bool sameHost(const std::string& a, const std::string& b)
{
    // An empty name matches nothing; otherwise a URL without a host would match a caller that left
    // hostName or address empty.
    return !a.empty() && !b.empty() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Whether "smb://host/share" (share escaped as the mount table gives it) names the share asked for.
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
           sameShareName(OS_DecodeURLComponent(url.substr(slash + 1)), share);
}

bool matches(const std::string& path, const std::string& url, const std::string& hostName,
             const std::string& address, const std::string& share,
             const std::vector<mountinfo::Mount>& mounts, unsigned uid)
{
    return !url.empty() && urlNamesShare(url, hostName, address, share) &&
           mountinfo::isOwnShare(path, mounts, uid);
}

} // namespace

bool sameShareName(const std::string& a, const std::string& b)
{
    return OS_SameShareName(a.c_str(), b.c_str()) != 0;
}

std::string findMountedShare(const std::string& hostName, const std::string& address,
                             const std::string& share, const std::vector<mountinfo::Mount>& mounts,
                             unsigned uid, MountPlaces places)
{
    if (share.empty() || (hostName.empty() && address.empty()))
        return std::string();
    const std::string root = volumesRoot();
    std::vector<std::string> names;
    if (DIR* dir = root.empty() ? nullptr : ::opendir(root.c_str())) {
        while (dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        ::closedir(dir);
    }
    // readdir promises no order; sorting makes the choice repeatable when several entries match.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string entry = root + "/" + name;
        if (matches(entry, mountinfo::shareURLOf(entry, mounts), hostName, address, share, mounts, uid))
            return entry;
    }
    if (places == MountPlaces::VolumesRoot)
        return std::string();
    // Also reached when the volumes root could not be listed; the first match in table order wins.
    for (const mountinfo::Mount& m : mounts)
        if (mountinfo::isSmbType(m.fsType) &&
            matches(m.mountPoint, mountinfo::smbURLOfSource(m.source), hostName, address, share,
                    mounts, uid))
            return m.mountPoint;
    return std::string();
}

} // namespace sharemount
