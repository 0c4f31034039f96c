// The devices tab's window, its buttons, double click and properties window: each finds the live
// entry of the selected row again and connects, releases or asks its holder.
#include "DeviceConnections.h"

#include "Alerts.h"
#include "DeviceListController.h"
#include "DeviceListRules.h"
#include "DeviceListTab.h"
#include "DeviceObject.h"
#include "DevicePropertiesWindow.h"
#include "OptionState.h"
#include "QNVolumeInfo.h"
#include "ShareMounter.h"
#include "Strings.h"
#include "SubwindowHost.h"
#include "Workspace.h"

#include <QFileInfo>
#include <QPointer>
#include <QUrl>

// ---------------------------------------------------------------------------------------------
// The devices tab's buttons and its double click

std::optional<DeviceListEntry> DeviceConnections::liveDeviceListEntry(const DeviceListEntry& entry) const
{
    // Without a devices list no entry can be live, so callers get nothing and skip the row.
    const DeviceListController* list = m_app.deviceList();
    if (!list)
        return std::nullopt;
    // The window shows copies; the engines work on the live objects of the same identity.
    const QString identity = DeviceListRules::entryIdentity(entry);
    // The first live entry with the row's identity wins. An entry that left the list after the row
    // was drawn matches none, and the caller must be ready for an empty result.
    for (const DeviceListEntry& live : list->deviceArray())
        if (DeviceListRules::entryIdentity(live) == identity)
            return live;
    return std::nullopt;
}

// Turns the selected rows into live entries in the same order. A row whose entry is gone is
// dropped without a message, so the result may be shorter than the selection, or empty.
QList<DeviceListEntry> DeviceConnections::selectedLiveEntries() const
{
    QList<DeviceListEntry> result;
    if (!m_deviceListTab)
        return result;
    for (const DeviceListEntry& entry : m_deviceListTab->selectedDevices())
        if (auto live = liveDeviceListEntry(entry))
            result.append(*live);
    return result;
}

namespace {

// The key of a request: the entries it acts on, so that equal requests join and others do not.
QString entriesKey(const QList<DeviceListEntry>& entries)
{
    // The order of the entries is part of the key, and an empty list gives an empty key: two
    // connects with nothing chosen both end up as "connect " and count as equal.
    QStringList keys;
    for (const DeviceListEntry& e : entries)
        keys.append(DeviceListRules::entryIdentity(e));
    return keys.join(QStringLiteral(", "));
}

// What the user is shown of the entries: their names as the list shows them.
QString entriesNames(const QList<DeviceListEntry>& entries)
{
    QStringList names;
    for (const DeviceListEntry& e : entries) {
        // A device is looked for first and a volume second; an entry that is neither adds no name.
        if (const auto device = deviceOf(e))
            names.append(QStringLiteral("\u201C%1\u201D").arg(DeviceListRules::shownName(device->displayName())));
        else if (const auto volume = volumeOf(e))
            names.append(QStringLiteral("\u201C%1\u201D").arg(DeviceListRules::shownName(volume->label())));
    }
    return names.join(QStringLiteral(", "));
}

} // namespace

// Resolves the selection at once but leaves the connecting to the requested action, which keeps
// its own copy of the entries. A later change of the selection therefore does not change what gets
// connected.
void DeviceConnections::MainConnect()
{
    // The rows selected when the button was pressed, whenever the connect runs.
    const QList<DeviceListEntry> chosen = selectedLiveEntries();
    // The first text carries the shown names and the last one the identities: two devices shown
    // under the same name would give equal texts, but their keys still tell them apart.
    m_windows.requestAction(QStringLiteral("connect %1").arg(entriesNames(chosen)), [this, chosen] {
        for (const DeviceListEntry& entry : chosen)
            if (auto device = deviceOf(entry)) {
                // The driver question is put for a free device; one in another status goes
                // straight on to connectDevice. A refusal ends the loop, not just this row: with
                // three free devices chosen and the first refused, none is connected.
                if (device->connectStatus() == DeviceObject::kStatusFree && refuseConnectWithoutDriver(device, true))
                    break;
                connectDevice(device);
            }
        // Reached after a refusal too, as the break leaves nothing but the loop.
        m_app.rebuildStatusMenu();
    }, QStringLiteral("connect %1").arg(entriesKey(chosen)));
}

// Releases devices and shares alike, unlike the connect button, which passes over shares. The
// entries are fixed when the button is pressed, as for connecting.
void DeviceConnections::MainDisconnect()
{
    const QList<DeviceListEntry> chosen = selectedLiveEntries();
    m_windows.requestAction(QStringLiteral("release %1").arg(entriesNames(chosen)), [this, chosen] {
        for (const DeviceListEntry& entry : chosen) {
            // A device is released through the engine, with the user's warning option deciding on
            // the question; a share takes the path of safeRemoveVolume, which puts its own
            // question.
            if (auto device = deviceOf(entry))
                disconnectDevice(device, m_options.DisplayWarningMessage);
            else if (auto volume = volumeOf(entry))
                safeRemoveVolume(volume);
        }
        m_app.rebuildStatusMenu();
    }, QStringLiteral("release %1").arg(entriesKey(chosen)));
}

