// Three appliances, one of them half-dead (it answers the search, then loses the replies to its
// device list), on a real X server with the protocol's real time-outs: what the user does with
// the healthy appliances is answered at once, the half-dead one is named as not answering, Refresh
// shows at once that it runs, a connect can be cancelled, and a quit gives back what the healthy
// appliances hold without blaming a program.
#include "BusyE2EFixture.h"

#include "ConnectWindows.h"
#include "DeviceConnections.h"
#include "DeviceListRules.h"
#include "DeviceListView.h"
#include "LayoutCheck.h"
#include "QNCommon.h"
#include "QNKRNXLibrary.h"
#include "RefreshCycle.h"
#include "SettingWindow.h"
#include "SettingsPanel.h"
#include "StatusBar.h"
#include "SubwindowCoordinator.h"
#include "XSession.h"

#include <QHeaderView>
#include <QMenu>
#include <QPointer>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>

namespace {

class HalfDeadX11 : public BusyE2E
{
protected:
    QByteArray applianceState() const override
    {
        return R"({"appliances": [
            {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02", "hostName": "OMBREL-2", "status": 2, "usbPorts": [
              {"port": "USB1", "device": "Scanner", "vid": 1000, "pid": 2000, "location": "H1M0", "class": 255},
              {"port": "USB2", "device": "Camera", "vid": 1001, "pid": 2001, "location": "H2M0", "class": 255}]},
            {"address": "127.0.0.3", "mac": "00:1d:73:00:00:03", "hostName": "OMBREL-3", "status": 2, "usbPorts": [
              {"port": "USB1", "device": "Card Reader", "vid": 1003, "pid": 2003, "location": "H1M0", "class": 255}]},
            {"address": "127.0.0.4", "mac": "00:1d:73:00:00:04", "hostName": "OMBREL-4", "status": 2, "usbPorts": [
              {"port": "USB1", "device": "Plotter", "vid": 1004, "pid": 2004, "location": "H1M0", "class": 255},
              {"port": "USB2", "device": "Tablet", "vid": 1005, "pid": 2005, "location": "H2M0", "class": 255}]}]})";
    }
    int expectedDevices() const override { return 5; }
    int refreshInterval() const override { return 5; }

    void SetUp() override
    {
        if (const QString why = XSession::skipReason(XSession::Sanitizers::NotThread); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        QString problem;
        if (!loopbackAliasesUsable(2, 4, &problem))
            GTEST_SKIP() << problem.toStdString();
        BusyE2E::SetUp();
        // A release's confirmation, should one be asked, is answered Yes.
        confirmer.setInterval(20);
        QObject::connect(&confirmer, &QTimer::timeout, [this] {
            if (MessageWindow* m = c ? c->connections().confirmWindow() : nullptr; m && m->isVisible())
                m->okButton()->click();
        });
        confirmer.start();
    }
    void TearDown() override
    {
        confirmer.stop();
        BusyE2E::TearDown();
    }

    // Connects a device as the Connect button does, with the busy flag's rule.
    bool connect(const QString& name)
    {
        const auto d = device(name);
        if (!d)
            return false;
        c->subwindows().requestAction(QStringLiteral("connect"), [this, d] { c->connections().connectDeviceEx(d, true, false); });
        return spin([&] { return status(name) == DeviceObject::kStatusConnectedHere && !c->busyFlag().isSet(); }, 20000);
    }

    // Turns the half-dead fault on and waits until a pass has met it.
    bool makeHalfDead()
    {
        const qsizetype from = sim.output().size();
        if (!SimControlClient(control).ok(QStringLiteral("fault 127.0.0.4 lose-close on GET USB_DEVICE_LIST")))
            return false;
        return spin([&] { return sim.output().mid(from).contains("127.0.0.4: closing reply of \"GET USB_DEVICE_LIST\" lost"); },
                    30000);
    }

    // How long after `since` the simulator logs the first request of `command` to the appliance at
    // address that arrived after the log had `from` bytes; -1 when none came within boundMs.
    qint64 firstRequestAfter(const QElapsedTimer& since, qsizetype from, const char* address, const char* command,
                             int boundMs = 5000)
    {
        const QRegularExpression line(QStringLiteral(R"(^%1:\d+ <- \S+ condition 1 .*"%2)")
                                          .arg(QRegularExpression::escape(QString::fromLatin1(address)),
                                               QString::fromLatin1(command)),
                                      QRegularExpression::MultilineOption);
        // A timer looks, since the action runs in event loops nested in this one.
        qint64 at = -1;
        QTimer look;
        look.setInterval(5);
        QObject::connect(&look, &QTimer::timeout, [&] {
            if (at < 0 && since.isValid() && line.match(QString::fromUtf8(sim.output().mid(from))).hasMatch())
                at = since.elapsed();
        });
        look.start();
        spin([&] { return at >= 0; }, boundMs);
        return at;
    }

    bool clickRow(const QString& name)
    {
        DeviceListTab* tab = c->connections().deviceListTab();
        QPoint centre;
        const int row = DeviceTabTest::rowOf(tab, name, &centre);
        if (row < 0)
            return false;
        XSession::click(tab->tableView()->viewport(), centre);
        return XSession::waitFor([&] { return tab->selectedRowIndex() == DeviceTabTest::rowOf(tab, name); }, 5000);
    }

    // Starts since as the application receives the next press of a key or a mouse button: what
    // the user waits for is measured from there, not from the test's input tool starting.
    class InputClock : public QObject
    {
    public:
        explicit InputClock(QElapsedTimer& since) : m_since(since) { qApp->installEventFilter(this); }
        ~InputClock() override { qApp->removeEventFilter(this); }

    protected:
        bool eventFilter(QObject*, QEvent* event) override
        {
            const QEvent::Type t = event->type();
            if (!m_since.isValid()
                && (t == QEvent::MouseButtonPress || t == QEvent::MouseButtonDblClick || t == QEvent::KeyPress))
                m_since.start();
            return false;
        }

    private:
        QElapsedTimer& m_since;
    };

    bool activateMain()
    {
        MainWindow* w = c->mainWindow();
        w->activateWindow();
        return XSession::waitFor([&] { return QApplication::activeWindow() == w; });
    }

    QTimer confirmer;
};

} // namespace

