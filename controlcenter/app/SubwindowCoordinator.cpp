#include "SubwindowCoordinator.h"

#include "Alerts.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "QNListController.h"
#include "StatusItem.h"
#include "Strings.h"

#include <QApplication>
#include <QThread>
#include <QCloseEvent>
#include <QDialog>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <utility>

namespace {

// How often an unwinding looks at the stack beneath it (and closes what opened meanwhile).
constexpr int kUnwindPollMs = 20;
// What runs beneath gets this long to unwind.
constexpr int kUnwindBoundMs = 3000;

} // namespace

SubwindowCoordinator::SubwindowCoordinator(BusyFlag& busyFlag, Application& application, QObject* parent)
    : QObject(parent), m_busyFlag(busyFlag), m_app(application)
{
}

QWidget* SubwindowCoordinator::mainWindowWidget() const
{
    return m_app.mainWindow();
}

QList<QWidget*> SubwindowCoordinator::childWindows() const
{
    MainWindow* main = m_app.mainWindow();
    return main ? main->childWindows() : QList<QWidget*>();
}

void SubwindowCoordinator::addChildWindow(QWidget* window)
{
    if (MainWindow* main = m_app.mainWindow())
        main->addChildWindow(window);
}

void SubwindowCoordinator::removeChildWindow(QWidget* window)
{
    if (MainWindow* main = m_app.mainWindow())
        main->removeChildWindow(window);
}

bool SubwindowCoordinator::hasChildWindow() const
{
    MainWindow* main = m_app.mainWindow();
    return main && main->hasChildWindow();
}

bool SubwindowCoordinator::hasChildWindowForWorkers(bool ignoreRequestWindow) const
{
    MainWindow* main = m_app.mainWindow();
    return main && main->hasChildWindowForWorkers(ignoreRequestWindow);
}

bool SubwindowCoordinator::shouldOpenSubwindow()
{
    bool tabWindowOpen = false;
    for (QNListController* c : m_app.tabs())
        if (c->isOpenWindow())
            tabWindowOpen = true;

    // Held by anyone but the action now asking (the one opening this window): not now. Never a
    // wait: a tab that must open its window asks through requestSubwindow().
    const BusyFlag::Holder holder = m_busyFlag.holder();
    if (holder != BusyFlag::Holder::None && holder != BusyFlag::Holder::Action) {
        m_waitOpenSubWindow.store(true);
        return false;
    }
    m_waitOpenSubWindow.store(false);
    if (tabWindowOpen)
        return false;
    return m_busyFlag.takeForWindow();
}

namespace {

// What a tab's window request is called on the status line.
QString subwindowWhat(const QNListController* sender)
{
    const QString title = sender ? sender->tabTitle() : QString();
    return title.isEmpty() ? QStringLiteral("a window of a tab")
                           : QStringLiteral("a window of the %1 tab").arg(title);
}

} // namespace

bool SubwindowCoordinator::requestSubwindow(QNListController* sender, std::function<void()> open)
{
    auto opened = std::make_shared<bool>(true);
    const BusyFlag::Outcome outcome = m_busyFlag.request(
        BusyFlag::Kind::Control, subwindowWhat(sender),
        [this, open, opened] {
            *opened = shouldOpenSubwindow();
            if (*opened)
                open();
        });
    return outcome == BusyFlag::Outcome::Queued || (outcome == BusyFlag::Outcome::Ran && *opened);
}

bool SubwindowCoordinator::requestAction(const QString& what, std::function<void()> action, const QString& key)
{
    return m_busyFlag.request(BusyFlag::Kind::Control, what, std::move(action), key) != BusyFlag::Outcome::Refused;
}

void SubwindowCoordinator::actionRunningChanged(bool running)
{
    MainWindow* main = m_app.mainWindow();
    // A sub-window that stays open restores the controls itself when it closes.
    if (running || !main || !main->hasChildWindow())
        setActionControlsEnabled(!running);
    m_app.controlsChanged();
}

