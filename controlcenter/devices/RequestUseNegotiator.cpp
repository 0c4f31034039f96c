// Asking another computer to release a device it holds, and answering such a request: the newer
// exchange over the request-use messenger with its window, and the request in progress both
// exchanges share. The older single packet is in RequestUseNegotiatorLegacy.cpp. All of it runs on
// the main thread; the two listeners only receive and hand over.
#include "RequestUseNegotiator.h"

#include "BusyFlag.h"
#include "ClockTimer.h"
#include "DeviceConnector.h"
#include "DeviceListController.h"
#include "DeviceListView.h"
#include "DeviceObject.h"
#include "DriverPortKey.h"
#include "Log.h"
#include "MainThread.h"
#include "NetInterfaces.h"
#include "NotificationCenter.h"
#include "OptionState.h"
#include "QNCommon.h"
#include "QNUserAPI.h"
#include "RequestUse.h"
#include "RequestUseLegacy.h"
#include "RequestUseWindow.h"
#include "Strings.h"
#include "SubwindowHost.h"
#include "UdpSocket.h"
#include "Unmount.h"

#include <QPointer>

#include <cstring>

#include <unistd.h>

namespace {

// The holder has this long to answer before the older packet is sent too.
constexpr int64_t kLegacyFallbackMs = 3000;
// The count-down drops by one per tick, which makes m_disconnectTimeProgress a number of seconds.
constexpr int64_t kCountDownTickMs = 1000;
// Seconds used when the RequestUseAutoDisconnect option is negative.
constexpr int kDefaultAutoDisconnect = 20;
const char* const kVDRequestMark = "VD to Request Use";

QString tr_(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

QString formatted(const char* key, const QVariant& argument)
{
    return Strings::format(tr_(key), {argument});
}

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

// The messenger keeps the sender's address and port as raw host-order values; a value of any
// other size reads as 0.
template <typename T>
T rawValue(const QVariantMap& message, const char* name)
{
    const QByteArray raw = message.value(key(name)).toByteArray();
    T value = 0;
    // A missing key gives an empty array and so ends as 0 too. The bytes are copied because the
    // array's data need not be aligned for T.
    if (raw.size() == sizeof value)
        std::memcpy(&value, raw.constData(), sizeof value);
    return value;
}

uint32_t peerAddress(const QVariantMap& message)
{
    return rawValue<uint32_t>(message, RequestUse::kKeyRequesterAddress);
}

uint16_t peerPort(const QVariantMap& message)
{
    return rawValue<uint16_t>(message, RequestUse::kKeyRequesterPort);
}

// Builds the same raw fields rawValue() reads, so a holder this computer asks can be kept in
// m_requestUseHost just like the sender of a received message. QByteArray copies the bytes, so
// nothing points at the parameters afterwards.
QVariantMap peerOf(uint32_t address, uint16_t port)
{
    return {
        {key(RequestUse::kKeyRequesterAddress), QByteArray(reinterpret_cast<const char*>(&address), sizeof address)},
        {key(RequestUse::kKeyRequesterPort), QByteArray(reinterpret_cast<const char*>(&port), sizeof port)},
    };
}

QString peerText(const QVariantMap& message)
{
    return QStringLiteral("%1:%2").arg(QNCommon::stringWithIpAddress(peerAddress(message))).arg(peerPort(message));
}

// Whether the message names device (by appliance, ids, name and one interface's location).
bool namesDevice(const QVariantMap& message, const DeviceObject& device)
{
    if (message.value(key(RequestUse::kKeyHardwareAddress)).toString() != device.serverHardwareAddressString())
        return false;
    const QString name = message.value(key(RequestUse::kKeyDeviceName)).toString();
    const QString location = message.value(key(RequestUse::kKeyLocation)).toString();
    const uint vid = message.value(key(RequestUse::kKeyVID)).toUInt();
    const uint pid = message.value(key(RequestUse::kKeyPID)).toUInt();
    // The four values must match on one and the same port: the name of one interface with the
    // location of another does not name the device.
    for (const QNUsbPortInfo& port : device.usbPorts())
        if (port.deviceName() == name && port.vid() == vid && port.pid() == pid && port.locationString() == location)
            return true;
    return false;
}

// A type 8 may name no device: all of its device fields are empty.
bool namesNoDevice(const QVariantMap& message)
{
    // Absent fields count as empty here, since a missing key converts to an empty string or 0.
    return message.value(key(RequestUse::kKeyDeviceName)).toString().isEmpty()
        && message.value(key(RequestUse::kKeyLocation)).toString().isEmpty()
        && message.value(key(RequestUse::kKeyVID)).toUInt() == 0 && message.value(key(RequestUse::kKeyPID)).toUInt() == 0;
}

// Accepts null. The dictionary is edited as a copy and written back only if the mark was in it.
void removeVDRequestMark(DeviceObject* device)
{
    if (!device || !device->vdControlDictionary())
        return;
    QVariantMap dictionary = *device->vdControlDictionary();
    if (dictionary.remove(key(kVDRequestMark)) > 0)
        device->setVDControlDictionary(dictionary);
}

// Creates the timer on first use and keeps it in the slot, so later starts reuse the same object;
// the parent owns it.
ClockTimer* timerIn(ClockTimer*& slot, QObject* parent)
{
    if (!slot)
        slot = new ClockTimer(parent);
    return slot;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Start-up and shutdown

RequestUseNegotiator::RequestUseNegotiator(BusyFlag& busyFlag, const OptionState& options, SubwindowHost& windows,
                                           DeviceActions& devices, Application& application, QObject* parent)
    : QObject(parent), m_busyFlag(busyFlag), m_options(options), m_windows(windows), m_devices(devices),
      m_app(application)
{
}

RequestUseNegotiator::~RequestUseNegotiator()
{
    // Ends both listeners while the members they hand messages to still exist.
    stop();
}

uint32_t RequestUseNegotiator::sideChannelBindAddress()
{
    const std::optional<QList<NetInterface>> injected = NetInterfaces::injected();
    if (!injected || injected->isEmpty())
        return 0;
    // An injected address this machine does not have (a test's made-up network) cannot be bound.
    const uint32_t address = injected->first().address;
    // Port 0 lets the system pick a free port, so the trial bind tests the address alone. The
    // socket is closed at once and just the address is returned.
    const int fd = UdpSocket::openBound(address, 0);
    if (fd < 0)
        return 0;
    ::close(fd);
    return address;
}

// Has to run before a request can be shown: without the window sendRequestUse() gives up and
// handleRequestUseAsk() answers Closed.
void RequestUseNegotiator::makeRequestExReceiveWindow(QWidget* parent)
{
    RequestExWindow = new RequestUseWindow(parent);
    RequestExWindow->setObjectName(QStringLiteral("RequestExWindow"));
    RequestExWindow->setFixedTexts(tr_("TITLE_MAIN"), tr_("LABEL_RQTITLE"), tr_("LABEL_RQNAME00"),
                                   tr_("LABEL_RQNAME01"), tr_("LABEL_RGMSG"), tr_("BUTTON_YES"), tr_("BUTTON_NO"),
                                   QStringLiteral("Others.ico"));
    connect(RequestExWindow, &RequestUseWindow::yesClicked, this, [this] { RequestExYES(); });
    connect(RequestExWindow, &RequestUseWindow::noClicked, this, [this] { RequestExNO(); });
    connect(RequestExWindow, &RequestUseWindow::cancelClicked, this, [this] { RequestExCancel(); });
    connect(RequestExWindow, &RequestUseWindow::closeClicked, this, [this] { RequestExClose(); });
}

void RequestUseNegotiator::createRequestUse()
{
    // A failure leaves m_requestUse null. Replies are then dropped in replyRequestUse(), while
    // sendRequestUse() still opens its window and starts the timer for the older packet.
    m_requestUse = RequestUse::create(sideChannelBindAddress());
    if (!m_requestUse)
        Log::write(QStringLiteral("Cannot create the request use messenger"));
}

// May be called again after the first time, as the destructor does: the messenger is tested for
// null and the resets do nothing on empty pointers.
void RequestUseNegotiator::stop()
{
    if (m_requestUse)
        m_requestUse->stop();
    m_requestUseLegacy.reset();
    m_requestUseListenerSocket = -1;
    m_requestUse.reset();
}

bool RequestUseNegotiator::closeWindowForQuit(QWidget* w)
{
    if (!w)
        return false;
    // The other computer is told before the window goes: a requester withdraws its request, a
    // holder refuses the one it was asked. The result says whether the window was one of the two
    // handled here.
    if (w == RequestExWindow) {
        if (m_requestUseIsRequester)
            RequestExCancel();
        else
            RequestExNO();
        return true;
    }
    if (w == RequestWindow) {
        RequestNO();
        return true;
    }
    return false;
}

DeviceListController* RequestUseNegotiator::deviceList() const
{
    return m_devices.deviceList();
}

// Adding the window to the child windows also makes it visible to handleRequestUseAsk(), which
// refuses a request while a child window other than the two request windows is open.
// hideFromMainWindow() undoes these steps, so the two calls belong in pairs.
void RequestUseNegotiator::showOverMainWindow(QWidget* window)
{
    window->show();
    window->raise();
    window->activateWindow();
    m_windows.addChildWindow(window);
    m_windows.disableMainWindowControls();
    m_app.rebuildStatusMenu();
}

void RequestUseNegotiator::hideFromMainWindow(QWidget* window)
{
    m_windows.removeChildWindow(window);
    window->hide();
    m_windows.enableMainWindowControls();
    m_app.rebuildStatusMenu();
}

// ---------------------------------------------------------------------------------------------
// Requester

bool RequestUseNegotiator::sendRequestUse(const std::shared_ptr<DeviceObject>& device)
{
    // One request at a time: the device, peer and role fields are shared by both directions and
    // would be overwritten by a second one.
    if (!device || requestUseInProgress() || !RequestExWindow)
        return false;
    // With no holder address there is nobody to ask.
    const uint32_t holder = device->connectedIp();
    if (holder == 0)
        return false;
    const uint32_t mine = QNCommon::getMyIPAddress(holder);

    setRequestUseWindowButton(RequestUseWindow::kModeWaiting);
    RequestExWindow->setHostLabel(tr_("REQUEST_CNAME_REC"));
    RequestExWindow->setHost(DeviceListView::getHostNameByDeviceConnectedIp(*device));
    RequestExWindow->setDevice(device->displayName());
    RequestExWindow->setBottomText(tr_("REQUEST_CMSG01"));

    // Set before the request goes out, because handleRequestUseAnswer() checks an answer against
    // these fields and drops it if they do not match.
    m_requestUseDevice = device;
    m_requestUseIsRequester = true;
    m_receivedRequestUseLegacy = false;
    m_requestUseHost = peerOf(holder, RequestUse::kRequestUsePort);
    if (m_requestUse)
        m_requestUse->sendRequest(device.get(), holder, 0, mine, kRequestUseAsk, 0);
    openRequestExWindow();
    ClockTimer* fallback = timerIn(m_sendRequestUseAgainTimer, this);
    // A timer already running keeps its deadline. It is stopped by the first matching answer or by
    // closing the window; otherwise sendRequestUseAgain() runs.
    if (!fallback->isActive())
        fallback->start(kLegacyFallbackMs, false, [this] { sendRequestUseAgain(); });
    return true;
}

void RequestUseNegotiator::handleRequestUseAnswer(const QVariantMap& message, uint16_t type)
{
    const std::shared_ptr<DeviceObject> device = requestUseDevice();
    // The address alone is compared, not the port. Once the request is over the device is empty,
    // so late or repeated answers fail here.
    const bool fromHolder = device && m_requestUseIsRequester && m_requestUseHost
        && peerAddress(message) == peerAddress(*m_requestUseHost);
    // Closed is let through without a device because handleRequestUseAsk() answers that way when
    // it does not know the device or does not hold it.
    const bool aboutDevice =
        device && (namesDevice(message, *device) || (type == kRequestUseClosed && namesNoDevice(message)));
    if (!fromHolder || !aboutDevice) {
        Log::write(QStringLiteral("Request use message %1 from %2 ignored").arg(type).arg(peerText(message)));
        return;
    }
    // The holder speaks this protocol: no older packet is needed.
    if (m_sendRequestUseAgainTimer)
        m_sendRequestUseAgainTimer->stop();
    const QString peerName = message.value(key(RequestUse::kKeyRequesterName)).toString();
    switch (type) {
    // Not the end of the exchange: the request stays open, since Released or Refused is still to
    // come from the holder.
    case kRequestUseAccepted:
        setRequestUseWindowButton(RequestUseWindow::kModeAccepted);
        RequestExWindow->setBottomText(QString());
        break;
    // The window stays open to show who refused, but the request itself is cleared, so further
    // messages about it are ignored.
    case kRequestUseRefused:
        setRequestUseWindowButton(RequestUseWindow::kModeOver);
        RequestExWindow->setBottomText(formatted("REQUEST_CMSG03", peerName));
        removeVDRequestMark(device.get());
        stopRequestUseWindowCheck();
        releaseRequestUseHost();
        break;
    case kRequestUseReleased: {
        // Closing clears the stored request, so a repeated Released does not queue a second
        // connect. The local device pointer carries the device into the action below.
        RequestExClose();
        // The holder let it go: connected here once the busy flag allows.
        m_busyFlag.request(BusyFlag::Kind::Event, QStringLiteral("connect %1 released by its holder").arg(device->displayName()),
                                         [this, device] {
                                             // Done before connecting; without a backend this step
                                             // is left out and the connect is still asked for.
                                             if (DeviceConnectBackend* backend = m_devices.connectBackend())
                                                 DeviceConnector(*backend).getServerConnectInfoEx(*device);
                                             m_devices.connectDevice(device);
                                             m_app.releasedByHolder(device);
                                             removeVDRequestMark(device.get());
                                             m_devices.redrawDeviceList();
                                         });
        break;
    }
    // The name comes from the answer, so the window shows the computer that replied even if
    // another host name was there. As with a refusal, the request ends and the window remains.
    case kRequestUseOccupied:
        setRequestUseWindowButton(RequestUseWindow::kModeOver);
        if (RequestExWindow->host() != peerName)
            RequestExWindow->setHost(peerName);
        if (RequestExWindow->device() != device->displayName())
            RequestExWindow->setDevice(device->displayName());
        RequestExWindow->setBottomText(formatted("REQUEST_MSG01", peerName));
        openRequestExWindow();
        stopRequestUseWindowCheck();
        releaseRequestUseHost();
        break;
    case kRequestUseCountDown:
        RequestExWindow->setBottomText(formatted("REQUEST_CMSG02", message.value(key(RequestUse::kKeyCount)).toUInt()));
        break;
    case kRequestUseClosed:
        RequestExClose();
        break;
    default:
        break;
    }
}

void RequestUseNegotiator::RequestExCancel()
{
    const std::shared_ptr<DeviceObject> device = requestUseDevice();
    // After a refusal or an occupied answer the host is already cleared, so nothing is sent and
    // the window just closes.
    if (m_requestUseHost && m_requestUseIsRequester && m_requestUse) {
        const uint32_t holder = peerAddress(*m_requestUseHost);
        // A Cancel must name the device to pass the check in requestUseReceived(), so Closed is
        // sent when there is no device left to name.
        m_requestUse->sendRequest(device.get(), holder, RequestUse::kRequestUsePort, QNCommon::getMyIPAddress(holder),
                                  device ? kRequestUseCancel : kRequestUseClosed, 0);
    }
    removeVDRequestMark(device.get());
    closeRequestExWindow();
}

void RequestUseNegotiator::RequestExClose()
{
    // Comes first because closing the window drops the stored device. Unlike RequestExCancel(),
    // this sends nothing to the other computer.
    removeVDRequestMark(requestUseDevice().get());
    closeRequestExWindow();
}

// ---------------------------------------------------------------------------------------------
// Holder

void RequestUseNegotiator::requestUseReceived(const Notification& n)
{
    const QVariantMap& message = n.userInfo;
    const uint type = message.value(key(RequestUse::kKeyMessageType)).toUInt();
    // Ask and Cancel are for this computer as holder; the six types grouped below are answers to a
    // request it made itself. Other types are dropped without a log line.
    switch (type) {
    case kRequestUseAsk:
        handleRequestUseAsk(message);
        break;
    case kRequestUseCancel: {
        // Only the requester being counted down may withdraw, and only its own request.
        const std::shared_ptr<DeviceObject> device = requestUseDevice();
        // Stricter than the check on answers: the port must match as well, and the request must
        // have come through the newer exchange.
        const bool fromRequester = device && !m_requestUseIsRequester && !m_receivedRequestUseLegacy && m_requestUseHost
            && peerAddress(message) == peerAddress(*m_requestUseHost) && peerPort(message) == peerPort(*m_requestUseHost)
            && namesDevice(message, *device);
        if (!fromRequester) {
            Log::write(QStringLiteral("Request use message %1 from %2 ignored").arg(type).arg(peerText(message)));
            break;
        }
        if (m_disconnectCountTimer)
            m_disconnectCountTimer->stop();
        RequestExClose();
        break;
    }
    case kRequestUseAccepted:
    case kRequestUseRefused:
    case kRequestUseReleased:
    case kRequestUseOccupied:
    case kRequestUseCountDown:
    case kRequestUseClosed:
        handleRequestUseAnswer(message, uint16_t(type));
        break;
    default:
        break;
    }
}

bool RequestUseNegotiator::requesterMayAsk(const DeviceObject& device, uint32_t address) const
{
    const uint32_t appliance = device.serverIpAddress();
    for (const NetInterface& ni : NetInterfaces::list()) {
        // The first interface on the appliance's subnet decides. With a 24-bit mask, a requester
        // sharing the appliance's first three address bytes may ask, and one differing in the
        // third may not. A zero mask is skipped because it would match every address.
        if (ni.netmask && (ni.address & ni.netmask) == (appliance & ni.netmask))
            return (address & ni.netmask) == (appliance & ni.netmask);
    }
    // An appliance reached through a broadcast address of the list: no subnet to check.
    return true;
}

std::shared_ptr<DeviceObject> RequestUseNegotiator::requestUseDeviceNamed(const QVariantMap& message) const
{
    const DeviceListController* list = deviceList();
    return list ? list->deviceForDictionary(message) : nullptr;
}

// While A is being counted down, a request from B is occupied but a second one from A is not. A
// request this computer has sent itself also counts as being in progress.
bool RequestUseNegotiator::_isRequestUseOccupied(const QVariantMap& message) const
{
    // The same requester asking again restarts its count-down.
    if (m_requestUseHost && !m_requestUseIsRequester && !m_receivedRequestUseLegacy
        && peerAddress(*m_requestUseHost) == peerAddress(message) && peerPort(*m_requestUseHost) == peerPort(message))
        return false;
    return requestUseInProgress();
}

// Runs the checks from the outside in and stops at the first that fails. Those failures are
// answered, except a requester outside the appliance's network, which is logged and gets no reply.
// The stored request is replaced only after the last check, so a turned-away ask does not disturb
// one in progress.
void RequestUseNegotiator::handleRequestUseAsk(const QVariantMap& message)
{
    const std::shared_ptr<DeviceObject> device = requestUseDeviceNamed(message);
    if (!device) {
        replyRequestUse(message, nullptr, kRequestUseClosed);
        return;
    }
    if (!requesterMayAsk(*device, peerAddress(message))) {
        Log::write(QStringLiteral("Request use from %1 ignored: not on the appliance's network").arg(peerText(message)));
        return;
    }
    bool otherWindow = false;
    // The two request windows may be children themselves and do not count as another dialog.
    for (QWidget* w : m_windows.childWindows())
        otherWindow = otherWindow || (w != RequestExWindow && w != RequestWindow);
    if (otherWindow) {
        replyRequestUse(message, device.get(), kRequestUseRefused);
        return;
    }
    if (_isRequestUseOccupied(message)) {
        replyRequestUse(message, device.get(), kRequestUseOccupied);
        return;
    }
    if (device->connectStatus() != DeviceObject::kStatusConnectedHere || !RequestExWindow) {
        replyRequestUse(message, nullptr, kRequestUseClosed);
        return;
    }
    // A repeated ask from the same requester gets here with its count-down still running; it is
    // stopped before the state is replaced.
    if (m_disconnectCountTimer)
        m_disconnectCountTimer->stop();
    m_requestUseDevice = device;
    // The whole message is kept: replies take the requester's address and port from it.
    m_requestUseHost = message;
    m_requestUseIsRequester = false;
    m_receivedRequestUseLegacy = false;
    setRequestUseWindowButton(RequestUseWindow::kModeAsked);
    RequestExWindow->setHostLabel(tr_("REQUEST_SNAME_REQ"));
    RequestExWindow->setHost(message.value(key(RequestUse::kKeyRequesterName)).toString());
    RequestExWindow->setDevice(device->displayName());
    const int seconds = m_options.RequestUseAutoDisconnect >= 0 ? m_options.RequestUseAutoDisconnect
                                                                    : kDefaultAutoDisconnect;
    // Capped because the count is sent as 16 bits: an option of 70000 gives 65535, -1 gives 20 and
    // 0 stays 0.
    m_disconnectTimeProgress = uint16_t(std::min(seconds, 0xFFFF));
    RequestExWindow->setBottomText(formatted("REQUEST_SMSG01", m_disconnectTimeProgress));
    replyRequestUse(message, device.get(), kRequestUseCountDown, m_disconnectTimeProgress);
    // Identifies this count-down: the ticks look the device up by it, and
    // requestUseCountDownStop() compares the posted message with it.
    m_countDownMessage = message;
    timerIn(m_disconnectCountTimer, this)->start(kCountDownTickMs, true, [this] { requestUseCountDown(); });
    openRequestExWindow();
}

// From 20, the starting value is sent with the ask's reply, ticks 1 to 20 send 19 down to 0, and
// tick 21 finds 0 and posts the stop. A start at 0 posts it on the first tick.
void RequestUseNegotiator::requestUseCountDown()
{
    if (m_disconnectTimeProgress == 0) {
        NotificationCenter::defaultCenter().post(QStringLiteral("Request Use Count Down Stop"), {}, m_countDownMessage);
        return;
    }
    --m_disconnectTimeProgress;
    // Looked up in the list again on each tick and compared with the stored device, so a device
    // that was dropped or replaced by a reload ends the count-down.
    const std::shared_ptr<DeviceObject> device = requestUseDeviceNamed(m_countDownMessage);
    const std::shared_ptr<DeviceObject> requested = requestUseDevice();
    if (device && device == requested && device->connectStatus() == DeviceObject::kStatusConnectedHere) {
        replyRequestUse(m_countDownMessage, device.get(), kRequestUseCountDown, m_disconnectTimeProgress);
        if (RequestExWindow)
            RequestExWindow->setBottomText(formatted("REQUEST_SMSG01", m_disconnectTimeProgress));
        return;
    }
    // The device went, or is no longer held here.
    replyRequestUse(m_countDownMessage, requested.get(), kRequestUseClosed);
    // Also stops the timer, so no further tick follows the Closed reply.
    closeRequestExWindow();
}

void RequestUseNegotiator::requestUseCountDownStop(const Notification& n)
{
    // Only the end of this computer's own count-down, not any post of the name.
    if (!m_disconnectCountTimer || !m_disconnectCountTimer->isActive() || m_requestUseIsRequester
        || n.userInfo != m_countDownMessage)
        return;
    endRequestUseCountDown(n.userInfo);
}

void RequestUseNegotiator::endRequestUseCountDown(const QVariantMap& message)
{
    // Stopped first, so that no tick sends another count while the release waits for the busy
    // flag.
    m_disconnectCountTimer->stop();
    const std::shared_ptr<DeviceObject> device = requestUseDeviceNamed(message);
    const std::shared_ptr<DeviceObject> requested = requestUseDevice();
    if (!device || device != requested || device->connectStatus() != DeviceObject::kStatusConnectedHere) {
        replyRequestUse(message, requested.get(), kRequestUseClosed);
        closeRequestExWindow();
        return;
    }
    // HID devices skip the in-use test and are released regardless. For other types a device in
    // use is refused instead of being pulled away when the time runs out.
    if (device->deviceType() != DeviceObject::kTypeHID && isRequestedDeviceInUse(*device)) {
        replyRequestUse(message, device.get(), kRequestUseRefused);
        closeRequestExWindow();
        return;
    }
    replyRequestUse(message, device.get(), kRequestUseAccepted);
    // The stored request ends here although the release may still be waiting; the callback below
    // works from its own copies of the message and the device.
    releaseRequestUseHost();
    // "Released" only after a real release: the requester would connect a device still held.
    holderReleaseDevice(device, false, [this, message, device](bool released) {
        if (!released) {
            replyRequestUse(message, device.get(), kRequestUseRefused);
            closeRequestExWindow();
            return;
        }
        replyRequestUse(message, device.get(), kRequestUseReleased);
        // The window is left open to tell the user that the device was given away.
        setRequestUseWindowButton(RequestUseWindow::kModeOver);
        if (RequestExWindow)
            RequestExWindow->setBottomText(tr_("REQUEST_SMSG02"));
        m_devices.redrawDeviceList();
    });
}

void RequestUseNegotiator::holderReleaseDevice(const std::shared_ptr<DeviceObject>& device, bool confirm,
                                     std::function<void(bool released)> then)
{
    // The callback gets the result of disconnectDevice() once the action runs, which can be after
    // this method has returned, so callers must capture by value what they need.
    const BusyFlag::Outcome outcome = m_busyFlag.request(
        BusyFlag::Kind::Event, QStringLiteral("release %1 for the computer asking").arg(device->displayName()),
        [this, device, confirm, then] { then(m_devices.disconnectDevice(device, confirm)); });
    // A quit refuses it: the asking computer hears no.
    if (outcome == BusyFlag::Outcome::Refused)
        then(false);
}

bool RequestUseNegotiator::isRequestedDeviceInUse(const DeviceObject& device)
{
    // When set, this check replaces the driver query below completely.
    if (m_inUseCheck)
        return m_inUseCheck(device);
    QNUserAPI* api = m_app.userAPI();
    // Whatever cannot be determined counts as in use: with no API or no device address the
    // count-down ends in a refusal, not in a forced disconnect.
    if (!api)
        return true;
    const uint32_t address = api->GetDeviceAddress(DriverPortKey::make(device.serverIpAddress(), device.locationString()));
    if (address == QNUserAPI::kNoAddress)
        return true;
    // The narrowing comes after the test for kNoAddress, which has to be made on the full value.
    return Unmount::isUsingDeviceByAddr(uint16_t(address));
}

void RequestUseNegotiator::RequestExYES()
{
    if (m_disconnectCountTimer)
        m_disconnectCountTimer->stop();
    const std::shared_ptr<DeviceObject> device = requestUseDevice();
    if (device && m_requestUseHost && !m_requestUseIsRequester) {
        // Copied, because closeRequestExWindow() below clears m_requestUseHost while the release
        // callback may still have to answer.
        const QVariantMap peer = *m_requestUseHost;
        replyRequestUse(peer, device.get(), kRequestUseAccepted);
        const DeviceListController* list = deviceList();
        // The device may have left the list or been disconnected while the window was open; the
        // requester then gets Closed after the Accepted.
        if (list && list->containsDevice(device) && device->connectStatus() == DeviceObject::kStatusConnectedHere) {
            // Here the warning option decides whether the disconnect asks for confirmation, while
            // a count-down that runs out passes false. If the release does not happen, the
            // requester hears Refused after its Accepted.
            holderReleaseDevice(device, m_options.DisplayWarningMessage, [this, peer, device](bool released) {
                replyRequestUse(peer, device.get(), released ? kRequestUseReleased : kRequestUseRefused);
                m_devices.redrawDeviceList();
            });
        } else {
            replyRequestUse(peer, nullptr, kRequestUseClosed);
        }
    }
    // Does not wait for the release. In the requester role, or with no request stored, this is all
    // the method does besides stopping the timer.
    closeRequestExWindow();
}

void RequestUseNegotiator::RequestExNO()
{
    if (m_disconnectCountTimer)
        m_disconnectCountTimer->stop();
    const std::shared_ptr<DeviceObject> device = requestUseDevice();
    // Sent before closing, which clears the address to reply to. In the requester role no refusal
    // goes out and the window just closes.
    if (device && m_requestUseHost && !m_requestUseIsRequester)
        replyRequestUse(*m_requestUseHost, device.get(), kRequestUseRefused);
    closeRequestExWindow();
}

void RequestUseNegotiator::replyRequestUse(const QVariantMap& peer, const DeviceObject* device, uint16_t type, uint16_t count)
{
    if (!m_requestUse)
        return;
    // The reply goes back to the address and port found in the peer's message, and the local
    // address is chosen to suit that peer.
    const uint32_t address = peerAddress(peer);
    m_requestUse->sendRequest(device, address, peerPort(peer), QNCommon::getMyIPAddress(address), type, count);
}

// ---------------------------------------------------------------------------------------------
// The newer window

void RequestUseNegotiator::setRequestUseWindowButton(int mode)
{
    if (RequestExWindow)
        RequestExWindow->setRequestUseWindowButton(mode, tr_("BUTTON_CANCEL"), tr_("BUTTON_YES"), tr_("BUTTON_CLOSE"));
}

void RequestUseNegotiator::openRequestExWindow()
{
    if (!RequestExWindow)
        return;
    // An already visible window, as when a requester asks again, is just raised; the host is told
    // of an opening only when the window was hidden.
    if (!RequestExWindow->isVisible())
        m_windows.willOpenSubwindow(RequestExWindow);
    showOverMainWindow(RequestExWindow);
}

// The common end of a request in both roles. Both timers stop, so neither a tick nor the older
// packet can follow for a request that is over. The stored state is cleared even when there is no
// window to hide.
void RequestUseNegotiator::closeRequestExWindow()
{
    if (m_disconnectCountTimer)
        m_disconnectCountTimer->stop();
    if (m_sendRequestUseAgainTimer)
        m_sendRequestUseAgainTimer->stop();
    // Tested on the role flag, which releaseRequestUseHost() leaves as it is.
    if (m_requestUseIsRequester)
        stopRequestUseWindowCheck();
    releaseRequestUseHost();
    if (!RequestExWindow)
        return;
    hideFromMainWindow(RequestExWindow);
}

// Forgets the device, the peer and the count-down message but not the role flags. Code that asks
// for the role while handling a message or a button therefore also checks that a device or host is
// stored.
void RequestUseNegotiator::releaseRequestUseHost()
{
    m_requestUseDevice.reset();
    m_requestUseHost.reset();
    m_countDownMessage.clear();
}
