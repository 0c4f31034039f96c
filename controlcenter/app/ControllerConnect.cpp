// Connecting and releasing devices: the engines of DeviceConnector with this application's alerts,
// keep-alive jobs and quit rules around them.
#include "Controller.h"

#include "Alerts.h"
#include "Clock.h"
#include "DeviceListController.h"
#include "DeviceObject.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "QNKRNXLibrary.h"
#include "QNUserAPI.h"
#include "Strings.h"

namespace {

// A reload is deciding the device's status: wait for it (0.5 s polls) before using it.
uint8_t waitIfDeviceStatusIsChecking(const DeviceObject& device)
{
    for (int i = 0; i < 120 && (device.optionStatus() & DeviceObject::kOptionNotSeen); ++i)
        Clock::current().sleepMs(500);
    return device.connectStatus();
}

} // namespace

void Controller::setDeviceConnectBackend(std::unique_ptr<DeviceConnectBackend> backend)
{
    m_deviceConnectBackend = std::move(backend);
}

DeviceConnectBackend* Controller::deviceConnectBackend()
{
    if (!m_deviceConnectBackend && m_qnkrnxLib && UserAPI)
        m_deviceConnectBackend = std::make_unique<LibraryConnectBackend>(*m_qnkrnxLib, *UserAPI);
    return m_deviceConnectBackend.get();
}

void Controller::showDeviceAlert(const QString& key, const QString& displayName)
{
    const QString message = Strings::format(Strings::localized(key), {displayName});
    auto show = [message] {
        Alerts::runAlertPanel(alertTitle(), message, Strings::localized(QStringLiteral("BUTTON_OK")));
    };
    // The refresh thread never waits for the user.
    if (MainThread::isMainThread())
        show();
    else
        MainThread::post(show);
}

void Controller::connectDevice(const std::shared_ptr<DeviceObject>& device)
{
    if (device && waitIfDeviceStatusIsChecking(*device) == DeviceObject::kStatusFree)
        connectDeviceEx(device, true, true);
}

bool Controller::connectDeviceEx(const std::shared_ptr<DeviceObject>& device, bool openWindow, bool launchApp)
{
    Q_UNUSED(openWindow);
    Q_UNUSED(launchApp);
    DeviceConnectBackend* backend = device ? deviceConnectBackend() : nullptr;
    if (!backend)
        return false;
    waitIfDeviceStatusIsChecking(*device);
    DeviceConnector connector(*backend);
    bool already = false;
    const bool done = connector.connectDevice(*device, &already) == DeviceConnector::Outcome::Done;
    if (already)
        return true;
    if (!done) {
        showDeviceAlert(QStringLiteral("MESSAGE_MESSAGE18"), device->displayName());
        return false;
    }
    if (device->needKeepAliveProcess())
        addQkaDevice(device->serverIpAddress(), *device);
    return true;
}

bool Controller::disconnectDevice(const std::shared_ptr<DeviceObject>& device, bool confirm)
{
    DeviceConnectBackend* backend = device ? deviceConnectBackend() : nullptr;
    if (!backend)
        return false;
    waitIfDeviceStatusIsChecking(*device);
    std::function<bool()> ask;
    if (confirm) {
        ask = [this, name = device->displayName()] {
            const QString message = Strings::format(Strings::localized(QStringLiteral("MESSAGE_MESSAGE02")), {name});
            return Alerts::runAlertPanel(alertTitle(), message, Strings::localized(QStringLiteral("BUTTON_YES")),
                                         Strings::localized(QStringLiteral("BUTTON_NO")), QString(), m_mainWindow)
                == Alerts::AlertDefaultReturn;
        };
    }
    DeviceConnector connector(*backend);
    switch (connector.disconnectDevice(*device, ask)) {
    case DeviceConnector::Outcome::Done:
        removeQkaDevice(device->serverIpAddress(), *device);
        return true;
    case DeviceConnector::Outcome::Declined:
        return false;
    case DeviceConnector::Outcome::Failed:
        break;
    }
    showDeviceAlert(QStringLiteral("MESSAGE_MESSAGE19"), device->displayName());
    return false;
}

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

void Controller::releaseDevicesAtQuit()
{
    const DeviceListController* list = deviceListData();
    if (!list || !deviceConnectBackend())
        return;
    for (const std::shared_ptr<DeviceObject>& device : list->devices()) {
        if (device && device->connectStatus() == DeviceObject::kStatusConnectedHere) {
            DeviceConnector connector(*m_deviceConnectBackend);
            if (connector.disconnectDevice(*device) == DeviceConnector::Outcome::Done)
                removeQkaDevice(device->serverIpAddress(), *device);
        }
    }
}

QList<StatusMenuEntry> Controller::statusMenuEntries()
{
    return {};
}

bool Controller::connectMenuEntry(const StatusMenuEntryId&)
{
    return false;
}

bool Controller::disconnectMenuEntry(const StatusMenuEntryId&, bool)
{
    return false;
}

void Controller::MainConnect() {}
void Controller::MainDisconnect() {}
void Controller::MainRequest() {}
