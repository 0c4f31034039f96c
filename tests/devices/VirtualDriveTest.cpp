// The Desktop items of shared disks: launcher files, the workflow's decisions, the watcher.
#include "VirtualDrive.h"

#include "Bundle.h"
#include "BusyFlag.h"
#include "DeviceObject.h"
#include "DiskLauncher.h"
#include "FakeClock.h"
#include "MainThread.h"
#include "QNCommon.h"
#include "Strings.h"
#include "TempRoot.h"
#include "UsbRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

namespace {

// Alert answers: the default button, the alternate one.
constexpr int kYes = 1;
constexpr int kNo = 0;

const QString kBundleId = QStringLiteral("com.torvak.OmbrelControlCenter");
// A launcher counts as ours only when its Exec runs this path and its bundle ID is kBundleId.
// OnlyOwnLaunchersInTheDesktopAreDeleted breaks each of the two conditions on its own.
const QString kNotifier = QStringLiteral("/opt/ombrel/OmbrelControlCenter.app/Contents/MacOS/DiskHerald.app/Contents/MacOS/DiskHerald");
// The simulated driver's bus: the disk sdb lies below the device of address 5.
const char* kRegistry = R"({"devices": [
    {"path": "/sys/devices/vhci/usb9/9-1", "bus": 9, "address": 5, "virtual": true},
    {"path": "/sys/devices/pci0/usb1/1-2", "bus": 1, "address": 7, "virtual": false}]})";
// This path lies below /sys/devices/vhci/usb9/9-1, the registry's virtual device of address 5, so
// it matches while driverAddress is 5. kMediaLocal lies below 1-2, which is not virtual.
const QString kMediaBelow = QStringLiteral("/sys/devices/vhci/usb9/9-1/9-1:1.0/host3/target3:0:0/3:0:0:0/block/sdb");
const QString kMediaLocal = QStringLiteral("/sys/devices/pci0/usb1/1-2/1-2:1.0/host4/block/sdc");

// Devices built here share ids, port name and hardware address, so they count as disks of one
// appliance. Tests that need them told apart pass another location or set another hardware address
// afterwards.
std::shared_ptr<DeviceObject> storageDevice(const QString& name, uint8_t status, const QString& location = "H1M0")
{
    auto d = std::make_shared<DeviceObject>();
    QNUsbPortInfo port;
    port.setPortName(QStringLiteral("USB1"));
    port.setDeviceName(QStringLiteral("Portable Disk"));
    port.setVid(2385);
    port.setPid(5734);
    port.setLocationString(location);
    port.setUsbClass(QNUsbPortInfo::kClassMassStorage);
    d->addUsbPort(port);
    const uint8_t mac[6] = {0x00, 0x1d, 0x73, 0x00, 0x00, 0x02};
    d->setServerHardwareAddress(mac);
    d->setDeviceType(DeviceObject::kTypeStorage);
    d->setConnectStatus(status);
    d->setDisplayName(name);
    return d;
}

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

class VirtualDriveTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        desktop = tempRoot.home() + QStringLiteral("/Desktop");
        ASSERT_TRUE(QDir().mkpath(desktop));
        tempRoot.setEnv("XDG_DESKTOP_DIR", desktop);
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        ASSERT_TRUE(registry.load(kRegistry));
        UsbRegistry::setShared(&registry);
        VDLauncherFiles::setTrustHandler([this](const QString& path) { trusted.append(path); });

        VirtualDrive::Hooks hooks;
        // Stands in for a connect that succeeds at once: the status is already "connected here"
        // when the hook returns, so a test can check the results straight after
        // virtualDriveAction().
        hooks.connectDevice = [this](const std::shared_ptr<DeviceObject>& d) {
            calls.append("connect " + d->displayName());
            // The flag is held around the connect.
            EXPECT_TRUE(busy.isSet());
            d->setConnectStatus(DeviceObject::kStatusConnectedHere);
        };
        hooks.disconnectDevice = [this](const std::shared_ptr<DeviceObject>& d) {
            calls.append("disconnect " + d->displayName());
            d->setConnectStatus(DeviceObject::kStatusFree);
        };
        // One answer serves whichever device is asked about. Tests change driverAddress to make
        // the same device match or miss the disk below address 5.
        hooks.deviceAddressFromDriver = [this](const DeviceObject&) { return driverAddress; };
        hooks.requestUseDevice = [this] { return requested; };
        hooks.sendRequestUse = [this](const std::shared_ptr<DeviceObject>& d) { calls.append("request " + d->displayName()); };
        hooks.holderHostName = [](const DeviceObject&) { return QStringLiteral("studio-mac"); };
        hooks.alert = [this](const QString& message, const QString&, const QString&) {
            alerts.append(message);
            return alertAnswer;
        };
        hooks.showMessageWindow = [this] { calls.append("message shown"); };
        hooks.closeMessageWindow = [this] { calls.append("message closed"); };
        hooks.openPath = [this](const QString& path) { calls.append("open " + path); };
        // The lambda returns a copy of the queue, so an entry leaves the fixture's queue only
        // through dropFromVDQueue below.
        hooks.vdQueue = [this] { return queue; };
        hooks.dropFromVDQueue = [this](const std::shared_ptr<DeviceObject>& d) { queue.removeOne(d); };
        // A mount is written as the disk name, "@" and the folder, for example
        // "sdb1@/media/Backup". Nothing counts as mounted until a test appends such a string.
        hooks.isMountPointOf = [this](const QString& path, const QString& bsd) { return mounts.contains(bsd + "@" + path); };
        hooks.displayNameChanged = [this](const std::shared_ptr<DeviceObject>& d) { calls.append("named " + d->displayName()); };
        vd = std::make_unique<VirtualDrive>(busy, lookUp, VDLauncherFiles(desktop, kBundleId, kNotifier), std::move(hooks));
    }
    void TearDown() override
    {
        // The hooks capture this fixture and use queue, calls, alerts and mounts. Those are
        // declared after vd and would be destroyed before it, so vd has to go first, and before
        // the shared registry is taken away.
        vd.reset();
        UsbRegistry::setShared(nullptr);
        Bundle::setMainPath(QString());
        VDLauncherFiles::setTrustHandler(nullptr);
    }

    // As the status pass does: a launcher, an empty disk queue, the device queued.
    std::shared_ptr<DeviceObject> add(const QString& name, uint8_t status)
    {
        auto d = storageDevice(name, status);
        vd->prepareVDNotifyApplication(d);
        VDControl::set(*d, VirtualDrive::kDiskQueue, QVariantList());
        queue.append(d);
        return d;
    }
    static QString path(const std::shared_ptr<DeviceObject>& d)
    {
        return VDControl::of(*d).value(key(VirtualDrive::kApplicationPath)).toString();
    }
    // What the notifier posts for a launcher.
    QVariantMap opened(const QString& launcher)
    {
        // Reads the keys back from the file on disk, so the launcher must exist and be well
        // formed: both results are dereferenced unchecked. The map is a snapshot and stays usable
        // after the file is deleted or the device changes.
        QVariantMap info = *DiskLauncher::storageInfo(*DiskLauncher::readBounded(launcher));
        info.insert(key(VirtualDrive::kApplicationPath), launcher);
        return info;
    }
    // Without a volume path the key is left out altogether instead of being set to an empty
    // string.
    static QVariantMap disk(const QString& bsd, const QString& media, const QString& volumePath = {})
    {
        QVariantMap k{{"DAWrapper MediaBSDName", bsd}, {"DAWrapper MediaPath", media}};
        if (!volumePath.isEmpty())
            k.insert(QStringLiteral("DAWrapper VolumePath"), volumePath);
        return k;
    }
    // Waits, with the event loop running, for the fake clock's timers to see the time.
    bool waitFor(const std::function<bool()>& done) { return MainThread::wait(done, 5, 5000); }

    QString desktop;
    JsonUsbRegistry registry;
    BusyFlag busy;
    DeviceListController lookUp;
    std::unique_ptr<VirtualDrive> vd;
    DeviceList queue;
    QStringList calls;
    QStringList alerts;
    QStringList trusted;
    QStringList mounts;
    std::shared_ptr<DeviceObject> requested;
    int driverAddress = 5;
    int alertAnswer = kYes;
};

