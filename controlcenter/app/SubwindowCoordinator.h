#pragma once

#include "BusyFlag.h"
#include "SubwindowHost.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>

class MainWindow;
class QNListController;
class QTimer;
class QWidget;

// The main window's sub-windows and the controls that start actions, coordinated through the busy
// flag's rule (BusyFlag.h): whether a tab may open a window now, where the window goes, which
// controls are off while a window is open or an action runs, which window may close, and which
// stays in front. For the quit it unwinds whatever runs beneath a request on the main thread and
// closes every sub-window as cancelled.
//
// It holds no window and no tab of its own: it reaches the main window, the tabs and the features
// that own special windows (the settings window, the request-use windows) through its hooks, and
// it takes the busy flag only through BusyFlag::request() and takeForWindow().
class SubwindowCoordinator : public QObject, public SubwindowHost
{
    Q_OBJECT
public:
    struct Hooks {
        std::function<MainWindow*()> mainWindow;
        // Every tab, and the tabs whose buttons an open window or a running action turns off.
        std::function<QList<QNListController*>()> tabs;
        std::function<QList<QNListController*>()> actionTabs;
        // The status menu follows the controls.
        std::function<void()> controlsChanged;
        // Closing the main window: hidden (with a status item) or the application quits.
        std::function<void()> mainWindowHidden;
        std::function<void()> quit;
        // A feature's own answer whether its window may close; none when it is not its window.
        std::function<std::optional<bool>(QWidget*)> featureWindowShouldClose;
        // At quit: closes a feature's window as by its own cancel; false when it is not one.
        // Windows the quit must leave to their owner answer true without closing.
        std::function<bool(QWidget*)> closeFeatureWindowForQuit;
        // Before the windows close at quit (a feature's window over a sub-window).
        std::function<void()> beforeCloseForQuit;
    };

    SubwindowCoordinator(BusyFlag& busyFlag, Hooks hooks, QObject* parent = nullptr);

    // --- SubwindowHost
    QWidget* mainWindowWidget() const override;
    QList<QWidget*> childWindows() const override;
    void addChildWindow(QWidget* window) override;
    void removeChildWindow(QWidget* window) override;
    bool hasChildWindow() const override;
    bool hasChildWindowForWorkers(bool ignoreRequestWindow) const override;

    // Whether a tab may open its window now; on true the window holds the busy flag.
    bool shouldOpenSubwindow() override;
    // A tab's window through the flag's rule: open runs with leave, now or once a worker gives
    // the flag back; false when refused.
    bool requestSubwindow(QNListController* sender, std::function<void()> open);
    // An action of a control (a button, a menu item, a double click) through the flag's rule.
    bool requestAction(const QString& what, std::function<void()> action) override;
    bool waitOpenSubWindow() const { return m_waitOpenSubWindow.load(); }
    void resetWaitOpenSubWindow() { m_waitOpenSubWindow.store(false); }

    // Centres window over the main window.
    void willOpenSubwindow(QWidget* window) override;
    void didOpenSubwindow(QWidget* window) override;
    void didCloseSubwindow(QWidget* window) override;
    // Makes window a child of the main window (or lets it go), closing only with its owner's leave.
    void adoptChildWindow(QWidget* window, bool adopt) override;
    void disableMainWindowControls() override;
    void enableMainWindowControls() override;
    // The busy flag's action handler: while an action runs the controls that would start another
    // are off.
    void actionRunningChanged(bool running);
    // The busy flag's notices: the main window's status line says what runs, what waits and what
    // was not done, and its cursor shows busy while an action runs or a click waits.
    void busyNotice(const BusyFlag::Notice& notice);

    // The close-button policy of the main window, its child windows and the tabs' windows.
    bool windowShouldClose(QWidget* window);
    // Keeps the right child window in front when window becomes active.
    void windowDidBecomeKey(QWidget* window);

    // The event loop now running is the application's own: "the top of the stack".
    void markTopOfStack();
    // Runs run from the top of the main thread's stack. Called from inside anything (an action's
    // waits, a question, a dialog, a worker's call), that first unwinds: its waits leave and its
    // windows close as cancelled. stuck is true when something still ran beneath at the bound.
    void runFromTop(std::function<void(bool stuck)> run);
    // Closes every modal window and popup as cancelled.
    static void closeModalWindows();
    // Closes the main window's sub-windows as cancelled, giving back the flag a window held.
    void closeSubwindowsForQuit();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setActionControlsEnabled(bool enabled);
    void setTabsEnabled(const QList<QNListController*>& tabs, bool enabled);
    // Whether nothing runs beneath the caller on the main thread (no wait, dialog or action).
    bool atTopOfStack() const;

    BusyFlag& m_busyFlag;
    Hooks m_hooks;
    std::atomic<bool> m_waitOpenSubWindow{false};
    int m_topLoopLevel = 0;
    QTimer* m_unwindTimer = nullptr;
    QElapsedTimer m_unwindStarted;
    std::function<void(bool)> m_runFromTop;
    void updateBusyCursor();
    bool m_actionRunning = false;
    bool m_controlWaiting = false;
};
