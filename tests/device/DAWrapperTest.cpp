#include "DAWrapper.h"

#include <gtest/gtest.h>

#include "DistributedNotificationCenter.h"
#include "MainThread.h"

namespace {

DiskDescription disk(const char* name, bool whole, const char* volume = "", const char* mountPoint = "")
{
    DiskDescription d;
    d.mediaBSDName = QString::fromLatin1(name);
    d.mediaPath = name[0] ? QStringLiteral("/sys/devices/virtual/krnx/usb9/9-1/block/") + d.mediaBSDName
                          : QString();
    d.volumeName = QString::fromLatin1(volume);
    d.volumePath = QString::fromLatin1(mountPoint);
    d.whole = whole;
    return d;
}

} // namespace

TEST(DAWrapperTest, NoDiskServiceGivesNone)
{
    EXPECT_EQ(DAWrapper::initWithDelegate(nullptr, std::make_unique<FakeDiskEvents>(false)), nullptr);
}

TEST(DAWrapperTest, PostsDiskEventsAsDistributedNotifications)
{
    auto& center = DistributedNotificationCenter::defaultCenter();
    if (!center.isConnected())
        GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    auto source = std::make_unique<FakeDiskEvents>();
    FakeDiskEvents* events = source.get();
    const auto wrapper = DAWrapper::initWithDelegate(nullptr, std::move(source));
    ASSERT_NE(wrapper, nullptr);

    QList<Notification> got;
    int owner = 0;
    center.addObserver(&owner, QString(), [&](const Notification& n) {
        if (n.name.startsWith(QLatin1String("DAWrapper")))
            got.append(n);
    });
    const DiskDescription whole = disk("sdb", true);
    const DiskDescription part = disk("sdb1", false, "PHOTOS", "/media/u/PHOTOS");
    emit events->diskAppeared(whole);
    emit events->diskAppeared(part);              // a partition: not posted
    emit events->diskMountApproval(part);
    emit events->diskUnmountApproval(part);
    emit events->diskEjectApproval(part);         // not posted
    emit events->diskDisappeared(part);           // not posted
    emit events->diskEjectApproval(whole);
    emit events->diskDisappeared(disk("", true)); // no values: no keys
    EXPECT_TRUE(MainThread::wait([&] { return got.size() >= 5; }, 5, 10000));
    center.removeObserver(&owner);

    ASSERT_EQ(got.size(), 5);
    const QString names[] = { "DAWrapperDiskAppeared", "DAWrapperDiskMountApproval",
                              "DAWrapperDiskUnmountApproval", "DAWrapperDiskEjectApproval",
                              "DAWrapperDiskDisappeared" };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(got[i].name, names[i]);
    EXPECT_EQ(got[0].userInfo,
              QVariantMap({ { "DAWrapper MediaBSDName", "sdb" },
                            { "DAWrapper MediaPath", "/sys/devices/virtual/krnx/usb9/9-1/block/sdb" } }));
    EXPECT_EQ(got[1].userInfo,
              QVariantMap({ { "DAWrapper MediaBSDName", "sdb1" },
                            { "DAWrapper MediaPath", "/sys/devices/virtual/krnx/usb9/9-1/block/sdb1" },
                            { "DAWrapper VolumeName", "PHOTOS" },
                            { "DAWrapper VolumePath", "/media/u/PHOTOS" } }));
    EXPECT_FALSE(got[2].userInfo.contains(QStringLiteral("DAWrapper VolumeName")));
    EXPECT_TRUE(got[4].userInfo.isEmpty());
}
