// Connecting and releasing devices: the engines of DeviceConnector with this application's alerts,
// keep-alive jobs and quit rules around them.
#include "Controller.h"

#include "Alerts.h"
#include "Clock.h"
#include "Configuration.h"
#include "ConnectWindows.h"
#include "DeviceListController.h"
#include "DeviceListRules.h"
#include "DeviceListTab.h"
#include "Log.h"
#include "QNCommon.h"
#include "QNVolumeInfo.h"
#include "VirtualDrive.h"
#include "Workspace.h"
#include "DeviceObject.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "QNKRNXLibrary.h"
#include "QNUserAPI.h"
#include "Strings.h"

#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace {

// The release of the devices held here at quit, all together, and the longest pause it makes
// after an interface.
constexpr int kReleaseBudgetMs = 6000;
// Caps each single pause, while kReleaseBudgetMs bounds the whole release. An engine that asks for
// 2000 ms gets 500, and one that asks for 200 still gets 200.
constexpr int kQuitReleasePauseMs = 500;

// A reload is deciding the device's status: wait for it (0.5 s polls, a minute at most) before
// using it. The callers hold the busy flag, so no reload runs meanwhile in practice; the main
// thread waits in its event loop all the same.
uint8_t waitIfDeviceStatusIsChecking(const DeviceObject& device)
{
    // The result of the wait is dropped. If the minute runs out with kOptionNotSeen still set, the
    // callers go on with the status as it stands then.
    MainThread::wait([&device] { return !(device.optionStatus() & DeviceObject::kOptionNotSeen); }, 500, 60000);
    return device.connectStatus();
}

} // namespace

// A backend set here before the first use takes the place of the library one, because
// deviceConnectBackend() builds its own only while the pointer is empty.
void Controller::setDeviceConnectBackend(std::unique_ptr<DeviceConnectBackend> backend)
{
    m_deviceConnectBackend = std::move(backend);
}

// Builds the backend on first use and returns null as long as the driver library or the user API
// is not there. Callers must check the result; a later call tries again.
DeviceConnectBackend* Controller::deviceConnectBackend()
{
    if (!m_deviceConnectBackend && m_qnkrnxLib && UserAPI) {
        auto backend = std::make_unique<LibraryConnectBackend>(*m_qnkrnxLib, *UserAPI);
        // Only the person at this computer may release a device that a program may still use.
        backend->setUnknownUsageAnswer([](const DeviceObject& device) {
            // Off the main thread the left side is false, so no panel opens and the answer is no:
            // the device is not released on unknown usage.
            return MainThread::isMainThread()
                && Alerts::runAlertPanel(alertTitle(),
                                         Strings::format(Strings::localized(QStringLiteral("MESSAGE_USE_UNKNOWN")),
                                                         {device.displayName()}),
                                         Strings::localized(QStringLiteral("BUTTON_RELEASE")),
                                         Strings::localized(QStringLiteral("BUTTON_CANCEL")))
                == Alerts::AlertDefaultReturn;
        });
        m_deviceConnectBackend = std::move(backend);
    }
    // Checked at every call and not just at creation, since the device list may appear after the
    // backend does. A lock that is already set is left alone.
    if (DeviceListController* list = deviceListData(); list && m_deviceConnectBackend && !m_deviceConnectBackend->deviceLock())
        m_deviceConnectBackend->setDeviceLock(&list->deviceLock());
    return m_deviceConnectBackend.get();
}

void Controller::showDeviceAlert(const QString& key, const QString& displayName)
{
    const QString message = Strings::format(Strings::localized(key), {displayName});
    // The finished text is captured by value, so a posted alert needs neither the device nor this
    // controller when it runs later.
    auto show = [message] {
        Alerts::runAlertPanel(alertTitle(), message, Strings::localized(QStringLiteral("BUTTON_OK")));
    };
    // The refresh thread never waits for the user.
    if (MainThread::isMainThread())
        show();
    else
        MainThread::post(show);
}

// Connects only a device that is free once its status is settled; for any other status it does
// nothing. Success is not reported, and a failure shows its alert from connectDeviceEx.
void Controller::connectDevice(const std::shared_ptr<DeviceObject>& device)
{
    if (device && waitIfDeviceStatusIsChecking(*device) == DeviceObject::kStatusFree)
        connectDeviceEx(device, true, true);
}