TEST_F(VirtualDriveTest, LaunchersTakeTheFirstFreeNameUpToNinetyNine)
{
    auto first = add("Backup", DeviceObject::kStatusFree);
    auto second = add("Backup", DeviceObject::kStatusFree);
    EXPECT_EQ(path(first), desktop + "/Backup.desktop");
    EXPECT_EQ(path(second), desktop + "/Backup 2.desktop");
    // "Backup" and "Backup 2" are taken by the two devices above. Files 3 to 99 use up the
    // remaining numbers, so the next device finds all 99 names occupied.
    for (int n = 3; n <= 99; ++n)
        ASSERT_TRUE(writeTestFile(QStringLiteral("%1/Backup %2.desktop").arg(desktop).arg(n), "x"));
    auto none = add("Backup", DeviceObject::kStatusFree);
    // Running out of names costs the device only its launcher. It still has its control
    // dictionary, but with no path in it there is nothing to watch.
    EXPECT_TRUE(none->vdControlDictionary().has_value());
    EXPECT_FALSE(VDControl::of(*none).contains(key(VirtualDrive::kApplicationPath)));
    EXPECT_FALSE(vd->isWatching(*none));

    // The launcher: ours, trusted, owner-executable, with the seven keys and their types.
    const QString launcher = path(first);
    EXPECT_TRUE(vd->files().isOwnLauncher(launcher));
    EXPECT_TRUE(trusted.contains(launcher));
    EXPECT_TRUE(QFileInfo(launcher).permissions() & QFile::ExeOwner);
    const QVariantMap info = *vd->files().ownLauncherInfo(launcher);
    EXPECT_EQ(info, vd->storageInfo(*first));
    EXPECT_EQ(info.size(), 7);
    EXPECT_EQ(info.value("VD ControlCenter PID").toLongLong(), qlonglong(::getpid()));
    // The type needs a check of its own: Qt compares numeric QVariants of different types by
    // value, so the map comparison above would also accept a plain int.
    EXPECT_EQ(info.value("VID").typeId(), QMetaType::LongLong);
    EXPECT_EQ(info.value("Hardware Address").toString(), QStringLiteral("00:1d:73:00:00:02"));
    EXPECT_TRUE(vd->isWatching(*first));
}

// A path named by a session-bus message is deleted only when it is one of our launchers lying
// directly in the Desktop.
TEST_F(VirtualDriveTest, OnlyOwnLaunchersInTheDesktopAreDeleted)
{
    const VDLauncherFiles& files = vd->files();
    // These bytes are a valid launcher of ours. Where a case below uses them and is still refused,
    // the reason must be the place, the kind of file or the missing suffix, not the content.
    const QByteArray ours = DiskLauncher::make("Disk", kNotifier, vd->storageInfo(*storageDevice("Disk", 1)));
    const QString outside = tempRoot.home() + "/victim.desktop";
    ASSERT_TRUE(writeTestFile(outside, ours));
    // The bundle ID is right here but Exec runs another program. The next file is the reverse: our
    // notifier with another bundle ID. Either mismatch must be enough to refuse.
    ASSERT_TRUE(writeTestFile(desktop + "/Other.desktop", DiskLauncher::make("Other", "/usr/bin/other", vd->storageInfo(*storageDevice("Disk", 1)))));
    ASSERT_TRUE(writeTestFile(desktop + "/Foreign.desktop", DiskLauncher::make("F", kNotifier, {{"VD ControlCenter Bundle ID", "org.example"}})));
    ASSERT_TRUE(QDir().mkpath(desktop + "/Folder.desktop"));
    ASSERT_TRUE(writeTestFile(desktop + "/Folder.desktop/inside", "x"));
    // The link lies in the Desktop and leads to a launcher that would pass by content. It must be
    // refused as a link, so that neither it nor its target outside is removed.
    ASSERT_TRUE(QFile::link(outside, desktop + "/Link.desktop"));
    ASSERT_TRUE(writeTestFile(desktop + "/Plain", ours));

    // Each case gives the path to delete and the file or folder that has to be there afterwards.
    // They differ where the damage would show elsewhere: the link's target, or the file inside the
    // folder.
    const struct {
        QString path;
        QString survivor;
    } kept[] = {
        {tempRoot.home(), tempRoot.home()},
        {desktop + "/../victim.desktop", outside},
        {outside, outside},
        {desktop + "/Link.desktop", outside},
        {desktop + "/Other.desktop", desktop + "/Other.desktop"},
        {desktop + "/Foreign.desktop", desktop + "/Foreign.desktop"},
        {desktop + "/Folder.desktop", desktop + "/Folder.desktop/inside"},
        {desktop + "/Plain", desktop + "/Plain"},
        {"Other.desktop", desktop + "/Other.desktop"},
        {QString(), desktop},
    };
    for (const auto& c : kept) {
        EXPECT_FALSE(files.deleteLauncher(c.path)) << c.path.toStdString();
        EXPECT_TRUE(QFileInfo::exists(c.survivor)) << c.path.toStdString();
    }
    // QFileInfo::exists() in the loop looked at the link's target, so the link itself is checked
    // here.
    EXPECT_TRUE(QFileInfo(desktop + "/Link.desktop").isSymLink());

    ASSERT_TRUE(writeTestFile(desktop + "/Mine.desktop", ours));
    // A "." step still names a file directly in the Desktop and is accepted, whereas the ".." case
    // above leads out of it and is refused.
    EXPECT_TRUE(files.deleteLauncher(desktop + "/./Mine.desktop"));
    EXPECT_FALSE(QFileInfo::exists(desktop + "/Mine.desktop"));
}

