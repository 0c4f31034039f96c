#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

class QDBusMessage;

// One disk as the disk events describe it. Empty texts are values the disk does not have.
struct DiskDescription {
    // Kernel name of the block device ("sdb", "sdb1").
    QString mediaBSDName;
    // Registry (sysfs) path of the block device; the USB device holding it lies above it.
    QString mediaPath;
    QString volumeName;
    // Where the volume is mounted, when it is.
    QString volumePath;
    // The whole medium, not a partition of it.
    bool whole = false;
};

// Arrival and removal of disks, and the mounts, unmounts and ejects of their volumes. Signals
// are emitted on the thread that owns the object (the main thread).
class DiskEvents : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    // Starts watching; false when the disk service is missing.
    virtual bool start() = 0;

signals:
    void diskAppeared(const DiskDescription& disk);
    void diskDisappeared(const DiskDescription& disk);
    void diskEjectApproval(const DiskDescription& disk);
    void diskMountApproval(const DiskDescription& disk);
    void diskUnmountApproval(const DiskDescription& disk);
};

// udisks2 over D-Bus. Linux has no veto on mounts and ejects: the approvals are notices, sent
// when a volume has been mounted, when an unmount job starts and when an eject job starts.
class UDisksDiskEvents : public DiskEvents
{
    Q_OBJECT
public:
    explicit UDisksDiskEvents(QDBusConnection bus = QDBusConnection::systemBus(),
                              QString sysRoot = QStringLiteral("/sys"), QObject* parent = nullptr);
    bool start() override;

private slots:
    // D-Bus signals can only be received through slots named by text.
    void onInterfacesAdded(const QDBusMessage& message);
    void onInterfacesRemoved(const QDBusMessage& message);
    void onPropertiesChanged(const QDBusMessage& message);

private:
    struct Disk {
        bool block = false;
        bool partition = false;
        QString device;
        QString label;
        QString drive;
        QStringList mountPoints;
    };
    void addInterfaces(const QString& path, const QVariantMap& interfaces, bool announce);
    void startJob(const QVariantMap& job);
    DiskDescription describe(const Disk& disk) const;
    // Only the disk service's own signals count; anyone on the bus can send one.
    bool fromService(const QDBusMessage& message);

    QDBusConnection m_bus;
    QString m_sysRoot;
    QString m_owner;
    QHash<QString, Disk> m_disks;
};

// Disk events a test sends by hand.
class FakeDiskEvents : public DiskEvents
{
    Q_OBJECT
public:
    explicit FakeDiskEvents(bool available = true, QObject* parent = nullptr)
        : DiskEvents(parent)
        , m_available(available)
    {
    }
    bool start() override { return m_available; }

private:
    bool m_available;
};
