/*
 * Ties each shared disk to a launcher on the Desktop and follows it through connecting, mounting,
 * removal and renaming. prepareVDNotifyApplication writes the launcher and starts its watch; a
 * message naming a launcher reaches virtualDriveAction, which connects the device, notes its USB
 * address and waits for a volume. Disk events later find their device by that address in
 * findInVDQueue. Progress is kept in the device's control dictionary, while m_entries holds the
 * launcher's file identity and watch. Watcher reports are posted to the main thread and dropped
 * there when their entry has been replaced.
 */
#include "VirtualDrive.h"

#include "BusyFlag.h"
#include "ClockTimer.h"
#include "DeviceListRules.h"
#include "DeviceObject.h"
#include "Log.h"
#include "MainThread.h"
#include "QNCommon.h"
#include "Strings.h"
#include "UsbRegistry.h"
#include "DiskLauncher.h"

#include <QDir>
#include <QFileInfo>

#include <unistd.h>

namespace {

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

QString tr_(const char* name)
{
    return Strings::localized(key(name));
}

// The alert hook's answer for its first button; every other answer is taken as a no.
constexpr int kAlertYes = 1;

} // namespace

namespace VDControl {

// Gives a copy, and an empty map for a device without a dictionary, so callers need no separate
// test. Changes to the copy count only once it is written back.
QVariantMap of(const DeviceObject& device)
{
    return device.vdControlDictionary().value_or(QVariantMap());
}

// Reads, changes and writes back the whole dictionary. A copy taken before this call is out of
// date afterwards, and writing that one back would undo the change.
void set(DeviceObject& device, const char* name, const QVariant& value)
{
    QVariantMap control = of(device);
    control.insert(key(name), value);
    device.setVDControlDictionary(control);
}

// Writes back only when the key was there, so a device without a dictionary does not gain an empty
// one.
void remove(DeviceObject& device, const char* name)
{
    QVariantMap control = of(device);
    if (control.remove(key(name)) > 0)
        device.setVDControlDictionary(control);
}

} // namespace VDControl

VirtualDrive::VirtualDrive(BusyFlag& busyFlag, const DeviceListController& lookUp, VDLauncherFiles files, Hooks hooks,
                           QObject* parent)
    : QObject(parent)
    , m_busyFlag(busyFlag)
    , m_lookUp(lookUp)
    , m_files(std::move(files))
    , m_watcher(m_files.desktop())
    , m_hooks(std::move(hooks))
{
    m_messageCloseTimer = new ClockTimer(this);
}

// The flag is cleared before anything else: posted reports and work handed to the busy flag test
// it before they touch this object, and do nothing from here on.
VirtualDrive::~VirtualDrive()
{
    *m_alive = false;
    m_watcher.stop();
}

// The bundle identifier is what ownLauncherInfo tests in the file, and virtualDriveAction compares
// both it and the process id when they come back in a message. The other values describe the
// device for the look-up by dictionary.
QVariantMap VirtualDrive::storageInfo(const DeviceObject& device) const
{
    return {{QStringLiteral("VD ControlCenter Bundle ID"), m_files.bundleId()},
            {QStringLiteral("VD ControlCenter PID"), qlonglong(::getpid())},
            {QStringLiteral("Device Name"), device.deviceName()},
            {QStringLiteral("PID"), qlonglong(device.pid())},
            {QStringLiteral("VID"), qlonglong(device.vid())},
            {QStringLiteral("Hardware Address"), device.serverHardwareAddressString()},
            {QStringLiteral("Location"), device.locationString()}};
}

