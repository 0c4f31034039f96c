/*
 * Turns the backup sets read from a disk into rows to choose from and supplies the checks and
 * texts around a restore. Sets become rows through rowsForSets, and findMyBackupSet then keeps
 * those whose id is among thisMacIds. The other functions stand alone: they format sizes and
 * times, take paths apart and ask the file system about access and free space. Nothing is kept
 * between calls.
 */
#include "ReclaimRules.h"

#include "NetInterfaces.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace ReclaimRules {

QVariantList rowsForSets(const QVariantList& sets)
{
    QVariantList rows;
    for (const QVariant& s : sets) {
        const QVariantMap set = s.toMap();
        const QVariantList versions = set.value(QStringLiteral("Ver details")).toList();
        if (versions.isEmpty())
            continue;
        // The last version is taken as the newest, so the list must come oldest first.
        const QVariantMap newest = versions.last().toMap();
        for (const QVariant& d : newest.value(QStringLiteral("Detail Disks Info")).toList()) {
            const QVariantMap disk = d.toMap();
            // A disk without a size entry reads as 0 and is skipped as well. A newest version with
            // one 500 GB disk and one of size 0 gives one row.
            if (disk.value(QStringLiteral("Detail Disk Size")).toLongLong() == 0)
                continue;
            rows.append(QVariantMap{{kMacId, set.value(QStringLiteral("Mac ID"))},
                                    {kVersion, newest},
                                    {kDisk, disk},
                                    {kVolume, set.value(QStringLiteral("Volume Name"))}});
        }
    }
    return rows;
}

QVariantList findMyBackupSet(const QVariantList& rows, const QStringList& macIds)
{
    QVariantList mine;
    // The comparison is exact, so macIds must be written as thisMacIds does: upper-case hex with
    // hyphens.
    for (const QVariant& r : rows)
        if (macIds.contains(r.toMap().value(kMacId).toString()))
            mine.append(r);
    return mine;
}

QStringList thisMacIds()
{
    QStringList ids;
    for (const NetInterface& i : NetInterfaces::list()) {
        if (i.loopback || i.mac.size() != 6)
            continue;
        // Unsigned, because a byte such as 0xFE in a signed char would print as FFFFFFFE.
        const auto* b = reinterpret_cast<const unsigned char*>(i.mac.constData());
        const QString id = QString::asprintf("%02X-%02X-%02X-%02X-%02X-%02X", b[0], b[1], b[2],
                                             b[3], b[4], b[5]);
        // Several interfaces can share one address, as a bridge and its port do.
        if (!ids.contains(id))
            ids.append(id);
    }
    return ids;
}

QStringList unreadableSets(const QString& diskPath, const QStringList& macIds)
{
    QStringList denied;
    for (const QString& id : macIds) {
        const QByteArray folder = QFile::encodeName(diskPath + QStringLiteral("/Local Backup/") + id);
        // Opening the folder is the test itself. A set that does not exist fails with another
        // error and is not reported as denied.
        const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
        else if (errno == EACCES || errno == EPERM)
            denied.append(id);
    }
    return denied;
}

QString toByteFromatWith64bit(int64_t bytes)
{
    const long long n = bytes;
    // The limits are exclusive and the shift rounds down: 1024 gives "1024 B", 1025 gives "1 KB",
    // and 2147483647 gives "1 GB".
    if (n > 1073741824LL)
        return QString::asprintf("%lld GB", n >> 30);
    if (n > 1048576LL)
        return QString::asprintf("%lld MB", n >> 20);
    if (n > 1024LL)
        return QString::asprintf("%lld KB", n >> 10);
    return QString::asprintf("%lld B", n);
}

std::optional<uint64_t> remainMinutes(uint64_t seconds)
{
    if (seconds < 60)
        return std::nullopt;
    // Rounds to the nearest minute, since the second term is 1 from 30 seconds on: 89 gives 1, 90
    // gives 2.
    return seconds / 60 + (seconds % 60) / 30;
}

QString pathLessComponents(const QString& path, int n)
{
    QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // An absolute path's first component is the root "/" itself.
    if (path.startsWith(QLatin1Char('/')))
        parts.prepend(QStringLiteral("/"));
    if (parts.size() <= n)
        return {};
    // "/Volumes/Disk/a" with n = 2 drops "/" and "Volumes" and gives "Disk/a".
    return parts.mid(n).join(QLatin1Char('/'));
}

QString pathInside(const QString& path, const QString& target)
{
    QString base = target;
    while (base.size() > 1 && base.endsWith(QLatin1Char('/')))
        base.chop(1);
    // The added slash keeps "/a/bc" from counting as inside "/a/b". The target itself also gives
    // an empty result.
    if (!path.startsWith(base + QLatin1Char('/')))
        return {};
    return path.mid(base.size() + 1);
}

QString ownVolume(const QString& path, const QString& volumesRoot)
{
    const QString prefix = volumesRoot + QLatin1Char('/');
    if (path.startsWith(prefix)) {
        const QString rest = path.mid(prefix.size());
        return prefix + rest.section(QLatin1Char('/'), 0, 0, QString::SectionSkipEmpty);
    }
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Outside volumesRoot the first three components stand for the volume: "/media/user/Disk/x"
    // gives "/media/user/Disk". A shorter path comes back whole.
    return QLatin1Char('/') + parts.mid(0, 3).join(QLatin1Char('/'));
}

std::optional<uint64_t> freeSpace(const QString& path)
{
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    // f_bavail leaves out the blocks reserved for root, and it counts in units of f_frsize. Both
    // are widened first: 2000000 blocks of 4096 bytes would overflow 32 bits.
    return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
}

bool hasEnoughFreeSpace(const QString& target, int64_t needed)
{
    const auto free = freeSpace(target);
    // When the free space cannot be read, the answer is no.
    return free && *free >= uint64_t(needed);
}

} // namespace ReclaimRules
