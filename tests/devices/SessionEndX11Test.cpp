// The real control center on an X server of its own that goes away without a quit first (a crashed
// X server, a session without a session manager): the toolkit ends the process through exit(), and
// on that path too the device this computer holds is given back to its appliance, the Desktop item
// goes and the instance socket with it. A start after a run that left a Desktop item (killed
// outright) removes it and makes its own under the same name, not a second one beside it.
#include "Configuration.h"
#include "SimControlClient.h"
#include "DeviceTabTestUtil.h"
#include "Loopback.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "XSession.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <csignal>
#include <unistd.h>

namespace {

class SessionEndX11 : public ::testing::Test
{
protected:
    // A scanner this computer connects on its first pass, and a disk another computer holds,
    // which gets a Desktop item.
    virtual QByteArray applianceState() const
    {
        return R"({"appliances": [
            {"address": "127.0.0.2", "status": 2, "usbPorts": [
              {"port": "USB1", "device": "Scanner", "vid": 1000, "pid": 2000, "location": "H1M0", "class": 255},
              {"port": "USB2", "device": "Portable Disk", "vid": 1001, "pid": 2001, "location": "H2M0", "class": 8,
               "holder": "127.0.0.50"}]}]})";
    }
    virtual int lastAppliance() const { return 2; }

    void SetUp() override
    {
        if (const QString why = XSession::skipReason(XSession::Sanitizers::NotThread); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        QString problem;
        if (!loopbackAliasesUsable(2, lastAppliance(), &problem))
            GTEST_SKIP() << problem.toStdString();
        ASSERT_TRUE(DeviceTabTest::startSimulators(root, driver, sim, applianceState(), &control));
        ASSERT_TRUE(Configuration::checkPlists());
        ASSERT_TRUE(Configuration::updateConfiguration({{"Refresh Interval", 3}, {"Auto Connect Default Enable", "1"}}));
        desktop = root.home() + QStringLiteral("/Desktop");
        ASSERT_TRUE(QDir().mkpath(desktop));
    }

    void TearDown() override
    {
        program.stop(20000);
        xserver.stop();
    }

    // An X server of the program's own, on a display nobody uses.
    bool startX()
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int number = 300 + int((::getpid() * 7 + attempt * 37) % 600);
            if (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number))
                || QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)))
                continue;
            display = QStringLiteral(":%1").arg(number);
            if (!xserver.start(QStringLiteral(XVFB_PROGRAM), {display, QStringLiteral("-screen"), QStringLiteral("0"),
                                                              QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                                                              QStringLiteral("tcp"), QStringLiteral("-noreset")}))
                return false;
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
            if (xserver.waitUntil([&] { return QFileInfo::exists(socket) || !xserver.isRunning(); }, 10000)
                && xserver.isRunning())
                return true;
            xserver.stop();
        }
        return false;
    }

    bool startProgram()
    {
        for (const auto& [name, value] :
             {std::pair<const char*, QString>{"DISPLAY", display},
              {"QT_QPA_PLATFORM", QStringLiteral("xcb")},
              {"XDG_RUNTIME_DIR", root.path()},
              {"OMBREL_DRIVER_SOCKET", root.socketPath(QStringLiteral("driver.sock"))},
              {"OMBREL_INTERFACES", QStringLiteral("lo,127.0.0.1,255.0.0.0,127.255.255.255")}})
            program.setEnv(QString::fromLatin1(name), value);
        return program.start(QStringLiteral(CONTROLCENTER_PROGRAM));
    }

    QString launcher(const QString& name) const { return desktop + QLatin1Char('/') + name + QStringLiteral(".desktop"); }
    QStringList launchers() const { return QDir(desktop).entryList({QStringLiteral("*.desktop")}, QDir::Files); }
    // This user's instance sockets left in the folders a socket may go to (the runtime folder
    // first, when its path is short enough).
    QStringList instanceSockets() const
    {
        QStringList found;
        for (const QString& folder : {root.path(), QDir::tempPath()})
            found += QDir(folder).entryList({QStringLiteral("ombrel-%1-*").arg(::getuid())}, QDir::System);
        return found;
    }
    int simSays(const QString& text) { return int(QString::fromUtf8(sim.output()).count(text)); }

    TempRoot root;
    TestProcess driver;
    TestProcess sim;
    TestProcess xserver;
    TestProcess program;
    QString display;
    QString desktop;
    QString control;
};

// Three appliances, the third half-dead: it answers the search, then loses its device-list
// replies. The program runs at the protocol's real pace.
class SessionEndHalfDeadX11 : public SessionEndX11
{
protected:
    QByteArray applianceState() const override
    {
        return R"({"appliances": [
            {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02", "status": 2, "usbPorts": [
              {"port": "USB1", "device": "Scanner", "vid": 1000, "pid": 2000, "location": "H1M0", "class": 255}]},
            {"address": "127.0.0.3", "mac": "00:1d:73:00:00:03", "status": 2, "usbPorts": [
              {"port": "USB1", "device": "Card Reader", "vid": 1003, "pid": 2003, "location": "H1M0", "class": 255}]},
            {"address": "127.0.0.4", "mac": "00:1d:73:00:00:04", "status": 2, "usbPorts": [
              {"port": "USB1", "device": "Camera", "vid": 1004, "pid": 2004, "location": "H1M0", "class": 255,
               "holder": "127.0.0.50"}]}]})";
    }
    int lastAppliance() const override { return 4; }
};

