#pragma once

// Where a share is mounted for this user: the one rule every program and the daemon go by (no
// Qt). Making and releasing mounts is the share mounter's (OS_ShareMounter.h).

#include "MountInfo.h"

#include <string>
#include <vector>

namespace sharemount {

// Where to look for a mounted share.
enum class MountPlaces {
    VolumesRoot,   // the volumes root's entries only (paths the catalogue can keep)
    Anywhere,      // those first, then mount points elsewhere (a share the desktop mounted)
};

// Whether a and b name the same share, as the share's server compares names (Unicode case aside).
bool sameShareName(const std::string& a, const std::string& b);

// The volume where uid has smb://host/share mounted, or "". host is matched against hostName or
// address (either may be empty), case aside; share as the share's server compares names
// (Unicode case aside). Entries of the volumes root come first, by name, hidden ones never.
// Whose mount counts, for every caller alike:
//  - a folder-share link only when uid made it; any other link never (it may lead anywhere);
//  - an SMB mount only when made for uid ("uid=N"), its root owned by uid and closed to everyone
//    else, and for root only one that writes (root's mounts receive every user's backups);
//  - nothing else: no other user's mount, root's included, and no mount of another kind.
std::string findMountedShare(const std::string& hostName, const std::string& address,
                             const std::string& share, const std::vector<mountinfo::Mount>& mounts,
                             unsigned uid, MountPlaces places = MountPlaces::VolumesRoot);

} // namespace sharemount
