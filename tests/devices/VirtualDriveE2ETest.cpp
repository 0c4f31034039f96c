// End to end: a shared disk's Desktop item, opened as a desktop opens it, connects the disk of a
// simulated appliance through the simulated driver; its disk notices open the volume and its eject
// releases the device.
#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Configuration.h"
#include "DAWrapper.h"
#include "DesktopItems.h"
#include "DeviceListController.h"
#include "DiskEvents.h"
#include "DiskLauncher.h"
#include "Loopback.h"
#include "MainThread.h"
#include "NetInterfaces.h"
#include "RecordingWorkspace.h"
#include "RequestUsePeer.h"
#include "Strings.h"
#include "StatusItem.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "UsbRegistry.h"
#include "VDLauncherFiles.h"
#include "VDMessageWindow.h"
#include "VirtualDrive.h"
#include "Volumes.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Swaps the real disk notifications for a fake source and leaves the rest of the controller as it
// is, so a test can emit disk signals by hand and watch the controller react.
class IconController : public Controller
{
public:
    // Not owned. It is null until createDAWrapper() has run, and points into what the wrapper was
    // given, so it must not be used once the controller is gone.
    FakeDiskEvents* disks = nullptr;

protected:
    void createDAWrapper() override
    {
        auto events = std::make_unique<FakeDiskEvents>();
        // Taken before the move below, which leaves the unique_ptr empty.
        disks = events.get();
        m_DAWrapper = DAWrapper::initWithDelegate(this, std::move(events));
    }
};

class VirtualDriveE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString problem;
        if (!loopbackAliasesUsable(2, 3, &problem))
            GTEST_SKIP() << problem.toStdString();
        desktop = root.home() + QStringLiteral("/Desktop");
        ASSERT_TRUE(QDir().mkpath(desktop));
        const QString driverSocket = root.socketPath(QStringLiteral("driver.sock"));
        registryPath = root.path() + QStringLiteral("/registry.json");
        // This process, the driver and the appliance simulator all have to be given the same
        // socket path, or a connect never reaches the driver whose registry is read here.
        root.setEnv("OMBREL_DRIVER_SOCKET", driverSocket);
        ASSERT_TRUE(driver.start(QStringLiteral(DRIVER_SIM), {QStringLiteral("--socket"), driverSocket,
                                                              QStringLiteral("--registry"), registryPath}));
        // The registry file is loaded only after this line of output, and the load must succeed,
        // so the driver has to have written the file before it reports that it listens.
        ASSERT_TRUE(driver.waitForOutput(QStringLiteral("listening"), 30000)) << driver.output().constData();
        ASSERT_TRUE(registry.loadFile(registryPath));
        UsbRegistry::setShared(&registry);

        const QString state = root.path() + QStringLiteral("/state.json");
        ASSERT_TRUE(writeTestFile(state, R"({"appliances": [
            {"address": "127.0.0.2", "usbPorts": [
              {"port": "USB1", "device": "Portable Disk", "vid": 2385, "pid": 5734, "location": "H1M0", "class": 8},
              {"port": "USB2", "device": "Archive Disk", "vid": 2385, "pid": 5735, "location": "H2M0", "class": 8,
               "holder": "127.0.0.3"}]}]})"));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state, QStringLiteral("--control"),
                                                              root.socketPath(QStringLiteral("control.sock")),
                                                              QStringLiteral("--driver-socket"), driverSocket}));
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();

        // The settings from here to the refresh interval are in place before the controller is
        // built and started. The overrides among them are process-wide, and TearDown() takes them
        // back for the next test.
        injectLoopbackNetwork();
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        StatusItem::setAvailabilityOverride(false);
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        VDLauncherFiles::setTrustHandler([](const QString&) {});
        ASSERT_TRUE(Configuration::checkPlists());
        ASSERT_TRUE(Configuration::updateConfiguration({{"Refresh Interval", 3}}));
        c = std::make_unique<IconController>();
        // With a handler that does nothing, terminate() returns to the test, which can then look
        // at what quitting left on the Desktop.
        c->setTerminateHandler([](int) {});
        c->awakeFromNib();
        c->applicationDidFinishLaunching();
        ASSERT_NE(c->disks, nullptr);
    }

    void TearDown() override
    {
        // There is no controller after a skip, after an early failure in SetUp(), or when the test
        // has already quit and reset it.
        if (c)
            c->terminate();
        c.reset();
        // The shared pointer refers to a member of this fixture, so it is cleared before that
        // member is destroyed, and after the controller is gone.
        UsbRegistry::setShared(nullptr);
        Volumes::clearMountTableInjection();
        VDLauncherFiles::setTrustHandler(nullptr);
        Alerts::setAutomaticAnswer(std::nullopt);
        StatusItem::setAvailabilityOverride(std::nullopt);
        NetInterfaces::clearInjection();
        Bundle::setMainPath(QString());
    }

    bool pumpUntil(const std::function<bool()>& done, int boundMs = 30000)
    {
        return MainThread::wait(done, 20, boundMs);
    }
    QStringList launchers() const
    {
        // Hidden files are listed too, so a launcher with a leading dot would not go unnoticed.
        // QDir sorts by name, which is why callers can compare against a fixed order.
        return QDir(desktop).entryList({QStringLiteral("*.desktop")}, QDir::Files | QDir::Hidden);
    }
    // Runs a launcher as a desktop does: its Exec, %k expanded, no shell.
    int open(const QString& launcher)
    {
        const auto text = DiskLauncher::readBounded(launcher);
        EXPECT_TRUE(text.has_value());
        QStringList args = text ? DiskLauncher::execArguments(*text) : QStringList();
        EXPECT_EQ(args.size(), 2);
        // ASSERT macros need a void function, so a malformed launcher is reported by EXPECT and
        // ends here with -1, which no caller accepts as success.
        if (args.size() != 2)
            return -1;
        const QString program = args.takeFirst();
        // %k is expanded after the command has been split, so a path with a space, such as
        // "Portable Disk.desktop", remains one argument.
        args.replaceInStrings(QStringLiteral("%k"), launcher);
        TestProcess p;
        EXPECT_TRUE(p.start(program, args));
        return p.waitForExit(20000);
    }
    // The registry path of the driver's attached device, once there is one.
    QString attachedDevicePath()
    {
        QString path;
        pumpUntil([&] {
            // The file is read afresh on each poll. If it is caught half written, it parses to an
            // empty document, which counts as no device yet. The path is still empty if the time
            // runs out, so the caller has to check it.
            const QJsonArray devices = QJsonDocument::fromJson(readTestFile(registryPath)).object().value("devices").toArray();
            if (!devices.isEmpty())
                path = devices.first().toObject().value("path").toString();
            return !path.isEmpty();
        });
        return path;
    }

    // Members are destroyed in reverse order: the controller first, then the processes, and this
    // folder with their sockets and files last.
    TempRoot root;
    QString desktop;
    QString registryPath;
    JsonUsbRegistry registry;
    TestProcess driver;
    TestProcess sim;
    RecordingWorkspace workspace;
    std::unique_ptr<IconController> c;
};

