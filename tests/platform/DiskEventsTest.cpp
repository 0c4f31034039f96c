/*
 * Plays a udisks2 daemon on the session bus and checks that its D-Bus traffic turns into disk
 * events and unmount results. FakeUDisks answers method calls on its own thread while the test
 * thread fills its object table, so one mutex guards the state both touch. The fixture lays out a
 * small sysfs tree for the media paths, and a test claims the service name with startService once
 * its objects are in place. Event handlers append to got, which signal watches, so each message
 * has had its effect before the next one is sent.
 */
#include "DiskEvents.h"
#include "Volumes.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <mutex>

#include "MainThread.h"

namespace {

using InterfaceMap = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, InterfaceMap>;

const QString kService = QStringLiteral("org.freedesktop.UDisks2");
const QString kRoot = QStringLiteral("/org/freedesktop/UDisks2");

// A stand-in udisks2 daemon on its own bus connection, answering on its own thread.
class FakeUDisks : public QDBusVirtualObject
{
public:
    // The test's thread sets these; the service's thread reads them.
    void add(const QString& path, const InterfaceMap& interfaces)
    {
        std::lock_guard<std::mutex> lock(mutex);
        objects.insert(QDBusObjectPath(path), interfaces);
    }
    void refuseUnmount(const QString& path)
    {
        // Holds one path at a time: a later call replaces the earlier one, and only an Unmount on
        // exactly this path gets the error.
        std::lock_guard<std::mutex> lock(mutex);
        refuseUnmountOf = path;
    }

    void reset()
    {
        // The service outlives each test, so a refused path or recorded unmounts would otherwise
        // show up in the next one.
        std::lock_guard<std::mutex> lock(mutex);
        objects.clear();
        refuseUnmountOf.clear();
        unmounted.clear();
    }
    // Pure virtual in the base class, so it has to exist; the replies below do not depend on it.
    QString introspect(const QString&) const override { return {}; }
    // The method name alone picks the answer; interface and arguments are not looked at. Returning
    // false makes QtDBus send the caller an error.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (message.member() == QLatin1String("GetManagedObjects")) {
            connection.send(message.createReply(QVariant::fromValue(objects)));
            return true;
        }
        if (message.member() == QLatin1String("Unmount")) {
            // Recorded before the reply goes out, so a caller that has its answer finds the path
            // in the list, and a refused attempt is listed as well.
            unmounted.append(message.path());
            connection.send(message.path() == refuseUnmountOf
                                ? message.createErrorReply(QStringLiteral("org.freedesktop.UDisks2.Error.DeviceBusy"),
                                                           QStringLiteral("target is busy"))
                                : message.createReply());
            return true;
        }
        return false;
    }
    // Hands out a copy made under the lock, since the service's thread may append at any time.
    QStringList unmountedPaths()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return unmounted;
    }

private:
    std::mutex mutex;
    ManagedObjects objects;
    QString refuseUnmountOf;
    QStringList unmounted;
};

// The fake daemon lives for the whole run, on its own thread and bus connection: QtDBus keeps
// part of an object registration until the connection goes, so each test only takes and gives
// up the service name.
struct FakeUDisksHost {
    FakeUDisks service;
    QThread thread;
    // A named connection apart from QDBusConnection::sessionBus(), so calls and signals cross the
    // bus as they would between two processes.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-udisks"));

    static FakeUDisksHost& instance()
    {
        static FakeUDisksHost* host = [] {
            auto* h = new FakeUDisksHost;
            // Calls are delivered in the thread the object lives in. Living on its own thread, the
            // service can answer while the test's thread blocks on a call.
            h->service.moveToThread(&h->thread);
            h->thread.start();
            // SubPath sends calls for paths below the root here too, so one object plays all the
            // block devices.
            h->bus.registerVirtualObject(kRoot, &h->service, QDBusConnection::SubPath);
            return h;
        }();
        return *host;
    }
};