TEST_F(HalfDeadX11, AHalfDeadApplianceDelaysNothingAndTheQuitReleasesWhatTheOthersHold)
{
    MainWindow* w = c->mainWindow();
    ASSERT_TRUE(XSession::waitExposed(w));
    ASSERT_TRUE(connect(QStringLiteral("Scanner")));
    ASSERT_TRUE(connect(QStringLiteral("Card Reader")));
    ASSERT_TRUE(makeHalfDead()) << sim.output().constData();
    ASSERT_TRUE(activateMain());
    DeviceListTab* tab = c->connections().deviceListTab();

    // Every click on a healthy appliance's device reaches the appliance within a second, while
    // the pass waits for the half-dead one.
    struct Click {
        const char* what;
        const char* device;
        const char* command;
        std::function<void()> act;
        uint8_t after;
    };
    const Click clicks[] = {
        {"double click", "Camera", "GET SCANNER_STATUS",
         [&] {
             QPoint centre;
             DeviceTabTest::rowOf(tab, QStringLiteral("Camera"), &centre);
             // Beside the row click's point: the input tool waits for the pointer to move.
             XSession::doubleClick(tab->tableView()->viewport(), centre + QPoint(12, 0));
         },
         DeviceObject::kStatusConnectedHere},
        {"Disconnect button", "Camera", "GET SCANNER_STATUS", [&] { XSession::click(tab->disconnectButton()); },
         DeviceObject::kStatusFree},
        {"Connect button", "Camera", "GET SCANNER_STATUS", [&] { XSession::click(tab->connectButton()); },
         DeviceObject::kStatusConnectedHere},
        {"Return", "Camera", "GET SCANNER_STATUS", [&] { XSession::key(QStringLiteral("Return")); },
         DeviceObject::kStatusFree},
    };
    for (const Click& click : clicks) {
        SCOPED_TRACE(click.what);
        ASSERT_TRUE(clickRow(QString::fromLatin1(click.device)));
        ASSERT_TRUE(spin([&] { return !c->busyFlag().isSet(); }, 10000));
        const qsizetype from = sim.output().size();
        QElapsedTimer since;
        qint64 took = -1;
        {
            InputClock input(since);
            // The action runs inside the click's own event processing: the look starts first.
            QTimer::singleShot(0, c.get(), [&] { click.act(); });
            took = firstRequestAfter(since, from, "127.0.0.2", click.command);
            EXPECT_TRUE(since.isValid()) << "the input never reached the program";
        }
        EXPECT_GE(took, 0) << "the click never reached the appliance";
        EXPECT_LT(took, 1000) << "the click waited for the half-dead appliance";
        EXPECT_TRUE(spin([&] { return status(QString::fromLatin1(click.device)) == click.after; }, 10000));
        EXPECT_TRUE(spin([&] { return !c->busyFlag().actionRunning(); }, 10000));
    }

    // The status menu's Connect is answered as fast.
    {
        ASSERT_TRUE(spin([&] { return !c->busyFlag().isSet(); }, 10000));
        const qsizetype from = sim.output().size();
        QElapsedTimer since;
        QTimer::singleShot(0, c.get(), [&] {
            since.start();
            c->statusBar().ConnectFromMenu(menuEntry(QStringLiteral("Camera")));
        });
        const qint64 took = firstRequestAfter(since, from, "127.0.0.2", "GET SCANNER_STATUS");
        EXPECT_GE(took, 0);
        EXPECT_LT(took, 1000);
        EXPECT_TRUE(spin([&] { return status(QStringLiteral("Camera")) == DeviceObject::kStatusConnectedHere; }, 10000));
        ASSERT_TRUE(spin([&] { return !c->busyFlag().actionRunning(); }, 10000));
    }

    // Refresh says at once that a pass runs.
    {
        ASSERT_TRUE(activateMain());
        QElapsedTimer since;
        since.start();
        XSession::click(w->refreshButton());
        const QString running = Strings::localized(QStringLiteral("REFRESH_RUNNING"));
        EXPECT_TRUE(spin([&] { return w->statusLine() == running; }, 1000)) << qPrintable(w->statusLine());
    }

    // Once a pass has applied what it fetched, the half-dead appliance's devices say that their
    // appliance does not answer, and Connected Hubs names it.
    ASSERT_TRUE(spin([&] {
        const auto d = device(QStringLiteral("Plotter"));
        return d && c->deviceListData()->isApplianceSilent(d->serverHardwareAddressString());
    }, 60000));
    ASSERT_TRUE(spin([&] {
        const auto d = device(QStringLiteral("Plotter"));
        return d && DeviceListRules::deviceStatusLine(*d).textKey == QLatin1String("STATUS_APPLIANCE_SILENT");
    }, 30000));
    EXPECT_NE(DeviceListRules::deviceStatusLine(*device(QStringLiteral("Scanner"))).textKey,
              QLatin1String("STATUS_APPLIANCE_SILENT"));
    spin([] { return false; }, 300);
    EXPECT_TRUE(LayoutCheck::clippedTexts(w).isEmpty()) << qPrintable(LayoutCheck::describe(LayoutCheck::clippedTexts(w)));
    XSession::saveScreenshot(QStringLiteral("half-dead-devices"));
    ASSERT_TRUE(activateMain());
    XSession::key(QStringLiteral("ctrl+comma"));
    ASSERT_TRUE(spin([&] { return c->settings().settingWindow() && c->settings().settingWindow()->isVisible(); }, 5000));
    SettingWindow* settings = c->settings().settingWindow();
    QStringList hubs;
    for (int row = 0; row < settings->SettingHubList->rowCount(); ++row)
        hubs.append(settings->SettingHubList->item(row, 0)->text());
    EXPECT_TRUE(hubs.contains(Strings::format(Strings::localized(QStringLiteral("HUB_NOT_ANSWERING")), {QStringLiteral("OMBREL-4")})))
        << qPrintable(hubs.join(QStringLiteral(" | ")));
    EXPECT_TRUE(hubs.contains(QStringLiteral("OMBREL-2"))) << qPrintable(hubs.join(QStringLiteral(" | ")));
    ASSERT_TRUE(XSession::waitExposed(settings));
    // The Connected Hubs pane, chosen with the pointer.
    QTabBar* panes = settings->SettingTabView->tabBar();
    const int hubsPane = settings->SettingTabView->indexOf(settings->SettingHubList->parentWidget()) >= 0
        ? settings->SettingTabView->indexOf(settings->SettingHubList->parentWidget())
        : 1;
    // Clicked again should the first click miss: the window may still be moved into the screen
    // once its frame is known.
    for (int attempt = 0; attempt < 3 && !settings->SettingHubList->isVisible(); ++attempt) {
        XSession::click(panes, panes->tabRect(hubsPane).center() + QPoint(attempt * 4, 0));
        spin([&] { return settings->SettingHubList->isVisible(); }, 2000);
    }
    ASSERT_TRUE(settings->SettingHubList->isVisible());
    spin([] { return false; }, 300);
    EXPECT_TRUE(LayoutCheck::clippedTexts(settings).isEmpty())
        << qPrintable(LayoutCheck::describe(LayoutCheck::clippedTexts(settings)));
    XSession::saveScreenshot(QStringLiteral("half-dead-hubs"));
    c->settings().SettingOK();
    ASSERT_TRUE(spin([&] { return !settings->isVisible() && !c->busyFlag().isSet(); }, 10000));

    // Ctrl+Q and Yes: the devices held on the healthy appliances are given back within the
    // release's bound, and no alert blames a program.
    const QStringList held = heldOnAppliances();
    ASSERT_EQ(held, (QStringList{QStringLiteral("127.0.0.2/USB1"), QStringLiteral("127.0.0.2/USB2"),
                                 QStringLiteral("127.0.0.3/USB1")}));
    Alerts::clearShown();
    ASSERT_TRUE(activateMain());
    QElapsedTimer sinceQuit;
    sinceQuit.start();
    XSession::key(QStringLiteral("ctrl+q"));
    ASSERT_TRUE(spin([&] { return c->terminations > 0; }, 30000));
    EXPECT_LT(sinceQuit.elapsed(), 6000);
    EXPECT_TRUE(heldOnAppliances().isEmpty()) << sim.output().constData();
    for (const Alerts::Shown& shown : Alerts::shown())
        EXPECT_FALSE(shown.message.contains(QStringLiteral("program"))) << qPrintable(shown.message);
}