TEST_F(VirtualDriveE2E, TheDesktopItemConnectsOpensAndReleasesTheDisk)
{
    const QString launcher = desktop + QStringLiteral("/Portable Disk.desktop");
    ASSERT_TRUE(pumpUntil([&] { return QFile::exists(launcher); })) << sim.output().constData();
    ASSERT_TRUE(pumpUntil([&] { return launchers().size() == 2; }));
    EXPECT_EQ(launchers(), QStringList({QStringLiteral("Archive Disk.desktop"), QStringLiteral("Portable Disk.desktop")}));

    // A launcher of an earlier run is deleted when opened.
    QVariantMap earlier = *DiskLauncher::storageInfo(*DiskLauncher::readBounded(launcher));
    // Only the PID differs from the live launcher's data. Process 1 is not this control center, so
    // the item counts as one from another run.
    earlier.insert(QStringLiteral("VD ControlCenter PID"), qlonglong(1));
    const QString stale = desktop + QStringLiteral("/Portable Disk 2.desktop");
    const auto exec = DiskLauncher::execArguments(*DiskLauncher::readBounded(launcher));
    ASSERT_TRUE(writeTestFile(stale, DiskLauncher::make(QStringLiteral("Portable Disk"), exec.first(), earlier)));
    EXPECT_EQ(open(stale), 0);
    ASSERT_TRUE(pumpUntil([&] { return !QFile::exists(stale); }));
    // Checked before the real launcher is opened, because the simulator's output accumulates and
    // would contain a connect from then on.
    EXPECT_FALSE(sim.output().contains("EXEC SCANNER CONNECT"));

    // Opened: the disk is connected and its launcher goes.
    EXPECT_EQ(open(launcher), 0);
    ASSERT_TRUE(pumpUntil([&] { return sim.output().contains("EXEC SCANNER CONNECT node 127.0.0.1 port \"USB1\" option 0: OK"); }))
        << sim.output().constData();
    ASSERT_TRUE(pumpUntil([&] { return !QFile::exists(launcher); }));

    // No volume came: the message window shows, and closes by itself.
    ASSERT_TRUE(pumpUntil([&] { return c->desktopItems().vdMessageWindow()->isVisible(); }));
    const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(c->desktopItems().vdMessageWindow()->grab().save(folder + QStringLiteral("/desktop-item-message.png")));
    ASSERT_TRUE(pumpUntil([&] { return !c->desktopItems().vdMessageWindow()->isVisible(); }));

    // Its disk appears below the attached device and is mounted: the volume opens.
    const QString device = attachedDevicePath();
    ASSERT_FALSE(device.isEmpty()) << readTestFile(registryPath).constData();
    DiskDescription disk;
    disk.mediaBSDName = QStringLiteral("sdx");
    // The disk's path starts with the attached device's registry path, which ties it to that
    // device; the volume's path in turn extends the disk's.
    disk.mediaPath = device + QStringLiteral("/1-1:1.0/host9/target9:0:0/9:0:0:0/block/sdx");
    disk.whole = true;
    emit c->disks->diskAppeared(disk);
    DiskDescription volume;
    volume.mediaBSDName = QStringLiteral("sdx1");
    volume.mediaPath = disk.mediaPath + QStringLiteral("/sdx1");
    volume.volumeName = QStringLiteral("Backup");
    volume.volumePath = root.path() + QStringLiteral("/media/Backup");
    ASSERT_TRUE(QDir().mkpath(volume.volumePath));
    // The folder and the mount table entry both exist before the approval is emitted, so the
    // volume can be found as mounted when the signal is handled.
    Volumes::injectMountTable({{volume.volumePath, QStringLiteral("ext4"), QStringLiteral("/dev/sdx1")}});
    emit c->disks->diskMountApproval(volume);
    ASSERT_TRUE(pumpUntil([&] { return !workspace.openedURLs.isEmpty(); }));
    EXPECT_EQ(workspace.openedURLs, QList<QUrl>({QUrl::fromLocalFile(volume.volumePath)}));

    // Ejected: the device is released, and the next pass gives it a new launcher.
    emit c->disks->diskEjectApproval(disk);
    ASSERT_TRUE(pumpUntil([&] { return sim.output().contains("EXEC SCANNER DISCONNECT node 127.0.0.1 port \"USB1\""); }))
        << sim.output().constData();
    // The launcher was seen to go after the connect, so finding it here means a new one was made.
    ASSERT_TRUE(pumpUntil([&] { return QFile::exists(launcher); }));

    // Quit removes the launchers.
    c->terminate();
    // Checked without pumping events, so the launchers must be gone by the time terminate()
    // returns.
    EXPECT_TRUE(launchers().isEmpty());
    c.reset();
}