// Builds the interfaces one block device exports. A whole disk has Block alone; a partition also
// gets Partition and Filesystem, the latter with an empty list of mount points, so it starts out
// unmounted.
InterfaceMap block(const char* device, const char* drive, bool partition, const char* label = "")
{
    InterfaceMap m;
    m.insert(QStringLiteral("org.freedesktop.UDisks2.Block"),
             { { "Device", QByteArray(device) + '\0' },
               { "IdLabel", QString::fromLatin1(label) },
               { "Drive", QVariant::fromValue(QDBusObjectPath(QString::fromLatin1(drive))) } });
    if (partition) {
        m.insert(QStringLiteral("org.freedesktop.UDisks2.Partition"), { { "Number", 1u } });
        m.insert(QStringLiteral("org.freedesktop.UDisks2.Filesystem"),
                 { { "MountPoints", QVariant::fromValue(QByteArrayList()) } });
    }
    return m;
}

class DiskEventsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "no session bus (run under dbus-run-session)";
        // QtDBus cannot marshal these nested maps until they are registered, so this comes before
        // any message.
        qDBusRegisterMetaType<InterfaceMap>();
        qDBusRegisterMetaType<ManagedObjects>();
        qDBusRegisterMetaType<QByteArrayList>();
        // The kernel names lead to the device tree as in sysfs.
        const QString media = sys.path() + "/devices/virtual/krnx/usb9/9-1/host6/block/sdb";
        QDir().mkpath(media + "/sdb1");
        QDir().mkpath(sys.path() + "/class/block");
        QFile::link(media, sys.path() + "/class/block/sdb");
        QFile::link(media + "/sdb1", sys.path() + "/class/block/sdb1");
        // Resolves links in the temporary directory's own path too, so that it can equal the path
        // the events report.
        mediaPath = QFileInfo(media).canonicalFilePath();
        service.reset();
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp and for tests that did not claim the name,
        // hence the flag. Giving the name up lets the next test begin without a service.
        if (serviceUp)
            serviceBus.unregisterService(kService);
    }
    void startService()
    {
        ASSERT_TRUE(serviceBus.isConnected());
        ASSERT_TRUE(serviceBus.registerService(kService));
        serviceUp = true;
    }
    // Sends one signal and waits until it has caused one more event.
    void signal(const QString& path, const QString& interface, const QString& name, const QVariantList& args)
    {
        // Counted before the send, so an event that comes at once is not missed. A signal that
        // yields no event fails here, by name, after 10000 ms.
        const qsizetype before = got.size();
        QDBusMessage m = QDBusMessage::createSignal(path, interface, name);
        m.setArguments(args);
        ASSERT_TRUE(serviceBus.send(m));
        EXPECT_TRUE(MainThread::wait([&] { return got.size() > before; }, 5, 10000)) << name.toStdString();
    }
    static QVariant path(const char* p) { return QVariant::fromValue(QDBusObjectPath(QString::fromLatin1(p))); }

    QTemporaryDir sys;
    QString mediaPath;
    FakeUDisks& service = FakeUDisksHost::instance().service;
    // Copies of a QDBusConnection share one connection, so the name and the signals belong to the
    // connection the service is registered on.
    QDBusConnection serviceBus = FakeUDisksHost::instance().bus;
    bool serviceUp = false;
    QStringList got;
};

} // namespace

TEST_F(DiskEventsTest, MissingServiceGivesNoEvents)
{
    // The name has not been claimed here, so start finds no daemon and answers false.
    UDisksDiskEvents events(QDBusConnection::sessionBus(), sys.path());
    EXPECT_FALSE(events.start());
}