// Starts the device afresh, dropping its earlier watch and all control values. Its own entry has
// to go before the count below, or preparing it again would count it against its appliance's
// limit. When no launcher can be made, the dictionary stays without kApplicationPath, which the
// other methods read as "no launcher".
void VirtualDrive::prepareVDNotifyApplication(const std::shared_ptr<DeviceObject>& device)
{
    if (!device)
        return;
    stopWatcher(*device);
    device->setVDControlDictionary(QVariantMap());
    const QString mac = device->serverHardwareAddressString();
    int items = 0;
    for (const auto& [key, entry] : m_entries)
        if (const auto other = entry.device.lock(); other && other->serverHardwareAddressString() == mac)
            ++items;
    if (items >= kMaxItemsPerAppliance) {
        // The set remembers the appliance, so the refusal is logged once and not for each further
        // disk.
        if (!m_cappedAppliances.contains(mac)) {
            m_cappedAppliances.insert(mac);
            Log::write(QStringLiteral("The appliance %1 shares more than %2 disks; the others get no Desktop item")
                           .arg(device->serverHostName())
                           .arg(kMaxItemsPerAppliance));
        }
        return;
    }
    const QString name = DeviceListRules::shownName(device->displayName());
    const QString path = m_files.freeLauncherPath(name);
    if (path.isEmpty()) {
        Log::write(QStringLiteral("No free Desktop name for %1").arg(name));
        return;
    }
    if (!m_files.writeLauncher(path, name, storageInfo(*device)))
        return;
    VDControl::set(*device, kApplicationPath, path);
    startFileWatcherThread(device, path);
}

void VirtualDrive::startFileWatcherThread(const std::shared_ptr<DeviceObject>& device, const QString& path)
{
    const auto identity = VDLauncherFiles::identity(path);
    if (!identity)
        return;
    Entry& entry = m_entries[device.get()];
    entry.device = device;
    entry.identity = *identity;
    // A fresh number for each start. The map key is a bare address that a later device may get
    // again, and one device may get a second launcher; a report of the old watch then carries,
    // say, 4 while the entry says 5, and watcherReport ignores it.
    entry.generation = ++m_generation;
    const DeviceObject* key = device.get();
    const uint64_t generation = entry.generation;
    // This function runs on the watcher's thread, so it only carries values over to the main
    // thread. The members are touched in the posted part, after the alive flag has been checked.
    entry.watch = m_watcher.watch(
        path, [this, key, generation, alive = std::weak_ptr<bool>(m_alive)](VDFileWatcher::Event event, const QString& p,
                                                                          const QString& name) {
            MainThread::post([this, key, generation, alive, event, p, name] {
                const auto a = alive.lock();
                if (a && *a)
                    watcherReport(key, generation, event, p, name);
            });
        });
    // The entry stays even without a watch: the launcher still counts as one of this run and can
    // connect its disk, but its renames go unnoticed and isWatching says false.
    if (entry.watch == 0)
        Log::write(QStringLiteral("Cannot watch the Desktop item %1").arg(path));
}

// The entry goes together with the watch, so the file no longer counts for isThisRunsLauncher, and
// a report still on its way finds nothing to act on.
void VirtualDrive::stopWatcher(const DeviceObject& device)
{
    const auto it = m_entries.find(&device);
    if (it == m_entries.end())
        return;
    m_watcher.unwatch(it->second.watch);
    m_entries.erase(it);
}

bool VirtualDrive::isWatching(const DeviceObject& device) const
{
    const auto it = m_entries.find(&device);
    // As the main thread knows it: the entry ends when the watcher's last report is handled here.
    return it != m_entries.end() && it->second.watch != 0;
}

// Compares file identities, not paths. A launcher the user has just renamed is recognized before
// its report is handled, while another file put under the old name is not.
bool VirtualDrive::isThisRunsLauncher(const QString& path) const
{
    const auto identity = VDLauncherFiles::identity(QDir::cleanPath(path));
    if (!identity)
        return false;
    for (const auto& [device, entry] : m_entries)
        if (entry.identity == *identity)
            return true;
    return false;
}

// A list of one turns the general look-up into a yes or no: index 0 means the dictionary describes
// this device.
bool VirtualDrive::namesDevice(const QVariantMap& info, const std::shared_ptr<DeviceObject>& device) const
{
    const DeviceList one{device};
    return m_lookUp.findDeviceInArrayByDictionary(&one, info) == 0;
}