void Controller::waitForEngine(int64_t ms)
{
    // A test's clock keeps its own time.
    if (!MainThread::isMainThread() || &Clock::current() != &Clock::system()) {
        Clock::current().sleepMs(ms);
        return;
    }
    // The windows keep drawing while the main thread waits.
    const int64_t end = Clock::current().monotonicMs() + Clock::scaled(ms);
    // Polled every 20 ms, so the pause can run slightly over the time asked for. An unwind that
    // begins meanwhile ends it early, which the time limit in releaseDevicesAtQuit relies on.
    MainThread::wait([end] { return Clock::current().monotonicMs() >= end; }, 20);
}

void Controller::afterEngine()
{
    if (!hasMainWindowAChildWindow(false))
        if (DeviceListController* list = deviceListData())
            list->updateActionButtonEnabled();
    redrawDeviceListView();
}

// Returns true when this computer holds the device at the end, including when it already did.
// Unlike connectDevice it does not insist on a free device; the connector decides what comes of
// the others.
bool Controller::connectDeviceEx(const std::shared_ptr<DeviceObject>& device, bool openWindow, bool launchApp)
{
    DeviceConnectBackend* backend = device ? deviceConnectBackend() : nullptr;
    if (!backend)
        return false;
    waitIfDeviceStatusIsChecking(*device);
    DeviceConnector connector(*backend);
    connector.setWaiter(&Controller::waitForEngine);
    // Gives the connector a place to leave what a failed connect took and could not give back.
    // retryPendingReleases and the quit empty that list later.
    connector.setPendingReleases(&m_pendingReleases);
    // Both the list and the driver must agree before the connect is skipped. A device marked as
    // held here for which the driver reports something other than 2 goes through the connect
    // again. On this early return no window opens and no program starts.
    if (device->connectStatus() == DeviceObject::kStatusConnectedHere
        && backend->driverConnectInfo(*device) == 2)
        return true;
    if (openWindow)
        connectWindowOpen(device->displayName(), false);
    const bool done = connector.connectDevice(*device) == DeviceConnector::Outcome::Done;
    if (openWindow)
        connectWindowClose();
    // Runs after the progress window was told to close, since the buttons are not updated while
    // the main window has a child window. It runs for a failed connect too, so that the list shows
    // the resulting status.
    afterEngine();
    if (!done) {
        showDeviceAlert(QStringLiteral("MESSAGE_MESSAGE18"), device->displayName());
        return false;
    }
    if (launchApp && device->autoApplicationLaunch()) {
        // The refresh thread's connects start the program from the main thread.
        if (MainThread::isMainThread())
            launchApplication(device);
        else
            MainThread::post([this, device] { launchApplication(device); });
    }
    vdDeviceConnected(device);
    // Added only after a successful connect. The releases in disconnectDevice and
    // releaseDevicesAtQuit take the job away again with the same address and device.
    if (device->needKeepAliveProcess())
        addQkaDevice(device->serverIpAddress(), *device);
    return true;
}

// Returns true only when the device was really released. A user who says no gets false without an
// alert; a release that fails gets false with one.
bool Controller::disconnectDevice(const std::shared_ptr<DeviceObject>& device, bool confirm)
{
    DeviceConnectBackend* backend = device ? deviceConnectBackend() : nullptr;
    if (!backend)
        return false;
    waitIfDeviceStatusIsChecking(*device);
    // Whichever form is chosen, it opens the progress window exactly when it returns true. The
    // code below counts on this to know whether there is a window to close.
    std::function<bool()> ask;
    // The refresh thread never asks.
    if (confirm && MainThread::isMainThread()) {
        ask = [this, name = device->displayName()] {
            if (!OpenMessageWindow(Strings::format(Strings::localized(QStringLiteral("MESSAGE_MESSAGE02")), {name})))
                return false;
            // The progress window shows from here on, as the release starts.
            connectWindowOpen(name, true);
            return true;
        };
    } else {
        ask = [this, name = device->displayName()] {
            connectWindowOpen(name, true);
            return true;
        };
    }
    DeviceConnector connector(*backend);
    connector.setWaiter(&Controller::waitForEngine);
    bool windowOpened = false;
    // The assignment inside the callback keeps the answer. If the connector returns without
    // calling it, windowOpened stays false, and neither the window nor the list display is
    // touched.
    const auto outcome = connector.disconnectDevice(*device, [&] { return (windowOpened = ask()); });
    if (windowOpened)
        connectWindowClose();
    if (outcome == DeviceConnector::Outcome::Declined)
        return false;
    if (windowOpened)
        afterEngine();
    vdDeviceDisconnected(device);
    if (outcome == DeviceConnector::Outcome::Done) {
        // The keep-alive job goes only once the release is done, so a device that stays held after
        // a failure keeps its job.
        removeQkaDevice(device->serverIpAddress(), *device);
        return true;
    }
    showDeviceAlert(QStringLiteral("MESSAGE_MESSAGE19"), device->displayName());
    return false;
}

