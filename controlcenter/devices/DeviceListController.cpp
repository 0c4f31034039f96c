/*
 * Gathers the USB device lists of the appliances and their shares into one live list, and keeps a
 * second, saved list of devices with last-seen dates in a property-list file. A reload copies the
 * appliance list, fetches and parses each reply without holding m_lock, then tidies the rows under
 * the lock and signals the view once it is released. m_lock is not recursive, so methods that take
 * it must not be called from code that holds it; the ones ending in Locked, and
 * setDefaultDeviceProperties, rely on the caller's lock. loadDeviceListFromPath must run before a
 * save can write, because it supplies the path and the saved list. Window work goes through
 * optional hooks, which are posted to the main thread when they change the window.
 */
#include "DeviceListController.h"

#include "Clock.h"
#include "Configuration.h"
#include "DeviceListRules.h"
#include "Log.h"
#include "MainThread.h"
#include "PropertyList.h"
#include "QNCommon.h"
#include "QNKRNXLibrary.h"
#include "QNListControllerDelegate.h"
#include "QNNASInfo.h"
#include "QNStorageServerInfo.h"
#include "QNVolumeInfo.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <algorithm>

#include <cstdlib>

DeviceListController::DeviceListController(QObject* parent) : QNListController(parent) {}

DeviceListController::~DeviceListController()
{
    // Ends the registrations of this object before its members are destroyed, so that no later
    // notification is delivered to it.
    NotificationCenter::defaultCenter().removeObserver(this);
}

// ---------------------------------------------------------------------------------------------
// Lists

void DeviceListController::setServerArray(const ServerList& servers)
{
    std::lock_guard<std::mutex> lock(m_lock);
    _serverArray = servers;
}

ServerList DeviceListController::serverArray() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The list is copied but the ServerObjects are shared, so a caller walks a stable list of live
    // objects.
    return _serverArray;
}

QList<DeviceListEntry> DeviceListController::deviceArray() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Entries are shared pointers to the live objects; reading their fields while a reload runs
    // needs deviceLock() or deviceArrayCopy().
    return _deviceArray;
}

DeviceList DeviceListController::deviceFileArray() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    // An absent list and an empty one look the same here; hasDeviceFileArray tells them apart.
    return _deviceFileArray.value_or(DeviceList());
}

bool DeviceListController::hasDeviceFileArray() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return _deviceFileArray.has_value();
}

int DeviceListController::deviceCount() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return int(_deviceArray.size());
}

DeviceListEntry DeviceListController::deviceAtIndex(int index) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The range is tested under the same lock as the access, because a reload may have shortened
    // the list since the caller got its index. Out of range gives an entry holding a null device
    // pointer.
    if (index < 0 || index >= _deviceArray.size())
        return std::shared_ptr<DeviceObject>();
    return _deviceArray.at(index);
}

DeviceList DeviceListController::devices() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    DeviceList out;
    // Shares are skipped, so positions in the result differ from row numbers as soon as a share
    // stands before a device.
    for (const DeviceListEntry& e : _deviceArray)
        if (auto d = deviceOf(e))
            out.append(d);
    return out;
}

void DeviceListController::sortDeviceArray(bool ascending, int key)
{
    std::lock_guard<std::mutex> lock(m_lock);
    DeviceListRules::sortDeviceList(_deviceArray, ascending, key);
}

bool DeviceListController::containsDevice(const std::shared_ptr<DeviceObject>& device) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const DeviceListEntry& e : _deviceArray)
        if (deviceOf(e) == device)
            return true;
    return false;
}

bool DeviceListController::withLiveDevice(const std::shared_ptr<DeviceObject>& device,
                                          const std::function<void(DeviceObject&)>& use)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The null test is needed because deviceOf gives null for a share: without it a null device
    // would match the first share and then be dereferenced.
    for (const DeviceListEntry& e : _deviceArray)
        if (device && deviceOf(e) == device) {
            // use runs with m_lock held. It must be short and must not call a method here that
            // takes the lock, or the thread deadlocks on itself.
            use(*device);
            return true;
        }
    return false;
}

