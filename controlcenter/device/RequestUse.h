#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

class DeviceObject;

// Request-use messages between computers that share an appliance's devices, as UDP datagrams on
// port 49502 both ways. Each well-formed datagram received becomes the notification
// "RequestUse Received" of the process's notification center, delivered on the main thread.
//
// Datagram, numbers big-endian: u16 length (the whole datagram), u16 type, appliance MAC[6],
// u16 vendor id, u16 product id, device name NUL, the interfaces' locations joined with "," NUL,
// sender's host name NUL, u16 count. Texts are UTF-8 (plain ASCII for ASCII names).
class RequestUse
{
public:
    static constexpr uint16_t kRequestUsePort = 49502;
    // The only message type that may be sent without a device.
    static constexpr uint16_t kMessageWithoutDevice = 8;
    // Peers read at most this many bytes of a datagram.
    static constexpr int kMaxDatagramSize = 1600;

    static constexpr const char* kReceivedNotification = "RequestUse Received";
    static constexpr const char* kKeyMessageType = "RequestUse MessageType";
    static constexpr const char* kKeyHardwareAddress = "Hardware Address";
    static constexpr const char* kKeyVID = "VID";
    static constexpr const char* kKeyPID = "PID";
    static constexpr const char* kKeyDeviceName = "Device Name";
    static constexpr const char* kKeyLocation = "Location";
    static constexpr const char* kKeyRequesterName = "RequestUse Requester Name";
    static constexpr const char* kKeyRequesterAddress = "RequestUse Requester Address";
    static constexpr const char* kKeyRequesterPort = "RequestUse Requester Port";
    static constexpr const char* kKeyCount = "RequestUse Count";

    // Binds bindAddress (host order; 0 is every local address) and port (0 picks a free one) and
    // starts the listener; nothing when the socket cannot be set up.
    static std::unique_ptr<RequestUse> create(uint32_t bindAddress = 0, uint16_t port = kRequestUsePort);
    // Stops the listener, waits for it and closes the socket.
    ~RequestUse();

    RequestUse(const RequestUse&) = delete;
    RequestUse& operator=(const RequestUse&) = delete;

    // Sends one message about device (null only for type 8) to hisIpAddr (host order) at hisPort,
    // or at 49502 when hisPort is 0, from this messenger's socket. The sender's name is this
    // machine's name for myIpAddr. False when no device is given for another type or the
    // datagram would be longer than a peer reads; send errors are not reported.
    bool sendRequest(const DeviceObject* device, uint32_t hisIpAddr, uint16_t hisPort, uint32_t myIpAddr,
                     uint16_t message, uint16_t count);

    // The bound port.
    uint16_t port() const { return m_boundPort; }
    // True while the listener runs.
    bool isRunning() const { return m_requestUseIsRunning; }
    // Stops the listener and waits for it; idempotent.
    void stop();

    // The datagram of a message; empty when no device is given for a type other than 8 or the
    // datagram would exceed kMaxDatagramSize.
    static QByteArray requestDatagram(const DeviceObject* device, uint16_t message, uint16_t count,
                                      const QString& hostName);
    // The notification's user info for a received datagram from sourceAddress:sourcePort (host
    // order); nothing when the datagram is malformed.
    static std::optional<QVariantMap> userInfoForDatagram(const uint8_t* data, size_t size,
                                                          uint32_t sourceAddress, uint16_t sourcePort);

private:
    RequestUse() = default;
    bool createListenSocket(uint32_t bindAddress, uint16_t port);
    void requestUseListenerThread();

    int listenSocket = -1;
    uint16_t m_boundPort = 0;
    std::atomic<bool> m_requestUseIsRunning{false};
    std::atomic<bool> m_exitRequestUseListen{false};
    std::thread m_thread;
};
