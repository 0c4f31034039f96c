#include "Loopback.h"
#include "NetInterfaces.h"

#include <gtest/gtest.h>

TEST(NetInterfacesTest, DottedQuadParsingIsStrict)
{
    struct Case {
        const char* text;
        // Empty means the text must be refused. 0001 is refused although its value would fit an
        // octet.
        std::optional<uint32_t> want;
    } cases[] = {
        {"127.0.0.1", 0x7f000001u}, {"255.255.255.255", 0xffffffffu}, {"0.0.0.0", 0u},
        {"256.0.0.1", std::nullopt}, {"1.2.3", std::nullopt}, {"1.2.3.4.5", std::nullopt},
        {"1.2.3.x", std::nullopt}, {" 1.2.3.4", std::nullopt}, {"1..3.4", std::nullopt},
        {"-1.2.3.4", std::nullopt}, {"1.2.3.4 ", std::nullopt}, {"0001.2.3.4", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NetInterfaces::fromDotted(QString::fromLatin1(c.text)), c.want) << c.text;
    EXPECT_EQ(NetInterfaces::toDotted(0xc0a80102u), QStringLiteral("192.168.1.2"));
}

TEST(NetInterfacesTest, InjectedListAndSpec)
{
    auto parsed = NetInterfaces::parseList(
        QStringLiteral("lo,127.0.0.1,255.0.0.0,127.255.255.255,02:00:00:00:00:01;eth9,10.1.2.3,255.255.255.0,10.1.2.255"));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2);
    EXPECT_EQ(parsed->at(0).broadcast, 0x7fffffffu);
    EXPECT_EQ(parsed->at(0).mac, QByteArray("\x02\x00\x00\x00\x00\x01", 6));
    EXPECT_TRUE(parsed->at(0).loopback);
    // The MAC is an optional fifth field. Three fields or a MAC that does not parse make the whole
    // list fail.
    EXPECT_TRUE(parsed->at(1).mac.isEmpty());
    EXPECT_FALSE(NetInterfaces::parseList(QStringLiteral("lo,127.0.0.1,255.0.0.0")));
    EXPECT_FALSE(NetInterfaces::parseList(QStringLiteral("lo,127.0.0.1,255.0.0.0,1.2.3.4,zz:00:00:00:00:01")));

    NetInterfaces::inject(*parsed);
    EXPECT_EQ(NetInterfaces::list().size(), 2);
    auto primary = NetInterfaces::primary();
    ASSERT_TRUE(primary);
    // lo is chosen although it is a loopback: it comes first and is the one with a MAC.
    EXPECT_EQ(primary->name, QStringLiteral("lo"));
    NetInterfaces::clearInjection();
}

TEST(NetInterfacesTest, SystemListHasLoopback)
{
    NetInterfaces::clearInjection();
    bool sawLoopback = false;
    for (const NetInterface& ni : NetInterfaces::list())
        sawLoopback = sawLoopback || (ni.loopback && ni.address == 0x7f000001u);
    EXPECT_TRUE(sawLoopback);
}

TEST(NetInterfacesTest, LoopbackAliasesForSimulatedAppliancesAreUsable)
{
    QString problem;
    EXPECT_TRUE(loopbackAliasesUsable(2, 30, &problem)) << problem.toStdString();
}