// Looks at the status stored in the list and asks neither the driver nor the appliance, so it
// answers at once. The quit question depends on it.
bool Controller::hasDeviceHeldByThisMac()
{
    const DeviceListController* list = deviceListData();
    if (!list)
        return false;
    for (const std::shared_ptr<DeviceObject>& device : list->devices()) {
        if (device && device->connectStatus() == DeviceObject::kStatusConnectedHere)
            return true;
    }
    return false;
}

// Returns the display names of what is still held, each named once for the pending entries. The
// list is also empty when there is no backend to release with. It asks the user nothing about the
// devices it releases from the list and opens no progress window.
QStringList Controller::releaseDevicesAtQuit()
{
    m_desktopItems->removeAll();
    QStringList held;
    const DeviceListController* list = deviceListData();
    DeviceConnectBackend* backend = deviceConnectBackend();
    if (!backend)
        return held;
    // Bounded: at the end of the budget every wait of the release leaves, and what is not
    // released by then stays held (and is said).
    QTimer cut;
    cut.setSingleShot(true);
    // The timer can fire only while this thread runs an event loop, which it does inside the waits
    // of the release. beginUnwind then makes those waits return, so the remaining steps run
    // through without pausing.
    QObject::connect(&cut, &QTimer::timeout, [] { MainThread::beginUnwind(); });
    // Real time: the user's wait does not shrink with a test's time scale.
    cut.start(kReleaseBudgetMs);
    DeviceConnector connector(*backend);
    // Goes through waitForEngine, so the main thread keeps handling events during each pause and
    // the timer above gets its chance to fire.
    connector.setWaiter([](int64_t ms) { waitForEngine(std::min<int64_t>(ms, kQuitReleasePauseMs)); });
    if (list) {
        for (const std::shared_ptr<DeviceObject>& device : list->devices()) {
            if (!device)
                continue;
            // Missing from the last list (its appliance fell silent for a while) while the driver
            // still has it: the appliance is asked again who holds it.
            if (device->connectStatus() == DeviceObject::kStatusMissing && backend->driverConnectInfo(*device) != 0) {
                // Only the answer kInfoPartlyMine turns the device back into one held here, which
                // lets it pass the status check below and be released. With any other answer it
                // stays missing and is skipped.
                const int holders = connector.getServerConnectInfoEx(*device);
                if (holders == DeviceConnector::kInfoPartlyMine)
                    device->setConnectStatus(DeviceObject::kStatusConnectedHere);
            }
            if (device->connectStatus() != DeviceObject::kStatusConnectedHere)
                continue;
            if (connector.disconnectDevice(*device) == DeviceConnector::Outcome::Done)
                removeQkaDevice(device->serverIpAddress(), *device);
            else
                held.append(device->displayName());
        }
    }
    // What failed connects were given and could not give back.
    connector.releasePending(m_pendingReleases.takeAll(), m_pendingReleases);
    // The first takeAll handed everything to releasePending, which gets the same list to put
    // failures back into. What is found now is therefore what could not be released. A device
    // already named by the loop above is not named twice.
    for (const PendingReleases::Entry& e : m_pendingReleases.takeAll())
        if (!held.contains(e.device.displayName()))
            held.append(e.device.displayName());
    // A single-shot timer that is no longer active has fired, so beginUnwind was called and needs
    // its endUnwind. This must be tested before stop(), after which the timer is inactive in
    // either case.
    if (!cut.isActive())
        MainThread::endUnwind();
    cut.stop();
    return held;
}

