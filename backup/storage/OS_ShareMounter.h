#pragma once

// Mounting and unmounting of backup shares for the storage layer (no Qt; the engine's own
// platform layer). Two backends:
//  - folder shares: when OMBREL_SHARE_FOLDERS names a folder, the share "smb://host/share" is the
//    folder <OMBREL_SHARE_FOLDERS>/<host>/<share> (the simulated appliance's shares are plain
//    folders), "mounted" as a link of that name in the volumes root;
//  - SMB: mount.cifs at a folder of that name in the volumes root, with the credential passed in
//    a root-only credentials file (never on a command line, never logged), files 0600 and
//    folders 0700 of the mount's owner. As root this process runs it; as a user the root helper
//    "ombrel-share-mount" does (started through pkexec, see helperMain), the mount then made
//    for this user's uid and gid. OMBREL_MOUNT_CIFS may name another mount
//    program; like mount.cifs itself it is run only when nobody but its owner (root or this
//    user) can change it, and never by the helper started through pkexec.

#include <string>
#include <vector>

namespace sharemount {

// Which credential a mount uses: an appliance's shares, or the backup share.
enum class CredentialKind { Appliance, Backup };

// Mounts the backup share smb://host/share under the volumes root; mountPath receives the
// volume's path ("<volumes root>/<share>", or "<share>-1" and so on when that name is taken; the
// daemon's own, as root, "<share>-" and eight random hexadecimal digits, a name no user can take
// first: see setDaemonMountNames).
// 0 or -1.
int mountShare(const std::string& host, const std::string& share, std::string& mountPath);
// As mountShare, for an appliance's share (its own credential), the appliance having answered
// from address (dotted IPv4, or empty): the SMB
// mount goes to that address, never to what host resolves to; folder shares are found by host.
int mountShareAt(const std::string& host, const std::string& address, const std::string& share,
                 std::string& mountPath);

// The daemon's switch: from now on this process's own mounts of the backup share as root take
// names no user can foresee ("<share>-" and eight random hexadecimal digits), which users' mounts
// and folders in the volumes root can never use up. Other programs run as root keep the usual
// names.
void setDaemonMountNames(bool on);

// Why this thread's last mount was refused by root's own rules (the credential kept from an
// address or share), in words; "" when it was not. Taking it clears it.
std::string takeLastRefusal();

// One try at unmounting the volume at entryPath (an entry of the volumes root): a folder share's
// link is removed, a mount point is unmounted. -1 with errno (EBUSY when in use, EINVAL when the
// entry is not a mounted share or disk this layer can unmount).
int unmountVolume(const std::string& entryPath);

// Whether share is a share name this layer mounts: one SMB allows ("%" and "#" included) that
// is usable as one path component and one mount.cifs argument (no "@", ":", ",", "/", "\\",
// no blank at either end, nothing that prints nothing, not "." or "..", not beginning "-").
bool validShareName(const std::string& share);

// "smb://host/share" for a volume entry that is a mounted share, else "".
std::string shareURLOf(const std::string& entryPath);

// Takes back, by root's unmount, every SMB mount of the backup share the catalogue records (by
// the destination's host name, an address it resolves to, or the address kept with it) that
// writes and was not made for root: a user's mount made before the share became the
// destination. why receives, one line each, the mounts that could not be taken back and why.
// The number of mounts taken back, or -1 when none could be looked at (root's work only).
int takeBackDestinationMounts(std::string& why);
// Test seam: the same over the mounts given, unmounting with unmount (0, or -1 with errno).
int takeBackDestinationMountsIn(const std::vector<std::string>& mountinfoLines,
                                int (*unmount)(const char* mountPoint), std::string& why);

// A user's read-only view of this machine's backup set when the catalogue's destination is a
// folder of this computer (the set there is root's alone): a small tmpfs, source
// kBackupViewSource, nosuid, nodev, noexec, at a fresh 0700 folder of the volumes root owned by
// the user, holding read-only binds of the set's catalogue files and version folders at
// "Local Backup/<set>/..." as on the backup share. No owner is mapped: each file reads as its
// own modes allow. The set is reached by the backup's own place rules (OS_OpenSafePlace).
constexpr const char* kBackupViewSource = "ombrel-backup-view";
bool isBackupView(const std::string& fsType, const std::string& source);
// Root's work: makes the view for uid and gid; viewPath receives its folder. -1 with errno
// (EPERM: no such set, or its place is refused) and the reason in why.
int makeBackupView(unsigned uid, unsigned gid, std::string& viewPath, std::string& why);
// The view uid holds already (one a program that ended left), or "".
std::string findBackupView(unsigned uid);
// Where this user reads path, a path in a backup set on a local disk ("<disk>/Local Backup/<set>
// /..."), through the view they hold when the set itself is closed to them; "" otherwise.
std::string viewPathOf(const std::string& path);
// Ends this process's use of the view (see mountBackupView): 1 when another use, here or in
// another process, remains (nothing to take down); 0 when none does, lockFd then holding the
// view locked whole (or -1 when it is gone already) until the caller has taken it down and
// closes it.
int releaseBackupViewUse(const std::string& view, int& lockFd);
// This user's view: the one already there, else one the helper makes (through pkexec: an
// administrator's consent), held for this process's use. 0, or -1 with errno as sharehelper::run
// gives it (EPERM for root, who needs none). unmountVolume ends the use, taking the view down
// when no other program uses it.
int mountBackupView(std::string& viewPath);

// The credential file: "/Library/Preferences/Torvak/BackupShareCredential" or
// ".../ApplianceShareCredential" under OMBREL_ROOT, root-only (0600), in mount.cifs's
// "username=...\npassword=...\n" form, created with the default when missing.
std::string credentialPath(CredentialKind kind = CredentialKind::Backup);
// The shipped defaults: one word used as both user name and password.
constexpr const char* kDefaultCredential = "guest";
constexpr const char* kDefaultApplianceCredential = "ombr";

// The root helper's work, args as given after its name:
//   appliance HOST SHARE [ADDRESS]   mounts an appliance's share; prints the volume's path
//   backup HOST SHARE [ADDRESS]      mounts the backup destination's share; prints its path
//   backup                           the caller's read-only view of the set on the local folder
//                                    the catalogue records as destination; prints its path
//   unmount ENTRY                    an entry of the volumes root: a share or a view
// Host and share names must be ones SMB allows. A credential goes only to a host address on the
// network of one of this machine's interfaces (ADDRESS, else what HOST resolves to here; never
// loopback, this machine's own address, or a network's own or broadcast address), the mount
// pinned to it; the backup credential only to the host and share of the destination the
// catalogue records (at the appliance's address recorded with it when there is one, else at one
// its name resolves to), the appliance credential never to that share (by name, by an address
// its name resolves to, or by the recorded address).
// Root's own mounts (mountShare, mountShareAt as root) follow the same rules. Mounts are file_mode 0600, dir_mode 0700, nosuid, nodev, at a 0700 mount
// point, owned by the caller; a user's mount of the backup share (which holds every user's
// files) is read-only, root's read-write. Started through pkexec (PKEXEC_UID set) it ignores its
// environment and mounts for, and unmounts only the mounts of, that user; started directly it
// acts for its own user. Returns the exit status (sharehelper's).
int helperMain(int argc, char** argv);

// Test seams: the next failMounts mounts fail; the next busyUnmounts unmount tries fail with
// EBUSY. Counters of the calls made since the last reset.
void testSetFaults(int failMounts, int busyUnmounts);
int testMountCalls();
// Test seam: SMB mounts and unmounts go through the helper as they do for a user.
void testUseHelper(bool on);
int testUnmountCalls();

} // namespace sharemount
