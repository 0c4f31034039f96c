#pragma once

#include "Controller.h"

#include <QStringList>

#include <memory>

// A driver client that does what the test says and writes its calls into the trace.
class FakeDriverClient : public DriverUserClient
{
public:
    FakeDriverClient(QStringList* trace, bool startOk, bool stopOk) : m_trace(trace), m_startOk(startOk), m_stopOk(stopOk) {}
    bool StartUserClient() override
    {
        m_trace->append(QStringLiteral("StartUserClient"));
        return m_startOk;
    }
    bool StopUserClient() override
    {
        m_trace->append(QStringLiteral("StopUserClient"));
        return m_stopOk;
    }
    QByteArray GetDriverVersion() override { return QByteArray("1.0", 16); }

private:
    QStringList* m_trace;
    bool m_startOk;
    bool m_stopOk;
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
    QList<QVariant> printerQuestions;
    bool printerQuestionOnMainThread = false;
    bool configurationExistedAtLibrary = false;

    RecordingController()
    {
        setTerminateHandler([this](int) { ++terminations; });
    }

    using Controller::m_broadcastWindow;
    using Controller::m_listControllers;
    using Controller::m_ServerFileArray;
    using Controller::m_optionStateBackup;
    using Controller::m_settingWindow;

protected:
    void note(const char* step) { trace.append(QString::fromLatin1(step)); }

    void initiateQNKRNXLibrary() override;
    void releaseQNKRNXLibrary() override { note("releaseQNKRNXLibrary"); }
    void SettingGeneralAutoStart() override { note("SettingGeneralAutoStart"); }
    void OptionBroadcastEnable() override { note("OptionBroadcastEnable"); }
    void makeSettingWindow() override { note("makeSettingWindow"); }
    void makeRequestReceiveWindow() override { note("makeRequestReceiveWindow"); }
    void makeMainWindowDrawer() override { note("makeMainWindowDrawer"); }
    void makeVDMessageWindow() override { note("makeVDMessageWindow"); }
    void makeRequestExReceiveWindow() override { note("makeRequestExReceiveWindow"); }
    std::unique_ptr<DriverUserClient> createUserAPI() override
    {
        note("createUserAPI");
        if (!driverCreated)
            return nullptr;
        return std::make_unique<FakeDriverClient>(&trace, driverStarts, driverStops);
    }
    void getDriverVersion() override { note("getDriverVersion"); }
    void createAliveCheckProtocol() override { note("createAliveCheckProtocol"); }
    void createRequestUseSocket() override { note("createRequestUseSocket"); }
    void startRequestUseListenerThread() override { note("startRequestUseListenerThread"); }
    void startWatchPrintJobThread() override { note("startWatchPrintJobThread"); }
    void observeApplicationTerminated() override { note("observeApplicationTerminated"); }
    void observeVolumeMounted() override { note("observeVolumeMounted"); }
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
    void drawerTimerClose() override { note("drawerTimerClose"); }
    void restoreDeviceSearchSwitches() override { note("restoreDeviceSearchSwitches"); }
    void procPrinterDriverAutoSetup(const QVariant& device) override;
    bool hasDeviceHeldByThisMac() override { return deviceHeld; }
    void releaseDevicesAtQuit() override { note("releaseDevicesAtQuit"); }
};
