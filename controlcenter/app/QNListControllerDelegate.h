#pragma once

#include <QString>

#include <functional>

class QNListController;
class QWidget;

// What a tab controller asks of the application delegate: the configuration folder, and leave to
// open a sub-window with the reports of its opening and closing. All calls on the main thread
// except dataListDidReload, which comes on the reloading thread.
class QNListControllerDelegate
{
public:
    virtual ~QNListControllerDelegate() = default;

    virtual QString cfgFileDirectoryPath() const = 0;
    // Leave to open a sub-window now; never waits. YES holds the busy flag for the window until
    // didCloseSubwindow.
    virtual bool shouldOpenSubwindow(QNListController* sender) = 0;
    // A sub-window to open when the busy flag allows: open runs with leave given (now, or once the
    // flag comes free), or never when the user is busy elsewhere. False when it will not run.
    // The application delegate queues it; this plain form opens only when leave is given at once.
    virtual bool requestSubwindow(QNListController* sender, std::function<void()> open)
    {
        if (!shouldOpenSubwindow(sender))
            return false;
        open();
        return true;
    }
    virtual void willOpenSubwindow(QWidget* window) = 0;
    virtual void didOpenSubwindow(QWidget* window) = 0;
    virtual void didCloseSubwindow(QWidget* window) = 0;
    virtual void dataListDidReload(QNListController* sender) { (void)sender; }
    // The progress window while a device, or a share's disk, is connected or released.
    virtual void connectWindowOpen(const QString& name, bool disconnect)
    {
        (void)name;
        (void)disconnect;
    }
    virtual void connectWindowClose() {}
};
