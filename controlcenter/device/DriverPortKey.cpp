/*
 * Packs an appliance address and an interface location into one fixed-size key and takes them
 * apart again.
 */
#include "DriverPortKey.h"

#include <algorithm>
#include <cstring>

DriverPortKey DriverPortKey::make(uint32_t serverIpAddress, const QByteArray& location)
{
    DriverPortKey key;
    // Address 0x0A000001 is stored as 01 00 00 0A.
    for (int i = 0; i < 4; ++i)
        key.bytes[size_t(i)] = uint8_t(serverIpAddress >> (8 * i));
    // Locations come from files and peers: never more than the field holds.
    const size_t n = std::min(size_t(location.size()), kLocationSize);
    memcpy(key.bytes.data() + 4, location.constData(), n);
    return key;
}

// On failure the key is left untouched.
bool DriverPortKey::fromBytes(const unsigned char* data, size_t size, DriverPortKey* key)
{
    if (!data || size != kSize || !key)
        return false;
    memcpy(key->bytes.data(), data, kSize);
    return true;
}

uint32_t DriverPortKey::serverIpAddress() const
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16
        | uint32_t(bytes[3]) << 24;
}

QByteArray DriverPortKey::location() const
{
    const char* p = reinterpret_cast<const char*>(bytes.data() + 4);
    // The bound keeps a full field without a NUL from being read past its end.
    return QByteArray(p, int(strnlen(p, kLocationSize)));
}
