#pragma once

#include <QObject>
#include <QVariantMap>
#include <memory>

#include "DiskEvents.h"

// Turns the platform's disk events into distributed notifications, which the virtual-drive
// workflow observes. Created once on the main thread; the events arrive there.
class DAWrapper : public QObject
{
    Q_OBJECT
public:
    static constexpr const char* kDiskAppeared = "DAWrapperDiskAppeared";
    static constexpr const char* kDiskDisappeared = "DAWrapperDiskDisappeared";
    static constexpr const char* kDiskEjectApproval = "DAWrapperDiskEjectApproval";
    static constexpr const char* kDiskMountApproval = "DAWrapperDiskMountApproval";
    static constexpr const char* kDiskUnmountApproval = "DAWrapperDiskUnmountApproval";
    static constexpr const char* kMediaBSDName = "DAWrapper MediaBSDName";
    static constexpr const char* kMediaPath = "DAWrapper MediaPath";
    static constexpr const char* kVolumeName = "DAWrapper VolumeName";
    // Where the volume was mounted; volumes are not all below the volumes root here.
    static constexpr const char* kVolumePath = "DAWrapper VolumePath";

    // The bridge, or none when the disk service is missing (the caller goes on without disk
    // notifications). events: the source to use; none takes udisks2 on the system bus.
    static std::unique_ptr<DAWrapper> initWithDelegate(QObject* delegate,
                                                       std::unique_ptr<DiskEvents> events = nullptr);
    ~DAWrapper() override;

    // The object given at creation; kept, never called.
    QObject* delegate() const { return _delegate; }

    // Binds the disk events; false when they cannot be had.
    bool loadDiskArbitration();

    // The userInfo of a notification: each key only when the disk has its value.
    static QVariantMap userInfo(const DiskDescription& disk, bool withVolume);

private:
    DAWrapper(QObject* delegate, std::unique_ptr<DiskEvents> events);

    void DiskArbDiskAppearedCallback(const DiskDescription& disk);
    void DiskArbDiskDisappearedCallback(const DiskDescription& disk);
    void DiskArbDiskEjectApprovalCallback(const DiskDescription& disk);
    void DiskArbDiskMountApprovalCallback(const DiskDescription& disk);
    void DiskArbDiskUnmountApprovalCallback(const DiskDescription& disk);

    std::unique_ptr<DiskEvents> _bundle;
    QObject* _delegate;
};
