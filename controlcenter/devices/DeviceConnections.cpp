// Connecting and releasing devices: the engines of DeviceConnector with this application's alerts,
// keep-alive jobs, windows and quit rules around them.
#include "DeviceConnections.h"

#include "Alerts.h"
#include "BusyFlag.h"
#include "Clock.h"
#include "Configuration.h"
#include "ConnectWindows.h"
#include "DeviceListController.h"
#include "DeviceObject.h"
#include "Log.h"
#include "MainThread.h"
#include "OptionState.h"
#include "PrintJobWatcher.h"
#include "QNCommon.h"
#include "Strings.h"
#include "SubwindowHost.h"
#include "Workspace.h"

#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace {

// The release of the devices held here at quit, all together, and the longest pause it makes
// after an interface.
constexpr int kReleaseBudgetMs = 6000;
constexpr int kQuitReleasePauseMs = 500;

} // namespace

DeviceConnections::DeviceConnections(BusyFlag& busyFlag, OptionState& options, QString alertTitle,
                                     SubwindowHost& windows, Application& application, QObject* parent)
    : QObject(parent), m_busyFlag(busyFlag), m_options(options), m_alertTitle(std::move(alertTitle)),
      m_windows(windows), m_app(application)
{
}

DeviceConnections::~DeviceConnections() = default;

// A reload is deciding the device's status: wait for it (0.5 s polls, a minute at most) before
// using it. The callers hold the busy flag, so no reload runs meanwhile in practice; the main
// thread waits in its event loop all the same.
uint8_t DeviceConnections::waitIfDeviceStatusIsChecking(const DeviceObject& device)
{
    MainThread::wait([&device] { return !(device.optionStatus() & DeviceObject::kOptionNotSeen); }, 500, 60000);
    return device.connectStatus();
}

void DeviceConnections::setConnectBackend(std::unique_ptr<DeviceConnectBackend> backend)
{
    m_connectBackend = std::move(backend);
}

DeviceConnectBackend* DeviceConnections::connectBackend()
{
    QNKRNXLibrary* library = m_app.library();
    QNUserAPI* userAPI = m_app.userAPI();
    // Without the driver the backend still releases the appliance's side of a device.
    if (!m_connectBackend && library) {
        auto backend = std::make_unique<LibraryConnectBackend>(*library, userAPI);
        // Only the person at this computer may release a device that a program may still use.
        backend->setUnknownUsageAnswer([title = m_alertTitle](const DeviceObject& device) {
            return MainThread::isMainThread()
                && Alerts::runAlertPanel(title,
                                         Strings::format(Strings::localized(QStringLiteral("MESSAGE_USE_UNKNOWN")),
                                                         {device.displayName()}),
                                         Strings::localized(QStringLiteral("BUTTON_RELEASE")),
                                         Strings::localized(QStringLiteral("BUTTON_CANCEL")))
                == Alerts::AlertDefaultReturn;
        });
        m_connectBackend = std::move(backend);
    }
    if (DeviceListController* list = m_app.deviceList(); list && m_connectBackend && !m_connectBackend->deviceLock())
        m_connectBackend->setDeviceLock(&list->deviceLock());
    return m_connectBackend.get();
}

void DeviceConnections::redrawDeviceList()
{
    if (m_deviceListTab)
        m_deviceListTab->redrawDeviceListView();
}

void DeviceConnections::showDeviceAlert(const QString& key, const QString& displayName)
{
    const QString message = Strings::format(Strings::localized(key), {displayName});
    auto show = [title = m_alertTitle, message] {
        Alerts::runAlertPanel(title, message, Strings::localized(QStringLiteral("BUTTON_OK")));
    };
    // The refresh thread never waits for the user.
    if (MainThread::isMainThread())
        show();
    else
        MainThread::post(show);
}

bool DeviceConnections::refuseConnectWithoutDriver(const std::shared_ptr<DeviceObject>& device, bool tell)
{
    // A test's backend stands in for the driver as well.
    if (!device || m_app.userAPI() || (m_connectBackend && !dynamic_cast<LibraryConnectBackend*>(m_connectBackend.get())))
        return false;
    // Said only to the user who asked: a pass's automatic connects fail without a word.
    if (tell && MainThread::isMainThread())
        showDeviceAlert(QStringLiteral("DRIVER_MISSING_CONNECT"), device->displayName());
    return true;
}

