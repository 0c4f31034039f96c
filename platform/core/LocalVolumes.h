#pragma once

#include <QString>
#include <QStringList>

// Mounted local volumes (those on a block device) and their unmounting, for the USB bridge.
class LocalVolumes
{
public:
    virtual ~LocalVolumes() = default;
    // Mount points of every local volume, in mount-table order.
    virtual QStringList mountedLocalVolumes();
    // Unmounts the volume at mountPoint; false (with a reason in error) when it stays mounted.
    virtual bool unmount(const QString& mountPoint, QString* error = nullptr);

    // Parses a mount table in mountinfo form; local volumes only.
    static QStringList parseMountInfo(const QByteArray& mountInfo);

    static LocalVolumes& shared();
    // Replaces the shared instance (tests); none restores the default.
    static void setShared(LocalVolumes* volumes);
};