TEST_F(VirtualDriveTest, HostileDisplayNamesGiveOneVisibleLauncherInTheDesktop)
{
    // The file name loses more than Name= does. In "../../.bashrc" the slashes become dashes,
    // giving "..-..-.bashrc", and the leading dots are dropped, leaving "-..-.bashrc"; Name= keeps
    // the original text. When nothing is left, as with "..", the file is called "Disk". Control
    // characters become spaces in both.
    const struct {
        QString name;
        QString file;  // without ".desktop"
        QString shown; // its Name=
    } cases[] = {
        {"x\nExec=touch p", "x Exec=touch p", "x Exec=touch p"},
        {"../../.bashrc", "-..-.bashrc", "../../.bashrc"},
        {"a/b", "a-b", "a/b"},
        {"..", "Disk", ".."},
        // As the appliance's name reaches the display name ("/" as spaces).
        {QNCommon::replaceSpecialCharacters("../../../etc/evil"), "etc evil", ".. .. .. etc evil"},
        {" . .hidden", "hidden", ". .hidden"},
        {QStringLiteral("Bell\x07" "and\x1b" "[2Jclear"), "Bell and [2Jclear", "Bell and [2Jclear"},
        {"", Strings::localized("DEVICE_NONAME"), Strings::localized("DEVICE_NONAME")},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto d = storageDevice(c.name, DeviceObject::kStatusFree, QStringLiteral("H%1M0").arg(i++));
        vd->prepareVDNotifyApplication(d);
        const QString launcher = path(d);
        ASSERT_FALSE(launcher.isEmpty()) << c.name.toStdString();
        EXPECT_EQ(QFileInfo(launcher).absolutePath(), desktop) << c.name.toStdString();
        EXPECT_EQ(QFileInfo(launcher).fileName(), c.file + ".desktop") << c.name.toStdString();
        const QByteArray text = *DiskLauncher::readBounded(launcher);
        // A newline let through from the display name would start a second Exec line, so exactly
        // one may exist.
        EXPECT_EQ(text.count("\nExec="), 1) << c.name.toStdString();
        // "%k" is the desktop entry field code for the launcher's own location, which is how the
        // notifier learns which launcher was opened.
        EXPECT_EQ(DiskLauncher::execArguments(text), QStringList({kNotifier, "%k"})) << c.name.toStdString();
        EXPECT_EQ(DiskLauncher::entryValue(text, "Name"), c.shown) << c.name.toStdString();
    }
    // Hidden files are counted too, so a name that kept its leading dot could not slip by. The
    // next line checks that no ".." carried a file up into the home folder.
    EXPECT_EQ(QDir(desktop).entryList(QDir::Files | QDir::Hidden).size(), int(std::size(cases)));
    EXPECT_EQ(QDir(tempRoot.home()).entryList(QDir::Files | QDir::Hidden).size(), 0);
}

// Opening a launcher: not ours, an earlier run's, and this run's for each status.
TEST_F(VirtualDriveTest, OpeningALauncherByItsOrigin)
{
    auto d = add("Backup", DeviceObject::kStatusFree);
    const QString launcher = path(d);

    QVariantMap foreign = opened(launcher);
    foreign.insert("VD ControlCenter Bundle ID", "org.example.Other");
    vd->virtualDriveAction(foreign);
    EXPECT_TRUE(QFileInfo::exists(launcher));

    // Another device's dictionary names no queued device: nothing happens.
    QVariantMap unknown = opened(launcher);
    // The process ID and bundle ID still fit this run, so only the location H9M9 keeps the
    // dictionary from matching the queued device.
    unknown.insert("Location", "H9M9");
    vd->virtualDriveAction(unknown);
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(launcher));

    // A launcher of an earlier run, by its process id or, with the same id, by file identity.
    QVariantMap earlierPid = opened(launcher);
    earlierPid.insert("VD ControlCenter PID", qlonglong(::getpid()) + 1);
    const QString copy = desktop + "/Backup 7.desktop";
    ASSERT_TRUE(QFile::copy(launcher, copy));
    // The copy carries this run's process ID, so only the file itself shows that it is not the
    // launcher recorded for the device. Just the copy is removed, and the original is still there
    // for the next step.
    vd->virtualDriveAction(opened(copy));
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_TRUE(calls.isEmpty());
    // The file is the one this run made, but the process ID in the posted dictionary decides. The
    // launcher is deleted and no connect is started.
    vd->virtualDriveAction(earlierPid);
    EXPECT_FALSE(QFileInfo::exists(launcher));
    EXPECT_TRUE(calls.isEmpty());
}

