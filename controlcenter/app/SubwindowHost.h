#pragma once

#include <QList>
#include <QString>

#include <functional>

class QWidget;

// What a feature asks of the main window and its sub-windows; SubwindowCoordinator answers. Main
// thread only, except where a member says otherwise.
class SubwindowHost
{
public:
    virtual ~SubwindowHost() = default;

    // The main window: the features' windows' parent and the alerts' window. None before it is made.
    virtual QWidget* mainWindowWidget() const = 0;
    // The main window's child windows: a feature's window joins them while it is shown.
    virtual QList<QWidget*> childWindows() const = 0;
    virtual void addChildWindow(QWidget* window) = 0;
    virtual void removeChildWindow(QWidget* window) = 0;
    virtual bool hasChildWindow() const = 0;
    // Any thread: whether a child window is open that the workers wait for (ignoreRequestWindow:
    // the older request window does not count).
    virtual bool hasChildWindowForWorkers(bool ignoreRequestWindow) const = 0;
    // Joins the child windows closing only with its owner's leave (adopt), or leaves them.
    virtual void adoptChildWindow(QWidget* window, bool adopt) = 0;

    // An action of a control (a button, a menu item, a double click) through the busy flag's rule;
    // false when refused.
    // what is shown to the user; requests with the same key (what when none) join.
    virtual bool requestAction(const QString& what, std::function<void()> action, const QString& key = {}) = 0;
    // Leave to open a sub-window (on true the window holds the flag); where it goes, its opening
    // and its closing (which gives the flag back).
    virtual bool shouldOpenSubwindow() = 0;
    virtual void willOpenSubwindow(QWidget* window) = 0;
    virtual void didOpenSubwindow(QWidget* window) = 0;
    virtual void didCloseSubwindow(QWidget* window) = 0;
    // The main window's controls off while a window that holds no flag is shown, and on again.
    virtual void disableMainWindowControls() = 0;
    virtual void enableMainWindowControls() = 0;
};
