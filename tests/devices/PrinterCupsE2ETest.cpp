// End to end with a real print server: the set-up offer waits for the queue the user adds, and
// the print-job watcher connects a printer while one of its jobs waits. Each test runs its own
// cupsd (tests/devices/private-cupsd) in a folder of its own, reached only through a Unix socket
// there; its stand-in "usb" backend holds every job until the test releases it.
#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Clock.h"
#include "Configuration.h"
#include "DeviceListController.h"
#include "Loopback.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "ConnectWindows.h"
#include "NetInterfaces.h"
#include "PrintSystem.h"
#include "PrinterDriver.h"
#include "RecordingWorkspace.h"
#include "StatusItem.h"
#include "Strings.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "UsbRegistry.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <cups/cups.h>
#include <pwd.h>
#include <unistd.h>

namespace {

class CupsController : public Controller
{
public:
    using Controller::procPrinterDriverAutoSetup;
};

// The print tool's path, also where PATH leaves out the sbin folders.
QString cupsProgram(const char* name)
{
    const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
    return found.isEmpty()
        ? QStandardPaths::findExecutable(QString::fromLatin1(name), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")})
        : found;
}

// Why this machine cannot run a print server of its own, or empty when it can.
QString cupsdMissing()
{
    if (cupsProgram("cupsd").isEmpty())
        return QStringLiteral("cupsd is not installed (package cups-daemon)");
    if (!QFileInfo::exists(QStringLiteral("/usr/lib/cups/daemon/cups-exec")))
        return QStringLiteral("/usr/lib/cups/daemon/cups-exec is missing (package cups-daemon)");
    for (const char* tool : {"lpadmin", "lp"})
        if (cupsProgram(tool).isEmpty())
            return QStringLiteral("%1 is not installed (package cups-client)").arg(QString::fromLatin1(tool));
    if (geteuid() != 0)
        return QStringLiteral("cupsd runs its jobs as lp and must be started as root");
    if (!getpwnam("lp"))
        return QStringLiteral("there is no user lp for cupsd's jobs");
    return {};
}

// Two printers on the simulated appliance; the driver describes them by their device IDs.
constexpr const char* kLaserURI = "usb://Acme/Laser%205?serial=X1";
constexpr const char* kInkjetURI = "usb://Acme/Ink%20Jet?serial=Y2";

class PrinterCupsE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString missing = cupsdMissing();
        if (!missing.isEmpty()) {
            // The CI image has it: there a missing print server is a fault, not a reason.
            if (qEnvironmentVariable("CI") == QStringLiteral("true"))
                FAIL() << missing.toStdString();
            GTEST_SKIP() << missing.toStdString();
        }
        QString problem;
        if (!loopbackAliasesUsable(2, 2, &problem))
            GTEST_SKIP() << problem.toStdString();

        // The server's folder must be one lp can pass through (the script opens it up).
        ASSERT_TRUE(cupsFolder.isValid());
        socket = cupsFolder.path() + QStringLiteral("/cups.sock");
        ASSERT_TRUE(cupsd.start(QStringLiteral(PRIVATE_CUPSD), {cupsFolder.path()}));
        ASSERT_TRUE(cupsd.waitUntil([&] { return QFileInfo(socket).exists(); }, 20000)) << cupsd.output().constData();
        root.setEnv("CUPS_SERVER", socket);
        // libcups keeps the server it first read in each thread: this one reads it again.
        cupsSetServer(nullptr);

        driverSocket = root.path() + QStringLiteral("/driver.sock");
        root.setEnv("OMBREL_DRIVER_SOCKET", driverSocket);
        const QString registryFile = root.path() + QStringLiteral("/usb-registry.json");
        const QString devices = root.path() + QStringLiteral("/devices.json");
        ASSERT_TRUE(writeTestFile(devices, R"({
            "H1M0": {"manufacturer": "Acme Corp", "serial": "X1", "interfaces": [
                {"number": 0, "class": 7, "endpoints": 2, "deviceId": "MFG:Acme;MDL:Laser 5;"}]},
            "H2M0": {"manufacturer": "Acme Corp", "serial": "Y2", "interfaces": [
                {"number": 0, "class": 7, "endpoints": 2, "deviceId": "MFG:Acme;MDL:Ink Jet;"}]}})"));
        ASSERT_TRUE(driver.start(QStringLiteral(DRIVER_SIM), {QStringLiteral("--socket"), driverSocket, QStringLiteral("--registry"),
                                                              registryFile, QStringLiteral("--devices"), devices}));
        ASSERT_TRUE(driver.waitForOutput(QStringLiteral("listening"), 30000)) << driver.output().constData();
        ASSERT_TRUE(registry.loadFile(registryFile));
        UsbRegistry::setShared(&registry);

        const QString state = root.path() + QStringLiteral("/state.json");
        ASSERT_TRUE(writeTestFile(state, R"({"appliances": [
            {"address": "127.0.0.2", "status": 2, "usbPorts": [
              {"port": "USB1", "device": "Laser 5", "vid": 1208, "pid": 4660, "location": "H1M0", "class": 7},
              {"port": "USB2", "device": "Ink Jet", "vid": 1208, "pid": 4661, "location": "H2M0", "class": 7}]}]})"));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state, QStringLiteral("--control"),
                                                              root.path() + QStringLiteral("/control.sock"),
                                                              QStringLiteral("--driver-socket"), driverSocket}));
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();

        injectLoopbackNetwork();
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        StatusItem::setAvailabilityOverride(false);
        // The passes offer each free printer's set-up as soon as they find it: "Remind Me
        // Tomorrow", so that only the tests' own offers run.
        Alerts::setAutomaticAnswer(Alerts::AlertOtherReturn);
        Alerts::clearShown();
        ASSERT_TRUE(Configuration::checkPlists());
        ASSERT_TRUE(Configuration::updateConfiguration({{"Refresh Interval", 3}}));
        c = std::make_unique<CupsController>();
        c->setTerminateHandler([](int) {});
        c->awakeFromNib();
        c->applicationDidFinishLaunching();
    }

    void TearDown() override
    {
        // Yes to the quit question a device still held asks.
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        if (c)
            c->terminate();
        c.reset();
        UsbRegistry::setShared(nullptr);
        Alerts::setAutomaticAnswer(std::nullopt);
        NetInterfaces::clearInjection();
        Bundle::setMainPath(QString());
        cupsd.stop();
        if (HasFailure())
            std::cerr << sim.output().constData() << readTestFile(cupsFolder.path() + QStringLiteral("/log/error_log")).constData();
    }

    // Runs a print tool against the private server; true when it succeeded.
    bool cupsTool(const char* program, const QStringList& args)
    {
        TestProcess p;
        p.setEnv(QStringLiteral("CUPS_SERVER"), socket);
        const bool ok = p.start(cupsProgram(program), args) && p.waitForExit(20000) == 0;
        if (!ok)
            ADD_FAILURE() << program << ": " << p.output().constData();
        return ok;
    }
    bool addQueue(const QString& name, const char* uri)
    {
        return cupsTool("lpadmin", {QStringLiteral("-p"), name, QStringLiteral("-v"), QString::fromLatin1(uri), QStringLiteral("-E")});
    }
    bool print(const QString& queue)
    {
        const QString file = cupsFolder.path() + QStringLiteral("/page.txt");
        return writeTestFile(file, "a page\n") && cupsTool("lp", {QStringLiteral("-d"), queue, file});
    }
    // The backend has the queue's job and holds it; release() lets it finish.
    bool jobHeld(const QString& queue)
    {
        return MainThread::wait([&] { return QFileInfo::exists(cupsFolder.path() + QStringLiteral("/held-") + queue); }, 20, 20000);
    }
    bool release(const QString& queue) { return writeTestFile(cupsFolder.path() + QStringLiteral("/release-") + queue, ""); }
    int queueState(const QString& queue)
    {
        QList<PrinterInfo> printers;
        CupsPrintSystem().printers(&printers);
        for (const PrinterInfo& p : printers)
            if (p.name == queue)
                return p.state;
        return -1;
    }

    // The live device of the port once the refresh shows it free, the busy flag then held (as
    // the engines' callers hold it) until the caller clears it.
    std::shared_ptr<DeviceObject> takeFreeDevice(const QString& port)
    {
        std::shared_ptr<DeviceObject> found;
        MainThread::wait([&] {
            if (!c->busyFlag().tryTake())
                return false;
            for (const auto& d : c->deviceListData()->devices())
                if (d->portName() == port && d->connectStatus() == DeviceObject::kStatusFree)
                    found = d;
            if (!found)
                c->busyFlag().clear();
            return found != nullptr;
        }, 20, 20000);
        return found;
    }

    TempRoot root;
    QTemporaryDir cupsFolder {QDir::tempPath() + QStringLiteral("/ombrel-cupsd-XXXXXX")};
    QString socket;
    TestProcess cupsd;
    QString driverSocket;
    JsonUsbRegistry registry;
    TestProcess driver;
    TestProcess sim;
    std::unique_ptr<CupsController> c;
};

} // namespace

