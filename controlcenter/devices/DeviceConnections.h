#pragma once

#include "DeviceConnector.h"
#include "DeviceListController.h"
#include "DeviceListTab.h"
#include "PrintJobWatcher.h"
#include "StatusMenu.h"

#include <QList>
#include <QObject>
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class BusyFlag;
class ConnectWindow;
class DeviceObject;
class DevicePropertiesWindow;
class MessageWindow;
class QNKRNXLibrary;
class QNListController;
class QNUserAPI;
class QNVolumeInfo;
class QWidget;
class WaitDriverWindow;
struct OptionState;

// Connecting and releasing devices as the user and the application ask for it: from the devices
// tab's buttons, double click, Return key and properties window, from the status menu's entries,
// by the program a device names (started after a connect, watched to release it when it ends), by
// the print-job watcher for a printer, and all together at quit, with the interfaces failed
// connects could not give back. It owns the engines' backend, the progress, confirmation and
// printer-driver windows, the print-job watcher, the watched programs, the pending releases, the
// devices tab's window and its properties window; the engines themselves are DeviceConnector's.
//
// Main thread, apart from connectDevice(), connectDeviceEx() and disconnectDevice(), which the
// refresh thread also calls (their alerts are posted, never waited for). It takes the busy flag
// only through its rule: request() for the watcher's hand-offs and a watched program's end, the
// controller's requestAction for a control's action. Everything else of the application it
// reaches through its hooks; the controller's overridable entry points (connectDevice, the
// progress window, the status menu) are called back through them, so a subclass's override is
// the one that runs.
class DeviceConnections : public QObject
{
    Q_OBJECT
public:
    struct Hooks {
        std::function<DeviceListController*()> deviceList;
        // The management client and the kernel-driver client the default backend talks to; none
        // before start-up.
        std::function<QNKRNXLibrary*()> library;
        std::function<QNUserAPI*()> userAPI;
        // The main window (the windows' parent, the alerts' window) and its child windows.
        std::function<QWidget*()> mainWindow;
        std::function<void(QWidget*)> addChildWindow;
        std::function<void(QWidget*)> removeChildWindow;
        std::function<bool(bool ignoreRequestWindow)> hasMainWindowAChildWindow;
        // A control's action through the busy flag's rule; false when refused.
        std::function<bool(const QString& what, std::function<void()> action)> requestAction;
        // Leave to open the properties window, and the reports of its opening and closing.
        std::function<bool()> shouldOpenSubwindow;
        std::function<void(QWidget*)> willOpenSubwindow;
        std::function<void(QWidget*)> didOpenSubwindow;
        std::function<void(QWidget*)> didCloseSubwindow;
        // The controller's entry points.
        std::function<void(const std::shared_ptr<DeviceObject>&)> connectDevice;
        std::function<void(const QString& name, bool disconnect)> connectWindowOpen;
        std::function<void()> connectWindowClose;
        std::function<void()> redrawDeviceList;
        std::function<void()> rebuildStatusMenu;
        std::function<bool()> quitInProgress;
        // Keep-alive jobs for a device's interfaces on the appliance at address.
        std::function<void(uint32_t address, const DeviceObject&)> addKeepAlive;
        std::function<void(uint32_t address, const DeviceObject&)> removeKeepAlive;
        // The Desktop items follow connects and releases; all of them go at quit.
        std::function<void(const std::shared_ptr<DeviceObject>&)> deviceConnected;
        std::function<void(const std::shared_ptr<DeviceObject>&)> deviceDisconnected;
        std::function<void()> removeDesktopItems;
        // Asks the computer holding device to release it.
        std::function<bool(const std::shared_ptr<DeviceObject>&)> sendRequestUse;
        // The LAN backup tab's safe removal of a share's disk; true when the appliance confirmed.
        std::function<bool(const QNVolumeInfo&)> removeVolumeSafely;
        // A device's properties were changed and saved.
        std::function<void(const std::shared_ptr<DeviceObject>&)> devicePropertiesDidChange;
    };

    // options: the live option state (the confirmation's box turns the question off).
    // alertTitle: the title of every alert panel.
    DeviceConnections(BusyFlag& busyFlag, OptionState& options, QString alertTitle, Hooks hooks,
                      QObject* parent = nullptr);
    ~DeviceConnections() override;

    // --- the engines (DeviceConnections.cpp)
    // Test seam: the appliance and driver the engines talk to (default: the facade and driver client).
    void setConnectBackend(std::unique_ptr<DeviceConnectBackend> backend);
    DeviceConnectBackend* connectBackend();
    // Connects a free device (status 1); anything else is left as it is.
    void connectDevice(const std::shared_ptr<DeviceObject>& device);
    bool connectDeviceEx(const std::shared_ptr<DeviceObject>& device, bool openWindow, bool launchApp);
    // confirm asks "MESSAGE_MESSAGE02" first; NO when declined or when the release failed.
    bool disconnectDevice(const std::shared_ptr<DeviceObject>& device, bool confirm);
    // The device went from its appliance while held here: the driver's record of it is closed and
    // its keep-alive jobs end (any thread).
    void closeDriverRecordOf(const std::shared_ptr<DeviceObject>& device);