// Cancel in the connect window of a connect the half-dead appliance never closes: the window goes
// at once, and what the appliance gave is given back. Escape does the same.
TEST_F(HalfDeadX11, CancelStopsAConnectAndGivesBackWhatItTook)
{
    MainWindow* w = c->mainWindow();
    ASSERT_TRUE(XSession::waitExposed(w));
    ASSERT_TRUE(SimControlClient(control).ok(QStringLiteral("fault 127.0.0.4 lose-close on EXEC SCANNER CONNECT")));
    DeviceListTab* tab = c->connections().deviceListTab();

    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "Cancel");
        const QString name = escape ? QStringLiteral("Tablet") : QStringLiteral("Plotter");
        ASSERT_TRUE(activateMain());
        ASSERT_TRUE(clickRow(name));
        ASSERT_TRUE(spin([&] { return !c->busyFlag().isSet(); }, 10000));
        const qsizetype from = sim.output().size();
        // The connect runs in event loops nested in the click: a timer acts once the appliance
        // has carried the connect out and lost its closing reply.
        QElapsedTimer sinceCancel;
        bool laidOut = false;
        bool cancelShown = false;
        QStringList heldWhenCancelled;
        QTimer act;
        act.setInterval(20);
        QObject::connect(&act, &QTimer::timeout, [&] {
            ConnectWindow* progress = c->connections().connectWindow();
            if (sinceCancel.isValid() || !progress || !progress->isVisible() || !progress->windowHandle()
                || !progress->windowHandle()->isExposed()
                || !sim.output().mid(from).contains("127.0.0.4: closing reply of \"EXEC SCANNER CONNECT\" lost"))
                return;
            act.stop();
            cancelShown = progress->cancelButton()->isVisible();
            laidOut = LayoutCheck::clippedTexts(progress).isEmpty();
            heldWhenCancelled = heldOnAppliances();
            sinceCancel.start();
            if (escape) {
                progress->activateWindow();
                XSession::waitFor([&] { return QApplication::activeWindow() == progress; }, 2000);
                XSession::key(QStringLiteral("Escape"));
            } else {
                XSession::click(progress->cancelButton());
            }
        });
        act.start();
        XSession::click(tab->connectButton());
        ASSERT_TRUE(spin([&] { return sinceCancel.isValid(); }, 20000)) << sim.output().mid(from).constData();
        ConnectWindow* progress = c->connections().connectWindow();
        ASSERT_TRUE(spin([&] { return !progress->isVisible() && !c->busyFlag().actionRunning(); }, 10000));
        EXPECT_LT(sinceCancel.elapsed(), 4000) << "the cancelled connect went on";
        EXPECT_TRUE(cancelShown);
        EXPECT_TRUE(laidOut);
        EXPECT_EQ(heldWhenCancelled, QStringList{QStringLiteral("127.0.0.4/") + (escape ? "USB2" : "USB1")});
        EXPECT_TRUE(heldOnAppliances().isEmpty()) << sim.output().mid(from).constData();
        EXPECT_NE(status(name), DeviceObject::kStatusConnectedHere);
        // No "could not be connected" for a connect the user cancelled.
        EXPECT_TRUE(Alerts::shown().isEmpty()) << qPrintable(Alerts::shown().value(0).message);
    }
    ASSERT_TRUE(SimControlClient(control).ok(QStringLiteral("fault 127.0.0.4 lose-close off EXEC SCANNER CONNECT")));

    // How the window looks with its Cancel.
    c->connections().connectWindowOpen(QStringLiteral("Plotter"), false);
    ConnectWindow* progress = c->connections().connectWindow();
    ASSERT_TRUE(XSession::waitExposed(progress));
    ASSERT_TRUE(spin([&] { return c->connections().connectWindow()->cancelButton()->isVisible(); }, 2000));
    spin([] { return false; }, 500);
    EXPECT_TRUE(LayoutCheck::clippedTexts(progress).isEmpty())
        << qPrintable(LayoutCheck::describe(LayoutCheck::clippedTexts(progress)));
    XSession::saveScreenshot(QStringLiteral("connect-progress-cancel"));
    c->connections().connectWindowClose();
}

