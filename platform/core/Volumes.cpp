/*
 * Finds out which volumes are mounted by combining the kernel's mount table with the entries of
 * the volumes root, and turns paths into share or file URLs from the same data. Lookups take a
 * fresh mount table each time unless a list was injected, so nothing is cached between calls.
 * Unmounting classifies the path first, then goes through the share helper, the disk service or
 * umount2, and finally tidies the volumes root. Notices come from comparing two successive scans:
 * the first connection creates the watch, its first scan is only a baseline, and later scans emit
 * the differences.
 */
#include "Volumes.h"

#include "MountInfo.h"
#include "MountedShare.h"
#include "ShareMountHelper.h"
#include "SystemPaths.h"
#include "UDisks.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QMetaMethod>
#include <QSocketNotifier>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<Volumes*> g_override{nullptr};

// An optional rather than a plain list, so that an injected empty table (nothing mounted) differs
// from no injection at all.
struct Injection {
    std::mutex mutex;
    std::optional<QList<MountEntry>> list;
};

Injection& injection()
{
    static Injection i;
    return i;
}

// The initialisers follow the field order of MountEntry, where superOptions comes before options.
// Both are strings, so swapping them would compile and silently mix up the two.
QList<MountEntry> toEntries(const std::vector<mountinfo::Mount>& mounts)
{
    QList<MountEntry> out;
    out.reserve(qsizetype(mounts.size()));
    for (const mountinfo::Mount& m : mounts)
        out.append({QFile::decodeName(m.mountPoint.c_str()), QFile::decodeName(m.fsType.c_str()),
                    QFile::decodeName(m.source.c_str()), QFile::decodeName(m.superOptions.c_str()),
                    QFile::decodeName(m.options.c_str())});
    return out;
}