const QString kConnected = QStringLiteral("EXEC SCANNER CONNECT node 127.0.0.1 port \"USB1\" option 0: OK");
const QString kReleased = QStringLiteral("EXEC SCANNER DISCONNECT node 127.0.0.1 port \"USB1\"");

} // namespace

TEST_F(SessionEndX11, TheEndOfTheXServerReleasesWhatIsHeldAndTheNextStartMakesNoSecondItem)
{
    // The X server ends under a run holding the scanner, with the disk's item on the Desktop.
    ASSERT_TRUE(startX());
    ASSERT_TRUE(startProgram());
    ASSERT_TRUE(program.waitUntil([&] { return simSays(kConnected) > 0 && QFileInfo::exists(launcher("Portable Disk")); },
                                  60000))
        << sim.output().constData() << program.output().constData();
    ASSERT_FALSE(instanceSockets().isEmpty());
    xserver.signal(SIGKILL);
    EXPECT_EQ(program.waitForExit(30000), 1) << program.output().constData();
    EXPECT_GE(simSays(kReleased), 1) << sim.output().constData() << program.output().constData();
    EXPECT_TRUE(launchers().isEmpty()) << launchers().join(", ").toStdString();
    EXPECT_TRUE(instanceSockets().isEmpty()) << instanceSockets().join(", ").toStdString() << program.output().constData();
    xserver.stop();

    // A run killed outright leaves its item behind.
    ASSERT_TRUE(startX());
    ASSERT_TRUE(startProgram());
    ASSERT_TRUE(program.waitUntil([&] { return QFileInfo::exists(launcher("Portable Disk")); }, 60000))
        << program.output().constData();
    program.signal(SIGKILL);
    program.waitForExit(10000);
    ASSERT_EQ(launchers(), QStringList{QStringLiteral("Portable Disk.desktop")});

    // The next start removes it and makes its own under the same name.
    ASSERT_TRUE(startProgram());
    ASSERT_TRUE(program.waitForOutput(QStringLiteral("Desktop item of an earlier run removed"), 60000))
        << program.output().constData();
    ASSERT_TRUE(program.waitUntil([&] { return QFileInfo::exists(launcher("Portable Disk")); }, 60000));
    EXPECT_EQ(launchers(), QStringList{QStringLiteral("Portable Disk.desktop")});
    program.stop(30000);
    EXPECT_TRUE(launchers().isEmpty());
}

// The X server ends while a pass waits for the half-dead appliance's list, with a device held on
// each of the two healthy ones: both are given back within the release's bound, whatever the third
// does, and the program ends.
TEST_F(SessionEndHalfDeadX11, TheEndOfTheXServerReleasesWhatTheAnsweringAppliancesHold)
{
    ASSERT_TRUE(startX());
    program.setEnv(QStringLiteral("OMBREL_TIME_SCALE"), QStringLiteral("1"));
    ASSERT_TRUE(startProgram());
    const QString cardReader = QStringLiteral("EXEC SCANNER CONNECT node 127.0.0.1 port \"USB1\" option 0: OK");
    ASSERT_TRUE(program.waitUntil([&] {
        const QString log = QString::fromUtf8(sim.output());
        return log.contains(QStringLiteral("127.0.0.2: ") + cardReader) && log.contains(QStringLiteral("127.0.0.3: ") + cardReader);
    }, 60000)) << sim.output().constData() << program.output().constData();
    const qsizetype from = sim.output().size();
    ASSERT_TRUE(SimControlClient(control).ok(QStringLiteral("fault 127.0.0.4 lose-close on GET USB_DEVICE_LIST")));
    ASSERT_TRUE(program.waitUntil([&] {
        return sim.output().mid(from).contains("127.0.0.4: closing reply of \"GET USB_DEVICE_LIST\" lost");
    }, 30000)) << sim.output().mid(from).constData();

    QElapsedTimer sinceEnd;
    sinceEnd.start();
    xserver.signal(SIGKILL);
    EXPECT_EQ(program.waitForExit(30000), 1) << program.output().constData();
    // The release's own bound (5 s) and the toolkit's way out.
    EXPECT_LT(sinceEnd.elapsed(), 8000);
    const QString log = QString::fromUtf8(sim.output().mid(from));
    EXPECT_TRUE(log.contains(QStringLiteral("127.0.0.2: ") + kReleased)) << log.toStdString() << program.output().constData();
    EXPECT_TRUE(log.contains(QStringLiteral("127.0.0.3: ") + kReleased)) << log.toStdString();
    EXPECT_FALSE(program.output().contains("did not end in time")) << program.output().constData();
    xserver.stop();
}