int32_t DeviceListController::reloadDataList(bool drop)
{
    // Walking a copy keeps m_lock free during the network requests, so other threads can still
    // read the lists while an appliance is slow.
    const ServerList servers = serverArray();
    for (const std::shared_ptr<ServerObject>& server : servers) {
        if (!server || !server->isDeviceSearchEnable())
            continue;
        QByteArray reply;
        // A fetch function that was set takes precedence over the library.
        if (m_fetch) {
            const bool ok = m_fetch(server->ipAddress(), &reply);
            noteDeviceListAnswered(*server, ok);
            // Without an answer the reply is not judged: the appliance's unreadable mark stays as
            // it was and nothing is parsed for it.
            if (!ok)
                continue;
        } else if (_qnkrnxLib) {
            uint8_t* data = nullptr;
            int length = 0;
            const bool ok = _qnkrnxLib->getUsbDeviceList(server->ipAddress(), &data, &length);
            // A successful call with no data leaves reply empty. That counts as answered, but as
            // unreadable further down.
            if (ok && data && length > 0)
                reply = QByteArray(reinterpret_cast<const char*>(data), length);
            // The buffer belongs to the caller and has been copied by now. It is freed on failure
            // too, and free accepts null.
            std::free(data);
            // No answer is not an unreadable list: the appliance may only be busy.
            noteDeviceListAnswered(*server, ok);
            if (!ok)
                continue;
        } else {
            continue;
        }
        // An answer without even its count byte is as unreadable as one that ends too soon.
        const bool readable = !reply.isEmpty()
            && addDevicesToArray(reinterpret_cast<const uint8_t*>(reply.constData()) + 1, size_t(reply.size() - 1),
                                 uint8_t(reply.at(0)), *server);
        // The first byte is the entry count and the rest the entries: a one-byte reply of 0 is
        // parsed as 0 entries in 0 bytes. An empty reply stops at the first test, before at(0)
        // could read past its end.
        noteDeviceListRead(*server, readable);
    }

    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The index moves on only when the row stays. After removing row 1 of A, B, C, row 1 is C,
        // which would be skipped if the index were raised.
        for (qsizetype i = 0; i < _deviceArray.size();) {
            const std::shared_ptr<DeviceObject> device = deviceOf(_deviceArray.at(i));
            if (!device) {
                ++i;
                continue;
            }
            // Only the row goes. If the saved list holds the same object, it lives on there with
            // its settings.
            if (drop && (device->optionStatus() & DeviceObject::kOptionNotSeen)) {
                _deviceArray.removeAt(i);
                continue;
            }
            // Devices that already have their properties keep them; the defaults go only to those
            // never set up. The lock held here also covers the default attributes that the call
            // reads.
            if (!device->isPropertiesInitiated()) {
                setDefaultDeviceProperties(*device);
                // The connect action read here may have been set by the defaults just applied, so
                // a new device can be marked for automatic connection in its first reload.
                if (device->connectAction() == DeviceObject::kConnectAutomatically)
                    device->setOptionStatus(DeviceObject::kOptionAutoConnectPending);
            }
            ++i;
        }
    }
    // Emitted after the lock is released: a directly connected slot that calls deviceArray() would
    // otherwise deadlock. It is sent even when no appliance answered.
    emit deviceListDidChange();
    if (_delegate)
        _delegate->dataListDidReload(this);
    return 0;
}

void DeviceListController::releaseDataList()
{
    saveDeviceListToFile();
}

// ---------------------------------------------------------------------------------------------
// Device-list file

DeviceList DeviceListController::_initDeviceFileArray(const QVariantList& dictionaries)
{
    DeviceList devices;
    for (const QVariant& d : dictionaries) {
        // Something other than a dictionary holds no device to keep.
        if (d.typeId() != QMetaType::QVariantMap)
            continue;
        auto device = std::make_shared<DeviceObject>();
        device->initWithDictionary(d.toMap());
        devices.append(device);
    }
    return devices;
}

