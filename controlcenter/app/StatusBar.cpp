// The status item, its menu and their actions, the Dock's attention, the message drawer and the
// links.
#include "StatusBar.h"

#include "BusyFlag.h"
#include "DeviceObject.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "MessageDrawer.h"
#include "OptionState.h"
#include "QNCommonWidgets.h"
#include "QNTextLinks.h"
#include "RefreshCycle.h"
#include "StatusItem.h"
#include "StatusMenuView.h"
#include "SubwindowHost.h"
#include "Strings.h"

#include <QAction>
#include <QEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace {

constexpr int kDrawerIntervalMs = 3000;
constexpr int kDrawerContentHeight = 220;
// Longer than three ticks: a drawer opened at 0 s sees ticks at about 3, 6 and 9 s before this
// closes it at 10 s.
constexpr int kDrawerCloseMs = 10000;
constexpr int kMenuIconSide = 12;

QString localized(const QString& key)
{
    return Strings::localized(key);
}

// A missing image comes back as the null icon it is. Any other is reduced to one pixmap of at most
// 12 by 12, so a large source image can't stretch the menu's rows.
QIcon menuIcon(const QString& name)
{
    const QIcon icon = QNCommonWidgets::imageNamed(name);
    if (icon.isNull())
        return icon;
    return QIcon(icon.pixmap(kMenuIconSide, kMenuIconSide));
}

// Names an entry by its identity, not its title, so the text is the same after the entry is
// renamed or has left the list.
QString entryText(const StatusMenuEntryId& id)
{
    return id.applianceMac + QLatin1Char('/') + id.location;
}

