// The control center as installed on this system, which has no USB-over-IP driver, started by a
// user outside the product's group: it keeps running, lists the appliances and their devices, says
// in one line why Connect is off, the LAN backup tab shows the appliance's share, and the user's own
// settings are saved without a word of error.
#include "BusyE2EFixture.h"

#include "DeviceConnections.h"
#include "LANBackupController.h"
#include "QNVolumeInfo.h"
#include "LayoutCheck.h"
#include "PropertyList.h"
#include "StatusBar.h"
#include "XSession.h"

#include <QLabel>
#include <QTabBar>
#include <QTabWidget>

namespace {

class NoDriverX11 : public BusyE2E
{
protected:
    QByteArray applianceState() const override
    {
        return R"({"appliances": [
            {"address": "127.0.0.2", "hostName": "OMBREL-2", "status": 2, "features": 7, "usbPorts": [
              {"port": "USB1", "device": "Scanner", "vid": 1000, "pid": 2000, "location": "H1M0", "class": 255},
              {"port": "USB2", "device": "Camera", "vid": 1001, "pid": 2001, "location": "H2M0", "class": 255}],
             "storage": [{"port": "USB3", "serial": "S1", "vid": 1, "pid": 1,
                          "volumes": [{"label": "Family Disk", "share": "FAMILY", "total": 1000, "used": 10}]}]}]})";
    }
    int expectedDevices() const override { return 2; }

    void SetUp() override
    {
        if (const QString why = XSession::skipReason(XSession::Sanitizers::NotThread); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        BusyE2E::SetUp();
    }

    void beforeStart() override
    {
        // No driver answers, and the computer's shared settings folder cannot be made by this user
        // (a file in its place stops root as well).
        root.setEnv("OMBREL_DRIVER_SOCKET", root.path() + QStringLiteral("/no-driver.sock"));
        const QString shared = Configuration::cfgFileDirectoryPath();
        ASSERT_TRUE(QDir(shared).removeRecursively());
        ASSERT_TRUE(writeTestFile(shared, "not a folder"));
    }

    void expectLaidOut(const char* name)
    {
        const QList<LayoutCheck::Problem> problems = LayoutCheck::clippedTexts(c->mainWindow());
        EXPECT_TRUE(problems.isEmpty()) << qPrintable(LayoutCheck::describe(problems));
        XSession::saveScreenshot(QString::fromLatin1(name));
    }
};

} // namespace

TEST_F(NoDriverX11, TheProgramRunsListsDevicesAndSavesTheUsersOwnSettings)
{
    MainWindow* w = c->mainWindow();
    ASSERT_TRUE(XSession::waitExposed(w));
    EXPECT_TRUE(c->driverMissing());
    EXPECT_EQ(c->terminations, 0);
    EXPECT_TRUE(Alerts::shown().isEmpty()) << qPrintable(Alerts::shown().value(0).message);

    // The devices are listed; Connect stays off for a free one, and the tab says why.
    DeviceListTab* tab = c->connections().deviceListTab();
    const QString note = Strings::localized(QStringLiteral("DRIVER_MISSING_NOTE"));
    EXPECT_TRUE(tab->noticeLine()->isVisible());
    EXPECT_EQ(tab->noticeLine()->text(), note);
    QPoint centre;
    ASSERT_GE(DeviceTabTest::rowOf(tab, QStringLiteral("Scanner"), &centre), 0);
    XSession::click(tab->tableView()->viewport(), centre);
    ASSERT_TRUE(XSession::waitFor([&] { return tab->selectedRowIndex() >= 0; }));
    EXPECT_FALSE(tab->connectButton()->isEnabled());
    EXPECT_EQ(tab->connectButton()->toolTip(), note);
    // Across a refresh pass the selection and the note stay.
    const int passes = c->refreshCycle().passes();
    ASSERT_TRUE(spin([&] { return c->refreshCycle().passes() > passes; }, 20000));
    EXPECT_GE(tab->selectedRowIndex(), 0);
    EXPECT_FALSE(tab->connectButton()->isEnabled());
    EXPECT_TRUE(tab->noticeLine()->isVisible());
    expectLaidOut("no-driver-devices");

    // The LAN backup tab, chosen with the pointer, shows the appliance's share.
    QTabBar* bar = c->tabs().tabView()->tabBar();
    XSession::click(bar, bar->tabRect(1).center());
    ASSERT_TRUE(XSession::waitFor([&] { return c->tabs().selectedTabIdentifier() == MainWindowTabs::lanBackupTabID(); }));
    ASSERT_TRUE(spin([&] { return !c->tabs().lanBackupController()->availableVolumes().isEmpty(); }, 20000));
    EXPECT_EQ(c->tabs().lanBackupController()->availableVolumes().first()->label(), QStringLiteral("Family Disk"));
    spin([] { return false; }, 300);
    expectLaidOut("no-driver-lanbackup");

    // The quit asks nothing (nothing can be held) and keeps the user's tab in their own folder.
    c->terminate();
    ASSERT_TRUE(spin([&] { return c->terminations > 0; }, 20000));
    EXPECT_TRUE(Alerts::shown().isEmpty()) << qPrintable(Alerts::shown().value(0).message);
    QVariantMap mine;
    ASSERT_TRUE(PropertyList::readDictionary(Configuration::userConfigurationFilePath(), &mine));
    EXPECT_EQ(mine.value(QStringLiteral("Preselected List ID")), MainWindowTabs::lanBackupTabID());
}

