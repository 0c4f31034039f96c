#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

// One IPv4 interface. Addresses are in host byte order.
struct NetInterface {
    QString name;
    uint32_t address = 0;
    uint32_t netmask = 0;
    uint32_t broadcast = 0;
    QByteArray mac; // 6 bytes, or empty when the interface has none
    bool up = false;
    bool loopback = false;
    bool canBroadcast = false;
};

// The machine's network configuration. Tests inject a list; processes started by tests read one
// from OMBREL_INTERFACES ("name,address,netmask,broadcast[,mac]" entries separated by ';').
class NetInterfaces
{
public:
    // The IPv4 interfaces: the injected list when there is one, else the machine's.
    static QList<NetInterface> list();
    static void inject(const QList<NetInterface>& interfaces);
    static void clearInjection();
    // The injected list (a test's or OMBREL_INTERFACES), or nothing on the machine's own.
    static std::optional<QList<NetInterface>> injected();

    // The interface that identifies this machine (PrimaryInterface's rule, independent of link
    // and address state); with an injected list, the first entry with a MAC address.
    static std::optional<NetInterface> primary();

    // Parses an OMBREL_INTERFACES value; nullopt when any entry is malformed.
    static std::optional<QList<NetInterface>> parseList(const QString& text);

    // "a.b.c.d" for a host-order address, and strict parsing back (nullopt unless four decimal
    // parts of 0-255 with no extra characters).
    static QString toDotted(uint32_t hostOrder);
    static std::optional<uint32_t> fromDotted(const QString& text);
};