void DeviceConnections::connectDevice(const std::shared_ptr<DeviceObject>& device)
{
    if (device && waitIfDeviceStatusIsChecking(*device) == DeviceObject::kStatusFree)
        connectDeviceEx(device, true, true);
}

void DeviceConnections::waitForEngine(int64_t ms, const ZTLStop* stop)
{
    // A test's clock keeps its own time.
    if (&Clock::current() != &Clock::system()) {
        Clock::current().sleepMs(ms);
        return;
    }
    const int64_t end = Clock::current().monotonicMs() + Clock::scaled(ms);
    const auto over = [end, stop] { return Clock::current().monotonicMs() >= end || (stop && stop->requested()); };
    if (!MainThread::isMainThread()) {
        if (!stop) {
            Clock::current().sleepMs(ms);
            return;
        }
        while (!over())
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::clamp<int64_t>(end - Clock::current().monotonicMs(), 1, 20)));
        return;
    }
    // The windows keep drawing while the main thread waits.
    MainThread::wait(over, 20);
}

void DeviceConnections::cancelConnect()
{
    if (!m_connectRunning.load())
        return;
    Log::write(QStringLiteral("The connect was cancelled by the user"));
    m_connectCancelled.store(true);
    m_connectStop.request();
}

void DeviceConnections::afterEngine()
{
    if (!m_windows.hasChildWindowForWorkers(false))
        if (DeviceListController* list = m_app.deviceList())
            list->updateActionButtonEnabled();
    redrawDeviceList();
}

bool DeviceConnections::connectDeviceEx(const std::shared_ptr<DeviceObject>& device, bool openWindow, bool launchApp)
{
    if (refuseConnectWithoutDriver(device, false))
        return false;
    DeviceConnectBackend* backend = device ? connectBackend() : nullptr;
    if (!backend)
        return false;
    waitIfDeviceStatusIsChecking(*device);
    DeviceConnector connector(*backend);
    connector.setWaiter([this](int64_t ms) { waitForEngine(ms, &m_connectStop); });
    connector.setPendingReleases(&m_pendingReleases);
    if (device->connectStatus() == DeviceObject::kStatusConnectedHere
        && backend->driverConnectInfo(*device) == 2)
        return true;
    // The progress window's Cancel ends the connect's exchanges and waits at once; what the
    // appliance had given it is then released, with the stop lifted.
    m_connectStop.reset();
    m_connectCancelled.store(false);
    connector.setCancel([this] { return m_connectCancelled.load(); },
                        [this, name = device->displayName()] {
                            // The giving back runs to its end: a Cancel now changes nothing.
                            m_connectRunning.store(false);
                            m_connectStop.reset();
                            if (m_connectCancelled.load())
                                connectWindowOpen(name, true);
                        });
    m_connectRunning.store(true);
    if (openWindow)
        connectWindowOpen(device->displayName(), false);
    DeviceConnector::Outcome outcome;
    {
        ZTLStop::Scope stopScope(&m_connectStop);
        outcome = connector.connectDevice(*device);
    }
    m_connectRunning.store(false);
    m_connectStop.reset();
    if (outcome == DeviceConnector::Outcome::Cancelled)
        getServerConnectInfoAfterCancel(connector, *device);
    const bool done = outcome == DeviceConnector::Outcome::Done;
    noteLocalChange();
    if (openWindow || outcome == DeviceConnector::Outcome::Cancelled)
        connectWindowClose();
    afterEngine();
    if (outcome == DeviceConnector::Outcome::Cancelled)
        return false;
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
    m_app.deviceConnected(device);
    if (device->needKeepAliveProcess())
        m_app.addKeepAlive(device->serverIpAddress(), *device);
    return true;
}

