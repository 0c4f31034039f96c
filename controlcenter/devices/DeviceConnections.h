#pragma once

#include "DeviceActions.h"
#include "DeviceConnector.h"
#include "DeviceListController.h"
#include "DeviceListTab.h"
#include "PrintJobWatcher.h"
#include "StatusMenu.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QRect>
#include <QString>

#include "ZTLLibrary.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
class SubwindowHost;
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
// windows' requestAction for a control's action. It answers the other features as DeviceActions
// and the status menu as StatusMenuDevices; the main window and its sub-windows it reaches through
// SubwindowHost, everything else through its Application.
class DeviceConnections : public QObject, public DeviceActions, public StatusMenuDevices
{
    Q_OBJECT
public:
    // What connecting and releasing asks of the rest of the application.
    class Application
    {
    public:
        virtual ~Application() = default;
        // The devices list; none before the devices tab is made or after the shutdown. Any thread.
        virtual DeviceListController* deviceList() const = 0;
        // The management client and the kernel-driver client the default backend talks to; none
        // before start-up. Any thread (the refresh thread's connects).
        virtual QNKRNXLibrary* library() const = 0;
        virtual QNUserAPI* userAPI() const = 0;
        // Any thread: the status menu follows the list.
        virtual void rebuildStatusMenu() = 0;
        // Main thread: a quit is under way.
        virtual bool quitInProgress() const = 0;
        // Any thread: keep-alive jobs for a device's interfaces on the appliance at address.
        virtual void addKeepAlive(uint32_t address, const DeviceObject& device) = 0;
        virtual void removeKeepAlive(uint32_t address, const DeviceObject& device) = 0;
        // Any thread: the Desktop items follow connects and releases.
        virtual void deviceConnected(const std::shared_ptr<DeviceObject>& device) = 0;
        virtual void deviceDisconnected(const std::shared_ptr<DeviceObject>& device) = 0;
        // Main thread: every Desktop item goes (quit); a renamed device's item follows its name.
        virtual void removeDesktopItems() = 0;
        virtual void devicePropertiesDidChange(const std::shared_ptr<DeviceObject>& device) = 0;
        // Main thread: asks the computer holding device to release it.
        virtual bool sendRequestUse(const std::shared_ptr<DeviceObject>& device) = 0;
        // Main thread: the LAN backup tab's safe removal of a share's disk; true when the
        // appliance confirmed.
        virtual bool removeVolumeSafely(const QNVolumeInfo& volume) = 0;
    };


    // options: the live option state (the confirmation's box turns the question off).
    // alertTitle: the title of every alert panel.
    // windows: the main window, its sub-windows and the busy flag's rule for a control's action.
    DeviceConnections(BusyFlag& busyFlag, OptionState& options, QString alertTitle, SubwindowHost& windows,
                      Application& application, QObject* parent = nullptr);
    ~DeviceConnections() override;

