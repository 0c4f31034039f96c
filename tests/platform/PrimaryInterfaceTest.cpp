/*
 * Checks which network interface is chosen as the primary one and which MAC address it yields.
 * makeSysfs writes a small class/net tree under a temporary root and points OMBREL_SYSFS_ROOT at
 * it; PrimaryInterface and NetInterfaces must then pick the same interface from it. A list in
 * OMBREL_INTERFACES comes before the tree if one of its entries has a MAC, and a malformed list is
 * an error.
 */
#include "NetInterfaces.h"
#include "PrimaryInterface.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <QDir>

#include <string>
#include <vector>

namespace {

// One interface as its sysfs files would show it. Wireless cards here have type 1 just like
// Ethernet, so extra is what tells them apart.
struct FakeInterface {
    const char* name;
    const char* type;
    const char* address;
    bool physical;
    const char* extra = nullptr; // "wireless" or "phy80211"
    const char* operstate = "up";
};

// Lays out <root>/sys/class/net as the kernel does for the given interfaces.
void makeSysfs(TempRoot& root, const std::vector<FakeInterface>& interfaces)
{
    const QString sys = root.path() + QStringLiteral("/sys");
    // Clears an earlier layout, whose interfaces would otherwise still be counted.
    QDir(sys).removeRecursively();
    QDir().mkpath(sys + QStringLiteral("/class/net"));
    for (const FakeInterface& i : interfaces) {
        const QString dir = sys + QStringLiteral("/class/net/") + QLatin1String(i.name);
        writeTestFile(dir + QStringLiteral("/type"), QByteArray(i.type) + '\n');
        writeTestFile(dir + QStringLiteral("/address"), QByteArray(i.address) + '\n');
        writeTestFile(dir + QStringLiteral("/operstate"), QByteArray(i.operstate) + '\n');
        // An empty directory is enough: what marks an interface as physical or wireless is that
        // the entry exists.
        if (i.physical)
            QDir().mkpath(dir + QStringLiteral("/device"));
        if (i.extra)
            QDir().mkpath(dir + QLatin1Char('/') + QLatin1String(i.extra));
    }
    root.setEnv("OMBREL_SYSFS_ROOT", sys);
}

} // namespace

TEST(PrimaryInterfaceTest, FirstPhysicalEthernetByNameWhateverTheLinkState)
{
    // eth0 beats eth1 by name although it is listed later and its link is down; veth0 and br0 have
    // no device entry. ath0 and aa0 sort before enp3s0 but are wireless, which counts only when
    // there is no Ethernet. Then wlan0 comes before wwan0.
    const struct {
        const char* what;
        std::vector<FakeInterface> interfaces;
        const char* want; // nullptr: none
    } cases[] = {
        {"ethernet by name, virtual ones skipped",
         {{"veth0", "1", "02:00:00:00:00:01", false},
          {"eth1", "1", "00:00:00:00:00:03", true},
          {"eth0", "1", "00:0a:95:9d:68:16", true, nullptr, "down"},
          {"br0", "1", "02:00:00:00:00:09", false}},
         "eth0"},
        {"a wireless card sorting first is passed over",
         {{"ath0", "1", "00:00:00:00:00:0a", true, "wireless"},
          {"enp3s0", "1", "00:00:00:00:00:0b", true, nullptr, "down"},
          {"aa0", "1", "00:00:00:00:00:0c", true, "phy80211"}},
         "enp3s0"},
        {"no ethernet: the first physical interface",
         {{"wlan0", "1", "00:00:00:00:00:0d", true, "phy80211"},
          {"wwan0", "519", "00:00:00:00:00:0e", true},
          {"docker0", "1", "02:00:00:00:00:0f", false}},
         "wlan0"},
        {"unreadable addresses do not count",
         {{"eth0", "1", "garbage", true}, {"eth1", "1", "00:00:00:00:00:10", true}},
         "eth1"},
        {"nothing physical", {{"lo", "772", "00:00:00:00:00:00", false}, {"br0", "1", "02:00:00:00:00:11", false}}, nullptr},
    };
    for (const auto& c : cases) {
        TempRoot root;
        root.setEnv("OMBREL_INTERFACES", QString());
        makeSysfs(root, c.interfaces);
        std::string name;
        unsigned char mac[6] = {};
        const PrimaryInterface::Result r = PrimaryInterface::fromSysfs(&name, mac);
        // With nothing found there is no name or address to compare, so the case ends here.
        if (!c.want) {
            EXPECT_EQ(r, PrimaryInterface::Result::NotFound) << c.what;
            continue;
        }
        ASSERT_EQ(r, PrimaryInterface::Result::Found) << c.what;
        EXPECT_EQ(name, c.want) << c.what;

        // The control center's primary interface is the same one.
        NetInterfaces::clearInjection();
        // With no injected list in the way, this choice comes from the same tree.
        const auto primary = NetInterfaces::primary();
        ASSERT_TRUE(primary) << c.what;
        EXPECT_EQ(primary->name.toStdString(), c.want) << c.what;
        EXPECT_EQ(primary->mac, QByteArray(reinterpret_cast<const char*>(mac), 6)) << c.what;
    }
}

TEST(PrimaryInterfaceTest, InterfaceListOverridesTheSystem)
{
    TempRoot root;
    makeSysfs(root, {{"eth0", "1", "00:0a:95:9d:68:16", true}});
    unsigned char mac[6] = {};
    root.setEnv("OMBREL_INTERFACES",
                QStringLiteral("lo,127.0.0.1,255.0.0.0,127.255.255.255;en1,10.0.0.2,255.255.255.0,10.0.0.255,00:1a:2b:3c:4d:5e"));
    // lo stands first but has no MAC, so en1 supplies it. The different address of eth0 in the
    // tree shows that the list won.
    ASSERT_EQ(PrimaryInterface::macAddress(mac), PrimaryInterface::Result::Found);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(mac), 6), QByteArray("\x00\x1a\x2b\x3c\x4d\x5e", 6));

    // A list without addresses leaves the choice to the system.
    root.setEnv("OMBREL_INTERFACES", QStringLiteral("lo,127.0.0.1,255.0.0.0,127.255.255.255"));
    // The list is well formed but offers no MAC, so eth0 from the tree answers.
    ASSERT_EQ(PrimaryInterface::macAddress(mac), PrimaryInterface::Result::Found);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(mac), 6), QByteArray("\x00\x0a\x95\x9d\x68\x16", 6));

    // Two fields are too few. The error is reported even though the tree still offers eth0.
    root.setEnv("OMBREL_INTERFACES", QStringLiteral("lo,127.0.0.1"));
    EXPECT_EQ(PrimaryInterface::macAddress(mac), PrimaryInterface::Result::Malformed);
}
