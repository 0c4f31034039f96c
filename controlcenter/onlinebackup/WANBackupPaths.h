#pragma once

#include "ServerObject.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

// Where an online backup job's folder is, as the appliance stores it, and the wizard's and
// editors' twelve-hour time controls.
namespace WANBackupPaths {

// "smb://host/share/folder/" gives "share/folder/", the form the appliance keeps. A path that is
// not such a network path (a stored, already share-relative one) comes back unchanged.
QString getPathToSetFromFullPath(const QString& path);

// The appliance serving the mounted share that holds the local path: the share's host matched
// against each appliance's dotted address and host name, without regard to case. None for a
// local folder or an unknown host.
std::optional<ServerObject> findServerFromPath(const QString& localPath, const QList<ServerObject>& servers);

// The names of the appliance's shares that are mounted here (by address or host name, without
// regard to case), in the volumes' order: what the folder outlines list under the appliance.
QStringList mountedSharesOf(const ServerObject& server);

// The time controls: hour list "01"-"12", minute list "00"/"30", "AM"/"PM".
struct TimeIndices {
    int hour = 11; // "12"
    int minute = 0;
    int ampm = 0;
    bool operator==(const TimeIndices&) const = default;
};
// Hour (0-23) of the controls: (index+1) mod 12, plus 12 for PM.
uint8_t hourFromIndices(const TimeIndices& t);
uint8_t minuteFromIndices(const TimeIndices& t);
// The controls showing hour:minute; a minute that is not 30 shows as "00".
TimeIndices indicesFromTime(uint8_t hour, uint8_t minute);
// "02:30 PM".
QString timeText(uint8_t hour, uint8_t minute);
// Hour and minute of a text made by timeText; false when it is not one.
bool parseTimeText(const QString& text, uint8_t* hour, uint8_t* minute);

} // namespace WANBackupPaths
