/*
 * Routes requests between the controller's features: a method takes a call from one feature's
 * interface and passes it, through the controller reference c, to the part that owns the step,
 * such as the status bar, the connections, the desktop items or the sub-window coordinator.
 * Pointers and settings that change on the way are stored in the controller, not here. Most
 * methods forward directly; the others supply an answer when a tab is absent, repeat a step for
 * each USB port or move the work to the main thread. Interfaces that ask for one step under
 * different names end in the same call, as redrawDeviceList and redrawDeviceListView do.
 */
#include "ControllerWiring.h"

#include "Configuration.h"
#include "ConnectWindows.h"
#include "DesktopItems.h"
#include "DeviceObject.h"
#include "DeviceListController.h"
#include "LANBackupController.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "PictureShareJobController.h"
#include "QNKeepAlive.h"
#include "Strings.h"
#include "SubwindowCoordinator.h"

#include <QApplication>

QList<QNListController*> Controller::Wiring::tabs() const
{
    return c.m_tabs->listControllers();
}

QList<QNListController*> Controller::Wiring::actionTabs() const
{
    QList<QNListController*> tabs;
    // The cast gives both entries one type, which a braced list in a range-for needs. A tab that
    // does not exist is skipped, so the result holds zero to two tabs, the devices tab first.
    for (QNListController* tab : {c.m_tabs->deviceListController(),
                                  static_cast<QNListController*>(c.m_tabs->pictureShareJobController())})
        if (tab)
            tabs.append(tab);
    return tabs;
}

void Controller::Wiring::controlsChanged()
{
    c.m_statusBar->rebuildStatusMenu();
}

void Controller::Wiring::mainWindowHidden()
{
    c.m_statusBar->drawerTimerClose();
}

// An empty result means that the window is neither of the two known here and the caller has to
// decide; true or false is the settings feature's own answer. The two pointers compared are the
// ones stored by windowsMade.
std::optional<bool> Controller::Wiring::featureWindowShouldClose(QWidget* window)
{
    if (window == c.m_broadcastWindow)
        return c.m_settings->broadcastWindowShouldClose();
    if (window == c.m_settingWindow)
        return c.m_settings->settingWindowShouldClose(window);
    return std::nullopt;
}

// The negotiator is asked first and may close the window itself. For the connect and confirm
// windows this returns true without closing anything here.
bool Controller::Wiring::closeFeatureWindowForQuit(QWidget* window)
{
    // The progress and confirmation windows belong to the connect that the quit unwound.
    return c.m_requestUseNegotiator->closeWindowForQuit(window) || window == c.m_connections->connectWindow()
        || window == c.m_connections->confirmWindow();
}

// An option window still open at quit is cancelled, so it goes through its normal cancel path
// before the windows close.
void Controller::Wiring::beforeCloseForQuit()
{
    if (c.m_settings->isOptionWindowOpen())
        c.m_settings->OptionCancel();
}

DeviceListController* Controller::Wiring::deviceList() const
{
    return c.deviceListData();
}

QNUserAPI* Controller::Wiring::userAPI() const
{
    return c.UserAPI.get();
}

void Controller::Wiring::rebuildStatusMenu()
{
    c.m_statusBar->rebuildStatusMenu();
}

bool Controller::Wiring::quitInProgress() const
{
    return c.quitInProgress();
}

void Controller::Wiring::refresh()
{
    c.MainRefresh();
}

void Controller::Wiring::redrawDeviceList()
{
    c.m_connections->redrawDeviceList();
}

QNKRNXLibrary* Controller::Wiring::library() const
{
    return c.m_qnkrnxLib.get();
}

// DeviceConnections and the refresh cycle use different names for this step; both end in
// addQkaDevice, so the handling of ports stays in one place.
void Controller::Wiring::addKeepAlive(uint32_t address, const DeviceObject& device)
{
    addQkaDevice(address, device);
}

void Controller::Wiring::removeKeepAlive(uint32_t address, const DeviceObject& device)
{
    removeQkaDevice(address, device);
}

void Controller::Wiring::deviceConnected(const std::shared_ptr<DeviceObject>& device)
{
    c.m_desktopItems->deviceConnected(device);
}