TEST_F(VirtualDriveTest, OpeningAFreeDiskConnectsItAndChecksTheMount)
{
    FakeClock clock;
    FakeClock::Scope scope(clock);
    auto d = add("Backup", DeviceObject::kStatusFree);
    vd->virtualDriveAction(opened(path(d)));
    EXPECT_EQ(calls, QStringList({"connect Backup"}));
    EXPECT_FALSE(busy.isSet());
    // 5 is the answer of the deviceAddressFromDriver hook and also the address of the virtual
    // device in kRegistry, which is what ties later disk notices to this entry.
    EXPECT_EQ(VDControl::of(*d).value(key(VirtualDrive::kUSBAddress)).toInt(), 5);

    // No mount within 5 s: the message window, closed by itself 10 s later.
    clock.advance(4900);
    // The fake clock stands at 4900 ms, short of the 5000 ms limit. The short real wait runs the
    // event loop, so a timer that fired too early would show up in calls.
    QTest::qWait(30);
    EXPECT_EQ(calls.size(), 1);
    // This brings the clock to 5100 ms, past the limit. The ten seconds for closing count from the
    // moment the message is shown: 9900 ms later it is still open, and 200 ms more close it.
    clock.advance(200);
    ASSERT_TRUE(waitFor([&] { return calls.contains("message shown"); }));
    EXPECT_TRUE(vd->messageCloseTimerActive());
    clock.advance(9900);
    QTest::qWait(30);
    EXPECT_FALSE(calls.contains("message closed"));
    clock.advance(200);
    ASSERT_TRUE(waitFor([&] { return calls.contains("message closed"); }));
    EXPECT_FALSE(vd->messageCloseTimerActive());

    // A mount in time: no message.
    calls.clear();
    auto e = add("Photos", DeviceObject::kStatusFree);
    vd->virtualDriveAction(opened(path(e)));
    // No entry in mounts matches this volume. The approval alone is enough to call off the
    // message, even though the folder is not confirmed as a mount point of the disk.
    vd->diskMountApproval(disk("sdb1", kMediaBelow + "/sdb1", desktop));
    clock.advance(6000);
    QTest::qWait(30);
    EXPECT_FALSE(calls.contains("message shown"));
}

TEST_F(VirtualDriveTest, OpeningADiskHeldElsewhereOffersARequest)
{
    auto d = add("Backup", DeviceObject::kStatusConnectedElsewhere);
    // Read once and reused for every opening below, which also keeps it independent of the
    // launcher being deleted at the end.
    const QVariantMap info = opened(path(d));

    alertAnswer = kNo;
    vd->virtualDriveAction(info);
    // Answering no leaves no trace: the alert was shown, but no request is sent and kToRequestUse
    // stays unset, so the same launcher can be opened again and ask anew.
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts.last(), Strings::format(Strings::localized("MESSAGE_MESSAGE37"), {QStringLiteral("studio-mac")}));
    EXPECT_TRUE(alerts.last().contains("studio-mac"));
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_FALSE(VDControl::of(*d).contains(key(VirtualDrive::kToRequestUse)));

    alertAnswer = kYes;
    vd->virtualDriveAction(info);
    EXPECT_EQ(calls, QStringList({"request Backup"}));
    EXPECT_TRUE(VDControl::of(*d).value(key(VirtualDrive::kToRequestUse)).toBool());

    // With a request for this device already pending, another message is shown. Although
    // alertAnswer is still kYes, no second request goes out and calls keeps its single entry.
    requested = d;
    vd->virtualDriveAction(info);
    EXPECT_EQ(alerts.last(), Strings::localized("MESSAGE_MESSAGE39"));
    EXPECT_EQ(calls.size(), 1);

    // Held here or missing: the launcher goes.
    d->setConnectStatus(DeviceObject::kStatusConnectedHere);
    vd->virtualDriveAction(info);
    EXPECT_FALSE(QFileInfo::exists(path(d)));
}