void VirtualDrive::deleteLauncherOf(const std::shared_ptr<DeviceObject>& device)
{
    if (!device)
        return;
    const QString path = VDControl::of(*device).value(key(kApplicationPath)).toString();
    // Ended before the file is unlinked, so that our own deletion is not handled as one by the
    // user.
    stopWatcher(*device);
    if (path.isEmpty())
        return;
    // The name may since have gone to another device's launcher.
    const auto info = m_files.ownLauncherInfo(path);
    if (info && namesDevice(*info, device))
        m_files.deleteLauncher(path);
    // The device gives up the path even when the file was kept, since that file is then not its
    // launcher.
    VDControl::remove(*device, kApplicationPath);
}

void VirtualDrive::removeFromVDQueue(const std::shared_ptr<DeviceObject>& device)
{
    if (!device)
        return;
    QVariantMap control = VDControl::of(*device);
    // kApplicationPath is left out on purpose: deleteLauncherOf still needs it to find the file,
    // and removes it itself.
    for (const char* name : {kDiskQueue, kUSBAddress, kUnmountOnce, kToRequestUse, kVolumeDidMount})
        control.remove(key(name));
    device->setVDControlDictionary(control);
    deleteLauncherOf(device);
    // kVolumeDidMount has just been cleared, so a check still pending would take this disk for one
    // that brought no volume and show the message.
    if (const auto it = m_mountChecks.find(device.get()); it != m_mountChecks.end()) {
        delete it->second;
        m_mountChecks.erase(it);
    }
    if (m_hooks.dropFromVDQueue)
        m_hooks.dropFromVDQueue(device);
}

void VirtualDrive::removeAll()
{
    // The list is held as an own copy, because dropFromVDQueue may shorten the real queue during
    // the loop.
    const DeviceList queue = m_hooks.vdQueue ? m_hooks.vdQueue() : DeviceList();
    for (const std::shared_ptr<DeviceObject>& device : queue)
        removeFromVDQueue(device);
    m_watcher.stop();
    m_entries.clear();
}

// Runs fn through the busy flag, but not once this object is gone. That guard is what lets callers
// capture `this` in fn.
void VirtualDrive::withBusyFlag(const QString& what, std::function<void()> fn)
{
    m_busyFlag.request(BusyFlag::Kind::Event, what, [alive = std::weak_ptr<bool>(m_alive), fn = std::move(fn)] {
        if (const auto a = alive.lock(); a && *a)
            fn();
    });
}