// A quit while an appliance holding a device has gone silent: the device on the answering appliance
// is given back, and the alert names only the device still held, with its appliance that did not
// answer as the reason, not a program.
TEST_F(HalfDeadX11, TheQuitNamesOnlyWhatIsStillHeldAndWhy)
{
    MainWindow* w = c->mainWindow();
    ASSERT_TRUE(XSession::waitExposed(w));
    ASSERT_TRUE(connect(QStringLiteral("Scanner")));
    ASSERT_TRUE(connect(QStringLiteral("Plotter")));
    ASSERT_TRUE(SimControlClient(control).ok(QStringLiteral("fault 127.0.0.4 silent on")));
    Alerts::clearShown();
    // Yes to the question whether to quit, then Keep Running (the default) to the alert.
    c->terminate();
    ASSERT_TRUE(spin([&] { return !c->quitInProgress(); }, 30000));
    EXPECT_EQ(c->terminations, 0);
    EXPECT_EQ(heldOnAppliances(), QStringList{QStringLiteral("127.0.0.4/USB1")}) << sim.output().constData();
    const QString why = Strings::format(Strings::localized(QStringLiteral("RELEASE_WHY_NO_ANSWER")),
                                        {QStringLiteral("OMBREL-4 (127.0.0.4)")});
    const QString item = Strings::format(Strings::localized(QStringLiteral("QUIT_RELEASE_ITEM")), {QStringLiteral("Plotter"), why});
    const QString expected = Strings::format(Strings::localized(QStringLiteral("QUIT_RELEASE_ERR")), {item});
    QStringList messages;
    for (const Alerts::Shown& shown : Alerts::shown())
        messages.append(shown.message);
    EXPECT_TRUE(messages.contains(expected)) << qPrintable(messages.join(QStringLiteral("\n")));
    for (const QString& m : std::as_const(messages)) {
        EXPECT_FALSE(m.contains(QStringLiteral("Scanner"))) << qPrintable(m);
        EXPECT_FALSE(m.contains(QStringLiteral("program"))) << qPrintable(m);
    }
    ASSERT_TRUE(SimControlClient(control).ok(QStringLiteral("fault 127.0.0.4 silent off")));
}

