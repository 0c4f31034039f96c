#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>

class ZTLLibrary;

// Discovery reply offsets.
constexpr int ZTL_DISCOVERY_RECORD_SIZE = 70; // longer replies carry status, names and version
constexpr int ZTL_DISCOVERY_MACHINE_TYPE = 36;
constexpr int ZTL_DISCOVERY_FEATURES = 51;
constexpr int ZTL_DISCOVERY_MAC = 56;
constexpr int ZTL_DISCOVERY_ADDRESS = 66;
constexpr int ZTL_DISCOVERY_MODEL_ID = 72;
constexpr int ZTL_DISCOVERY_STATUS = 82;
constexpr int ZTL_DISCOVERY_HOST_NAME = 116;
constexpr int ZTL_DISCOVERY_VERSION = 132;
constexpr int ZTL_DISCOVERY_SSID = 164;

// Feature bits (byte 51) and status bits (offset 82).
constexpr uint8_t ZTL_FEATURE_LAN_BACKUP = 0x01;
constexpr uint8_t ZTL_FEATURE_ONLINE_BACKUP = 0x02;
constexpr uint8_t ZTL_FEATURE_PICTURE_SHARE = 0x04;
constexpr uint16_t ZTL_STATUS_KEEP_ALIVE = 0x0002;
constexpr uint16_t ZTL_STATUS_SERVER_ERROR = 0x0200;

// What one discovery reply carries, read with bounds checks: a field the datagram does not hold
// is empty or 0, and every text stops at its NUL, its slot's end or the datagram's end.
struct serverDiscoveryReply {
    QByteArray machineType;      // offset 36, at most 15 bytes (byte 51 is the feature bits)
    uint8_t features = 0;        // offset 51
    std::array<uint8_t, 6> hwAddress{};
    uint32_t ipAddress = 0;      // offset 66, host order
    QByteArray modelId;          // offset 72, the 9 bytes as sent (empty when absent)
    uint16_t status = 0;         // offset 82
    QByteArray hostName;         // offset 116
    QByteArray version;          // offset 132
    QByteArray ssid;             // offset 164, at most 63 bytes
    bool extended = false;       // the reply is longer than 70 bytes

    // False when len is under 70 bytes (no address).
    static bool parse(const uint8_t* bytes, size_t len, serverDiscoveryReply* out);
};

// One discovery reply as handed to the delegate: valid only during serverDidFind.
class ZTLServerInfo
{
public:
    void setZTL(ZTLLibrary* ztl) { m_ztl = ztl; }
    void setData(const uint8_t* data) { m_data = data; }
    void setDatalen(uint32_t len) { m_datalen = len; }
    ZTLLibrary* getZTL() const { return m_ztl; }
    const uint8_t* getData() const { return m_data; }
    uint32_t getDatalen() const { return m_datalen; }
    // The reply's fields, read once from the bytes.
    const serverDiscoveryReply& getReply() const { return m_reply; }
    void setReply(const serverDiscoveryReply& reply) { m_reply = reply; }
    // The address the datagram came from, host order.
    void setSourceAddress(uint32_t address) { m_source = address; }
    uint32_t sourceAddress() const { return m_source; }

private:
    ZTLLibrary* m_ztl = nullptr;
    const uint8_t* m_data = nullptr;
    uint32_t m_datalen = 0;
    serverDiscoveryReply m_reply;
    uint32_t m_source = 0;
};
