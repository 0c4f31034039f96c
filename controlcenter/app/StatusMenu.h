#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

// Which devices-list entry a status-menu item stands for: never a pointer, since the refresh
// thread replaces the list. A device is named by its appliance's MAC address and its location,
// a share by its appliance and its share name. Found again when chosen; gone, it does nothing.
struct StatusMenuEntryId {
    bool isVolume = false;
    QString applianceMac;
    // A device's location, or a share's name.
    QString location;

    bool operator==(const StatusMenuEntryId&) const = default;
};
Q_DECLARE_METATYPE(StatusMenuEntryId)

// One devices-list entry as the menu sees it, copied on the main thread.
struct StatusMenuEntry {
    StatusMenuEntryId id;
    // The share's label, or the device's display name.
    QString title;
    // The share's status, or the device's connect status.
    int status = 0;
};

// What the status menu asks of the devices: their entries and what its items do with them.
// DeviceConnections answers. Main thread only.
class StatusMenuDevices
{
public:
    virtual ~StatusMenuDevices() = default;
    // The devices list's entries, copied now, in list order.
    virtual QList<StatusMenuEntry> statusMenuEntries() const = 0;
    // Find the entry again and act on it; an entry gone by then does nothing (false). Run by an
    // action that holds the busy flag.
    virtual bool connectMenuEntry(const StatusMenuEntryId& entry) = 0;
    virtual bool disconnectMenuEntry(const StatusMenuEntryId& entry, bool confirm) = 0;
    virtual bool requestUseMenuEntry(const StatusMenuEntryId& entry) = 0;
    // The devices tab's buttons, on its selection; each goes through the busy flag's rule itself.
    virtual void MainConnect() = 0;
    virtual void MainDisconnect() = 0;
    virtual void MainRequest() = 0;
};

enum class StatusMenuAction {
    None,
    About,
    Preferences,
    Activate,
    Hide,
    Exit,
    Connect,
    Disconnect,
    Request,
};

struct StatusMenuItem {
    bool separator = false;
    // A fixed item's strings key, or an entry's own title.
    QString titleKey;
    QString title;
    // None shows the item disabled.
    StatusMenuAction action = StatusMenuAction::None;
    // "Ctrl+," and "Ctrl+Q".
    QString shortcut;
    // Bundle image of an entry.
    QString icon;
    std::optional<StatusMenuEntryId> represented;
    bool hasSubmenu = false;
    // An entry with a submenu shown disabled: it cannot be opened.
    bool disabled = false;
    QList<StatusMenuItem> submenu;
};

struct StatusMenuModel {
    // A child window is open over the visible main window: the item is disabled and the menu
    // stays as it was.
    bool disableItem = false;
    QList<StatusMenuItem> items;
};

// The menu of the status item for the entries of the devices list, the number of child windows
// of the main window and its visibility. While an action holds the busy flag (busy), About,
// Preferences and the entries are off (an entry keeps its submenu, disabled, so an open menu keeps
// its shape); Exit stays. Show is listed only while the main window is hidden, Hide only while it
// is shown.
StatusMenuModel makeSystemMenuModel(const QList<StatusMenuEntry>& entries, int childWindows, bool mainWindowVisible,
                                    bool busy = false);

// The status item's image: "QM_menu_bar_Missing.png" when no appliance has device search on,
// else Operating while a backup shows activity, else Error when a picture job has an error,
// else OK.
QString menuBarIconName(bool anyDeviceSearch, bool shownBkupActivity, bool jobErrorExist);

// Appliance texts are plain text: an ampersand is doubled, so it is no mnemonic.
QString plainMenuTitle(const QString& title);
