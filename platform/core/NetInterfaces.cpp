/*
 * Supplies the IPv4 interface list, either from getifaddrs() or from a substitute list, and picks
 * the interface that identifies the machine. The substitute lives in one process-wide Injection
 * guarded by its mutex; it is set by inject() or taken from OMBREL_INTERFACES the first time
 * list() runs. primary() and injected() call list() first, so that the variable has been read
 * before they look at the shared state. For the machine's own interfaces primary() leaves the
 * choice to PrimaryInterface and only adds the address data from the list.
 */
#include "NetInterfaces.h"

#include "PrimaryInterface.h"

#include <QStringList>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>

namespace {

struct Injection {
    std::mutex mutex;
    // Having a value is what counts as injected: an empty list means "no interfaces", not "ask the
    // system".
    std::optional<QList<NetInterface>> list;
    // Set once the variable has been read or overruled. inject() and clearInjection() set it too,
    // so a later list() cannot bring the environment's list back.
    bool envRead = false;
    // Tells primary() which rule to apply, as a list from the environment and one from inject()
    // are searched differently.
    bool fromEnv = false;
};

Injection& injection()
{
    static Injection i;
    return i;
}

QList<NetInterface> systemInterfaces()
{
    QList<NetInterface> out;
    ifaddrs* addrs = nullptr;
    if (getifaddrs(&addrs) != 0)
        return out;
    // getifaddrs() reports the MAC in a link-layer entry and each IPv4 address in an entry of its
    // own. The MACs are gathered first and joined by name in the second pass; an interface with
    // two addresses yields two elements.
    QList<QPair<QString, QByteArray>> macs;
    for (ifaddrs* a = addrs; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET)
            continue;
        auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
        if (ll->sll_halen == 6)
            macs.append({QString::fromLocal8Bit(a->ifa_name),
                         QByteArray(reinterpret_cast<const char*>(ll->sll_addr), 6)});
    }
    for (ifaddrs* a = addrs; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        NetInterface ni;
        ni.name = QString::fromLocal8Bit(a->ifa_name);
        ni.address = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        if (a->ifa_netmask)
            ni.netmask = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
        ni.up = (a->ifa_flags & IFF_UP) != 0;
        ni.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        ni.canBroadcast = (a->ifa_flags & IFF_BROADCAST) != 0;
        // On point-to-point links the same field holds the peer's address, so it is read only when
        // the broadcast flag is set.
        if (ni.canBroadcast && a->ifa_broadaddr)
            ni.broadcast = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_broadaddr)->sin_addr.s_addr);
        // An all-zero hardware address, such as loopback reports, counts as none and leaves mac
        // empty.
        for (const auto& m : macs)
            if (m.first == ni.name && m.second != QByteArray(6, '\0'))
                ni.mac = m.second;
        out.append(ni);
    }
    freeifaddrs(addrs);
    return out;
}

std::optional<QByteArray> parseMac(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 6)
        return std::nullopt;
    QByteArray mac;
    for (const QString& p : parts) {
        bool ok = false;
        // Both digits are required: "0a" is taken, "a" is not.
        if (p.size() != 2)
            return std::nullopt;
        uint v = p.toUInt(&ok, 16);
        if (!ok || v > 255)
            return std::nullopt;
        mac.append(static_cast<char>(v));
    }
    return mac;
}

} // namespace

QString NetInterfaces::toDotted(uint32_t a)
{
    return QStringLiteral("%1.%2.%3.%4").arg(a >> 24).arg((a >> 16) & 0xff).arg((a >> 8) & 0xff).arg(a & 0xff);
}

std::optional<uint32_t> NetInterfaces::fromDotted(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    uint32_t v = 0;
    for (const QString& p : parts) {
        if (p.isEmpty() || p.size() > 3)
            return std::nullopt;
        // toUInt() alone would let a sign or spaces through, hence the check of each character.
        // With at most three digits the number cannot overflow.
        for (QChar c : p)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        const uint n = p.toUInt();
        if (n > 255)
            return std::nullopt;
        v = (v << 8) | n;
    }
    return v;
}

