#pragma once

#include <QString>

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
    virtual bool shouldOpenSubwindow(QNListController* sender) = 0;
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
