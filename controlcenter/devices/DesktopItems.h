#pragma once

#include "DeviceActions.h"

#include <QObject>
#include <QString>

#include <memory>

class BusyFlag;
class DeviceObject;
class QWidget;
class RefreshCycle;
class VDMessageWindow;
class VirtualDrive;
struct Notification;

// The Desktop items of shared disks, the application's side: it makes the workflow (VirtualDrive)
// once the devices list exists and owns it and its message window, hands it the disk notices and
// the launches of the launcher notifier, and tells it of connects, releases, renames and the quit.
//
// Main thread only, apart from deviceConnected() and deviceDisconnected(), which any thread may
// call. The workflow takes the busy flag only through its rule. It connects and releases through
// DeviceActions, asks a holder through HolderRequests, and reads the refresh cycle's queue of
// devices with an entry.
class DesktopItems : public QObject
{
    Q_OBJECT
public:

    // alertTitle: the title of every alert panel.
    // devices: connecting and releasing; holders: asking the computer that holds a device.
    DesktopItems(BusyFlag& busyFlag, RefreshCycle& refreshCycle, QString alertTitle, DeviceActions& devices,
                 HolderRequests& holders, QObject* parent = nullptr);
    ~DesktopItems() override;

    // The workflow; made once the devices list exists (none before).
    VirtualDrive* virtualDrive();
    void makeVDMessageWindow(QWidget* parent);
    VDMessageWindow* vdMessageWindow() const { return m_vdMessageWindow; }

    // The refresh cycle's: a device that gets an entry, and one whose entry ends.
    void prepareVDNotifyApplication(const std::shared_ptr<DeviceObject>& device);
    void removeFromVDQueue(const std::shared_ptr<DeviceObject>& device);
    // After a connect: the device's Desktop item goes (any thread).
    void deviceConnected(const std::shared_ptr<DeviceObject>& device);
    // After a release: the device's entry ends (any thread).
    void deviceDisconnected(const std::shared_ptr<DeviceObject>& device);
    // The holder released a device asked for from its Desktop item: note its address, check the mount.
    void releasedByHolder(const std::shared_ptr<DeviceObject>& device);
    // A device's properties were changed and saved: its launcher follows the name.
    void devicePropertiesDidChange(const std::shared_ptr<DeviceObject>& device);
    // Ends every entry (quit).
    void removeAll();

    // The disk notices (only those this process's bridge posted count) and the notifier's launches.
    void diskAppeared(const Notification& n);
    void diskDisappeared(const Notification& n);
    void diskEjectApproval(const Notification& n);
    void diskMountApproval(const Notification& n);
    void diskUnmountApproval(const Notification& n);
    void virtualDriveAction(const Notification& n);

private:
    BusyFlag& m_busyFlag;
    RefreshCycle& m_refreshCycle;
    QString m_alertTitle;
    DeviceActions& m_devices;
    HolderRequests& m_holders;
    std::unique_ptr<VirtualDrive> m_virtualDrive;
    VDMessageWindow* m_vdMessageWindow = nullptr;
};
