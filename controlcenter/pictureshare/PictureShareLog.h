#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>

// Reader of a job's error log: every `LOG` element is one entry holding its attributes and the
// text of each element inside it (a child's text replaces an attribute of the same name).
class PictureShareLogParser
{
public:
    // Whether the document parsed. A document type declaration is refused; entries read before
    // a fault in the document stay in toArray.
    bool parseXMLData(const QByteArray& data, QVariantList* toArray);
};

// Reading a job's error log from the share the appliance keeps it on.
namespace PictureShareLog {

constexpr qint64 kMaxLogFile = 8 * 1024 * 1024;

// An entry's "code": hexadecimal with or without "0x"; 0 for none or text that is no number.
uint32_t codeOf(const QVariantMap& entry);
// An entry's "date" (seconds since 1970) and "web" (service type) as numbers; 0 when absent.
int64_t dateOf(const QVariantMap& entry);
uint8_t serviceOf(const QVariantMap& entry);

// Splits the appliance's log path into the share name and the components inside it. False for
// an absolute path, a missing share or file, or an empty, "." or ".." component.
bool splitLogPath(const QString& path, QString* share, QStringList* inside);
// Reads the log file below the share's mount point. The resolved file (links followed) must
// lie inside the mount point, be a regular file and stay under kMaxLogFile. *why says what
// failed (no secret is involved).
bool readLogFile(const QString& mountPoint, const QStringList& inside, QByteArray* out, QString* why);
// Drops the entries without an error code, in place.
void removeEntriesWithoutError(QVariantList* entries);

// Error-list columns by their identifiers ("PSError", "PSErrUser", "PSErrFolder",
// "PSErrDate"; any other compares equal).
int columnIndex(const QString& identifier);
// The error list's order: codes by their hexadecimal value, dates as numbers, user and folder as
// text ignoring case. Negative, 0 or positive.
int compareEntries(const QVariantMap& a, const QVariantMap& b, int column);
// Stable sort of the entries by a column, ascending or descending.
void sortEntries(QVariantList* entries, int column, bool ascending);

// An error's date in local time, through the strings table's date format.
QString dateText(int64_t seconds);
// The error list's cell of an entry: the error title (without user), the user, ".../" and the
// file's last path component, the date; empty for any other column.
QString cellText(const QVariantMap& entry, int column);

} // namespace PictureShareLog
