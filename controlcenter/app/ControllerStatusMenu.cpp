// The status item, its menu, the message drawer and the links of the application delegate.
#include "Controller.h"

#include "DeviceObject.h"
#include "LANBackupController.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "MessageDrawer.h"
#include "PictureShareJobController.h"
#include "QNCommonWidgets.h"
#include "QNTextLinks.h"
#include "RefreshCycle.h"
#include "StatusItem.h"
#include "StatusMenuView.h"
#include "Strings.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>

namespace {

constexpr int kDrawerContentHeight = 220;
// Milliseconds, so the message about a lost device closes by itself after ten seconds.
constexpr int kDrawerCloseMs = 10000;
constexpr int kMenuIconSide = 12;

// A plain function, so that renderSystemMenu() can hand it to the menu view as its text lookup.
QString localized(const QString& key)
{
    return Strings::localized(key);
}

// Reduces an image to a single 12 by 12 pixmap, so the menu has no larger one to choose. An image
// that is not found comes back as the null icon.
QIcon menuIcon(const QString& name)
{
    const QIcon icon = QNCommonWidgets::imageNamed(name);
    if (icon.isNull())
        return icon;
    return QIcon(icon.pixmap(kMenuIconSide, kMenuIconSide));
}

// Calls back when the watched window is shown or hidden.
class VisibilityWatcher : public QObject
{
public:
    // Does nothing until it is installed as an event filter; the parent deletes it.
    VisibilityWatcher(QObject* parent, std::function<void()> changed) : QObject(parent), m_changed(std::move(changed)) {}

protected:
    // The callback runs before the window itself gets the event, so it should only schedule work.
    // The event is then passed on and not swallowed.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show || event->type() == QEvent::Hide)
            m_changed();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_changed;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The status item and its menu

void Controller::postToMainThread(std::function<void()> work)
{
    // Work posted by a worker runs only while the controller still exists.
    MainThread::post([self = QPointer<Controller>(this), work = std::move(work)] {
        if (self)
            work();
    });
}

// The icon and the menu are ready before the item is shown. The result of show() goes through the
// same handler as later changes, so the menu bar of the main window is right from the start, even
// if no signal comes.
void Controller::initiateStatusBar()
{
    m_statusItem = new StatusItem(this);
    m_statusItem->setToolTip(alertTitle());
    m_statusMenu = new QMenu;
    m_statusItem->setMenu(m_statusMenu);
    changeMenuBarIcon();
    makeSystemMenu(m_statusMenu);
    // The second condition keeps one watcher only; another filter would rebuild the menu twice for
    // each change.
    if (m_mainWindow && !m_mainWindowWatcher) {
        // Show and Hide follow the main window however it was shown or hidden.
        m_mainWindowWatcher = new VisibilityWatcher(this, [this] {
            // The zero timer waits for the event loop, when showing or hiding is over and
            // makeSystemMenu() reads the settled state of the window.
            QTimer::singleShot(0, this, [this] { rebuildStatusMenu(); });
        });
        m_mainWindow->installEventFilter(m_mainWindowWatcher);
    }
    connect(m_statusItem, &StatusItem::availabilityChanged, this,
            [this](bool available) { statusItemAvailabilityChanged(available); });
    // Shown even without a tray: the icon appears once one starts.
    statusItemAvailabilityChanged(m_statusItem->show());
}

// Builds the menu that stands in for the tray menu. The quit action belongs to the caller: it is
// given a new text and a place here, but no connection.
void Controller::makeMainWindowMenu(QAction* quit)
{
    if (!m_mainWindow)
        return;
    QMenu* menu = m_mainWindow->menuBar()->addMenu(localized(QStringLiteral("MENU_CONTROL_CENTER")));
    // Returns the action so that a caller can add to it, as is done for the shortcut below. With
    // this as the context object, the connection ends with the controller.
    auto add = [this, menu](const char* key, std::function<void()> run) {
        QAction* action = menu->addAction(localized(QString::fromLatin1(key)));
        connect(action, &QAction::triggered, this, std::move(run));
        return action;
    };
    add("MENU_ABOUT", [this] { MainAbout(); });
    QAction* preferences = add("MENU_PREFERENCES", [this] { MainPreferences(); });
    preferences->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
    // The shortcut works while the menu bar is hidden too.
    m_mainWindow->addAction(preferences);
    add("MENU_HUBS", [this] { openSettingWindowFromMenu(QStringLiteral("ConnectedHubs")); });
    menu->addSeparator();
    quit->setText(localized(QStringLiteral("MENU_EXIT")));
    menu->addAction(quit);
    // Shown while no status item is (statusItemAvailabilityChanged).
    m_mainWindow->menuBar()->setVisible(!StatusItem::isAvailable());
}

// The menu bar and the status item take turns: the bar is shown exactly while no status item is
// available. During a quit a vanishing tray must not bring the window back, hence the test of
// m_quitRequested.
void Controller::statusItemAvailabilityChanged(bool available)
{
    if (!m_mainWindow)
        return;
    m_mainWindow->menuBar()->setVisible(!available);
    // With no tray the window is all the user has.
    if (!available && !m_mainWindow->isVisible() && !m_quitRequested)
        MainActivate();
}

// May be called from a worker; the call then moves to the main thread, and the states behind the
// icon are read there, not at the time of the call.
void Controller::changeMenuBarIcon()
{
    if (!MainThread::isMainThread()) {
        postToMainThread([this] { changeMenuBarIcon(); });
        return;
    }
    const bool activity = m_lanBackupController && m_lanBackupController->isShownBkupActivity();
    const bool jobError = m_psJobListController && m_psJobListController->isJobErrorExist();
    // The leading :: calls the free function of this name. The result is kept even when there is
    // no status item yet.
    m_menuBarIconName = ::menuBarIconName(anyDeviceSearchServer(), activity, jobError);
    if (m_statusItem)
        m_statusItem->setImage(QNCommonWidgets::imageNamed(m_menuBarIconName));
}

// Also false before the refresh cycle exists.
bool Controller::anyDeviceSearchServer()
{
    // The appliances found now: saved ones that no longer answer are no reason for "all well".
    return m_refreshCycle && m_refreshCycle->_numberOfAvailableServers() > 0;
}

// Gathers the present state into a model and has it drawn. The argument is not used; drawing goes
// to m_statusMenu. A call from a worker posts rebuildStatusMenu() instead, which looks at
// m_statusMenu again on the main thread and so carries no menu pointer across.
void Controller::makeSystemMenu(QMenu* menu)
{
    Q_UNUSED(menu);
    if (!MainThread::isMainThread()) {
        postToMainThread([this] { rebuildStatusMenu(); });
        return;
    }
    const int children = m_mainWindow ? int(m_mainWindow->childWindows().size()) : 0;
    const bool visible = m_mainWindow && m_mainWindow->isVisible();
    const StatusMenuModel model
        = makeSystemMenuModel(statusMenuEntries(), children, visible, m_ConnectFunctionRunning.actionRunning());
    // With the item disabled the menu keeps its former entries; the next call whose model allows
    // it enables the item and draws again.
    if (model.disableItem) {
        if (m_statusItem)
            m_statusItem->setEnabled(false);
        return;
    }
    if (m_statusItem)
        m_statusItem->setEnabled(true);
    renderSystemMenu(model);
}

// Does nothing until initiateStatusBar() has made the menu, so other code may call it at any time.
void Controller::rebuildStatusMenu()
{
    if (!MainThread::isMainThread()) {
        postToMainThread([this] { rebuildStatusMenu(); });
        return;
    }
    if (m_statusMenu)
        makeSystemMenu(m_statusMenu);
}

// The view is made at the first drawing and reused. Its callback leads a chosen entry back into
// runMenuAction().
void Controller::renderSystemMenu(const StatusMenuModel& model)
{
    if (!m_statusMenu)
        return;
    if (!m_statusMenuView)
        m_statusMenuView = new StatusMenuView(
            m_statusMenu, [this](StatusMenuAction what, const QVariant& represented) { runMenuAction(what, represented); },
            localized, menuIcon, this);
    m_statusMenuView->apply(model);
}

// Only Connect, Disconnect and Request use the represented value. There is no default branch, so a
// compiler that checks enum switches can report an action added later without a case.
void Controller::runMenuAction(StatusMenuAction action, const QVariant& represented)
{
    switch (action) {
    case StatusMenuAction::About:
        MainAbout();
        break;
    case StatusMenuAction::Preferences:
        MainPreferences();
        break;
    case StatusMenuAction::Activate:
        MainActivate();
        break;
    case StatusMenuAction::Hide:
        MainHide();
        break;
    case StatusMenuAction::Exit:
        terminate();
        break;
    case StatusMenuAction::Connect:
        ConnectFromMenu(represented);
        break;
    case StatusMenuAction::Disconnect:
        DisconnectFromMenu(represented);
        break;
    case StatusMenuAction::Request:
        RequestUseFromMenu(represented);
        break;
    case StatusMenuAction::None:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Menu actions

void Controller::MainAbout()
{
    openSettingWindowFromMenu(QStringLiteral("About"));
}

void Controller::MainPreferences()
{
    openSettingWindowFromMenu(QStringLiteral("General"));
}

// Ignored while the main window has a sub-window open. The rebuild may come before the settings
// window appears, because openSettingWindow() can wait for the busy flag.
void Controller::openSettingWindowFromMenu(const QString& tabIdentifier)
{
    if (m_mainWindow && m_mainWindow->hasChildWindow())
        return;
    openSettingWindow(tabIdentifier);
    rebuildStatusMenu();
}

// The sub-windows are shown after the main window, the reverse of the order in MainHide().
void Controller::MainActivate()
{
    if (m_mainWindow) {
        m_mainWindow->show();
        for (QWidget* child : m_mainWindow->childWindows())
            child->show();
        m_mainWindow->raise();
        m_mainWindow->activateWindow();
    }
    rebuildStatusMenu();
}

// The sub-windows are only hidden, not reported closed through didCloseSubwindow(), so
// MainActivate() can show them again.
void Controller::MainHide()
{
    if (m_mainWindow) {
        for (QWidget* child : m_mainWindow->childWindows())
            child->hide();
        m_mainWindow->hide();
    }
    rebuildStatusMenu();
}

namespace {

// Names an entry in the description given to requestAction(), as the MAC, a slash and the
// location.
QString entryText(const StatusMenuEntryId& id)
{
    return id.applianceMac + QLatin1Char('/') + id.location;
}

} // namespace

// An entry that carries no device, such as one with an empty variant, falls back to MainConnect().
// Otherwise the id is copied into the action, which may run later, when the menu it came from has
// been rebuilt.
void Controller::ConnectFromMenu(const QVariant& represented)
{
    if (!represented.canConvert<StatusMenuEntryId>()) {
        MainConnect();
        return;
    }
    const StatusMenuEntryId id = represented.value<StatusMenuEntryId>();
    requestAction(QStringLiteral("connect %1 from the menu").arg(entryText(id)), [this, id] {
        connectMenuEntry(id);
        rebuildStatusMenu();
    });
}

// Takes the same way as ConnectFromMenu(). The warning setting is read when the action runs, so a
// change made while it waits still counts.
void Controller::DisconnectFromMenu(const QVariant& represented)
{
    if (!represented.canConvert<StatusMenuEntryId>()) {
        MainDisconnect();
        return;
    }
    const StatusMenuEntryId id = represented.value<StatusMenuEntryId>();
    requestAction(QStringLiteral("release %1 from the menu").arg(entryText(id)), [this, id] {
        disconnectMenuEntry(id, m_optionState.DisplayWarningMessage);
        rebuildStatusMenu();
    });
}

// Unlike connect and release, the request is not passed through requestAction().
void Controller::RequestUseFromMenu(const QVariant& represented)
{
    if (!represented.canConvert<StatusMenuEntryId>()) {
        MainRequest();
        return;
    }
    requestUseMenuEntry(represented.value<StatusMenuEntryId>());
}

void Controller::RefreshFromMenu()
{
    MainRefresh();
}


// ---------------------------------------------------------------------------------------------
// Error episodes and the drawer

void Controller::bounceDockIcon()
{
    // Asks the desktop to draw attention to the window; Qt does nothing if the window is already
    // active.
    if (m_mainWindow)
        QApplication::alert(m_mainWindow);
}

// m_drawerState is changed on the main thread only and so needs no lock; a worker's call is posted
// with copies of its arguments. The state decides whether this report is worth an alert.
void Controller::actionApplicationDock(int state, const QString& errorDeviceName)
{
    if (!MainThread::isMainThread()) {
        postToMainThread([this, state, errorDeviceName] { actionApplicationDock(state, errorDeviceName); });
        return;
    }
    if (m_drawerState.actionApplicationDock(state, errorDeviceName))
        bounceDockIcon();
}

// The name is taken in the caller's thread before any posting, so it belongs to the device in
// error at the time of the call. Without such a device it is empty.
void Controller::actionApplicationDock(int state)
{
    QString name;
    if (m_refreshCycle)
        if (const std::shared_ptr<DeviceObject> device = m_refreshCycle->errorDevice())
            name = device->displayName();
    actionApplicationDock(state, name);
}

void Controller::resetMessageDrawerEpisode()
{
    if (!MainThread::isMainThread()) {
        postToMainThread([this] { resetMessageDrawerEpisode(); });
        return;
    }
    m_drawerState.resetAfterManualRefresh();
}

// Made once, and only when there is a main window to dock it in. It is closed at the end so that
// it does not appear together with the window.
void Controller::makeMainWindowDrawer()
{
    if (!m_mainWindow || MainWindowDrawer)
        return;
    MainWindowDrawer = new MessageDrawer(m_mainWindow);
    MainWindowDrawer->okButton()->setText(localized(QStringLiteral("BUTTON_OK")));
    connect(MainWindowDrawer->okButton(), &QPushButton::clicked, this, [this] { MainWindowDrawerOK(); });
    m_mainWindow->addDockWidget(Qt::RightDockWidgetArea, MainWindowDrawer);
    MainWindowDrawer->close();
}

void Controller::showDrawer(const QString& message)
{
    if (!MainWindowDrawer)
        return;
    // The offset is what the window's content has beyond the drawer's: a height of 500 gives 500 -
    // 220 = 280, and without a main window it is 0. The central widget must be set by now.
    const int contentHeight = m_mainWindow ? m_mainWindow->centralWidget()->height() : kDrawerContentHeight;
    MainWindowDrawer->setTrailingOffset(contentHeight - kDrawerContentHeight);
    MainWindowDrawer->setMessage(message);
    MainWindowDrawer->open();
    // A hidden window's drawer goes unseen: the desktop shows the message.
    if (m_statusItem && m_mainWindow && (!m_mainWindow->isVisible() || m_mainWindow->isMinimized()))
        m_statusItem->showMessage(alertTitle(), message);
}

// Carries out one step of the drawer: m_drawerState is told whether the drawer is open and whether
// a close timer exists, and its answer is put into effect here.
void Controller::drawerControl()
{
    const bool open = MainWindowDrawer && MainWindowDrawer->isOpen();
    const MessageDrawerState::Tick tick = m_drawerState.drawerControl(open, m_drawerTimer != nullptr);
    switch (tick.action) {
    case MessageDrawerState::TickAction::ShowServerError:
        showDrawer(localized(QStringLiteral("MESSAGE_MESSAGE35")));
        break;
    case MessageDrawerState::TickAction::ShowLostDevice:
        showDrawer(Strings::format(localized(QStringLiteral("MESSAGE_MESSAGE32")), {tick.deviceName}));
        if (tick.startCloseTimer) {
            // Replaces m_drawerTimer without looking at the old value, so startCloseTimer may only
            // be set when the state was told that no timer exists.
            m_drawerTimer = new QTimer(this);
            m_drawerTimer->setSingleShot(true);
            m_drawerTimer->setInterval(kDrawerCloseMs);
            connect(m_drawerTimer, &QTimer::timeout, this, [this] { drawerTimerClose(); });
            m_drawerTimer->start();
        }
        break;
    case MessageDrawerState::TickAction::Close:
        closeDrawer();
        break;
    case MessageDrawerState::TickAction::None:
        break;
    }
}

// The common end for the tick, the timer and the OK button; calling it with nothing open does no
// harm. The null pointer at the end is what tells the next drawerControl() that no timer is left.
void Controller::closeDrawer()
{
    if (MainWindowDrawer)
        MainWindowDrawer->close();
    if (m_drawerTimer) {
        m_drawerTimer->stop();
        // It may be the timer whose timeout is running.
        m_drawerTimer->deleteLater();
        m_drawerTimer = nullptr;
    }
}

// The state hears of the timeout before the drawer closes, and through a call of its own, so it
// can tell this from the user's OK in MainWindowDrawerOK().
void Controller::drawerTimerClose()
{
    m_drawerState.drawerTimerClose();
    closeDrawer();
}

void Controller::MainWindowDrawerOK()
{
    m_drawerState.MainWindowDrawerOK();
    closeDrawer();
}

// ---------------------------------------------------------------------------------------------
// Links

std::optional<QUrl> Controller::urlFromString(const QString& text)
{
    return QNCommonWidgets::urlFromString(text);
}

bool Controller::openURLEx(const QString& text)
{
    return QNCommonWidgets::openURLEx(text);
}

// Clicks on the links come back to textViewClickedOnLink(). The handler can be set only after the
// links are made, and is left out if the view has no links object.
void Controller::setLinkSingle(QTextBrowser* view, const QString& keyword, int minIndex, int maxIndex)
{
    QNTextLinks::setLinkSingle(view, keyword, minIndex, maxIndex);
    if (QNTextLinks* links = QNTextLinks::linksOf(view))
        links->setClickHandler([this](const QVariant& value) { return textViewClickedOnLink(value); });
}

// Whether a sub-window is open is looked up at the click and left for QNTextLinks to weigh.
bool Controller::textViewClickedOnLink(const QVariant& value)
{
    return QNTextLinks::textViewClickedOnLink(value, m_mainWindow && m_mainWindow->hasChildWindow());
}

// The localized text itself is opened as the address.
void Controller::LogoImageButton()
{
    openURLEx(localized(QStringLiteral("LABEL_COMPANY")));
}