void DeviceListController::loadDeviceListFromPath(const QString& path)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Everything from an earlier load is reset first. With an empty path or a missing file the
    // saved list stays absent, not empty, and saveDeviceListToFile then refuses to write.
    _deviceFilePath = path;
    _deviceFileWritable = true;
    _deviceFileArray.reset();
    // The dates are keyed by raw pointer, so they must go with the list: a new device could be
    // allocated at an old address and inherit its date.
    m_lastSeen.clear();
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;

    // An empty saved list in every failing case; whether it may be written back differs.
    _deviceFileArray = DeviceList();
    QFile file(path);
    // At most one byte over the limit is read, which is enough to recognise a file that is too
    // large without loading all of it. A file of exactly 134217728 bytes is still accepted.
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly))
        bytes = file.read(kMaxDeviceFileSize + 1);
    // Covers both a failed open and a read that broke off, where bytes may hold only part of the
    // list.
    if (!file.isOpen() || file.error() != QFileDevice::NoError) {
        // Writing this run's devices over a file that could not be read would lose the user's
        // device settings.
        Log::write(QStringLiteral("Cannot read the device list %1: %2").arg(path, file.errorString()));
        _deviceFileWritable = false;
        return;
    }
    if (bytes.size() > kMaxDeviceFileSize) {
        Log::write(QStringLiteral("The device list %1 is larger than %2 MB: it is kept as it is, and its device "
                                  "settings are not used")
                       .arg(path)
                       .arg(kMaxDeviceFileSize / (1024 * 1024)));
        _deviceFileWritable = false;
        return;
    }
    QString error;
    // Larger than other property lists may be: a list grown by earlier runs is read, and shrinks
    // when it is saved.
    const QVariant value = PropertyList::fromData(bytes, &error, kMaxDeviceFileSize);
    // An empty array is a valid list too, and takes this path.
    if (value.typeId() == QMetaType::QVariantList) {
        loadSavedDevicesLocked(value.toList());
        return;
    }
    const QString aside = path + QStringLiteral(".unreadable");
    // QFile::copy does not overwrite, so an older copy has to be removed first. Only the latest
    // unreadable file is kept.
    QFile::remove(aside);
    if (!QFile::copy(path, aside)) {
        Log::write(QStringLiteral("Cannot keep the unreadable device list %1 aside").arg(path));
        // Without a copy the original is the only record of its contents, so saving is switched
        // off. When the copy succeeds, saving stays allowed and the next save may replace the
        // original.
        _deviceFileWritable = false;
        return;
    }
    Log::write(QStringLiteral("The device list %1 holds no list; kept as %2").arg(path, aside));
}