// Tries again only the entries whose appliance address the callback accepts; the others stay in
// the list for a later call.
void Controller::retryPendingReleases(const std::function<bool(uint32_t address)>& answered)
{
    if (m_pendingReleases.isEmpty())
        return;
    const QList<PendingReleases::Entry> due = m_pendingReleases.takeAnswered(answered);
    DeviceConnectBackend* backend = due.isEmpty() ? nullptr : deviceConnectBackend();
    if (!backend) {
        // takeAnswered has already removed these entries. Without a backend they are put back, or
        // the device would be forgotten while still held. When nothing was due, the loop has
        // nothing to do.
        for (const PendingReleases::Entry& e : due)
            m_pendingReleases.add(e.device, e.portName);
        return;
    }
    // The pending list is passed along so that an entry that fails once more can return to it and
    // wait for the next call.
    DeviceConnector(*backend).releasePending(due, m_pendingReleases);
}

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
        // Each byte becomes two lowercase hex digits without separators: the bytes 0, 10, 255 give
        // "000aff". Without an address the field stays empty and the share name alone tells the
        // entry apart.
        if (const auto mac = v->serverEthAddress())
            for (uint8_t b : *mac)
                id.applianceMac += QString::asprintf("%02x", b);
        id.location = v->sharedPath();
    }
    return id;
}

} // namespace

// Returns nothing when the entry has left the list since the window copied it, so every caller
// must handle an empty result.
std::optional<DeviceListEntry> Controller::liveDeviceListEntry(const DeviceListEntry& entry) const
{
    const DeviceListController* list = deviceListData();
    if (!list)
        return std::nullopt;
    // The window shows copies; the engines work on the live objects of the same identity.
    const QString identity = DeviceListRules::entryIdentity(entry);
    for (const DeviceListEntry& live : list->deviceArray())
        if (DeviceListRules::entryIdentity(live) == identity)
            return live;
    return std::nullopt;
}

// Rebuilds the identity of each list entry and compares. The menu keeps only identities, so an
// entry clicked after the list changed is either found anew or refused.
std::optional<DeviceListEntry> Controller::liveMenuEntry(const StatusMenuEntryId& id) const
{
    if (const DeviceListController* list = deviceListData())
        for (const DeviceListEntry& live : list->deviceArray())
            if (menuEntryId(live) == id)
                return live;
    return std::nullopt;
}

QList<DeviceListEntry> Controller::selectedLiveEntries() const
{
    QList<DeviceListEntry> result;
    if (!m_deviceListTab)
        return result;
    // Selected rows that no longer have a live counterpart are dropped silently; the rest keep the
    // order of the selection.
    for (const DeviceListEntry& entry : m_deviceListTab->selectedDevices())
        if (auto live = liveDeviceListEntry(entry))
            result.append(*live);
    return result;
}

