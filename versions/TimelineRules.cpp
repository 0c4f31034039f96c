/*
 * Chooses the item to browse, words sizes and dates, sorts version dictionaries and derives paths
 * from a version folder. The functions keep no state between calls, and QNSort() changes only the
 * list and the row index it is given. restoreRootOf() and sourceOf() start from the same version
 * folder: one cuts it back to the catalogue's place, the other extends it to the stored item.
 */
#include "TimelineRules.h"

#include "DateText.h"
#include "SystemPaths.h"

namespace TimelineRules {

std::optional<QString> filePathFromArguments(const QStringList& arguments)
{
    if (arguments.isEmpty())
        return SystemPaths::volumesRoot() + QStringLiteral("/Data/Ombrel");
    const QString& path = arguments.first();
    if (path.toUtf8().size() > kMaxPathBytes)
        return std::nullopt;
    return path;
}

QString toByteFromatWith64bit(int64_t bytes)
{
    const long long n = bytes;
    // Thresholds are exclusive: 1024 gives "1024 B" and 1025 gives "1.00 KB". Negative numbers
    // fall through to bytes.
    if (n > 1073741824LL)
        return QString::asprintf("%.2f GB", double(n) / 1073741824.0);
    if (n > 1048576LL)
        return QString::asprintf("%.2f MB", double(n) / 1048576.0);
    if (n > 1024LL)
        return QString::asprintf("%.2f KB", double(n) / 1024.0);
    return QString::asprintf("%lld B", n);
}

QString modifiedTimeText(time_t t)
{
    return DateText::dateTime(t);
}

void QNSort(QVariantList& versions, const QString& key, int order, int* selected)
{
    const int n = int(versions.size());
    if (n < 2)
        return;
    // A version without the key, or with text that is no number, counts as 0.
    auto value = [&](int i) { return versions[i].toMap().value(key).toLongLong(); };
    auto outOfOrder = [&](int i) {
        return order == 1 ? value(i) > value(i + 1) : value(i) < value(i + 1);
    };
    auto swap = [&](int i) {
        versions.swapItemsAt(i, i + 1);
        if (selected && *selected == i)
            *selected = i + 1;
        else if (selected && *selected == i + 1)
            *selected = i;
    };
    int b = 0;
    int e = n - 1;
    // Only rows b to e may still be out of order. Ascending, 3, 1, 2 becomes 1, 2, 3 in the
    // forward pass with its last swap at row 1, so e shrinks to 1; the backward pass swaps nothing
    // and ends the sort.
    while (b < e) {
        int c = b;
        for (int i = b; i < e; ++i) {
            if (outOfOrder(i)) {
                swap(i);
                c = i;
            }
        }
        // Also true when the only swap was at b: the rows after it are then already in order.
        if (c == b)
            break;
        e = c;
        int last = e;
        for (int i = e - 1; i >= b; --i) {
            if (outOfOrder(i)) {
                swap(i);
                last = i + 1;
            }
        }
        if (last == e)
            break;
        b = last;
    }
}

QString restoreRootOf(const QString& versionFolder)
{
    const QString marker = QStringLiteral("/Local Backup");
    int at = -1;
    for (int from = 0; (from = versionFolder.indexOf(marker, from)) >= 0; from += marker.size()) {
        const int end = from + marker.size();
        // Takes the first whole component: "/V/Local Backup 2/Local Backup/M" skips the longer
        // name and gives "/V/Local Backup 2/".
        if (end == versionFolder.size() || versionFolder.at(end) == QLatin1Char('/')) {
            at = from;
            break;
        }
    }
    return at < 0 ? QString() : versionFolder.left(at + 1);
}

QString sourceOf(const QString& versionFolder, const QString& offsetPath)
{
    // Slashes at the joint are stripped from both sides, so "/V/M/v/" and "/Data/a" give
    // "/V/M/v/Data/a".
    QString folder = versionFolder;
    while (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    QString rest = offsetPath;
    while (rest.startsWith(QLatin1Char('/')))
        rest.remove(0, 1);
    return folder + QLatin1Char('/') + rest;
}

} // namespace TimelineRules