void DeviceListController::loadSavedDevicesLocked(const QVariantList& dictionaries)
{
    const qint64 now = qint64(Clock::current().wallSeconds());
    DeviceList devices;
    for (const QVariant& d : dictionaries) {
        // Something other than a dictionary holds no device to keep.
        if (d.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap dictionary = d.toMap();
        auto device = std::make_shared<DeviceObject>();
        device->initWithDictionary(dictionary);
        // A list from before the date was kept counts as seen now.
        const QVariant seen = dictionary.value(QLatin1String(kLastSeenKey));
        const bool dated = seen.typeId() == QMetaType::QDateTime && seen.toDateTime().isValid();
        // A date in the future is cut to now: with now at 1000, a saved 5000 becomes 1000.
        // Otherwise a clock once set wrong would protect the device from pruning until that time
        // had passed.
        m_lastSeen.insert(device.get(), dated ? std::min(now, seen.toDateTime().toSecsSinceEpoch()) : now);
        devices.append(device);
    }
    // Replaces the empty list set by the caller, which holds m_lock.
    _deviceFileArray = devices;
}

bool DeviceListController::saveDeviceListToFile()
{
    QString path;
    QVariantList descriptions;
    {
        // The lock covers pruning and describing the devices only. The file is written from the
        // finished descriptions afterwards, so readers of the lists do not wait for the disk.
        std::lock_guard<std::mutex> lock(m_lock);
        if (_deviceFilePath.isEmpty() || !_deviceFileWritable || !_deviceFileArray)
            return false;
        // Pruning comes before the descriptions are built, so forgotten devices are missing from
        // this very save.
        pruneLocked();
        path = _deviceFilePath;
        for (const std::shared_ptr<DeviceObject>& device : std::as_const(*_deviceFileArray)) {
            QVariantMap description = device->description();
            // A device without a date is written without the key, and counts as seen at load time
            // when it is read back.
            if (const auto seen = m_lastSeen.constFind(device.get()); seen != m_lastSeen.constEnd())
                description.insert(QLatin1String(kLastSeenKey), QDateTime::fromSecsSinceEpoch(*seen, QTimeZone::utc()));
            descriptions.append(description);
        }
    }
    // A save only replaces an existing file; it does not create one, even if the file was deleted
    // after loading.
    if (!QFileInfo::exists(path))
        return false;
    QString error;
    if (!PropertyList::write(path, descriptions, Configuration::kFileMode, &error)) {
        Log::write(QStringLiteral("Cannot save the device list %1: %2").arg(path, error));
        return false;
    }
    return true;
}

bool DeviceListController::hasUserSettings(const DeviceObject& device) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return hasUserSettingsLocked(device);
}

bool DeviceListController::hasUserSettingsLocked(const DeviceObject& device) const
{
    // A printer URI or a reminder decides alone, before any comparison with the defaults.
    if (!device.printerURI().isEmpty() || !device.autoConfigReminder().isEmpty())
        return true;
    // The defaults are applied to a copy and compared with the device, which stays unchanged. The
    // measure is the defaults configured now, so changing them can alter the answer for a device
    // nobody touched.
    DeviceObject defaults = device;
    setDefaultDeviceProperties(defaults);
    return device.displayName() != defaults.displayName() || device.connectAction() != defaults.connectAction()
        || device.illegalDisconnectAction() != defaults.illegalDisconnectAction()
        || device.autoConnectPrinterName() != defaults.autoConnectPrinterName()
        || device.autoApplicationLaunch() != defaults.autoApplicationLaunch()
        || device.autoApplicationLaunchPath() != defaults.autoApplicationLaunchPath()
        || device.autoDisconnectWhenAppTerminate() != defaults.autoDisconnectWhenAppTerminate();
}

int DeviceListController::pruneDeviceFileArray()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return pruneLocked();
}

int DeviceListController::pruneLocked()
{
    if (!_deviceFileArray)
        return 0;
    const qint64 now = qint64(Clock::current().wallSeconds());
    // Devices are matched by address, which works because the live and the saved list can share
    // the same object. A listed device is kept however old its date is.
    QSet<const DeviceObject*> live;
    for (const DeviceListEntry& e : std::as_const(_deviceArray))
        if (auto d = deviceOf(e))
            live.insert(d.get());
    DeviceList& saved = *_deviceFileArray;
    // Devices that may go, longest unseen first.
    QList<std::pair<qint64, const DeviceObject*>> candidates;
    for (const std::shared_ptr<DeviceObject>& device : std::as_const(saved)) {
        if (live.contains(device.get()) || hasUserSettingsLocked(*device))
            continue;
        // A device without a date counts as seen now, so age alone cannot remove it, though the
        // size limit can.
        candidates.append({m_lastSeen.value(device.get(), now), device.get()});
    }
    // Pairs sort by date first, so the loop below meets the longest unseen first. Equal dates fall
    // back to the address, which has no meaning as an order.
    std::sort(candidates.begin(), candidates.end());
    QSet<const DeviceObject*> drop;
    // 90 days are 7776000 seconds. A device last seen exactly that long ago stays, as the test is
    // strictly less than.
    const qint64 limit = now - kPruneAfterDays * 24 * 3600;
    // Age and size work together. With 1030 saved, 10 candidates and 2 of them too old, those 2
    // go, then 4 more until 1024 remain, and the other 4 stay. If the candidates run out first,
    // the list stays above the limit.
    for (const auto& [seen, device] : std::as_const(candidates))
        if (seen < limit || saved.size() - drop.size() > kMaxSavedDevices)
            drop.insert(device);
    if (drop.isEmpty())
        return 0;
    // This may release the last reference to a device. The pointers in drop serve only as keys
    // from here on and must not be dereferenced.
    saved.removeIf([&](const std::shared_ptr<DeviceObject>& d) { return drop.contains(d.get()); });
    for (const DeviceObject* device : std::as_const(drop))
        m_lastSeen.remove(device);
    Log::write(QStringLiteral("The device list forgets %1 devices not seen for a long time").arg(drop.size()));
    return int(drop.size());
}

