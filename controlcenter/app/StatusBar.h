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
// the requestAction hook. It reaches the rest of the application through its hooks: the main
// window, the devices list's entries and their connect, release and request, the devices tab's
// buttons, the settings window, the refresh, the quit, and the controller's overridable Dock
// bounce, drawer tick and drawer close. The refresh cycle gives it the appliances found and the
// lost device.
class StatusBar : public QObject
{
    Q_OBJECT
public:
    struct Hooks {
        // None before the main window is made.
        std::function<MainWindow*()> mainWindow;
        // The tabs' states the icon shows: a backup showing activity, a picture job with an error.
        std::function<bool()> backupActivity;
        std::function<bool()> pictureJobError;
        // The devices list's entries, copied on the main thread, in list order.
        std::function<QList<StatusMenuEntry>()> menuEntries;
        // Find the entry again and act on it; an entry gone by then does nothing (false).
        std::function<bool(const StatusMenuEntryId&)> connectEntry;
        std::function<bool(const StatusMenuEntryId&, bool confirm)> disconnectEntry;
        std::function<bool(const StatusMenuEntryId&)> requestUseEntry;
        // The devices tab's buttons, on the selection, and the refresh.
        std::function<void()> connectSelection;
        std::function<void()> disconnectSelection;
        std::function<void()> requestSelection;
        std::function<void()> refresh;
        // Opens the settings window at the pane with that identifier.
        std::function<void(const QString& tabIdentifier)> openSettingWindow;
        // An action of a control through the busy flag's rule; false when refused.
        std::function<bool(const QString& what, std::function<void()> action)> requestAction;
        // The application's quit, and whether one is under way.
        std::function<void()> quit;
        std::function<bool()> quitInProgress;
        // One attention request of the main window.
        std::function<void()> bounceDockIcon;
        // The drawer's 3-second tick and its 10-second close.
        std::function<void()> drawerTick;
        std::function<void()> drawerTimerClose;
    };

    // alertTitle: the item's tool tip and the title of its messages.
    StatusBar(const BusyFlag& busyFlag, const OptionState& options, const RefreshCycle& refreshCycle,
              QString alertTitle, Hooks hooks, QObject* parent = nullptr);
    ~StatusBar() override;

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
    // One informational attention request of the main window.
    void bounceDockIcon();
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
    MainWindow* mainWindow() const { return m_hooks.mainWindow(); }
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
    Hooks m_hooks;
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
