/*
 * Turns backup status, schedule and share data into the texts and yes/no answers of the backup
 * tab, keeping no state between calls. For one destination, lastBackupTextFor() builds a reduced
 * status map and passes it to lastBackupText(), which picks the wording by code and turns to
 * failureReason() when the status gives no reason of its own. Whether a status or version belongs
 * to a destination is decided by comparing their URLs.
 */
#include "LANBackupRules.h"

#include "DestinationURL.h"

#include "OS_ShareMounter.h"
#include "QNCommon.h"
#include "QNVolumeInfo.h"
#include "Strings.h"

#include <QUrl>

namespace LANBackupRules {

QString text(const char* key)
{
    return Strings::text(QStringLiteral("Lanbackup"), QLatin1String(key));
}

// Codes that share a text are grouped. A number without a case is put into the general failure
// text, so 5 gives that text with 5 in it.
QString failureReason(int code)
{
    switch (code) {
    case 0:
        return text("LANBACKUP_OTHER_NOTHING");
    case 2:
    case 127:
        return text("LANBACKUP_STATUS_DISCONNECT");
    case 3:
    case 113:
    case 117:
        return text("LANBACKUP_OTHER_LOWDISK");
    case 104:
        return text("LANBACKUP_OTHER_ABORT");
    default:
        return Strings::format(text("LANBACKUP_OTHER_FAILED"), {code});
    }
}

QString lastBackupText(const QVariantMap& status)
{
    // Without the check for the key, a missing code would read as 0 and be worded as a failure.
    if (status.isEmpty() || !status.contains(QStringLiteral("Last Backup Error")))
        return text("LANBACKUP_STATUS_NONE");
    // The date is the last good backup's; the code the last run's.
    const QString last = status.value(QStringLiteral("Last Backup")).toString();
    const int code = status.value(QStringLiteral("Last Backup Error")).toInt();
    switch (code) {
    case 1:
    case 124:
        return last.isEmpty() ? text("LANBACKUP_STATUS_NONE") : last;
    case 125:
        return last.isEmpty() ? text("LANBACKUP_STATUS_NONE")
                              : Strings::format(text("LANBACKUP_STATUS_ERRORS"), {last});
    case 104:
        // Someone asked the run to stop: not a failure.
        return last.isEmpty() ? text("LANBACKUP_STATUS_STOPPED")
                              : Strings::format(text("LANBACKUP_STATUS_LASTSTOPPED"), {last});
    default: {
        // The daemon's own words, when it said why, say more than the code.
        const QString reason = status.value(QStringLiteral("Last Backup Reason")).toString();
        const QString why = reason.isEmpty() ? failureReason(code) : reason;
        if (last.isEmpty())
            return Strings::format(text("LANBACKUP_STATUS_OTHER"), {why});
        return Strings::format(text("LANBACKUP_STATUS_LASTGOOD"), {last, why});
    }
    }
}

namespace {

// Whether the version at versionURL lies in the destination at destinationURL.
bool versionLiesIn(const QString& versionURL, const QString& destinationURL)
{
    const auto plain = [](const QString& url) {
        QString out = QUrl::fromPercentEncoding(url.toUtf8());
        while (out.endsWith(QLatin1Char('/')))
            out.chop(1);
        return out;
    };
    // Both sides are decoded and lose their trailing slashes, then one slash is added so that only
    // whole folder names match. The destination "a/Back%20up/" becomes "a/Back up/", which fits
    // "a/Back up/v1" but not "a/Back up2/v1".
    return plain(versionURL).startsWith(plain(destinationURL) + QLatin1Char('/'), Qt::CaseInsensitive);
}

} // namespace

bool statusBelongsTo(const QVariantMap& status, const QString& destinationURL)
{
    const QString version = status.value(QStringLiteral("Last Backup path")).toString();
    // When either side is unknown the status counts as belonging, so it is not hidden for lack of
    // a path.
    if (version.isEmpty() || version == QLatin1String("0") || destinationURL.isEmpty())
        return true;
    return versionLiesIn(version, destinationURL);
}

QString lastBackupTextFor(const QVariantMap& status, const QVariantList* versions,
                          const QString& destinationURL, bool lastRunWentThere)
{
    const bool statusThere = statusBelongsTo(status, destinationURL);
    QString good;
    if (versions) {
        // There is no break, so the last matching entry of the list wins. A list without a match
        // leaves the date empty, even if the status has one.
        for (const QVariant& v : *versions) {
            const QVariantMap version = v.toMap();
            if (version.value(QStringLiteral("Detail Bkup Status")).toInt() != 0 &&
                versionLiesIn(version.value(QStringLiteral("Detail Bkup Path")).toString(), destinationURL))
                good = version.value(QStringLiteral("Detail LBkup Date")).toString();
        }
    } else if (statusThere) {
        good = status.value(QStringLiteral("Last Backup")).toString();
    }
    // Starts from 1, which lastBackupText() shows as the bare date or, without a date, as
    // LANBACKUP_STATUS_NONE; so a run that went elsewhere adds no error text.
    QVariantMap shown{{QStringLiteral("Last Backup Error"), 1}};
    if (lastRunWentThere && status.contains(QStringLiteral("Last Backup Error"))) {
        const int code = status.value(QStringLiteral("Last Backup Error")).toInt();
        // Errors of a run whose version lies elsewhere are not this destination's.
        shown.insert(QStringLiteral("Last Backup Error"), code == 125 && !statusThere ? 1 : code);
        if (status.contains(QStringLiteral("Last Backup Reason")))
            shown.insert(QStringLiteral("Last Backup Reason"), status.value(QStringLiteral("Last Backup Reason")));
    }
    if (!good.isEmpty())
        shown.insert(QStringLiteral("Last Backup"), good);
    return lastBackupText(shown);
}

bool isDestinationShare(const QString& destinationURL, const QNVolumeInfo& volume)
{
    const DestinationURL::Parts url = DestinationURL::parse(destinationURL);
    if (!DestinationURL::isShareScheme(url.scheme) || url.host.isEmpty() || url.components.isEmpty())
        return false;
    const QString& share = url.components.first();
    // Only the first path component is compared, so a destination in a subfolder of the share
    // still matches. The host may be given by name or by IP address.
    return !share.isEmpty() && share.compare(volume.sharedPath(), Qt::CaseInsensitive) == 0 &&
           (url.host.compare(volume.serverHostName(), Qt::CaseInsensitive) == 0 ||
            url.host.compare(volume.serverIpAddressString(), Qt::CaseInsensitive) == 0);
}

// The first test that holds decides, so a running backup hides the state of the destination. The
// second value is false only with the connect text.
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
    // The two flags are never set together; a state without a case, such as 0, sets neither.
    switch (schedulerState) {
    case 4: // backing up
    case 6: // merging
        return {true, false};
    case -1: // no answer
    case 7:  // unreachable
    case 8:  // another program holds the daemon's port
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

bool isUsableShareName(const QString& share)
{
    return sharemount::validShareName(share.toStdString());
}

QString unusableNameText()
{
    return text("LANBACKUP_NAME_UNUSABLE");
}

bool canChoose(const QNVolumeInfo& volume)
{
    return volume.status() == 1 && isUsableShareName(volume.sharedPath());
}

QString spaceText(const QNVolumeInfo& volume, bool strictlyOne)
{
    // A status of 2 counts as available here unless strictlyOne is set, while canChoose() accepts
    // 1 alone.
    const bool available = strictlyOne ? volume.status() == 1 : volume.status() != 0;
    if (available)
        return Strings::format(text("LANBACKUP_SPACE"),
                               {QNCommon::stringWithUnit(volume.volumeSize() - volume.usedSize()),
                                QNCommon::stringWithUnit(volume.volumeSize())});
    return Strings::format(text("LANBACKUP_SPACE_UNMOUNTED"),
                           {QNCommon::stringWithUnit(volume.volumeSize())});
}

// Cuts 3 characters first, then 1 at a time, until the rest plus margin fits. Ten characters, each
// 10 wide, with right 190, margin 100 and blank 0 make 200, so 3 go; 170 fits, and the result is 7
// characters and the dots. The dots are not measured, so margin has to leave room for them. A text
// of 3 characters or fewer is never cut, and a longer one keeps at least 1.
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