// Beside a half-dead appliance the healthy appliances' lists are fetched side by side with its
// own: every pass ends within about one exchange's time-out rather than its ten attempts, a device
// plugged into a healthy appliance shows on the next pass, and the list keeps its sort, its
// selection and an open menu across the passes.
TEST_F(HalfDeadX11, HealthyAppliancesStayCurrentBesideAHalfDeadOne)
{
    MainWindow* w = c->mainWindow();
    ASSERT_TRUE(XSession::waitExposed(w));
    ASSERT_TRUE(makeHalfDead()) << sim.output().constData();
    ASSERT_TRUE(activateMain());
    DeviceListTab* tab = c->connections().deviceListTab();
    DeviceListView* table = tab->tableView();
    const auto shownNames = [tab] {
        QStringList names;
        for (const DeviceListEntry& e : tab->entries())
            if (const auto d = deviceOf(e))
                names.append(d->displayName());
        return names;
    };
    const auto selectedName = [&] {
        const int row = tab->selectedRowIndex();
        const QStringList names = shownNames();
        return row >= 0 && row < names.size() ? names.at(row) : QString();
    };

    // Sorted by name, last first, with the pointer; a healthy appliance's device selected.
    QHeaderView* header = tab->headerView();
    const QPoint nameHeader(header->sectionViewportPosition(0) + header->sectionSize(0) / 2, header->height() / 2);
    XSession::click(header->viewport(), nameHeader);
    ASSERT_TRUE(spin([&] { return header->sortIndicatorSection() == 0; }, 5000));
    if (header->sortIndicatorOrder() != Qt::DescendingOrder) {
        // A second click, beside the first and after the double-click time, so it counts as one.
        spin([] { return false; }, QApplication::doubleClickInterval() + 100);
        XSession::click(header->viewport(), nameHeader + QPoint(8, 0));
    }
    ASSERT_TRUE(spin([&] { return header->sortIndicatorOrder() == Qt::DescendingOrder; }, 5000));
    ASSERT_TRUE(clickRow(QStringLiteral("Card Reader")));
    const QStringList sorted = shownNames();
    QStringList expected = sorted;
    std::sort(expected.begin(), expected.end(), std::greater<>());
    ASSERT_EQ(sorted, expected);

    // Pass ends as the refresh thread reaches them, and when the plugged device first shows.
    QElapsedTimer clock;
    clock.start();
    QList<qint64> passEnds;
    qint64 plugged = -1;
    qint64 shown = -1;
    int passes = c->refreshCycle().passes();
    QTimer look;
    look.setInterval(5);
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (const int now = c->refreshCycle().passes(); now != passes) {
            passes = now;
            passEnds.append(clock.elapsed());
        }
        if (plugged >= 0 && shown < 0 && shownNames().contains(QStringLiteral("Label Writer")))
            shown = clock.elapsed();
    });
    look.start();

    // A right click opens the device's menu; it stays open while the passes go on.
    QPoint centre;
    ASSERT_GE(DeviceTabTest::rowOf(tab, QStringLiteral("Card Reader"), &centre), 0);
    // Beside the row click's point: the input tool waits for the pointer to move.
    XSession::click(table->viewport(), centre + QPoint(12, 0), 3);
    QPointer<QMenu> menu;
    ASSERT_TRUE(spin([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }, 5000));
    ASSERT_TRUE(spin([&] { return passEnds.size() >= 2; }, 60000)) << "passes never ended";
    EXPECT_TRUE(menu && menu->isVisible()) << "a pass closed the open menu";
    EXPECT_EQ(selectedName(), QStringLiteral("Card Reader"));
    EXPECT_EQ(shownNames(), sorted);
    XSession::key(QStringLiteral("Escape"));
    ASSERT_TRUE(spin([&] { return !menu || !menu->isVisible(); }, 5000));

    // Plugged in just after a pass: it shows within one interval and one bound of the pass.
    const int before = passEnds.size();
    ASSERT_TRUE(spin([&] { return passEnds.size() > before; }, 60000));
    ASSERT_EQ(SimControlClient(control).send(QStringLiteral(R"(plug 127.0.0.3 0 {"port": "USB2", "device": "Label Writer", )"
                                                            R"("vid": 1006, "pid": 2006, "location": "H2M0", "class": 255})")),
              QStringLiteral("ok"));
    plugged = clock.elapsed();
    ASSERT_TRUE(spin([&] { return shown >= 0; }, 60000)) << "the plugged device never showed";
    ASSERT_TRUE(spin([&] { return passEnds.size() >= before + 3; }, 60000));
    look.stop();

    // Ten attempts of the half-dead appliance's list take 24 s; a pass here takes the
    // rediscovery's second and the fetch's bound.
    const int64_t attemptsMs = int64_t(ZTL_GET_ATTEMPTS) * ZTL_DEFAULT_TIMEOUT * c->qnkrnxLibrary()->_ztlLibrary()->tickMs();
    const int64_t passBoundMs = int64_t(refreshInterval()) * 1000 + 1000
        + RefreshCycle::fetchBoundMs(c->qnkrnxLibrary()->_ztlLibrary()->tickMs()) + 3000;
    ASSERT_LT(passBoundMs, int64_t(refreshInterval()) * 1000 + attemptsMs);
    for (int i = 1; i < passEnds.size(); ++i)
        EXPECT_LT(passEnds[i] - passEnds[i - 1], passBoundMs) << "pass " << i;
    EXPECT_LT(shown - plugged, passBoundMs);

    // The healthy appliances' devices never took the half-dead one's state, and the list kept
    // its order (a device new to it joins at its end) and the selection where it was.
    for (const QString& name : {QStringLiteral("Scanner"), QStringLiteral("Card Reader"), QStringLiteral("Label Writer")})
        EXPECT_NE(DeviceListRules::deviceStatusLine(*device(name)).textKey, QLatin1String("STATUS_APPLIANCE_SILENT")) << qPrintable(name);
    EXPECT_EQ(shownNames(), sorted + QStringList{QStringLiteral("Label Writer")});
    EXPECT_EQ(selectedName(), QStringLiteral("Card Reader"));
    EXPECT_EQ(header->sortIndicatorSection(), 0);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    // The new device at the list's end in the picture.
    table->scrollToBottom();
    spin([] { return false; }, 300);
    EXPECT_TRUE(LayoutCheck::clippedTexts(w).isEmpty()) << qPrintable(LayoutCheck::describe(LayoutCheck::clippedTexts(w)));
    XSession::saveScreenshot(QStringLiteral("half-dead-sorted-list"));
}

