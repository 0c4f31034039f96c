/*
 * Maps backup folders to appliances and schedule hours to the wizard's controls. The server lookup
 * and the share listing both turn a local path into a URL through QNCommon and compare its host
 * with an appliance's address and name, so they recognise an appliance by the same rule. The time
 * functions all pass through TimeIndices, which keeps list positions rather than clock values.
 * parseTimeText reverses timeText by going through those same indices.
 */
#include "WANBackupPaths.h"

#include "QNCommon.h"
#include "Volumes.h"

#include <QRegularExpression>

namespace WANBackupPaths {

QString getPathToSetFromFullPath(const QString& path)
{
    static const QLatin1String scheme("smb://");
    if (!path.startsWith(scheme, Qt::CaseInsensitive))
        return path;
    const qsizetype hostEnd = path.indexOf(QLatin1Char('/'), scheme.size());
    if (hostEnd < 0)
        return {};
    return path.mid(hostEnd + 1);
}

std::optional<ServerObject> findServerFromPath(const QString& localPath, const QList<ServerObject>& servers)
{
    const QUrl url = QNCommon::getURLFromFileSystemPath(localPath);
    // A local volume has a file URL; only a share names its appliance.
    if (!url.isValid() || url.scheme() == QLatin1String("file"))
        return std::nullopt;
    const QString host = url.host();
    if (host.isEmpty())
        return std::nullopt;
    for (const ServerObject& s : servers) {
        if (host.compare(s.ipAddressString(), Qt::CaseInsensitive) == 0
            || (!s.hostName().isEmpty() && host.compare(s.hostName(), Qt::CaseInsensitive) == 0))
            return s;
    }
    return std::nullopt;
}

QStringList mountedSharesOf(const ServerObject& server)
{
    QStringList shares;
    for (const QString& path : Volumes::mountedVolumes()) {
        const QUrl url = QNCommon::getURLFromFileSystemPath(path);
        if (url.scheme() != QLatin1String("smb"))
            continue;
        const QString host = url.host();
        // The host is not checked for emptiness here, so the empty-name guard keeps a URL without
        // a host from matching an appliance without a name.
        const bool ours = host.compare(server.ipAddressString(), Qt::CaseInsensitive) == 0
            || (!server.hostName().isEmpty() && host.compare(server.hostName(), Qt::CaseInsensitive) == 0);
        // Takes the last non-empty path component, so "/photos" and "/photos/" both give "photos".
        const QString share = url.path().section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
        if (ours && !share.isEmpty() && !shares.contains(share, Qt::CaseInsensitive))
            shares << share;
    }
    return shares;
}

uint8_t hourFromIndices(const TimeIndices& t)
{
    // Index 11 is "12", which wraps to 0: 12 AM gives 0 and 12 PM gives 12. Index 1 with PM gives
    // 2 + 12 = 14.
    return uint8_t((t.hour + 1) % 12 + (t.ampm == 1 ? 12 : 0));
}

uint8_t minuteFromIndices(const TimeIndices& t) { return t.minute == 1 ? 30 : 0; }

TimeIndices indicesFromTime(uint8_t hour, uint8_t minute)
{
    TimeIndices t;
    const int h12 = hour % 12;
    // Hours 0 and 12 both leave 0 and go to index 11; hour 14 leaves 2 and goes to index 1.
    t.hour = h12 == 0 ? 11 : h12 - 1;
    t.minute = minute == 30 ? 1 : 0;
    t.ampm = hour >= 12 ? 1 : 0;
    return t;
}

QString timeText(uint8_t hour, uint8_t minute)
{
    const TimeIndices t = indicesFromTime(hour, minute);
    return QString::asprintf("%02d:%02d %s", t.hour + 1, minuteFromIndices(t), t.ampm ? "PM" : "AM");
}

bool parseTimeText(const QString& text, uint8_t* hour, uint8_t* minute)
{
    // The pattern admits just the labels the lists can show, so the captures below need no range
    // checks. On a mismatch the outputs are left untouched.
    static const QRegularExpression form(QStringLiteral("^(0[1-9]|1[0-2]):(00|30) (AM|PM)$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return false;
    TimeIndices t;
    t.hour = m.captured(1).toInt() - 1;
    t.minute = m.captured(2) == QLatin1String("30") ? 1 : 0;
    t.ampm = m.captured(3) == QLatin1String("PM") ? 1 : 0;
    *hour = hourFromIndices(t);
    *minute = minuteFromIndices(t);
    return true;
}

} // namespace WANBackupPaths
