#pragma once

// Mounting and unmounting of backup shares for the storage layer (no Qt; the engine's own
// platform layer). Two backends:
//  - folder shares: when OMBREL_SHARE_FOLDERS names a folder, the share "smb://host/share" is the
//    folder <OMBREL_SHARE_FOLDERS>/<host>/<share> (the simulated appliance's shares are plain
//    folders), "mounted" as a link of that name in the volumes root;
//  - SMB: mount.cifs as root, at a folder of that name in the volumes root, with the backup-share
//    credential passed in a root-only credentials file (never on a command line, never logged).
//    OMBREL_MOUNT_CIFS may name another mount helper; like mount.cifs itself it is run only when
//    nobody but its owner (root or this user) can change it.

#include <string>

namespace sharemount {

// Mounts smb://host/share under the volumes root; mountPath receives the volume's path
// ("<volumes root>/<share>", or "<share>-1" and so on when that name is taken). 0 or -1.
int mountShare(const std::string& host, const std::string& share, std::string& mountPath);
// As mountShare, for an appliance that answered from address (dotted IPv4, or empty): the SMB
// mount goes to that address, never to what host resolves to; folder shares are found by host.
int mountShareAt(const std::string& host, const std::string& address, const std::string& share,
                 std::string& mountPath);

// One try at unmounting the volume at entryPath (an entry of the volumes root): a folder share's
// link is removed, a mount point is unmounted. -1 with errno (EBUSY when in use, EINVAL when the
// entry is not a mounted share or disk this layer can unmount).
int unmountVolume(const std::string& entryPath);

// "smb://host/share" for a volume entry that is a mounted share, else "".
std::string shareURLOf(const std::string& entryPath);

// The backup-share credential file: "/Library/Preferences/Torvak/BackupShareCredential" under
// OMBREL_ROOT, root-only (0600), in mount.cifs's "username=...\npassword=...\n" form.
std::string credentialPath();
// The shipped default: one word used as both user name and password.
constexpr const char* kDefaultCredential = "guest";

// Test seams: the next failMounts mounts fail; the next busyUnmounts unmount tries fail with
// EBUSY. Counters of the calls made since the last reset.
void testSetFaults(int failMounts, int busyUnmounts);
int testMountCalls();
int testUnmountCalls();

} // namespace sharemount
