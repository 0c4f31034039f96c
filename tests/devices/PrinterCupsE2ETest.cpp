// End to end with a real print server: the set-up offer waits for the queue the user adds, and
// the print-job watcher connects a printer while one of its jobs waits. Each test runs its own
// cupsd (tests/devices/private-cupsd) in a folder of its own, reached only through a Unix socket
// there; its stand-in "usb" backend holds every job until the test releases it.
//
// Printers connect for print jobs unless the user says otherwise, so the control center offers
// to set up a queue for every new printer it finds free, on its own, whenever the busy flag lets
// it. A test answers every offer it lets happen: an offer nobody answers waits for good.
#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Clock.h"
#include "Configuration.h"
#include "DeviceConnections.h"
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
#include "OtherUsers.h"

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
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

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
    if (QString why; !canActAsOtherUsers(&why))
        return QStringLiteral("cupsd runs its jobs as lp and must be started as the machine's root: ") + why;
    if (!getpwnam("lp"))
        return QStringLiteral("there is no user lp for cupsd's jobs");
    return {};
}

// Whether a server accepts connections on the Unix socket at path (the file appears before the
// server listens on it).
bool socketAccepts(const QString& path)
{
    const QByteArray name = path.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (size_t(name.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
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
        ASSERT_TRUE(cupsd.waitUntil([&] { return socketAccepts(socket); }, 20000)) << cupsd.output().constData();
        root.setEnv("CUPS_SERVER", socket);
        // libcups keeps the server it first read in each thread: this one reads it again.
        cupsSetServer(nullptr);

        driverSocket = root.socketPath(QStringLiteral("driver.sock"));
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
        QStringList ports = {
            R"({"port": "USB1", "device": "Laser 5", "vid": 1208, "pid": 4660, "location": "H1M0", "class": 7})"};
        if (!laserOnly)
            ports << R"({"port": "USB2", "device": "Ink Jet", "vid": 1208, "pid": 4661, "location": "H2M0", "class": 7})";
        ASSERT_TRUE(writeTestFile(state, R"({"appliances": [{"address": "127.0.0.2", "status": 2, "usbPorts": [)"
                                             + ports.join(QLatin1Char(',')).toUtf8() + "]}]}"));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state, QStringLiteral("--control"),
                                                              root.socketPath(QStringLiteral("control.sock")),
                                                              QStringLiteral("--driver-socket"), driverSocket}));
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();

        injectLoopbackNetwork();
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        StatusItem::setAvailabilityOverride(false);
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        Alerts::clearShown();
        ASSERT_TRUE(Configuration::checkPlists());
        ASSERT_TRUE(Configuration::updateConfiguration({{"Refresh Interval", 3}}));
        c = std::make_unique<Controller>();
        c->setTerminateHandler([](int) {});
        c->awakeFromNib();
        c->applicationDidFinishLaunching();
    }

    void TearDown() override
    {
        // A test that stopped while holding the busy flag would leave the quit waiting for it.
        if (c && holdingFlag)
            releaseFlag();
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
        holdingFlag = found != nullptr;
        return found;
    }
    void releaseFlag()
    {
        c->busyFlag().clear();
        holdingFlag = false;
    }

    // Answers the set-up offer's wait window as the user would, by adding the queue it waits
    // for. A window when no queue is named, or one still open 30 s after its queue was added, is
    // a failure: it is closed, so that the test ends.
    void answerSetUpOffersWith(const QString& queue, const char* uri)
    {
        auto* timer = new QTimer(c->mainWindow());
        QObject::connect(timer, &QTimer::timeout, timer, [this, queue, uri] {
            WaitDriverWindow* w = c->connections().waitDriverWindow();
            const bool open = w && w->isVisible();
            const bool opened = open && !windowOpen;
            windowOpen = open;
            if (!open)
                return;
            if (opened) {
                ++waitWindows;
                if (queue.isEmpty()) {
                    ADD_FAILURE() << "a set-up offer nobody answers";
                    w->cancelButton()->click();
                    return;
                }
                queueAdded.start();
                // addQueue reports its own failure; without the queue the window would wait for good.
                if (!addQueue(queue, uri))
                    w->cancelButton()->click();
            } else if (queueAdded.isValid() && queueAdded.elapsed() > 30000) {
                ADD_FAILURE() << "the wait window did not find the queue " << queue.toStdString();
                w->cancelButton()->click();
            }
        });
        timer->start(10);
    }

    TempRoot root;
    // Only the laser on the appliance: no other printer is offered.
    bool laserOnly = false;
    bool holdingFlag = false;
    int waitWindows = 0;
    bool windowOpen = false;
    QElapsedTimer queueAdded;
    // Under /tmp, not TMPDIR: the server's socket inside must stay short.
    QTemporaryDir cupsFolder {QStringLiteral("/tmp/ombrel-cupsd-XXXXXX")};
    QString socket;
    TestProcess cupsd;
    QString driverSocket;
    JsonUsbRegistry registry;
    TestProcess driver;
    TestProcess sim;
    std::unique_ptr<Controller> c;
};

class PrinterCupsE2ELaserOnly : public PrinterCupsE2E
{
protected:
    PrinterCupsE2ELaserOnly() { laserOnly = true; }
};

} // namespace

