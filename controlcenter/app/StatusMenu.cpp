/*
 * Builds a plain description of the status item's menu from copied devices-list entries and a few
 * flags, and picks the status item's image name. The model builder puts the menu together from
 * small item builders. Nothing here touches a widget or keeps state, so the same arguments give
 * the same result.
 */
#include "StatusMenu.h"

namespace {

constexpr int kConnectStatusFree = 1;
constexpr int kConnectStatusHere = 2;
constexpr int kConnectStatusElsewhere = 3;
constexpr int kVolumeAvailable = 1;

StatusMenuItem fixedItem(const char* key, StatusMenuAction action, const char* shortcut = nullptr)
{
    StatusMenuItem item;
    item.titleKey = QString::fromLatin1(key);
    item.action = action;
    // An item without an action gets no shortcut either, so Preferences loses "Ctrl+," while it is
    // off.
    if (shortcut && action != StatusMenuAction::None)
        item.shortcut = QString::fromLatin1(shortcut);
    return item;
}

StatusMenuItem separator()
{
    StatusMenuItem item;
    item.separator = true;
    return item;
}

// The two kinds of entry read status on different scales: 1 on a volume allows Disconnect, while 1
// on a device allows Connect. A status outside the known ones leaves every action off and only
// picks an icon.
StatusMenuItem entryItem(const StatusMenuEntry& entry, bool withSubmenu, bool busy)
{
    StatusMenuAction enabled = StatusMenuAction::None;
    QString icon;
    if (entry.id.isVolume) {
        if (entry.status == kVolumeAvailable) {
            enabled = StatusMenuAction::Disconnect;
            icon = QStringLiteral("OK.ico");
        } else {
            icon = QStringLiteral("Information.ico");
        }
    } else {
        switch (entry.status) {
        case kConnectStatusHere:
            enabled = StatusMenuAction::Disconnect;
            icon = QStringLiteral("OK.ico");
            break;
        case kConnectStatusElsewhere:
            enabled = StatusMenuAction::Request;
            icon = QStringLiteral("Others.ico");
            break;
        case kConnectStatusFree:
            enabled = StatusMenuAction::Connect;
            icon = QStringLiteral("Information.ico");
            break;
        default:
            icon = QStringLiteral("Err.ico");
            break;
        }
    }
    StatusMenuItem item;
    item.title = entry.title;
    item.icon = icon;
    // The action stays None here, so the entry shows as a disabled title with its icon.
    if (!withSubmenu)
        return item;
    item.hasSubmenu = true;
    const std::pair<const char*, StatusMenuAction> subitems[] = {
        {"MENU_CONNECT", StatusMenuAction::Connect},
        {"MENU_DISCONNECT", StatusMenuAction::Disconnect},
        {"MENU_REQUEST", StatusMenuAction::Request},
    };
    item.disabled = busy;
    for (const auto& [key, action] : subitems) {
        // At most one subitem keeps its action: a device with status 3 gets Request, and Connect
        // and Disconnect become None. Busy turns off all three but still lists them.
        StatusMenuItem sub = fixedItem(key, action == enabled && !busy ? action : StatusMenuAction::None);
        if (sub.action != StatusMenuAction::None)
            sub.represented = entry.id;
        item.submenu.append(sub);
    }
    return item;
}

} // namespace

StatusMenuModel makeSystemMenuModel(const QList<StatusMenuEntry>& entries, int childWindows, bool mainWindowVisible,
                                    bool busy)
{
    StatusMenuModel model;
    const bool child = childWindows > 0;
    if (child && mainWindowVisible) {
        model.disableItem = true;
        return model;
    }
    // A child window gets this far only while the main window is hidden. It then also costs the
    // entries their submenus and turns Exit off, which busy alone does not.
    const bool off = child || busy;
    model.items.append(fixedItem("MENU_ABOUT", off ? StatusMenuAction::None : StatusMenuAction::About));
    model.items.append(
        fixedItem("MENU_PREFERENCES", off ? StatusMenuAction::None : StatusMenuAction::Preferences, "Ctrl+,"));
    if (!entries.isEmpty())
        model.items.append(separator());
    for (const StatusMenuEntry& entry : entries)
        model.items.append(entryItem(entry, !child, busy));
    model.items.append(separator());
    if (mainWindowVisible)
        model.items.append(fixedItem("MENU_HIDE", StatusMenuAction::Hide));
    else
        model.items.append(fixedItem("MENU_SHOW", StatusMenuAction::Activate));
    model.items.append(fixedItem("MENU_EXIT", child ? StatusMenuAction::None : StatusMenuAction::Exit, "Ctrl+Q"));
    return model;
}

QString menuBarIconName(bool anyDeviceSearch, bool shownBkupActivity, bool jobErrorExist)
{
    // The first match wins, so activity hides a job error, and a missing device search hides both.
    if (!anyDeviceSearch)
        return QStringLiteral("QM_menu_bar_Missing.png");
    if (shownBkupActivity)
        return QStringLiteral("QM_menu_bar_Operating.png");
    if (jobErrorExist)
        return QStringLiteral("QM_menu_bar_Error.png");
    return QStringLiteral("QM_menu_bar_OK.png");
}

QString plainMenuTitle(const QString& title)
{
    QString out = title;
    // Qt draws "&&" as one ampersand: "R&D" becomes "R&&D" and shows as typed.
    out.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return out;
}
