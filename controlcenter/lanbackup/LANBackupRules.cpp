#include "LANBackupRules.h"

#include "QNCommon.h"
#include "QNVolumeInfo.h"
#include "Strings.h"

namespace LANBackupRules {

QString text(const char* key)
{
    return Strings::text(QStringLiteral("Lanbackup"), QLatin1String(key));
}

QString lastBackupText(const QVariantMap& status)
{
    const QString last = status.value(QStringLiteral("Last Backup")).toString();
    if (status.isEmpty() || !status.contains(QStringLiteral("Last Backup")))
        return text("LANBACKUP_STATUS_NONE");
    const int code = status.value(QStringLiteral("Last Backup Error")).toInt();
    const QString other = text("LANBACKUP_STATUS_OTHER");
    switch (code) {
    case 0:
    case 1:
    case 124:
    case 125:
        return last;
    case 2:
    case 127:
        return Strings::format(other, {text("LANBACKUP_STATUS_DISCONNECT")});
    case 3:
    case 113:
    case 117:
        return Strings::format(other, {text("LANBACKUP_OTHER_LOWDISK")});
    case 104:
        return Strings::format(other, {text("LANBACKUP_OTHER_ABORT")});
    default:
        return Strings::format(other,
                               {Strings::format(text("LANBACKUP_OTHER_FAILED"), {code})});
    }
}

NextBackup nextBackupInfo(const NextBackupInput& in)
{
    const QString none = text("LANBACKUP_STATUS_NONE");
    if (!in.hasBinding || !in.backupEnabled)
        return {none, true};
    if (in.backupRunning)
        return {text("LANBACKUP_STATUS_NOW"), true};
    if (in.destination) {
        if (in.destination->status() == 1)
            return {in.nextBackup.isEmpty() ? none : in.nextBackup, true};
        return {text("LANBACKUP_STATUS_CONNECT"), false};
    }
    if (in.firstBackupToLocal)
        return {none, true};
    if (!in.nextBackup.isEmpty())
        return {text("LANBACKUP_STATUS_CONNECT"), false};
    return {none, true};
}

StartupState startupState(int schedulerState)
{
    switch (schedulerState) {
    case 4: // backing up
    case 6: // merging
        return {true, false};
    case -1: // no answer
    case 7:  // unreachable
        return {false, true};
    default:
        return {false, false};
    }
}

bool isShownBkupActivity(bool destinationChosen, bool showSwitch, bool hasBinding,
                         bool backupEnabled, bool backupRunning)
{
    return destinationChosen && showSwitch && hasBinding && backupEnabled && backupRunning;
}

QString spaceText(const QNVolumeInfo& volume, bool strictlyOne)
{
    const bool available = strictlyOne ? volume.status() == 1 : volume.status() != 0;
    if (available)
        return Strings::format(text("LANBACKUP_SPACE"),
                               {QNCommon::stringWithUnit(volume.volumeSize() - volume.usedSize()),
                                QNCommon::stringWithUnit(volume.volumeSize())});
    return Strings::format(text("LANBACKUP_SPACE_UNMOUNTED"),
                           {QNCommon::stringWithUnit(volume.volumeSize())});
}

QString truncateTail(const QString& in, const std::function<double(const QString&)>& width,
                     double right, double margin, double blank, bool* shortened)
{
    QString out = in;
    bool cut = false;
    int step = 3;
    while (width(out) + margin > right - blank && out.size() > step) {
        out.chop(step);
        cut = true;
        step = 1;
    }
    if (shortened)
        *shortened = cut;
    return cut ? out + QStringLiteral("...") : out;
}

} // namespace LANBackupRules
