#pragma once

#include "DeviceActions.h"

#include <QList>
#include <QObject>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class BusyFlag;
class ClockTimer;
class DeviceListController;
class DeviceObject;
class QNUserAPI;
class QWidget;
class RequestUse;
class RequestUseLegacy;
class RequestUseWindow;
class SubwindowHost;
struct Notification;
struct OptionState;
struct RequestUseLegacyPacket;

// Asking another computer to release a device it holds, and answering such a request: both roles
// of the newer exchange over the request-use messenger, with their window, and the older single
// packet with its own window. It owns the messenger, the older packet's socket, both windows and
// the state of the one request in progress.
//
// Main thread only; the two listeners only receive and hand over. It takes the busy flag only
// through its rule (request()), to release a device for the asking computer, to connect one its
// holder let go and to ask the appliance who holds one. It reaches the main window's child windows
// and controls through SubwindowHost, the devices list and the engines through DeviceActions, and
// the status menu, the Desktop item that asked and the driver client through its Application.
class RequestUseNegotiator : public QObject, public HolderRequests
{
    Q_OBJECT
public:
    // Message types of the request-use datagrams.
    enum Message : uint16_t {
        kRequestUseAsk = 1,
        kRequestUseCancel = 2,
        kRequestUseAccepted = 3,
        kRequestUseRefused = 4,
        kRequestUseReleased = 5,
        kRequestUseOccupied = 6,
        kRequestUseCountDown = 7,
        kRequestUseClosed = 8,
    };

    // What the negotiation asks of the rest of the application. Main thread only.
    class Application
    {
    public:
        virtual ~Application() = default;
        // The status menu follows a request window's opening and closing.
        virtual void rebuildStatusMenu() = 0;
        // The holder let go of a device this computer asked for: its Desktop item follows.
        virtual void releasedByHolder(const std::shared_ptr<DeviceObject>& device) = 0;
        // The kernel-driver client; none when there is none.
        virtual QNUserAPI* userAPI() const = 0;
    };


    // windows: the request windows are child windows of the main window. devices: the list and the
    // engines that release a device for the asking computer and connect one its holder let go.
    RequestUseNegotiator(BusyFlag& busyFlag, const OptionState& options, SubwindowHost& windows, DeviceActions& devices,
                         Application& application, QObject* parent = nullptr);
    ~RequestUseNegotiator() override;

    // The address the side-channel sockets bind: the injected interface's when a list is
    // injected (two control centers on one machine), else every address (0).
    static uint32_t sideChannelBindAddress();

    // --- start-up and shutdown
    // The older packet's window and the newer exchange's window, over parent.
    void makeRequestReceiveWindow(QWidget* parent);
    void makeRequestExReceiveWindow(QWidget* parent);
    // The older packet's socket and its listener.
    void createRequestUseSocket();
    void startRequestUseListenerThread();
    // The newer exchange's messenger.
    void createRequestUse();
    // Stops both listeners and drops the sockets.
    void stop();
    // The sub-window w closes at a quit as cancelled, when it is one of the request windows.
    bool closeWindowForQuit(QWidget* w);

    // --- the requester
    // Asks the computer holding device to release it; false when a request is in progress or
    // the device has no holder.
    bool sendRequestUse(const std::shared_ptr<DeviceObject>& device) override;

    // --- what arrives
    // "RequestUse Received" (the messenger's post) and "Request Use Count Down Stop".
    void requestUseReceived(const Notification& n);
    void requestUseCountDownStop(const Notification& n);

    // --- the windows' buttons: the newer window's, then the older one's
    void RequestExYES();
    void RequestExNO();
    void RequestExCancel();
    void RequestExClose();
    void RequestYES();
    void RequestNO();

