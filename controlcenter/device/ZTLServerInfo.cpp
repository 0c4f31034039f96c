/*
 * Decodes a discovery datagram into a serverDiscoveryReply, with boundedText cutting each text to
 * what really arrived.
 */
#include "ZTLServerInfo.h"

#include <algorithm>
#include <cstring>

namespace {

// Text from [at, at + slot) stopping at the first NUL; bytes past len do not exist.
QByteArray boundedText(const uint8_t* bytes, size_t len, size_t at, size_t slot)
{
    // Keeps end - at below from wrapping. For a text at 116 with a 16-byte slot in a 120-byte
    // reply, end is 120 and at most 4 bytes are read.
    if (at >= len)
        return {};
    const size_t end = std::min(len, at + slot);
    const auto* begin = reinterpret_cast<const char*>(bytes + at);
    const void* nul = std::memchr(begin, 0, end - at);
    const size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - begin) : end - at;
    return QByteArray(begin, static_cast<qsizetype>(n));
}

} // namespace

bool serverDiscoveryReply::parse(const uint8_t* bytes, size_t len, serverDiscoveryReply* out)
{
    if (!bytes || !out || len < static_cast<size_t>(ZTL_DISCOVERY_RECORD_SIZE))
        return false;
    // Filled locally and copied at the end, so *out is untouched when parsing fails.
    serverDiscoveryReply r;
    r.machineType = boundedText(bytes, len, ZTL_DISCOVERY_MACHINE_TYPE, 15);
    r.features = bytes[ZTL_DISCOVERY_FEATURES];
    std::memcpy(r.hwAddress.data(), bytes + ZTL_DISCOVERY_MAC, 6);
    r.ipAddress = (uint32_t(bytes[66]) << 24) | (uint32_t(bytes[67]) << 16) | (uint32_t(bytes[68]) << 8) | bytes[69];
    r.extended = len > static_cast<size_t>(ZTL_DISCOVERY_RECORD_SIZE);
    if (r.extended) {
        if (len >= static_cast<size_t>(ZTL_DISCOVERY_MODEL_ID + 9))
            r.modelId = QByteArray(reinterpret_cast<const char*>(bytes + ZTL_DISCOVERY_MODEL_ID), 9);
        // Big-endian: bytes 02 02 give 0x0202, both the keep-alive and the server-error bit.
        if (len >= static_cast<size_t>(ZTL_DISCOVERY_STATUS + 2))
            r.status = static_cast<uint16_t>((bytes[ZTL_DISCOVERY_STATUS] << 8) | bytes[ZTL_DISCOVERY_STATUS + 1]);
        // Slot widths are the distance to the next field, here 132 - 116 = 16, so moving an offset
        // also resizes its neighbour.
        r.hostName = boundedText(bytes, len, ZTL_DISCOVERY_HOST_NAME, ZTL_DISCOVERY_VERSION - ZTL_DISCOVERY_HOST_NAME);
        r.version = boundedText(bytes, len, ZTL_DISCOVERY_VERSION, ZTL_DISCOVERY_SSID - ZTL_DISCOVERY_VERSION);
        r.ssid = boundedText(bytes, len, ZTL_DISCOVERY_SSID, 63);
    }
    *out = r;
    return true;
}