bool DeviceConnections::disconnectDevice(const std::shared_ptr<DeviceObject>& device, bool confirm)
{
    DeviceConnectBackend* backend = device ? connectBackend() : nullptr;
    if (!backend)
        return false;
    waitIfDeviceStatusIsChecking(*device);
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
    connector.setWaiter([](int64_t ms) { waitForEngine(ms, nullptr); });
    bool windowOpened = false;
    const auto outcome = connector.disconnectDevice(*device, [&] { return (windowOpened = ask()); });
    noteLocalChange();
    if (windowOpened)
        connectWindowClose();
    if (outcome == DeviceConnector::Outcome::Declined)
        return false;
    if (windowOpened)
        afterEngine();
    m_app.deviceDisconnected(device);
    if (outcome == DeviceConnector::Outcome::Done) {
        m_app.removeKeepAlive(device->serverIpAddress(), *device);
        return true;
    }
    showDeviceAlert(QStringLiteral("MESSAGE_MESSAGE19"), device->displayName());
    return false;
}

void DeviceConnections::getServerConnectInfoAfterCancel(DeviceConnector& connector, DeviceObject& device)
{
    // The row shows what the appliance says now (free again, or still held when it did not answer).
    if (connector.getServerConnectInfoEx(device) == DeviceConnector::kInfoUnknown)
        Log::write(QStringLiteral("%1: its appliance did not answer after the cancelled connect").arg(device.displayName()));
}

void DeviceConnections::noteLocalChange()
{
    if (DeviceListController* list = m_app.deviceList())
        list->noteLocalChange();
}

void DeviceConnections::closeDriverRecordOf(const std::shared_ptr<DeviceObject>& device)
{
    // The engines' backend belongs to the main thread.
    if (!MainThread::isMainThread()) {
        MainThread::post([self = QPointer<DeviceConnections>(this), device] {
            if (self)
                self->closeDriverRecordOf(device);
        });
        return;
    }
    DeviceConnectBackend* backend = device ? connectBackend() : nullptr;
    if (!backend || backend->driverConnectInfo(*device) == 0)
        return;
    Log::write(QStringLiteral("%1 is gone from its appliance: its driver record is closed").arg(device->displayName()));
    backend->closeDriverRecord(*device);
    m_app.removeKeepAlive(device->serverIpAddress(), *device);
}

bool DeviceConnections::hasDeviceHeldByThisMac() const
{
    const DeviceListController* list = m_app.deviceList();
    if (!list)
        return false;
    for (const std::shared_ptr<DeviceObject>& device : list->devices()) {
        if (device && device->connectStatus() == DeviceObject::kStatusConnectedHere)
            return true;
    }
    return false;
}

QStringList DeviceConnections::releaseDevicesAtQuit()
{
    m_app.removeDesktopItems();
    DeviceConnectBackend* backend = connectBackend();
    if (!backend)
        return {};
    // Bounded: at the end of the budget every wait of the release leaves, and what is not
    // released by then stays held (and is said).
    QTimer cut;
    cut.setSingleShot(true);
    QObject::connect(&cut, &QTimer::timeout, [] { MainThread::beginUnwind(); });
    // Real time: the user's wait does not shrink with a test's time scale.
    cut.start(kReleaseBudgetMs);
    DeviceConnector connector(*backend);
    connector.setWaiter([this](int64_t ms) { waitForEngine(std::min<int64_t>(ms, kQuitReleasePauseMs), &m_releaseStop); });
    const QStringList held = releaseHeld(connector, *backend);
    if (!cut.isActive())
        MainThread::endUnwind();
    cut.stop();
    return held;
}

