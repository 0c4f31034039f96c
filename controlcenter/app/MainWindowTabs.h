#pragma once

#include <QList>
#include <QRect>
#include <QString>

#include <functional>

class DeviceListController;
class LANBackupController;
class MainWindow;
class PictureShareJobController;
class QAction;
class QNKRNXLibrary;
class QNListController;
class QNListControllerDelegate;
class QTabWidget;
class QWidget;
class WANBackupJobController;

// The main window with its tab view and the tabs' controllers: made at start-up, the tabs in tab
// order with the saved one selected, and let go at quit. What the window's controls do is the
// controller's to connect. Main thread only.
class MainWindowTabs
{
public:
    // Tab identifiers, in tab order.
    static QString deviceListTabID();
    static QString lanBackupTabID();
    static QString pictureShareTabID();

    MainWindowTabs() = default;
    MainWindowTabs(const MainWindowTabs&) = delete;
    MainWindowTabs& operator=(const MainWindowTabs&) = delete;
    ~MainWindowTabs() { deleteAll(); }
    // The window and whatever controllers are left go.
    void deleteAll();

    // The window with its texts, its logo (which takes focus on the oldest systems only) and its
    // Quit action (Ctrl+Q anywhere in the application), returned.
    QAction* makeMainWindow(bool logoTakesFocus);
    // The tab view in the window's list area and a tab for each controller, each made with
    // delegate and library; the devices tab's window comes from deviceTab. The tab with the
    // identifier selectedTabID is shown first, else the first.
    void makeTabs(QNListControllerDelegate& delegate, QNKRNXLibrary* library,
                  const std::function<QWidget*(DeviceListController*, const QRect&)>& deviceTab,
                  const QString& selectedTabID);
    // Offered, and called by nothing: the build has no online-backup tab.
    QWidget* initiateWANBackupJobController(const QRect& frame, QNListControllerDelegate& delegate,
                                            QNKRNXLibrary* library);
    // At quit: each tab's controller releases its list and goes.
    void releaseTabs();

    MainWindow* mainWindow() const { return m_mainWindow; }
    QTabWidget* tabView() const { return m_tabView; }
    // The identifier of the tab shown, or none.
    QString selectedTabIdentifier() const;
    // The tabs' controllers in tab order; the list is the controller's delegate's to edit in tests.
    QList<QNListController*>& listControllers() { return m_listControllers; }
    QNListController* deviceListController() const { return m_deviceListController; }
    LANBackupController* lanBackupController() const { return m_lanBackupController; }
    PictureShareJobController* pictureShareJobController() const { return m_psJobListController; }

private:
    MainWindow* m_mainWindow = nullptr;
    QTabWidget* m_tabView = nullptr;
    QNListController* m_deviceListController = nullptr;
    LANBackupController* m_lanBackupController = nullptr;
    PictureShareJobController* m_psJobListController = nullptr;
    WANBackupJobController* m_wbJobListController = nullptr;
    QList<QNListController*> m_listControllers;
};
