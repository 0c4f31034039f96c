/*
 * Checks how disk events turn into distributed notifications on a D-Bus session bus. A global test
 * environment starts a private dbus-daemon and publishes its address before any test runs. The
 * main test then emits events from a fake source owned by the wrapper, collects what comes back
 * through the notification center, and compares names and user info.
 */
#include "DAWrapper.h"

#include <QMap>
#include <gtest/gtest.h>

#include "DistributedNotificationCenter.h"
#include "MainThread.h"
#include "TestProcess.h"

namespace {

// The notifications go to a bus of this test's own: other tests on the shared session bus post
// and observe the same names.
class PrivateSessionBus : public ::testing::Environment
{
public:
    // The environment variable has to be set before the notification center first connects, which
    // holds because global environments are set up ahead of all tests. If the daemon does not
    // start or prints no address, the variable stays as it was and the test uses whatever session
    // bus is there, or skips.
    void SetUp() override
    {
        if (!m_daemon.start(QStringLiteral("dbus-daemon"),
                            { QStringLiteral("--session"), QStringLiteral("--nofork"),
                              QStringLiteral("--print-address=1") })
            || !m_daemon.waitUntil([this] { return m_daemon.output().contains('\n'); }))
            return;
        // Output is complete up to the first newline at this point, so the first line is a whole
        // address.
        const QByteArray address = m_daemon.output().split('\n').first().trimmed();
        if (address.startsWith("unix:"))
            qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    }
    void TearDown() override { m_daemon.stop(); }

private:
    TestProcess m_daemon;
};

// The variable exists so that registration runs during static initialization, before
// RUN_ALL_TESTS. GoogleTest takes ownership of the environment and deletes it.
const auto* const g_bus = ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);

// An empty name also leaves the media path empty, which gives a description without any values.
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
    // Ownership moves to the wrapper on the next line; this raw pointer keeps the fake reachable
    // for emitting and must not outlive the wrapper.
    FakeDiskEvents* events = source.get();
    const auto wrapper = DAWrapper::initWithDelegate(nullptr, std::move(source));
    ASSERT_NE(wrapper, nullptr);

    QList<Notification> got;
    int owner = 0;
    // The empty name subscribes to every notification, so the prefix check drops unrelated ones.
    // The callback writes to a local list by reference, so the observer is removed before the test
    // ends.
    center.addObserver(&owner, QString(), [&](const Notification& n) {
        if (n.name.startsWith(QLatin1String("DAWrapper")))
            got.append(n);
    });
    const DiskDescription whole = disk("sdb", true);
    const DiskDescription part = disk("sdb1", false, "PHOTOS", "/media/u/PHOTOS");
    // Eight events go out and five should be posted: three for the whole disk or the empty
    // description, and the two mount and unmount approvals for the partition.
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

    // Posts close together may arrive in any order over the bus: compare by name.
    ASSERT_EQ(got.size(), 5);
    QMap<QString, QVariantMap> byName;
    for (const Notification& n : got)
        byName.insert(n.name, n.userInfo);
    // QMap returns its keys sorted, so the expected names are in alphabetical order. Five distinct
    // keys from five notifications also prove that no name came twice.
    EXPECT_EQ(byName.keys(),
              QStringList({ "DAWrapperDiskAppeared", "DAWrapperDiskDisappeared", "DAWrapperDiskEjectApproval",
                            "DAWrapperDiskMountApproval", "DAWrapperDiskUnmountApproval" }));
    const QVariantMap wholeInfo { { "DAWrapper MediaBSDName", "sdb" },
                                  { "DAWrapper MediaPath", "/sys/devices/virtual/krnx/usb9/9-1/block/sdb" } };
    EXPECT_EQ(byName.value("DAWrapperDiskAppeared"), wholeInfo);
    EXPECT_EQ(byName.value("DAWrapperDiskEjectApproval"), wholeInfo);
    EXPECT_EQ(byName.value("DAWrapperDiskMountApproval"),
              QVariantMap({ { "DAWrapper MediaBSDName", "sdb1" },
                            { "DAWrapper MediaPath", "/sys/devices/virtual/krnx/usb9/9-1/block/sdb1" },
                            { "DAWrapper VolumeName", "PHOTOS" },
                            { "DAWrapper VolumePath", "/media/u/PHOTOS" } }));
    // Unmount approval leaves out the volume name and path although the partition has both; mount
    // approval above carries them.
    EXPECT_EQ(byName.value("DAWrapperDiskUnmountApproval"),
              QVariantMap({ { "DAWrapper MediaBSDName", "sdb1" },
                            { "DAWrapper MediaPath", "/sys/devices/virtual/krnx/usb9/9-1/block/sdb1" } }));
    EXPECT_TRUE(byName.value("DAWrapperDiskDisappeared").isEmpty());
}
