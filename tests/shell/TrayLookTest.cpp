// The status item as a person meets it in a real X session whose tray starts after the program
// (the usual order at login): the item appears, its menu opens under a real click and stays open
// across refresh passes, a hidden window's problems show as notifications, and the window comes
// back when the tray goes. Light, dark and at twice the scale, with screenshots of the menu.
#include "Alerts.h"
#include "Bundle.h"
#include "DeviceListController.h"
#include "DevicesTestUtil.h"
#include "LayoutCheck.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "RecordingController.h"
#include "StatusBar.h"
#include "StatusItem.h"
#include "Strings.h"
#include "TempRoot.h"
#include "XSession.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <thread>

using namespace DevicesTest;

namespace {

class TrayController : public RecordingController
{
public:
};

class TrayLookTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        if (const QString why = XSession::skipReason(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        Strings::clearCache();
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        XSession::stopTray();
        c = std::make_unique<TrayController>();
        c->awakeFromNib();
        living = appliance(2);
        c->refreshCycle().withServers([this](ServerList& live, ServerList& saved) {
            live << living;
            saved << living;
        });
        data = c->deviceListData();
        ASSERT_TRUE(data);
        data->setDelegate(nullptr);
        data->setServerArray({living});
        data->setIsMyIPAddress([](uint32_t a) { return a == ((127u << 24) | 1); });
        data->setDeviceListFetch([this](uint32_t, QByteArray* out) {
            *out = reply({{"USB1", "OfficeJet Pro 8600 Multifunction", (127u << 24) | 1, 0, 1008, 1, "H1M0", 7},
                          {"USB2", "CanoScan LiDE 400", 0, 0, 1193, 2, "H2M0", 6},
                          {"USB3", "Portable Disk 2TB", (192u << 24) | 20, 0, 4203, 3, "H3M0", 8},
                          {"USB4", "Wireless Keyboard", 0, 0, 1133, 7, "L3M0", 3}});
            return true;
        });
        c->applicationDidFinishLaunching();
    }
    void TearDown() override
    {
        c.reset();
        Alerts::setAutomaticAnswer(std::nullopt);
        Bundle::setMainPath(QString());
    }

    // A refresh pass as the refresh thread makes it: the list reloads, the menu and the image follow.
    void pass()
    {
        std::thread refresh([this] {
            data->setAllDeviceStatusWithBits(0, DeviceObject::kOptionNotSeen, true);
            data->reloadDataList(false);
            c->statusBar().rebuildStatusMenu();
            c->statusBar().changeMenuBarIcon();
        });
        refresh.join();
        // What the pass posted to the main thread runs before this.
        bool posted = false;
        MainThread::post([&posted] { posted = true; });
        ASSERT_TRUE(XSession::waitFor([&posted] { return posted; }));
    }

    QAction* item(const QString& title) const
    {
        for (QAction* a : c->statusBar().statusMenu()->actions())
            if (a->text() == title)
                return a;
        return nullptr;
    }

    // Every item's text and shortcut fit its row, and the menu lies on the screen.
    void checkMenu(QMenu* menu)
    {
        QList<LayoutCheck::Problem> problems;
        const QFontMetrics fm(menu->font());
        for (QAction* a : menu->actions()) {
            if (a->isSeparator())
                continue;
            QString text = a->text();
            text.replace(QStringLiteral("&&"), QStringLiteral("\x01")).remove(QLatin1Char('&')).replace(QChar(1), QLatin1Char('&'));
            const QString keys = a->shortcut().toString(QKeySequence::NativeText);
            const QRect row = menu->actionGeometry(a);
            const int needed = fm.horizontalAdvance(text) + (keys.isEmpty() ? 0 : fm.horizontalAdvance(keys) + fm.averageCharWidth());
            if (needed > row.width() || fm.height() > row.height())
                problems.append({QStringLiteral("menu item"), text, row, QSize(needed, fm.height())});
        }
        EXPECT_TRUE(problems.isEmpty()) << LayoutCheck::describe(problems).toStdString();
        EXPECT_TRUE(menu->screen()->geometry().contains(menu->geometry()));
    }

    std::unique_ptr<TrayController> c;
    std::shared_ptr<ServerObject> living;
    DeviceListController* data = nullptr;
};

} // namespace

