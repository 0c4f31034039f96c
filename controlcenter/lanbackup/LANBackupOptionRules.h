#pragma once

#include <QStringList>
#include <QVariantMap>

#include <optional>

// The options window's boxes and the binding's options dictionary, both ways.
namespace LANBackupOptionRules {

// A checked box leaves that data out of the backups.
struct Boxes
{
    bool log = false; // logs and caches share one box
    bool applications = false;
    bool system = false;
    bool specific = false;
};

// What a fresh installation stores: logs, applications and system left out, no folders.
Boxes defaults();

// The dictionary stored on OK; the recycle bin and swap files always left out, old backups
// never discarded without asking.
QVariantMap optionsDictionary(const Boxes& boxes, const QStringList& paths);

// The boxes of a stored dictionary; the logs box is checked only when logs and caches both are.
Boxes boxesFromDictionary(const QVariantMap& options);
// The confirmed folders of a stored dictionary, when it holds the list.
std::optional<QStringList> pathsFromDictionary(const QVariantMap& options);

} // namespace LANBackupOptionRules
