#pragma once

#include <QString>

#include <cstdint>

// The first backup on an appliance disk attached to this computer: the marker that lets the tab
// recognise the disk once it is mounted here, and the restore wizard copied onto backup volumes.
namespace FirstBackupDisk {

// "%02x%02x%02x%02x%02x%02x.plist" of the six bytes of mac.
QString markerFileName(const uint8_t* mac);

// A fresh random one-time token (32 lower-case hexadecimal digits) for one first-backup flow.
QString newMarkerToken();
// The token of the flow under way, kept in the user's own state folder (tokenPath) in a file
// only its owner (root, or the user who runs the control center) may read or write; a file of
// another owner, or one others may read, holds no token. remember: false when it could not be
// kept. forget removes it: a token is good for one disk.
// "$XDG_STATE_HOME/ombrel/FirstBackupToken" (default "~/.local/state/..."), in a folder of 0700.
QString tokenPath();
bool rememberToken(const QString& token);
QString rememberedToken();
void forgetToken();

// Writes the marker for this computer (mac) at the root of the mounted share, naming the
// appliance by host name and the share, with a digest keyed by the flow's token (never the token
// itself: anyone on the network may read the share). False when it could not be written.
bool writeMarker(const QString& sharePath, const uint8_t* mac, const QString& hostName,
                 const QString& share, const QString& token);

// Whether the volume mounted at mountPath carries this computer's marker naming hostName and
// share (host names compare without regard to case) and holding the digest keyed by token, which
// must not be empty.
bool hasMatchingMarker(const QString& mountPath, const uint8_t* mac, const QString& hostName,
                       const QString& share, const QString& token);

// The destination URL of the volume mounted at mountPath, with a trailing "/", as the storage
// layer makes it ("file://localhost/<path>/", only "%" escaped); "" for a path it cannot name.
QString localVolumeURL(const QString& mountPath);

// Whether the bundles at a and b hold the same entries (names, kinds, link targets) and the same
// bytes in every file, compared by SHA-256 digests. Links are compared, never followed.
bool sameBundle(const QString& a, const QString& b);

// Copies the bundle sourceBundle as "Reclaim.app" into restoreFolder (a path of one or more
// components below volumePath) unless a copy with exactly the same content is there already:
// anyone who can write the volume could have put another program there, whatever its version.
// Links found on the volume are removed, never followed; the copy is made beside the target and
// renamed into place, so a failed copy leaves the old one. True when a current copy is there
// afterwards.
bool copyReclaim(const QString& volumePath, const QString& restoreFolder,
                 const QString& sourceBundle);

} // namespace FirstBackupDisk
