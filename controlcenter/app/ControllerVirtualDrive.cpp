// The Desktop items of shared disks: the application's side of the workflow.
#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "DeviceConnector.h"
#include "DeviceListView.h"
#include "DistributedNotificationCenter.h"
#include "Log.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "SystemPaths.h"
#include "VDMessageWindow.h"
#include "VirtualDrive.h"
#include "Workspace.h"

#include <QUrl>

namespace {

// The notifier's program inside the bundle's copy of it; empty when it is missing.
QString notifierPath()
{
    const QString bundle = Bundle::main().pathForAuxiliaryExecutable(QStringLiteral("DiskHerald.app"));
    return bundle.isEmpty() ? QString() : Bundle(bundle).executablePath();
}

// The device's USB address on this computer by the driver; -1 when it has none.
int driverAddress(DeviceConnectBackend* backend, const DeviceObject& device)
{
    // A missing backend is treated like the driver's "no address" value, 0xFFFF. That value would
    // become 65535 as a plain int, so it is turned into -1; a real address such as 0x0102 passes
    // through as 258.
    const uint16_t address = backend ? backend->usbAddress(device) : 0xFFFF;
    return address == 0xFFFF ? -1 : int(address);
}

} // namespace

// Builds the object on the first call made once the device list exists and returns the same one
// afterwards. Before that it returns null, and a later call tries again, so callers must test the
// result each time. The list is dereferenced further down, which is why its absence ends the call
// here.
VirtualDrive* Controller::virtualDrive()
{
    if (m_virtualDrive || !deviceListData())
        return m_virtualDrive.get();
    VirtualDrive::Hooks hooks;
    // The hooks capture this controller rather than the parts they reach, so windows, queue and
    // device list are looked up when a hook runs, not when it is set. The controller must
    // therefore outlive the object that holds them.
    hooks.connectDevice = [this](const std::shared_ptr<DeviceObject>& d) { connectDevice(d); };
    hooks.disconnectDevice = [this](const std::shared_ptr<DeviceObject>& d) { disconnectDevice(d, false); };
    hooks.deviceAddressFromDriver = [this](const DeviceObject& d) { return driverAddress(deviceConnectBackend(), d); };
    hooks.requestUseDevice = [this] { return requestUseDevice(); };
    hooks.sendRequestUse = [this](const std::shared_ptr<DeviceObject>& d) { sendRequestUse(d); };
    hooks.holderHostName = [](const DeviceObject& d) { return DeviceListView::getHostNameByDeviceConnectedIp(d); };
    hooks.alert = [](const QString& message, const QString& defaultButton, const QString& alternateButton) {
        return Alerts::runAlertPanel(alertTitle(), message, defaultButton, alternateButton);
    };
    // The message window is tested on each call because the virtual drive may be built before
    // makeVDMessageWindow has run.
    hooks.showMessageWindow = [this] {
        if (m_vdMessageWindow)
            m_vdMessageWindow->orderFront();
    };
    hooks.closeMessageWindow = [this] {
        if (m_vdMessageWindow)
            m_vdMessageWindow->hide();
    };
    hooks.openPath = [](const QString& path) { Workspace::shared().openURL(QUrl::fromLocalFile(path)); };
    // The queue belongs to the refresh cycle; the virtual drive reads and shortens it through this
    // hook and the next one.
    hooks.vdQueue = [this] { return m_refreshCycle->vdQueue(); };
    hooks.dropFromVDQueue = [this](const std::shared_ptr<DeviceObject>& d) { m_refreshCycle->dropFromVDQueue(d); };
    hooks.isMountPointOf = [this](const QString& mountPoint, const QString& bsdName) {
        return isMountPointOf(mountPoint, bsdName);
    };
    // The device is ignored because the list is saved and redrawn as a whole.
    hooks.displayNameChanged = [this](const std::shared_ptr<DeviceObject>&) {
        if (DeviceListController* list = deviceListData())
            list->saveDeviceListToFile();
        redrawDeviceListView();
    };
    // The notifier path may be empty here; prepareVDNotifyApplication tests for that before it
    // asks for a Desktop item.
    VDLauncherFiles files(SystemPaths::desktopFolder(), Bundle::main().identifier(), notifierPath());
    m_virtualDrive = std::make_unique<VirtualDrive>(m_ConnectFunctionRunning, *deviceListData(), std::move(files),
                                                    std::move(hooks));
    return m_virtualDrive.get();
}

