// The found appliances: entries from replies, the filter, the sort; and the flow's small pieces.
#include "ServerEntry.h"

#include "FakeAppliance.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <QDir>

using namespace SetupWizard;

namespace {

// Builds a discovery reply of len bytes, patches the fields a test cares about and parses it. A
// field is patched only where the reply is long enough, so short replies can be made too. A parse
// failure is reported here but does not stop the test, which then goes on with a default entry.
ServerEntry reply(uint32_t ip, const QByteArray& machine, int macByte, const QByteArray& model = {},
                  const QByteArray& ssid = {}, int len = 200)
{
    QByteArray r = FakeAppliance::discoveryReply(38150, ip, len, machine);
    // This is the last byte of the MAC address, enough to tell the entries of a test apart.
    r[61] = char(macByte);
    // The model fills bytes 72 to 80, hence the limit of 81. Padding or cutting it to exactly nine
    // bytes keeps the reply's length unchanged.
    if (len >= 81)
        r.replace(72, 9, model.leftJustified(9, '\0', true));
    // As many bytes are replaced as are inserted, so the length stays at len. With len 170 and 80
    // letters, min(80, 170 - 164) = 6 go in.
    if (len > 164)
        r.replace(164, int(qMin<qsizetype>(ssid.size(), len - 164)), ssid.left(len - 164));
    ServerEntry e;
    EXPECT_TRUE(serverEntryFromReply(reinterpret_cast<const uint8_t*>(r.constData()), size_t(r.size()), &e));
    return e;
}

} // namespace

TEST(ServerEntries, FromRepliesFilteredAndSorted)
{
    const ServerEntry wireless = reply(0x7F000003, "Ombrel", 0x30, "TRK-Q410", "home");
    EXPECT_EQ(wireless.wnssid, QStringLiteral("home"));
    EXPECT_EQ(wireless.macText(), QStringLiteral("00:11:22:33:44:30"));
    EXPECT_EQ(wireless.ipText(), QStringLiteral("127.0.0.3"));
    // The reply carries a name, but for this model the entry leaves it empty.
    EXPECT_EQ(reply(1, "Ombrel", 1, "TRK-Q400", "home").wnssid, QString());
    // The name only from bytes the reply holds.
    EXPECT_EQ(reply(1, "Ombrel", 1, "TRK-Q410", QByteArray(80, 's'), 170).wnssid, QString(6, QLatin1Char('s')));
    ServerEntry none;
    const QByteArray shortReply = FakeAppliance::discoveryReply(38150, 1, 70);
    EXPECT_FALSE(serverEntryFromReply(reinterpret_cast<const uint8_t*>(shortReply.constData()), 70, &none));

    // Two replies of one MAC (two interfaces) and a foreign type: two rows.
    const QStringList filter = _makeMachineTypeFilter();
    QList<ServerEntry> servers;
    // The filter sees the list as it grows, so the second 0x10 is compared with the first and
    // dropped. "Pellium" is not an accepted type, which leaves three of five entries: 10, 02 and
    // 30.
    for (const ServerEntry& e : {reply(0x7F000005, "Ombrel", 0x10), reply(0, "Ombrel", 0x02), reply(0x7F000005, "Ombrel", 0x10),
                                 reply(0x7F000009, "Pellium", 0x44), wireless})
        if (_serverDiscoveryFilter(servers, e, filter))
            servers.append(e);
    ASSERT_EQ(servers.size(), 3);

    // The last two hex digits identify a row, which keeps the expected orders short.
    auto macs = [&] {
        QStringList out;
        for (const ServerEntry& e : servers)
            out.append(e.macText().right(2));
        return out;
    };
    sortServerList(&servers, serverColumnIndex(QStringLiteral("MAC address")), true);
    EXPECT_EQ(macs(), (QStringList{"02", "10", "30"}));
    sortServerList(&servers, serverColumnIndex(QStringLiteral("MAC address")), false);
    EXPECT_EQ(macs(), (QStringList{"30", "10", "02"}));
    sortServerList(&servers, serverColumnIndex(QStringLiteral("IP address")), true);
    EXPECT_EQ(macs(), (QStringList{"02", "30", "10"}));
    // Only one entry has a network name. The other two are equal in this column, so just the first
    // row is checked.
    sortServerList(&servers, serverColumnIndex(QStringLiteral("WNSSID")), false);
    EXPECT_EQ(macs().first(), QStringLiteral("30"));
    EXPECT_EQ(serverColumnIndex(QStringLiteral("other")), 0);
}

TEST(SetupFlowPieces, EnumWidthInstallerAndRouters)
{
    // The width is the distance from the first name to the start of the second: 14 letters and 2
    // NULs make 16.
    const QByteArray table = QByteArray("Infrastructure") + QByteArray(2, '\0') + "Ad Hoc";
    EXPECT_EQ(measureEnumWidth(reinterpret_cast<const uint8_t*>(table.constData()), size_t(table.size())), 16);
    // Without any NUL there is no second name to find, and the measurement stops at 256 although
    // 300 bytes are given.
    const QByteArray endless(300, 'x');
    EXPECT_EQ(measureEnumWidth(reinterpret_cast<const uint8_t*>(endless.constData()), size_t(endless.size())), 256);

    // The two values lie on either side of the switch: 744 itself already takes the newer key.
    EXPECT_EQ(ccInstallPathKey(743.5), QStringLiteral("CCInstallPathLegacy"));
    EXPECT_EQ(ccInstallPathKey(744), QStringLiteral("CCInstallPath"));
    EXPECT_EQ(ccInstallPathKey(kAppKitVersion), QStringLiteral("CCInstallPath"));

    TempRoot root;
    // The variable points the lookup at the temporary tree, so a receipt installed on the real
    // machine does not count. The same call then answers differently once the receipt exists.
    root.setEnv("OMBREL_ROOT", root.root());
    EXPECT_FALSE(_isCCInstalled());
    ASSERT_TRUE(QDir().mkpath(root.resolve(QStringLiteral("/Library/Receipts"))));
    ASSERT_TRUE(writeTestFile(root.resolve(QStringLiteral("/Library/Receipts/OmbrelCC_app.pkg")), "receipt"));
    EXPECT_TRUE(_isCCInstalled());

    const QString routes = root.path() + QStringLiteral("/route");
    ASSERT_TRUE(writeTestFile(routes, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                                      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\n"
                                      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\n"
                                      "wlan0\t0000000A\t0100000A\t0003\t0\t0\t600\t000000FF\n"
                                      "bad line\n"));
    const QMap<QString, uint32_t> routers = defaultRouters(routes);
    // Only the first row counts: the others have a destination other than 0 or cannot be parsed.
    // The table prints addresses in little-endian order, so 0101A8C0 is read backwards as C0 A8 01
    // 01, which is 192.168.1.1.
    EXPECT_EQ(routers.size(), 1);
    EXPECT_EQ(routers.value(QStringLiteral("eth0")), 0xC0A80101u);
    EXPECT_TRUE(defaultRouters(root.path() + QStringLiteral("/missing")).isEmpty());
}
