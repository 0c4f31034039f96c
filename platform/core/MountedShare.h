#pragma once

// Where a share is mounted for this user, and how share names compare: the one rule every
// program, the storage layer and the root helper go by (no Qt). Making and giving back mounts is
// the storage layer's share mounter (OS_ShareMounter.h), which programs reach through ShareMounter.

#include "MountInfo.h"

#include <string>
#include <vector>

namespace mountinfo {

// Whether a and b (UTF-8) name the same share, as an SMB server compares names: each code point's
// simple upper case ("SAUVEGARDÉ" is "Sauvegardé").
bool sameShareName(const std::string& a, const std::string& b);

// Where to look for a mounted share.
enum class MountPlaces {
    VolumesRoot,   // the volumes root's entries only (paths the catalogue can keep)
    Anywhere,      // those first, then mount points elsewhere (a share the desktop mounted)
};

// The volume where uid has smb://host/share mounted, or "". host is matched against hostName or
// address (either may be empty), ASCII case aside; share by sameShareName. Entries of
// volumesRoot come first, by name, hidden ones never. Whose mount counts, for every caller alike:
//  - a folder-share link only when uid made it; any other link never (it may lead anywhere);
//  - an SMB mount only when made for uid ("uid=N"), its root owned by uid and closed to everyone
//    else, and for root only one that writes (root's mounts receive every user's backups);
//  - nothing else: no other user's mount, root's included, and no mount of another kind.
std::string findMountedShare(const std::string& volumesRoot, const std::string& hostName,
                             const std::string& address, const std::string& share,
                             const std::vector<Mount>& mounts, unsigned uid,
                             MountPlaces places = MountPlaces::VolumesRoot);

} // namespace mountinfo
