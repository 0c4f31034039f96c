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
// that own special windows (the settings window, the request-use windows) through its
// Application, and it takes the busy flag only through BusyFlag::request() and takeForWindow().
class SubwindowCoordinator : public QObject, public SubwindowHost
{
    Q_OBJECT
public:
    // What coordinating the windows asks of the rest of the application. Main thread only, except
    // where a member says otherwise.
    class Application
    {
    public:
        virtual ~Application() = default;
        // Any thread (a pointer read): none before the window is made.
        virtual MainWindow* mainWindow() const = 0;
        // Every tab, and the tabs whose buttons an open window or a running action turns off.
        virtual QList<QNListController*> tabs() const = 0;
        virtual QList<QNListController*> actionTabs() const = 0;
        // The status menu follows the controls.
        virtual void controlsChanged() = 0;
        // The main window was closed to the status item: the drawer closes with it.
        virtual void mainWindowHidden() = 0;
        // The main window was closed with no status item to come back through.
        virtual void quit() = 0;
        // A feature's own answer whether its window may close; none when it is not its window.
        virtual std::optional<bool> featureWindowShouldClose(QWidget* window) = 0;
        // At quit: closes a feature's window as by its own cancel; false when it is not one.
        // Windows the quit must leave to their owner answer true without closing.
        virtual bool closeFeatureWindowForQuit(QWidget* window) = 0;
        // Before the windows close at quit (a feature's window over a sub-window).
        virtual void beforeCloseForQuit() = 0;
    };

    SubwindowCoordinator(BusyFlag& busyFlag, Application& application, QObject* parent = nullptr);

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
    bool requestAction(const QString& what, std::function<void()> action, const QString& key = {}) override;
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
    Application& m_app;
    std::atomic<bool> m_waitOpenSubWindow{false};
    int m_topLoopLevel = 0;
    QTimer* m_unwindTimer = nullptr;
    QElapsedTimer m_unwindStarted;
    std::function<void(bool)> m_runFromTop;
    void updateBusyCursor();
    bool m_actionRunning = false;
    bool m_controlWaiting = false;
};
