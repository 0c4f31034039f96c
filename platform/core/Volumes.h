#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

// One mounted file system of the kernel's mount table.
struct MountEntry {
    QString mountPoint;
    QString fsType;
    QString source;
    // The file system's own options ("rw,...,uid=1000,..."); an SMB mount names its owner here.
    QString superOptions = {};
    // The mount's own options ("rw,nosuid,..."); a read-only mount says "ro" here.
    QString options = {};
};

// The mounted volumes: the volumes root's entries (links to, or mounts at, their mount points,
// the folder-share links of OMBREL_SHARE_FOLDERS among them), the volume URL of a path, where an
// appliance's share is mounted, unmounting, and notices when a volume comes or goes.
//
// The lookups are static and callable from any thread. The notices come from the shared
// instance on the main thread; connecting to either signal starts watching the mount table and
// the volumes root, and watching stops when nothing is connected any more.
class Volumes : public QObject
{
    Q_OBJECT
public:
    // Unmounting asks the disk service on the system bus, reached when first needed.
    Volumes();
    // bus: where the disk service is looked for.
    explicit Volumes(QDBusConnection bus);
    ~Volumes() override;

    static Volumes& shared();
    // Replaces the shared instance (tests); none restores the default.
    static void setShared(Volumes* volumes);

    // --- the mount table
    // Mounted file systems, in the kernel's order (/proc/self/mountinfo), or the injected list.
    static QList<MountEntry> mountTable();
    // Parses mountinfo text; malformed lines are skipped.
    static QList<MountEntry> parseMountTable(const QByteArray& mountInfo);
    static void injectMountTable(const QList<MountEntry>& entries);
    static void clearMountTableInjection();

    // --- volumes
    // Paths of the volumes root's entries that are volumes, sorted by name: links to existing
    // folders, and folders that are mount points or not empty (mount.cifs's folder is empty
    // until the share is mounted on it).
    static QStringList mountedVolumes();
    // The URL of the volume holding path: "smb://host/share" for a share (mounted with
    // mount.cifs, or a folder share), "nfs://host/export", else "file://localhost/<mount point>/";
    // invalid when the path does not exist.
    static QUrl volumeURL(const QString& path);
    // Whether a volume's URL is a share of the appliance at ip or hostName named shareName:
    // host compared ignoring case, the decoded last URL component as the share's server compares
    // names (mountinfo::sameShareName).
    static bool urlNamesShare(const QUrl& url, const QString& shareName, const QString& ip,
                              const QString& hostName);

    // --- local disks and unmounting
    // Mount points of every file system on a block device, in mount-table order.
    virtual QStringList mountedLocalVolumes();
    // Mount points of the block-device file systems in mountinfo text.
    static QStringList parseMountInfo(const QByteArray& mountInfo);
    // Unmounts the volume at path (a volumes-root entry or a mount point): a folder share's link
    // is removed; a disk goes through the disk service, else umount2. False, with a reason in
    // error, when it stays mounted.
    virtual bool unmount(const QString& path, QString* error = nullptr);

    enum class DiskServiceResult { Unmounted, Failed, NotManaged };
    // Unmounts through udisks2; NotManaged when it is missing or does not know the mount.
    DiskServiceResult unmountWithDiskService(const QString& mountPoint, QString* error);

    // Test seam: the shared instance sends this notice as if the volume had come or gone.
    enum class Notice { Mounted, Unmounted };
    static void postNotice(Notice notice, const QString& volumePath);

signals:
    // volumePath: the volume's path in the volumes root.
    void volumeMounted(const QString& volumePath);
    void volumeUnmounted(const QString& volumePath);

protected:
    void connectNotify(const QMetaMethod& signal) override;
    void disconnectNotify(const QMetaMethod& signal) override;

private:
    void startWatching();
    void stopWatchingWhenUnused();
    void rescan();

    struct Watch;
    std::unique_ptr<Watch> m_watch;
    std::optional<QDBusConnection> m_bus;
};
