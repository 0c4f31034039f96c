// The devices tab's window, its buttons, double click and properties window, and the status menu's
// device entries: each finds the live entry again and connects, releases or asks its holder.
#include "DeviceConnections.h"

#include "Alerts.h"
#include "DeviceListController.h"
#include "DeviceListRules.h"
#include "DeviceListTab.h"
#include "DeviceObject.h"
#include "DevicePropertiesWindow.h"
#include "OptionState.h"
#include "QNCommon.h"
#include "QNVolumeInfo.h"
#include "Strings.h"
#include "Workspace.h"

#include <QFileInfo>
#include <QPointer>
#include <QUrl>

// ---------------------------------------------------------------------------------------------
// The devices tab's buttons, its double click and the status menu's device entries

namespace {

// A menu entry's identity: a device by its appliance and location, a share by its appliance and
// share name.
StatusMenuEntryId menuEntryId(const DeviceListEntry& entry)
{
    StatusMenuEntryId id;
    if (auto d = deviceOf(entry)) {
        id.applianceMac = d->serverHardwareAddressString();
        id.location = d->locationString();
    } else if (auto v = volumeOf(entry)) {
        id.isVolume = true;
        if (const auto mac = v->serverEthAddress())
            for (uint8_t b : *mac)
                id.applianceMac += QString::asprintf("%02x", b);
        id.location = v->sharedPath();
    }
    return id;
}

} // namespace

std::optional<DeviceListEntry> DeviceConnections::liveDeviceListEntry(const DeviceListEntry& entry) const
{
    const DeviceListController* list = m_hooks.deviceList();
    if (!list)
        return std::nullopt;
    // The window shows copies; the engines work on the live objects of the same identity.
    const QString identity = DeviceListRules::entryIdentity(entry);
    for (const DeviceListEntry& live : list->deviceArray())
        if (DeviceListRules::entryIdentity(live) == identity)
            return live;
    return std::nullopt;
}

std::optional<DeviceListEntry> DeviceConnections::liveMenuEntry(const StatusMenuEntryId& id) const
{
    if (const DeviceListController* list = m_hooks.deviceList())
        for (const DeviceListEntry& live : list->deviceArray())
            if (menuEntryId(live) == id)
                return live;
    return std::nullopt;
}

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

QList<StatusMenuEntry> DeviceConnections::statusMenuEntries() const
{
    QList<StatusMenuEntry> entries;
    const DeviceListController* list = m_hooks.deviceList();
    if (!list)
        return entries;
    for (const DeviceListEntry& entry : list->deviceArray()) {
        StatusMenuEntry e;
        e.id = menuEntryId(entry);
        if (auto d = deviceOf(entry)) {
            e.title = d->displayName();
            e.status = d->connectStatus();
        } else if (auto v = volumeOf(entry)) {
            e.title = v->label();
            e.status = v->status();
        } else {
            continue;
        }
        entries.append(e);
    }
    return entries;
}

bool DeviceConnections::connectMenuEntry(const StatusMenuEntryId& id)
{
    const auto entry = liveMenuEntry(id);
    const auto device = entry ? deviceOf(*entry) : nullptr;
    if (!device)
        return false;
    m_hooks.connectDevice(device);
    return true;
}

bool DeviceConnections::disconnectMenuEntry(const StatusMenuEntryId& id, bool confirm)
{
    const auto entry = liveMenuEntry(id);
    if (!entry)
        return false;
    if (auto device = deviceOf(*entry))
        return disconnectDevice(device, confirm);
    if (auto volume = volumeOf(*entry))
        return safeRemoveVolume(volume);
    return false;
}

bool DeviceConnections::requestUseMenuEntry(const StatusMenuEntryId& entry)
{
    const auto live = liveMenuEntry(entry);
    const auto device = live ? deviceOf(*live) : nullptr;
    return device && m_hooks.sendRequestUse(device);
}

namespace {

// Names a request by the entries it acts on, so that equal requests join and others do not.
QString entriesText(const QList<DeviceListEntry>& entries)
{
    QStringList names;
    for (const DeviceListEntry& e : entries)
        names.append(DeviceListRules::entryIdentity(e));
    return names.join(QStringLiteral(", "));
}

} // namespace

void DeviceConnections::MainConnect()
{
    // The rows selected when the button was pressed, whenever the connect runs.
    const QList<DeviceListEntry> chosen = selectedLiveEntries();
    m_hooks.requestAction(QStringLiteral("connect %1").arg(entriesText(chosen)), [this, chosen] {
        for (const DeviceListEntry& entry : chosen)
            if (auto device = deviceOf(entry))
                m_hooks.connectDevice(device);
        m_hooks.rebuildStatusMenu();
    });
}

void DeviceConnections::MainDisconnect()
{
    const QList<DeviceListEntry> chosen = selectedLiveEntries();
    m_hooks.requestAction(QStringLiteral("release %1").arg(entriesText(chosen)), [this, chosen] {
        for (const DeviceListEntry& entry : chosen) {
            if (auto device = deviceOf(entry))
                disconnectDevice(device, m_options.DisplayWarningMessage);
            else if (auto volume = volumeOf(entry))
                safeRemoveVolume(volume);
        }
        m_hooks.rebuildStatusMenu();
    });
}

