/*
 * Decides how device list entries are ordered, which actions a selection enables and what a row
 * displays, without keeping any state of its own. An entry holds either a device or a volume, and
 * most rules first branch on that and then treat both kinds on a common scale. Sorting goes from
 * sortDeviceList through deviceListSort to one of five comparisons, while the menu flags start
 * from the button flags and widen them. Text results are mostly icon names and string keys, so
 * looking up the wording is left to the caller.
 */
#include "DeviceListRules.h"

#include "DiskLauncher.h"
#include "QNVolumeInfo.h"
#include "Strings.h"

#include <algorithm>

namespace DeviceListRules {

namespace {

// Reduces a comparison to -1, 0 or 1, because QString::compare promises only the sign of its
// result.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

int textCompare(const QString& a, const QString& b) { return sign(QString::compare(a, b, Qt::CaseInsensitive)); }

// Applies the function that fits the entry's kind; both must return the same type. The entry has
// to hold a non-null device or volume, since the volume is dereferenced without a test.
template <typename D, typename V>
auto valueOf(const DeviceListEntry& e, D device, V volume)
{
    if (auto d = deviceOf(e))
        return device(*d);
    return volume(*volumeOf(e));
}

} // namespace

bool isEntrySelected(const DeviceListEntry& entry)
{
    if (auto d = deviceOf(entry))
        return d->isSelected();
    return volumeOf(entry)->isSelected();
}

void setEntrySelected(const DeviceListEntry& entry, bool selected)
{
    // An entry holding a null pointer is ignored here, whereas isEntrySelected needs a real
    // object.
    if (auto d = deviceOf(entry))
        d->setSelected(selected);
    else if (auto v = volumeOf(entry))
        v->setSelected(selected);
}

bool volumeAvailable(const QNVolumeInfo& volume) { return volume.status() == 1; }

int compareName(const DeviceListEntry& a, const DeviceListEntry& b)
{
    auto name = [](const DeviceListEntry& e) {
        return valueOf(e, [](const DeviceObject& d) { return d.displayName(); },
                       [](const QNVolumeInfo& v) { return v.label(); });
    };
    return textCompare(name(a), name(b));
}

int compareStatus(const DeviceListEntry& a, const DeviceListEntry& b)
{
    auto value = [](const DeviceListEntry& e) {
        // Volumes are placed on the device status scale as 5 when available and 6 otherwise, so in
        // ascending order available volumes come before the rest.
        return valueOf(e, [](const DeviceObject& d) { return int(d.connectStatus()); },
                       [](const QNVolumeInfo& v) { return volumeAvailable(v) ? 5 : 6; });
    };
    return sign(value(a) - value(b));
}

int compareType(const DeviceListEntry& a, const DeviceListEntry& b)
{
    auto value = [](const DeviceListEntry& e) {
        // A volume counts as type 4 and therefore ties with a device whose type number is 4.
        return valueOf(e, [](const DeviceObject& d) { return d.deviceType(); }, [](const QNVolumeInfo&) { return 4; });
    };
    return sign(value(a) - value(b));
}

int compareAutoconnect(const DeviceListEntry& a, const DeviceListEntry& b)
{
    auto value = [](const DeviceListEntry& e) {
        // Volumes have no connect action and count as 0.
        return valueOf(e, [](const DeviceObject& d) { return d.connectAction(); }, [](const QNVolumeInfo&) { return 0; });
    };
    // Larger first.
    return sign(value(b) - value(a));
}

int compareHubID(const DeviceListEntry& a, const DeviceListEntry& b)
{
    auto host = [](const DeviceListEntry& e) {
        return valueOf(e, [](const DeviceObject& d) { return d.serverHostName(); },
                       [](const QNVolumeInfo& v) { return v.serverHostName(); });
    };
    return textCompare(host(a), host(b));
}

int deviceListSort(const DeviceListEntry& a, const DeviceListEntry& b, bool ascending, int key)
{
    // The order of this table must follow SortKey, since the key is used directly as the index.
    static constexpr int (*compares[])(const DeviceListEntry&, const DeviceListEntry&) = {
        compareName, compareStatus, compareType, compareAutoconnect, compareHubID};
    if (key < 0 || key > 4)
        return 0;
    // Descending order swaps the arguments instead of reversing the result list, so ties remain 0
    // and the stable sort leaves them in place in both directions.
    return ascending ? compares[key](a, b) : compares[key](b, a);
}

void sortDeviceList(QList<DeviceListEntry>& list, bool ascending, int key)
{
    // An unknown key makes all entries equal, which leaves the list as it was.
    std::stable_sort(list.begin(), list.end(), [&](const DeviceListEntry& a, const DeviceListEntry& b) {
        return deviceListSort(a, b, ascending, key) < 0;
    });
}

// The flags add up over the selection: one free device and one held here enable both connect and
// disconnect. Request and properties also need the entry to be the selected row, so with rows 1
// and 2 selected and selectedRow 2, a device held elsewhere at row 1 does not enable request.
ActionFlags actionFlags(const QList<DeviceListEntry>& list, const std::function<bool(int)>& isSelected, int selectedRow)
{
    ActionFlags f;
    for (int i = 0; i < list.size(); ++i) {
        if (!isSelected(i))
            continue;
        if (auto d = deviceOf(list[i])) {
            const int status = d->connectStatus();
            f.connect |= status == DeviceObject::kStatusFree;
            f.disconnect |= status == DeviceObject::kStatusConnectedHere;
            f.request |= status == DeviceObject::kStatusConnectedElsewhere && i == selectedRow;
            f.properties |= i == selectedRow;
        } else if (auto v = volumeOf(list[i])) {
            // Disconnect is the only flag a volume can set.
            f.disconnect |= volumeAvailable(*v);
        }
    }
    return f;
}

ActionFlags menuFlags(const QList<DeviceListEntry>& list, const std::function<bool(int)>& isSelected, int selectedRow,
                      bool blankDisplay)
{
    // Over the blank row all flags stay false, whatever is still selected.
    if (blankDisplay)
        return {};
    ActionFlags f = actionFlags(list, isSelected, selectedRow);
    // The menu offers Properties for any selected device, not only the selected row's.
    for (int i = 0; i < list.size(); ++i)
        if (isSelected(i) && deviceOf(list[i]))
            f.properties = true;
    return f;
}

int blankDisplayType(int searchedServers, int entryCount)
{
    // The appliance count decides first: (0, 5) gives 0, (2, 0) gives 1 and (2, 3) gives -1.
    if (searchedServers > 0 && entryCount > 0)
        return -1;
    return searchedServers > 0 ? 1 : 0;
}

// A new device type needs a case both here and in deviceTypeKey; a type without one falls back to
// the general USB icon and text.
QString deviceIconName(int deviceType)
{
    switch (deviceType) {
    case DeviceObject::kTypeMultifunction: return QStringLiteral("Mfp.ico");
    case DeviceObject::kTypePrinter: return QStringLiteral("Printer.ico");
    case DeviceObject::kTypeImaging: return QStringLiteral("Imaging.ico");
    case DeviceObject::kTypeStorage: return QStringLiteral("Storage.ico");
    case DeviceObject::kTypeAudio: return QStringLiteral("Audio.ico");
    case DeviceObject::kTypeHID: return QStringLiteral("Interface.ico");
    case DeviceObject::kTypeIsochronous: return QStringLiteral("Webcam.ico");
    default: return QStringLiteral("Usb.ico");
    }
}

QString deviceTypeKey(int deviceType)
{
    switch (deviceType) {
    case DeviceObject::kTypeMultifunction: return QStringLiteral("TYPE_MFP");
    case DeviceObject::kTypePrinter: return QStringLiteral("TYPE_PRINTER");
    case DeviceObject::kTypeImaging: return QStringLiteral("TYPE_IMAGE");
    case DeviceObject::kTypeStorage: return QStringLiteral("TYPE_STORAGE");
    case DeviceObject::kTypeAudio: return QStringLiteral("TYPE_AUDIO");
    case DeviceObject::kTypeHID: return QStringLiteral("TYPE_INTERFACE");
    case DeviceObject::kTypeIsochronous: return QStringLiteral("TYPE_VIDEO");
    default: return QStringLiteral("TYPE_BENDER");
    }
}

// The order of the tests matters. A silent appliance is checked before kOptionNotSeen, which would
// otherwise claim the device with the plain "no device" text. Silence alone is not enough: a
// device still counted as seen and not missing keeps its normal status line.
StatusLine deviceStatusLine(const DeviceObject& device)
{
    // Not listed because its appliance did not answer: the appliance is at fault, not the device.
    if (device.applianceSilent()
        && ((device.optionStatus() & DeviceObject::kOptionNotSeen) || device.connectStatus() == DeviceObject::kStatusMissing))
        return {QStringLiteral("Err.ico"), QStringLiteral("STATUS_APPLIANCE_SILENT"), 0};
    if (device.optionStatus() & DeviceObject::kOptionNotSeen)
        return {QStringLiteral("Information.ico"), QStringLiteral("STATUS_NODEVICE"), 0};
    switch (device.connectStatus()) {
    case DeviceObject::kStatusConnectedHere: return {QStringLiteral("OK.ico"), QStringLiteral("STATUS_MYCONNECT"), 0};
    case DeviceObject::kStatusConnectedElsewhere:
        return {QStringLiteral("Others.ico"), QStringLiteral("STATUS_OTHER"), device.connectedIp()};
    case DeviceObject::kStatusFree: return {QStringLiteral("Information.ico"), QStringLiteral("STATUS_FREE"), 0};
    default: return {QStringLiteral("Err.ico"), QStringLiteral("STATUS_NODEVICE"), 0};
    }
}

uint32_t volumeFreeSize(const QNVolumeInfo& volume)
{
    // The comparison prevents a wrap: with size 100 and used 101 the difference would come out as
    // 4294967295.
    return volume.usedSize() > volume.volumeSize() ? 0 : volume.volumeSize() - volume.usedSize();
}

// The margin has to cover the ellipsis, which is not measured. With one unit per character, limit
// 10 and margin 3, a text of 12 is cut to 9, 8 and then 7, where 7 + 3 fits, and the result with
// its dots is 10 wide.
bool truncateTail(QString& text, qreal limit, qreal margin, const std::function<qreal(const QString&)>& width)
{
    if (width(text) + margin <= limit)
        return false;
    int cut = 3;
    while (width(text) + margin > limit) {
        // Stops before a cut would empty the text, so at least one character of a non-empty text
        // remains even if it is still too wide.
        if (cut >= text.size())
            break;
        text.chop(cut);
        cut = 1;
    }
    text += QStringLiteral("...");
    return true;
}

QString shownName(const QString& displayName)
{
    // Emptiness is tested on the cleaned name, so a name that has nothing printable also gets the
    // substitute text.
    const QString name = DiskLauncher::printableName(displayName);
    return name.isEmpty() ? Strings::localized(QStringLiteral("DEVICE_NONAME")) : name;
}

QString entryIdentity(const DeviceListEntry& entry)
{
    // The leading D or V keeps the two kinds apart. Passing all values to one arg call matters,
    // because chained calls would treat a "%1" inside a name as a marker.
    if (auto d = deviceOf(entry))
        return QStringLiteral("D/%1/%2/%3").arg(d->serverHardwareAddressString(), d->locationString(), d->portName());
    if (auto v = volumeOf(entry)) {
        const auto mac = v->serverEthAddress();
        QString m;
        // Each byte becomes two hex digits, so 0x0a gives "0a" and addresses keep a fixed length.
        // Without an address the middle part stays empty.
        if (mac)
            for (uint8_t b : *mac)
                m += QString::asprintf("%02x", b);
        return QStringLiteral("V/%1/%2").arg(m, v->sharedPath());
    }
    return QString();
}

} // namespace DeviceListRules