TEST_F(PrinterCupsE2E, TheOfferWaitsForTheQueueTheUserAddsAndStoresItsURI)
{
    RecordingWorkspace workspace;
    auto d = takeFreeDevice(QStringLiteral("USB1"));
    ASSERT_TRUE(d) << sim.output().constData();
    d->setConnectAction(DeviceObject::kConnectOnPrintJob);
    d->clearAutoConfigReminder();
    EXPECT_TRUE(PrinterSetup::canPrinterDriverAutoSetup(*d, PrintSystem::shared(), time(nullptr)));
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    Alerts::clearShown();
    c->mainWindow()->show();

    // The user adds the queue while the wait window asks for it; its next poll finds it.
    bool waited = false;
    auto* timer = new QTimer(c->mainWindow());
    QObject::connect(timer, &QTimer::timeout, timer, [&, timer] {
        WaitDriverWindow* w = c->waitDriverWindow();
        if (!w || !w->isVisible())
            return;
        timer->deleteLater();
        waited = true;
        EXPECT_TRUE(sim.output().contains("EXEC SCANNER CONNECT node 127.0.0.1 port \"USB1\" option 0: OK"));
        // Without the queue the window would wait for good.
        if (!addQueue(QStringLiteral("Laser"), kLaserURI))
            w->cancelButton()->click();
    });
    timer->start(10);
    c->procPrinterDriverAutoSetup(d);
    c->busyFlag().clear();

    EXPECT_TRUE(waited);
    EXPECT_EQ(workspace.printerSettingsOpened, 1);
    EXPECT_EQ(d->printerURI(), QString::fromLatin1(kLaserURI));
    ASSERT_FALSE(Alerts::shown().isEmpty());
    EXPECT_EQ(Alerts::shown().last().message, Strings::localized(QStringLiteral("CONNECT_AUTOCON02")));
    EXPECT_TRUE(sim.waitForOutput(QStringLiteral("EXEC SCANNER DISCONNECT node 127.0.0.1 port \"USB1\"")));
    EXPECT_EQ(d->connectStatus(), DeviceObject::kStatusFree);
    EXPECT_TRUE(d->autoConfigReminder().isEmpty());
    // Set up now: not offered again.
    EXPECT_FALSE(PrinterSetup::canPrinterDriverAutoSetup(*d, PrintSystem::shared(), time(nullptr)));
}

