#include "ControllerWiring.h"

#include "DesktopItems.h"
#include "DeviceListController.h"
#include "LANBackupController.h"
#include "MainWindow.h"
#include "PictureShareJobController.h"

#include <QApplication>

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

void Controller::Wiring::addKeepAlive(uint32_t address, const DeviceObject& device)
{
    c.addQkaDevice(address, device);
}

void Controller::Wiring::removeKeepAlive(uint32_t address, const DeviceObject& device)
{
    c.removeQkaDevice(address, device);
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

bool Controller::Wiring::removeVolumeSafely(const QNVolumeInfo& volume)
{
    return c.removeVolumeSafely(volume);
}

void Controller::Wiring::releasedByHolder(const std::shared_ptr<DeviceObject>& device)
{
    c.m_desktopItems->releasedByHolder(device);
}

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
    if (c.mainWindow())
        QApplication::alert(c.mainWindow());
}