    // --- state
    RequestUseWindow* requestExWindow() const { return RequestExWindow; }
    RequestUseWindow* requestWindow() const { return RequestWindow; }
    // The device of the request in progress (either role), while it still exists.
    std::shared_ptr<DeviceObject> requestUseDevice() const override { return m_requestUseDevice.lock(); }
    bool requestUseInProgress() const { return !m_requestUseDevice.expired(); }
    int listenerSocket() const { return m_requestUseListenerSocket; }

    // Test seam: whether a device held here is in use (default: a disk with a volume mounted, a
    // device a program has open, by the driver's address of it).
    void setDeviceInUseCheck(std::function<bool(const DeviceObject&)> check) { m_inUseCheck = std::move(check); }

private:
    // The legacy packet for device to the computer holding it; false when nothing could be sent.
    bool sendRequestUseLegacy(const std::shared_ptr<DeviceObject>& device);
    // Whether a device held here is in use: the seam's answer, else what the driver's address of
    // it tells.
    bool isRequestedDeviceInUse(const DeviceObject& device);
    // A legacy packet, on the main thread, from fromAddress (host order).
    void requestUseLegacyReceived(const RequestUseLegacyPacket& packet, uint32_t fromAddress);
    void sendRequestUseAgain();
    bool _isRequestUseOccupied(const QVariantMap& message) const;
    void requestUseCountDown();
    void endRequestUseCountDown(const QVariantMap& message);
    void setRequestUseWindowButton(int mode);
    void openRequestExWindow();
    void closeRequestExWindow();
    void releaseRequestUseHost();
    void openRequestWindow();
    void closeRequestWindow();
    // The legacy exchange's once-a-second look at the device's status (RequestUseNegotiatorLegacy.cpp).
    void startRequestUseWindowCheck();
    void requestUseWindowCheck();
    void stopRequestUseWindowCheck();
    // Sends type for device (none: only type 8) to the peer of message.
    void replyRequestUse(const QVariantMap& peer, const DeviceObject* device, uint16_t type, uint16_t count = 0);
    // The listed device a message names, or none.
    std::shared_ptr<DeviceObject> requestUseDeviceNamed(const QVariantMap& message) const;
    // Whether address may ask for a device of this appliance: on the subnet of this computer's
    // interface that reaches it.
    bool requesterMayAsk(const DeviceObject& device, uint32_t address) const;
    // Releases the device as the holder asked for it, once the busy flag allows; then(released).
    void holderReleaseDevice(const std::shared_ptr<DeviceObject>& device, bool confirm,
                             std::function<void(bool released)> then);
    void handleRequestUseAsk(const QVariantMap& message);
    void handleRequestUseAnswer(const QVariantMap& message, uint16_t type);
    DeviceListController* deviceList() const;
    // A request window shown over the main window as one of its child windows, and hidden again.
    void showOverMainWindow(QWidget* window);
    void hideFromMainWindow(QWidget* window);

    BusyFlag& m_busyFlag;
    const OptionState& m_options;
    SubwindowHost& m_windows;
    DeviceActions& m_devices;
    Application& m_app;
    std::function<bool(const DeviceObject&)> m_inUseCheck;
    std::unique_ptr<RequestUse> m_requestUse;
    std::unique_ptr<RequestUseLegacy> m_requestUseLegacy;
    int m_requestUseListenerSocket = -1;
    std::weak_ptr<DeviceObject> m_requestUseDevice;
    std::optional<QVariantMap> m_requestUseHost;
    // This computer asked (true) or is asked (false) in the newer exchange.
    bool m_requestUseIsRequester = false;
    uint16_t m_disconnectTimeProgress = 0;
    QVariantMap m_countDownMessage;
    ClockTimer* m_disconnectCountTimer = nullptr;
    ClockTimer* m_sendRequestUseAgainTimer = nullptr;
    ClockTimer* m_requestUseWindowTimer = nullptr;
    bool m_receivedRequestUseLegacy = false;
    bool m_requestUseWindowIsRunning = false;
    RequestUseWindow* RequestExWindow = nullptr;
    RequestUseWindow* RequestWindow = nullptr;
};
