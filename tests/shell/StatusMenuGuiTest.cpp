#include "Alerts.h"
#include "Bundle.h"
#include "DeviceConnections.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "MessageDrawer.h"
#include "PictureShareJobController.h"
#include "QNListController.h"
#include "RecordingController.h"
#include "RecordingWorkspace.h"
#include "StatusBar.h"
#include "StatusItem.h"
#include "Strings.h"
#include "SubwindowCoordinator.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <thread>

namespace {

QString text(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

StatusMenuEntry device(const QString& name, const QString& location, int status)
{
    return {{false, QStringLiteral("00:80:92:11:22:33"), location}, name, status};
}

// The application delegate whose status bar has a devices list of the test's making (entries are
// found again by their identity when a menu item is chosen) and records the settings panes it
// opens and the attention requests it makes.
class MenuController : public RecordingController
{
public:
    QList<StatusMenuEntry> entries;
    QList<StatusMenuEntryId> connected, disconnected, requested;
    QList<bool> confirmations;
    QStringList settingTabs;
    bool flagHeldWhileConnecting = false;
    int bounces = 0;
    int mainConnects = 0;

    using Controller::m_optionState;

    MenuController() : m_devices(*this), m_app(*this, statusBar().application())
    {
        statusBar().setDevices(m_devices);
        statusBar().setApplication(m_app);
    }

private:
    bool find(const StatusMenuEntryId& id) const
    {
        return std::any_of(entries.begin(), entries.end(), [&](const StatusMenuEntry& e) { return e.id == id; });
    }

    struct Devices : StatusMenuDevices {
        explicit Devices(MenuController& c) : c(c) {}
        QList<StatusMenuEntry> statusMenuEntries() const override { return c.entries; }
        bool connectMenuEntry(const StatusMenuEntryId& id) override
        {
            c.flagHeldWhileConnecting = c.busyFlag().isSet();
            if (!c.find(id))
                return false;
            c.connected.append(id);
            return true;
        }
        bool disconnectMenuEntry(const StatusMenuEntryId& id, bool confirm) override
        {
            if (!c.find(id))
                return false;
            c.disconnected.append(id);
            c.confirmations.append(confirm);
            return true;
        }
        bool requestUseMenuEntry(const StatusMenuEntryId& id) override
        {
            if (!c.find(id))
                return false;
            c.requested.append(id);
            return true;
        }
        void MainConnect() override { ++c.mainConnects; }
        void MainDisconnect() override { c.connections().MainDisconnect(); }
        void MainRequest() override { c.connections().MainRequest(); }
        MenuController& c;
    };

    // The controller's own answers, but for the settings window and the attention request.
    struct App : StatusBar::Application {
        App(MenuController& c, StatusBar::Application& real) : c(c), real(real) {}
        MainWindow* mainWindow() const override { return real.mainWindow(); }
        bool backupActivity() const override { return real.backupActivity(); }
        bool pictureJobError() const override { return real.pictureJobError(); }
        void refresh() override { real.refresh(); }
        void openSettingWindow(const QString& tab) override { c.settingTabs.append(tab); }
        void quit() override { real.quit(); }
        bool quitInProgress() const override { return real.quitInProgress(); }
        void requestAttention() override { ++c.bounces; }
        MenuController& c;
        StatusBar::Application& real;
    };

    Devices m_devices;
    App m_app;
};

class StatusMenuTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        Strings::clearCache();
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        StatusItem::setAvailabilityOverride(true);
        c = std::make_unique<MenuController>();
        c->awakeFromNib();
        c->applicationDidFinishLaunching();
        c->mainWindow()->show();
        settle();
    }
    void TearDown() override
    {
        c.reset();
        Alerts::setAutomaticAnswer(std::nullopt);
        StatusItem::setAvailabilityOverride(std::nullopt);
        Bundle::setMainPath(QString());
    }

