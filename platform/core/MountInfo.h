#pragma once

// The kernel's mount table and the shares mounted in the volumes root, without Qt: one
// implementation for the storage layer (backupd, the client library) and the `Volumes` service.

#include <string>
#include <string_view>
#include <vector>

namespace mountinfo {

// One mounted file system.
struct Mount {
    std::string mountPoint;
    std::string fsType;
    std::string source;
    std::string superOptions;
    // The mount's own options ("rw,nosuid,..."), before the separator.
    std::string options = {};
};

// Parses mountinfo text ("id parent major:minor root mount-point options [optional...] - type
// source super-options"); malformed lines are skipped, \ooo escapes undone.
std::vector<Mount> parse(std::string_view text);
// The mount table of this process (/proc/self/mountinfo); empty when unreadable.
std::vector<Mount> read();
// The mount whose mount point is exactly path (the last, the one on top), or null.
const Mount* mountAt(const std::vector<Mount>& mounts, const std::string& path);

bool isSmbType(std::string_view fsType);
// Whether a mount with these super options belongs to uid: root owns every mount, others those
// made for them ("uid=N").
bool belongsTo(const std::string& superOptions, unsigned uid);
// Whether options (a comma-separated list) hold option exactly.
bool hasOption(const std::string& options, const std::string& option);
// Whether an SMB mount with these super options was made for uid ("uid=N"); unlike belongsTo,
// root is no owner of other users' mounts here.
bool madeFor(const std::string& superOptions, unsigned uid);
// Whether the volumes-root entry is a share of uid's own: a folder-share link uid made, or an SMB
// mount made for uid at a mount point only uid may enter, and for root (whose mounts receive every
// user's backups) one that is not read-only. Nobody else's mount is ever taken for one's own.
bool isOwnShare(const std::string& entry, const std::vector<Mount>& mounts, unsigned uid);

// "smb://host/share" of an SMB mount source "//host/share[/folder...]" ('%' escaped), else "".
std::string smbURLOfSource(const std::string& source);

// The folder-share backend's root (OMBREL_SHARE_FOLDERS, resolved), or "" when it is off.
std::string shareFoldersRoot();
// When entry is a link to <share folders>/<host>/<share>: true with host and share.
bool folderShareOf(const std::string& entry, std::string& host, std::string& share);

// Text with each "%XX" decoded once; a "%" not followed by two hex digits stays as it is. The
// reverse of the escaping of "%" in the share URLs here and in destination URLs.
std::string unescapePercent(const std::string& text);

// "smb://host/share" for a volumes-root entry that is a mounted share (a folder-share link, or an
// SMB mount in mounts), else "".
std::string shareURLOf(const std::string& entryPath, const std::vector<Mount>& mounts);
inline std::string shareURLOf(const std::string& entryPath)
{
    return shareURLOf(entryPath, read());
}

} // namespace mountinfo
