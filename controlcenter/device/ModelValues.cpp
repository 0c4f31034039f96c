/*
 * Converts between the variants of a saved dictionary and plain values. Text, integer and raw-data
 * readers check presence and type; the switch, 16-bit, little-endian and hardware-address readers
 * build on them and add their own limits. An empty optional means the value was not usable, so
 * callers can keep their default.
 */
#include "ModelValues.h"

#include <cstring>

namespace ModelValues {

std::optional<QString> text(const QVariantMap& dict, const QString& key)
{
    const auto it = dict.constFind(key);
    if (it == dict.constEnd() || it->typeId() != QMetaType::QString)
        return std::nullopt;
    return it->toString();
}

// Keeps "absent" apart from "off": a missing or non-text value gives nothing, not false.
std::optional<bool> switchValue(const QVariantMap& dict, const QString& key)
{
    const auto t = text(dict, key);
    if (!t)
        return std::nullopt;
    return *t == QLatin1String("0");
}

QString switchText(bool on)
{
    return on ? QStringLiteral("0") : QStringLiteral("1");
}

// Types not listed in the switch, such as bool and double, are refused.
std::optional<qint64> integer(const QVariantMap& dict, const QString& key, qint64 low, qint64 high)
{
    const auto it = dict.constFind(key);
    if (it == dict.constEnd())
        return std::nullopt;
    qint64 v = 0;
    bool ok = false;
    switch (it->typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::UChar:
        v = it->toLongLong(&ok);
        break;
    case QMetaType::ULongLong:
    case QMetaType::ULong: {
        const qulonglong u = it->toULongLong(&ok);
        // Compared while still unsigned, because a value above the signed range would turn
        // negative in the cast below. high must not be negative, as it is cast to unsigned here.
        ok = ok && u <= static_cast<qulonglong>(high);
        v = static_cast<qint64>(u);
        break;
    }
    case QMetaType::QString:
        // Surrounding spaces are allowed, so " 2 " gives 2, but "2.5" and "0x2" fail.
        v = it->toString().trimmed().toLongLong(&ok, 10);
        break;
    default:
        return std::nullopt;
    }
    if (!ok || v < low || v > high)
        return std::nullopt;
    return v;
}

// Text is refused first because integer would accept it. 65535 passes; 65536 and -1 do not.
std::optional<uint16_t> unsigned16(const QVariantMap& dict, const QString& key)
{
    const auto it = dict.constFind(key);
    if (it == dict.constEnd() || it->typeId() == QMetaType::QString)
        return std::nullopt;
    const auto v = integer(dict, key, 0, 0xFFFF);
    if (!v)
        return std::nullopt;
    return static_cast<uint16_t>(*v);
}

std::optional<QByteArray> data(const QVariantMap& dict, const QString& key, int minSize)
{
    const auto it = dict.constFind(key);
    if (it == dict.constEnd() || it->typeId() != QMetaType::QByteArray)
        return std::nullopt;
    QByteArray bytes = it->toByteArray();
    if (bytes.size() < minSize)
        return std::nullopt;
    return bytes;
}

// 0x01020304 becomes the bytes 04 03 02 01.
QByteArray littleEndian32(uint32_t value)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return b;
}

QByteArray littleEndian16(uint16_t value)
{
    QByteArray b(2, '\0');
    b[0] = static_cast<char>(value & 0xFF);
    b[1] = static_cast<char>((value >> 8) & 0xFF);
    return b;
}

std::optional<uint32_t> littleEndian32(const QVariantMap& dict, const QString& key)
{
    const auto b = data(dict, key, 4);
    if (!b)
        return std::nullopt;
    uint32_t v = 0;
    // Starts at the most significant byte, b[3], and shifts it up. The cast to uint8_t stops a
    // byte such as 0xFF from being sign-extended over the others.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(b->at(i));
    return v;
}

std::optional<uint16_t> littleEndian16(const QVariantMap& dict, const QString& key)
{
    const auto b = data(dict, key, 2);
    if (!b)
        return std::nullopt;
    return static_cast<uint16_t>(static_cast<uint8_t>(b->at(0)) | (static_cast<uint8_t>(b->at(1)) << 8));
}

// Longer data is accepted and its first six bytes are used.
std::optional<HardwareAddress> hardwareAddress(const QVariantMap& dict, const QString& key)
{
    const auto b = data(dict, key, 6);
    if (!b)
        return std::nullopt;
    HardwareAddress mac{};
    std::memcpy(mac.data(), b->constData(), mac.size());
    return mac;
}

QString hardwareAddressString(const HardwareAddress& m)
{
    return QString::asprintf("%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

} // namespace ModelValues