TEST_F(PrinterCupsE2ELaserOnly, TheOfferWaitsForTheQueueTheUserAddsAndStoresItsURI)
{
    RecordingWorkspace workspace;
    c->mainWindow()->show();
    // The user adds the queue while the wait window asks for it; its next poll finds it.
    answerSetUpOffersWith(QStringLiteral("Laser"), kLaserURI);

    // The refresh finds the new printer free and offers, on its own, to set up its queue.
    const QString setUp = Strings::localized(QStringLiteral("CONNECT_AUTOCON02"));
    ASSERT_TRUE(MainThread::wait([&] { return !Alerts::shown().isEmpty() && Alerts::shown().last().message == setUp; },
                                 20, 60000))
        << sim.output().constData();
    EXPECT_EQ(waitWindows, 1);
    EXPECT_TRUE(sim.waitForOutput(QStringLiteral("EXEC SCANNER CONNECT node 127.0.0.1 port \"USB1\" option 0: OK")));
    EXPECT_EQ(workspace.printerSettingsOpened, 1);
    ASSERT_EQ(Alerts::shown().size(), 2);
    EXPECT_EQ(Alerts::shown().first().message,
              Strings::format(Strings::localized(QStringLiteral("CONNECT_AUTOCON00")), {QStringLiteral("Laser 5")}));
    EXPECT_TRUE(sim.waitForOutput(QStringLiteral("EXEC SCANNER DISCONNECT node 127.0.0.1 port \"USB1\"")));

    auto d = takeFreeDevice(QStringLiteral("USB1"));
    ASSERT_TRUE(d) << sim.output().constData();
    EXPECT_EQ(d->connectAction(), DeviceObject::kConnectOnPrintJob);
    EXPECT_EQ(d->printerURI(), QString::fromLatin1(kLaserURI));
    EXPECT_TRUE(d->autoConfigReminder().isEmpty());
    // Set up now: not offered again.
    EXPECT_FALSE(PrinterSetup::canPrinterDriverAutoSetup(*d, PrintSystem::shared(), time(nullptr)));
    releaseFlag();
}

// A set-up offer queued while the printers were free must not take the user's printer along.
TEST_F(PrinterCupsE2E, AHeldJobConnectsThePrinterUntilItEndsAndOneTheUserConnectedStays)
{
    // Both queues are there before the first offer can be asked: an offer made before the test
    // holds the busy flag finds its printer's queue and only stores its URI.
    ASSERT_TRUE(addQueue(QStringLiteral("Laser"), kLaserURI));
    ASSERT_TRUE(addQueue(QStringLiteral("Inkjet"), kInkjetURI));
    answerSetUpOffersWith(QString(), nullptr);
    auto laser = takeFreeDevice(QStringLiteral("USB1"));
    ASSERT_TRUE(laser) << sim.output().constData();
    releaseFlag();
    auto inkjet = takeFreeDevice(QStringLiteral("USB2"));
    ASSERT_TRUE(inkjet) << sim.output().constData();
    for (const auto& [d, uri] : {std::pair {laser, kLaserURI}, std::pair {inkjet, kInkjetURI}}) {
        d->setConnectAction(DeviceObject::kConnectOnPrintJob);
        d->setPrinterURI(QString::fromLatin1(uri));
    }
    // From here on neither printer is due for an offer: what happens is the watcher's.
    Alerts::clearShown();
    const qsizetype mark = sim.output().size();
    auto simSaid = [&](const char* text) { return sim.output().mid(mark).contains(text); };
    // The user connects the inkjet.
    ASSERT_TRUE(c->connections().connectDeviceEx(inkjet, false, false));
    releaseFlag();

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
    EXPECT_TRUE(sim.waitUntil([&] { return simSaid("EXEC SCANNER CONNECT node 127.0.0.1 port \"USB1\" option 0: OK"); }));
    EXPECT_EQ(queueState(QStringLiteral("Laser")), PrinterInfo::Processing);

    // Once the job has ended the laser goes, five (scaled) seconds later.
    QElapsedTimer sinceRelease;
    sinceRelease.start();
    ASSERT_TRUE(release(QStringLiteral("Laser")));
    ASSERT_TRUE(MainThread::wait([&] { return laser->connectStatus() == DeviceObject::kStatusFree; }, 20, 20000))
        << sim.output().constData();
    EXPECT_GE(sinceRelease.elapsed(), Clock::scaled(5000));
    EXPECT_FALSE(laser->optionStatus() & DeviceObject::kOptionConnectedByPrintWatcher);
    EXPECT_TRUE(sim.waitUntil([&] { return simSaid("EXEC SCANNER DISCONNECT node 127.0.0.1 port \"USB1\""); }));

    EXPECT_EQ(inkjet->connectStatus(), DeviceObject::kStatusConnectedHere);
    EXPECT_FALSE(inkjet->optionStatus() & DeviceObject::kOptionConnectedByPrintWatcher);
    EXPECT_FALSE(simSaid("EXEC SCANNER DISCONNECT node 127.0.0.1 port \"USB2\""));
    EXPECT_TRUE(Alerts::shown().isEmpty());
    EXPECT_EQ(waitWindows, 0);
}