TEST_F(DiskEventsTest, TurnsUDisksChangesIntoDiskEvents)
{
    // sda is there before start and sits on another drive. No event for it may turn up in the
    // expected list, not even when the Acme drive is ejected.
    service.add(QStringLiteral("/org/freedesktop/UDisks2/block_devices/sda"),
                block("/dev/sda", "/org/freedesktop/UDisks2/drives/Local", false));
    startService();
    UDisksDiskEvents events(QDBusConnection::sessionBus(), sys.path());
    ASSERT_TRUE(events.start());

    QList<DiskDescription> disks;
    // Makes a slot for one kind of event. The kind and disk name go into got and the full
    // description into disks, at the same index, so the checks below can pair them.
    auto record = [&](const char* what) {
        // what is captured by value because record's parameter is gone by the time an event
        // arrives; the other captures live as long as the test body.
        return [&, what](const DiskDescription& d) {
            got.append(QString::fromLatin1(what) + QLatin1Char(' ') + d.mediaBSDName);
            disks.append(d);
        };
    };
    QObject::connect(&events, &DiskEvents::diskAppeared, record("appeared"));
    QObject::connect(&events, &DiskEvents::diskDisappeared, record("disappeared"));
    QObject::connect(&events, &DiskEvents::diskEjectApproval, record("eject"));
    QObject::connect(&events, &DiskEvents::diskMountApproval, record("mount"));
    QObject::connect(&events, &DiskEvents::diskUnmountApproval, record("unmount"));

    const QString manager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
    const char* drive = "/org/freedesktop/UDisks2/drives/Acme";
    signal(kRoot, manager, "InterfacesAdded",
           { path("/org/freedesktop/UDisks2/block_devices/sdb"), QVariant::fromValue(block("/dev/sdb", drive, false)) });
    signal(kRoot, manager, "InterfacesAdded",
           { path("/org/freedesktop/UDisks2/block_devices/sdb1"),
             QVariant::fromValue(block("/dev/sdb1", drive, true, "PHOTOS")) });
    // Going from no mount points to one is what gives the mount event. disks[2] then joins the
    // label sent when sdb1 was added with the path sent here.
    signal("/org/freedesktop/UDisks2/block_devices/sdb1", "org.freedesktop.DBus.Properties", "PropertiesChanged",
           { QStringLiteral("org.freedesktop.UDisks2.Filesystem"),
             QVariantMap { { "MountPoints", QVariant::fromValue(QByteArrayList { QByteArray("/media/u/PHOTOS") + '\0' }) } },
             QStringList() });
    // udisks2 shows a running operation as a job object. Operation tells which approval to raise,
    // and Objects ties the job to the disk, here the block device itself.
    InterfaceMap unmountJob;
    unmountJob.insert(QStringLiteral("org.freedesktop.UDisks2.Job"),
                      { { "Operation", QStringLiteral("filesystem-unmount") },
                        { "Objects", QVariant::fromValue(QList<QDBusObjectPath> {
                                         QDBusObjectPath(QStringLiteral("/org/freedesktop/UDisks2/block_devices/sdb1")) }) } });
    signal(kRoot, manager, "InterfacesAdded", { path("/org/freedesktop/UDisks2/jobs/1"), QVariant::fromValue(unmountJob) });
    // An eject job names the drive and not a block device, so the whole disk on that drive has to
    // be looked up: sdb is reported, not sdb1, which shares the drive.
    InterfaceMap ejectJob;
    ejectJob.insert(QStringLiteral("org.freedesktop.UDisks2.Job"),
                    { { "Operation", QStringLiteral("drive-eject") },
                      { "Objects", QVariant::fromValue(QList<QDBusObjectPath> { QDBusObjectPath(QString::fromLatin1(drive)) }) } });
    signal(kRoot, manager, "InterfacesAdded", { path("/org/freedesktop/UDisks2/jobs/2"), QVariant::fromValue(ejectJob) });
    signal(kRoot, manager, "InterfacesRemoved",
           { path("/org/freedesktop/UDisks2/block_devices/sdb1"),
             QStringList { "org.freedesktop.UDisks2.Block", "org.freedesktop.UDisks2.Partition" } });
    signal(kRoot, manager, "InterfacesRemoved",
           { path("/org/freedesktop/UDisks2/block_devices/sdb"), QStringList { "org.freedesktop.UDisks2.Block" } });

    const QStringList expected { "appeared sdb", "appeared sdb1", "mount sdb1", "unmount sdb1",
                                 "eject sdb", "disappeared sdb1", "disappeared sdb" };
    EXPECT_EQ(got, expected);
    ASSERT_EQ(disks.size(), expected.size());
    EXPECT_TRUE(disks[0].whole);
    // The expected paths lie in the device tree, so the links in class/block must have been
    // followed.
    EXPECT_EQ(disks[0].mediaPath, mediaPath);
    EXPECT_FALSE(disks[1].whole);
    EXPECT_EQ(disks[1].mediaPath, mediaPath + "/sdb1");
    EXPECT_EQ(disks[2].volumeName, QStringLiteral("PHOTOS"));
    EXPECT_EQ(disks[2].volumePath, QStringLiteral("/media/u/PHOTOS"));
}

