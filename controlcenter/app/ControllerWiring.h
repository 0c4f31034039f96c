#pragma once

#include "Controller.h"
#include "DeviceConnections.h"
#include "RequestUseNegotiator.h"
#include "SettingsPanel.h"
#include "StatusBar.h"

// What the features ask of each other and of the controller: each member answers one feature's
// interface (its thread is the one that interface gives) from the feature that owns the step. It
// keeps no state of its own.
class Controller::Wiring : public DeviceConnections::Application,
                           public RequestUseNegotiator::Application,
                           public SettingsPanel::Application,
                           public StatusBar::Application
{
public:
    explicit Wiring(Controller& controller) : c(controller) {}

    // --- shared by several features
    DeviceListController* deviceList() const override;
    QNUserAPI* userAPI() const override;
    void rebuildStatusMenu() override;
    bool quitInProgress() const override;
    void refresh() override;
    void redrawDeviceList() override;

    // --- DeviceConnections
    QNKRNXLibrary* library() const override;
    void addKeepAlive(uint32_t address, const DeviceObject& device) override;
    void removeKeepAlive(uint32_t address, const DeviceObject& device) override;
    void deviceConnected(const std::shared_ptr<DeviceObject>& device) override;
    void deviceDisconnected(const std::shared_ptr<DeviceObject>& device) override;
    void removeDesktopItems() override;
    void devicePropertiesDidChange(const std::shared_ptr<DeviceObject>& device) override;
    bool sendRequestUse(const std::shared_ptr<DeviceObject>& device) override;
    bool removeVolumeSafely(const QNVolumeInfo& volume) override;

    // --- RequestUseNegotiator
    void releasedByHolder(const std::shared_ptr<DeviceObject>& device) override;

    // --- SettingsPanel
    void windowsMade(QWidget* setting, QWidget* option) override;
    QString driverVersion() const override;
    void applyDefaultProperties() override;
    void saveServersFile() override;

    // --- StatusBar
    MainWindow* mainWindow() const override;
    bool backupActivity() const override;
    bool pictureJobError() const override;
    void openSettingWindow(const QString& tabIdentifier) override;
    void quit() override;
    void requestAttention() override;

private:
    Controller& c;
};