TEST_F(TrayLookTest, ATrayStartedAfterTheProgramShowsTheItemWhoseMenuStaysOpenAcrossPasses)
{
    MainWindow* w = c->mainWindow();
    // No tray yet: the window stays, with its own menu.
    ASSERT_FALSE(XSession::trayPresent());
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(c->statusBar().statusItem()->isVisible());
    EXPECT_TRUE(w->menuBar()->isVisible());
    pass();

    // The tray comes: the item shows in it, the window's menu goes.
    ASSERT_TRUE(XSession::startTray());
    ASSERT_TRUE(XSession::waitFor([this] { return c->statusBar().statusItem()->isVisible() && !c->statusBar().statusItem()->geometry().isEmpty(); }));
    EXPECT_TRUE(XSession::waitFor([w] { return !w->menuBar()->isVisible(); }));
    EXPECT_EQ(c->statusBar().menuBarIconName(), "QM_menu_bar_OK.png");

    // A real click on the item opens its menu.
    QMenu* menu = c->statusBar().statusMenu();
    const QRect icon = c->statusBar().statusItem()->geometry();
    const qreal ratio = qApp->devicePixelRatio();
    XSession::clickScreen(QPoint(qRound(icon.center().x() * ratio), qRound(icon.center().y() * ratio)));
    ASSERT_TRUE(XSession::waitFor([menu] { return menu->isVisible(); }));
    const QList<QAction*> before = menu->actions();
    QPointer<QAction> scanner = item(QStringLiteral("CanoScan LiDE 400"));
    ASSERT_TRUE(scanner);

    // Three passes: the menu stays open with the same items.
    for (int i = 0; i < 3; ++i) {
        pass();
        EXPECT_TRUE(menu->isVisible()) << "pass " << i;
        EXPECT_EQ(menu->actions(), before) << "pass " << i;
    }
    ASSERT_TRUE(scanner);
    ASSERT_TRUE(XSession::waitExposed(menu));
    checkMenu(menu);
    EXPECT_FALSE(XSession::saveScreenshot(QStringLiteral("status-menu")).isEmpty());

    // The scanner's submenu opens under the pointer and stays open across a pass too.
    XSession::click(menu, menu->actionGeometry(scanner).center());
    ASSERT_TRUE(XSession::waitFor([&] { return scanner->menu()->isVisible(); }));
    pass();
    EXPECT_TRUE(scanner->menu()->isVisible());
    EXPECT_TRUE(menu->isVisible());
    checkMenu(scanner->menu());
    EXPECT_FALSE(XSession::saveScreenshot(QStringLiteral("status-menu-device")).isEmpty());
    XSession::key(QStringLiteral("Escape"));
    XSession::key(QStringLiteral("Escape"));
    ASSERT_TRUE(XSession::waitFor([menu] { return !menu->isVisible(); }));
}

TEST_F(TrayLookTest, WithTheWindowHiddenProblemsAreNotifiedAndTheWindowComesBackWithoutATray)
{
    MainWindow* w = c->mainWindow();
    ASSERT_TRUE(XSession::startTray());
    ASSERT_TRUE(XSession::waitFor([this] { return c->statusBar().statusItem()->isVisible() && !c->statusBar().statusItem()->geometry().isEmpty(); }));
    c->statusBar().MainHide();
    ASSERT_FALSE(w->isVisible());
    pass();

    // A device held here is lost: the desktop says so, as the window is hidden.
    QStringList shown;
    QObject::connect(c->statusBar().statusItem(), &StatusItem::messageShown, c.get(),
                     [&](const QString&, const QString& message) { shown << message; });
    c->statusBar().drawerTickTimer()->stop();
    c->statusBar().actionApplicationDock(1, QStringLiteral("OfficeJet Pro 8600 Multifunction"));
    c->statusBar().drawerControl();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].contains(QStringLiteral("OfficeJet Pro 8600 Multifunction")));
    EXPECT_FALSE(w->isVisible());
    // Without a notification service Qt shows the message as a balloon at the item.
    QWidget* balloon = nullptr;
    XSession::waitFor([&balloon] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->inherits("QBalloonTip") && top->isVisible())
                balloon = top;
        return balloon != nullptr;
    });
    ASSERT_NE(balloon, nullptr);
    EXPECT_TRUE(XSession::waitExposed(balloon));
    EXPECT_TRUE(balloon->screen()->geometry().contains(balloon->geometry()));
    EXPECT_FALSE(XSession::saveScreenshot(QStringLiteral("status-notification")).isEmpty());

    // The tray goes: the hidden window comes back, with its own menu.
    XSession::stopTray();
    EXPECT_TRUE(XSession::waitFor([w] { return w->isVisible() && w->menuBar()->isVisible(); }));
    EXPECT_FALSE(c->statusBar().statusItem()->isVisible());
}
