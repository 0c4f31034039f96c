#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

class DeviceObject;

// The request of older control centers: one datagram on UDP port 49500, never answered. Numbers
// little-endian: u16 0x0891, u16 1, sender's host name [65], device name [65] (both NUL-padded),
// appliance MAC[6], u16 vendor id, u16 product id, then the interfaces' locations joined with ","
// and one NUL.
struct RequestUseLegacyPacket {
    QString hostName;
    QString deviceName;
    // "%02x:%02x:..." as the device list spells appliance addresses.
    QString macAddress;
    uint16_t vid = 0;
    uint16_t pid = 0;
    // The first interface's location.
    QString location;
};

// The legacy socket, used both ways: its listener only receives, parses and hands each packet
// with its sender (host order) to the callback, on the listener thread.
class RequestUseLegacy
{
public:
    static constexpr uint16_t kPort = 49500;
    static constexpr size_t kHeaderSize = 144;
    static constexpr size_t kNameFieldSize = 65;
    static constexpr size_t kMaxDatagramSize = 1600;

    using Received = std::function<void(const RequestUseLegacyPacket& packet, uint32_t fromAddress)>;

    // Binds bindAddress:port (host order; 0 is every local address, port 0 a free one) with a
    // 100 ms receive time-out and starts the listener; nothing when the socket cannot be set up.
    static std::unique_ptr<RequestUseLegacy> create(uint32_t bindAddress, uint16_t port, Received received);
    ~RequestUseLegacy();
    RequestUseLegacy(const RequestUseLegacy&) = delete;
    RequestUseLegacy& operator=(const RequestUseLegacy&) = delete;

    uint16_t port() const { return m_port; }
    int socketDescriptor() const { return m_fd; }
    bool isRunning() const { return m_running; }
    // Stops the listener and waits for it; idempotent.
    void stop();
    // Sends from this socket; false when it did not all go.
    bool send(uint32_t address, uint16_t port, const QByteArray& datagram);

    // The packet asking for device, sent by hostName; names are cut to 64 bytes. Empty when the
    // device has no interface or the datagram would exceed what a peer reads.
    static QByteArray packet(const DeviceObject& device, const QString& hostName);
    // Nothing for a datagram shorter than 145 bytes, a name without its NUL inside its field, or
    // locations without a NUL inside the datagram.
    static std::optional<RequestUseLegacyPacket> parse(const uint8_t* data, size_t size);

private:
    RequestUseLegacy() = default;
    void listen();

    int m_fd = -1;
    uint16_t m_port = 0;
    Received m_received;
    std::atomic<bool> m_exit{false};
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};
