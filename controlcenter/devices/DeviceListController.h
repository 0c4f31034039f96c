#pragma once

#include "DeviceObject.h"
#include "NotificationCenter.h"
#include "QNListController.h"
#include "ServerObject.h"
#include "USBDeviceInfo.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <variant>

class QNUsbPortInfo;
class QNVolumeInfo;

// A row of the devices list: a shared USB device, or an appliance share.
using DeviceListEntry = std::variant<std::shared_ptr<DeviceObject>, std::shared_ptr<QNVolumeInfo>>;
using DeviceList = QList<std::shared_ptr<DeviceObject>>;
using VolumeList = QList<std::shared_ptr<QNVolumeInfo>>;

// The device of an entry, or none for a share.
std::shared_ptr<DeviceObject> deviceOf(const DeviceListEntry& entry);
std::shared_ptr<QNVolumeInfo> volumeOf(const DeviceListEntry& entry);

// The devices tab's data: the live list of devices and shares that the tab shows, the saved list
// of every device ever seen and its file, the parse of the appliances' device lists, the default
// properties of new devices and the lookups the workflows use to find a device again.
//
// Threads: reloads run on the refresh thread (or the main thread for the Refresh command) under
// the busy flag; the lists themselves are guarded by a lock held briefly, so other threads may
// look devices up or take a snapshot at any time. The same DeviceObject may stand in both lists.
class DeviceListController : public QNListController
{
    Q_OBJECT
public:
    static constexpr const char* kVolumeListDidChange = "VolumeListDidChange";

    explicit DeviceListController(QObject* parent = nullptr);
    ~DeviceListController() override;

    // --- lists
    // Refreshes the live list from every appliance with device search on; drop removes the devices
    // no appliance listed (they stay in the saved list). Ends with the delegate's
    // dataListDidReload. Returns 0.
    int32_t reloadDataList(bool drop) override;
    // A connect or release changed a listed device here (any thread): a list fetched before may
    // say otherwise now.
    void noteLocalChange() { ++m_localChanges; }
    int localChanges() const { return m_localChanges.load(); }
    // Saves the device-list file, at quit.
    void releaseDataList() override;
    // A copy of the appliance list the next reload walks.
    void setServerArray(const ServerList& servers) override;
    ServerList serverArray() const;

    // Copies of the lists, taken under the lock.
    QList<DeviceListEntry> deviceArray() const;
    // Copies of the entries themselves, taken under the lock: the window draws and sorts these
    // while reloads change the live objects.
    QList<DeviceListEntry> deviceArrayCopy() const;
    DeviceList deviceFileArray() const;
    bool hasDeviceFileArray() const;
    int deviceCount() const;
    DeviceListEntry deviceAtIndex(int index) const;
    // The devices of the live list, in order.
    DeviceList devices() const;
    // Sorts the live list in place by a header key (DeviceListRules): later reloads keep the
    // order, and entries new to the list join at its end.
    void sortDeviceArray(bool ascending, int key);
    // Whether device stands in the live list (the same object).
    bool containsDevice(const std::shared_ptr<DeviceObject>& device) const;
    // Runs use on device under the lock when it still stands in the live list; whether it did.
    // The way for the main thread to read or write a live device that reloads also write.
    bool withLiveDevice(const std::shared_ptr<DeviceObject>& device, const std::function<void(DeviceObject&)>& use);
    // The lock the lists are copied under: whoever changes a listed device's fields on another
    // thread than the main one holds it meanwhile (the connect engines do).
    std::mutex& deviceLock() const { return m_lock; }

    // --- device-list file
    // Keeps path; when the file exists, reads its array into the saved list. A file that is not
    // an array is copied aside to "<path>.unreadable" and gives an empty saved list; one that
    // cannot be read, or is too large to read at all, gives an empty saved list that is never
    // written back.
    void loadDeviceListFromPath(const QString& path);
    // Writes the saved list atomically when a path is kept and its file exists and was readable,
    // pruned first (pruneDeviceFileArray).
    bool saveDeviceListToFile();
    static DeviceList _initDeviceFileArray(const QVariantList& dictionaries);

    // Each saved device keeps when it was last listed ("Last Seen Date" in the file). Devices not
    // listed for kPruneAfterDays that carry no setting of the user's and are not in the live list
    // leave the saved list; beyond kMaxSavedDevices the longest unseen of such devices go too.
    // Devices with a setting of the user's are never dropped. Returns how many were dropped.
    static constexpr qint64 kPruneAfterDays = 90;
    static constexpr int kMaxSavedDevices = 1024;
    static constexpr const char* kLastSeenKey = "Last Seen Date";
    // The largest device-list file read; larger ones are kept untouched and not used.
    static constexpr qint64 kMaxDeviceFileSize = 128 * 1024 * 1024;
    int pruneDeviceFileArray();
    // Whether a device's properties differ from the defaults it would get now, or it carries a
    // printer set-up of the user's.
    bool hasUserSettings(const DeviceObject& device) const;

    // Whether the last answer of the appliance with that MAC text to the device-list request
    // could not be read. Such an answer is logged once, until the appliance's list reads again.
    bool isDeviceListUnreadable(const QString& macAddr) const;
    // Whether the appliance with that MAC text answered discovery but not its last device-list
    // request: the appliance, not its devices, is at fault.
    bool isApplianceSilent(const QString& macAddr) const;

