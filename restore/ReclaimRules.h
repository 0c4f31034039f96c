#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <optional>

// The restore wizard's rules that need no window: row building, this computer's sets, texts.
namespace ReclaimRules {

// Keys of one backup row.
inline const QString kMacId = QStringLiteral("DiskInfo of Mac ID");
inline const QString kVersion = QStringLiteral("DiskInfo from VerList");
inline const QString kDisk = QStringLiteral("DiskInfo of Disk");
inline const QString kVolume = QStringLiteral("DiskInfo of Volume");

// One row per disk of non-zero size in each set's newest version, in set and disk order.
QVariantList rowsForSets(const QVariantList& sets);
// The rows whose Mac ID is one of macIds, in row order.
QVariantList findMyBackupSet(const QVariantList& rows, const QStringList& macIds);
// This computer's set names: the MAC of every non-loopback interface, "%02X-%02X-...".
QStringList thisMacIds();

// This computer's sets (macIds) on the disk at diskPath that this user may not open: a set
// written on a local disk is root's alone. Their folder names, in macIds order.
QStringList unreadableSets(const QString& diskPath, const QStringList& macIds);

// "N GB", "N MB", "N KB" or "N B"; each threshold exclusive, the division truncating.
QString toByteFromatWith64bit(int64_t bytes);
// Minutes shown for t seconds (half minutes round up), or nullopt below one minute.
std::optional<uint64_t> remainMinutes(uint64_t seconds);
// path less its first n components, "/" being the first of an absolute path
// ("/Volumes/Data/Restored", 2 gives "Data/Restored").
QString pathLessComponents(const QString& path, int n);
// A file's path as the user knows it inside what is restored: path less the target folder
// ("<target>/Users/joe/notes.txt" gives "Users/joe/notes.txt"); "" for a path outside it.
QString pathInside(const QString& path, const QString& target);
// The volume that holds path: its entry of volumesRoot, else the first three components.
QString ownVolume(const QString& path, const QString& volumesRoot);
// Free bytes of the file system holding path, as an unsigned count; nullopt when unknown.
std::optional<uint64_t> freeSpace(const QString& path);
bool hasEnoughFreeSpace(const QString& target, int64_t needed);

} // namespace ReclaimRules