void Controller::Wiring::deviceDisconnected(const std::shared_ptr<DeviceObject>& device)
{
    c.m_desktopItems->deviceDisconnected(device);
}

void Controller::Wiring::removeDesktopItems()
{
    c.m_desktopItems->removeAll();
}

void Controller::Wiring::devicePropertiesDidChange(const std::shared_ptr<DeviceObject>& device)
{
    c.m_desktopItems->devicePropertiesDidChange(device);
}

bool Controller::Wiring::sendRequestUse(const std::shared_ptr<DeviceObject>& device)
{
    return c.m_requestUseNegotiator->sendRequestUse(device);
}

void Controller::Wiring::releasedByHolder(const std::shared_ptr<DeviceObject>& device)
{
    c.m_desktopItems->releasedByHolder(device);
}

// The option window is kept as m_broadcastWindow, the pointer that featureWindowShouldClose
// compares against.
void Controller::Wiring::windowsMade(QWidget* setting, QWidget* option)
{
    c.m_settingWindow = setting;
    c.m_broadcastWindow = option;
}

QString Controller::Wiring::driverVersion() const
{
    return c.m_driverVersion;
}

void Controller::Wiring::applyDefaultProperties()
{
    // Comes before the list is given m_defaultPropertiesAttributes, so the list receives the
    // attributes as they stand after this call.
    c.setDeviceDefaultProperties();
    if (DeviceListController* list = c.deviceListData())
        list->setDefaultPropertiesAttributes(c.m_defaultPropertiesAttributes);
}

void Controller::Wiring::saveServersFile()
{
    c.saveServersFile();
}

MainWindow* Controller::Wiring::mainWindow() const
{
    return c.mainWindow();
}

bool Controller::Wiring::backupActivity() const
{
    const LANBackupController* backup = c.m_tabs->lanBackupController();
    // Without a LAN backup tab there is no activity to report, so the answer is false;
    // pictureJobError treats its tab the same way.
    return backup && backup->isShownBkupActivity();
}

bool Controller::Wiring::pictureJobError() const
{
    const PictureShareJobController* pictures = c.m_tabs->pictureShareJobController();
    return pictures && pictures->isJobErrorExist();
}

void Controller::Wiring::openSettingWindow(const QString& tabIdentifier)
{
    c.m_settings->openSettingWindow(tabIdentifier);
}

void Controller::Wiring::quit()
{
    c.terminate();
}

void Controller::Wiring::requestAttention()
{
    // No duration is passed, so the alert lasts until the window becomes active.
    if (c.mainWindow())
        QApplication::alert(c.mainWindow());
}

// ---------------------------------------------------------------------------------------------
// RefreshCycleDelegate

bool Controller::Wiring::hasMainWindowAChildWindow(bool ignoreRequestWindow)
{
    return c.m_subwindows->hasChildWindowForWorkers(ignoreRequestWindow);
}

void Controller::Wiring::connectDevice(const std::shared_ptr<DeviceObject>& device)
{
    c.m_connections->connectDevice(device);
}

bool Controller::Wiring::canPrinterDriverAutoSetup(const std::shared_ptr<DeviceObject>& device)
{
    // A static check, so it needs no DeviceConnections object, unlike the setup itself below.
    return DeviceConnections::canPrinterDriverAutoSetup(device);
}

void Controller::Wiring::procPrinterDriverAutoSetup(const std::shared_ptr<DeviceObject>& device)
{
    c.m_connections->procPrinterDriverAutoSetup(device);
}

// Adds one job per USB port under the same address: a device with two ports gives two jobs that
// differ in port name. Without a keep-alive object the call does nothing.
void Controller::Wiring::addQkaDevice(uint32_t address, const DeviceObject& device)
{
    if (!c.m_qnKeepAlive)
        return;
    for (const QNUsbPortInfo& port : device.usbPorts())
        c.m_qnKeepAlive->addQKAJob(address, port.portName());
}

// Mirrors addQkaDevice and finds the jobs by address and port name, so it must be called while the
// device still lists the ports it had when they were added.
void Controller::Wiring::removeQkaDevice(uint32_t address, const DeviceObject& device)
{
    if (!c.m_qnKeepAlive)
        return;
    for (const QNUsbPortInfo& port : device.usbPorts())
        c.m_qnKeepAlive->removeQKAJob(address, port.portName());
}