DeviceConnections::HeldResult DeviceConnections::releaseOne(DeviceConnector& connector, DeviceConnectBackend& backend,
                                                            const std::shared_ptr<DeviceObject>& device)
{
    HeldResult result;
    // Missing from the last list (its appliance fell silent for a while) while the driver still
    // has it: the appliance is asked again who holds it.
    if (device->connectStatus() == DeviceObject::kStatusMissing && backend.driverConnectInfo(*device) != 0) {
        const int holders = connector.getServerConnectInfoEx(*device);
        if (holders == DeviceConnector::kInfoPartlyMine || holders == DeviceConnector::kInfoMine) {
            // Other threads copy the device meanwhile.
            std::unique_lock<std::mutex> lock;
            if (backend.deviceLock())
                lock = std::unique_lock<std::mutex>(*backend.deviceLock());
            device->setConnectStatus(DeviceObject::kStatusConnectedHere);
        } else {
            // Gone from its appliance (or the appliance holds none of it for us): only this
            // computer's driver still has it.
            backend.closeDriverRecord(*device);
            m_app.removeKeepAlive(device->serverIpAddress(), *device);
            return result;
        }
    }
    if (device->connectStatus() != DeviceObject::kStatusConnectedHere)
        return result;
    const DeviceConnector::Outcome outcome = connector.disconnectDevice(*device);
    if (outcome == DeviceConnector::Outcome::Done) {
        m_app.removeKeepAlive(device->serverIpAddress(), *device);
        return result;
    }
    using Failure = DeviceConnector::Failure;
    if (outcome == DeviceConnector::Outcome::Declined) {
        // Whether a program uses it could not be told: only the main thread may ask the user.
        result.declined = true;
        result.why = Failure::InUse;
        result.held = true;
        return result;
    }
    Failure why = connector.lastFailure();
    if (why == Failure::None)
        why = Failure::NotReleased;
    // The engine's last release may have gone through after its last look: an appliance that
    // answers is asked once more, so that only what it still holds is named.
    bool released = false;
    if (why == Failure::NotReleased && connector.getServerConnectInfoEx(*device) == DeviceConnector::kInfoFree) {
        released = backend.driverConnectInfo(*device) == 0;
        if (!released)
            why = Failure::DriverKept;
    }
    if (released || device->connectStatus() == DeviceObject::kStatusConnectedElsewhere) {
        m_app.removeKeepAlive(device->serverIpAddress(), *device);
    } else if (why == Failure::DriverKept) {
        // The appliance let it go; only this computer's driver did not answer.
        m_app.removeKeepAlive(device->serverIpAddress(), *device);
        result.withoutDriver = true;
    } else {
        result.held = true;
        result.why = why;
    }
    return result;
}