// Acts on the single selected row and at once, not through requestAction. It ends in one of three
// ways: a request to the holder, silence for a share, or a message that there is nothing to
// request.
void DeviceConnections::MainRequest()
{
    // With no tab the row is -1, which fails the range test below and leads to the message.
    const int row = m_deviceListTab ? m_deviceListTab->selectedRowIndex() : -1;
    const QList<DeviceListEntry> rows = m_deviceListTab ? m_deviceListTab->entries() : QList<DeviceListEntry>();
    if (row >= 0 && row < rows.size()) {
        const auto live = liveDeviceListEntry(rows.at(row));
        const auto device = live ? deviceOf(*live) : nullptr;
        // The share is looked for in the row's copy, not in the live entry, so a share that has
        // just left the list also ends here quietly.
        if (!device && volumeOf(rows.at(row)))
            return;
        // The status comes from the live device, as the row's copy may be older than the last
        // change of holder.
        if (device && device->connectStatus() == DeviceObject::kStatusConnectedElsewhere) {
            m_app.sendRequestUse(device);
            return;
        }
    }
    // Reached with no valid row, with a device that is gone, and with one that no other computer
    // holds.
    Alerts::runAlertPanel(m_alertTitle, Strings::localized(QStringLiteral("MESSAGE_MESSAGE31")),
                          Strings::localized(QStringLiteral("BUTTON_OK")), QString(), QString(), m_windows.mainWindowWidget());
}

void DeviceConnections::doDoubleClickActionOfDeviceList()
{
    // A double click in an empty list makes no request, so the menu is not rebuilt either.
    if (!m_deviceListTab || m_deviceListTab->entries().isEmpty())
        return;
    const int row = m_deviceListTab->selectedRowIndex();
    const QList<DeviceListEntry> rows = m_deviceListTab->entries();
    // The row is checked against the same copy of the rows it then indexes. A click outside the
    // rows leaves this empty; the request is still made, but it just rebuilds the menu.
    const auto live = row >= 0 && row < rows.size() ? liveDeviceListEntry(rows.at(row)) : std::nullopt;
    // A list of no or one entry, so that the text and the key come from the same helpers as the
    // buttons use.
    const QList<DeviceListEntry> chosen = live ? QList<DeviceListEntry>{*live} : QList<DeviceListEntry>();
    const QString what = QStringLiteral("double click on %1").arg(entriesNames(chosen));
    const QString key = QStringLiteral("double click on %1").arg(entriesKey(chosen));
    m_windows.requestAction(what, [this, live] {
        if (live) {
            if (auto device = deviceOf(*live)) {
                // The status is read when the action runs, not at the click, and chooses the
                // direction: held here releases, free connects. Other values, such as held by
                // another computer, do nothing.
                const uint8_t status = waitIfDeviceStatusIsChecking(*device);
                if (status == DeviceObject::kStatusConnectedHere)
                    disconnectDevice(device, m_options.DisplayWarningMessage);
                else if (status == DeviceObject::kStatusFree && !refuseConnectWithoutDriver(device, true))
                    connectDevice(device);
            } else if (auto volume = volumeOf(*live); volume && volume->status() == 1) {
                // The share is looked up by its path, address and host name. If no mount is found,
                // or the folder no longer exists, the double click opens nothing.
                const QString path = ShareMounter::shared().findMountedPath(
                    volume->sharedPath(), volume->serverIpAddressString(), volume->serverHostName());
                if (!path.isEmpty() && QFileInfo::exists(path))
                    Workspace::shared().openURL(QUrl::fromLocalFile(path));
            }
        }
        m_app.rebuildStatusMenu();
    }, key);
}

// ---------------------------------------------------------------------------------------------
// Safe removal of an appliance share

bool DeviceConnections::safeRemoveVolume(const std::shared_ptr<QNVolumeInfo>& volume)
{
    // No share means nothing to remove, which counts as handled.
    if (!volume)
        return true;
    if (QWidget* main = m_windows.mainWindowWidget(); main && !main->isActiveWindow())
        main->activateWindow();
    const QString title = Strings::localized(QStringLiteral("COMMON_TITLE"));
    // Nothing but the default button, Yes, goes on. Any other answer leaves the share as it is.
    if (Alerts::runAlertPanel(title, Strings::text(QStringLiteral("Lanbackup"), QStringLiteral("MESSAGE_NAS_DISCONNECT")),
                              Strings::localized(QStringLiteral("BUTTON_YES")),
                              Strings::localized(QStringLiteral("BUTTON_NO")))
        != Alerts::AlertDefaultReturn)
        return true;
    // The window opened here has to be closed on success and failure alike, so the result is kept
    // and looked at after connectWindowClose. The failure message then does not compete with the
    // progress window.
    connectWindowOpen(volume->label(), true);
    const bool removed = m_app.removeVolumeSafely(*volume);
    connectWindowClose();
    if (!removed) {
        const QString message = Strings::format(
            Strings::text(QStringLiteral("Lanbackup"), QStringLiteral("MESSAGE_NAS_ACCESS")), {volume->label()});
        Alerts::runAlertPanel(title, message, Strings::localized(QStringLiteral("BUTTON_OK")));
    }
    // True even after a failed removal, which the user has been told of by now: the result does
    // not say whether the share is gone.
    return true;
}