bool DeviceListController::isDeviceListUnreadable(const QString& macAddr) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_unreadableLists.contains(macAddr);
}

bool DeviceListController::isApplianceSilent(const QString& macAddr) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_silentAppliances.contains(macAddr);
}

void DeviceListController::noteDeviceListAnswered(const ServerObject& server, bool answered)
{
    const QString mac = server.hardwareAddressString();
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // True only when the state flips: remove reports whether the address was in the set, and
        // the other branch looks before the insert below. Repeated silence therefore logs once.
        changed = answered ? m_silentAppliances.remove(mac) : !m_silentAppliances.contains(mac);
        if (!answered)
            m_silentAppliances.insert(mac);
        // The devices' rows say that their appliance is at fault.
        for (const DeviceListEntry& e : std::as_const(_deviceArray))
            if (const auto device = deviceOf(e); device && device->serverHardwareAddressString() == mac)
                device->setApplianceSilent(!answered);
    }
    // Logging happens outside the lock, so a slow log does not hold up readers of the lists.
    if (!changed)
        return;
    if (answered)
        Log::write(QStringLiteral("%1 (%2) answers its device list again").arg(server.hostName(), mac));
    else
        Log::write(QStringLiteral("%1 (%2) answers discovery but not its device list").arg(server.hostName(), mac));
}

void DeviceListController::noteDeviceListRead(const ServerObject& server, bool readable)
{
    const QString mac = server.hardwareAddressString();
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (readable) {
            // remove is true only if the list was marked unreadable before, so an ordinary good
            // read logs nothing.
            changed = m_unreadableLists.remove(mac);
        } else if (!m_unreadableLists.contains(mac)) {
            m_unreadableLists.insert(mac);
            changed = true;
        }
    }
    if (!changed)
        return;
    if (readable)
        Log::write(QStringLiteral("The device list of %1 (%2) can be read again").arg(server.hostName(), mac));
    else
        Log::write(QStringLiteral("The device list of %1 (%2) cannot be read; its devices are not shown")
                       .arg(server.hostName(), mac));
}

// ---------------------------------------------------------------------------------------------
// Defaults and status

void DeviceListController::setDefaultPropertiesAttributes(const QVariantMap& attributes)
{
    std::lock_guard<std::mutex> lock(m_lock);
    _defaultPropertiesAttributes = attributes;
}

QVariantMap DeviceListController::defaultPropertiesAttributes() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return _defaultPropertiesAttributes;
}

