// End to end: the devices tab of an in-process control center shows what two simulated
// appliances share, and a name given in the properties window is kept across a restart.
#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Configuration.h"
#include "DeviceConnections.h"
#include "DeviceListController.h"
#include "DeviceListTab.h"
#include "DeviceListView.h"
#include "DevicePropertiesWindow.h"
#include "Loopback.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "PictureShareJobController.h"
#include "NetInterfaces.h"
#include "PropertyList.h"
#include "QNVolumeInfo.h"
#include "SimControlClient.h"
#include "StatusItem.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include "DeviceTabTestUtil.h"

#include <gtest/gtest.h>

namespace {

class DeviceTabE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Texts and images from the built bundle.
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        QString problem;
        if (!loopbackAliasesUsable(2, 3, &problem))
            GTEST_SKIP() << problem.toStdString();
        // A multifunction printer held by 127.0.0.3 (one freed at the restart would bring the
        // print-queue offer and its wait), a free scanner and a webcam on one appliance; a disk
        // held by 127.0.0.3, a drive held here (to be pulled out) and a disk with two shares (one
        // not shared, its used size above its total) on the other.
        ASSERT_TRUE(DeviceTabTest::startSimulators(root, driver, sim, R"({"appliances": [
            {"address": "127.0.0.2", "hostName": "OMBREL-2", "usbPorts": [
              {"port": "USB1", "device": "Office Jet 5510", "vid": 1008, "pid": 4660, "location": "H1M0", "class": 7,
               "holder": "127.0.0.3"},
              {"port": "USB2", "device": "Flat Scanner", "vid": 1208, "pid": 2000, "location": "F2M0", "class": 255},
              {"port": "USB3", "device": "HD Webcam", "vid": 1133, "pid": 2085, "location": "H3M0", "class": 14}]},
            {"address": "127.0.0.3", "hostName": "OMBREL-3", "features": 7, "usbPorts": [
              {"port": "USB1", "device": "Portable Disk", "vid": 2385, "pid": 5734, "location": "H1M0", "class": 8,
               "holder": "127.0.0.3"},
              {"port": "USB2", "device": "Pocket Drive", "vid": 2385, "pid": 5735, "location": "H2M0", "class": 8,
               "holder": "127.0.0.1"}],
             "storage": [{"port": "SATA1", "serial": "PD-0042", "vid": 2385, "pid": 5734, "volumes": [
              {"label": "Photos", "share": "Photos-1", "total": 120000, "used": 45000},
              {"label": "Archive", "share": "Archive-2", "total": 80000, "used": 90000, "status": 0}]}]}]})", &control));

        injectLoopbackNetwork();
        StatusItem::setAvailabilityOverride(false);
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        ASSERT_TRUE(Configuration::checkPlists());
        ASSERT_TRUE(Configuration::updateConfiguration({{"Refresh Interval", 3}}));
        start();
    }

    void TearDown() override
    {
        stop();
        Alerts::setAutomaticAnswer(std::nullopt);
        NetInterfaces::clearInjection();
        Bundle::setMainPath(QString());
    }

    void start()
    {
        c = std::make_unique<Controller>();
        c->setTerminateHandler([](int) {});
        c->awakeFromNib();
        c->applicationDidFinishLaunching();
        c->mainWindow()->resize(640, 660);
        c->mainWindow()->show();
    }
    void stop()
    {
        if (c)
            c->terminate();
        c.reset();
        // A quit is under way until the process ends; the next start is a new run.
        MainThread::endQuit();
    }

    bool waitFor(const std::function<bool()>& predicate, int boundMs = 30000)
    {
        return MainThread::wait(predicate, 20, boundMs);
    }

    // The row the tab shows: name and connect status of each device, label of each share.
    QStringList rows() const
    {
        QStringList out;
        for (const DeviceListEntry& e : c->connections().deviceListTab()->entries()) {
            if (auto d = deviceOf(e))
                out << QStringLiteral("%1:%2").arg(d->displayName()).arg(d->connectStatus());
            else if (auto v = volumeOf(e))
                out << QStringLiteral("%1:v%2").arg(v->label()).arg(v->status());
        }
        out.sort();
        return out;
    }
    int rowOf(const QString& name) const
    {
        const QList<DeviceListEntry> list = c->connections().deviceListTab()->entries();
        for (int i = 0; i < list.size(); ++i)
            if (auto d = deviceOf(list.at(i)); d && d->displayName() == name)
                return i;
        return -1;
    }

    TempRoot root;
    TestProcess driver;
    TestProcess sim;
    QString control;
    std::unique_ptr<Controller> c;
};

} // namespace

