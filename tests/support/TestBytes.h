#pragma once

#include <QByteArray>

#include <initializer_list>

// Bytes written out as numbers, for datagrams and records in tests: bytes({0x00, 0x04, 'K'}).
inline QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(static_cast<char>(v));
    return b;
}
