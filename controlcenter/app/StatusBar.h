#pragma once

#include "MessageDrawerState.h"
#include "StatusMenu.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <optional>

class BusyFlag;
class MainWindow;
class MessageDrawer;
class QAction;
class QMenu;
class QTextBrowser;
class QTimer;
class RefreshCycle;
class StatusItem;
class StatusMenuView;
class SubwindowHost;
struct OptionState;

// The status item in the desktop's tray, its menu and its actions, the main window's own menu for
// desktops without a tray, the Dock's attention and the message drawer of the refresh passes'
// error episodes, and the links of the texts and the logo. It owns the item, the menu (its model
// is StatusMenu, its QMenu StatusMenuView), the drawer's episodes, its 3-second tick and its
// 10-second close timer.
//
// Main thread only; the entry points a refresh pass calls from its thread (the icon, the menu,
// the error state, the manual refresh's reset) go on on the main thread. It reads the busy flag
// (an action running disables the same items) but never takes it: the menu's actions go through
// the windows' requestAction. The devices' entries and what the items do with them come from
// StatusMenuDevices; the main window, the tabs' states, the settings window, the refresh, the quit
// and the attention request from its Application. The refresh cycle gives it the appliances found
// and the lost device.
class StatusBar : public QObject
{
    Q_OBJECT
public:
    // What the status bar asks of the rest of the application. Main thread only.
    class Application
    {
    public:
        virtual ~Application() = default;
        // None before the main window is made.
        virtual MainWindow* mainWindow() const = 0;
        // The tabs' states the icon shows: a backup showing activity, a picture job with an error.
        virtual bool backupActivity() const = 0;
        virtual bool pictureJobError() const = 0;
        // The Refresh item's pass, through the busy flag's rule.
        virtual void refresh() = 0;
        // Opens the settings window at the pane with that identifier, through the flag's rule.
        virtual void openSettingWindow(const QString& tabIdentifier) = 0;
        // The application's quit, and whether one is under way.
        virtual void quit() = 0;
        virtual bool quitInProgress() const = 0;
        // One informational attention request of the main window.
        virtual void requestAttention() = 0;
    };


    // alertTitle: the item's tool tip and the title of its messages.
    // windows: the menu's actions go through its busy flag rule. devices: the menu's entries.
    StatusBar(const BusyFlag& busyFlag, const OptionState& options, const RefreshCycle& refreshCycle,
              QString alertTitle, Application& application, SubwindowHost& windows, StatusMenuDevices& devices,
              QObject* parent = nullptr);
    ~StatusBar() override;

    // Test seams: where the menu's entries and the application's answers come from.
    void setDevices(StatusMenuDevices& devices) { m_devices = &devices; }
    void setApplication(Application& application) { m_app = &application; }
    Application& application() const { return *m_app; }

    // --- the status item and its menu
    StatusItem* statusItem() const { return m_statusItem; }
    QMenu* statusMenu() const { return m_statusMenu; }
    // Makes the item with its image and menu and shows it (the icon appears once a tray does).
    void initiateStatusBar();
    // The main window's own menu, for desktops without a tray; quit is the window's Quit action.
    void makeMainWindowMenu(QAction* quit);
    // Sets the status item's image by the state of the appliances and tabs. Any thread.
    void changeMenuBarIcon();
    QString menuBarIconName() const { return m_menuBarIconName; }
    // Makes the menu anew from the devices list. Any thread.
    void rebuildStatusMenu();

    // --- menu actions. With no represented entry, the connect, disconnect and request actions act
    // on the devices list's selection, as the list's own context menu does.
    void MainAbout();
    void MainPreferences();
    void MainActivate();
    void MainHide();
    void ConnectFromMenu(const QVariant& represented = QVariant());
    void DisconnectFromMenu(const QVariant& represented = QVariant());
    void RequestUseFromMenu(const QVariant& represented = QVariant());
    void RefreshFromMenu();

    // --- error episodes and the drawer
    // Records a refresh pass's error state (0, 1 with the lost device's name, or 2). Any thread.
    void actionApplicationDock(int state, const QString& errorDeviceName);
    // A refresh pass's report: the lost device is the one the pass recorded.
    void actionApplicationDock(int state);
    // A manual refresh: a problem that persists is reported again. Any thread.
    void resetMessageDrawerEpisode();
    const MessageDrawerState& messageDrawerState() const { return m_drawerState; }
    // The drawer on the main window's right side.
    void makeMainWindowDrawer();
    MessageDrawer* mainWindowDrawer() const { return m_drawer; }
    // Starts the repeating 3-second drawer tick.
    void startDrawerTick();
    // The tick, and the one-shot 10-second close timer (none when not running).
    QTimer* drawerTickTimer() const { return m_drawerTickTimer; }
    QTimer* drawerTimer() const { return m_drawerTimer; }
    void drawerControl();
    void drawerTimerClose();
    void MainWindowDrawerOK();

    // --- links
    std::optional<QUrl> urlFromString(const QString& text);
    bool openURLEx(const QString& text);
    // Marks the strings table's links in view; clicks follow textViewClickedOnLink.
    void setLinkSingle(QTextBrowser* view, const QString& keyword, int minIndex, int maxIndex);
    bool textViewClickedOnLink(const QVariant& value);
    // The logo button: the company's web site.
    void LogoImageButton();

private:
    // A menu entry's name as the status line shows it.
    QString entryTitle(const StatusMenuEntryId& id) const;
    MainWindow* mainWindow() const { return m_app->mainWindow(); }
    // Work for the main thread, run only while this still exists.
    void postToMainThread(std::function<void()> work);
    // Whether an appliance found now has its device search on.
    bool anyDeviceSearchServer() const;
    void makeSystemMenu(QMenu* menu);
    void renderSystemMenu(const StatusMenuModel& model);
    void runMenuAction(StatusMenuAction action, const QVariant& represented);
    void openSettingWindowFromMenu(const QString& tabIdentifier);
    // A tray appeared or went away: the main window's menu and visibility follow.
    void statusItemAvailabilityChanged(bool available);
    void showDrawer(const QString& message);
    // Closes the drawer and stops its close timer.
    void closeDrawer();

    const BusyFlag& m_busyFlag;
    const OptionState& m_optionState;
    const RefreshCycle& m_refreshCycle;
    QString m_alertTitle;
    Application* m_app;
    SubwindowHost& m_windows;
    StatusMenuDevices* m_devices;
    StatusItem* m_statusItem = nullptr;
    QMenu* m_statusMenu = nullptr;
    StatusMenuView* m_statusMenuView = nullptr;
    QString m_menuBarIconName;
    QObject* m_mainWindowWatcher = nullptr;
    MessageDrawerState m_drawerState;
    MessageDrawer* m_drawer = nullptr;
    QTimer* m_drawerTickTimer = nullptr;
    QTimer* m_drawerTimer = nullptr;
};