void DeviceListController::setDefaultDeviceProperties(DeviceObject& device) const
{
    // The type is settled before isPrinter below chooses between the printer defaults and the
    // others. This method takes no lock although it reads the default attributes: its callers here
    // already hold m_lock, and locking again would deadlock.
    device.fixDeviceType();
    const QString name = device.deviceName();
    // What the appliance calls the device may hold control characters, or nothing at all.
    device.setDisplayName(DeviceListRules::shownName(
        QNCommon::isExistSpecialCharacters(name) ? QNCommon::replaceSpecialCharacters(name) : name));
    // A missing group gives an empty map. Each setting guarded by contains then keeps the value
    // the device already has.
    const QVariantMap defaults = _defaultPropertiesAttributes
                                     .value(device.isPrinter() ? QStringLiteral("PrinterDevice")
                                                               : QStringLiteral("OtherDevice"))
                                     .toMap();
    // The stored text "0" means on and anything else off: "0" for the lost-connection action gives
    // 1, and "1" gives 0.
    auto isOn = [&defaults](const char* key) { return defaults.value(QLatin1String(key)).toString() == QLatin1String("0"); };
    if (defaults.contains(QStringLiteral("PSet Connect Action")))
        device.setConnectAction(Configuration::intValue(defaults.value(QStringLiteral("PSet Connect Action"))));
    if (defaults.contains(QStringLiteral("PSet Lost Connect Action")))
        device.setIllegalDisconnectAction(isOn("PSet Lost Connect Action") ? 1 : 0);
    // The printer name and the application path have no configured default and are always cleared.
    // In hasUserSettingsLocked any non-empty value of either therefore counts as the user's.
    device.setAutoConnectPrinterName(QString());
    if (defaults.contains(QStringLiteral("PSet Use Application")))
        device.setAutoApplicationLaunch(isOn("PSet Use Application"));
    device.setAutoApplicationLaunchPath(QString());
    if (defaults.contains(QStringLiteral("PSet Use Application Quit")))
        device.setAutoDisconnectWhenAppTerminate(isOn("PSet Use Application Quit"));
}

void DeviceListController::setDeviceStatusWithBits(DeviceObject& device, int status, int bits, bool bitOn)
{
    // Takes no lock itself, so for a listed device the caller must hold it, as
    // setAllDeviceStatusWithBits does. Only the low byte of status is stored.
    if (status != 0)
        device.setConnectStatus(static_cast<uint8_t>(status & 0xFF));
    if (bits != 0) {
        if (bitOn)
            device.setOptionStatus(static_cast<uint8_t>(bits));
        else
            device.removeOptionStatus(static_cast<uint8_t>(bits));
    }
}

void DeviceListController::setAllDeviceStatusWithBits(int status, int bits, bool bitOn)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const DeviceListEntry& e : std::as_const(_deviceArray))
        if (auto device = deviceOf(e))
            setDeviceStatusWithBits(*device, status, bits, bitOn);
}

bool DeviceListController::deviceFilter(const DeviceObject* device)
{
    return !device || device->isIsochDevice();
}

// ---------------------------------------------------------------------------------------------
// Shares

void DeviceListController::setVolumeList(const VolumeList& volumes)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Only stores the shares; the rows change when _mergeVolumeList runs.
    _volumeArray = volumes;
}

void DeviceListController::VolumeListDidChange(const Notification& notification)
{
    Q_UNUSED(notification);
    // The merge takes and releases the lock itself, so the signal that follows is sent without it.
    _mergeVolumeList();
    emit deviceListDidChange();
}

bool DeviceListController::_isSameVolumeInfo(const QNVolumeInfo& volume, const QNVolumeInfo& target)
{
    const auto a = volume.serverEthAddress();
    const auto b = target.serverEthAddress();
    // Two shares are the same when both addresses are known and equal and the paths match. If
    // either address is missing they are different, even with equal paths.
    return a && b && *a == *b && volume.sharedPath() == target.sharedPath();
}

