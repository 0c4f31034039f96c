/*
 * Converts between the four boxes of the options window and the stored dictionary, using the same
 * keys both ways. The logs box stands for two keys, logs and caches, and writing sets both from
 * it.
 */
#include "LANBackupOptionRules.h"

namespace LANBackupOptionRules {

namespace {

const QString kApp = QStringLiteral("App files");
const QString kSys = QStringLiteral("Sys files");
const QString kLog = QStringLiteral("Log files");
const QString kCache = QStringLiteral("Cache files");
const QString kRecycle = QStringLiteral("Recycle bin");
const QString kDiscard = QStringLiteral("Discoard old backup");
const QString kSwap = QStringLiteral("Swap files");
const QString kSpec = QStringLiteral("Spec folder");
const QString kPaths = QStringLiteral("Spec folder paths");

// A missing key reads as 0, so a box without an entry comes out unchecked.
bool isSet(const QVariantMap& options, const QString& key)
{
    return options.value(key).toInt() != 0;
}

} // namespace

Boxes defaults()
{
    // The order is that of the fields in Boxes: log, applications, system, specific.
    return Boxes{true, true, true, false};
}

QVariantMap optionsDictionary(const Boxes& boxes, const QStringList& paths)
{
    return {{kApp, int(boxes.applications)},
            {kSys, int(boxes.system)},
            {kLog, int(boxes.log)},
            {kCache, int(boxes.log)},
            {kRecycle, 1},
            {kDiscard, 0},
            {kSwap, 1},
            {kSpec, int(boxes.specific)},
            {kPaths, paths}};
}

Boxes boxesFromDictionary(const QVariantMap& options)
{
    Boxes boxes;
    boxes.applications = isSet(options, kApp);
    boxes.system = isSet(options, kSys);
    boxes.log = isSet(options, kLog) && isSet(options, kCache);
    boxes.specific = isSet(options, kSpec);
    return boxes;
}

std::optional<QStringList> pathsFromDictionary(const QVariantMap& options)
{
    const auto it = options.constFind(kPaths);
    // No entry gives nullopt, while a stored empty list gives an empty list, so the caller can
    // tell them apart.
    if (it == options.constEnd())
        return std::nullopt;
    return it->toStringList();
}

} // namespace LANBackupOptionRules