TEST_F(DeviceTabE2E, ListsTheAppliancesDevicesAndSharesAndKeepsANameAcrossARestart)
{
    const QStringList shown{"Archive:v0", "Flat Scanner:1", "HD Webcam:1", "Office Jet 5510:3",
                            "Photos:v1", "Pocket Drive:2", "Portable Disk:3"};
    ASSERT_TRUE(waitFor([&] { return rows() == shown; })) << rows().join(", ").toStdString();
    // The picture tab is handed the same shares: the one available counts.
    ASSERT_NE(c->tabs().pictureShareJobController(), nullptr);
    EXPECT_TRUE(waitFor([&] { return c->tabs().pictureShareJobController()->numberOfAvailableVolumes() == 1; }));

    // The drive held here is pulled out: it stays, missing.
    const SimControlClient sc(control);
    ASSERT_TRUE(sc.ok("unplug 127.0.0.3 USB2"));
    ASSERT_TRUE(waitFor([&] { return rows().contains("Pocket Drive:4"); })) << rows().join(", ").toStdString();

    // Screenshots: the list with the scanner selected, and its context menu.
    DeviceListView* table = c->connections().deviceListTab()->tableView();
    const int scanner = rowOf("Flat Scanner");
    ASSERT_GE(scanner, 0);
    const QRect r = table->visualRect(table->deviceModel()->index(scanner, 0));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, r.center());
    ASSERT_TRUE(waitFor([&] { return c->connections().deviceListTab()->selectedRowIndex() == rowOf("Flat Scanner"); }));
    const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(c->mainWindow()->grab().save(folder + QStringLiteral("/devices-tab-simulator.png")));
    std::unique_ptr<QMenu> menu(table->makeContextMenu(table->visualRect(table->deviceModel()->index(rowOf("Flat Scanner"), 0)).center()));
    ASSERT_TRUE(menu);
    menu->adjustSize();
    EXPECT_TRUE(menu->grab().save(folder + QStringLiteral("/devices-tab-context-menu.png")));
    menu.reset();

    // Properties of the selected scanner: renamed, OK.
    ASSERT_TRUE(c->connections().deviceListTab()->propertyButton()->isEnabled());
    c->connections().deviceListTab()->propertyButton()->click();
    DevicePropertiesWindow* window = c->connections().propertiesWindow();
    ASSERT_TRUE(waitFor([&] { return window && window->isOpen(); }));
    auto* name = window->findChild<QLineEdit*>(QStringLiteral("PropertiesGeneralName"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), "Flat Scanner");
    name->setText(QStringLiteral("Office Scanner"));
    EXPECT_TRUE(window->PropertiesOK());
    EXPECT_TRUE(waitFor([&] { return rowOf("Office Scanner") >= 0; }));

    // In the device-list file at once, and shown after a restart.
    auto savedNames = [] {
        QStringList names;
        for (const QVariant& d : PropertyList::read(Configuration::devicesListFilePath()).toList())
            names << d.toMap().value(QStringLiteral("PSet User Custom Device Name")).toString();
        return names;
    };
    EXPECT_TRUE(savedNames().contains("Office Scanner")) << savedNames().join(", ").toStdString();
    stop();
    start();
    EXPECT_TRUE(waitFor([&] { return rows().contains("Office Scanner:1"); })) << rows().join(", ").toStdString();
}
