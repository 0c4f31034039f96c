#pragma once

#include <QString>

#include <cstdint>

// The first backup on an appliance disk attached to this computer: the marker that lets the tab
// recognise the disk once it is mounted here, and the restore wizard copied onto backup volumes.
namespace FirstBackupDisk {

// "%02x%02x%02x%02x%02x%02x.plist" of the six bytes of mac.
QString markerFileName(const uint8_t* mac);

// Writes the marker for this computer (mac) at the root of the mounted share, naming the
// appliance by host name and the share. False when it could not be written.
bool writeMarker(const QString& sharePath, const uint8_t* mac, const QString& hostName,
                 const QString& share);

// Whether the volume mounted at mountPath carries this computer's marker naming hostName and
// share (host names compare without regard to case).
bool hasMatchingMarker(const QString& mountPath, const uint8_t* mac, const QString& hostName,
                       const QString& share);

// "file://localhost/<path>/" of a volume mounted at mountPath, without percent escapes.
QString localVolumeURL(const QString& mountPath);

// Copies the bundle sourceBundle as "Reclaim.app" into restoreFolder (a path of one or more
// components below volumePath) unless an equal or newer version is there already. Links found
// on the volume are removed, never followed; the copy is made beside the target and renamed into
// place, so a failed copy leaves the old one. True when a current copy is there afterwards.
bool copyReclaim(const QString& volumePath, const QString& restoreFolder,
                 const QString& sourceBundle);

} // namespace FirstBackupDisk