TEST_F(VirtualDriveTest, DisksOfAnIconConnectedDevice)
{
    // The clock is never advanced in this test, so the mount check started by the connect cannot
    // fire and add a message to calls.
    FakeClock clock;
    FakeClock::Scope scope(clock);
    auto d = add("Backup", DeviceObject::kStatusFree);
    const QString launcher = path(d);
    vd->virtualDriveAction(opened(launcher));
    // As the connect does.
    vd->deleteLauncherOf(d);
    EXPECT_FALSE(QFileInfo::exists(launcher));
    calls.clear();

    // A disk on this computer's own bus is no device of the queue.
    vd->diskAppeared(disk("sdc", kMediaLocal));
    vd->diskAppeared(disk("sdb", kMediaBelow));
    vd->diskAppeared(disk("sdb", kMediaBelow));
    // Three notices leave one disk: sdc hangs on a device that is not virtual, and the second
    // notice for sdb is a duplicate. A doubled entry would keep the queue from becoming empty when
    // sdb is ejected.
    EXPECT_EQ(VDControl::of(*d).value(key(VirtualDrive::kDiskQueue)).toStringList(), QStringList({"sdb"}));

    // The mount opens only a mount point of that disk.
    const QString volume = tempRoot.path() + "/media/Backup";
    ASSERT_TRUE(QDir().mkpath(volume));
    // The notice alone does not prove that the folder belongs to sdb1. It is opened only once
    // isMountPointOf confirms the pair, which the line added to mounts brings about.
    vd->diskMountApproval(disk("sdb1", kMediaBelow + "/sdb1", volume));
    EXPECT_TRUE(calls.isEmpty());
    mounts.append("sdb1@" + volume);
    vd->diskMountApproval(disk("sdb1", kMediaBelow + "/sdb1", volume));
    EXPECT_EQ(calls, QStringList({"open " + volume}));
    EXPECT_TRUE(VDControl::of(*d).value(key(VirtualDrive::kVolumeDidMount)).toBool());

    // After one unmount, mounts are no longer opened.
    vd->diskUnmountApproval(disk("sdb1", kMediaBelow + "/sdb1"));
    // The folder is still a confirmed mount point here, so only the remembered unmount stops it
    // from being opened a second time.
    vd->diskMountApproval(disk("sdb1", kMediaBelow + "/sdb1", volume));
    EXPECT_EQ(calls.size(), 1);

    // The last disk ejected: released without a question, the entry ended.
    vd->diskEjectApproval(disk("sdb", kMediaBelow));
    EXPECT_EQ(calls.last(), "disconnect Backup");
    EXPECT_FALSE(queue.contains(d));
    const QVariantMap control = VDControl::of(*d);
    // Every key of the finished connection has to go, or a later entry for the same device would
    // start with an old address, an old unmount mark or a stale launcher path.
    for (const char* k : {VirtualDrive::kDiskQueue, VirtualDrive::kUSBAddress, VirtualDrive::kUnmountOnce,
                          VirtualDrive::kVolumeDidMount, VirtualDrive::kApplicationPath})
        EXPECT_FALSE(control.contains(key(k))) << k;
    EXPECT_FALSE(busy.isSet());
    // Its later notices find no entry.
    vd->diskDisappeared(disk("sdb", kMediaBelow));
    // The two calls are the opened folder and the disconnect. A third would mean that the late
    // notice released the device again.
    EXPECT_EQ(calls.size(), 2);
}

TEST_F(VirtualDriveTest, ATabConnectedDeviceIsNotOpenedButItsLastEjectReleasesIt)
{
    auto d = add("Backup", DeviceObject::kStatusConnectedHere);
    const QString volume = tempRoot.path() + "/media/Backup";
    ASSERT_TRUE(QDir().mkpath(volume));
    // The mount is a genuine one, so the folder stays closed only because the device was not
    // connected by opening its launcher.
    mounts.append("sdb1@" + volume);
    vd->diskAppeared(disk("sdb", kMediaBelow));
    vd->diskMountApproval(disk("sdb1", kMediaBelow + "/sdb1", volume));
    EXPECT_TRUE(calls.isEmpty());
    // Another address on the driver's bus: not this device.
    driverAddress = 6;
    // The disk lies below address 5 while the driver now reports 6, so its disappearance must not
    // release this device. With 5 reported again, the same notice does.
    vd->diskDisappeared(disk("sdb", kMediaBelow));
    EXPECT_TRUE(calls.isEmpty());
    driverAddress = 5;
    vd->diskDisappeared(disk("sdb", kMediaBelow));
    EXPECT_EQ(calls, QStringList({"disconnect Backup"}));
    EXPECT_FALSE(queue.contains(d));
}

// The connect deletes a launcher whose name another device may then take: ending the first
// device's entry must leave the second one's launcher alone.
TEST_F(VirtualDriveTest, EndingAnEntryLeavesAnotherDevicesLauncher)
{
    auto first = add("Backup", DeviceObject::kStatusFree);
    const QString name = path(first);
    vd->deleteLauncherOf(first);
    EXPECT_FALSE(VDControl::of(*first).contains(key(VirtualDrive::kApplicationPath)));
    // This device differs from the first only in its location, H2M0 instead of H1M0. It gets the
    // same file name because the first launcher is already gone.
    auto second = storageDevice("Backup", DeviceObject::kStatusFree, "H2M0");
    vd->prepareVDNotifyApplication(second);
    queue.append(second);
    ASSERT_EQ(path(second), name);
    vd->removeFromVDQueue(first);
    EXPECT_TRUE(QFileInfo::exists(name));
    // Even when the first still names that path.
    VDControl::set(*first, VirtualDrive::kApplicationPath, name);
    vd->removeFromVDQueue(first);
    EXPECT_TRUE(QFileInfo::exists(name));
    vd->removeFromVDQueue(second);
    EXPECT_FALSE(QFileInfo::exists(name));
}