void DeviceListController::_mergeVolumeList()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // First pass: known shares get new sizes in place and keep their row, new ones join at the
    // end. With rows D, S1, S2 and shares S2, S3 this gives D, S1, S2, S3; the second pass then
    // removes S1.
    for (const std::shared_ptr<QNVolumeInfo>& volume : std::as_const(_volumeArray)) {
        if (!volume)
            continue;
        bool merged = false;
        for (const DeviceListEntry& e : std::as_const(_deviceArray)) {
            const std::shared_ptr<QNVolumeInfo> row = volumeOf(e);
            // A row that has lost its parent is not reused. The current share is appended as a
            // fresh row, and the old one goes in the second pass.
            if (row && row->parent() && _isSameVolumeInfo(*row, *volume)) {
                row->setUsedSize(volume->usedSize());
                row->setVolumeSize(volume->volumeSize());
                merged = true;
                break;
            }
        }
        if (!merged)
            _deviceArray.append(volume);
    }
    // Second pass: removes share rows that are no longer listed or have no parent, including one
    // just appended without a parent. Device rows are left alone.
    for (qsizetype i = 0; i < _deviceArray.size();) {
        const std::shared_ptr<QNVolumeInfo> row = volumeOf(_deviceArray.at(i));
        if (!row) {
            ++i;
            continue;
        }
        bool listed = false;
        if (row->parent())
            for (const std::shared_ptr<QNVolumeInfo>& volume : std::as_const(_volumeArray))
                if (volume && _isSameVolumeInfo(*row, *volume))
                    listed = true;
        if (listed)
            ++i;
        else
            _deviceArray.removeAt(i);
    }
}

// --- the tab's window

namespace {
// Window work runs at once on the main thread, else is posted there.
void onMainThread(std::function<void()> work)
{
    // On the main thread the work is finished when this returns; from other threads it is only
    // queued, so callers must not count on its effect yet.
    if (MainThread::isMainThread())
        work();
    else
        MainThread::post(std::move(work));
}
} // namespace

void DeviceListController::setIgnoreAction(bool ignore)
{
    // The base class state is set at once on the calling thread, while the window may follow
    // later.
    QNListController::setIgnoreAction(ignore);
    // The lambda holds its own copy of the hook, so posted work stays valid if the hooks are
    // replaced before it runs.
    if (auto hook = m_viewHooks.setIgnoreAction)
        onMainThread([hook, ignore] { hook(ignore); });
}

void DeviceListController::updateActionButtonEnabled()
{
    if (auto hook = m_viewHooks.updateActionButtonEnabled)
        onMainThread(hook);
}

void DeviceListController::disableAllActionButton()
{
    if (auto hook = m_viewHooks.disableAllActionButton)
        onMainThread(hook);
}

bool DeviceListController::isOpenWindow() const
{
    // This hook is called directly on the caller's thread, since an answer is needed at once; it
    // must be callable from any thread. Without a hook the window counts as closed.
    return m_viewHooks.isOpenWindow && m_viewHooks.isOpenWindow();
}

QList<DeviceListEntry> DeviceListController::selectedDevices() const
{
    return m_viewHooks.selectedDevices ? m_viewHooks.selectedDevices() : QList<DeviceListEntry>();
}

int DeviceListController::selectedRowIndex() const
{
    return m_viewHooks.selectedRowIndex ? m_viewHooks.selectedRowIndex() : -1;
}

std::optional<bool> DeviceListController::windowShouldClose(QWidget* window)
{
    // Once the hook is set its answer is final: an empty optional is returned as it is, without
    // asking the base class.
    if (m_viewHooks.windowShouldClose)
        return m_viewHooks.windowShouldClose(window);
    return QNListController::windowShouldClose(window);
}

QList<DeviceListEntry> DeviceListController::deviceArrayCopy() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    QList<DeviceListEntry> out;
    out.reserve(_deviceArray.size());
    // These are new objects, so the pointer comparison in containsDevice and withLiveDevice will
    // not find them; use deviceForDictionary or the lookups to get back to the live device. An
    // entry holding a null pointer is left out, which would shift the positions after it.
    for (const DeviceListEntry& e : _deviceArray) {
        if (auto d = deviceOf(e))
            out.append(std::make_shared<DeviceObject>(*d));
        else if (auto v = volumeOf(e))
            out.append(std::make_shared<QNVolumeInfo>(*v));
    }
    return out;
}