void VirtualDrive::virtualDriveAction(const QVariantMap& userInfo)
{
    if (userInfo.value(QStringLiteral("VD ControlCenter Bundle ID")).toString() != m_files.bundleId())
        return;
    const QString path = userInfo.value(key(kApplicationPath)).toString();
    // A launcher of an earlier run: the process id alone may repeat across boots.
    if (userInfo.value(QStringLiteral("VD ControlCenter PID")).toLongLong() != qlonglong(::getpid())
        || !isThisRunsLauncher(path)) {
        // Only a file that passes the ownership check is unlinked, so a message naming some other
        // path leads to no more than a log line.
        m_files.deleteLauncher(path);
        return;
    }
    const DeviceList queue = m_hooks.vdQueue ? m_hooks.vdQueue() : DeviceList();
    const int index = m_lookUp.findDeviceInArrayByDictionary(&queue, userInfo);
    if (index < 0)
        return;
    const std::shared_ptr<DeviceObject> device = queue.at(index);
    // The launcher may have moved before its rename report was handled; the path from the message
    // is taken over only if the file there is ours.
    if (VDControl::of(*device).value(key(kApplicationPath)).toString() != path && m_files.isOwnLauncher(path))
        VDControl::set(*device, kApplicationPath, QDir::cleanPath(path));

    switch (device->connectStatus()) {
    case DeviceObject::kStatusFree:
        withBusyFlag(QStringLiteral("connect %1 from its Desktop item").arg(device->displayName()), [this, device] {
            if (m_hooks.connectDevice)
                m_hooks.connectDevice(device);
            // Asked after the connect, because findInVDQueue later matches the disk by the address
            // the device has now.
            const int address = m_hooks.deviceAddressFromDriver ? m_hooks.deviceAddressFromDriver(*device) : -1;
            // Stored as a signed 16-bit value and read back through uint16_t in findInVDQueue:
            // 40000 is kept as -25536 and comes back as 40000. A missing address, -1, comes back
            // as 65535, far above the highest USB address, 127.
            VDControl::set(*device, kUSBAddress, int(int16_t(address)));
            startMountCheckTimer(device);
        });
        break;
    case DeviceObject::kStatusConnectedElsewhere: {
        if (!m_hooks.alert)
            break;
        const auto requested = m_hooks.requestUseDevice ? m_hooks.requestUseDevice() : nullptr;
        // When the hook already names this very device, the user gets only a notice and no second
        // request is sent.
        if (requested == device) {
            m_hooks.alert(tr_("MESSAGE_MESSAGE39"), tr_("BUTTON_OK"), QString());
            break;
        }
        const QString host = m_hooks.holderHostName ? m_hooks.holderHostName(*device) : QString();
        const QString message = Strings::format(tr_("MESSAGE_MESSAGE37"), {host});
        if (m_hooks.alert(message, tr_("BUTTON_YES"), tr_("BUTTON_NO")) == kAlertYes) {
            // Set before the hook runs, so the mark is already in the dictionary while the request
            // goes out.
            VDControl::set(*device, kToRequestUse, true);
            if (m_hooks.sendRequestUse)
                m_hooks.sendRequestUse(device);
        }
        break;
    }
    default:
        // Only the file goes here. For a watched launcher, the entry and kApplicationPath follow
        // when its Gone report reaches watcherReport.
        m_files.deleteLauncher(path);
        break;
    }
}

// Works in two steps: the disk's media path lies below a USB device on the virtual bus, which
// gives an address, and that address is compared with each device of the queue. Null when the path
// is empty, the registry cannot be read or nothing matches; if several match, the last one wins.
std::shared_ptr<DeviceObject> VirtualDrive::findInVDQueue(const DeviceList& queue, const QVariantMap& disk) const
{
    const QString mediaPath = disk.value(QStringLiteral("DAWrapper MediaPath")).toString();
    if (mediaPath.isEmpty())
        return nullptr;
    QList<UsbDeviceInfo> devices;
    if (!UsbRegistry::shared().devices(&devices))
        return nullptr;
    std::optional<int> address;
    for (const UsbDeviceInfo& d : std::as_const(devices))
        if (d.onVirtualBus && UsbRegistry::isBelow(mediaPath, d.path))
            address = d.address;
    if (!address)
        return nullptr;
    std::shared_ptr<DeviceObject> found;
    for (const std::shared_ptr<DeviceObject>& device : queue) {
        const QVariantMap control = VDControl::of(*device);
        // The address noted at the connect is preferred; the driver is asked only for a device
        // without one. With neither, -1 remains.
        int entryAddress = -1;
        if (control.contains(key(kUSBAddress)))
            entryAddress = uint16_t(control.value(key(kUSBAddress)).toInt());
        else if (m_hooks.deviceAddressFromDriver)
            entryAddress = m_hooks.deviceAddressFromDriver(*device);
        if (entryAddress == *address)
            found = device;
    }
    return found;
}

// One device can bring several disks, so their names are collected: "sdb" and then "sdc" give a
// list of both, and a repeated event adds nothing. diskRemoveProcedure counts on this list.
void VirtualDrive::diskAppeared(const QVariantMap& disk)
{
    const auto device = findInVDQueue(m_hooks.vdQueue ? m_hooks.vdQueue() : DeviceList(), disk);
    if (!device)
        return;
    const QString name = disk.value(QStringLiteral("DAWrapper MediaBSDName")).toString();
    QVariantList names = VDControl::of(*device).value(key(kDiskQueue)).toList();
    if (!name.isEmpty() && !names.contains(name)) {
        names.append(name);
        VDControl::set(*device, kDiskQueue, names);
    }
}