    // Lets queued work (menu rebuilds after a show or hide) run.
    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    QMenu* menu() { return c->statusBar().statusMenu(); }
    QAction* item(const QString& title)
    {
        for (QAction* a : menu()->actions())
            if (a->text() == title)
                return a;
        return nullptr;
    }
    QAction* subitem(const QString& title, const char* key)
    {
        QAction* entry = item(title);
        if (!entry || !entry->menu())
            return nullptr;
        for (QAction* a : entry->menu()->actions())
            if (a->text() == text(key))
                return a;
        return nullptr;
    }

    std::unique_ptr<MenuController> c;
};

} // namespace

TEST_F(StatusMenuTest, TheMenuListsEveryEntryWithWhatCanBeDoneNow)
{
    c->entries = {
        device(QStringLiteral("Scanner"), QStringLiteral("H1"), 1),
        device(QStringLiteral("Laser & Co"), QStringLiteral("H2"), 2),
        device(QStringLiteral("Camera"), QStringLiteral("F1"), 3),
        device(QStringLiteral("Gone"), QStringLiteral("F2"), 4),
        {{true, QStringLiteral("00:80:92:11:22:33"), QStringLiteral("share")}, QStringLiteral("Backup disk"), 1},
    };
    c->statusBar().rebuildStatusMenu();
    QStringList titles;
    for (QAction* a : menu()->actions())
        titles.append(a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(titles, (QStringList{text("MENU_ABOUT"), text("MENU_PREFERENCES"), "-", "Scanner", "Laser && Co", "Camera",
                                   "Gone", "Backup disk", "-", text("MENU_HIDE"), text("MENU_EXIT")}));
    EXPECT_TRUE(item(text("MENU_HIDE"))->isEnabled());
    EXPECT_EQ(item(text("MENU_PREFERENCES"))->shortcut(), QKeySequence(QStringLiteral("Ctrl+,")));
    EXPECT_EQ(item(text("MENU_EXIT"))->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
    EXPECT_FALSE(item(QStringLiteral("Scanner"))->icon().isNull());
    ASSERT_NE(subitem(QStringLiteral("Scanner"), "MENU_CONNECT"), nullptr);
    EXPECT_TRUE(subitem(QStringLiteral("Scanner"), "MENU_CONNECT")->isEnabled());
    EXPECT_FALSE(subitem(QStringLiteral("Scanner"), "MENU_DISCONNECT")->isEnabled());
    EXPECT_TRUE(subitem(QStringLiteral("Camera"), "MENU_REQUEST")->isEnabled());
    EXPECT_FALSE(subitem(QStringLiteral("Gone"), "MENU_CONNECT")->isEnabled());

    // Connect takes the busy flag around the work and gives it back.
    subitem(QStringLiteral("Scanner"), "MENU_CONNECT")->trigger();
    EXPECT_EQ(c->connected, QList<StatusMenuEntryId>{c->entries[0].id});
    EXPECT_TRUE(c->flagHeldWhileConnecting);
    EXPECT_FALSE(c->busyFlag().isSet());
    c->m_optionState.DisplayWarningMessage = true;
    subitem(QStringLiteral("Backup disk"), "MENU_DISCONNECT")->trigger();
    EXPECT_EQ(c->disconnected, QList<StatusMenuEntryId>{c->entries[4].id});
    EXPECT_EQ(c->confirmations, QList<bool>{true});
    subitem(QStringLiteral("Camera"), "MENU_REQUEST")->trigger();
    EXPECT_EQ(c->requested, QList<StatusMenuEntryId>{c->entries[2].id});

    // Without an entry the actions act on the list's selection.
    c->statusBar().ConnectFromMenu();
    EXPECT_EQ(c->mainConnects, 1);

    item(text("MENU_PREFERENCES"))->trigger();
    item(text("MENU_ABOUT"))->trigger();
    EXPECT_EQ(c->settingTabs, (QStringList{"General", "About"}));

    // Hide and Show follow the main window.
    item(text("MENU_HIDE"))->trigger();
    settle();
    EXPECT_FALSE(c->mainWindow()->isVisible());
    ASSERT_NE(item(text("MENU_SHOW")), nullptr);
    EXPECT_TRUE(item(text("MENU_SHOW"))->isEnabled());
    EXPECT_EQ(item(text("MENU_HIDE")), nullptr);
    item(text("MENU_SHOW"))->trigger();
    settle();
    EXPECT_TRUE(c->mainWindow()->isVisible());
    EXPECT_EQ(item(text("MENU_SHOW")), nullptr);

    // A picture of the menu.
    menu()->popup(c->mainWindow()->geometry().topLeft() + QPoint(20, 20));
    settle();
    const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(menu()->grab().save(folder + QStringLiteral("/status-menu.png")));
    menu()->hide();
}

TEST_F(StatusMenuTest, AnEntryGoneByTheTimeItIsChosenDoesNothing)
{
    c->entries = {device(QStringLiteral("Scanner"), QStringLiteral("H1"), 1)};
    c->statusBar().rebuildStatusMenu();
    QAction* connect = subitem(QStringLiteral("Scanner"), "MENU_CONNECT");
    ASSERT_NE(connect, nullptr);
    // A refresh pass replaces the list between building the menu and choosing from it.
    c->entries = {device(QStringLiteral("Printer"), QStringLiteral("H2"), 1)};
    c->entries.squeeze();
    connect->trigger();
    EXPECT_TRUE(c->connected.isEmpty());
    EXPECT_FALSE(c->busyFlag().isSet());
}

// Chosen while a pass holds the flag, the connect waits in line and runs once the pass lets go;
// the main thread never waits for it.
TEST_F(StatusMenuTest, ConnectWaitsForTheBusyFlag)
{
    c->entries = {device(QStringLiteral("Scanner"), QStringLiteral("H1"), 1)};
    c->statusBar().rebuildStatusMenu();
    ASSERT_TRUE(c->busyFlag().tryTake());
    subitem(QStringLiteral("Scanner"), "MENU_CONNECT")->trigger();
    EXPECT_TRUE(c->connected.isEmpty());
    EXPECT_EQ(c->busyFlag().queued(), 1);
    c->busyFlag().clear();
    ASSERT_TRUE(MainThread::wait([this] { return c->connected.size() == 1; }, 5, 5000));
    EXPECT_TRUE(c->flagHeldWhileConnecting);
    EXPECT_FALSE(c->busyFlag().isSet());

    // A sub-window holds the flag: refused, and the menu offers no connect meanwhile.
    QDialog dialog;
    c->mainWindow()->hide();
    settle();
    ASSERT_TRUE(c->subwindows().shouldOpenSubwindow());
    c->mainWindow()->addChildWindow(&dialog);
    c->statusBar().ConnectFromMenu(QVariant::fromValue(c->entries[0].id));
    settle();
    EXPECT_EQ(c->connected.size(), 1);
    EXPECT_EQ(c->busyFlag().queued(), 0);
    c->statusBar().rebuildStatusMenu();
    EXPECT_EQ(item(QStringLiteral("Scanner"))->menu(), nullptr);
    c->mainWindow()->removeChildWindow(&dialog);
    c->subwindows().didCloseSubwindow(nullptr);
    EXPECT_FALSE(c->busyFlag().isSet());
}

// While an action runs (a connect waiting for its device) the menu keeps Exit but offers no
// About, Preferences or device actions.
TEST_F(StatusMenuTest, ARunningActionDisablesAllButExit)
{
    c->entries = {device(QStringLiteral("Scanner"), QStringLiteral("H1"), 1)};
    c->mainWindow()->hide();
    settle();
    bool checked = false;
    c->busyFlag().request(BusyFlag::Kind::Control, QStringLiteral("connect"), [&] {
        EXPECT_FALSE(item(text("MENU_ABOUT"))->isEnabled());
        EXPECT_FALSE(item(text("MENU_PREFERENCES"))->isEnabled());
        EXPECT_FALSE(item(QStringLiteral("Scanner"))->isEnabled());
        EXPECT_FALSE(subitem(QStringLiteral("Scanner"), "MENU_CONNECT")->isEnabled());
        EXPECT_TRUE(item(text("MENU_EXIT"))->isEnabled());
        EXPECT_FALSE(c->mainWindow()->refreshButton()->isEnabled());
        EXPECT_TRUE(c->deviceListController()->ignoreAction());
        EXPECT_TRUE(static_cast<QNListController*>(c->tabs().pictureShareJobController())->ignoreAction());
        checked = true;
    });
    EXPECT_TRUE(checked);
    EXPECT_TRUE(item(text("MENU_ABOUT"))->isEnabled());
    EXPECT_TRUE(item(QStringLiteral("Scanner"))->isEnabled());
    ASSERT_NE(subitem(QStringLiteral("Scanner"), "MENU_CONNECT"), nullptr);
    EXPECT_TRUE(subitem(QStringLiteral("Scanner"), "MENU_CONNECT")->isEnabled());
    EXPECT_TRUE(c->mainWindow()->refreshButton()->isEnabled());
    for (QNListController* tab : c->listControllers())
        EXPECT_FALSE(tab->ignoreAction());
}

// A refresh pass rebuilds the menu from the entries: an open menu stays open with the same items,
// updated where they are; a new shape waits until the menu closes.
TEST_F(StatusMenuTest, TheOpenMenuStaysOpenAcrossRefreshPasses)
{
    c->entries = {device(QStringLiteral("Scanner"), QStringLiteral("H1"), 1),
                  device(QStringLiteral("Printer"), QStringLiteral("H2"), 3)};
    c->statusBar().rebuildStatusMenu();
    menu()->popup(c->mainWindow()->geometry().topLeft() + QPoint(20, 20));
    ASSERT_TRUE(MainThread::wait([this] { return menu()->isVisible(); }, 5, 5000));
    const QList<QAction*> before = menu()->actions();
    QPointer<QAction> scanner = item(QStringLiteral("Scanner"));
    QPointer<QAction> connect = subitem(QStringLiteral("Scanner"), "MENU_CONNECT");
    ASSERT_TRUE(scanner && connect);
    auto pass = [this] {
        // The pass calls in from its own thread.
        std::thread worker([this] { c->refreshCycle().delegate().makeSystemMenu(); });
        worker.join();
        settle();
    };

    // Nothing changed.
    pass();
    EXPECT_TRUE(menu()->isVisible());
    EXPECT_EQ(menu()->actions(), before);
    EXPECT_TRUE(scanner && connect && connect->isEnabled());

    // The scanner is held here now: the same items, what they offer updated in place.
    c->entries[0].status = 2;
    pass();
    EXPECT_TRUE(menu()->isVisible());
    EXPECT_EQ(menu()->actions(), before);
    ASSERT_TRUE(connect);
    EXPECT_FALSE(connect->isEnabled());
    QAction* disconnect = subitem(QStringLiteral("Scanner"), "MENU_DISCONNECT");
    ASSERT_NE(disconnect, nullptr);
    EXPECT_TRUE(disconnect->isEnabled());
    disconnect->trigger();
    EXPECT_EQ(c->disconnected, QList<StatusMenuEntryId>{c->entries[0].id});

    // An action runs (its start and end rebuild the menu): the open menu stays, its items off meanwhile.
    bool checked = false;
    c->busyFlag().request(BusyFlag::Kind::Control, QStringLiteral("connect"), [&] {
        EXPECT_TRUE(menu()->isVisible());
        EXPECT_FALSE(scanner->isEnabled());
        EXPECT_FALSE(item(text("MENU_PREFERENCES"))->isEnabled());
        checked = true;
    });
    EXPECT_TRUE(checked);
    EXPECT_TRUE(menu()->isVisible());
    EXPECT_EQ(menu()->actions(), before);
    EXPECT_TRUE(scanner && scanner->isEnabled());

    // A device comes: listed once the menu has closed, not under the pointer.
    c->entries.append(device(QStringLiteral("Camera"), QStringLiteral("F1"), 1));
    pass();
    EXPECT_TRUE(menu()->isVisible());
    EXPECT_EQ(menu()->actions(), before);
    EXPECT_EQ(item(QStringLiteral("Camera")), nullptr);
    menu()->hide();
    ASSERT_TRUE(MainThread::wait([this] { return item(QStringLiteral("Camera")) != nullptr; }, 5, 5000));
    ASSERT_NE(subitem(QStringLiteral("Camera"), "MENU_CONNECT"), nullptr);
    EXPECT_TRUE(subitem(QStringLiteral("Camera"), "MENU_CONNECT")->isEnabled());
}

// Without a tray the main window has a menu of its own for what the status item offers; the
// window comes back when the tray goes while it is hidden.
TEST_F(StatusMenuTest, WithoutATrayTheWindowHasTheMenu)
{
    QMenuBar* bar = c->mainWindow()->menuBar();
    EXPECT_FALSE(bar->isVisibleTo(c->mainWindow()));
    StatusItem::setAvailabilityOverride(false);
    c->statusBar().statusItem()->checkAvailability();
    EXPECT_TRUE(bar->isVisibleTo(c->mainWindow()));
    EXPECT_FALSE(c->statusBar().statusItem()->isVisible());
    ASSERT_EQ(bar->actions().size(), 1);
    QMenu* own = bar->actions()[0]->menu();
    ASSERT_NE(own, nullptr);
    QStringList titles;
    for (QAction* a : own->actions())
        titles.append(a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(titles, (QStringList{text("MENU_ABOUT"), text("MENU_PREFERENCES"), text("MENU_HUBS"), "-",
                                   text("MENU_EXIT")}));
    own->actions()[0]->trigger();
    own->actions()[1]->trigger();
    own->actions()[2]->trigger();
    EXPECT_EQ(c->settingTabs, (QStringList{"About", "General", "ConnectedHubs"}));
    EXPECT_EQ(own->actions()[1]->shortcut(), QKeySequence(QStringLiteral("Ctrl+,")));
    EXPECT_EQ(own->actions()[4]->shortcut(), QKeySequence(QKeySequence::Quit));
    // The shortcut is the window's too, with the menu bar hidden.
    EXPECT_TRUE(c->mainWindow()->actions().contains(own->actions()[1]));

    // A tray comes: the menu bar goes; the tray goes while the window is hidden: the window shows.
    StatusItem::setAvailabilityOverride(true);
    c->statusBar().statusItem()->checkAvailability();
    EXPECT_FALSE(bar->isVisibleTo(c->mainWindow()));
    EXPECT_TRUE(c->statusBar().statusItem()->isVisible());
    c->statusBar().MainHide();
    StatusItem::setAvailabilityOverride(false);
    c->statusBar().statusItem()->checkAvailability();
    EXPECT_TRUE(c->mainWindow()->isVisible());
    EXPECT_TRUE(bar->isVisibleTo(c->mainWindow()));
}

// With the main window hidden a problem reaches the user as a desktop notification; with the
// window shown the drawer says it.
TEST_F(StatusMenuTest, AHiddenWindowsMessagesBecomeNotifications)
{
    QStringList shown;
    QObject::connect(c->statusBar().statusItem(), &StatusItem::messageShown, c.get(),
                     [&](const QString& title, const QString& message) { shown << title << message; });
    c->statusBar().drawerTickTimer()->stop();
    c->statusBar().MainHide();
    c->statusBar().actionApplicationDock(1, QStringLiteral("Scanner"));
    c->statusBar().drawerControl();
    const QString lost = Strings::format(text("MESSAGE_MESSAGE32"), {QStringLiteral("Scanner")});
    EXPECT_EQ(shown, (QStringList{Controller::alertTitle(), lost}));
    // Said once, not at every tick.
    c->statusBar().drawerControl();
    EXPECT_EQ(shown.size(), 2);
    c->statusBar().MainWindowDrawerOK();

    shown.clear();
    c->statusBar().actionApplicationDock(2);
    c->statusBar().drawerControl();
    EXPECT_EQ(shown, (QStringList{Controller::alertTitle(), text("MESSAGE_MESSAGE35")}));
    c->statusBar().MainWindowDrawerOK();
    c->statusBar().actionApplicationDock(0);

    // Shown: the drawer only.
    shown.clear();
    c->statusBar().MainActivate();
    c->statusBar().actionApplicationDock(1, QStringLiteral("Scanner"));
    c->statusBar().drawerControl();
    EXPECT_TRUE(c->statusBar().mainWindowDrawer()->isOpen());
    EXPECT_TRUE(shown.isEmpty());
}

TEST_F(StatusMenuTest, AChildWindowDisablesTheItemOrTheMenu)
{
    c->entries = {device(QStringLiteral("Scanner"), QStringLiteral("H1"), 1)};
    c->statusBar().rebuildStatusMenu();
    const int before = int(menu()->actions().size());
    QDialog dialog;
    c->mainWindow()->addChildWindow(&dialog);

    // Over the visible main window: the item is disabled and the menu kept.
    c->statusBar().rebuildStatusMenu();
    EXPECT_FALSE(c->statusBar().statusItem()->isEnabled());
    EXPECT_EQ(menu()->actions().size(), before);
    ASSERT_NE(subitem(QStringLiteral("Scanner"), "MENU_CONNECT"), nullptr);

    // Main window hidden: the menu without submenus, About, Preferences and Exit disabled.
    c->mainWindow()->hide();
    settle();
    c->statusBar().rebuildStatusMenu();
    EXPECT_TRUE(c->statusBar().statusItem()->isEnabled());
    EXPECT_FALSE(item(text("MENU_ABOUT"))->isEnabled());
    EXPECT_FALSE(item(text("MENU_PREFERENCES"))->isEnabled());
    EXPECT_FALSE(item(text("MENU_EXIT"))->isEnabled());
    EXPECT_EQ(item(QStringLiteral("Scanner"))->menu(), nullptr);
    EXPECT_FALSE(item(QStringLiteral("Scanner"))->isEnabled());
    c->statusBar().MainAbout();
    EXPECT_TRUE(c->settingTabs.isEmpty());
    c->mainWindow()->removeChildWindow(&dialog);
}

TEST_F(StatusMenuTest, ImageFollowsTheAppliancesAndTabs)
{
    c->statusBar().changeMenuBarIcon();
    EXPECT_EQ(c->statusBar().menuBarIconName(), "QM_menu_bar_Missing.png");
    // Saved but not found now: still missing.
    auto server = std::make_shared<ServerObject>();
    server->setDeviceSearchEnable(true);
    c->refreshCycle().setServerFileArray({server});
    c->statusBar().changeMenuBarIcon();
    EXPECT_EQ(c->statusBar().menuBarIconName(), "QM_menu_bar_Missing.png");
    // Found, with its device search off: still missing; on: all well.
    server->setDeviceSearchEnable(false);
    c->refreshCycle().withServers([&](ServerList& found, ServerList&) { found = {server}; });
    c->statusBar().changeMenuBarIcon();
    EXPECT_EQ(c->statusBar().menuBarIconName(), "QM_menu_bar_Missing.png");
    server->setDeviceSearchEnable(true);
    c->statusBar().changeMenuBarIcon();
    EXPECT_EQ(c->statusBar().menuBarIconName(), "QM_menu_bar_OK.png");
    // Gone from the network again.
    c->refreshCycle().withServers([](ServerList& found, ServerList&) { found.clear(); });
    c->statusBar().changeMenuBarIcon();
    EXPECT_EQ(c->statusBar().menuBarIconName(), "QM_menu_bar_Missing.png");
}

TEST_F(StatusMenuTest, TheDrawerReportsEachEpisodeOnce)
{
    MessageDrawer* drawer = c->statusBar().mainWindowDrawer();
    ASSERT_NE(drawer, nullptr);
    EXPECT_EQ(drawer->okButton()->text(), text("BUTTON_OK"));
    EXPECT_EQ(drawer->textField()->textFormat(), Qt::PlainText);
    EXPECT_FALSE(drawer->isOpen());
    // The pass reports from its own thread; the drawer is reached on the main thread.
    std::thread pass([this] { c->statusBar().actionApplicationDock(1, QStringLiteral("Laser <b>& Co</b>")); });
    pass.join();
    ASSERT_TRUE(MainThread::wait([this] { return c->bounces == 1; }, 5, 5000));
    c->statusBar().actionApplicationDock(1, QStringLiteral("Other"));
    settle();
    EXPECT_EQ(c->bounces, 1);

    c->statusBar().drawerTickTimer()->stop(); // ticked by hand from here
    c->statusBar().drawerControl();
    EXPECT_TRUE(drawer->isOpen());
    EXPECT_EQ(drawer->message(), Strings::format(text("MESSAGE_MESSAGE32"), {QStringLiteral("Laser <b>& Co</b>")}));
    ASSERT_NE(c->statusBar().drawerTimer(), nullptr);
    EXPECT_EQ(c->statusBar().drawerTimer()->interval(), 10000);
    EXPECT_TRUE(c->statusBar().drawerTimer()->isSingleShot());
    QTimer* closer = c->statusBar().drawerTimer();
    c->statusBar().drawerControl();
    EXPECT_EQ(c->statusBar().drawerTimer(), closer);

    const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    settle();
    EXPECT_TRUE(c->mainWindow()->grab().save(folder + QStringLiteral("/main-window-drawer.png")));

    drawer->okButton()->click();
    EXPECT_FALSE(drawer->isOpen());
    EXPECT_EQ(c->statusBar().drawerTimer(), nullptr);

    // A server error: shown once per episode.
    c->statusBar().actionApplicationDock(2);
    EXPECT_EQ(c->bounces, 2);
    c->statusBar().drawerControl();
    EXPECT_TRUE(drawer->isOpen());
    EXPECT_EQ(drawer->message(), text("MESSAGE_MESSAGE35"));
    c->statusBar().MainWindowDrawerOK();
    c->statusBar().actionApplicationDock(2);
    c->statusBar().drawerControl();
    EXPECT_FALSE(drawer->isOpen());
    c->statusBar().resetMessageDrawerEpisode();
    c->statusBar().actionApplicationDock(2);
    EXPECT_EQ(c->bounces, 3);
    c->statusBar().drawerControl();
    EXPECT_TRUE(drawer->isOpen());
    // Cleared: the next tick closes it.
    c->statusBar().actionApplicationDock(0);
    c->statusBar().drawerControl();
    EXPECT_FALSE(drawer->isOpen());
}

TEST_F(StatusMenuTest, CallsFromTheRefreshThreadAreCarriedOutOnTheMainThread)
{
    c->entries = {device(QStringLiteral("Scanner"), QStringLiteral("H1"), 1)};
    auto server = std::make_shared<ServerObject>();
    server->setDeviceSearchEnable(true);
    c->refreshCycle().withServers([&](ServerList& found, ServerList& saved) { found = saved = {server}; });
    std::thread pass([this] {
        for (int i = 0; i < 20; ++i) {
            c->statusBar().rebuildStatusMenu();
            c->statusBar().changeMenuBarIcon();
            c->statusBar().actionApplicationDock(i % 2 ? 1 : 0, QStringLiteral("Scanner"));
        }
        c->statusBar().resetMessageDrawerEpisode();
    });
    // The main thread goes on ticking and reading the menu meanwhile.
    while (!MainThread::wait([this] { return item(QStringLiteral("Scanner")) != nullptr; }, 1, 10)) {
        c->statusBar().drawerControl();
    }
    pass.join();
    settle();
    EXPECT_EQ(c->statusBar().menuBarIconName(), "QM_menu_bar_OK.png");
    EXPECT_EQ(c->bounces, 10);
    EXPECT_EQ(c->statusBar().messageDrawerState().serverOldErr(), MessageDrawerState::kNoState);
}

TEST_F(StatusMenuTest, TheLogoOpensTheCompanySite)
{
    RecordingWorkspace workspace;
    c->mainWindow()->logoButton()->click();
    EXPECT_EQ(workspace.openedURLs, QList<QUrl>{QUrl(text("LABEL_COMPANY"))});
}
