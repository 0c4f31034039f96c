/*
 * Parses a job's XML error log into a list of maps and prepares those entries for display. A log
 * path is split into share and components, the file is read from below the mount point, and the
 * parser turns the bytes into entries. The remaining functions work on these maps: they read
 * fields as numbers, drop entries without an error, sort by column and make the cell texts. Fields
 * stay strings in the map and are converted at each use, with 0 for those that are no number.
 */
#include "PictureShareLog.h"

#include "PhotoServiceParsers.h"
#include "PictureShareCommon.h"
#include "Strings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

#include <algorithm>
#include <ctime>

// Gathers one map per LOG through three callbacks for start tag, text and end tag. For <LOG
// code="0x10"><user>ann</user></LOG> the start of LOG stores code, the end of user stores "ann",
// and the end of LOG appends the map. toArray may be null, and then the result only tells whether
// the document parsed.
bool PictureShareLogParser::parseXMLData(const QByteArray& data, QVariantList* toArray)
{
    bool inLog = false, collecting = false;
    QVariantMap currentLog;
    QString currentValue;
    return walkXmlDocument(
        data,
        [&](const QXmlStreamReader& xml) {
            if (xml.qualifiedName() == QLatin1String("LOG")) {
                currentLog.clear();
                for (const QXmlStreamAttribute& a : xml.attributes())
                    currentLog.insert(a.qualifiedName().toString(), a.value().toString());
                inLog = true;
                collecting = false;
            } else if (inLog) {
                // A nested element starts the value afresh, and its end stops collecting, so an
                // element that contains others is not stored itself.
                collecting = true;
                currentValue.clear();
            }
        },
        [&](QStringView text) {
            if (collecting)
                currentValue += text;
        },
        [&](const QXmlStreamReader& xml) {
            if (xml.qualifiedName() == QLatin1String("LOG") && inLog) {
                if (toArray)
                    toArray->append(currentLog);
                inLog = collecting = false;
            } else if (inLog && collecting) {
                currentLog.insert(xml.qualifiedName().toString(), currentValue);
                collecting = false;
            }
        });
}

namespace PictureShareLog {

uint32_t codeOf(const QVariantMap& entry)
{
    QString text = entry.value(QStringLiteral("code")).toString().trimmed();
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        text = text.mid(2);
    // The text is hexadecimal even without the prefix: "0x1F" gives 31 and "10" gives 16. Text
    // that does not fit 32 bits also gives 0 and so counts as no error.
    bool ok = false;
    const uint32_t code = text.toUInt(&ok, 16);
    return ok ? code : 0;
}

int64_t dateOf(const QVariantMap& entry)
{
    bool ok = false;
    const qint64 date = entry.value(QStringLiteral("date")).toString().trimmed().toLongLong(&ok);
    return ok ? date : 0;
}

uint8_t serviceOf(const QVariantMap& entry)
{
    bool ok = false;
    const uint web = entry.value(QStringLiteral("web")).toString().trimmed().toUInt(&ok);
    return ok ? uint8_t(web) : 0;
}

// "Logs/share/job.xml" gives the share "Logs" and the components "share" and "job.xml". A trailing
// slash leaves an empty last part and is refused. On false, neither output is touched.
bool splitLogPath(const QString& path, QString* share, QStringList* inside)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    if (parts.size() < 2)
        return false;
    for (const QString& p : parts)
        if (p.isEmpty() || p == QLatin1String(".") || p == QLatin1String("..") || p.contains(QChar(0)))
            return false;
    *share = parts.first();
    *inside = parts.mid(1);
    return true;
}