    // --- the quit
    bool hasDeviceHeldByThisMac() const;
    // Removes the Desktop copies and disconnects, without confirmation, every device held here,
    // and the interfaces left by failed connects, within a bounded time. The names of the devices
    // still held afterwards.
    QStringList releaseDevicesAtQuit();
    // Of the last release at quit: the devices their appliance released although this computer's
    // driver did not answer (not counted as held).
    QStringList releasedWithoutDriver() const { return m_releasedWithoutDriver; }
    // The same without the event loop, for a process that ends through exit(): the engine runs on
    // a thread of its own, waited for up to boundMs. False when it had not ended by then.
    bool releaseDevicesForExit(int boundMs);
    void retryPendingReleases(const std::function<bool(uint32_t address)>& answered);
    // Interfaces a failed connect was given and could not give back yet.
    PendingReleases& pendingReleases() { return m_pendingReleases; }

private:
    // Disconnects every device held here and what failed connects left, with connector's waits.
    QStringList releaseHeld(DeviceConnector& connector, DeviceConnectBackend& backend);
    QStringList m_releasedWithoutDriver;
    void noteLocalChange();

public:

    // --- windows
    // The progress window over the main window, named for connecting or releasing name.
    void connectWindowOpen(const QString& name, bool disconnect);
    void connectWindowClose();
    ConnectWindow* connectWindow() const { return m_connectWindow; }
    // The confirmation before a release; true for Yes. Its box turns the question off.
    bool OpenMessageWindow(const QString& message);
    MessageWindow* confirmWindow() const { return m_confirmWindow; }
    WaitDriverWindow* waitDriverWindow() const { return m_waitDriverWindow; }

    // --- the program a device names
    // Starts it after a connect; watched when it releases the device.
    bool launchApplication(const std::shared_ptr<DeviceObject>& device);
    void observeApplicationTerminated();
    // A program started by launchApplication ended (its file name): its devices are released.
    void applicationDidTerminate(const QString& name);

    // --- printers connected for their print jobs (DeviceConnectionsPrinter.cpp)
    static bool canPrinterDriverAutoSetup(const std::shared_ptr<DeviceObject>& device);
    // The set-up offer, on the main thread with the busy flag held.
    void procPrinterDriverAutoSetup(const std::shared_ptr<DeviceObject>& device);
    // The watcher's requests, on the main thread: option bit 0x08 marks its connects.
    bool autoConnectDevice(const std::shared_ptr<DeviceObject>& device);
    bool autoDisconnectDevice(const std::shared_ptr<DeviceObject>& device);
    void startWatchPrintJobThread();
    void killWatchPrintJobThread();
    // None before it is started.
    PrintJobWatcher* printJobWatcher() const { return m_printJobWatcher.get(); }

    // --- the devices tab and the status menu's device entries (DeviceConnectionsTab.cpp)
    // The tab's window for controller's list, its buttons wired to actions, and its properties
    // window.
    QWidget* makeDeviceListTab(DeviceListController* controller, const QRect& frame, DeviceListTab::Actions actions);
    DeviceListTab* deviceListTab() const { return m_deviceListTab; }
    DevicePropertiesWindow* propertiesWindow() const { return m_propertiesWindow; }
    // The devices list's entries, copied on the main thread, in list order.
    QList<StatusMenuEntry> statusMenuEntries() const;
    // Find the entry again and act on it; an entry gone by then does nothing (false).
    bool connectMenuEntry(const StatusMenuEntryId& entry);
    bool disconnectMenuEntry(const StatusMenuEntryId& entry, bool confirm);
    bool requestUseMenuEntry(const StatusMenuEntryId& entry);
    // The devices tab's buttons, on the selection.
    void MainConnect();
    void MainDisconnect();
    void MainRequest();
    // The Properties button and menu item: the window for the selected device.
    void DeviceProperties();
    // The list's double click and Return key.
    void doDoubleClickActionOfDeviceList();
    // Safe removal of an appliance share, asked first; always true.
    bool safeRemoveVolume(const std::shared_ptr<QNVolumeInfo>& volume);

private:
    // A reload is deciding the device's status: waits for it, then its status.
    static uint8_t waitIfDeviceStatusIsChecking(const DeviceObject& device);
    // Waits ms on the engines' behalf: in the event loop on the main thread, else asleep.
    static void waitForEngine(int64_t ms);
    void afterEngine();
    void showDeviceAlert(const QString& key, const QString& displayName);
    // The live list's entry for a copy the window shows, or for a menu entry; none when gone.
    std::optional<DeviceListEntry> liveDeviceListEntry(const DeviceListEntry& entry) const;
    std::optional<DeviceListEntry> liveMenuEntry(const StatusMenuEntryId& id) const;
    // The live entries of the window's selection, in list order.
    QList<DeviceListEntry> selectedLiveEntries() const;

    BusyFlag& m_busyFlag;
    OptionState& m_options;
    QString m_alertTitle;
    Hooks m_hooks;
    std::unique_ptr<DeviceConnectBackend> m_connectBackend;
    PendingReleases m_pendingReleases;
    ConnectWindow* m_connectWindow = nullptr;
    WaitDriverWindow* m_waitDriverWindow = nullptr;
    MessageWindow* m_confirmWindow = nullptr;
    std::unique_ptr<PrintJobWatcher> m_printJobWatcher;
    // Devices whose program runs and releases them when it ends.
    QList<std::shared_ptr<DeviceObject>> m_watchedDevices;
    DeviceListTab* m_deviceListTab = nullptr;
    DevicePropertiesWindow* m_propertiesWindow = nullptr;
};
