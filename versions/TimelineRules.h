#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>

#include <cstdint>
#include <ctime>
#include <optional>

// The version browser's rules that need no window: its argument, texts and the sort of the
// version list.
namespace TimelineRules {

// The item's path takes at most this many bytes (UTF-8) on the command line.
constexpr int kMaxPathBytes = 1023;

// Keys of the history and version dictionaries.
inline const QString kFileName = QStringLiteral("File Name");
inline const QString kOffsetPath = QStringLiteral("File Offset Path");
inline const QString kNamePath = QStringLiteral("File Name Path");
inline const QString kIsFolder = QStringLiteral("File Or Folder");
inline const QString kVersions = QStringLiteral("File Version Datas");
inline const QString kModTime = QStringLiteral("Modfied Time");
inline const QString kModTimeValue = QStringLiteral("Modfied Time Value");
inline const QString kSize = QStringLiteral("File Size");
inline const QString kNasPath = QStringLiteral("Nas Path Of File");
inline const QString kVolumeName = QStringLiteral("Volume Name Of File");

// The item to browse from the program's arguments (the program name left out): the first
// argument, or "<volumes root>/Data/Ombrel" with none. A path longer than kMaxPathBytes names
// nothing (nullopt): cut, it could name another item.
std::optional<QString> filePathFromArguments(const QStringList& arguments);

// "%.2f GB", "%.2f MB", "%.2f KB" above each (exclusive) threshold, else "%lld B".
QString toByteFromatWith64bit(int64_t bytes);
// The date and time in local time, as the locale writes them (DateText).
QString modifiedTimeText(time_t t);

// Sorts versions in place by key (a number), ascending when order is 1, descending when 0,
// with a two-way bubble sort that never swaps equal values (so the order is stable). selected,
// when given, is a row index that follows its version through the swaps (-1 for none).
void QNSort(QVariantList& versions, const QString& key, int order, int* selected = nullptr);

// Where the catalogue of a stored copy's backup set lives for a restore from it: the version
// folder's path up to "Local Backup" ("/V/Backup/Macs/Local Backup/M/v" gives "/V/Backup/Macs/").
// Empty when the path holds no "Local Backup" component.
QString restoreRootOf(const QString& versionFolder);

// The stored copy of an item in one version: the version folder joined with the item's
// volume-relative path.
QString sourceOf(const QString& versionFolder, const QString& offsetPath);

} // namespace TimelineRules