    // --- the engines (DeviceConnections.cpp)
    // Test seam: the appliance and driver the engines talk to (default: the facade and driver client).
    void setConnectBackend(std::unique_ptr<DeviceConnectBackend> backend);
    DeviceConnectBackend* connectBackend() override;
    DeviceListController* deviceList() const override { return m_app.deviceList(); }
    // Any thread: the tab reloads its rows on the main thread.
    void redrawDeviceList() override;
    // Connects a free device (status 1); anything else is left as it is.
    void connectDevice(const std::shared_ptr<DeviceObject>& device) override;
    bool connectDeviceEx(const std::shared_ptr<DeviceObject>& device, bool openWindow, bool launchApp);
    // confirm asks "MESSAGE_MESSAGE02" first; NO when declined or when the release failed.
    bool disconnectDevice(const std::shared_ptr<DeviceObject>& device, bool confirm) override;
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
    // Of the last release at quit: why a device it named as still held is held ("its appliance
    // ... did not answer"); empty for a name it did not give.
    QString heldReason(const QString& name) const;
    // The same without the event loop, for a process that ends through exit(): the engine runs on
    // a thread of its own, waited for up to boundMs. False when it had not ended by then.
    bool releaseDevicesForExit(int boundMs);
    void retryPendingReleases(const std::function<bool(uint32_t address)>& answered);
    // Interfaces a failed connect was given and could not give back yet.
    PendingReleases& pendingReleases() { return m_pendingReleases; }

private:
    // Disconnects every device held here and what failed connects left, with connector's waits:
    // each appliance's in turn, the appliances side by side. On the main thread a quit's unwind
    // ends it (m_releaseStop then ends the exchanges and pauses of its workers).
    QStringList releaseHeld(DeviceConnector& connector, DeviceConnectBackend& backend);
    struct HeldResult {
        bool held = false;          // still held here, for why
        bool withoutDriver = false; // released by the appliance, not by this computer's driver
        bool declined = false;      // whether a program uses it could not be told
        DeviceConnector::Failure why = DeviceConnector::Failure::None;
    };
    HeldResult releaseOne(DeviceConnector& connector, DeviceConnectBackend& backend,
                          const std::shared_ptr<DeviceObject>& device);
    ZTLStop m_releaseStop;
    void noteHeld(QStringList& held, const DeviceObject& device, DeviceConnector::Failure why);
    QStringList m_releasedWithoutDriver;
    // The release at exit runs on a thread of its own.
    mutable std::mutex m_heldMutex;
    QMap<QString, QString> m_heldReasons;
    void noteLocalChange();

public:

    // --- windows
    // The progress window over the main window, named for connecting or releasing name.
    void connectWindowOpen(const QString& name, bool disconnect);
    void connectWindowClose();
    // The progress window's Cancel (or Escape): the connect under way stops and gives back what
    // it was given. Nothing happens when no connect runs.
    void cancelConnect();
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

    // --- the status menu's device entries (DeviceConnectionsMenu.cpp)
    QList<StatusMenuEntry> statusMenuEntries() const override;
    bool connectMenuEntry(const StatusMenuEntryId& entry) override;
    bool disconnectMenuEntry(const StatusMenuEntryId& entry, bool confirm) override;
    bool requestUseMenuEntry(const StatusMenuEntryId& entry) override;

    // --- the devices tab (DeviceConnectionsTab.cpp)
    // The tab's window for controller's list, its buttons wired to actions, and its properties
    // window.
    QWidget* makeDeviceListTab(DeviceListController* controller, const QRect& frame, DeviceListTab::Actions actions);
    DeviceListTab* deviceListTab() const { return m_deviceListTab; }
    DevicePropertiesWindow* propertiesWindow() const { return m_propertiesWindow; }
    // The devices tab's buttons, on the selection.
    void MainConnect() override;
    void MainDisconnect() override;
    void MainRequest() override;
    // The Properties button and menu item: the window for the selected device.
    void DeviceProperties();
    // The list's double click and Return key.
    void doDoubleClickActionOfDeviceList();
    // Safe removal of an appliance share, asked first; always true.
    bool safeRemoveVolume(const std::shared_ptr<QNVolumeInfo>& volume);

private:
    // A reload is deciding the device's status: waits for it, then its status.
    static uint8_t waitIfDeviceStatusIsChecking(const DeviceObject& device);
    // Waits ms on the engines' behalf (less when stop is requested): in the event loop on the
    // main thread, else asleep.
    static void waitForEngine(int64_t ms, const ZTLStop* stop);
    void getServerConnectInfoAfterCancel(DeviceConnector& connector, DeviceObject& device);
    // Without the driver no connect can work: the user who asked is told why. True when refused.
    bool refuseConnectWithoutDriver(const std::shared_ptr<DeviceObject>& device, bool tell);
    // The connect under way, and its Cancel.
    ZTLStop m_connectStop;
    std::atomic<bool> m_connectCancelled{false};
    std::atomic<bool> m_connectRunning{false};
    bool m_connectWindowWired = false;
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
    SubwindowHost& m_windows;
    Application& m_app;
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