void Controller::Wiring::deviceUnpluggedWhileHeld(const std::shared_ptr<DeviceObject>& device)
{
    c.m_connections->closeDriverRecordOf(device);
}

void Controller::Wiring::prepareVDNotifyApplication(const std::shared_ptr<DeviceObject>& device)
{
    c.m_desktopItems->prepareVDNotifyApplication(device);
}

void Controller::Wiring::removeFromVDQueue(const std::shared_ptr<DeviceObject>& device)
{
    c.m_desktopItems->removeFromVDQueue(device);
}

void Controller::Wiring::actionApplicationDock(int state)
{
    c.m_statusBar->actionApplicationDock(state);
}

void Controller::Wiring::resetMessageDrawerEpisode()
{
    c.m_statusBar->resetMessageDrawerEpisode();
}

// May be called from a worker: the call is then posted and this same method runs again on the main
// thread, because widgets must be touched only there. The worker does not wait for the status line
// to change.
void Controller::Wiring::manualPassRunning(bool running)
{
    if (!MainThread::isMainThread()) {
        MainThread::post(c.m_subwindows.get(), [this, running] { manualPassRunning(running); });
        return;
    }
    MainWindow* main = c.mainWindow();
    if (!main)
        return;
    // The same text goes to both calls, so the clear names the very message that the show put up.
    const QString text = Strings::localized(QStringLiteral("REFRESH_RUNNING"));
    if (running)
        main->showStatusLine(text);
    else
        main->clearStatusLine(text);
}

// The refresh cycle's name for the step that controlsChanged and rebuildStatusMenu also perform; a
// change to the rebuild reaches all three.
void Controller::Wiring::makeSystemMenu()
{
    c.m_statusBar->rebuildStatusMenu();
}

void Controller::Wiring::changeMenuBarIcon()
{
    c.m_statusBar->changeMenuBarIcon();
}

void Controller::Wiring::redrawDeviceListView()
{
    c.m_connections->redrawDeviceList();
}

void Controller::Wiring::noteServerDidRemove(const ServerObject& server)
{
    // The pictures tab may be absent, in which case the removal concerns nobody here.
    if (PictureShareJobController* pictures = c.m_tabs->pictureShareJobController())
        pictures->noteServerDidRemove(server);
}

void Controller::Wiring::retryPendingReleases(const std::function<bool(uint32_t address)>& answered)
{
    c.m_connections->retryPendingReleases(answered);
}

// ---------------------------------------------------------------------------------------------
// QNListControllerDelegate

QString Controller::Wiring::cfgFileDirectoryPath() const
{
    return Configuration::cfgFileDirectoryPath();
}

// The sender is ignored: the coordinator gives one answer for the whole application, whichever tab
// asks.
bool Controller::Wiring::shouldOpenSubwindow(QNListController*)
{
    return c.m_subwindows->shouldOpenSubwindow();
}

bool Controller::Wiring::requestSubwindow(QNListController* sender, std::function<void()> open)
{
    // The callback is moved on, so the coordinator decides when, and whether, the sub-window
    // opens.
    return c.m_subwindows->requestSubwindow(sender, std::move(open));
}

void Controller::Wiring::willOpenSubwindow(QWidget* window)
{
    c.m_subwindows->willOpenSubwindow(window);
}

void Controller::Wiring::didOpenSubwindow(QWidget* window)
{
    c.m_subwindows->didOpenSubwindow(window);
}

void Controller::Wiring::didCloseSubwindow(QWidget* window)
{
    c.m_subwindows->didCloseSubwindow(window);
}

void Controller::Wiring::dataListDidReload(QNListController* sender)
{
    c.m_refreshCycle->dataListDidReload(sender);
}

void Controller::Wiring::connectWindowOpen(const QString& name, bool disconnect)
{
    c.m_connections->connectWindowOpen(name, disconnect);
}

void Controller::Wiring::connectWindowClose()
{
    c.m_connections->connectWindowClose();
}
