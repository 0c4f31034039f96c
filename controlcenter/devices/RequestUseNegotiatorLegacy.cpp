// The older exchange: a single packet to the holder's fixed port, sent by a requester whose newer
// message went unanswered and answered in a window of its own; either role then watches the
// device's status once a second until it changes hands.
#include "RequestUseNegotiator.h"

#include "BusyFlag.h"
#include "ClockTimer.h"
#include "DeviceConnector.h"
#include "DeviceListController.h"
#include "DeviceObject.h"
#include "Log.h"
#include "OptionState.h"
#include "QNCommon.h"
#include "RequestUse.h"
#include "RequestUseLegacy.h"
#include "RequestUseWindow.h"
#include "MainThread.h"
#include "Strings.h"
#include "SubwindowHost.h"

#include <QPointer>

namespace {

// The older exchange looks at the device's status this often.
constexpr int64_t kWindowCheckMs = 1000;

QString tr_(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

} // namespace

void RequestUseNegotiator::makeRequestReceiveWindow(QWidget* parent)
{
    RequestWindow = new RequestUseWindow(parent);
    RequestWindow->setObjectName(QStringLiteral("RequestWindow"));
    RequestWindow->setFixedTexts(tr_("TITLE_MAIN"), tr_("LABEL_RQTITLE"), tr_("LABEL_RQNAME00"), tr_("LABEL_RQNAME01"),
                                 tr_("LABEL_RGMSG"), tr_("BUTTON_YES"), tr_("BUTTON_NO"), QStringLiteral("Others.ico"));
    connect(RequestWindow, &RequestUseWindow::yesClicked, this, [this] { RequestYES(); });
    connect(RequestWindow, &RequestUseWindow::noClicked, this, [this] { RequestNO(); });
}

void RequestUseNegotiator::createRequestUseSocket()
{
    QPointer<RequestUseNegotiator> self(this);
    auto received = [self](const RequestUseLegacyPacket& packet, uint32_t from) {
        MainThread::post([self, packet, from] {
            if (self)
                self->requestUseLegacyReceived(packet, from);
        });
    };
    m_requestUseLegacy = RequestUseLegacy::create(sideChannelBindAddress(), RequestUseLegacy::kPort, received);
    m_requestUseListenerSocket = m_requestUseLegacy ? m_requestUseLegacy->socketDescriptor() : -1;
}

void RequestUseNegotiator::startRequestUseListenerThread()
{
    m_requestUseDevice.reset();
    // The listener runs only on a bound socket: there is nothing to read otherwise.
    if (!m_requestUseLegacy)
        Log::write(QStringLiteral("Cannot create the request use socket"));
}

void RequestUseNegotiator::sendRequestUseAgain()
{
    const std::shared_ptr<DeviceObject> device = requestUseDevice();
    if (!device || !m_requestUseIsRequester)
        return;
    Log::write(QStringLiteral("Request Use Again - send legacy Request"));
    sendRequestUseLegacy(device);
    m_receivedRequestUseLegacy = false;
    startRequestUseWindowCheck();
}

bool RequestUseNegotiator::sendRequestUseLegacy(const std::shared_ptr<DeviceObject>& device)
{
    if (!device || !m_requestUseLegacy)
        return false;
    const uint32_t holder = device->connectedIp();
    const uint32_t mine = QNCommon::getMyIPAddress(holder);
    const QByteArray packet = RequestUseLegacy::packet(*device, QNCommon::getHostNameByIpAddress(mine, true));
    if (packet.isEmpty())
        return false;
    // As before: a failed send is not reported.
    m_requestUseLegacy->send(holder, RequestUseLegacy::kPort, packet);
    return true;
}

void RequestUseNegotiator::requestUseLegacyReceived(const RequestUseLegacyPacket& packet, uint32_t fromAddress)
{
    // Read and dropped while a request is in progress, in either role.
    if (requestUseInProgress() || !RequestWindow)
        return;
    const QVariantMap named = {
        {QString::fromLatin1(RequestUse::kKeyHardwareAddress), packet.macAddress}, {QString::fromLatin1(RequestUse::kKeyDeviceName), packet.deviceName},
        {QString::fromLatin1(RequestUse::kKeyVID), uint(packet.vid)},             {QString::fromLatin1(RequestUse::kKeyPID), uint(packet.pid)},
        {QString::fromLatin1(RequestUse::kKeyLocation), packet.location},
    };
    const std::shared_ptr<DeviceObject> device = requestUseDeviceNamed(named);
    if (!device || device->connectStatus() != DeviceObject::kStatusConnectedHere)
        return;
    if (!requesterMayAsk(*device, fromAddress)) {
        Log::write(QStringLiteral("Request use from %1 ignored: not on the appliance's network")
                       .arg(QNCommon::stringWithIpAddress(fromAddress)));
        return;
    }
    const bool exVisible = RequestExWindow && RequestExWindow->isVisible();
    Log::write(QStringLiteral("Start request use window thread %1").arg(exVisible ? 1 : 0));
    m_requestUseDevice = device;
    m_requestUseIsRequester = false;
    m_receivedRequestUseLegacy = true;
    startRequestUseWindowCheck();
    RequestWindow->setHost(packet.hostName);
    RequestWindow->setDevice(device->displayName());
    if (exVisible) {
        // In the place of the newer window, which it replaces.
        RequestWindow->move(RequestExWindow->pos());
        m_windows.removeChildWindow(RequestExWindow);
        RequestExWindow->hide();
    } else {
        m_windows.willOpenSubwindow(RequestWindow);
    }
    openRequestWindow();
}

void RequestUseNegotiator::requestUseWindowCheck()
{
    const std::shared_ptr<DeviceObject> device = requestUseDevice();
    const DeviceListController* list = deviceList();
    const uint8_t waitingFor =
        m_receivedRequestUseLegacy ? DeviceObject::kStatusConnectedHere : DeviceObject::kStatusConnectedElsewhere;
    // The requester's window pauses the refresh passes: it asks the appliance itself, between
    // passes, whether the other computer still holds the device.
    DeviceConnectBackend* backend = m_receivedRequestUseLegacy ? nullptr : m_devices.connectBackend();
    if (backend && device)
        m_busyFlag.request(BusyFlag::Kind::Event, QStringLiteral("ask who holds %1").arg(device->displayName()),
                                         [backend, device] { DeviceConnector(*backend).getServerConnectInfoEx(*device); });
    // A device that has gone from the list ends the request too.
    if (m_requestUseWindowIsRunning && device && list && list->containsDevice(device)
        && device->connectStatus() == waitingFor)
        return;
    stopRequestUseWindowCheck();
    if (m_receivedRequestUseLegacy) {
        releaseRequestUseHost();
        closeRequestWindow();
    } else {
        closeRequestExWindow();
    }
}

void RequestUseNegotiator::startRequestUseWindowCheck()
{
    m_requestUseWindowIsRunning = true;
    if (!m_requestUseWindowTimer)
        m_requestUseWindowTimer = new ClockTimer(this);
    m_requestUseWindowTimer->start(kWindowCheckMs, true, [this] { requestUseWindowCheck(); });
}

void RequestUseNegotiator::stopRequestUseWindowCheck()
{
    m_requestUseWindowIsRunning = false;
    if (m_requestUseWindowTimer)
        m_requestUseWindowTimer->stop();
}

void RequestUseNegotiator::openRequestWindow()
{
    showOverMainWindow(RequestWindow);
}

void RequestUseNegotiator::closeRequestWindow()
{
    if (!RequestWindow)
        return;
    hideFromMainWindow(RequestWindow);
}

void RequestUseNegotiator::RequestYES()
{
    closeRequestWindow();
    const std::shared_ptr<DeviceObject> device = requestUseDevice();
    const DeviceListController* list = deviceList();
    if (device && m_receivedRequestUseLegacy && list && list->containsDevice(device)
        && device->connectStatus() == DeviceObject::kStatusConnectedHere) {
        holderReleaseDevice(device, m_options.DisplayWarningMessage, [this](bool) { m_devices.redrawDeviceList(); });
    }
    // Nothing is sent back in this exchange.
    stopRequestUseWindowCheck();
    releaseRequestUseHost();
}

void RequestUseNegotiator::RequestNO()
{
    stopRequestUseWindowCheck();
    releaseRequestUseHost();
    closeRequestWindow();
}
