// The control center against an appliance that answers discovery but loses the replies to its
// lists, on a real X server with the protocol's real time-outs (no time scale): the refresh
// fetches without the busy flag, so the user's clicks meanwhile act at once, the appliance is asked
// for no other list once one went unanswered, and nothing opens by itself later.
#include "BusyE2EFixture.h"

#include "DeviceConnections.h"
#include "SettingsPanel.h"
#include "SettingWindow.h"
#include "LayoutCheck.h"
#include "XSession.h"

#include <QStatusBar>

namespace {

class HalfDeadApplianceX11 : public BusyE2E
{
protected:
    // Both appliances offer every feature, so each pass asks for their storage and picture lists.
    QByteArray applianceState() const override
    {
        return R"({"appliances": [
            {"address": "127.0.0.2", "status": 2, "features": 7, "usbPorts": [
              {"port": "USB1", "device": "Scanner", "vid": 1000, "pid": 2000, "location": "H1M0", "class": 255},
              {"port": "USB2", "device": "Camera", "vid": 1001, "pid": 2001, "location": "H2M0", "class": 255},
              {"port": "USB3", "device": "Plotter", "vid": 1002, "pid": 2002, "location": "H3M0", "class": 255,
               "holder": "127.0.0.50"}]},
            {"address": "127.0.0.3", "mac": "00:1d:73:00:00:03", "status": 2, "features": 7, "usbPorts": [
              {"port": "USB1", "device": "Card Reader", "vid": 1003, "pid": 2003, "location": "H1M0", "class": 255}]}]})";
    }
    int refreshInterval() const override { return 5; }

    void SetUp() override
    {
        if (const QString why = XSession::skipReason(XSession::Sanitizers::NotThread); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        BusyE2E::SetUp();
    }

    // Requests this computer sent to the appliance at address since the log had from bytes.
    int requests(const char* address, const char* command, qsizetype from)
    {
        const QRegularExpression line(QStringLiteral(R"(^%1:\d+ <- \S+ condition 1 .*"%2)")
                                          .arg(QRegularExpression::escape(QString::fromLatin1(address)),
                                               QString::fromLatin1(command)),
                                      QRegularExpression::MultilineOption);
        int n = 0;
        auto it = line.globalMatch(QString::fromUtf8(sim.output().mid(from)));
        while (it.hasNext()) {
            it.next();
            ++n;
        }
        return n;
    }
};

} // namespace