void SubwindowCoordinator::busyNotice(const BusyFlag::Notice& notice)
{
    MainWindow* main = m_app.mainWindow();
    // A held-back request keeps its line until it runs or goes; a refusal or a drop stays a while.
    constexpr int kWordMs = 6000;
    const auto say = [main](const char* key, const QStringList& args, int timeoutMs) {
        if (!main)
            return;
        // One pass over the text: a "%1" in a device's name stays as typed.
        const QString text = Strings::localized(QString::fromLatin1(key));
        QString filled;
        switch (args.size()) {
        case 0:
            filled = text;
            break;
        case 1:
            filled = text.arg(args[0]);
            break;
        default:
            filled = text.arg(args[0], args[1]);
            break;
        }
        main->showStatusLine(filled, timeoutMs);
    };
    using N = BusyFlag::Notice;
    switch (notice.kind) {
    case N::ActionStarted:
        m_actionRunning = true;
        say("BUSY_WORKING", {notice.what}, 0);
        break;
    case N::ActionEnded:
        m_actionRunning = false;
        if (main && !m_controlWaiting)
            main->clearStatusLine(Strings::localized(QStringLiteral("BUSY_WORKING")).arg(notice.what));
        break;
    case N::Waiting:
        m_controlWaiting = true;
        say("BUSY_WAITING", {notice.holder, notice.what}, 0);
        break;
    case N::WaitEnded:
        m_controlWaiting = false;
        break;
    case N::Dropped:
        say("BUSY_DROPPED", {notice.what, notice.holder}, kWordMs);
        break;
    case N::Refused:
        say("BUSY_REFUSED", {notice.holder}, kWordMs);
        break;
    }
    updateBusyCursor();
}

void SubwindowCoordinator::updateBusyCursor()
{
    MainWindow* main = m_app.mainWindow();
    if (!main)
        return;
    // On the main window only: a question an action asks keeps its own cursor.
    if (m_actionRunning || m_controlWaiting)
        main->setCursor(Qt::BusyCursor);
    else
        main->unsetCursor();
}

void SubwindowCoordinator::setTabsEnabled(const QList<QNListController*>& tabs, bool enabled)
{
    for (QNListController* c : tabs) {
        if (enabled) {
            c->setIgnoreAction(false);
            c->updateActionButtonEnabled();
        } else {
            c->disableAllActionButton();
            c->setIgnoreAction(true);
        }
    }
}

void SubwindowCoordinator::setActionControlsEnabled(bool enabled)
{
    if (MainWindow* main = m_app.mainWindow())
        main->refreshButton()->setEnabled(enabled);
    setTabsEnabled(m_app.actionTabs(), enabled);
}

void SubwindowCoordinator::willOpenSubwindow(QWidget* window)
{
    MainWindow* main = m_app.mainWindow();
    if (!window || !main)
        return;
    const QRect frame = main->frameGeometry();
    const QSize size = window->frameGeometry().size();
    window->move(frame.x() + (frame.width() - size.width()) / 2, frame.y() + (frame.height() - size.height()) / 2);
}

void SubwindowCoordinator::didOpenSubwindow(QWidget* window)
{
    disableMainWindowControls();
    setTabsEnabled(m_app.tabs(), false);
    MainWindow* main = m_app.mainWindow();
    if (window && main) {
        main->addChildWindow(window);
        window->raise();
        window->installEventFilter(this);
    }
    m_app.controlsChanged();
}

void SubwindowCoordinator::didCloseSubwindow(QWidget* window)
{
    MainWindow* main = m_app.mainWindow();
    if (window && main) {
        main->removeChildWindow(window);
        window->removeEventFilter(this);
    }
    enableMainWindowControls();
    if (!m_busyFlag.actionRunning())
        setTabsEnabled(m_app.tabs(), true);
    m_busyFlag.windowClosed();
    m_app.controlsChanged();
}

void SubwindowCoordinator::adoptChildWindow(QWidget* window, bool adopt)
{
    MainWindow* main = m_app.mainWindow();
    if (!main)
        return;
    if (adopt) {
        main->addChildWindow(window);
        window->installEventFilter(this);
    } else {
        main->removeChildWindow(window);
        window->removeEventFilter(this);
    }
}

void SubwindowCoordinator::disableMainWindowControls()
{
    if (MainWindow* main = m_app.mainWindow()) {
        main->setWindowButtonsEnabled(false);
        main->logoButton()->setEnabled(false);
        main->refreshButton()->setEnabled(false);
    }
    setTabsEnabled(m_app.actionTabs(), false);
}