QList<StatusMenuEntry> Controller::statusMenuEntries()
{
    QList<StatusMenuEntry> entries;
    const DeviceListController* list = deviceListData();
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

// True means that the entry was found and is a device, not that the connect succeeded. Shares and
// vanished entries give false.
bool Controller::connectMenuEntry(const StatusMenuEntryId& id)
{
    const auto entry = liveMenuEntry(id);
    const auto device = entry ? deviceOf(*entry) : nullptr;
    if (!device)
        return false;
    connectDevice(device);
    return true;
}

// The confirm argument matters for devices only, as safeRemoveVolume always puts its own question
// for a share.
bool Controller::disconnectMenuEntry(const StatusMenuEntryId& id, bool confirm)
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

void Controller::MainConnect()
{
    // The rows selected when the button was pressed, whenever the connect runs.
    const QList<DeviceListEntry> chosen = selectedLiveEntries();
    // The request may run later than the press. connectDevice looks at the status again at that
    // time, so a device that is no longer free is passed over.
    requestAction(QStringLiteral("connect %1").arg(entriesText(chosen)), [this, chosen] {
        for (const DeviceListEntry& entry : chosen)
            if (auto device = deviceOf(entry))
                connectDevice(device);
        rebuildStatusMenu();
    });
}

void Controller::MainDisconnect()
{
    const QList<DeviceListEntry> chosen = selectedLiveEntries();
    requestAction(QStringLiteral("release %1").arg(entriesText(chosen)), [this, chosen] {
        for (const DeviceListEntry& entry : chosen) {
            // The option is read for each device as its turn comes. If the user ticks "don't ask
            // again" at the first of three devices, the other two are released without a question.
            if (auto device = deviceOf(entry))
                disconnectDevice(device, m_optionState.DisplayWarningMessage);
            else if (auto volume = volumeOf(entry))
                safeRemoveVolume(volume);
        }
        rebuildStatusMenu();
    });
}

void Controller::MainRequest()
{
    const int row = m_deviceListTab ? m_deviceListTab->selectedRowIndex() : -1;
    const QList<DeviceListEntry> rows = m_deviceListTab ? m_deviceListTab->entries() : QList<DeviceListEntry>();
    if (row >= 0 && row < rows.size()) {
        const auto live = liveDeviceListEntry(rows.at(row));
        const auto device = live ? deviceOf(*live) : nullptr;
        // A share's row ends here without a message. The shown row is tested, not the live entry,
        // so this also holds for a share that has just left the list.
        if (!device && volumeOf(rows.at(row)))
            return;
        // Only a device that another computer holds can be asked for. No selection, a vanished
        // entry and every other status fall through to the alert below.
        if (device && device->connectStatus() == DeviceObject::kStatusConnectedElsewhere) {
            sendRequestUse(device);
            return;
        }
    }
    Alerts::runAlertPanel(alertTitle(), Strings::localized(QStringLiteral("MESSAGE_MESSAGE31")),
                          Strings::localized(QStringLiteral("BUTTON_OK")), QString(), QString(), m_mainWindow);
}

void Controller::doDoubleClickActionOfDeviceList()
{
    if (!m_deviceListTab || m_deviceListTab->entries().isEmpty())
        return;
    const int row = m_deviceListTab->selectedRowIndex();
    const QList<DeviceListEntry> rows = m_deviceListTab->entries();
    // The row is checked against the list first, since without a selection it can lie outside it.
    // The entry is looked up now, so a selection that changes before the request runs does not
    // alter its target.
    const auto live = row >= 0 && row < rows.size() ? liveDeviceListEntry(rows.at(row)) : std::nullopt;
    const QString what = QStringLiteral("double click on %1").arg(live ? DeviceListRules::entryIdentity(*live) : QString());
    requestAction(what, [this, live] {
        if (live) {
            if (auto device = deviceOf(*live)) {
                // Works as a toggle on the settled status: held here releases, free connects, and
                // anything else is left as it is.
                const uint8_t status = waitIfDeviceStatusIsChecking(*device);
                if (status == DeviceObject::kStatusConnectedHere)
                    disconnectDevice(device, m_optionState.DisplayWarningMessage);
                else if (status == DeviceObject::kStatusFree)
                    connectDevice(device);
            } else if (auto volume = volumeOf(*live); volume && volume->status() == 1) {
                const QString path = QNCommon::findMountedPath(volume->sharedPath(), volume->serverIpAddressString(),
                                                               volume->serverHostName());
                // The folder is opened only if the share is mounted and its path still exists;
                // otherwise the double click does nothing visible.
                if (!path.isEmpty() && QFileInfo::exists(path))
                    Workspace::shared().openURL(QUrl::fromLocalFile(path));
            }
        }
        rebuildStatusMenu();
    });
}

void Controller::deviceListEnterKeyDown(const Notification&)
{
    Log::write(QStringLiteral("enter key down"));
    doDoubleClickActionOfDeviceList();
}

// ---------------------------------------------------------------------------------------------
// Safe removal of an appliance share

bool Controller::safeRemoveVolume(const std::shared_ptr<QNVolumeInfo>& volume)
{
    if (!volume)
        return true;
    if (m_mainWindow && !m_mainWindow->isActiveWindow())
        m_mainWindow->activateWindow();
    const QString title = Strings::localized(QStringLiteral("COMMON_TITLE"));
    if (Alerts::runAlertPanel(title, Strings::text(QStringLiteral("Lanbackup"), QStringLiteral("MESSAGE_NAS_DISCONNECT")),
                              Strings::localized(QStringLiteral("BUTTON_YES")),
                              Strings::localized(QStringLiteral("BUTTON_NO")))
        != Alerts::AlertDefaultReturn)
        return true;
    connectWindowOpen(volume->label(), true);
    const bool removed = removeVolumeSafely(*volume);
    connectWindowClose();
    if (!removed) {
        const QString message = Strings::format(
            Strings::text(QStringLiteral("Lanbackup"), QStringLiteral("MESSAGE_NAS_ACCESS")), {volume->label()});
        Alerts::runAlertPanel(title, message, Strings::localized(QStringLiteral("BUTTON_OK")));
    }
    // True on every path, whether the user declined, the removal failed or it worked. It says that
    // the entry was dealt with, not that the share is gone.
    return true;
}


// ---------------------------------------------------------------------------------------------
// Windows

void Controller::connectWindowOpen(const QString& name, bool disconnect)
{
    // Windows belong to the main thread, so a worker's call posts itself there with copies of its
    // arguments and returns before the window shows.
    if (!MainThread::isMainThread()) {
        MainThread::post([this, name, disconnect] { connectWindowOpen(name, disconnect); });
        return;
    }
    if (!m_mainWindow)
        return;
    // Created at the first use and then kept, so later connects and releases reuse the same window
    // with a new text.
    if (!m_connectWindow)
        m_connectWindow = new ConnectWindow(m_mainWindow);
    const QString key = disconnect ? QStringLiteral("LABEL_DISCONNECT") : QStringLiteral("LABEL_CONNECT");
    const QString text = QStringLiteral("%1 %2").arg(Strings::format(Strings::localized(key), {name}),
                                                      Strings::localized(QStringLiteral("LABEL_WAIT")));
    m_mainWindow->addChildWindow(m_connectWindow);
    m_connectWindow->openWithText(text);
}

void Controller::connectWindowClose()
{
    if (!MainThread::isMainThread()) {
        MainThread::post([this] { connectWindowClose(); });
        return;
    }
    if (!m_connectWindow)
        return;
    m_connectWindow->closeWindow();
    if (m_mainWindow)
        m_mainWindow->removeChildWindow(m_connectWindow);
}

// Without a main window there is nowhere to ask, and the answer counts as no: disconnectDevice
// then ends as declined.
bool Controller::OpenMessageWindow(const QString& message)
{
    if (!m_mainWindow)
        return false;
    if (!m_confirmWindow)
        m_confirmWindow = new MessageWindow(m_mainWindow);
    m_mainWindow->addChildWindow(m_confirmWindow);
    const bool yes = m_confirmWindow->ask(message);
    // Detached before returning, because on a yes the caller attaches the progress window to the
    // main window next.
    m_mainWindow->removeChildWindow(m_confirmWindow);
    // Honoured whichever button was pressed, so a user who answers no can still turn the question
    // off. The option changes at once for this run, and the configuration keeps it for later ones.
    if (m_confirmWindow->dontAskAgain()) {
        m_optionState.DisplayWarningMessage = 0;
        // Only an existing configuration file is rewritten.
        Configuration::updateConfiguration({{QStringLiteral("Hide Disconnect Message"), 0}});
    }
    return yes;
}

// ---------------------------------------------------------------------------------------------
// The program a device names

bool Controller::launchApplication(const std::shared_ptr<DeviceObject>& device)
{
    // One name for the running check, the launch and the end: the stored program's file name.
    const QString name = QFileInfo(device->autoApplicationLaunchPath()).fileName();
    if (name.isEmpty())
        return false;
    Workspace& workspace = Workspace::shared();
    // A program that was already running is not watched for this device, so its end will not
    // release the device.
    if (workspace.isApplicationRunning(name)) {
        Log::write(QStringLiteral("Application want to launch is already launched"));
        return false;
    }
    if (!workspace.launchApplicationByName(name))
        return false;
    // The device is noted once however often its program is launched, and only if it asks to be
    // released when the program ends.
    if (device->autoDisconnectWhenAppTerminate() && !m_watchedDevices.contains(device))
        m_watchedDevices.append(device);
    return true;
}

void Controller::observeApplicationTerminated()
{
    // The handler is registered with Workspace and may be called after this controller is gone;
    // the guarded pointer is then null and the call does nothing.
    QPointer<Controller> self(this);
    Workspace::setApplicationTerminatedHandler([self](const QString& name) {
        if (self)
            self->applicationDidTerminate(name);
    });
}

void Controller::applicationDidTerminate(const QString& name)
{
    // Loops over a copy, since removeAll below changes m_watchedDevices during the loop.
    const QList<std::shared_ptr<DeviceObject>> watched = m_watchedDevices;
    for (const std::shared_ptr<DeviceObject>& device : watched) {
        if (QFileInfo(device->autoApplicationLaunchPath()).fileName() != name)
            continue;
        // Removed before the checks that follow, so one launch leads to one release at most, and a
        // device that is passed over is not watched any longer.
        m_watchedDevices.removeAll(device);
        const DeviceListController* list = deviceListData();
        // A device that has left the list, or that carries the mark
        // kOptionConnectedByPrintWatcher, is not released when its program ends.
        if (!list || !list->containsDevice(device)
            || (device->optionStatus() & DeviceObject::kOptionConnectedByPrintWatcher))
            continue;
        // After any pass that runs now: the release holds the busy flag like every other.
        m_ConnectFunctionRunning.request(BusyFlag::Kind::Event, QStringLiteral("release %1 as %2 ended").arg(device->displayName(), name),
                                         [this, device] { disconnectDevice(device, false); });
    }
}
