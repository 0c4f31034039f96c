/*
 * Builds the main window and the tabs inside it, owns the tab controllers and takes them down
 * again. makeMainWindow has to run before makeTabs, which puts its tab view in that window's list
 * area. A tab's identifier is stored as tab bar data, and both the starting selection and
 * selectedTabIdentifier read it there, so neither depends on the translated labels. The three tab
 * controllers are held twice, in their own pointers and in an ordered list; deletion goes through
 * the list, and the pointers must be cleared along with it.
 */
#include "MainWindowTabs.h"

#include "Configuration.h"
#include "DeviceListController.h"
#include "LANBackupController.h"
#include "MainWindow.h"
#include "NotificationCenter.h"
#include "PictureShareJobController.h"
#include "QNCommonWidgets.h"
#include "QNFontAttr.h"
#include "QNListController.h"
#include "Strings.h"
#include "WANBackupJobController.h"

#include <QAction>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QString tr_(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

QIcon bundleIcon(const char* name)
{
    return QNCommonWidgets::imageNamed(QString::fromLatin1(name));
}

// A tab's controller, made into slot, and its window in frame.
template <typename Tab>
QWidget* initiateTab(Tab*& slot, QNListControllerDelegate& delegate, QNKRNXLibrary* library, const QRect& frame)
{
    // The slot is overwritten without deleting what it held, so a caller that may run again has to
    // delete the old controller first. Library and delegate are in place before the view is made.
    slot = new Tab;
    slot->setQNKRNXLibrary(library);
    slot->setDelegate(&delegate);
    return slot->initiateListView(frame);
}

} // namespace

QString MainWindowTabs::deviceListTabID()
{
    return QStringLiteral("DeviceList");
}

QString MainWindowTabs::lanBackupTabID()
{
    return QStringLiteral("LANBackupList");
}

QString MainWindowTabs::pictureShareTabID()
{
    return QStringLiteral("PictureShareList");
}

void MainWindowTabs::deleteAll()
{
    // The controllers go before the window. After releaseTabs the list is already empty, and as
    // everything is cleared here, a second call, such as the destructor's, has nothing left to
    // delete.
    qDeleteAll(m_listControllers);
    m_listControllers.clear();
    m_deviceListController = nullptr;
    m_lanBackupController = nullptr;
    m_psJobListController = nullptr;
    delete m_wbJobListController;
    m_wbJobListController = nullptr;
    // The tab view goes with the window.
    delete m_mainWindow;
    m_mainWindow = nullptr;
    m_tabView = nullptr;
}

QAction* MainWindowTabs::makeMainWindow(bool logoTakesFocus)
{
    m_mainWindow = new MainWindow;
    m_mainWindow->setWindowTitle(tr_("TITLE_MAIN"));
    m_mainWindow->refreshButton()->setText(tr_("BUTTON_REFREASH"));
    QToolButton* logo = m_mainWindow->logoButton();
    logo->setIcon(bundleIcon("brand_lightBGC.png"));
    // The button's fixed size of 180 x 40 becomes the icon size, so the logo may fill the whole
    // button.
    logo->setIconSize(logo->size());
    logo->setFocusPolicy(logoTakesFocus ? Qt::StrongFocus : Qt::NoFocus);

    auto* quit = new QAction(m_mainWindow);
    quit->setShortcut(QKeySequence::Quit);
    // The default context would limit the shortcut to this window being active; this one lets it
    // work from the application's other windows too.
    quit->setShortcutContext(Qt::ApplicationShortcut);
    m_mainWindow->addAction(quit);
    return quit;
}