QStringList DeviceConnections::releaseHeld(DeviceConnector& connector, DeviceConnectBackend& backend)
{
    QStringList held;
    m_releasedWithoutDriver.clear();
    {
        std::lock_guard<std::mutex> lock(m_heldMutex);
        m_heldReasons.clear();
    }
    m_releaseStop.reset();
    std::vector<std::shared_ptr<DeviceObject>> devices;
    if (const DeviceListController* list = m_app.deviceList()) {
        for (const std::shared_ptr<DeviceObject>& d : list->devices())
            if (d)
                devices.push_back(d);
        // The devices of appliances that answered their last list are named first.
        std::stable_partition(devices.begin(), devices.end(),
                              [](const std::shared_ptr<DeviceObject>& d) { return !d->applianceSilent(); });
    }
    // Each appliance's devices and left-over interfaces are released in turn by a worker of its
    // own, side by side with the other appliances': one that does not answer holds up no other.
    struct Appliance {
        QList<size_t> devices; // indexes into devices
        QList<PendingReleases::Entry> pending;
    };
    QMap<uint32_t, Appliance> appliances;
    for (size_t i = 0; i < devices.size(); ++i)
        appliances[devices[i]->serverIpAddress()].devices.append(i);
    for (const PendingReleases::Entry& e : m_pendingReleases.takeAll())
        appliances[e.device.serverIpAddress()].pending.append(e);
    std::vector<HeldResult> results(devices.size());
    std::atomic<int> running{int(appliances.size())};
    std::vector<std::thread> workers;
    for (auto it = appliances.cbegin(); it != appliances.cend(); ++it) {
        workers.emplace_back([&, appliance = it.value()] {
            {
                ZTLStop::Scope stop(&m_releaseStop);
                DeviceConnector mine(connector);
                for (size_t i : appliance.devices)
                    results[i] = releaseOne(mine, backend, devices[i]);
                mine.releasePending(appliance.pending, m_pendingReleases);
            }
            --running;
        });
    }
    // The main thread keeps its windows drawn; a quit's bound (the stack unwinding) ends the wait,
    // and then every exchange and pause of the workers at once.
    if (MainThread::isMainThread())
        MainThread::wait([&] { return running.load() == 0; }, 20);
    else
        while (running.load() > 0 && !m_releaseStop.requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (running.load() > 0)
        m_releaseStop.request();
    for (std::thread& worker : workers)
        worker.join();
    // A device whose use could not be told is offered to the user here, one at a time.
    if (MainThread::isMainThread() && !MainThread::unwinding())
        for (size_t i = 0; i < devices.size(); ++i)
            if (results[i].declined)
                results[i] = releaseOne(connector, backend, devices[i]);
    for (size_t i = 0; i < devices.size(); ++i) {
        if (results[i].withoutDriver)
            m_releasedWithoutDriver.append(devices[i]->displayName());
        else if (results[i].held)
            noteHeld(held, *devices[i], results[i].why);
    }
    // What failed connects were given and could not give back: their appliance did not answer.
    for (const PendingReleases::Entry& e : m_pendingReleases.takeAll())
        if (!held.contains(e.device.displayName()))
            noteHeld(held, e.device, DeviceConnector::Failure::NotAnswered);
    return held;
}

void DeviceConnections::noteHeld(QStringList& held, const DeviceObject& device, DeviceConnector::Failure why)
{
    const QString name = device.displayName();
    held.append(name);
    QString appliance = device.serverHostName().trimmed();
    const QString address = QNCommon::stringWithIpAddress(device.serverIpAddress());
    appliance = appliance.isEmpty() ? address : QStringLiteral("%1 (%2)").arg(appliance, address);
    QString reason;
    switch (why) {
    case DeviceConnector::Failure::InUse:
        reason = Strings::localized(QStringLiteral("RELEASE_WHY_IN_USE"));
        break;
    case DeviceConnector::Failure::NotAnswered:
        reason = Strings::format(Strings::localized(QStringLiteral("RELEASE_WHY_NO_ANSWER")), {appliance});
        break;
    default:
        reason = Strings::format(Strings::localized(QStringLiteral("RELEASE_WHY_KEPT")), {appliance});
        break;
    }
    std::lock_guard<std::mutex> lock(m_heldMutex);
    m_heldReasons.insert(name, reason);
}

QString DeviceConnections::heldReason(const QString& name) const
{
    std::lock_guard<std::mutex> lock(m_heldMutex);
    return m_heldReasons.value(name);
}

bool DeviceConnections::releaseDevicesForExit(int boundMs)
{
    DeviceConnectBackend* backend = connectBackend();
    if (!backend)
        return true;
    // The event loop may not turn on this path: the engine runs on a thread of its own, waiting by
    // sleeping, and this thread waits for it up to the bound.
    auto finished = std::make_shared<std::promise<QStringList>>();
    std::future<QStringList> result = finished->get_future();
    std::thread worker([this, backend, finished] {
        DeviceConnector connector(*backend);
        connector.setWaiter([this](int64_t ms) { waitForEngine(std::min<int64_t>(ms, kQuitReleasePauseMs), &m_releaseStop); });
        finished->set_value(releaseHeld(connector, *backend));
    });
    if (result.wait_for(std::chrono::milliseconds(boundMs)) != std::future_status::ready) {
        // Its exchanges and pauses end at once; what it has not released stays held.
        m_releaseStop.request();
        worker.detach();
        Log::write(QStringLiteral("The release at exit did not end in time"));
        return false;
    }
    worker.join();
    const QStringList held = result.get();
    if (!held.isEmpty())
        Log::write(QStringLiteral("Still held by this computer at exit: %1").arg(held.join(QStringLiteral(", "))));
    return true;
}

void DeviceConnections::retryPendingReleases(const std::function<bool(uint32_t address)>& answered)
{
    if (m_pendingReleases.isEmpty())
        return;
    const QList<PendingReleases::Entry> due = m_pendingReleases.takeAnswered(answered);
    DeviceConnectBackend* backend = due.isEmpty() ? nullptr : connectBackend();
    if (!backend) {
        for (const PendingReleases::Entry& e : due)
            m_pendingReleases.add(e.device, e.portName);
        return;
    }
    DeviceConnector(*backend).releasePending(due, m_pendingReleases);
}

// ---------------------------------------------------------------------------------------------
// Windows

void DeviceConnections::connectWindowOpen(const QString& name, bool disconnect)
{
    if (!MainThread::isMainThread()) {
        MainThread::post([this, name, disconnect] { connectWindowOpen(name, disconnect); });
        return;
    }
    QWidget* main = m_windows.mainWindowWidget();
    if (!main)
        return;
    if (!m_connectWindow)
        m_connectWindow = new ConnectWindow(main);
    const QString key = disconnect ? QStringLiteral("LABEL_DISCONNECT") : QStringLiteral("LABEL_CONNECT");
    const QString text = QStringLiteral("%1 %2").arg(Strings::format(Strings::localized(key), {name}),
                                                      Strings::localized(QStringLiteral("LABEL_WAIT")));
    if (!m_connectWindowWired) {
        m_connectWindowWired = true;
        connect(m_connectWindow, &ConnectWindow::cancelRequested, this, [this] { cancelConnect(); });
    }
    m_windows.addChildWindow(m_connectWindow);
    // Only a connect can be cancelled: a release half done would leave the device neither here
    // nor free.
    m_connectWindow->openWithText(text, !disconnect);
}

void DeviceConnections::connectWindowClose()
{
    if (!MainThread::isMainThread()) {
        MainThread::post([this] { connectWindowClose(); });
        return;
    }
    if (!m_connectWindow)
        return;
    m_connectWindow->closeWindow();
    if (m_windows.mainWindowWidget())
        m_windows.removeChildWindow(m_connectWindow);
}

bool DeviceConnections::OpenMessageWindow(const QString& message)
{
    QWidget* main = m_windows.mainWindowWidget();
    if (!main)
        return false;
    if (!m_confirmWindow)
        m_confirmWindow = new MessageWindow(main);
    m_windows.addChildWindow(m_confirmWindow);
    const bool yes = m_confirmWindow->ask(message);
    m_windows.removeChildWindow(m_confirmWindow);
    if (m_confirmWindow->dontAskAgain()) {
        m_options.DisplayWarningMessage = 0;
        // Only an existing configuration file is rewritten.
        Configuration::updateConfiguration({{QStringLiteral("Hide Disconnect Message"), 0}});
    }
    return yes;
}

// ---------------------------------------------------------------------------------------------
// The program a device names

bool DeviceConnections::launchApplication(const std::shared_ptr<DeviceObject>& device)
{
    // One name for the running check, the launch and the end: the stored program's file name.
    const QString name = QFileInfo(device->autoApplicationLaunchPath()).fileName();
    if (name.isEmpty())
        return false;
    Workspace& workspace = Workspace::shared();
    if (workspace.isApplicationRunning(name)) {
        Log::write(QStringLiteral("Application want to launch is already launched"));
        return false;
    }
    if (!workspace.launchApplicationByName(name))
        return false;
    if (device->autoDisconnectWhenAppTerminate() && !m_watchedDevices.contains(device))
        m_watchedDevices.append(device);
    return true;
}

void DeviceConnections::observeApplicationTerminated()
{
    QPointer<DeviceConnections> self(this);
    Workspace::setApplicationTerminatedHandler([self](const QString& name) {
        if (self)
            self->applicationDidTerminate(name);
    });
}

void DeviceConnections::applicationDidTerminate(const QString& name)
{
    const QList<std::shared_ptr<DeviceObject>> watched = m_watchedDevices;
    for (const std::shared_ptr<DeviceObject>& device : watched) {
        if (QFileInfo(device->autoApplicationLaunchPath()).fileName() != name)
            continue;
        m_watchedDevices.removeAll(device);
        const DeviceListController* list = m_app.deviceList();
        if (!list || !list->containsDevice(device)
            || (device->optionStatus() & DeviceObject::kOptionConnectedByPrintWatcher))
            continue;
        // After any pass that runs now: the release holds the busy flag like every other.
        m_busyFlag.request(BusyFlag::Kind::Event, QStringLiteral("release %1 as %2 ended").arg(device->displayName(), name),
                           [this, device] { disconnectDevice(device, false); });
    }
}
