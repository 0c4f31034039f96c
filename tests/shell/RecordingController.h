/*
 * Test doubles that turn a controller's start and quit sequence into a list of step names.
 * Overridden steps append their own name to the trace and either stop there or go on into the base
 * implementation. The fake driver channel, handed out through createUserAPI, writes into the same
 * list, so driver calls and controller steps can be compared in one order. The public flags choose
 * which driver stage fails and have to be set before the step that reads them runs.
 */
#pragma once

#include "Controller.h"
#include "DriverChannel.h"
#include "QNUserAPI.h"

#include <QStringList>

#include <algorithm>
#include <cstring>
#include <memory>

// A driver connection that answers as the test says and writes the calls into the trace.
class FakeDriverChannel : public DriverChannel
{
public:
    // The trace is borrowed, not owned, and must stay alive as long as calls can arrive. The two
    // flags are copied, so a channel keeps the answers it was built with.
    FakeDriverChannel(QStringList* trace, bool startOk, bool stopOk)
        : DriverChannel(QStringLiteral("/nonexistent")), m_trace(trace), m_startOk(startOk), m_stopOk(stopOk)
    {
    }
    // Opening succeeds whatever the flags say; a failing start shows up only in the answer to
    // kUserClientOpen. Neither open nor close is traced.
    OpenResult open() override
    {
        m_open = true;
        return OpenResult::Opened;
    }
    void close() override { m_open = false; }
    bool isOpen() const override { return m_open; }
    int32_t call(uint32_t selector, uint32_t, const void*, size_t, void* output, size_t outputSize) override
    {
        switch (selector) {
        case QNUserAPI::kUserClientOpen:
            m_trace->append(QStringLiteral("UserClientOpen"));
            return m_startOk ? kSuccess : kError;
        case QNUserAPI::kUserClientClose:
            m_trace->append(QStringLiteral("UserClientClose"));
            return m_stopOk ? kSuccess : kError;
        case QNUserAPI::kGetDriverVersion:
            // Six bytes are the five characters plus the terminating null. The smaller of that and
            // outputSize is copied, so the caller's buffer is not overrun.
            memcpy(output, "2.0.1", std::min<size_t>(outputSize, 6));
            return kSuccess;
        default:
            return kError;
        }
    }

private:
    QStringList* m_trace;
    bool m_startOk;
    bool m_stopOk;
    bool m_open = false;
};

// The application delegate with every service it reaches through a seam recorded in order.
class RecordingController : public Controller
{
public:
    QStringList trace;
    bool driverCreated = true;
    bool driverStarts = true;
    bool driverStops = true;
    bool deviceHeld = false;
    int terminations = 0;
    // Sampled in initiateQNKRNXLibrary after the server filter has run, so it tells whether the
    // configuration file was there by that point.
    bool configurationExistedAtLibrary = false;
    // What releaseDevicesAtQuit reports as still held.
    QStringList stillHeld;

    RecordingController()
    {
        // Termination requests are counted through the handler and their int argument is dropped,
        // so a test can check how many were made.
        setTerminateHandler([this](int) { ++terminations; });
    }

    using Controller::m_broadcastWindow;
    using Controller::m_settingWindow;

protected:
    void note(const char* step) { trace.append(QString::fromLatin1(step)); }

    void initiateQNKRNXLibrary() override;
    void releaseQNKRNXLibrary() override { note("releaseQNKRNXLibrary"); }
    void SettingGeneralAutoStart() override { note("SettingGeneralAutoStart"); }
    void OptionBroadcastEnable() override { note("OptionBroadcastEnable"); }
    void makeSettingWindow() override { note("makeSettingWindow"); }
    void makeRequestReceiveWindow() override { note("makeRequestReceiveWindow"); }
    void makeMainWindowDrawer() override
    {
        // Noted before the base method runs, so steps which that method triggers come later in the
        // trace.
        note("makeMainWindowDrawer");
        Controller::makeMainWindowDrawer();
    }
    void makeVDMessageWindow() override { note("makeVDMessageWindow"); }
    void makeRequestExReceiveWindow() override { note("makeRequestExReceiveWindow"); }
    std::unique_ptr<QNUserAPI> createUserAPI() override
    {
        note("createUserAPI");
        // The attempt is already in the trace here, so a test sees createUserAPI even when the
        // result is null and no driver call follows.
        if (!driverCreated)
            return nullptr;
        // The channel gets the address of this controller's trace but the present values of
        // driverStarts and driverStops; changing those flags afterwards does not affect it.
        return std::make_unique<QNUserAPI>(std::make_unique<FakeDriverChannel>(&trace, driverStarts, driverStops));
    }
    void getDriverVersion() override
    {
        note("getDriverVersion");
        Controller::getDriverVersion();
    }
    void createAliveCheckProtocol() override { note("createAliveCheckProtocol"); }
    void createRequestUseSocket() override { note("createRequestUseSocket"); }
    void startRequestUseListenerThread() override { note("startRequestUseListenerThread"); }
    void startWatchPrintJobThread() override { note("startWatchPrintJobThread"); }
    void observeApplicationTerminated() override { note("observeApplicationTerminated"); }
    void createDAWrapper() override { note("createDAWrapper"); }
    void createRequestUse() override { note("createRequestUse"); }
    void createKeepAlive() override { note("createKeepAlive"); }
    void initiateStatusBar() override
    {
        note("initiateStatusBar");
        Controller::initiateStatusBar();
    }
    void startRefreshIntervalThread() override { note("startRefreshIntervalThread"); }
    void stopWorkers() override { note("stopWorkers"); }
    void deviceListEnterKeyDown(const Notification&) override { note("deviceListEnterKeyDown"); }
    void diskAppeared(const Notification&) override { note("diskAppeared"); }
    void diskDisappeared(const Notification&) override { note("diskDisappeared"); }
    void diskEjectApproval(const Notification&) override { note("diskEjectApproval"); }
    void diskMountApproval(const Notification&) override { note("diskMountApproval"); }
    void diskUnmountApproval(const Notification&) override { note("diskUnmountApproval"); }
    void virtualDriveAction(const Notification&) override { note("virtualDriveAction"); }
    void requestUseReceived(const Notification&) override { note("requestUseReceived"); }
    void requestUseCountDownStop(const Notification&) override { note("requestUseCountDownStop"); }
    // Answers from the flag without a trace entry, so expected traces do not list this query.
    bool hasDeviceHeldByThisMac() override { return deviceHeld; }
    QStringList releaseDevicesAtQuit() override
    {
        note("releaseDevicesAtQuit");
        // With the default empty list, quitting sees no device as still held.
        return stillHeld;
    }
};
