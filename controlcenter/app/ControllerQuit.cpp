// The quit's order: the question, the workers that take the busy flag, the release of what this
// computer holds, then the shutdown (see Controller.h).
#include "ControllerQuit.h"

#include "Alerts.h"
#include "DesktopItems.h"
#include "DeviceConnections.h"
#include "Log.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "PrintJobWatcher.h"
#include "QNListController.h"
#include "QNUserAPI.h"
#include "StatusBar.h"
#include "Strings.h"
#include "SubwindowCoordinator.h"

#include <QElapsedTimer>

namespace {

QString tr_(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

// How often a quit looks at the stack unwinding beneath it (and closes what opened meanwhile).
constexpr int kUnwindPollMs = 20;
// The workers that take the busy flag get this long, at quit, to finish what they hold it for.
constexpr int kWorkerStopBoundMs = 3000;

} // namespace

bool Controller::quitInProgress() const
{
    return m_quit->requested;
}

void Controller::terminate()
{
    if (m_quit->shutDown)
        return;
    // One quit at a time. A request while one is under way (a signal during the quit question)
    // joins it; one that allows no question makes it go ahead without any.
    if (m_quit->requested) {
        if (m_wsPowerOff || m_qnkrnxFailedFlag)
            m_quit->force();
        return;
    }
    m_quit->requested = true;
    m_quit->forced = m_wsPowerOff || m_qnkrnxFailedFlag;
    m_ConnectFunctionRunning.beginQuit();
    m_subwindows->runFromTop([this](bool stuck) {
        if (stuck) {
            Log::write(QStringLiteral("The quit goes on although something still runs beneath it"));
            m_quit->forced = true;
        }
        m_quit->run();
    });
}

void Controller::Quit::force()
{
    if (forced)
        return;
    forced = true;
    // A question now open (whether to quit, whether to keep running) is closed for the user.
    Alerts::dismissOpenPanels();
}

void Controller::Quit::run()
{
    c.m_subwindows->closeSubwindowsForQuit();
    if (!c.applicationShouldTerminate() && !forced) {
        cancel();
        return;
    }
    finish();
}

void Controller::Quit::cancel()
{
    requested = false;
    forced = false;
    c.m_ConnectFunctionRunning.cancelQuit();
    restartFlagWorkers();
    c.m_statusBar->rebuildStatusMenu();
}

void Controller::Quit::finish()
{
    if (!releaseHeldDevices()) {
        cancel();
        return;
    }
    c.applicationWillTerminate();
    c.m_terminateHandler(0);
}

void Controller::releaseForExit(int boundMs)
{
    if (m_quit->shutDown || m_quit->devicesReleased)
        return;
    m_quit->shutDown = true;
    Log::write(QStringLiteral("Ending without a quit: releasing what this computer holds"));
    // Nothing may start a connect from here on.
    m_ConnectFunctionRunning.beginQuit();
    m_refreshCycle->requestRefreshThreadStop();
    m_desktopItems->removeAll();
    // A release that did not end in time is left to the process's end.
    m_connections->releaseDevicesForExit(boundMs);
    m_quit->devicesReleased = true;
}

bool Controller::applicationShouldTerminate()
{
    if (m_qnkrnxFailedFlag || m_wsPowerOff || m_quit->forced)
        return true;
    // The question reads the list as it stands; it takes no flag, so it waits for no pass.
    if (!hasDeviceHeldByThisMac())
        return true;
    const int answer = Alerts::runAlertPanel(alertTitle(), tr_("MESSAGE_MESSAGE03"), tr_("BUTTON_YES"), tr_("BUTTON_NO"),
                                             QString(), mainWindow() && mainWindow()->isVisible() ? mainWindow() : nullptr);
    return answer == Alerts::AlertDefaultReturn;
}

bool Controller::Quit::stopFlagWorkers()
{
    if (c.m_refreshCycle->refreshIntervalIsRunning()) {
        m_refreshThreadStopped = true;
        c.m_refreshCycle->requestRefreshThreadStop();
    }
    // The watcher never waits for the main thread: it can be joined here.
    if (PrintJobWatcher* watcher = c.m_connections->printJobWatcher(); watcher && watcher->isRunning()) {
        m_printWatcherStopped = true;
        watcher->stop();
    }
    // The refresh thread may hand work to the main thread on its way out: wait in the event loop.
    QElapsedTimer elapsed;
    elapsed.start();
    MainThread::wait([this] { return !c.m_refreshCycle->refreshIntervalIsRunning(); }, kUnwindPollMs, kWorkerStopBoundMs);
    const int left = std::max<int>(0, int(kWorkerStopBoundMs - elapsed.elapsed()));
    return c.m_ConnectFunctionRunning.takeForQuit(left);
}

void Controller::Quit::restartFlagWorkers()
{
    if (m_refreshThreadStopped)
        c.m_refreshCycle->startRefreshIntervalThread();
    if (m_printWatcherStopped && c.m_connections->printJobWatcher())
        c.m_connections->printJobWatcher()->start();
    m_refreshThreadStopped = false;
    m_printWatcherStopped = false;
}

bool Controller::Quit::releaseHeldDevices()
{
    if (devicesReleased)
        return true;
    if (!stopFlagWorkers())
        Log::write(QStringLiteral("A worker still held the busy flag when the devices were released at quit"));
    const QStringList held = c.releaseDevicesAtQuit();
    const QStringList withoutDriver = c.m_connections->releasedWithoutDriver();
    if (!withoutDriver.isEmpty()) {
        Log::write(QStringLiteral("Released by the appliance, but the driver did not answer at quit: %1")
                       .arg(withoutDriver.join(QStringLiteral(", "))));
        if (!forced && held.isEmpty())
            Alerts::runAlertPanel(alertTitle(),
                                  Strings::format(tr_("QUIT_DRIVER_ERR"), {withoutDriver.join(QStringLiteral(", "))}),
                                  tr_("BUTTON_OK"), QString(), QString(),
                                  c.mainWindow() && c.mainWindow()->isVisible() ? c.mainWindow() : nullptr);
    }
    if (!held.isEmpty()) {
        Log::write(QStringLiteral("Still held by this computer at quit: %1").arg(held.join(QStringLiteral(", "))));
        // Said only to a user who asked to quit; a session that ends cannot wait for an answer.
        if (!forced) {
            // Each device with what keeps it: its appliance that did not answer, or what uses it here.
            QStringList named;
            for (const QString& name : held) {
                const QString why = c.m_connections->heldReason(name);
                named.append(why.isEmpty() ? name : Strings::format(tr_("QUIT_RELEASE_ITEM"), {name, why}));
            }
            const int answer = Alerts::runAlertPanel(
                alertTitle(), Strings::format(tr_("QUIT_RELEASE_ERR"), {named.join(QStringLiteral("; "))}),
                tr_("BUTTON_KEEP_RUNNING"), tr_("BUTTON_QUIT_ANYWAY"), QString(),
                c.mainWindow() && c.mainWindow()->isVisible() ? c.mainWindow() : nullptr);
            if (answer == Alerts::AlertDefaultReturn && !forced)
                return false;
        }
    }
    devicesReleased = true;
    return true;
}

void Controller::applicationWillTerminate()
{
    if (m_quit->shutDown)
        return;
    m_quit->shutDown = true;
    m_ConnectFunctionRunning.beginQuit();
    // Reached without the quit sequence (the driver client could not start, a test): the release
    // runs here, without its question.
    if (!m_quit->devicesReleased) {
        m_quit->stopFlagWorkers();
        releaseDevicesAtQuit();
        m_quit->devicesReleased = true;
    }
    saveServersFile();
    saveOptionsFile();

    // From here no wait holds a worker and none blocks on the main thread; the workers stop and
    // are joined before the clients they use go.
    MainThread::beginQuit();
    stopWorkers();

    if (UserAPI) {
        if (!UserAPI->StopUserClient())
            Log::write(QStringLiteral("User Client Failed To Stop"));
        UserAPI.reset();
    }

    m_tabs->releaseTabs();

    releaseQNKRNXLibrary();
    // Held for good: nothing may start a connect or a pass from here on. A worker that held it
    // when the workers were stopped gave it back on its way out.
    m_ConnectFunctionRunning.takeForQuit(0);
}