namespace {

// The same system, with a device an earlier run (with a driver) left held on its appliance.
class NoDriverHeldX11 : public NoDriverX11
{
protected:
    QByteArray applianceState() const override
    {
        return R"({"appliances": [
            {"address": "127.0.0.2", "hostName": "OMBREL-2", "status": 2, "usbPorts": [
              {"port": "USB1", "device": "Scanner", "vid": 1000, "pid": 2000, "location": "H1M0", "class": 255},
              {"port": "USB2", "device": "Camera", "vid": 1001, "pid": 2001, "location": "H2M0", "class": 255,
               "holder": "127.0.0.1"}]}]})";
    }
    int expectedDevices() const override { return 1; }
};

} // namespace

// Every way to connect says why it cannot, and Disconnect gives the appliance back what this
// computer holds there, which needs no driver.
TEST_F(NoDriverHeldX11, EveryPathSaysWhyAndDisconnectReleasesTheAppliancesSide)
{
    MainWindow* w = c->mainWindow();
    ASSERT_TRUE(XSession::waitExposed(w));
    ASSERT_TRUE(spin([&] { return status(QStringLiteral("Camera")) == DeviceObject::kStatusConnectedHere; }, 20000));
    DeviceListTab* tab = c->connections().deviceListTab();
    const QString why = Strings::format(Strings::localized(QStringLiteral("DRIVER_MISSING_CONNECT")), {QStringLiteral("Scanner")});
    w->activateWindow();
    ASSERT_TRUE(XSession::waitFor([&] { return QApplication::activeWindow() == w; }));

    struct Path {
        const char* name;
        std::function<void()> act;
    };
    const Path paths[] = {
        {"double click",
         [&] {
             QPoint centre;
             DeviceTabTest::rowOf(tab, QStringLiteral("Scanner"), &centre);
             XSession::doubleClick(tab->tableView()->viewport(), centre + QPoint(12, 0));
         }},
        {"Return", [&] { XSession::key(QStringLiteral("Return")); }},
        {"status menu", [&] { c->statusBar().ConnectFromMenu(menuEntry(QStringLiteral("Scanner"))); }},
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        QPoint centre;
        ASSERT_GE(DeviceTabTest::rowOf(tab, QStringLiteral("Scanner"), &centre), 0);
        XSession::click(tab->tableView()->viewport(), centre);
        ASSERT_TRUE(XSession::waitFor([&] { return tab->selectedRowIndex() == DeviceTabTest::rowOf(tab, QStringLiteral("Scanner")); }));
        EXPECT_FALSE(tab->connectButton()->isEnabled());
        ASSERT_TRUE(spin([&] { return !c->busyFlag().isSet(); }, 10000));
        Alerts::clearShown();
        path.act();
        ASSERT_TRUE(spin([&] { return !Alerts::shown().isEmpty(); }, 5000)) << "nothing was said";
        EXPECT_EQ(Alerts::shown().first().message, why);
        EXPECT_EQ(status(QStringLiteral("Scanner")), DeviceObject::kStatusFree);
        ASSERT_TRUE(spin([&] { return !c->busyFlag().actionRunning(); }, 5000));
    }

    // Disconnect on the device held here: the appliance lets it go.
    QPoint centre;
    ASSERT_GE(DeviceTabTest::rowOf(tab, QStringLiteral("Camera"), &centre), 0);
    XSession::click(tab->tableView()->viewport(), centre);
    ASSERT_TRUE(XSession::waitFor([&] { return tab->selectedRowIndex() == DeviceTabTest::rowOf(tab, QStringLiteral("Camera")); }));
    ASSERT_TRUE(spin([&] { return tab->disconnectButton()->isEnabled(); }, 10000));
    Alerts::clearShown();
    XSession::click(tab->disconnectButton());
    EXPECT_TRUE(spin([&] { return sim.output().contains("127.0.0.2: EXEC SCANNER DISCONNECT node 127.0.0.1 port \"USB2\""); },
                     10000))
        << sim.output().constData();
    EXPECT_TRUE(spin([&] { return status(QStringLiteral("Camera")) == DeviceObject::kStatusFree; }, 10000));
    EXPECT_TRUE(Alerts::shown().isEmpty()) << qPrintable(Alerts::shown().value(0).message);
}
