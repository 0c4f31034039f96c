/*
 * Lists the mounted volumes whose source lies under /dev/ and unmounts one by its mount point.
 * Unmounting asks the disk service over D-Bus first and calls umount2 directly only when that
 * service does not manage the mount; a refusal by the service is final. Callers reach one instance
 * through shared(), which an atomic pointer can redirect to another object.
 */
#include "LocalVolumes.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFile>

#include "UDisks.h"

namespace {

std::atomic<LocalVolumes*> g_override { nullptr };

// mountinfo escapes space, tab, newline and backslash as \ooo.
QString unescapeField(const QByteArray& field)
{
    QByteArray out;
    for (int i = 0; i < field.size(); ++i) {
        // An escape needs three characters after the backslash; a shorter tail is copied as it
        // stands. For example "/media/My\040Disk" holds octal 040, which is 32, and becomes
        // "/media/My Disk".
        if (field[i] == '\\' && i + 3 < field.size()) {
            const QByteArray oct = field.mid(i + 1, 3);
            bool ok = false;
            const int v = oct.toInt(&ok, 8);
            // A value must fit one byte: "\777" would be 511, so its backslash is kept as an
            // ordinary character.
            if (ok && oct.size() == 3 && v < 256) {
                out.append(char(v));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QFile::decodeName(out);
}

} // namespace

LocalVolumes::LocalVolumes(QDBusConnection bus)
    : m_bus(std::move(bus))
{
}

QStringList LocalVolumes::parseMountInfo(const QByteArray& mountInfo)
{
    QStringList out;
    for (const QByteArray& line : mountInfo.split('\n')) {
        // id parent major:minor root mountpoint options [optional...] - fstype source superopts
        const QList<QByteArray> f = line.split(' ');
        const int dash = int(f.indexOf("-"));
        // Six fields come before the optional ones, so the dash is at index 6 at the earliest, as
        // in "36 35 8:1 / /mnt rw - ext4 /dev/sda1 rw". A line without a dash gives -1 and is
        // dropped by the same test. The source is two places after the dash.
        if (f.size() < 5 || dash < 6 || dash + 2 >= f.size())
            continue;
        if (!f[dash + 2].startsWith("/dev/"))
            continue;
        out.append(unescapeField(f[4]));
    }
    return out;
}

QStringList LocalVolumes::mountedLocalVolumes()
{
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return parseMountInfo(f.readAll());
}

LocalVolumes::DiskServiceResult LocalVolumes::unmountWithDiskService(const QString& mountPoint,
                                                                     QString* error)
{
    const QDBusConnection bus = m_bus ? *m_bus : QDBusConnection::systemBus();
    // The order matters: the interface is asked only once the bus is known to be connected and to
    // have one.
    if (!bus.isConnected() || !bus.interface()
        || !bus.interface()->isServiceRegistered(UDisks::kService).value())
        return DiskServiceResult::NotManaged;
    UDisks::registerTypes();
    const QDBusReply<UDisks::ManagedObjects> objects = bus.call(
        QDBusMessage::createMethodCall(UDisks::kService, UDisks::kRoot, UDisks::kObjectManager,
                                       QStringLiteral("GetManagedObjects")),
        QDBus::Block, 10000);
    // A failed or timed-out listing counts as not managed, so unmount() still goes on to umount2.
    if (!objects.isValid())
        return DiskServiceResult::NotManaged;
    const UDisks::ManagedObjects all = objects.value();
    for (auto it = all.begin(); it != all.end(); ++it) {
        const auto fs = it.value().constFind(UDisks::kFilesystem);
        if (fs == it.value().constEnd()
            || !UDisks::byteStringList(fs->value(QStringLiteral("MountPoints"))).contains(mountPoint))
            continue;
        QDBusMessage call = QDBusMessage::createMethodCall(UDisks::kService, it.key().path(),
                                                           UDisks::kFilesystem,
                                                           QStringLiteral("Unmount"));
        call.setArguments({ QVariantMap() });
        // Blocks the calling thread for up to 60 seconds. A time-out arrives as an error message
        // and so ends as Failed, and no later object is tried.
        const QDBusMessage reply = bus.call(call, QDBus::Block, 60000);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return DiskServiceResult::Unmounted;
        if (error)
            *error = reply.errorMessage();
        return DiskServiceResult::Failed;
    }
    return DiskServiceResult::NotManaged;
}

bool LocalVolumes::unmount(const QString& mountPoint, QString* error)
{
    switch (unmountWithDiskService(mountPoint, error)) {
    case DiskServiceResult::Unmounted:
        return true;
    case DiskServiceResult::Failed:
        return false;
    case DiskServiceResult::NotManaged:
        break;
    }
    // UMOUNT_NOFOLLOW makes the kernel refuse a mount point that is a symbolic link instead of
    // following it.
    if (::umount2(QFile::encodeName(mountPoint).constData(), UMOUNT_NOFOLLOW) == 0)
        return true;
    if (error)
        *error = QString::fromLocal8Bit(strerror(errno));
    return false;
}

LocalVolumes& LocalVolumes::shared()
{
    if (LocalVolumes* v = g_override.load())
        return *v;
    static LocalVolumes defaultVolumes;
    return defaultVolumes;
}

void LocalVolumes::setShared(LocalVolumes* volumes)
{
    // Only the pointer is kept, so the object must outlive its time as the shared instance.
    g_override = volumes;
}
