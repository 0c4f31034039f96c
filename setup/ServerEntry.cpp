/*
 * Turns discovery replies into list entries, keeps the list free of duplicates and puts it in
 * order. A reply goes through serverEntryFromReply, _serverDiscoveryFilter then checks the entry
 * against the current list, and sortServerList orders that list by a column number from
 * serverColumnIndex. The other functions stand alone: enumeration width, package key and receipt,
 * and the default routers read from a route table.
 */
#include "ServerEntry.h"

#include <QFile>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "SystemPaths.h"
#include "ZTLServerInfo.h"

namespace SetupWizard {

QString ServerEntry::macText() const
{
    QStringList parts;
    // Without the cast, a byte from 0x80 up would be negative where char is signed and print as
    // more than two digits.
    for (char b : macAddress)
        parts.append(QStringLiteral("%1").arg(uint8_t(b), 2, 16, QLatin1Char('0')));
    return parts.join(QLatin1Char(':'));
}

QString ServerEntry::ipText() const
{
    return QStringLiteral("%1.%2.%3.%4").arg(ip >> 24).arg((ip >> 16) & 0xFF).arg((ip >> 8) & 0xFF).arg(ip & 0xFF);
}

bool serverEntryFromReply(const uint8_t* bytes, size_t len, ServerEntry* entry)
{
    serverDiscoveryReply reply;
    if (len <= size_t(ZTL_DISCOVERY_RECORD_SIZE) || !serverDiscoveryReply::parse(bytes, len, &reply))
        return false;
    // Filled aside and copied at the end, so a refused reply leaves *entry as it was.
    ServerEntry e;
    e.machine = QString::fromUtf8(reply.machineType);
    e.ip = reply.ipAddress;
    e.macAddress = QByteArray(reinterpret_cast<const char*>(reply.hwAddress.data()), 6);
    if (reply.modelId == QByteArray("TRK-Q410\0", 9))
        e.wnssid = QString::fromUtf8(reply.ssid);
    *entry = e;
    return true;
}

QStringList _makeMachineTypeFilter()
{
    return {QStringLiteral("Ombrel")};
}

bool _serverDiscoveryFilter(const QList<ServerEntry>& servers, const ServerEntry& entry, const QStringList& filter)
{
    if (!filter.contains(entry.machine))
        return false;
    return std::none_of(servers.begin(), servers.end(),
                        [&](const ServerEntry& s) { return s.macAddress == entry.macAddress; });
}

int serverColumnIndex(const QString& identifier)
{
    static const QStringList columns = {QStringLiteral("MAC address"), QStringLiteral("IP address"),
                                        QStringLiteral("Model"), QStringLiteral("WNSSID")};
    // indexOf gives -1 for an unknown name; the clamp turns that into column 0.
    return std::max<int>(0, int(columns.indexOf(identifier)));
}

void sortServerList(QList<ServerEntry>* servers, int column, bool ascending)
{
    auto less = [column](const ServerEntry& a, const ServerEntry& b) {
        switch (column) {
        case 0:
            return a.macText() < b.macText();
        case 1:
            return a.ip < b.ip;
        case 2:
            return a.machine < b.machine;
        case 3:
            return a.wnssid < b.wnssid;
        default:
            return false;
        }
    };
    // Descending order swaps the arguments instead of negating the result: negation would put
    // equal entries before each other, which std::stable_sort does not allow.
    std::stable_sort(servers->begin(), servers->end(), [&](const ServerEntry& a, const ServerEntry& b) {
        return ascending ? less(a, b) : less(b, a);
    });
}

int measureEnumWidth(const uint8_t* table, size_t len)
{
    const size_t limit = std::min<size_t>(len, 256);
    size_t n = 0;
    // "Open" followed by four NULs measures 4 + 4 = 8; a table of zeros measures the whole limit.
    while (n < limit && table[n] != 0)
        ++n;
    while (n < limit && table[n] == 0)
        ++n;
    return int(n);
}

QString ccInstallPathKey(double appKitVersion)
{
    // The fraction is cut first: 743.9 counts as 743 and takes the legacy key.
    return int(appKitVersion) > 743 ? QStringLiteral("CCInstallPath") : QStringLiteral("CCInstallPathLegacy");
}

bool _isCCInstalled()
{
    return QFile::exists(SystemPaths::receiptsFolder() + QStringLiteral("/OmbrelCC_app.pkg"));
}

QMap<QString, uint32_t> defaultRouters(const QString& routeFile)
{
    QMap<QString, uint32_t> routers;
    QFile f(routeFile);
    if (!f.open(QIODevice::ReadOnly))
        return routers;
    f.readLine(); // the column heads
    while (!f.atEnd()) {
        const QList<QByteArray> cols = f.readLine().simplified().split(' ');
        // Iface Destination Gateway Flags ...: a default route has destination 0 and RTF_GATEWAY.
        if (cols.size() < 4)
            continue;
        bool ok1 = false, ok2 = false, ok3 = false;
        const uint32_t dest = cols[1].toUInt(&ok1, 16);
        // On a little-endian machine the text 0100A8C0 becomes 0xC0A80001 after ntohl, which is
        // 192.168.0.1.
        const uint32_t gateway = cols[2].toUInt(&ok2, 16);
        const uint32_t flags = cols[3].toUInt(&ok3, 16);
        // The first default route listed for an interface wins; later ones are skipped.
        if (!ok1 || !ok2 || !ok3 || dest != 0 || !(flags & 0x2) || routers.contains(QString::fromLatin1(cols[0])))
            continue;
        // The kernel prints the network-order word as this machine reads it.
        routers.insert(QString::fromLatin1(cols[0]), ntohl(gateway));
    }
    return routers;
}

} // namespace SetupWizard
