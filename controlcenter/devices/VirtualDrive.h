#pragma once

#include "DeviceListController.h"
#include "VDFileWatcher.h"
#include "VDLauncherFiles.h"
#include "Volumes.h"

#include <QObject>
#include <QSet>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>

class BusyFlag;
class ClockTimer;
class DeviceObject;

// The Desktop items of shared disks: a launcher per free or elsewhere-held storage device, what
// happens when one is opened, the disk notices of such devices, the mount check and its message
// window, renames of a launcher, and the end of an entry.
//
// Main thread only: the devices' control dictionaries and the entries belong to it. The launcher
// watcher runs on a thread of its own and posts what it finds here.
class VirtualDrive : public QObject
{
    Q_OBJECT
public:
    // Control-dictionary keys.
    static constexpr const char* kApplicationPath = "VD Application Path";
    static constexpr const char* kDiskQueue = "VD Disk Queue";
    static constexpr const char* kUSBAddress = "VD USB Address";
    static constexpr const char* kUnmountOnce = "VD Unmount Once";
    static constexpr const char* kVolumeDidMount = "VD Volume DidMount";
    static constexpr const char* kToRequestUse = "VD to Request Use";

    static constexpr int kMountCheckMs = 5000;
    // Desktop items one appliance may cause: an appliance that lists hundreds of free disks must
    // not bury the Desktop.
    static constexpr int kMaxItemsPerAppliance = 16;
    static constexpr int kMessageCloseMs = 10000;

    // What the workflow asks of the application.
    struct Hooks {
        std::function<void(const std::shared_ptr<DeviceObject>&)> connectDevice;
        // Without confirmation.
        std::function<void(const std::shared_ptr<DeviceObject>&)> disconnectDevice;
        // The device's USB address on this computer as the driver reports it; none: -1.
        std::function<int(const DeviceObject&)> deviceAddressFromDriver;
        std::function<std::shared_ptr<DeviceObject>()> requestUseDevice;
        std::function<void(const std::shared_ptr<DeviceObject>&)> sendRequestUse;
        std::function<QString(const DeviceObject&)> holderHostName;
        // An alert panel with the fixed title; the button chosen (Alerts' answers).
        std::function<int(const QString& message, const QString& defaultButton, const QString& alternateButton)> alert;
        std::function<void()> showMessageWindow;
        std::function<void()> closeMessageWindow;
        std::function<void(const QString& path)> openPath;
        // The devices that have an entry, in order; dropping one from it.
        std::function<DeviceList()> vdQueue;
        std::function<void(const std::shared_ptr<DeviceObject>&)> dropFromVDQueue;
        // Whether mountPoint is, by the mount table, where a volume of that disk is mounted.
        std::function<bool(const QString& mountPoint, const QString& bsdName)> isMountPointOf;
        // The device's display name changed (saved and shown).
        std::function<void(const std::shared_ptr<DeviceObject>&)> displayNameChanged;
    };

    VirtualDrive(BusyFlag& busyFlag, const DeviceListController& lookUp, VDLauncherFiles files, Hooks hooks,
                 QObject* parent = nullptr);
    ~VirtualDrive() override;

    const VDLauncherFiles& files() const { return m_files; }

    // The dictionary a launcher carries for device.
    QVariantMap storageInfo(const DeviceObject& device) const;

    // A new empty control dictionary, the launcher (when a name is free) and its watcher.
    void prepareVDNotifyApplication(const std::shared_ptr<DeviceObject>& device);
    // Ends the device's entry: keys cleared, its launcher deleted, dropped from the queue.
    void removeFromVDQueue(const std::shared_ptr<DeviceObject>& device);
    // Deletes the device's launcher when it is one naming this device, and forgets its path.
    void deleteLauncherOf(const std::shared_ptr<DeviceObject>& device);
    // A launcher was opened (the notifier's dictionary).
    void virtualDriveAction(const QVariantMap& userInfo);
    // The entry of queue the disk belongs to, by the USB device above it on the driver's bus.
    std::shared_ptr<DeviceObject> findInVDQueue(const DeviceList& queue, const QVariantMap& disk) const;

    // Disk notices (their dictionaries).
    void diskAppeared(const QVariantMap& disk);
    void diskDisappeared(const QVariantMap& disk) { diskRemoveProcedure(disk); }
    void diskEjectApproval(const QVariantMap& disk) { diskRemoveProcedure(disk); }
    void diskMountApproval(const QVariantMap& disk);
    void diskUnmountApproval(const QVariantMap& disk);

    // The mount check after a connect from a launcher.
    void startMountCheckTimer(const std::shared_ptr<DeviceObject>& device);
    // The message window's close button and its close timer.
    void VDMessageClose();
    bool messageCloseTimerActive() const;

    // After a properties change: the launcher follows the display name.
    void devicePropertiesDidChange(const std::shared_ptr<DeviceObject>& device);
    // Renames the launcher (file and Name=), replacing nothing; whether it did.
    bool fileRenameByAppleScript(const QString& path, const QString& newName);

    // Ends every entry (quit) and stops the watcher.
    void removeAll();

    // Whether the mount table lists mountPoint as a mount of the block device bsdName ("sdb1").
    static bool isMountOfDisk(const QList<MountEntry>& mountTable, const QString& mountPoint, const QString& bsdName);

    // Whether the device's launcher is watched now (tests).
    bool isWatching(const DeviceObject& device) const;

private:
    struct Entry {
        std::weak_ptr<DeviceObject> device;
        VDLauncherFiles::Identity identity;
        uint64_t watch = 0;
        uint64_t generation = 0;
    };
    void diskRemoveProcedure(const QVariantMap& disk);
    void startFileWatcherThread(const std::shared_ptr<DeviceObject>& device, const QString& path);
    void stopWatcher(const DeviceObject& device);
    void watcherReport(const DeviceObject* device, uint64_t generation, VDFileWatcher::Event event,
                       const QString& path, const QString& name);
    void undoRename(const std::shared_ptr<DeviceObject>& device, const QString& path);
    bool isThisRunsLauncher(const QString& path) const;
    bool namesDevice(const QVariantMap& info, const std::shared_ptr<DeviceObject>& device) const;
    // Runs fn as an event's action holding the busy flag: now, or once the flag is free.
    void withBusyFlag(const QString& what, std::function<void()> fn);

    BusyFlag& m_busyFlag;
    const DeviceListController& m_lookUp;
    VDLauncherFiles m_files;
    VDFileWatcher m_watcher;
    Hooks m_hooks;
    std::map<const DeviceObject*, Entry> m_entries;
    uint64_t m_generation = 0;
    std::map<const DeviceObject*, ClockTimer*> m_mountChecks;
    ClockTimer* m_messageCloseTimer = nullptr;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // Appliances already reported for reaching kMaxItemsPerAppliance.
    QSet<QString> m_cappedAppliances;
};

// The control dictionary of a device, and setting one key of it.
namespace VDControl {
QVariantMap of(const DeviceObject& device);
void set(DeviceObject& device, const char* key, const QVariant& value);
void remove(DeviceObject& device, const char* key);
} // namespace VDControl
