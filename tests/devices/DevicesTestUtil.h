/*
 * Replies are assembled as raw bytes, a count and then each entry's fields, while appliances are
 * built directly as ServerObjects without going through those bytes.
 */
#pragma once

#include "ServerObject.h"

#include <QByteArray>

#include <array>
#include <cstdint>
#include <memory>

// Helpers of the devices tests: device-list replies written from the wire layout, appliances.
namespace DevicesTest {

// Takes the low bytes of v, highest first: be(1208, 2) gives 04 B8. Higher bytes that do not fit
// are dropped.
inline QByteArray be(uint32_t v, int bytes)
{
    QByteArray out;
    for (int i = bytes - 1; i >= 0; --i)
        out.append(char(v >> (8 * i)));
    return out;
}

struct Entry {
    QByteArray port = "USB1";
    QByteArray device = "Laser Printer";
    uint32_t holder = 0;
    uint16_t status = 0;
    uint16_t vid = 1208;
    uint16_t pid = 4660;
    QByteArray location = "H1M0";
    uint16_t usbClass = 7;
};

inline QByteArray entryBytes(const Entry& e)
{
    // The two names vary in length and end in a zero byte; location is padded or cut to exactly
    // 16.
    return e.port + '\0' + e.device + '\0' + be(e.holder, 4) + be(e.status, 2) + be(e.vid, 2) + be(e.pid, 2)
        + e.location.leftJustified(16, '\0', true) + be(e.usbClass, 2) + be(0, 4);
}

inline QByteArray reply(std::initializer_list<Entry> entries)
{
    // The count is a single byte, so an empty list gives one zero byte and more than 255 entries
    // would wrap.
    QByteArray out(1, char(entries.size()));
    for (const Entry& e : entries)
        out += entryBytes(e);
    return out;
}

inline std::shared_ptr<ServerObject> appliance(uint8_t n, bool search = true)
{
    auto s = std::make_shared<ServerObject>();
    // n ends both addresses and the host name, so different n give distinct appliances.
    const uint8_t mac[6] = {0x00, 0x1d, 0x73, 0x00, 0x00, n};
    s->setHardwareAddress(mac);
    s->setIPAddress((127u << 24) | n);
    s->setHostName(QStringLiteral("OMBREL-%1").arg(n));
    s->setMachineType(QStringLiteral("Ombrel"));
    s->setDeviceSearchEnable(search);
    return s;
}

} // namespace DevicesTest