TEST_F(HalfDeadApplianceX11, ClicksActAtOnceWhileAnApplianceLosesItsListReplies)
{
    MainWindow* w = c->mainWindow();
    ASSERT_TRUE(XSession::waitExposed(w));
    ASSERT_TRUE(quietMoment());
    const qsizetype logFrom = sim.output().size();
    ASSERT_TRUE(SimControlClient(control).ok(QStringLiteral("fault 127.0.0.3 lose-close on GET USB_DEVICE_LIST")));

    // A pass that meets the fault: it waits out the protocol's time-outs for the lost replies.
    const int passes = c->refreshCycle().passes();
    ASSERT_TRUE(spin([&] { return sim.output().mid(logFrom).contains("closing reply of \"GET USB_DEVICE_LIST\" lost"); },
                     30000))
        << sim.output().mid(logFrom).constData();
    EXPECT_FALSE(c->busyFlag().isSet()) << "the pass holds the flag across its network wait";

    // A double click on a row connects the device: the connect starts at once.
    w->activateWindow();
    ASSERT_TRUE(XSession::waitFor([&] { return QApplication::activeWindow() == w; }));
    DeviceListTab* tab = c->connections().deviceListTab();
    QPoint centre;
    ASSERT_GE(DeviceTabTest::rowOf(tab, QStringLiteral("Scanner"), &centre), 0);
    QElapsedTimer sinceClick;
    sinceClick.start();
    XSession::doubleClick(tab->tableView()->viewport(), centre);
    ASSERT_TRUE(spin([&] { return c->busyFlag().actionRunning() || status(QStringLiteral("Scanner")) == DeviceObject::kStatusConnectedHere; },
                     2000))
        << "the connect did not start within 2 s";
    ASSERT_TRUE(spin([&] { return status(QStringLiteral("Scanner")) == DeviceObject::kStatusConnectedHere; }, 15000));
    ASSERT_TRUE(spin([&] { return !c->busyFlag().actionRunning(); }, 5000));

    // Ctrl+, opens the settings at once too.
    ASSERT_TRUE(XSession::waitFor([&] { return QApplication::activeWindow() == w; }));
    sinceClick.restart();
    XSession::key(QStringLiteral("ctrl+comma"));
    ASSERT_TRUE(spin([&] { return c->settings().settingWindow() && c->settings().settingWindow()->isVisible(); }, 2000))
        << "the settings window did not open within 2 s";
    c->settings().SettingOK();
    ASSERT_TRUE(spin([&] { return !c->settings().settingWindow()->isVisible() && !c->busyFlag().isSet(); }, 5000));
    // Still within the pass's wait for the lost replies.
    EXPECT_EQ(c->refreshCycle().passes(), passes);

    // The pass ends once the device list's attempts are spent, and asks that appliance for nothing
    // more; the other appliance gives all its lists.
    ASSERT_TRUE(spin([&] { return c->refreshCycle().passes() > passes; }, 60000));
    EXPECT_GE(requests("127.0.0.3", "GET USB_DEVICE_LIST", logFrom), 2);
    EXPECT_EQ(requests("127.0.0.3", "GET STORAGE_LIST", logFrom), 0) << sim.output().mid(logFrom).constData();
    EXPECT_EQ(requests("127.0.0.3", "GET PICTJOB_LIST", logFrom), 0);
    EXPECT_GE(requests("127.0.0.2", "GET STORAGE_LIST", logFrom), 1);
    EXPECT_GE(requests("127.0.0.2", "GET PICTJOB_LIST", logFrom), 1);

    // Nothing the user did runs again later, the pass kept the connect's result, and the flag
    // comes free.
    EXPECT_FALSE(c->settings().settingWindow()->isVisible());
    EXPECT_EQ(status(QStringLiteral("Scanner")), DeviceObject::kStatusConnectedHere);
    EXPECT_TRUE(flagFreed());
    ASSERT_TRUE(SimControlClient(control).ok(QStringLiteral("fault 127.0.0.3 lose-close off GET USB_DEVICE_LIST")));
}

// The progress window of a connect: the window manager's close box (Alt+F4 here) and Escape leave
// it open while the connect goes on, and it goes once the connect has ended.
TEST_F(HalfDeadApplianceX11, TheConnectProgressWindowStaysUntilTheConnectEnds)
{
    MainWindow* w = c->mainWindow();
    ASSERT_TRUE(XSession::waitExposed(w));
    c->connections().connectWindowOpen(QStringLiteral("Scanner"), false);
    ConnectWindow* progress = c->connections().connectWindow();
    ASSERT_NE(progress, nullptr);
    ASSERT_TRUE(XSession::waitExposed(progress));
    const QList<LayoutCheck::Problem> problems = LayoutCheck::clippedTexts(progress);
    EXPECT_TRUE(problems.isEmpty()) << qPrintable(LayoutCheck::describe(problems));
    XSession::saveScreenshot(QStringLiteral("connect-progress"));
    progress->activateWindow();
    ASSERT_TRUE(XSession::waitFor([&] { return QApplication::activeWindow() == progress; }, 5000));
    XSession::key(QStringLiteral("alt+F4"));
    XSession::key(QStringLiteral("Escape"));
    spin([] { return false; }, 500);
    EXPECT_TRUE(progress->isVisible()) << "closed while the connect goes on";
    EXPECT_TRUE(XSession::windowTitles().contains(progress->windowTitle()));

    c->connections().connectWindowClose();
    EXPECT_TRUE(spin([&] { return !progress->isVisible(); }, 5000));
}