TEST_F(VirtualDriveTest, RenamesOfALauncher)
{
    auto d = add("Backup", DeviceObject::kStatusFree);
    const QString launcher = path(d);

    // Moved within the Desktop: the new name is the display name.
    ASSERT_TRUE(QFile::rename(launcher, desktop + "/Photos.desktop"));
    // The watcher reports through the event loop, so the new name arrives some time after the
    // rename and has to be waited for.
    ASSERT_TRUE(waitFor([&] { return d->displayName() == "Photos"; }));
    EXPECT_EQ(path(d), desktop + "/Photos.desktop");
    EXPECT_TRUE(calls.contains("named Photos"));

    // A colon is undone and explained.
    ASSERT_TRUE(QFile::rename(desktop + "/Photos.desktop", desktop + "/a:b.desktop"));
    ASSERT_TRUE(waitFor([&] { return !alerts.isEmpty(); }));
    EXPECT_EQ(alerts, QStringList({Strings::localized("MESSAGE_MESSAGE22")}));
    // These checks follow without another wait: the old file name has to be back in the same pass
    // as the alert, with path and display name unchanged.
    EXPECT_TRUE(QFileInfo::exists(desktop + "/Photos.desktop"));
    EXPECT_EQ(path(d), desktop + "/Photos.desktop");
    EXPECT_EQ(d->displayName(), "Photos");

    // Name= rewritten by the desktop.
    QByteArray text = readTestFile(desktop + "/Photos.desktop");
    text.replace("Name=Photos", "Name=Holidays");
    QFile f(desktop + "/Photos.desktop");
    // Rewrites the same file in place and changes nothing but Name=. The display name follows the
    // text, although the file is still called Photos.desktop.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();
    ASSERT_TRUE(waitFor([&] { return d->displayName() == "Holidays"; }));

    // A property change renames it, replacing nothing.
    d->setDisplayName("Archive");
    // The opposite direction: the display name was changed in the program, and the file and its
    // recorded path have to follow.
    vd->devicePropertiesDidChange(d);
    EXPECT_EQ(path(d), desktop + "/Archive.desktop");
    EXPECT_EQ(VDLauncherFiles::launcherName(path(d)), QStringLiteral("Archive"));
    ASSERT_TRUE(writeTestFile(desktop + "/Taken.desktop", "someone else's"));
    // The wanted name is occupied by a foreign file, so the rename has to fail and leave that
    // file's content untouched.
    EXPECT_FALSE(vd->fileRenameByAppleScript(path(d), "Taken"));
    EXPECT_EQ(readTestFile(desktop + "/Taken.desktop"), "someone else's");

    // Deleted: the watch ends and the path is forgotten.
    ASSERT_TRUE(QFile::remove(path(d)));
    ASSERT_TRUE(waitFor([&] { return !vd->isWatching(*d); }));
    EXPECT_FALSE(VDControl::of(*d).contains(key(VirtualDrive::kApplicationPath)));
}

TEST_F(VirtualDriveTest, MovedOutOfTheDesktopEndsTheWatch)
{
    auto d = add("Backup", DeviceObject::kStatusFree);
    ASSERT_TRUE(QFile::rename(path(d), tempRoot.home() + "/Backup.desktop"));
    ASSERT_TRUE(waitFor([&] { return !vd->isWatching(*d); }));
    EXPECT_EQ(d->displayName(), "Backup");
    // The moved file is no longer in the Desktop, so clearing all entries must leave it where the
    // user put it.
    vd->removeAll();
    EXPECT_TRUE(QFileInfo::exists(tempRoot.home() + "/Backup.desktop"));
    EXPECT_TRUE(queue.isEmpty());
}

namespace {

// How many inotify instances and threads this process has now.
int inotifyInstances()
{
    int n = 0;
    // The entries are symbolic links, and those of inotify descriptors lead to no real file. QDir
    // leaves such broken links out unless QDir::System is given.
    for (const QString& fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::Files)) {
        // readlink() writes no terminating zero. The zeroed buffer and the size less one guarantee
        // one for strstr(). A descriptor closed since the listing makes readlink() fail and is not
        // counted.
        char target[256] = {};
        const QByteArray link = QFile::encodeName(QStringLiteral("/proc/self/fd/") + fd);
        if (::readlink(link.constData(), target, sizeof target - 1) > 0 && std::strstr(target, "inotify"))
            ++n;
    }
    return n;
}

