#pragma once

#include <QByteArray>
#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>

// The 20-byte input of driver calls 4 to 6, naming one remote USB interface: the appliance's
// IPv4 address in host order (least significant byte first), then the interface's location
// text, NUL-padded; a 16-character location fills the field without a terminator.
struct DriverPortKey
{
    static constexpr size_t kSize = 20;
    static constexpr size_t kLocationSize = 16;

    std::array<unsigned char, kSize> bytes {};

    // Zero-filled, then the address and at most 16 bytes of the location.
    static DriverPortKey make(uint32_t serverIpAddress, const QByteArray& location);
    // The same from a device's location text (ASCII; other characters as UTF-8 bytes).
    static DriverPortKey make(uint32_t serverIpAddress, const QString& location)
    {
        return make(serverIpAddress, location.toUtf8());
    }
    static DriverPortKey make(uint32_t serverIpAddress, const char* location)
    {
        return make(serverIpAddress, QByteArray(location));
    }
    // Reads a key off the wire; false unless exactly kSize bytes are given.
    static bool fromBytes(const unsigned char* data, size_t size, DriverPortKey* key);

    uint32_t serverIpAddress() const;
    // The location up to its first NUL, at most 16 bytes.
    QByteArray location() const;

    const unsigned char* data() const { return bytes.data(); }
    bool operator==(const DriverPortKey&) const = default;
    bool operator<(const DriverPortKey& other) const { return bytes < other.bytes; }
};
