#pragma once

#include "DeviceListController.h"

#include <QString>

#include <cstdint>
#include <functional>

// The devices tab's pure rules: the header sort, which buttons and menu items an selection
// enables, and what a row says. No widgets here; the views in devices_gui draw from these.
namespace DeviceListRules {

// Header keys, in header order.
enum SortKey { kSortName = 0, kSortStatus = 1, kSortType = 2, kSortConnect = 3, kSortHub = 4 };

int compareName(const DeviceListEntry& a, const DeviceListEntry& b);
int compareStatus(const DeviceListEntry& a, const DeviceListEntry& b);
int compareType(const DeviceListEntry& a, const DeviceListEntry& b);
int compareAutoconnect(const DeviceListEntry& a, const DeviceListEntry& b);
int compareHubID(const DeviceListEntry& a, const DeviceListEntry& b);
// -1, 0 or 1: compare(a, b) for key when ascending, compare(b, a) when not; 0 for an unknown key.
int deviceListSort(const DeviceListEntry& a, const DeviceListEntry& b, bool ascending, int key);
// Sorts in place, keeping equal entries in their order.
void sortDeviceList(QList<DeviceListEntry>& list, bool ascending, int key);

// The selected mark of a device or a volume.
bool isEntrySelected(const DeviceListEntry& entry);
void setEntrySelected(const DeviceListEntry& entry, bool selected);

// Whether a volume is usable (status 1, as the buttons and menus read it).
bool volumeAvailable(const QNVolumeInfo& volume);

struct ActionFlags {
    bool connect = false;
    bool disconnect = false;
    bool request = false;
    bool properties = false;
    bool operator==(const ActionFlags&) const = default;
};
// The buttons an selection enables: isSelected(i) tells whether entry i is in the selected set,
// selectedRow is the table's selected row (-1 none).
ActionFlags actionFlags(const QList<DeviceListEntry>& list, const std::function<bool(int)>& isSelected,
                        int selectedRow);
// The context menu's flags: the buttons' ones, with Properties off over the blank row.
ActionFlags menuFlags(const QList<DeviceListEntry>& list, const std::function<bool(int)>& isSelected,
                      int selectedRow, bool blankDisplay);

// The blank row: -1 when rows show, else 0 (no appliance searched) or 1 (nothing listed).
int blankDisplayType(int searchedServers, int entryCount);

// Type → image and type text key.
QString deviceIconName(int deviceType);
QString deviceTypeKey(int deviceType);

// The second line of a row: its status icon, the strings key of its text and, for a device held
// by another computer, the holder's address (the name is filled in by the view).
struct StatusLine {
    QString icon;
    QString textKey;
    uint32_t holderAddress = 0;
    bool operator==(const StatusLine&) const = default;
};
StatusLine deviceStatusLine(const DeviceObject& device);

// Free megabytes of a volume; 0 when the used size is the larger.
uint32_t volumeFreeSize(const QNVolumeInfo& volume);

// Tail truncation: shortens text until width(text) + margin fits limit (= right + 0 blank),
// cutting three characters first and then one at a time, and appends "..." when it cut. A text of
// three characters or fewer that does not fit is kept whole and still gets the ellipsis.
bool truncateTail(QString& text, qreal limit, qreal margin, const std::function<qreal(const QString&)>& width);

// The name a row, a menu or a Desktop item shows for a display name: printable (control
// characters and direction overrides as spaces), trimmed, and the text of "DEVICE_NONAME" when
// nothing is left.
QString shownName(const QString& displayName);

// The entry's identity, stable across reloads: a device's appliance MAC and location (with
// its port), a volume's appliance and share.
QString entryIdentity(const DeviceListEntry& entry);

} // namespace DeviceListRules