bool readLogFile(const QString& mountPoint, const QStringList& inside, QByteArray* out, QString* why)
{
    // Both the root and the file are resolved to canonical paths, as the prefix comparison below
    // makes sense only when links are followed on both sides.
    const QString root = QFileInfo(mountPoint).canonicalFilePath();
    if (root.isEmpty()) {
        *why = QStringLiteral("the share is not mounted");
        return false;
    }
    const QFileInfo file(root + QLatin1Char('/') + inside.join(QLatin1Char('/')));
    const QString resolved = file.canonicalFilePath();
    if (resolved.isEmpty()) {
        *why = QStringLiteral("the log file does not exist");
        return false;
    }
    // The added slash keeps "/mnt/ab/x" from passing as part of "/mnt/a". The root "/" already
    // ends in one, and "//" would match no path.
    if (!resolved.startsWith(root == QLatin1String("/") ? root : root + QLatin1Char('/'))) {
        *why = QStringLiteral("the log file lies outside its share");
        return false;
    }
    const QFileInfo target(resolved);
    if (!target.isFile() || target.size() > kMaxLogFile) {
        *why = QStringLiteral("the log file is not a file of at most %1 bytes").arg(kMaxLogFile);
        return false;
    }
    QFile f(resolved);
    if (!f.open(QIODevice::ReadOnly)) {
        *why = f.errorString();
        return false;
    }
    *out = f.read(kMaxLogFile + 1);
    // The read asks for one byte more than the limit, so a file that grew after the size check is
    // noticed; exactly 8388608 bytes are still accepted.
    if (out->size() > kMaxLogFile) {
        out->clear();
        *why = QStringLiteral("the log file is too large");
        return false;
    }
    return true;
}

void removeEntriesWithoutError(QVariantList* entries)
{
    entries->removeIf([](const QVariant& e) { return codeOf(e.toMap()) == 0; });
}

int columnIndex(const QString& identifier)
{
    // The positions are the column numbers that compareEntries and cellText switch on; a change of
    // order here must be made there too.
    static const QStringList columns = {QStringLiteral("PSError"), QStringLiteral("PSErrUser"),
                                        QStringLiteral("PSErrFolder"), QStringLiteral("PSErrDate")};
    const qsizetype i = columns.indexOf(identifier);
    return i < 0 ? -1 : int(i);
}

int compareEntries(const QVariantMap& a, const QVariantMap& b, int column)
{
    // Compares instead of subtracting, because a difference of unsigned codes would wrap and one
    // of dates might overflow.
    auto order = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (column) {
    case 0: return order(codeOf(a), codeOf(b));
    case 1:
        return a.value(QStringLiteral("user")).toString().compare(b.value(QStringLiteral("user")).toString(),
                                                                  Qt::CaseInsensitive);
    case 2:
        return a.value(QStringLiteral("path")).toString().compare(b.value(QStringLiteral("path")).toString(),
                                                                  Qt::CaseInsensitive);
    case 3: return order(dateOf(a), dateOf(b));
    default: return 0;
    }
}

void sortEntries(QVariantList* entries, int column, bool ascending)
{
    std::stable_sort(entries->begin(), entries->end(), [column, ascending](const QVariant& x, const QVariant& y) {
        const int c = compareEntries(x.toMap(), y.toMap(), column);
        // Descending order swaps the test and does not reverse the list, so equal entries keep
        // their sequence both ways. Both tests are strict, as stable_sort requires; an unknown
        // column leaves the list as it was.
        return ascending ? c < 0 : c > 0;
    });
}

QString dateText(int64_t seconds)
{
    const time_t t = time_t(seconds);
    tm local{};
    if (!localtime_r(&t, &local))
        return {};
    const QByteArray format = Strings::text(QStringLiteral("Picture"), QStringLiteral("ERROR_NOTIFICATION_ENOTIFY_00")).toUtf8();
    char buf[128];
    // strftime returns 0 when the text does not fit the buffer, which gives an empty string.
    const size_t n = strftime(buf, sizeof buf, format.constData(), &local);
    return QString::fromUtf8(buf, qsizetype(n));
}

QString cellText(const QVariantMap& entry, int column)
{
    switch (column) {
    case 0: return PictureShareCommon::errorTitleOfStatus(codeOf(entry), serviceOf(entry));
    case 1: return entry.value(QStringLiteral("user")).toString();
    case 2: {
        const QString path = entry.value(QStringLiteral("path")).toString();
        // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole path.
        return QStringLiteral(".../") + path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    }
    case 3: return dateText(dateOf(entry));
    default: return {};
    }
}

} // namespace PictureShareLog