void VirtualDrive::diskRemoveProcedure(const QVariantMap& disk)
{
    const auto device = findInVDQueue(m_hooks.vdQueue ? m_hooks.vdQueue() : DeviceList(), disk);
    if (!device)
        return;
    const QString name = disk.value(QStringLiteral("DAWrapper MediaBSDName")).toString();
    QVariantList names = VDControl::of(*device).value(key(kDiskQueue)).toList();
    names.removeOne(name);
    VDControl::set(*device, kDiskQueue, names);
    // The device is released with its last disk: from "sdb" and "sdc", the removal of "sdb" leaves
    // one name and ends here, and that of "sdc" goes on to the disconnect.
    if (!names.isEmpty())
        return;
    withBusyFlag(QStringLiteral("release %1 after its disk went").arg(device->displayName()), [this, device] {
        // Disconnected first, while the control values are still there; removeFromVDQueue clears
        // them and deletes the launcher.
        if (m_hooks.disconnectDevice)
            m_hooks.disconnectDevice(device);
        removeFromVDQueue(device);
    });
}

void VirtualDrive::diskMountApproval(const QVariantMap& disk)
{
    const auto device = findInVDQueue(m_hooks.vdQueue ? m_hooks.vdQueue() : DeviceList(), disk);
    if (!device)
        return;
    const QVariantMap control = VDControl::of(*device);
    // Opened only after a connect from the launcher, and until the user unmounted once.
    if (control.value(key(kUnmountOnce)).toBool() || !control.contains(key(kUSBAddress)))
        return;
    // Set before the path is examined: a volume that mounts but is not opened still counts as
    // arrived, and the mount check stays quiet.
    VDControl::set(*device, kVolumeDidMount, true);
    const QString path = disk.value(QStringLiteral("DAWrapper VolumePath")).toString();
    const QString bsdName = disk.value(QStringLiteral("DAWrapper MediaBSDName")).toString();
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return;
    // Without the hook nothing can confirm the path, so nothing is opened.
    if (!m_hooks.isMountPointOf || !m_hooks.isMountPointOf(path, bsdName)) {
        Log::write(QStringLiteral("Not a mount point of %1, not opened: %2").arg(bsdName, path));
        return;
    }
    if (m_hooks.openPath)
        m_hooks.openPath(path);
}

// The mark outlives this unmount, so a later mount of the same connection is not opened again;
// removeFromVDQueue clears it.
void VirtualDrive::diskUnmountApproval(const QVariantMap& disk)
{
    const auto device = findInVDQueue(m_hooks.vdQueue ? m_hooks.vdQueue() : DeviceList(), disk);
    if (device && !VDControl::of(*device).value(key(kUnmountOnce)).toBool())
        VDControl::set(*device, kUnmountOnce, true);
}

void VirtualDrive::startMountCheckTimer(const std::shared_ptr<DeviceObject>& device)
{
    if (!device)
        return;
    // A reference into the map: a new device gets a null slot, which the line below fills, and a
    // repeated connect uses its existing timer again.
    ClockTimer*& timer = m_mountChecks[device.get()];
    if (!timer)
        timer = new ClockTimer(this);
    // The weak pointer keeps the wait from holding the device alive; if it has gone by then, no
    // message is shown.
    timer->start(kMountCheckMs, false, [this, weak = std::weak_ptr<DeviceObject>(device)] {
        const auto d = weak.lock();
        if (!d || VDControl::of(*d).value(key(kVolumeDidMount)).toBool())
            return;
        m_messageCloseTimer->start(kMessageCloseMs, false, [this] { VDMessageClose(); });
        if (m_hooks.showMessageWindow)
            m_hooks.showMessageWindow();
    });
}

// Stopping the timer matters when the window is closed early: left running, it could close a later
// message before its time.
void VirtualDrive::VDMessageClose()
{
    m_messageCloseTimer->stop();
    if (m_hooks.closeMessageWindow)
        m_hooks.closeMessageWindow();
}