void SubwindowCoordinator::enableMainWindowControls()
{
    MainWindow* main = m_app.mainWindow();
    if (main) {
        main->setWindowButtonsEnabled(true);
        main->logoButton()->setEnabled(true);
    }
    // An action still running keeps what would start another off until it ends.
    if (m_busyFlag.actionRunning())
        return;
    if (main)
        main->refreshButton()->setEnabled(true);
    setTabsEnabled(m_app.actionTabs(), true);
}

bool SubwindowCoordinator::windowShouldClose(QWidget* window)
{
    MainWindow* main = m_app.mainWindow();
    if (main && window == main) {
        if (main->hasChildWindow())
            return false;
        // Without a status item the window is all the user has: closing it quits.
        if (!StatusItem::isAvailable()) {
            QTimer::singleShot(0, this, [this] { m_app.quit(); });
            return false;
        }
        main->hide();
        m_app.mainWindowHidden();
        return false;
    }
    if (window)
        if (const std::optional<bool> answer = m_app.featureWindowShouldClose(window))
            return *answer;
    bool anyAnswered = false;
    for (QNListController* c : m_app.tabs()) {
        const std::optional<bool> answer = c->windowShouldClose(window);
        if (!answer)
            continue;
        anyAnswered = true;
        if (*answer)
            return true;
    }
    return !anyAnswered;
}

void SubwindowCoordinator::windowDidBecomeKey(QWidget* window)
{
    MainWindow* main = m_app.mainWindow();
    if (main && window == main) {
        const QList<QWidget*> children = main->childWindows();
        if (children.isEmpty())
            return;
        children.last()->activateWindow();
        children.last()->raise();
        return;
    }
    if (window) {
        window->activateWindow();
        window->raise();
    }
}

bool SubwindowCoordinator::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Close && watched->isWidgetType()) {
        auto* w = static_cast<QWidget*>(watched);
        MainWindow* main = m_app.mainWindow();
        if (main && main->childWindows().contains(w) && !windowShouldClose(w)) {
            event->ignore();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void SubwindowCoordinator::markTopOfStack()
{
    m_topLoopLevel = QThread::currentThread()->loopLevel();
}

bool SubwindowCoordinator::atTopOfStack() const
{
    return MainThread::nestingDepth() == 0 && QThread::currentThread()->loopLevel() <= m_topLoopLevel
        && !m_busyFlag.actionRunning();
}

void SubwindowCoordinator::runFromTop(std::function<void(bool stuck)> run)
{
    if (atTopOfStack()) {
        run(false);
        return;
    }
    // Once the stack has unwound, what runs next finds nothing it releases still in use.
    m_runFromTop = std::move(run);
    MainThread::beginUnwind();
    closeModalWindows();
    if (!m_unwindTimer) {
        m_unwindTimer = new QTimer(this);
        m_unwindTimer->setInterval(kUnwindPollMs);
        connect(m_unwindTimer, &QTimer::timeout, this, [this] {
            closeModalWindows();
            // Nothing known stays beneath for long; should something, the run still goes on.
            const bool stuck = m_unwindStarted.elapsed() > kUnwindBoundMs;
            if (!atTopOfStack() && !stuck)
                return;
            m_unwindTimer->stop();
            MainThread::endUnwind();
            std::exchange(m_runFromTop, nullptr)(stuck);
        });
    }
    m_unwindStarted.start();
    m_unwindTimer->start();
}

void SubwindowCoordinator::closeModalWindows()
{
    Alerts::dismissOpenPanels();
    if (QWidget* popup = QApplication::activePopupWidget())
        popup->close();
    // Each dialog returns from its own loop once closed; one beneath it is closed at the next look.
    if (QWidget* modal = QApplication::activeModalWidget()) {
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    }
}

void SubwindowCoordinator::closeSubwindowsForQuit()
{
    MainWindow* main = m_app.mainWindow();
    if (!main)
        return;
    m_app.beforeCloseForQuit();
    const QList<QWidget*> children = main->childWindows();
    for (QWidget* w : children) {
        // A feature's window closes as by its own Cancel or No; a tab's dialog by its own cancel,
        // where the tab has one.
        if (!m_app.closeFeatureWindowForQuit(w))
            windowShouldClose(w);
        if (main->childWindows().contains(w)) {
            w->hide();
            main->removeChildWindow(w);
        }
        if (w->isVisible())
            w->hide();
    }
    // A dialog that did not report its closing still held the flag for itself.
    if (m_busyFlag.holder() == BusyFlag::Holder::Window)
        didCloseSubwindow(nullptr);
}
