/*
 * Prints Qt values through overloads that GoogleTest finds by argument-dependent lookup, so they
 * stay in the global namespace beside the types.
 */
#pragma once

// Readable GoogleTest output for Qt values; force-included into every test.
#include <QByteArray>
#include <QString>
#include <QVariant>

#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

// The bytes 0x00 0x4B print as QByteArray(00 4b).
inline void PrintTo(const QByteArray& b, std::ostream* os)
{
    *os << "QByteArray(" << b.toHex(' ').toStdString() << ')';
}

// An invalid variant's type name is null, which must not reach the stream.
inline void PrintTo(const QVariant& v, std::ostream* os)
{
    *os << "QVariant(" << (v.typeName() ? v.typeName() : "invalid") << ", " << v.toString().toStdString() << ')';
}