void MainWindowTabs::makeTabs(QNListControllerDelegate& delegate, QNKRNXLibrary* library,
                              const std::function<QWidget*(DeviceListController*, const QRect&)>& deviceTab,
                              const QString& selectedTabID)
{
    QWidget* listArea = m_mainWindow->mainListView();
    m_tabView = new QTabWidget(listArea);
    m_tabView->setObjectName(QStringLiteral("MainTabView"));
    m_tabView->setFont(QNFontAttr::helvetica(false, 12.0));
    m_tabView->setGeometry(listArea->rect());
    auto* layout = new QVBoxLayout(listArea);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_tabView);

    // The tabs get the tab view's bounds less the height of the tab bar above their content.
    QRect frame = m_tabView->rect();
    // With a tab view 360 high and a tab bar 30 high, the tabs' views are made 330 high.
    frame.setHeight(frame.height() - m_tabView->tabBar()->sizeHint().height());

    // One row for each tab, in tab order. The create functions capture the arguments by reference,
    // so they must not be kept beyond this call.
    struct Tab {
        QString identifier;
        const char* labelKey;
        const char* icon;
        std::function<QWidget*(const QRect&)> create;
    };
    const QList<Tab> tabs = {
        {deviceListTabID(), "TAB_TAB00", "tab_icons_devices.png",
         [&](const QRect& f) {
             // The devices tab's view replaces this plain table.
             auto* controller = new DeviceListController;
             controller->setQNKRNXLibrary(library);
             controller->setDelegate(&delegate);
             controller->setDataFilePath(Configuration::devicesListFilePath());
             controller->loadDeviceListFromPath(Configuration::devicesListFilePath());
             NotificationCenter::defaultCenter().addObserver(
                 controller, QString::fromLatin1(DeviceListController::kVolumeListDidChange),
                 [controller](const Notification& n) { controller->VolumeListDidChange(n); });
             // Stored before deviceTab runs, so code called from there can already reach the
             // controller through deviceListController().
             m_deviceListController = controller;
             return deviceTab(controller, f);
         }},
        {lanBackupTabID(), "TAB_TAB01", "Local.png",
         [&](const QRect& f) { return initiateTab(m_lanBackupController, delegate, library, f); }},
        {pictureShareTabID(), "TAB_TAB02", "tab_icons_pic_sharing.png",
         [&](const QRect& f) { return initiateTab(m_psJobListController, delegate, library, f); }},
    };
    for (const Tab& t : tabs) {
        QWidget* view = t.create(frame);
        // An empty widget stands in when a controller returns no view, so the tab still appears
        // and the later tabs keep their positions.
        if (!view)
            view = new QWidget;
        view->setProperty("identifier", t.identifier);
        const int index = m_tabView->addTab(view, bundleIcon(t.icon), tr_(t.labelKey));
        // This copy of the identifier is the one looked up below and in selectedTabIdentifier; the
        // property on the view carries the same value.
        m_tabView->tabBar()->setTabData(index, t.identifier);
    }
    for (const auto& [controller, key] :
         {std::pair<QNListController*, const char*>{m_deviceListController, "TAB_TAB00"},
          {m_lanBackupController, "TAB_TAB01"},
          {m_psJobListController, "TAB_TAB02"}})
        if (controller)
            controller->setTabTitle(tr_(key));

    m_listControllers.clear();
    // The casts give the braced list a single element type, which the loop needs to deduce it. The
    // order here is the tab order that listControllers() promises.
    for (QNListController* c : {m_deviceListController, static_cast<QNListController*>(m_lanBackupController),
                                static_cast<QNListController*>(m_psJobListController)})
        if (c)
            m_listControllers.append(c);

    // An empty or unknown identifier leaves the first tab selected; "PictureShareList" matches at
    // index 2.
    int selected = 0;
    if (!selectedTabID.isEmpty()) {
        for (int i = 0; i < m_tabView->count(); ++i)
            if (m_tabView->tabBar()->tabData(i).toString() == selectedTabID)
                selected = i;
    }
    m_tabView->setCurrentIndex(selected);
}

QWidget* MainWindowTabs::initiateWANBackupJobController(const QRect& frame, QNListControllerDelegate& delegate,
                                                        QNKRNXLibrary* library)
{
    // initiateTab would otherwise overwrite the pointer and leak the earlier controller. This
    // controller is not in m_listControllers, so deleteAll deletes it separately.
    delete m_wbJobListController;
    return initiateTab(m_wbJobListController, delegate, library, frame);
}

void MainWindowTabs::releaseTabs()
{
    // Each list is released while its controller still exists. The window and tab view stay until
    // deleteAll, and clearing the list and pointers keeps deleteAll from deleting the controllers
    // twice.
    for (QNListController* c : std::as_const(m_listControllers)) {
        c->releaseDataList();
        delete c;
    }
    m_listControllers.clear();
    m_deviceListController = nullptr;
    m_lanBackupController = nullptr;
    m_psJobListController = nullptr;
}

QString MainWindowTabs::selectedTabIdentifier() const
{
    // Before makeTabs, or with no current tab, the result is an empty string, which makeTabs in
    // turn takes as the first tab.
    if (!m_tabView || m_tabView->currentIndex() < 0)
        return QString();
    return m_tabView->tabBar()->tabData(m_tabView->currentIndex()).toString();
}