// A set-up offer queued while the printers were free must not take the user's printer along.
TEST_F(PrinterCupsE2E, AHeldJobConnectsThePrinterUntilItEndsAndOneTheUserConnectedStays)
{
    ASSERT_TRUE(addQueue(QStringLiteral("Laser"), kLaserURI));
    ASSERT_TRUE(addQueue(QStringLiteral("Inkjet"), kInkjetURI));
    auto laser = takeFreeDevice(QStringLiteral("USB1"));
    ASSERT_TRUE(laser) << sim.output().constData();
    c->busyFlag().clear();
    auto inkjet = takeFreeDevice(QStringLiteral("USB2"));
    ASSERT_TRUE(inkjet) << sim.output().constData();
    for (const auto& [d, uri] : {std::pair {laser, kLaserURI}, std::pair {inkjet, kInkjetURI}}) {
        d->setConnectAction(DeviceObject::kConnectOnPrintJob);
        d->setPrinterURI(QString::fromLatin1(uri));
    }
    // The user connects the inkjet.
    ASSERT_TRUE(c->connectDeviceEx(inkjet, false, false));
    c->busyFlag().clear();
    Alerts::clearShown();

    // A job for the user's printer: the watcher leaves it as it is, during and after the job.
    ASSERT_TRUE(print(QStringLiteral("Inkjet")));
    ASSERT_TRUE(jobHeld(QStringLiteral("Inkjet")));
    ASSERT_TRUE(release(QStringLiteral("Inkjet")));
    ASSERT_TRUE(MainThread::wait([&] { return queueState(QStringLiteral("Inkjet")) == PrinterInfo::Idle; }, 20, 20000));

    // A held job for the free laser connects it, marked as the watcher's.
    ASSERT_TRUE(print(QStringLiteral("Laser")));
    ASSERT_TRUE(jobHeld(QStringLiteral("Laser")));
    ASSERT_TRUE(MainThread::wait([&] {
        return laser->connectStatus() == DeviceObject::kStatusConnectedHere
            && (laser->optionStatus() & DeviceObject::kOptionConnectedByPrintWatcher);
    }, 20, 20000)) << sim.output().constData();
    EXPECT_TRUE(sim.output().contains("EXEC SCANNER CONNECT node 127.0.0.1 port \"USB1\" option 0: OK"));
    EXPECT_EQ(queueState(QStringLiteral("Laser")), PrinterInfo::Processing);

    // Once the job has ended the laser goes, five (scaled) seconds later.
    QElapsedTimer sinceRelease;
    sinceRelease.start();
    ASSERT_TRUE(release(QStringLiteral("Laser")));
    ASSERT_TRUE(MainThread::wait([&] { return laser->connectStatus() == DeviceObject::kStatusFree; }, 20, 20000))
        << sim.output().constData();
    EXPECT_GE(sinceRelease.elapsed(), Clock::scaled(5000));
    EXPECT_FALSE(laser->optionStatus() & DeviceObject::kOptionConnectedByPrintWatcher);
    EXPECT_TRUE(sim.waitForOutput(QStringLiteral("EXEC SCANNER DISCONNECT node 127.0.0.1 port \"USB1\"")));

    EXPECT_EQ(inkjet->connectStatus(), DeviceObject::kStatusConnectedHere);
    EXPECT_FALSE(inkjet->optionStatus() & DeviceObject::kOptionConnectedByPrintWatcher);
    EXPECT_FALSE(sim.output().contains("EXEC SCANNER DISCONNECT node 127.0.0.1 port \"USB2\""));
    EXPECT_TRUE(Alerts::shown().isEmpty());
}
