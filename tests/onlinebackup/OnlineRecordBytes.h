/*
 * Joins record fields in the order the helpers list them, with no padding: strings end in a zero
 * byte and 32-bit numbers go high byte first.
 */
#pragma once

#include <QByteArray>

#include <cstdint>

// Online backup records written byte by byte from the wire layout, apart from the code under test.
inline QByteArray be32(uint32_t v)
{
    // Shifts of 24, 16, 8 and 0 give 0x7F000002 as 7F 00 00 02.
    QByteArray out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char(v >> shift));
    return out;
}

inline QByteArray z(const QByteArray& s)
{
    // An empty string still gives its zero byte, so the fields after it keep their place.
    return s + '\0';
}

inline QByteArray wanListEntry(const QByteArray& name, const QByteArray& path, uint8_t enabled, uint32_t status,
                               uint32_t last, uint32_t todo, uint32_t done)
{
    return z(name) + z(path) + char(enabled) + be32(status) + be32(last) + be32(todo) + be32(done);
}

inline QByteArray wanInfo(const QByteArray& path, const QByteArray& id, const QByteArray& bucket, uint8_t enabled,
                          uint32_t status, uint32_t last)
{
    return z(path) + z(id) + z(bucket) + char(enabled) + be32(status) + be32(last);
}

inline QByteArray wanOption(const QByteArray& token, const QByteArray& access, const QByteArray& secret, uint8_t option,
                            uint8_t hour, uint8_t minute)
{
    return z(token) + z(access) + z(secret) + char(option) + char(hour) + char(minute);
}