void DeviceConnections::MainRequest()
{
    const int row = m_deviceListTab ? m_deviceListTab->selectedRowIndex() : -1;
    const QList<DeviceListEntry> rows = m_deviceListTab ? m_deviceListTab->entries() : QList<DeviceListEntry>();
    if (row >= 0 && row < rows.size()) {
        const auto live = liveDeviceListEntry(rows.at(row));
        const auto device = live ? deviceOf(*live) : nullptr;
        if (!device && volumeOf(rows.at(row)))
            return;
        if (device && device->connectStatus() == DeviceObject::kStatusConnectedElsewhere) {
            m_hooks.sendRequestUse(device);
            return;
        }
    }
    Alerts::runAlertPanel(m_alertTitle, Strings::localized(QStringLiteral("MESSAGE_MESSAGE31")),
                          Strings::localized(QStringLiteral("BUTTON_OK")), QString(), QString(), m_hooks.mainWindow());
}

void DeviceConnections::doDoubleClickActionOfDeviceList()
{
    if (!m_deviceListTab || m_deviceListTab->entries().isEmpty())
        return;
    const int row = m_deviceListTab->selectedRowIndex();
    const QList<DeviceListEntry> rows = m_deviceListTab->entries();
    const auto live = row >= 0 && row < rows.size() ? liveDeviceListEntry(rows.at(row)) : std::nullopt;
    const QString what = QStringLiteral("double click on %1").arg(live ? DeviceListRules::entryIdentity(*live) : QString());
    m_hooks.requestAction(what, [this, live] {
        if (live) {
            if (auto device = deviceOf(*live)) {
                const uint8_t status = waitIfDeviceStatusIsChecking(*device);
                if (status == DeviceObject::kStatusConnectedHere)
                    disconnectDevice(device, m_options.DisplayWarningMessage);
                else if (status == DeviceObject::kStatusFree)
                    m_hooks.connectDevice(device);
            } else if (auto volume = volumeOf(*live); volume && volume->status() == 1) {
                const QString path = QNCommon::findMountedPath(volume->sharedPath(), volume->serverIpAddressString(),
                                                               volume->serverHostName());
                if (!path.isEmpty() && QFileInfo::exists(path))
                    Workspace::shared().openURL(QUrl::fromLocalFile(path));
            }
        }
        m_hooks.rebuildStatusMenu();
    });
}

// ---------------------------------------------------------------------------------------------
// Safe removal of an appliance share

bool DeviceConnections::safeRemoveVolume(const std::shared_ptr<QNVolumeInfo>& volume)
{
    if (!volume)
        return true;
    if (QWidget* main = m_hooks.mainWindow(); main && !main->isActiveWindow())
        main->activateWindow();
    const QString title = Strings::localized(QStringLiteral("COMMON_TITLE"));
    if (Alerts::runAlertPanel(title, Strings::text(QStringLiteral("Lanbackup"), QStringLiteral("MESSAGE_NAS_DISCONNECT")),
                              Strings::localized(QStringLiteral("BUTTON_YES")),
                              Strings::localized(QStringLiteral("BUTTON_NO")))
        != Alerts::AlertDefaultReturn)
        return true;
    m_hooks.connectWindowOpen(volume->label(), true);
    const bool removed = m_hooks.removeVolumeSafely(*volume);
    m_hooks.connectWindowClose();
    if (!removed) {
        const QString message = Strings::format(
            Strings::text(QStringLiteral("Lanbackup"), QStringLiteral("MESSAGE_NAS_ACCESS")), {volume->label()});
        Alerts::runAlertPanel(title, message, Strings::localized(QStringLiteral("BUTTON_OK")));
    }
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
    m_propertiesWindow = new DevicePropertiesWindow(m_hooks.mainWindow());
    m_propertiesWindow->setWindowFlag(Qt::Window);
    DevicePropertiesWindow::Hooks windowHooks;
    windowHooks.access = [controller](const std::shared_ptr<DeviceObject>& d, const std::function<void(DeviceObject&)>& use) {
        return controller->withLiveDevice(d, use);
    };
    windowHooks.didChange = [this, controller](const std::shared_ptr<DeviceObject>& d) {
        m_hooks.devicePropertiesDidChange(d);
        controller->saveDeviceListToFile();
        m_hooks.redrawDeviceList();
    };
    windowHooks.willOpen = m_hooks.willOpenSubwindow;
    windowHooks.didOpen = m_hooks.didOpenSubwindow;
    windowHooks.didClose = m_hooks.didCloseSubwindow;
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
    hooks.selectedRowIndex = [tab] { return tab->selectedRowSnapshot(); };
    controller->setViewHooks(std::move(hooks));
    m_deviceListTab = tab;
    tab->reloadFromController();
    return tab;
}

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
    m_hooks.requestAction(QStringLiteral("properties of %1").arg(identity), [this, identity] {
        // The rows are copies: the window edits the live device of the same identity.
        std::shared_ptr<DeviceObject> device;
        for (const auto& d : m_hooks.deviceList()->devices())
            if (DeviceListRules::entryIdentity(d) == identity)
                device = d;
        if (!device || !m_hooks.shouldOpenSubwindow())
            return;
        m_propertiesWindow->openPropertiesWindow(device);
        // A device that went as the window was about to show it: nothing holds the flag for it.
        if (!m_propertiesWindow->isOpen())
            m_hooks.didCloseSubwindow(nullptr);
    });
}
