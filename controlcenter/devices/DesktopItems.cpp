// The Desktop items of shared disks: the application's side of the workflow.
#include "DesktopItems.h"

#include "Alerts.h"
#include "Bundle.h"
#include "DeviceConnector.h"
#include "DeviceListView.h"
#include "DistributedNotificationCenter.h"
#include "Log.h"
#include "MainThread.h"
#include "NotificationCenter.h"
#include "RefreshCycle.h"
#include "SystemPaths.h"
#include "VDMessageWindow.h"
#include "VirtualDrive.h"
#include "Workspace.h"

#include <QUrl>

namespace {

// The notifier's program inside the bundle's copy of it; empty when it is missing.
QString notifierPath()
{
    // Two steps: the path of the nested application first, then the program inside it. The empty
    // result for a missing copy is what prepareVDNotifyApplication() later tests through
    // files().notifier().
    const QString bundle = Bundle::main().pathForAuxiliaryExecutable(QStringLiteral("DiskHerald.app"));
    return bundle.isEmpty() ? QString() : Bundle(bundle).executablePath();
}

// The device's USB address on this computer by the driver; -1 when it has none.
int driverAddress(DeviceConnectBackend* backend, const DeviceObject& device)
{
    // A missing backend is treated like the driver's 0xFFFF, so both cases end as -1. The result
    // is an int because every 16-bit address fits beside -1: 0x0102 comes back as 258, 0xFFFF as
    // -1.
    const uint16_t address = backend ? backend->usbAddress(device) : 0xFFFF;
    return address == 0xFFFF ? -1 : int(address);
}

} // namespace

// Four of the arguments are kept as references, so they must outlive this object. The workflow is
// not made here, since the devices list may not exist yet.
DesktopItems::DesktopItems(BusyFlag& busyFlag, RefreshCycle& refreshCycle, QString alertTitle, DeviceActions& devices,
                           HolderRequests& holders, QObject* parent)
    : QObject(parent), m_busyFlag(busyFlag), m_refreshCycle(refreshCycle), m_alertTitle(std::move(alertTitle)),
      m_devices(devices), m_holders(holders)
{
}

// Defined here because the header only declares VirtualDrive, and the unique_ptr needs the whole
// type to delete it.
DesktopItems::~DesktopItems() = default;

// Makes the workflow on the first call that finds a devices list and returns the same one
// afterwards. Until then it returns null, so callers check the result, and a later call tries
// again.
VirtualDrive* DesktopItems::virtualDrive()
{
    DeviceListController* list = m_devices.deviceList();
    if (m_virtualDrive || !list)
        return m_virtualDrive.get();
    // The hooks capture this without a guard, which holds because this object owns the workflow
    // that keeps them.
    VirtualDrive::Hooks hooks;
    hooks.connectDevice = [this](const std::shared_ptr<DeviceObject>& d) { m_devices.connectDevice(d); };
    // With false the user is not asked to confirm, and the result of the release is dropped.
    hooks.disconnectDevice = [this](const std::shared_ptr<DeviceObject>& d) { m_devices.disconnectDevice(d, false); };
    hooks.deviceAddressFromDriver = [this](const DeviceObject& d) {
        return driverAddress(m_devices.connectBackend(), d);
    };
    hooks.requestUseDevice = [this] { return m_holders.requestUseDevice(); };
    hooks.sendRequestUse = [this](const std::shared_ptr<DeviceObject>& d) { m_holders.sendRequestUse(d); };
    hooks.holderHostName = [](const DeviceObject& d) { return DeviceListView::getHostNameByDeviceConnectedIp(d); };
    hooks.alert = [this](const QString& message, const QString& defaultButton, const QString& alternateButton) {
        return Alerts::runAlertPanel(m_alertTitle, message, defaultButton, alternateButton);
    };
    // The window is looked up at each call, so it may be made before or after the workflow.
    // Without one, showing and closing do nothing.
    hooks.showMessageWindow = [this] {
        if (m_vdMessageWindow)
            m_vdMessageWindow->orderFront();
    };
    hooks.closeMessageWindow = [this] {
        if (m_vdMessageWindow)
            m_vdMessageWindow->hide();
    };
    hooks.openPath = [](const QString& path) { Workspace::shared().openURL(QUrl::fromLocalFile(path)); };
    hooks.vdQueue = [this] { return m_refreshCycle.vdQueue(); };
    hooks.dropFromVDQueue = [this](const std::shared_ptr<DeviceObject>& d) { m_refreshCycle.dropFromVDQueue(d); };
    // The mount table is read anew for each question, so the answer follows disks that come and
    // go.
    hooks.isMountPointOf = [](const QString& mountPoint, const QString& bsdName) {
        return VirtualDrive::isMountOfDisk(Volumes::mountTable(), mountPoint, bsdName);
    };
    // The new name is saved before the rows are redrawn. The list is fetched again here because
    // the local pointer of virtualDrive() is gone by the time this runs.
    hooks.displayNameChanged = [this](const std::shared_ptr<DeviceObject>&) {
        if (DeviceListController* list = m_devices.deviceList())
            list->saveDeviceListToFile();
        m_devices.redrawDeviceList();
    };
    VDLauncherFiles files(SystemPaths::desktopFolder(), Bundle::main().identifier(), notifierPath());
    // Made before this run's first launcher: any of ours there now is left from an earlier run.
    files.removeEarlierLaunchers();
    m_virtualDrive = std::make_unique<VirtualDrive>(m_busyFlag, *list, std::move(files), std::move(hooks));
    return m_virtualDrive.get();
}