// The item of a disk another computer holds asks whether to ask that computer; YES sends the
// request there.
TEST_F(VirtualDriveE2E, TheItemOfADiskHeldElsewhereAsksItsHolder)
{
    RequestUseTest::Peer holder(0x7F000003, RequestUse::kRequestUsePort);
    ASSERT_TRUE(holder.ok());
    const QString launcher = desktop + QStringLiteral("/Archive Disk.desktop");
    ASSERT_TRUE(pumpUntil([&] { return QFile::exists(launcher); })) << sim.output().constData();
    // Earlier alerts are dropped so that the first one shown below is the question itself.
    Alerts::clearShown();
    EXPECT_EQ(open(launcher), 0);
    ASSERT_TRUE(pumpUntil([&] { return holder.got().size() >= 1; }));
    EXPECT_EQ(holder.messages().first(), QStringLiteral("1"));
    EXPECT_EQ(holder.info(0).value(RequestUse::kKeyDeviceName).toString(), QStringLiteral("Archive Disk"));
    const QString asked = Strings::localized(QStringLiteral("MESSAGE_MESSAGE37"));
    ASSERT_FALSE(Alerts::shown().isEmpty());
    // Only the text ahead of the %@ placeholder is compared, since what follows is filled in at
    // run time.
    EXPECT_TRUE(Alerts::shown().first().message.startsWith(asked.left(asked.indexOf(QStringLiteral("%@")))));
    EXPECT_FALSE(sim.output().contains("EXEC SCANNER CONNECT"));
    // The item stays until the disk is had.
    EXPECT_TRUE(QFile::exists(launcher));
}

} // namespace