// The quit gives back what the answering appliances hold side by side with its wait for one that
// has just fallen silent, even when the silent one's device comes first in the list.
TEST_F(HalfDeadX11, TheQuitReleasesTheAnsweringAppliancesBesideASilentOne)
{
    ASSERT_TRUE(XSession::waitExposed(c->mainWindow()));
    const QStringList names{QStringLiteral("Scanner"), QStringLiteral("Card Reader"), QStringLiteral("Plotter")};
    for (const QString& name : names)
        ASSERT_TRUE(connect(name)) << qPrintable(name);
    QString first;
    for (const auto& d : c->deviceListData()->devices())
        if (first.isEmpty() && names.contains(d->displayName()))
            first = d->displayName();
    const QString silent = QNCommon::stringWithIpAddress(device(first)->serverIpAddress());
    QStringList answering;
    for (const QString& name : names)
        if (name != first)
            answering.append(QNCommon::stringWithIpAddress(device(name)->serverIpAddress()));
    ASSERT_TRUE(SimControlClient(control).ok(QStringLiteral("fault %1 silent on").arg(silent)));

    // When each answering appliance gives its device back, from the quit's start.
    const qsizetype from = sim.output().size();
    QElapsedTimer sinceQuit;
    QMap<QString, qint64> releasedAt;
    QTimer look;
    look.setInterval(5);
    QObject::connect(&look, &QTimer::timeout, [&] {
        static const QRegularExpression line(
            QStringLiteral(R"re(^(127\.0\.0\.\d+): EXEC SCANNER DISCONNECT node 127\.0\.0\.1 port "USB1"[^:]*: OK)re"),
            QRegularExpression::MultilineOption);
        auto it = line.globalMatch(QString::fromUtf8(sim.output().mid(from)));
        while (it.hasNext()) {
            const QString address = it.next().captured(1);
            if (!releasedAt.contains(address))
                releasedAt.insert(address, sinceQuit.elapsed());
        }
    });
    Alerts::clearShown();
    look.start();
    sinceQuit.start();
    // Yes to the question whether to quit, then Keep Running (the default) to the alert.
    c->terminate();
    ASSERT_TRUE(spin([&] { return !c->quitInProgress(); }, 30000));
    look.stop();
    EXPECT_EQ(c->terminations, 0);
    for (const QString& address : answering) {
        EXPECT_TRUE(releasedAt.contains(address)) << qPrintable(address) << " " << sim.output().constData();
        // Asked in turn after the silent one, it would wait for the release's whole bound.
        EXPECT_LT(releasedAt.value(address, -1), 4000) << qPrintable(address);
    }
    EXPECT_EQ(heldOnAppliances(), QStringList{silent + QStringLiteral("/USB1")}) << sim.output().constData();
    // The alert names the silent appliance's device alone, with the same words as ever.
    const QString host = QStringLiteral("OMBREL-%1").arg(silent.section(QLatin1Char('.'), 3));
    const QString why = Strings::format(Strings::localized(QStringLiteral("RELEASE_WHY_NO_ANSWER")),
                                        {QStringLiteral("%1 (%2)").arg(host, silent)});
    const QString item = Strings::format(Strings::localized(QStringLiteral("QUIT_RELEASE_ITEM")), {first, why});
    QStringList messages;
    for (const Alerts::Shown& shown : Alerts::shown())
        messages.append(shown.message);
    EXPECT_TRUE(messages.contains(Strings::format(Strings::localized(QStringLiteral("QUIT_RELEASE_ERR")), {item})))
        << qPrintable(messages.join(QStringLiteral("\n")));
    ASSERT_TRUE(SimControlClient(control).ok(QStringLiteral("fault %1 silent off").arg(silent)));
}