int threads()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

} // namespace

TEST_F(VirtualDriveTest, OneInotifyInstanceAndOneThreadFollowEveryLauncher)
{
    const int instances = inotifyInstances();
    const int before = threads();
    QList<std::shared_ptr<DeviceObject>> devices;
    for (int i = 0; i < 12; ++i) {
        auto d = storageDevice(QStringLiteral("Disk %1").arg(i), DeviceObject::kStatusFree, QStringLiteral("H%1M0").arg(i));
        // With one shared hardware address the limit per appliance could keep some of the twelve
        // from getting a launcher, so each device gets its own.
        const uint8_t mac[6] = {0x00, 0x1d, 0x73, 0x00, 0x01, uint8_t(i)}; // an appliance each
        d->setServerHardwareAddress(mac);
        vd->prepareVDNotifyApplication(d);
        devices.append(d);
    }
    for (const auto& d : devices)
        ASSERT_TRUE(vd->isWatching(*d));
    // Only the growth is measured, since the process may hold other instances and threads already.
    // None at all is also accepted, in case the watcher was started before the first count.
    EXPECT_LE(inotifyInstances() - instances, 1);
    EXPECT_LE(threads() - before, 1);

    // Each launcher is still followed on its own.
    ASSERT_TRUE(QFile::rename(path(devices[7]), desktop + "/Seven.desktop"));
    ASSERT_TRUE(waitFor([&] { return devices[7]->displayName() == "Seven"; }));
    ASSERT_TRUE(QFile::remove(path(devices[3])));
    ASSERT_TRUE(waitFor([&] { return !vd->isWatching(*devices[3]); }));
    EXPECT_TRUE(vd->isWatching(*devices[4]));
    EXPECT_EQ(devices[4]->displayName(), "Disk 4");
}

TEST_F(VirtualDriveTest, OneApplianceCausesAtMostSoManyDesktopItems)
{
    // All these devices have the hardware address from storageDevice(). The last five exceed the
    // limit: they are queued like the others but get no file in the Desktop.
    for (int i = 0; i < VirtualDrive::kMaxItemsPerAppliance + 5; ++i) {
        auto d = storageDevice(QStringLiteral("Disk %1").arg(i), DeviceObject::kStatusFree, QStringLiteral("H%1M0").arg(i));
        vd->prepareVDNotifyApplication(d);
        queue.append(d);
    }
    EXPECT_EQ(QDir(desktop).entryList({"*.desktop"}, QDir::Files).size(), VirtualDrive::kMaxItemsPerAppliance);
    // Another appliance's disk still gets its item, and an ended entry frees a place.
    auto other = storageDevice("Other", DeviceObject::kStatusFree);
    const uint8_t mac[6] = {0x00, 0x1d, 0x73, 0x00, 0x00, 0x03};
    other->setServerHardwareAddress(mac);
    vd->prepareVDNotifyApplication(other);
    EXPECT_FALSE(path(other).isEmpty());
    // The first entry is one of those that own a launcher, so ending it frees a place for "Late",
    // which has the same hardware address.
    vd->removeFromVDQueue(queue.first());
    auto late = storageDevice("Late", DeviceObject::kStatusFree, "H99M0");
    vd->prepareVDNotifyApplication(late);
    EXPECT_FALSE(path(late).isEmpty());
}

TEST(VirtualDriveMounts, MountTable)
{
    // Rows in the layout of /proc/self/mountinfo. The fields before " - " vary in number, as the
    // third row has no shared or master entry, and a space in a path is written as \040, so the
    // second row's folder is "/media/u/My Disk".
    const QList<MountEntry> table = Volumes::parseMountTable(
        "36 35 98:0 / /mnt1 rw,noatime master:1 - ext3 /dev/root rw\n"
        "40 35 8:17 / /media/u/My\\040Disk rw shared:3 - vfat /dev/sdb1 rw\n"
        "41 35 8:18 / /media/u/Other rw - ext4 /dev/sdb2 rw\n");
    EXPECT_TRUE(VirtualDrive::isMountOfDisk(table, "/media/u/My Disk", "sdb1"));
    EXPECT_FALSE(VirtualDrive::isMountOfDisk(table, "/media/u/My Disk", "sdb2"));
    EXPECT_FALSE(VirtualDrive::isMountOfDisk(table, "/media/u/Other", "sdb1"));
    // A disk name holding a path is refused, although "../sdb1" ends in the name of the disk that
    // is mounted there.
    EXPECT_FALSE(VirtualDrive::isMountOfDisk(table, "/media/u/My Disk", "../sdb1"));
    EXPECT_FALSE(VirtualDrive::isMountOfDisk(table, "/home", "sdb1"));
}

} // namespace
