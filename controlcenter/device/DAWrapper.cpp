/*
 * Forwards disk events from a DiskEvents source as distributed notifications. initWithDelegate
 * picks the source and hands out a wrapper only once loadDiskArbitration has started it and
 * connected its signals. From then on each signal runs one callback, which builds a key-value map
 * with userInfo and posts it under the matching name. The callbacks return nothing, so the
 * approval events are announced here but not answered.
 */
#include "DAWrapper.h"

#include "DistributedNotificationCenter.h"

namespace {

void post(const char* name, const QVariantMap& userInfo)
{
    DistributedNotificationCenter::defaultCenter().post(QString::fromLatin1(name), userInfo);
}

} // namespace

std::unique_ptr<DAWrapper> DAWrapper::initWithDelegate(QObject* delegate,
                                                       std::unique_ptr<DiskEvents> events)
{
    if (!events)
        events = std::make_unique<UDisksDiskEvents>();
    // The constructor is private, so std::make_unique cannot reach it. When loading fails, the
    // unique_ptr destroys the wrapper together with its event source.
    std::unique_ptr<DAWrapper> wrapper(new DAWrapper(delegate, std::move(events)));
    if (!wrapper->loadDiskArbitration())
        return nullptr;
    return wrapper;
}

DAWrapper::DAWrapper(QObject* delegate, std::unique_ptr<DiskEvents> events)
    : _bundle(std::move(events))
    , _delegate(delegate)
{
}

DAWrapper::~DAWrapper() = default;

bool DAWrapper::loadDiskArbitration()
{
    // Nothing is connected unless the source starts. Since initWithDelegate already calls this,
    // another successful call would connect the signals again and post every notification twice.
    if (!_bundle || !_bundle->start())
        return false;
    connect(_bundle.get(), &DiskEvents::diskAppeared, this, &DAWrapper::DiskArbDiskAppearedCallback);
    connect(_bundle.get(), &DiskEvents::diskDisappeared, this, &DAWrapper::DiskArbDiskDisappearedCallback);
    connect(_bundle.get(), &DiskEvents::diskEjectApproval, this, &DAWrapper::DiskArbDiskEjectApprovalCallback);
    connect(_bundle.get(), &DiskEvents::diskMountApproval, this, &DAWrapper::DiskArbDiskMountApprovalCallback);
    connect(_bundle.get(), &DiskEvents::diskUnmountApproval, this, &DAWrapper::DiskArbDiskUnmountApprovalCallback);
    return true;
}

// Empty values are left out, so observers must test for a key before relying on it. withVolume
// also gates the two volume keys: without it they are absent even if the disk has a name and path.
QVariantMap DAWrapper::userInfo(const DiskDescription& disk, bool withVolume)
{
    QVariantMap info;
    if (!disk.mediaBSDName.isEmpty())
        info.insert(QString::fromLatin1(kMediaBSDName), disk.mediaBSDName);
    if (!disk.mediaPath.isEmpty())
        info.insert(QString::fromLatin1(kMediaPath), disk.mediaPath);
    if (withVolume && !disk.volumeName.isEmpty())
        info.insert(QString::fromLatin1(kVolumeName), disk.volumeName);
    if (withVolume && !disk.volumePath.isEmpty())
        info.insert(QString::fromLatin1(kVolumePath), disk.volumePath);
    return info;
}

void DAWrapper::DiskArbDiskAppearedCallback(const DiskDescription& disk)
{
    // Partitions are dropped here, so a disk with two partitions leads to one notification, not
    // three. The disappearance and eject callbacks filter the same way.
    if (disk.whole)
        post(kDiskAppeared, userInfo(disk, false));
}

void DAWrapper::DiskArbDiskDisappearedCallback(const DiskDescription& disk)
{
    if (disk.whole)
        post(kDiskDisappeared, userInfo(disk, false));
}

void DAWrapper::DiskArbDiskEjectApprovalCallback(const DiskDescription& disk)
{
    if (disk.whole)
        post(kDiskEjectApproval, userInfo(disk, false));
}

void DAWrapper::DiskArbDiskMountApprovalCallback(const DiskDescription& disk)
{
    // There is no whole-disk test because a volume often sits on a partition, and this is the one
    // notification that carries the volume name and path.
    post(kDiskMountApproval, userInfo(disk, true));
}

void DAWrapper::DiskArbDiskUnmountApprovalCallback(const DiskDescription& disk)
{
    // Partitions pass here too, but without volume keys, so observers have to identify the disk by
    // its BSD name or media path.
    post(kDiskUnmountApproval, userInfo(disk, false));
}