std::optional<QList<NetInterface>> NetInterfaces::parseList(const QString& text)
{
    QList<NetInterface> out;
    // Empty parts are dropped, so a trailing ';' is fine and an empty text gives an empty list,
    // not nullopt.
    const QStringList entries = text.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString& e : entries) {
        const QStringList f = e.trimmed().split(QLatin1Char(','));
        if (f.size() < 4 || f.size() > 5 || f[0].isEmpty())
            return std::nullopt;
        NetInterface ni;
        ni.name = f[0];
        auto a = fromDotted(f[1]), m = fromDotted(f[2]), b = fromDotted(f[3]);
        if (!a || !m || !b)
            return std::nullopt;
        ni.address = *a;
        ni.netmask = *m;
        ni.broadcast = *b;
        // A fifth field must hold a MAC even when it is empty, so a trailing comma makes the whole
        // text malformed.
        if (f.size() == 5) {
            auto mac = parseMac(f[4]);
            if (!mac)
                return std::nullopt;
            ni.mac = *mac;
        }
        // The text carries no flags: entries count as up and able to broadcast, and 127.x.x.x as
        // loopback.
        ni.up = true;
        ni.loopback = (ni.address >> 24) == 127;
        ni.canBroadcast = true;
        out.append(ni);
    }
    return out;
}

QList<NetInterface> NetInterfaces::list()
{
    Injection& inj = injection();
    {
        std::lock_guard<std::mutex> lock(inj.mutex);
        if (!inj.envRead) {
            // Marked before parsing, so a malformed value is tried once and the system's
            // interfaces are used from then on.
            inj.envRead = true;
            const QString value = qEnvironmentVariable("OMBREL_INTERFACES");
            if (!value.isEmpty() && !inj.list) {
                if (auto parsed = parseList(value)) {
                    inj.list = *parsed;
                    inj.fromEnv = true;
                }
            }
        }
        if (inj.list)
            return *inj.list;
    }
    return systemInterfaces();
}

void NetInterfaces::inject(const QList<NetInterface>& interfaces)
{
    Injection& inj = injection();
    std::lock_guard<std::mutex> lock(inj.mutex);
    inj.envRead = true;
    inj.fromEnv = false;
    inj.list = interfaces;
}

void NetInterfaces::clearInjection()
{
    Injection& inj = injection();
    std::lock_guard<std::mutex> lock(inj.mutex);
    inj.envRead = true;
    inj.fromEnv = false;
    inj.list.reset();
}

std::optional<QList<NetInterface>> NetInterfaces::injected()
{
    // list() takes the same non-recursive mutex, so it has to return before the lock below is
    // taken.
    const QList<NetInterface> all = list();
    Injection& inj = injection();
    std::lock_guard<std::mutex> lock(inj.mutex);
    if (!inj.list)
        return std::nullopt;
    return all;
}

std::optional<NetInterface> NetInterfaces::primary()
{
    const QList<NetInterface> all = list();
    bool injected;
    bool fromEnv;
    {
        Injection& inj = injection();
        std::lock_guard<std::mutex> lock(inj.mutex);
        injected = inj.list.has_value();
        fromEnv = inj.fromEnv;
    }
    if (injected && fromEnv) {
        // A started process takes the backup engine's own reading of OMBREL_INTERFACES: the
        // first entry with a MAC address, else the sysfs rule below.
        unsigned char mac[6];
        if (PrimaryInterface::macAddress(mac) != PrimaryInterface::Result::Found)
            return std::nullopt;
        const QByteArray bytes(reinterpret_cast<const char*>(mac), 6);
        // When no entry has a MAC, macAddress() has answered from sysfs; nothing matches here and
        // control goes on to the sysfs lookup below.
        for (const NetInterface& ni : all)
            if (ni.mac == bytes)
                return ni;
    } else if (injected) {
        for (const NetInterface& ni : all)
            if (ni.mac.size() == 6)
                return ni;
        return std::nullopt;
    }
    // The backup engine names this machine by the same rule, whatever the link state.
    std::string name;
    unsigned char mac[6];
    // A malformed variable yields no primary interface, although list() then falls back to the
    // system's. The bytes written to mac here are replaced by fromSysfs().
    if (!injected && PrimaryInterface::macAddress(mac) == PrimaryInterface::Result::Malformed)
        return std::nullopt;
    if (PrimaryInterface::fromSysfs(&name, mac) != PrimaryInterface::Result::Found)
        return std::nullopt;
    NetInterface primary;
    const QString qName = QString::fromStdString(name);
    for (const NetInterface& ni : all)
        if (ni.name == qName)
            primary = ni;
    // The interface may have no IPv4 address and so be absent from the list; name and MAC are
    // filled in regardless, and address stays 0.
    primary.name = qName;
    primary.mac = QByteArray(reinterpret_cast<const char*>(mac), 6);
    return primary;
}