void DesktopItems::makeVDMessageWindow(QWidget* parent)
{
    m_vdMessageWindow = new VDMessageWindow(parent);
    // A widget with a parent would otherwise be drawn inside it; this flag makes it a window of
    // its own.
    m_vdMessageWindow->setWindowFlag(Qt::Window);
    connect(m_vdMessageWindow, &VDMessageWindow::closeClicked, this, [this] {
        if (VirtualDrive* vd = virtualDrive())
            vd->VDMessageClose();
    });
}

void DesktopItems::prepareVDNotifyApplication(const std::shared_ptr<DeviceObject>& device)
{
    VirtualDrive* vd = virtualDrive();
    if (!vd)
        return;
    // Without the notifier no launcher can work, so the device's control dictionary is emptied and
    // the workflow never sees the device.
    if (vd->files().notifier().isEmpty()) {
        Log::write(QStringLiteral("DiskHerald.app is missing from the bundle: no Desktop item"));
        device->setVDControlDictionary(QVariantMap());
        return;
    }
    vd->prepareVDNotifyApplication(device);
}

void DesktopItems::removeFromVDQueue(const std::shared_ptr<DeviceObject>& device)
{
    if (VirtualDrive* vd = virtualDrive())
        vd->removeFromVDQueue(device);
}

void DesktopItems::deviceConnected(const std::shared_ptr<DeviceObject>& device)
{
    // The lambda holds its own shared pointer, so the device stays alive until the main thread
    // gets to it.
    MainThread::invoke([this, device] {
        // Tests the member and not virtualDrive(), so a connect never creates the workflow. Only
        // the launcher goes here; the queue entry is left for the release to end.
        if (m_virtualDrive && m_refreshCycle.vdQueue().contains(device))
            m_virtualDrive->deleteLauncherOf(device);
    });
}

void DesktopItems::deviceDisconnected(const std::shared_ptr<DeviceObject>& device)
{
    MainThread::invoke([this, device] {
        // Unlike after a connect, the whole entry ends. A device that is not in the queue is left
        // alone.
        if (m_virtualDrive && m_refreshCycle.vdQueue().contains(device))
            m_virtualDrive->removeFromVDQueue(device);
    });
}

void DesktopItems::releasedByHolder(const std::shared_ptr<DeviceObject>& device)
{
    VirtualDrive* vd = virtualDrive();
    // A device without this mark was not asked for from its Desktop item and is skipped; a missing
    // key reads as false.
    if (!vd || !device || !VDControl::of(*device).value(QString::fromLatin1(VirtualDrive::kToRequestUse)).toBool())
        return;
    // The address is stored before the timer starts, so the mount check finds the current one, or
    // -1 when the driver has none.
    VDControl::set(*device, VirtualDrive::kUSBAddress, driverAddress(m_devices.connectBackend(), *device));
    vd->startMountCheckTimer(device);
}

namespace {

// Disk notices travel over the session bus: only those this process's bridge posted count.
bool ownDiskNotice(const Notification& n)
{
    if (DistributedNotificationCenter::defaultCenter().isOwnPost(n))
        return true;
    Log::write(QStringLiteral("%1 from another program ignored").arg(n.name));
    return false;
}

} // namespace

void DesktopItems::diskAppeared(const Notification& n)
{
    // The sender is tested first, so a foreign notice cannot cause the workflow to be made.
    // virtualDrive() then makes it if needed, which is why m_virtualDrive can be used directly
    // below; the other disk notices follow the same pattern.
    if (ownDiskNotice(n) && virtualDrive())
        m_virtualDrive->diskAppeared(n.userInfo);
}

void DesktopItems::diskDisappeared(const Notification& n)
{
    if (ownDiskNotice(n) && virtualDrive())
        m_virtualDrive->diskDisappeared(n.userInfo);
}

void DesktopItems::diskEjectApproval(const Notification& n)
{
    if (ownDiskNotice(n) && virtualDrive())
        m_virtualDrive->diskEjectApproval(n.userInfo);
}

void DesktopItems::diskMountApproval(const Notification& n)
{
    if (ownDiskNotice(n) && virtualDrive())
        m_virtualDrive->diskMountApproval(n.userInfo);
}

void DesktopItems::diskUnmountApproval(const Notification& n)
{
    if (ownDiskNotice(n) && virtualDrive())
        m_virtualDrive->diskUnmountApproval(n.userInfo);
}

void DesktopItems::virtualDriveAction(const Notification& n)
{
    // A launch that arrives before the devices list exists is dropped, not kept for later.
    if (virtualDrive())
        m_virtualDrive->virtualDriveAction(n.userInfo);
}

void DesktopItems::devicePropertiesDidChange(const std::shared_ptr<DeviceObject>& device)
{
    if (virtualDrive())
        m_virtualDrive->devicePropertiesDidChange(device);
}

void DesktopItems::removeAll()
{
    // Uses the member directly: at quit a workflow that was never made has no entries to end, and
    // making one now would only start its set-up.
    if (m_virtualDrive)
        m_virtualDrive->removeAll();
}
