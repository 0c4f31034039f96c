#pragma once

#include <QByteArray>
#include <QList>

#include <array>
#include <cstdint>
#include <optional>

// The three settings blocks an appliance serves to the setup wizard (GET CONTEXT, GET EEP_DATA,
// GET ENUM_DATA), built from known values. The simulator serves them and the wizard's tests
// read them, so both agree byte for byte.
namespace SetupFixture {

constexpr int kRecordSize = 16;
constexpr int kEnumWidth = 16;

// Variable identifiers.
enum : uint16_t {
    VarAddress = 258,
    VarNetmask = 259,
    VarGateway = 260,
    VarDns = 261,
    VarDhcp = 262,
    VarHostName = 263,
    VarPassword = 264,
    VarWirelessMode = 12304,
    VarSsid = 12305,
    VarChannel = 12306,
    VarAuthentication = 12307,
    VarWepKeyIndex = 12312,
    VarWepKey1 = 12313,
    VarWepKey4 = 12316,
    VarComment = 12320,
    VarUptimeLimit = 12321,
    VarWep = 12336,
    VarWepKeySize = 12337,
    VarWpaCipher = 12340,
    VarPsk = 12341,
};

// Enumeration entries (numbered from 1).
enum : uint8_t {
    EnumInfrastructure = 1, EnumAdHoc, EnumOpen, EnumShared, EnumWpa, EnumWpa2, EnumOff, EnumOn,
    Enum64bit, Enum128bit, EnumAes, EnumTkip, EnumAuto,
};

struct Values {
    uint32_t address = 0;           // host order
    uint32_t netmask = 0xFF000000;
    uint32_t gateway = 0x7F000001;
    uint32_t dns = 0x7F000001;
    uint8_t dhcp = 0;
    QByteArray hostName = "OMBREL";
    QByteArray password;            // empty: none
    uint8_t wirelessMode = EnumInfrastructure;
    QByteArray ssid = "home";
    uint8_t channel = 6;
    uint8_t authentication = EnumOpen;
    uint8_t wepKeyIndex = 0;
    std::array<QByteArray, 4> wepKeys;
    uint8_t wep = EnumOff;
    uint8_t wepKeySize = Enum64bit;
    uint8_t wpaCipher = EnumAes;
    QByteArray psk;
};

struct Blocks {
    QByteArray context;
    QByteArray eep;
    QByteArray enumTable;
};

// The records of 258-264 and 12304-12341 (each type the wizard meets, fillers for the
// identifiers it does not use), the image holding values, and the 16-byte-wide names.
Blocks build(const Values& values);

// The names of the enumeration table in entry order.
QList<QByteArray> enumNames();

// Reading a saved image back through its context table: nothing when the variable has no record
// or its value lies outside the image.
std::optional<uint32_t> readNumber(const QByteArray& context, const QByteArray& eep, uint16_t varid);
std::optional<QByteArray> readText(const QByteArray& context, const QByteArray& eep, uint16_t varid);

} // namespace SetupFixture