TEST_F(DiskEventsTest, UnmountsThroughTheDiskService)
{
    InterfaceMap data = block("/dev/sdc1", "/org/freedesktop/UDisks2/drives/Acme", true);
    // block gives a partition no mount points, so the list is overwritten here, before add stores
    // its copy of the map.
    data[QStringLiteral("org.freedesktop.UDisks2.Filesystem")][QStringLiteral("MountPoints")]
        = QVariant::fromValue(QByteArrayList { QByteArray("/media/u/DATA") + '\0' });
    service.add(QStringLiteral("/org/freedesktop/UDisks2/block_devices/sdc1"), data);
    InterfaceMap busy = block("/dev/sdc2", "/org/freedesktop/UDisks2/drives/Acme", true);
    busy[QStringLiteral("org.freedesktop.UDisks2.Filesystem")][QStringLiteral("MountPoints")]
        = QVariant::fromValue(QByteArrayList { QByteArray("/media/u/BUSY") + '\0' });
    service.add(QStringLiteral("/org/freedesktop/UDisks2/block_devices/sdc2"), busy);
    service.refuseUnmount(QStringLiteral("/org/freedesktop/UDisks2/block_devices/sdc2"));

    Volumes volumes(QDBusConnection::sessionBus());
    QString error;
    // Without the service nothing is managed by it.
    EXPECT_EQ(volumes.unmountWithDiskService(QStringLiteral("/media/u/DATA"), &error),
              Volumes::DiskServiceResult::NotManaged);
    startService();
    // The same Volumes object has just answered NotManaged, so it has to look for the service
    // again and not hold on to that result.
    EXPECT_EQ(volumes.unmountWithDiskService(QStringLiteral("/media/u/DATA"), &error),
              Volumes::DiskServiceResult::Unmounted);
    EXPECT_EQ(volumes.unmountWithDiskService(QStringLiteral("/media/u/BUSY"), &error),
              Volumes::DiskServiceResult::Failed);
    EXPECT_EQ(error, QStringLiteral("target is busy"));
    EXPECT_FALSE(volumes.unmount(QStringLiteral("/media/u/BUSY")));
    EXPECT_EQ(volumes.unmountWithDiskService(QStringLiteral("/media/u/OTHER"), &error),
              Volumes::DiskServiceResult::NotManaged);
    // sdc2 stands twice, once from unmountWithDiskService and once from unmount, which asks the
    // service as well. sdc1 stands once because the first call found no service, and OTHER matched
    // no mount point, so no Unmount was sent for it.
    EXPECT_EQ(service.unmountedPaths(),
              QStringList({ "/org/freedesktop/UDisks2/block_devices/sdc1", "/org/freedesktop/UDisks2/block_devices/sdc2",
                            "/org/freedesktop/UDisks2/block_devices/sdc2" }));
}
