#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <array>
#include <cstdint>
#include <optional>

// Reading and writing the values of the saved appliance and device dictionaries. Every reader
// answers nothing for a missing key, a value of the wrong type or one out of range, so a damaged
// file loads what is sound and leaves the rest as a new record has it.
namespace ModelValues {

using HardwareAddress = std::array<uint8_t, 6>;

// A text value.
std::optional<QString> text(const QVariantMap& dict, const QString& key);
// A switch saved as text: exactly "0" is on, any other text off.
std::optional<bool> switchValue(const QVariantMap& dict, const QString& key);
QString switchText(bool on);
// An integer, saved as a number or as its decimal text, within [low, high].
std::optional<qint64> integer(const QVariantMap& dict, const QString& key, qint64 low, qint64 high);
// A number within 0..65535.
std::optional<uint16_t> unsigned16(const QVariantMap& dict, const QString& key);
// Raw data of at least minSize bytes; shorter data counts as missing.
std::optional<QByteArray> data(const QVariantMap& dict, const QString& key, int minSize);

// Host-order values as they lay in memory on the original little-endian machine: least
// significant byte first.
QByteArray littleEndian32(uint32_t value);
QByteArray littleEndian16(uint16_t value);
std::optional<uint32_t> littleEndian32(const QVariantMap& dict, const QString& key);
std::optional<uint16_t> littleEndian16(const QVariantMap& dict, const QString& key);
std::optional<HardwareAddress> hardwareAddress(const QVariantMap& dict, const QString& key);

// "%02x:%02x:%02x:%02x:%02x:%02x"
QString hardwareAddressString(const HardwareAddress& mac);

} // namespace ModelValues