    // --- defaults and status
    void setDefaultPropertiesAttributes(const QVariantMap& attributes);
    QVariantMap defaultPropertiesAttributes() const;
    // Gives device its type and the configured defaults.
    void setDefaultDeviceProperties(DeviceObject& device) const;
    // status 0 leaves the connect status; bits 0 leaves the option bits.
    static void setDeviceStatusWithBits(DeviceObject& device, int status, int bits, bool bitOn);
    void setAllDeviceStatusWithBits(int status, int bits, bool bitOn);
    // YES for none, else whether the device is isochronous.
    static bool deviceFilter(const DeviceObject* device);

    // --- shares
    void setVolumeList(const VolumeList& volumes);
    // Merges the shares into the live list and has the view reload.
    void VolumeListDidChange(const Notification& notification);
    void _mergeVolumeList();
    static bool _isSameVolumeInfo(const QNVolumeInfo& volume, const QNVolumeInfo& target);

    // --- lookups: an index into the list given (the live list when none), or -1. Lookups in the
    // live list take the lock; the index is valid until the next reload.
    static int findUsbPortInDevice(const DeviceObject& device, const QNUsbPortInfo& port, bool multi);
    int findUsbPortInArray(const DeviceList* array, const QNUsbPortInfo& port, const QString& macAddr) const;
    int findDeviceInArrayByUsbPort(const DeviceList* array, const QNUsbPortInfo& port, const QString& macAddr) const;
    int findDeviceInArray(const DeviceList* array, const DeviceObject& device) const;
    int findDeviceInArrayByDictionary(const DeviceList* array, const QVariantMap& dict) const;
    // The live-list device a dictionary ("Hardware Address", "Device Name", "VID", "PID",
    // "Location") names, or none.
    std::shared_ptr<DeviceObject> deviceForDictionary(const QVariantMap& dict) const;

    // --- parse
    // Adds the entries of one appliance's device list to the live list (and new devices to the
    // saved list). data is the reply after its count byte. False when fewer than num entries
    // could be read.
    bool addDevicesToArray(const uint8_t* data, size_t length, uint8_t num, const ServerObject& server);
    static bool checkChildrenInterface(const USBDeviceInfo& info);
    static void updateDeviceInformation(DeviceObject& device, const ServerObject* server, const QNUsbPortInfo* port);

    // Test seams: which holder addresses are this machine's (QNCommon::isMyIPAddress by default),
    // and where an appliance's device list comes from (the facade by default; false: no answer).
    void setIsMyIPAddress(std::function<bool(uint32_t)> test) { m_isMyIPAddress = std::move(test); }
    using DeviceListFetch = std::function<bool(uint32_t address, QByteArray* reply)>;
    void setDeviceListFetch(DeviceListFetch fetch) { m_fetch = std::move(fetch); }

    // --- the tab's window (devices_gui) answers these; any thread, the window work is posted.
    struct ViewHooks {
        std::function<void(bool)> setIgnoreAction;
        std::function<void()> updateActionButtonEnabled;
        std::function<void()> disableAllActionButton;
        std::function<bool()> isOpenWindow;
        // Locked copies of the window's selection, readable from any thread.
        std::function<QList<DeviceListEntry>()> selectedDevices;
        std::function<int()> selectedRowIndex;
        // The properties window's answer to its close box.
        std::function<std::optional<bool>(QWidget*)> windowShouldClose;
    };
    void setViewHooks(ViewHooks hooks) { m_viewHooks = std::move(hooks); }
    void setIgnoreAction(bool ignore) override;
    void updateActionButtonEnabled() override;
    void disableAllActionButton() override;
    bool isOpenWindow() const override;
    std::optional<bool> windowShouldClose(QWidget* window) override;
    // The selected entries in list order and the selected row (-1), as the window last showed them.
    QList<DeviceListEntry> selectedDevices() const;
    int selectedRowIndex() const;

signals:
    // The live list changed; the view reloads (queued to the main thread by the connection).
    void deviceListDidChange();

private:
    // In array, or in the live list under the lock when there is none.
    int lookUp(const DeviceList* array, const std::function<bool(const DeviceObject&)>& match) const;
    // Callers hold m_lock.
    int findInLive(const std::function<bool(const DeviceObject&)>& match) const;
    int addToArrayLocked(const USBDeviceInfo& info, const ServerObject& server);
    // Callers hold m_lock.
    void loadSavedDevicesLocked(const QVariantList& dictionaries);
    int pruneLocked();
    bool hasUserSettingsLocked(const DeviceObject& device) const;
    void noteDeviceListRead(const ServerObject& server, bool readable);
    void noteDeviceListAnswered(const ServerObject& server, bool answered);

    mutable std::mutex m_lock;
    std::atomic<int> m_localChanges{0};
    QList<DeviceListEntry> _deviceArray;
    ServerList _serverArray;
    std::optional<DeviceList> _deviceFileArray;
    VolumeList _volumeArray;
    QString _deviceFilePath;
    // False after the file could not be read: it is then never replaced.
    bool _deviceFileWritable = true;
    QVariantMap _defaultPropertiesAttributes;
    // Seconds since the epoch when each saved device was last listed.
    QHash<const DeviceObject*, qint64> m_lastSeen;
    // MAC texts of the appliances whose last device list could not be read.
    QSet<QString> m_unreadableLists;
    QSet<QString> m_silentAppliances;
    std::function<bool(uint32_t)> m_isMyIPAddress;
    DeviceListFetch m_fetch;
    ViewHooks m_viewHooks;
};
