#include "MessageDrawerState.h"
#include "StatusMenu.h"

#include <gtest/gtest.h>

namespace {

StatusMenuEntry device(const char* name, int status)
{
    return {{false, QStringLiteral("00:11:22:33:44:55"), QString::fromLatin1(name)}, QString::fromLatin1(name), status};
}

StatusMenuEntry volume(const char* label, int status)
{
    return {{true, QStringLiteral("00:11:22:33:44:55"), QString::fromLatin1(label)}, QString::fromLatin1(label), status};
}

// Keys (or titles) of the items, "-" for a separator, "!" before a disabled one.
QStringList outline(const QList<StatusMenuItem>& items)
{
    QStringList out;
    for (const StatusMenuItem& i : items) {
        if (i.separator) {
            out.append(QStringLiteral("-"));
            continue;
        }
        const QString name = i.titleKey.isEmpty() ? i.title : i.titleKey;
        const bool enabled = i.action != StatusMenuAction::None || (i.hasSubmenu && !i.disabled);
        out.append((enabled ? QString() : QStringLiteral("!")) + name);
    }
    return out;
}

} // namespace

TEST(StatusMenu, ImageRule)
{
    struct Case {
        bool search, activity, jobError;
        const char* image;
    };
    const Case cases[] = {
        {false, true, true, "QM_menu_bar_Missing.png"},
        {false, false, true, "QM_menu_bar_Missing.png"},
        {true, true, true, "QM_menu_bar_Operating.png"},
        {true, false, true, "QM_menu_bar_Error.png"},
        {true, false, false, "QM_menu_bar_OK.png"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(menuBarIconName(c.search, c.activity, c.jobError), c.image);
}

TEST(StatusMenu, EmptyListAndWindowStates)
{
    struct Case {
        int children;
        bool visible;
        QStringList items;
    };
    const Case cases[] = {
        // Show and Hide are left out where they do not apply, not shown disabled.
        {0, true, {"MENU_ABOUT", "MENU_PREFERENCES", "-", "MENU_HIDE", "MENU_EXIT"}},
        {0, false, {"MENU_ABOUT", "MENU_PREFERENCES", "-", "MENU_SHOW", "MENU_EXIT"}},
        {1, false, {"!MENU_ABOUT", "!MENU_PREFERENCES", "-", "MENU_SHOW", "!MENU_EXIT"}},
    };
    for (const Case& c : cases) {
        const StatusMenuModel m = makeSystemMenuModel({}, c.children, c.visible);
        EXPECT_FALSE(m.disableItem);
        EXPECT_EQ(outline(m.items), c.items) << c.children << c.visible;
    }
    // A child window over the visible main window: the item is disabled, the menu kept.
    const StatusMenuModel disabled = makeSystemMenuModel({device("Printer", 1)}, 2, true);
    EXPECT_TRUE(disabled.disableItem);
    EXPECT_TRUE(disabled.items.isEmpty());

    const StatusMenuModel m = makeSystemMenuModel({}, 0, true);
    EXPECT_EQ(m.items[1].shortcut, "Ctrl+,");
    EXPECT_EQ(m.items[4].shortcut, "Ctrl+Q");
}

TEST(StatusMenu, EveryEntryState)
{
    struct Case {
        StatusMenuEntry entry;
        const char* enabled; // the one submenu item with an action, or none
        const char* icon;
    };
    const Case cases[] = {
        {volume("Share", 1), "MENU_DISCONNECT", "OK.ico"},
        {volume("Share", 0), nullptr, "Information.ico"},
        {volume("Share", 2), nullptr, "Information.ico"},
        {device("Printer", 2), "MENU_DISCONNECT", "OK.ico"},
        {device("Printer", 3), "MENU_REQUEST", "Others.ico"},
        {device("Printer", 1), "MENU_CONNECT", "Information.ico"},
        {device("Printer", 4), nullptr, "Err.ico"},
        {device("Printer", 0), nullptr, "Err.ico"},
    };
    for (const Case& c : cases) {
        const StatusMenuModel m = makeSystemMenuModel({c.entry}, 0, false);
        ASSERT_EQ(outline(m.items),
                  (QStringList{"MENU_ABOUT", "MENU_PREFERENCES", "-", c.entry.title, "-", "MENU_SHOW", "MENU_EXIT"}));
        const StatusMenuItem& item = m.items[3];
        EXPECT_EQ(item.icon, c.icon) << c.entry.status;
        ASSERT_TRUE(item.hasSubmenu);
        EXPECT_EQ(outline(item.submenu).size(), 3);
        QStringList enabled;
        for (const StatusMenuItem& s : item.submenu) {
            if (s.action == StatusMenuAction::None) {
                EXPECT_FALSE(s.represented);
                continue;
            }
            enabled.append(s.titleKey);
            ASSERT_TRUE(s.represented);
            EXPECT_EQ(*s.represented, c.entry.id);
        }
        EXPECT_EQ(enabled, c.enabled ? QStringList{QString::fromLatin1(c.enabled)} : QStringList{}) << c.entry.status;
    }

    // With a child window (main window hidden) the entries come without submenus.
    const StatusMenuModel child = makeSystemMenuModel({device("Scanner", 1), volume("Disk", 1)}, 1, false);
    EXPECT_EQ(outline(child.items), (QStringList{"!MENU_ABOUT", "!MENU_PREFERENCES", "-", "!Scanner", "!Disk", "-",
                                                 "MENU_SHOW", "!MENU_EXIT"}));
    EXPECT_EQ(child.items[3].icon, "Information.ico");
    EXPECT_FALSE(child.items[3].hasSubmenu);

    // While an action runs the entries keep their submenus (the menu's shape stays), every item off.
    const StatusMenuModel free = makeSystemMenuModel({device("Scanner", 1), volume("Disk", 1)}, 0, true);
    const StatusMenuModel busy = makeSystemMenuModel({device("Scanner", 1), volume("Disk", 1)}, 0, true, true);
    ASSERT_EQ(busy.items.size(), free.items.size());
    for (qsizetype i = 0; i < busy.items.size(); ++i) {
        EXPECT_EQ(busy.items[i].hasSubmenu, free.items[i].hasSubmenu) << i;
        EXPECT_EQ(busy.items[i].submenu.size(), free.items[i].submenu.size()) << i;
    }
    EXPECT_FALSE(free.items[3].disabled);
    EXPECT_TRUE(busy.items[3].disabled);
    for (const StatusMenuItem& s : busy.items[3].submenu)
        EXPECT_EQ(s.action, StatusMenuAction::None);
    EXPECT_EQ(outline(busy.items), (QStringList{"!MENU_ABOUT", "!MENU_PREFERENCES", "-", "!Scanner", "!Disk", "-",
                                                "MENU_HIDE", "MENU_EXIT"}));

    EXPECT_EQ(plainMenuTitle(QStringLiteral("Tom & Jerry's &Printer")), "Tom && Jerry's &&Printer");
}

TEST(MessageDrawer, Episodes)
{
    using Action = MessageDrawerState::TickAction;
    MessageDrawerState s;
    bool open = false;
    bool timer = false;
    // The controller's side: the drawer and its close timer as a tick leaves them.
    auto tick = [&] {
        const MessageDrawerState::Tick t = s.drawerControl(open, timer);
        if (t.action == Action::ShowServerError || t.action == Action::ShowLostDevice)
            open = true;
        if (t.action == Action::Close)
            open = false;
        if (t.startCloseTimer)
            timer = true;
        return t;
    };

    // 1, 1: one bounce, one close timer.
    EXPECT_TRUE(s.actionApplicationDock(1, QStringLiteral("Laser & Co")));
    MessageDrawerState::Tick t = tick();
    EXPECT_EQ(t.action, Action::ShowLostDevice);
    EXPECT_EQ(t.deviceName, "Laser & Co");
    EXPECT_TRUE(t.startCloseTimer);
    EXPECT_FALSE(s.actionApplicationDock(1, QStringLiteral("Other")));
    EXPECT_EQ(tick().action, Action::None);
    // The 10 seconds pass: closed, and it stays closed while the state stays.
    s.drawerTimerClose();
    open = timer = false;
    EXPECT_FALSE(s.actionApplicationDock(1));
    EXPECT_EQ(tick().action, Action::None);

    // 2, OK, 2: shown once, nothing new.
    EXPECT_TRUE(s.actionApplicationDock(2));
    EXPECT_EQ(tick().action, Action::ShowServerError);
    EXPECT_TRUE(s.drawerDisplayedOC());
    s.MainWindowDrawerOK();
    open = false;
    EXPECT_FALSE(s.actionApplicationDock(2));
    EXPECT_EQ(tick().action, Action::None);

    // A manual refresh: the persisting problem is reported again.
    s.resetAfterManualRefresh();
    EXPECT_EQ(s.serverOldErr(), MessageDrawerState::kNoState);
    EXPECT_TRUE(s.actionApplicationDock(2));
    EXPECT_EQ(tick().action, Action::ShowServerError);

    // 0: the flags clear and the next tick closes the drawer.
    EXPECT_FALSE(s.actionApplicationDock(0));
    EXPECT_FALSE(s.drawerOpenFlag());
    EXPECT_FALSE(s.drawerDisplayedOC());
    EXPECT_EQ(tick().action, Action::Close);
    EXPECT_EQ(tick().action, Action::None);

    // 1 without a recorded device: the flag is set, the drawer stays closed.
    MessageDrawerState fresh;
    EXPECT_TRUE(fresh.actionApplicationDock(1));
    EXPECT_EQ(fresh.drawerControl(false, false).action, Action::None);
}