// Calls back when the watched window is shown or hidden.
class VisibilityWatcher : public QObject
{
public:
    VisibilityWatcher(QObject* parent, std::function<void()> changed) : QObject(parent), m_changed(std::move(changed)) {}

protected:
    // Runs before the window itself handles the event. Returning the base class's result lets the
    // event go on to the window.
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

// Nothing passed in is owned, so all of it must outlive this object. The application and the
// devices are kept as pointers because their setters can exchange them; the rest is fixed for
// life. No item or menu exists until initiateStatusBar.
StatusBar::StatusBar(const BusyFlag& busyFlag, const OptionState& options, const RefreshCycle& refreshCycle,
                     QString alertTitle, Application& application, SubwindowHost& windows,
                     StatusMenuDevices& devices, QObject* parent)
    : QObject(parent), m_busyFlag(busyFlag), m_optionState(options), m_refreshCycle(refreshCycle),
      m_alertTitle(std::move(alertTitle)), m_app(&application), m_windows(windows), m_devices(&devices)
{
}

StatusBar::~StatusBar()
{
    // Not a child: the item only shows it.
    delete m_statusMenu;
}

// ---------------------------------------------------------------------------------------------
// The status item and its menu

void StatusBar::postToMainThread(std::function<void()> work)
{
    // Work posted by a worker runs only while this still exists.
    MainThread::post([self = QPointer<StatusBar>(this), work = std::move(work)] {
        // The work usually holds a plain this, so the check has to come before the call. The
        // QPointer turns null once the object is destroyed.
        if (self)
            work();
    });
}

// The order matters: the icon can be set only on an existing item, and renderSystemMenu does
// nothing without m_statusMenu. Call it after the main window is made, or no watcher is installed
// and the menu won't follow the window's own showing and hiding.
void StatusBar::initiateStatusBar()
{
    m_statusItem = new StatusItem(this);
    m_statusItem->setToolTip(m_alertTitle);
    m_statusMenu = new QMenu;
    m_statusItem->setMenu(m_statusMenu);
    changeMenuBarIcon();
    makeSystemMenu(m_statusMenu);
    if (mainWindow() && !m_mainWindowWatcher) {
        // Show and Hide follow the main window however it was shown or hidden.
        m_mainWindowWatcher = new VisibilityWatcher(this, [this] {
            // The zero delay lets the show or hide event finish before the menu is rebuilt from
            // the window's state. With this as context, the call is dropped if the status bar goes
            // first.
            QTimer::singleShot(0, this, [this] { rebuildStatusMenu(); });
        });
        mainWindow()->installEventFilter(m_mainWindowWatcher);
    }
    // Connected before the item is shown, so a change reported while showing is not missed. The
    // state at the start comes from show's own result.
    connect(m_statusItem, &StatusItem::availabilityChanged, this,
            [this](bool available) { statusItemAvailabilityChanged(available); });
    // Shown even without a tray: the icon appears once one starts.
    statusItemAvailabilityChanged(m_statusItem->show());
}

// The quit action is shared, not copied: its text changes wherever else it appears, and its
// trigger stays connected as the caller left it. It must not be null.
void StatusBar::makeMainWindowMenu(QAction* quit)
{
    if (!mainWindow())
        return;
    QMenu* menu = mainWindow()->menuBar()->addMenu(localized(QStringLiteral("MENU_CONTROL_CENTER")));
    auto add = [this, menu](const char* key, std::function<void()> run) {
        QAction* action = menu->addAction(localized(QString::fromLatin1(key)));
        connect(action, &QAction::triggered, this, std::move(run));
        return action;
    };
    add("MENU_ABOUT", [this] { MainAbout(); });
    QAction* preferences = add("MENU_PREFERENCES", [this] { MainPreferences(); });
    preferences->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
    // The shortcut works while the menu bar is hidden too.
    mainWindow()->addAction(preferences);
    add("MENU_HUBS", [this] { openSettingWindowFromMenu(QStringLiteral("ConnectedHubs")); });
    menu->addSeparator();
    quit->setText(localized(QStringLiteral("MENU_EXIT")));
    menu->addAction(quit);
    // Shown while no status item is (statusItemAvailabilityChanged).
    mainWindow()->menuBar()->setVisible(!StatusItem::isAvailable());
}

// The menu bar is visible exactly when the tray is not, so one of the two menus can be reached.
// During a quit the hidden window is left alone, or it would pop up again while the application
// closes.
void StatusBar::statusItemAvailabilityChanged(bool available)
{
    if (!mainWindow())
        return;
    mainWindow()->menuBar()->setVisible(!available);
    // With no tray the window is all the user has.
    if (!available && !mainWindow()->isVisible() && !m_app->quitInProgress())
        MainActivate();
}

// Works the image out anew from the current states, so repeated calls do no harm. The name is kept
// even without an item, and menuBarIconName then still answers.
void StatusBar::changeMenuBarIcon()
{
    if (!MainThread::isMainThread()) {
        postToMainThread([this] { changeMenuBarIcon(); });
        return;
    }
    const bool activity = m_app->backupActivity();
    const bool jobError = m_app->pictureJobError();
    // The leading :: picks the free function; without it the member of the same name would be
    // found first.
    m_menuBarIconName = ::menuBarIconName(anyDeviceSearchServer(), activity, jobError);
    if (m_statusItem)
        m_statusItem->setImage(QNCommonWidgets::imageNamed(m_menuBarIconName));
}

bool StatusBar::anyDeviceSearchServer() const
{
    // The appliances found now: saved ones that no longer answer are no reason for "all well".
    return m_refreshCycle._numberOfAvailableServers() > 0;
}

// The argument is not used: rendering goes to m_statusMenu whatever is passed. A call from a
// worker thread continues through rebuildStatusMenu, which checks that the menu exists.
void StatusBar::makeSystemMenu(QMenu* menu)
{
    Q_UNUSED(menu);
    if (!MainThread::isMainThread()) {
        postToMainThread([this] { rebuildStatusMenu(); });
        return;
    }
    // With no main window the model is made for no child windows and a hidden window.
    const int children = mainWindow() ? int(mainWindow()->childWindows().size()) : 0;
    const bool visible = mainWindow() && mainWindow()->isVisible();
    const StatusMenuModel model
        = makeSystemMenuModel(m_devices->statusMenuEntries(), children, visible, m_busyFlag.actionRunning());
    // Only the item is disabled here; the menu keeps its former contents. A later rebuild whose
    // model allows it enables the item and renders again.
    if (model.disableItem) {
        if (m_statusItem)
            m_statusItem->setEnabled(false);
        return;
    }
    if (m_statusItem)
        m_statusItem->setEnabled(true);
    renderSystemMenu(model);
}

// Does nothing before initiateStatusBar has made the menu, so a refresh pass may call it early.
void StatusBar::rebuildStatusMenu()
{
    if (!MainThread::isMainThread()) {
        postToMainThread([this] { rebuildStatusMenu(); });
        return;
    }
    if (m_statusMenu)
        makeSystemMenu(m_statusMenu);
}

void StatusBar::renderSystemMenu(const StatusMenuModel& model)
{
    if (!m_statusMenu)
        return;
    // Made at the first rendering and reused afterwards, so later rebuilds only apply a new model.
    // Its clicks come back through runMenuAction.
    if (!m_statusMenuView)
        m_statusMenuView = new StatusMenuView(
            m_statusMenu, [this](StatusMenuAction what, const QVariant& represented) { runMenuAction(what, represented); },
            localized, menuIcon, this);
    m_statusMenuView->apply(model);
}

// The represented value matters to Connect, Disconnect and Request alone; the other actions ignore
// it.
void StatusBar::runMenuAction(StatusMenuAction action, const QVariant& represented)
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
        m_app->quit();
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

void StatusBar::MainAbout()
{
    openSettingWindowFromMenu(QStringLiteral("About"));
}

void StatusBar::MainPreferences()
{
    openSettingWindowFromMenu(QStringLiteral("General"));
}

// With a child window already open the request is dropped without a message. Otherwise the menu is
// rebuilt afterwards, because its model depends on the number of child windows, which opening the
// settings may change.
void StatusBar::openSettingWindowFromMenu(const QString& tabIdentifier)
{
    if (mainWindow() && mainWindow()->hasChildWindow())
        return;
    m_app->openSettingWindow(tabIdentifier);
    rebuildStatusMenu();
}

// Brings back the child windows that MainHide hid, then puts the main window in front and gives it
// the focus. The menu is rebuilt directly, without waiting for the watcher's delayed call.
void StatusBar::MainActivate()
{
    if (mainWindow()) {
        mainWindow()->show();
        for (QWidget* child : mainWindow()->childWindows())
            child->show();
        mainWindow()->raise();
        mainWindow()->activateWindow();
    }
    rebuildStatusMenu();
}

// Child windows go first, so none is left on screen without its main window.
void StatusBar::MainHide()
{
    if (mainWindow()) {
        for (QWidget* child : mainWindow()->childWindows())
            child->hide();
        mainWindow()->hide();
    }
    rebuildStatusMenu();
}

// Looks the title up at the time of the call. An entry that has left the list gives an empty pair
// of quotation marks, not an error.
QString StatusBar::entryTitle(const StatusMenuEntryId& id) const
{
    for (const StatusMenuEntry& e : m_devices->statusMenuEntries())
        if (e.id == id)
            return QStringLiteral("\u201C%1\u201D").arg(e.title);
    return QStringLiteral("\u201C\u201D");
}

// An entry's action goes through requestAction with two texts: one with the title, one with the
// appliance and location. Without an entry the devices list acts on its selection directly.
void StatusBar::ConnectFromMenu(const QVariant& represented)
{
    if (!represented.canConvert<StatusMenuEntryId>()) {
        m_devices->MainConnect();
        return;
    }
    const StatusMenuEntryId id = represented.value<StatusMenuEntryId>();
    // The id is captured by value, so the work doesn't depend on the caller's QVariant. The
    // rebuild is part of the work and so follows the connection, not just the request for it.
    m_windows.requestAction(QStringLiteral("connect %1 from the menu").arg(entryTitle(id)), [this, id] {
        m_devices->connectMenuEntry(id);
        rebuildStatusMenu();
    }, QStringLiteral("connect %1 from the menu").arg(entryText(id)));
}

void StatusBar::DisconnectFromMenu(const QVariant& represented)
{
    if (!represented.canConvert<StatusMenuEntryId>()) {
        m_devices->MainDisconnect();
        return;
    }
    const StatusMenuEntryId id = represented.value<StatusMenuEntryId>();
    // The warning option is read when the work runs, not when the item is clicked.
    m_windows.requestAction(QStringLiteral("release %1 from the menu").arg(entryTitle(id)), [this, id] {
        m_devices->disconnectMenuEntry(id, m_optionState.DisplayWarningMessage);
        rebuildStatusMenu();
    }, QStringLiteral("release %1 from the menu").arg(entryText(id)));
}

// Unlike connect and disconnect, this calls the devices directly, without requestAction and
// without rebuilding the menu.
void StatusBar::RequestUseFromMenu(const QVariant& represented)
{
    if (!represented.canConvert<StatusMenuEntryId>()) {
        m_devices->MainRequest();
        return;
    }
    m_devices->requestUseMenuEntry(represented.value<StatusMenuEntryId>());
}

void StatusBar::RefreshFromMenu()
{
    m_app->refresh();
}

// ---------------------------------------------------------------------------------------------
// Error episodes and the drawer

void StatusBar::actionApplicationDock(int state, const QString& errorDeviceName)
{
    // Moving to the main thread keeps m_drawerState, which has no lock here, on one thread. The
    // name is copied into the posted work.
    if (!MainThread::isMainThread()) {
        postToMainThread([this, state, errorDeviceName] { actionApplicationDock(state, errorDeviceName); });
        return;
    }
    // Only records the state; the drawer itself opens at a later tick. Attention is requested just
    // when the state object says so, not for each report.
    if (m_drawerState.actionApplicationDock(state, errorDeviceName))
        m_app->requestAttention();
}

// The name is read on the calling thread before anything is posted, so a later pass that records
// another device can't change this report. With no lost device the name is empty.
void StatusBar::actionApplicationDock(int state)
{
    QString name;
    if (const std::shared_ptr<DeviceObject> device = m_refreshCycle.errorDevice())
        name = device->displayName();
    actionApplicationDock(state, name);
}

void StatusBar::resetMessageDrawerEpisode()
{
    if (!MainThread::isMainThread()) {
        postToMainThread([this] { resetMessageDrawerEpisode(); });
        return;
    }
    m_drawerState.resetAfterManualRefresh();
}

// Needs the main window and does its work once; later calls return early. The drawer is docked and
// closed straight away, so it stays out of sight until showDrawer opens it.
void StatusBar::makeMainWindowDrawer()
{
    if (!mainWindow() || m_drawer)
        return;
    m_drawer = new MessageDrawer(mainWindow());
    m_drawer->okButton()->setText(localized(QStringLiteral("BUTTON_OK")));
    connect(m_drawer->okButton(), &QPushButton::clicked, this, [this] { MainWindowDrawerOK(); });
    mainWindow()->addDockWidget(Qt::RightDockWidgetArea, m_drawer);
    m_drawer->close();
}

void StatusBar::showDrawer(const QString& message)
{
    if (!m_drawer)
        return;
    // The offset is what the content height leaves over the drawer's 220: a height of 600 gives
    // 380. Without a main window it is 0. A main window must have its central widget by now.
    const int contentHeight = mainWindow() ? mainWindow()->centralWidget()->height() : kDrawerContentHeight;
    m_drawer->setTrailingOffset(contentHeight - kDrawerContentHeight);
    m_drawer->setMessage(message);
    m_drawer->open();
    // A hidden window's drawer goes unseen: the desktop shows the message.
    if (m_statusItem && mainWindow() && (!mainWindow()->isVisible() || mainWindow()->isMinimized()))
        m_statusItem->showMessage(m_alertTitle, message);
}

// The first tick comes 3 seconds after the start, so a reported error can wait that long for its
// drawer. Call it once: a second call would leave two timers ticking.
void StatusBar::startDrawerTick()
{
    m_drawerTickTimer = new QTimer(this);
    m_drawerTickTimer->setInterval(kDrawerIntervalMs);
    connect(m_drawerTickTimer, &QTimer::timeout, this, [this] { drawerControl(); });
    m_drawerTickTimer->start();
}

void StatusBar::drawerControl()
{
    const bool open = m_drawer && m_drawer->isOpen();
    // MessageDrawerState decides and this method carries it out. A non-null m_drawerTimer is what
    // counts as a running close timer, so whatever ends the timer must also clear the pointer.
    const MessageDrawerState::Tick tick = m_drawerState.drawerControl(open, m_drawerTimer != nullptr);
    switch (tick.action) {
    // Starts no close timer, unlike a lost device's message.
    case MessageDrawerState::TickAction::ShowServerError:
        showDrawer(localized(QStringLiteral("MESSAGE_MESSAGE35")));
        break;
    case MessageDrawerState::TickAction::ShowLostDevice:
        showDrawer(Strings::format(localized(QStringLiteral("MESSAGE_MESSAGE32")), {tick.deviceName}));
        if (tick.startCloseTimer) {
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

// Shared by the tick, the OK button and the close timer, and fine to call with no drawer or no
// timer. It tells m_drawerState nothing; callers with something to report do so first.
void StatusBar::closeDrawer()
{
    if (m_drawer)
        m_drawer->close();
    if (m_drawerTimer) {
        m_drawerTimer->stop();
        // It may be the timer whose timeout is running.
        m_drawerTimer->deleteLater();
        // Cleared at once, though the timer object lives on until the event loop deletes it, so
        // the next tick sees no running timer.
        m_drawerTimer = nullptr;
    }
}

// The state is told that the time ran out before the drawer closes, which keeps this apart from a
// click on OK.
void StatusBar::drawerTimerClose()
{
    m_drawerState.drawerTimerClose();
    closeDrawer();
}

// Also ends a close timer still running, so it can't fire later on a newer message.
void StatusBar::MainWindowDrawerOK()
{
    m_drawerState.MainWindowDrawerOK();
    closeDrawer();
}

// ---------------------------------------------------------------------------------------------
// Links

std::optional<QUrl> StatusBar::urlFromString(const QString& text)
{
    return QNCommonWidgets::urlFromString(text);
}

bool StatusBar::openURLEx(const QString& text)
{
    return QNCommonWidgets::openURLEx(text);
}

// The click handler is set on the view's links object, if there is one, and holds a plain this:
// the status bar must outlive any view whose links can still be clicked.
void StatusBar::setLinkSingle(QTextBrowser* view, const QString& keyword, int minIndex, int maxIndex)
{
    QNTextLinks::setLinkSingle(view, keyword, minIndex, maxIndex);
    if (QNTextLinks* links = QNTextLinks::linksOf(view))
        links->setClickHandler([this](const QVariant& value) { return textViewClickedOnLink(value); });
}

// Passes on whether a child window is open at the moment of the click, and hands the result back
// to the view's handler.
bool StatusBar::textViewClickedOnLink(const QVariant& value)
{
    return QNTextLinks::textViewClickedOnLink(value, mainWindow() && mainWindow()->hasChildWindow());
}

// The address comes from the strings table, so it can differ by language.
void StatusBar::LogoImageButton()
{
    openURLEx(localized(QStringLiteral("LABEL_COMPANY")));
}