void Controller::makeVDMessageWindow()
{
    m_vdMessageWindow = new VDMessageWindow(m_mainWindow);
    // A widget with a parent would otherwise be shown inside it; the flag makes this a separate
    // window while the main window still owns it.
    m_vdMessageWindow->setWindowFlag(Qt::Window);
    connect(m_vdMessageWindow, &VDMessageWindow::closeClicked, this, [this] {
        if (VirtualDrive* vd = virtualDrive())
            vd->VDMessageClose();
    });
}

void Controller::prepareVDNotifyApplication(const std::shared_ptr<DeviceObject>& device)
{
    VirtualDrive* vd = virtualDrive();
    if (!vd)
        return;
    if (vd->files().notifier().isEmpty()) {
        Log::write(QStringLiteral("DiskHerald.app is missing from the bundle: no Desktop item"));
        // The empty map clears the device's control values, since no Desktop item will follow to
        // make use of them.
        device->setVDControlDictionary(QVariantMap());
        return;
    }
    vd->prepareVDNotifyApplication(device);
}

void Controller::removeFromVDQueue(const std::shared_ptr<DeviceObject>& device)
{
    if (VirtualDrive* vd = virtualDrive())
        vd->removeFromVDQueue(device);
}

bool Controller::isMountPointOf(const QString& mountPoint, const QString& bsdName)
{
    // The mount table is read anew for each question, so the answer reflects the mounts of this
    // moment.
    return VirtualDrive::isMountOfDisk(Volumes::mountTable(), mountPoint, bsdName);
}

// Runs its test and its change together on the main thread, with the captured pointer keeping the
// device alive until then. It reads m_virtualDrive directly, so a connection alone does not build
// the virtual drive, and a device outside the queue is left as it is.
void Controller::vdDeviceConnected(const std::shared_ptr<DeviceObject>& device)
{
    MainThread::invoke([this, device] {
        if (m_virtualDrive && m_refreshCycle->vdQueue().contains(device))
            m_virtualDrive->deleteLauncherOf(device);
    });
}

// Works like vdDeviceConnected, but takes the device out of the queue instead of deleting just its
// launcher.
void Controller::vdDeviceDisconnected(const std::shared_ptr<DeviceObject>& device)
{
    MainThread::invoke([this, device] {
        if (m_virtualDrive && m_refreshCycle->vdQueue().contains(device))
            m_virtualDrive->removeFromVDQueue(device);
    });
}

// Goes on only for a device whose control values have the kToRequestUse flag set; a release of any
// other device ends here.
void Controller::vdRequestUseReleased(const std::shared_ptr<DeviceObject>& device)
{
    VirtualDrive* vd = virtualDrive();
    if (!vd || !device || !VDControl::of(*device).value(QString::fromLatin1(VirtualDrive::kToRequestUse)).toBool())
        return;
    // The address is stored before the timer starts, so the mount checks begin with the driver's
    // current value, or -1 when there is none.
    VDControl::set(*device, VirtualDrive::kUSBAddress, driverAddress(deviceConnectBackend(), *device));
    vd->startMountCheckTimer(device);
}

void Controller::observeVolumeMounted()
{
    // Mounts come with the disk notices here (their volume path), not from the workspace.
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

// The origin is tested first, so another program's notice is dropped without building the virtual
// drive. The call to virtualDrive() then makes sure m_virtualDrive is set for the next line; the
// other disk handlers below rely on the same order.
void Controller::diskAppeared(const Notification& n)
{
    if (ownDiskNotice(n) && virtualDrive())
        m_virtualDrive->diskAppeared(n.userInfo);
}

void Controller::diskDisappeared(const Notification& n)
{
    if (ownDiskNotice(n) && virtualDrive())
        m_virtualDrive->diskDisappeared(n.userInfo);
}

void Controller::diskEjectApproval(const Notification& n)
{
    if (ownDiskNotice(n) && virtualDrive())
        m_virtualDrive->diskEjectApproval(n.userInfo);
}

void Controller::diskMountApproval(const Notification& n)
{
    if (ownDiskNotice(n) && virtualDrive())
        m_virtualDrive->diskMountApproval(n.userInfo);
}

void Controller::diskUnmountApproval(const Notification& n)
{
    if (ownDiskNotice(n) && virtualDrive())
        m_virtualDrive->diskUnmountApproval(n.userInfo);
}

void Controller::virtualDriveAction(const Notification& n)
{
    if (virtualDrive())
        m_virtualDrive->virtualDriveAction(n.userInfo);
}

void Controller::devicePropertiesDidChange(const std::shared_ptr<DeviceObject>& device)
{
    if (virtualDrive())
        m_virtualDrive->devicePropertiesDidChange(device);
}