bool VirtualDrive::messageCloseTimerActive() const
{
    return m_messageCloseTimer->isActive();
}

// Changes only the file. For a watched launcher, the stored path and the display name follow
// through the Renamed report.
bool VirtualDrive::fileRenameByAppleScript(const QString& path, const QString& newName)
{
    return !m_files.renameLauncher(path, newName).isEmpty();
}

void VirtualDrive::devicePropertiesDidChange(const std::shared_ptr<DeviceObject>& device)
{
    if (!device || device->deviceType() != DeviceObject::kTypeStorage)
        return;
    const DeviceList queue = m_hooks.vdQueue ? m_hooks.vdQueue() : DeviceList();
    if (!queue.contains(device))
        return;
    const QString path = VDControl::of(*device).value(key(kApplicationPath)).toString();
    if (path.isEmpty())
        return;
    const QString renamed = m_files.renameLauncher(path, device->displayName());
    // Stored at once, so the watcher's report of this rename finds the path already known and does
    // not set off another change.
    if (!renamed.isEmpty())
        VDControl::set(*device, kApplicationPath, renamed);
}

// Gives the file its display name back. If that fails, for instance because the name is taken by
// now, the file's present path is stored, so the device does not lose its launcher.
void VirtualDrive::undoRename(const std::shared_ptr<DeviceObject>& device, const QString& path)
{
    const QString back = m_files.renameLauncher(path, device->displayName());
    VDControl::set(*device, kApplicationPath, back.isEmpty() ? path : back);
    if (m_hooks.alert)
        m_hooks.alert(tr_("MESSAGE_MESSAGE22"), tr_("BUTTON_OK"), QString());
}

// Turns a finding about the file into a change of the device. If "Disk.desktop" is moved to
// "Backup.desktop", the new path is stored, the display name becomes "Backup" and the hook is
// told. Reports that only echo our own renames must end early, or file and device would keep
// answering each other.
void VirtualDrive::watcherReport(const DeviceObject* key_, uint64_t generation, VDFileWatcher::Event event,
                                 const QString& path, const QString& name)
{
    const auto it = m_entries.find(key_);
    if (it == m_entries.end() || it->second.generation != generation)
        return;
    const std::shared_ptr<DeviceObject> device = it->second.device.lock();
    if (!device)
        return;
    if (event == VDFileWatcher::Event::Gone) {
        stopWatcher(*device);
        VDControl::remove(*device, kApplicationPath);
        return;
    }
    const QString stored = VDControl::of(*device).value(key(kApplicationPath)).toString();
    if (event == VDFileWatcher::Event::Renamed) {
        if (path == stored)
            return;
        if (QNCommon::isExistSpecialCharacters(name)) {
            undoRename(device, path);
            return;
        }
        VDControl::set(*device, kApplicationPath, path);
        // Our own renames give the file the safe form of the display name.
        if (name == DiskLauncher::safeFileName(device->displayName()))
            return;
    } else {
        // A rewrite by renameLauncher puts the display name itself into Name=, so equality means
        // there is nothing to take over.
        if (name == device->displayName())
            return;
        if (QNCommon::isExistSpecialCharacters(name)) {
            undoRename(device, path);
            return;
        }
    }
    device->setDisplayName(name);
    if (m_hooks.displayNameChanged)
        m_hooks.displayNameChanged(device);
}

// Both parts must match exactly: "sdb1" needs an entry whose source is "/dev/sdb1" at this very
// mount point, and "sdb" does not match its partition. Names with a slash are refused, so that
// "../x" cannot point outside /dev.
bool VirtualDrive::isMountOfDisk(const QList<MountEntry>& mountTable, const QString& mountPoint, const QString& bsdName)
{
    if (bsdName.isEmpty() || bsdName.contains(QLatin1Char('/')))
        return false;
    const QString device = QStringLiteral("/dev/") + bsdName;
    for (const MountEntry& m : mountTable)
        if (m.mountPoint == mountPoint && m.source == device)
            return true;
    return false;
}