std::string encoded(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

// Compares whole path components: "/mnt/a" holds "/mnt/a/x" but not "/mnt/ab". The root is handled
// apart because appending a slash to it would give "//", which no clean path starts with.
bool pathIsUnder(const QString& path, const QString& mountPoint)
{
    if (mountPoint == QLatin1String("/"))
        return path.startsWith(QLatin1Char('/'));
    return path == mountPoint || path.startsWith(mountPoint + QLatin1Char('/'));
}

// An empty host or share yields an invalid URL. The path is set in decoded mode, so a "%" in a
// share name is taken literally and not as the start of an escape.
QUrl smbURL(const QString& host, const QString& share)
{
    QUrl url;
    url.setScheme(QStringLiteral("smb"));
    url.setHost(host);
    url.setPath(QLatin1Char('/') + share, QUrl::DecodedMode);
    return url.isValid() && !host.isEmpty() && !share.isEmpty() ? url : QUrl();
}

// The URL of a mounted file system.
QUrl urlOfMount(const MountEntry& entry)
{
    if (mountinfo::isSmbType(encoded(entry.fsType))) {
        // "//host/share[/folder...]"
        if (!entry.source.startsWith(QLatin1String("//")))
            return {};
        const QStringList parts = entry.source.mid(2).split(QLatin1Char('/'));
        return parts.size() < 2 ? QUrl() : smbURL(parts.at(0), parts.at(1));
    }
    QUrl url;
    if (entry.fsType == QLatin1String("nfs") || entry.fsType == QLatin1String("nfs4")) {
        // "host:/export"
        const qsizetype colon = entry.source.indexOf(QLatin1Char(':'));
        if (colon <= 0)
            return {};
        url.setScheme(QStringLiteral("nfs"));
        url.setHost(entry.source.left(colon));
        url.setPath(entry.source.mid(colon + 1), QUrl::DecodedMode);
    } else {
        QString path = entry.mountPoint;
        if (!path.endsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        url.setScheme(QStringLiteral("file"));
        url.setHost(QStringLiteral("localhost"));
        url.setPath(path, QUrl::DecodedMode);
    }
    return url.isValid() ? url : QUrl();
}

bool isMountPoint(const QList<MountEntry>& mounts, const QString& path)
{
    for (const MountEntry& m : mounts)
        if (m.mountPoint == path)
            return true;
    return false;
}

// Links are not followed past lstat for folders: a dead share must not block the scan.
bool entryIsVolume(const QString& path, const QList<MountEntry>& mounts)
{
    const QFileInfo info(path);
    // For a link, isDir() looks at the target, so a dangling link is not a volume.
    if (info.isSymLink())
        return info.isDir();
    if (!info.isDir())
        return false;
    // Tested before the folder is listed: a mounted but empty file system still counts, and a
    // share that no longer answers is not read.
    if (isMountPoint(mounts, path))
        return true;
    return !QDir(path).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// Returns the cleaned path when it names a direct child of the volumes root, else an empty string.
// With the root "/volumes", "/volumes/disk/" gives "/volumes/disk" and "/volumes/disk/sub" gives
// nothing. The test is on the text alone; links are not resolved.
QString volumesRootEntry(const QString& path)
{
    const QString root = QDir::cleanPath(SystemPaths::volumesRoot());
    const QString clean = QDir::cleanPath(path);
    return QFileInfo(clean).path() == root ? clean : QString();
}

} // namespace

struct Volumes::Watch {
    int fd = -1;
    QSocketNotifier* mountTableNotifier = nullptr;
    QFileSystemWatcher* rootWatcher = nullptr;
    QString root;
    QStringList current;
    ~Watch()
    {
        // The notifier goes before the descriptor it listens on is closed.
        delete mountTableNotifier;
        delete rootWatcher;
        if (fd >= 0)
            ::close(fd);
    }
};

Volumes::Volumes() = default;

Volumes::Volumes(QDBusConnection bus)
    : m_bus(std::move(bus))
{
}

// Defined here, where Watch is a complete type, because the unique_ptr needs that to delete it.
Volumes::~Volumes() = default;

Volumes& Volumes::shared()
{
    if (Volumes* v = g_override.load())
        return *v;
    // Never destroyed: its notifiers must not outlive the event loop at exit.
    static Volumes* const instance = [] {
        auto* v = new Volumes;
        // The first call may come from any thread, but socket notifiers need a thread with an
        // event loop, so the instance is moved to the application's thread. Without an application
        // object it stays in the creating thread.
        if (QCoreApplication* app = QCoreApplication::instance())
            v->moveToThread(app->thread());
        return v;
    }();
    return *instance;
}

void Volumes::setShared(Volumes* volumes)
{
    // Only the pointer is stored; the caller keeps ownership and must keep the object alive while
    // it is set.
    g_override = volumes;
}

// --- the mount table

QList<MountEntry> Volumes::mountTable()
{
    {
        Injection& inj = injection();
        std::lock_guard<std::mutex> lock(inj.mutex);
        if (inj.list)
            return *inj.list;
    }
    return toEntries(mountinfo::read());
}

QList<MountEntry> Volumes::parseMountTable(const QByteArray& mountInfo)
{
    return toEntries(mountinfo::parse(std::string_view(mountInfo.constData(), size_t(mountInfo.size()))));
}

void Volumes::injectMountTable(const QList<MountEntry>& entries)
{
    Injection& inj = injection();
    std::lock_guard<std::mutex> lock(inj.mutex);
    inj.list = entries;
}

void Volumes::clearMountTableInjection()
{
    Injection& inj = injection();
    std::lock_guard<std::mutex> lock(inj.mutex);
    inj.list.reset();
}

// --- volumes

QStringList Volumes::mountedVolumes()
{
    const QDir root(SystemPaths::volumesRoot());
    // Read once, so all entries are judged against the same table.
    const QList<MountEntry> mounts = mountTable();
    QStringList out;
    for (const QString& name :
         root.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name)) {
        const QString path = root.filePath(name);
        if (entryIsVolume(path, mounts))
            out.append(path);
    }
    return out;
}

QUrl Volumes::volumeURL(const QString& path)
{
    if (path.isEmpty())
        return {};
    // Resolving links first lets a link in the volumes root lead to the file system or share
    // folder it points to. The result is empty when the path does not exist.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty())
        return {};
    // A folder share: <share folders>/<host>/<share>[/...].
    const QString shares = QFile::decodeName(mountinfo::shareFoldersRoot().c_str());
    if (!shares.isEmpty() && canonical.startsWith(shares + QLatin1Char('/'))) {
        const QStringList parts = canonical.mid(shares.size() + 1).split(QLatin1Char('/'));
        if (parts.size() >= 2)
            return smbURL(parts.at(0), parts.at(1));
    }
    const QList<MountEntry> mounts = mountTable();
    const MountEntry* best = nullptr;
    // The longest mount point holding the path wins: "/mnt/a/x" belongs to "/mnt/a" rather than
    // "/". With ">=" the later of two entries at the same mount point is taken, which is the one
    // mounted on top.
    for (const MountEntry& entry : mounts)
        if (pathIsUnder(canonical, entry.mountPoint) && (!best || entry.mountPoint.size() >= best->mountPoint.size()))
            best = &entry;
    return best ? urlOfMount(*best) : QUrl();
}

bool Volumes::urlNamesShare(const QUrl& url, const QString& shareName, const QString& ip, const QString& hostName)
{
    if (!url.isValid())
        return false;
    const QString host = url.host();
    // Empty arguments are skipped, since a URL without a host would otherwise match an empty ip or
    // hostName.
    const bool hostMatches = (!ip.isEmpty() && host.compare(ip, Qt::CaseInsensitive) == 0)
        || (!hostName.isEmpty() && host.compare(hostName, Qt::CaseInsensitive) == 0);
    if (!hostMatches)
        return false;
    QByteArray text = url.toEncoded();
    while (text.endsWith('/'))
        text.chop(1);
    const QString last = QUrl::fromPercentEncoding(text.mid(text.lastIndexOf('/') + 1));
    return mountinfo::sameShareName(last.toStdString(), shareName.toStdString());
}

// --- local disks and unmounting

QStringList Volumes::parseMountInfo(const QByteArray& mountInfo)
{
    QStringList out;
    for (const MountEntry& m : parseMountTable(mountInfo))
        if (m.source.startsWith(QLatin1String("/dev/")))
            out.append(m.mountPoint);
    return out;
}

QStringList Volumes::mountedLocalVolumes()
{
    QStringList out;
    for (const MountEntry& m : mountTable())
        if (m.source.startsWith(QLatin1String("/dev/")))
            out.append(m.mountPoint);
    return out;
}

// Looks for the object whose Filesystem interface lists mountPoint and asks it to unmount.
// NotManaged leaves error untouched and lets unmount() fall back to umount2; Failed means the
// service knew the mount and refused, so no fallback follows. Both calls block the calling thread.
Volumes::DiskServiceResult Volumes::unmountWithDiskService(const QString& mountPoint, QString* error)
{
    const QDBusConnection bus = m_bus ? *m_bus : QDBusConnection::systemBus();
    if (!bus.isConnected() || !bus.interface()
        || !bus.interface()->isServiceRegistered(UDisks::kService).value())
        return DiskServiceResult::NotManaged;
    UDisks::registerTypes();
    const QDBusReply<UDisks::ManagedObjects> objects = bus.call(
        QDBusMessage::createMethodCall(UDisks::kService, UDisks::kRoot, UDisks::kObjectManager,
                                       QStringLiteral("GetManagedObjects")),
        QDBus::Block, 10000);
    if (!objects.isValid())
        return DiskServiceResult::NotManaged;
    const UDisks::ManagedObjects all = objects.value();
    for (auto it = all.begin(); it != all.end(); ++it) {
        const auto fs = it.value().constFind(UDisks::kFilesystem);
        if (fs == it.value().constEnd()
            || !UDisks::byteStringList(fs->value(QStringLiteral("MountPoints"))).contains(mountPoint))
            continue;
        QDBusMessage call = QDBusMessage::createMethodCall(UDisks::kService, it.key().path(),
                                                           UDisks::kFilesystem, QStringLiteral("Unmount"));
        call.setArguments({QVariantMap()});
        // Waits up to 60 seconds; a timeout arrives as an error message and so counts as Failed.
        const QDBusMessage reply = bus.call(call, QDBus::Block, 60000);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return DiskServiceResult::Unmounted;
        if (error)
            *error = reply.errorMessage();
        return DiskServiceResult::Failed;
    }
    return DiskServiceResult::NotManaged;
}

bool Volumes::unmount(const QString& path, QString* error)
{
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    const QFileInfo info(path);
    // Empty unless path is a direct child of the volumes root; the helper call and the clean-up at
    // the end depend on it.
    const QString entry = volumesRootEntry(path);
    QString mountPoint = path;
    if (info.isSymLink()) {
        std::string host, share;
        // Nothing is mounted for a folder share, so removing the link is the whole job.
        if (mountinfo::folderShareOf(encoded(path), host, share)) {
            if (::unlink(QFile::encodeName(path).constData()) != 0)
                return fail(QString::fromLocal8Bit(strerror(errno)));
            return true;
        }
        // From here on the link's target is unmounted, while entry still names the link to remove
        // afterwards.
        mountPoint = info.canonicalFilePath();
        if (mountPoint.isEmpty())
            return fail(QStringLiteral("not mounted"));
    }
    // The boot volume stays.
    if (QFileInfo(mountPoint).canonicalFilePath() == QLatin1String("/"))
        return fail(QString::fromLocal8Bit(strerror(EBUSY)));
    bool smb = false;
    // There is no break, so the last entry at this mount point decides, as the topmost mount does.
    for (const MountEntry& m : mountTable())
        if (m.mountPoint == mountPoint)
            smb = mountinfo::isSmbType(encoded(m.fsType));
    if (smb && !entry.isEmpty() && !info.isSymLink() && ::geteuid() != 0) {
        // A user's shares are unmounted by the root helper that mounted them.
        std::string out;
        if (sharehelper::run({"unmount", encoded(QFileInfo(entry).fileName())}, out) != 0)
            return fail(QString::fromLocal8Bit(strerror(errno)));
        return true;
    }
    switch (unmountWithDiskService(mountPoint, error)) {
    case DiskServiceResult::Unmounted:
        break;
    case DiskServiceResult::Failed:
        return false;
    case DiskServiceResult::NotManaged:
        // mountPoint is already resolved if path was a link; the flag keeps umount2 from following
        // one that is there now.
        if (::umount2(QFile::encodeName(mountPoint).constData(), UMOUNT_NOFOLLOW) != 0)
            return fail(QString::fromLocal8Bit(strerror(errno)));
        break;
    }
    // Keep the volumes root in step: a link to what is gone, or the share's empty folder, goes.
    if (!entry.isEmpty()) {
        if (info.isSymLink())
            ::unlink(QFile::encodeName(entry).constData());
        else if (smb)
            ::rmdir(QFile::encodeName(entry).constData());
    }
    return true;
}

// --- notices

void Volumes::postNotice(Notice notice, const QString& volumePath)
{
    Volumes* v = &shared();
    // Queued, so the call returns at once and the signal is emitted later in the instance's own
    // thread.
    QMetaObject::invokeMethod(
        v,
        [v, notice, volumePath] {
            if (notice == Notice::Mounted)
                emit v->volumeMounted(volumePath);
            else
                emit v->volumeUnmounted(volumePath);
        },
        Qt::QueuedConnection);
}

void Volumes::connectNotify(const QMetaMethod& signal)
{
    if (signal != QMetaMethod::fromSignal(&Volumes::volumeMounted)
        && signal != QMetaMethod::fromSignal(&Volumes::volumeUnmounted))
        return;
    // This runs in the thread that connects, but the watcher and notifier must be created in the
    // object's own thread. When queued, the baseline is taken only once that call runs.
    if (thread() == QThread::currentThread())
        startWatching();
    else
        QMetaObject::invokeMethod(this, &Volumes::startWatching, Qt::QueuedConnection);
}

void Volumes::disconnectNotify(const QMetaMethod& signal)
{
    // An invalid signal means that everything was disconnected at once, so it must pass this
    // filter.
    if (signal.isValid() && signal != QMetaMethod::fromSignal(&Volumes::volumeMounted)
        && signal != QMetaMethod::fromSignal(&Volumes::volumeUnmounted))
        return;
    // Later: the disconnect may come from a slot of a notice, while the watch is in use.
    QMetaObject::invokeMethod(this, &Volumes::stopWatchingWhenUnused, Qt::QueuedConnection);
}

void Volumes::startWatching()
{
    if (!m_watch) {
        m_watch = std::make_unique<Watch>();
        m_watch->rootWatcher = new QFileSystemWatcher;
        connect(m_watch->rootWatcher, &QFileSystemWatcher::directoryChanged, this, &Volumes::rescan);
    }
    rescan();
}

void Volumes::stopWatchingWhenUnused()
{
    // Checked when the queued call runs, as something may have connected again since the
    // disconnect.
    if (!isSignalConnected(QMetaMethod::fromSignal(&Volumes::volumeMounted))
        && !isSignalConnected(QMetaMethod::fromSignal(&Volumes::volumeUnmounted)))
        m_watch.reset();
}

void Volumes::rescan()
{
    if (!m_watch)
        return;
    Watch& w = *m_watch;
    const QString root = SystemPaths::volumesRoot();
    // The volumes root is watched, or its parent until it exists.
    if (!w.rootWatcher->directories().contains(root)) {
        if (!w.rootWatcher->directories().isEmpty())
            w.rootWatcher->removePaths(w.rootWatcher->directories());
        if (!w.rootWatcher->addPath(root))
            w.rootWatcher->addPath(QFileInfo(root).path());
    }
    if (root != w.root) {
        // A fresh start (tests give each case its own volumes root): no notices.
        delete std::exchange(w.mountTableNotifier, nullptr);
        if (w.fd >= 0)
            ::close(w.fd);
        // The kernel marks the mount table with POLLPRI whenever a mount comes or goes.
        w.fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (w.fd >= 0) {
            w.mountTableNotifier = new QSocketNotifier(w.fd, QSocketNotifier::Exception);
            connect(w.mountTableNotifier, &QSocketNotifier::activated, this, &Volumes::rescan);
        }
        w.root = root;
        w.current = mountedVolumes();
        return;
    }
    const QStringList now = mountedVolumes();
    // The new list is stored before any signal is emitted, so a scan started from within a slot
    // does not report the same changes again.
    const QStringList before = std::exchange(w.current, now);
    // Going from {a, b} to {b, c} reports a as unmounted, then c as mounted. Only paths are
    // compared, so a volume replaced at the same path between two scans gives no notice.
    for (const QString& path : before)
        if (!now.contains(path))
            emit volumeUnmounted(path);
    for (const QString& path : now)
        if (!before.contains(path))
            emit volumeMounted(path);
}