// ---------------------------------------------------------------------------------------------
// The devices tab's window and its properties window

QWidget* DeviceConnections::makeDeviceListTab(DeviceListController* controller, const QRect& frame,
                                              DeviceListTab::Actions actions)
{
    auto* tab = new DeviceListTab(controller);
    tab->setGeometry(frame);
    tab->setActions(std::move(actions));
    // A QPointer becomes null when its widget is destroyed, so the three hooks below do nothing if
    // they are called after the tab is gone.
    QPointer<DeviceListTab> guard(tab);
    DeviceListController::ViewHooks hooks;
    hooks.setIgnoreAction = [guard](bool ignore) {
        if (guard)
            guard->setIgnoreAction(ignore);
    };
    hooks.updateActionButtonEnabled = [guard] {
        if (guard)
            guard->updateActionButtonEnabled();
    };
    hooks.disableAllActionButton = [guard] {
        if (guard)
            guard->disableAllActionButton();
    };
    m_propertiesWindow = new DevicePropertiesWindow(m_windows.mainWindowWidget());
    // Given the main window as parent, the widget would be drawn inside it; this flag makes it a
    // window of its own.
    m_propertiesWindow->setWindowFlag(Qt::Window);
    DevicePropertiesWindow::Hooks windowHooks;
    // Changes go through the controller, which hands the live device to the callback. The
    // controller is captured as a plain pointer and must outlive the window.
    windowHooks.access = [controller](const std::shared_ptr<DeviceObject>& d, const std::function<void(DeviceObject&)>& use) {
        return controller->withLiveDevice(d, use);
    };
    // The application hears of the change first, then the list is written to its file, and the
    // rows are redrawn last, from the changed device.
    windowHooks.didChange = [this, controller](const std::shared_ptr<DeviceObject>& d) {
        m_app.devicePropertiesDidChange(d);
        controller->saveDeviceListToFile();
        redrawDeviceList();
    };
    // These three keep the window host's account of open subwindows right; DeviceProperties relies
    // on it before it opens the window.
    windowHooks.willOpen = [this](QWidget* w) { m_windows.willOpenSubwindow(w); };
    windowHooks.didOpen = [this](QWidget* w) { m_windows.didOpenSubwindow(w); };
    windowHooks.didClose = [this](QWidget* w) { m_windows.didCloseSubwindow(w); };
    m_propertiesWindow->setHooks(std::move(windowHooks));
    QPointer<DevicePropertiesWindow> window(m_propertiesWindow);
    hooks.isOpenWindow = [window] { return window && window->isOpen(); };
    hooks.windowShouldClose = [window](QWidget* w) -> std::optional<bool> {
        if (window && w == window)
            return window->windowShouldClose();
        return false;
    };
    // The tab outlives every worker (they are joined before the windows go).
    hooks.selectedDevices = [tab] { return tab->selectedDevicesSnapshot(); };
    // Snapshots are read here instead of the widget's own selection, because workers call these
    // hooks outside the main thread.
    hooks.selectedRowIndex = [tab] { return tab->selectedRowSnapshot(); };
    // The hooks are moved in once complete, and m_deviceListTab is set before the reload, so
    // whatever the reload sets off finds both in place.
    controller->setViewHooks(std::move(hooks));
    m_deviceListTab = tab;
    tab->reloadFromController();
    return tab;
}

// Needs both objects that makeDeviceListTab creates. The requested action carries the identity
// alone, not the entry, so it cannot open a stale copy.
void DeviceConnections::DeviceProperties()
{
    if (!m_deviceListTab || !m_propertiesWindow)
        return;
    // The device is the one selected now, found again by its identity when the window opens.
    const int row = m_deviceListTab->selectedRowIndex();
    const QList<DeviceListEntry> entries = m_deviceListTab->entries();
    if (row < 0 || row >= entries.size())
        return;
    const QString identity = DeviceListRules::entryIdentity(entries.at(row));
    m_windows.requestAction(QStringLiteral("properties of %1").arg(identity), [this, identity] {
        // The rows are copies: the window edits the live device of the same identity.
        std::shared_ptr<DeviceObject> device;
        // Devices alone are searched here. If the device left the list between the click and this
        // action, the pointer stays null and no window opens.
        for (const auto& d : m_app.deviceList()->devices())
            if (DeviceListRules::entryIdentity(d) == identity)
                device = d;
        // The device is checked first, so the host is not asked for a subwindow when there is
        // nothing to show.
        if (!device || !m_windows.shouldOpenSubwindow())
            return;
        m_propertiesWindow->openPropertiesWindow(device);
        // A device that went as the window was about to show it: nothing holds the flag for it.
        if (!m_propertiesWindow->isOpen())
            m_windows.didCloseSubwindow(nullptr);
    });
}
