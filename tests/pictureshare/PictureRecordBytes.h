#pragma once

#include <QByteArray>

#include <cstdint>

// Job-list and information records written byte by byte from the wire layout, apart from the
// code under test.
inline QByteArray be32(uint32_t v)
{
    QByteArray out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char(v >> shift));
    return out;
}

inline QByteArray z(const QByteArray& s)
{
    return s + '\0';
}

inline QByteArray listEntry(const QByteArray& name, const QByteArray& path, uint8_t enabled, uint32_t status,
                            uint32_t last, uint32_t todo, uint32_t done, uint8_t type, const QByteArray& user = {},
                            const QByteArray& tags = {})
{
    QByteArray e = z(name) + z(path) + char(enabled) + be32(status) + be32(last) + be32(todo) + be32(done) + char(type);
    if (type <= 1)
        e += z(user) + z(tags);
    return e;
}
