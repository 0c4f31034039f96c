/*
 * Declares the single object through which the controller's features reach each other without
 * knowing one another's classes. It implements an interface for each of them, and being nested in
 * Controller it may use the controller's private members. A feature calls its own interface, the
 * override finds the owning part through the controller, and the result travels back the same way.
 * Where several bases declare the same function, one override answers them all, so changing it for
 * one feature changes it for the others too.
 */
#pragma once

#include "Controller.h"
#include "DeviceConnections.h"
#include "QNListControllerDelegate.h"
#include "RequestUseNegotiator.h"
#include "SettingsPanel.h"
#include "StatusBar.h"
#include "SubwindowCoordinator.h"

// What the features ask of each other and of the controller: each member answers one feature's
// interface (its thread is the one that interface gives) from the feature that owns the step. It
// keeps no state of its own.
class Controller::Wiring : public SubwindowCoordinator::Application,
                           public DeviceConnections::Application,
                           public RequestUseNegotiator::Application,
                           public SettingsPanel::Application,
                           public StatusBar::Application,
                           public RefreshCycleDelegate,
                           public QNListControllerDelegate
{
public:
    // Only binds the reference, so it can run before the features exist; they are looked up when a
    // method is called and must exist by then.
    explicit Wiring(Controller& controller) : c(controller) {}

    // --- SubwindowCoordinator (and StatusBar: mainWindow, quit)
    MainWindow* mainWindow() const override;
    QList<QNListController*> tabs() const override;
    // Narrower than tabs(): just the devices and picture share tabs, each left out when it does
    // not exist.
    QList<QNListController*> actionTabs() const override;
    void controlsChanged() override;
    void mainWindowHidden() override;
    void quit() override;
    // Three answers are possible: close, do not close, or no value when the window belongs to
    // neither settings window.
    std::optional<bool> featureWindowShouldClose(QWidget* window) override;
    // True tells the caller that the window is accounted for in the quit, which does not always
    // mean that it was closed by this call.
    bool closeFeatureWindowForQuit(QWidget* window) override;
    void beforeCloseForQuit() override;

    // --- shared by several features
    DeviceListController* deviceList() const override;
    // A borrowed pointer: the controller keeps ownership, and the result is null when it holds no
    // such object. The same goes for library().
    QNUserAPI* userAPI() const override;
    void rebuildStatusMenu() override;
    bool quitInProgress() const override;
    void refresh() override;
    void redrawDeviceList() override;

    // --- DeviceConnections
    QNKRNXLibrary* library() const override;
    // Shares its work with addQkaDevice below, as removeKeepAlive does with removeQkaDevice;
    // change the Qka pair to affect both interfaces.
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
    bool backupActivity() const override;
    bool pictureJobError() const override;
    void openSettingWindow(const QString& tabIdentifier) override;
    void requestAttention() override;

    // --- QNListControllerDelegate: the tabs' sub-windows go through SubwindowCoordinator
    QString cfgFileDirectoryPath() const override;
    bool shouldOpenSubwindow(QNListController* sender) override;
    bool requestSubwindow(QNListController* sender, std::function<void()> open) override;
    void willOpenSubwindow(QWidget* window) override;
    void didOpenSubwindow(QWidget* window) override;
    void didCloseSubwindow(QWidget* window) override;
    // The status pass after the devices tab's reload; the shares after the LAN backup tab's.
    void dataListDidReload(QNListController* sender) override;
    void connectWindowOpen(const QString& name, bool disconnect) override;
    void connectWindowClose() override;

    // --- RefreshCycleDelegate (ControllerLanBackup.cpp: the shares)
    bool hasMainWindowAChildWindow(bool ignoreRequestWindow) override;
    void connectDevice(const std::shared_ptr<DeviceObject>& device) override;
    bool canPrinterDriverAutoSetup(const std::shared_ptr<DeviceObject>& device) override;
    void procPrinterDriverAutoSetup(const std::shared_ptr<DeviceObject>& device) override;
    void addQkaDevice(uint32_t address, const DeviceObject& device) override;
    void removeQkaDevice(uint32_t address, const DeviceObject& device) override;
    void deviceUnpluggedWhileHeld(const std::shared_ptr<DeviceObject>& device) override;
    void prepareVDNotifyApplication(const std::shared_ptr<DeviceObject>& device) override;
    void removeFromVDQueue(const std::shared_ptr<DeviceObject>& device) override;
    void actionApplicationDock(int state) override;
    void resetMessageDrawerEpisode() override;
    // Can be called from any thread; off the main thread it takes effect later, when the posted
    // call runs.
    void manualPassRunning(bool running) override;
    void makeSystemMenu() override;
    void changeMenuBarIcon() override;
    void redrawDeviceListView() override;
    void noteServerDidRemove(const ServerObject& server) override;
    void retryPendingReleases(const std::function<bool(uint32_t address)>& answered) override;
    VolumeList availableVolumes() override;
    void handVolumesToPictureShare(const VolumeList& volumes) override;

private:
    // Not owned. The controller must outlive this object, and as a reference it cannot be changed
    // to another controller.
    Controller& c;
};
