#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <optional>

// Mounted local volumes (those on a block device) and their unmounting, for the USB bridge.
// Unmounting goes through udisks2 (which lets the user unmount what the desktop mounted), and
// through umount2 for volumes udisks2 does not know or when it is missing.
class LocalVolumes
{
public:
    // The disk service on the system bus, reached when first needed.
    LocalVolumes() = default;
    // bus: where the disk service is looked for.
    explicit LocalVolumes(QDBusConnection bus);
    virtual ~LocalVolumes() = default;
    // Mount points of every local volume, in mount-table order.
    virtual QStringList mountedLocalVolumes();
    // Unmounts the volume at mountPoint; false (with a reason in error) when it stays mounted.
    virtual bool unmount(const QString& mountPoint, QString* error = nullptr);

    // Parses a mount table in mountinfo form; local volumes only.
    static QStringList parseMountInfo(const QByteArray& mountInfo);

    enum class DiskServiceResult { Unmounted, Failed, NotManaged };
    // Unmounts through udisks2; NotManaged when it is missing or does not know the mount.
    DiskServiceResult unmountWithDiskService(const QString& mountPoint, QString* error);

    static LocalVolumes& shared();
    // Replaces the shared instance (tests); none restores the default.
    static void setShared(LocalVolumes* volumes);

private:
    std::optional<QDBusConnection> m_bus;
};
