/*
 * Checks the QNCommon helpers for addresses, host names, fixed-size text fields, size and time
 * texts, mounted volumes, bundle versions and the primary MAC address. Where a helper would depend
 * on the machine, the test puts in its own interfaces, mount table, name lookups, clock or time
 * zone, usually through a scope object that takes them out again. Most tests run a table of inputs
 * and expected results. Output buffers are often filled with a known byte first, so that untouched
 * and cleared bytes can be told apart.
 */
#include "Bundle.h"
#include "FakeClock.h"
#include "Loopback.h"
#include "MountTable.h"
#include "NetInterfaces.h"
#include "PropertyList.h"
#include "QNCommon.h"
#include "ServerObject.h"
#include "ShareMounter.h"
#include "Strings.h"
#include "TempRoot.h"
#include "TimeZoneScope.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <unistd.h>

namespace {

// The injected list is global. The destructor clears it instead of bringing back an earlier one,
// so when scopes overlap the newest list counts until one of them ends.
struct InterfacesScope {
    explicit InterfacesScope(const QList<NetInterface>& list) { NetInterfaces::inject(list); }
    ~InterfacesScope() { NetInterfaces::clearInjection(); }
};

// Works like InterfacesScope for the mount table: the end of the scope drops the injected entries,
// even when a fatal assertion leaves the test early.
struct MountsScope {
    explicit MountsScope(const QList<MountEntry>& list) { MountTable::inject(list); }
    ~MountsScope() { MountTable::clearInjection(); }
};

// Replaces both name lookups, by address and for this machine. Passing empty functions at the end
// removes the test's lambdas, so they are not called after the test.
struct HostNamesScope {
    HostNamesScope(std::function<QString(uint32_t)> reverse, std::function<QString()> local)
    {
        QNCommon::setHostNameLookup(std::move(reverse), std::move(local));
    }
    ~HostNamesScope() { QNCommon::setHostNameLookup({}, {}); }
};

NetInterface iface(const char* name, uint32_t address, uint32_t mask, QByteArray mac = {})
{
    NetInterface ni;
    ni.name = QString::fromLatin1(name);
    ni.address = address;
    ni.netmask = mask;
    ni.mac = mac;
    ni.up = true;
    // Loopback follows from the first octet: 0x7F000001 shifted right by 24 is 127.
    ni.loopback = (address >> 24) == 127;
    return ni;
}

} // namespace

TEST(QNCommonTest, DottedQuadsParseStrictly)
{
    struct Case {
        const char* text;
        uint32_t address;
    } cases[] = {
        {"192.168.1.10", 0xC0A8010A}, {"10.0.1.2", 0x0A000102}, {"255.255.255.255", 0xFFFFFFFF},
        {"10.1", 0}, {"1.2.3.256", 0}, {"192.168.1.300", 0}, {"1.2.3.4.5", 0}, {"1..2.3", 0},
        {"192.168.001.0010", 0}, {"1.2.3.4 ", 0}, {"a.b.c.d", 0}, {"", 0}, {"+1.2.3.4", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QNCommon::getIPAddressFromNSString(QString::fromLatin1(c.text)), c.address) << c.text;
    EXPECT_EQ(QNCommon::stringWithIpAddress(0xC0A8010A), QStringLiteral("192.168.1.10"));
    EXPECT_EQ(QNCommon::stringWithIpAddress(0), QStringLiteral("0.0.0.0"));
}

TEST(QNCommonTest, ThisMachinesAddressesAndMac)
{
    const QByteArray mac("\x02\x11\x22\x33\x44\x55", 6);
    NetInterface down = iface("eth1", 0x0A000009, 0xFF000000);
    down.up = false;
    InterfacesScope scope({iface("lo", 0x7F000001, 0xFF000000), iface("eth0", 0xC0A80105, 0xFFFFFF00, mac), down});

    QVariantList mine;
    ASSERT_TRUE(QNCommon::getMyIPAddresses(&mine));
    // Three interfaces were injected, but the one that is down is left out. Loopback does count,
    // which puts eth0 at index 1.
    ASSERT_EQ(mine.size(), 2);
    EXPECT_EQ(mine.at(1).toMap().value(QStringLiteral("IPv4 Address")).toString(), QStringLiteral("192.168.1.5"));
    EXPECT_EQ(mine.at(1).toMap().value(QStringLiteral("IPv4 SubnetMask")).toString(), QStringLiteral("255.255.255.0"));
    EXPECT_TRUE(QNCommon::isMyIPAddress(0x7F000001));
    EXPECT_TRUE(QNCommon::isMyIPAddress(0xC0A80105));
    // This address belongs to eth1, which is down, so it is not taken as ours. The next one is
    // merely a neighbor of eth0's address.
    EXPECT_FALSE(QNCommon::isMyIPAddress(0x0A000009));
    EXPECT_FALSE(QNCommon::isMyIPAddress(0xC0A80106));

    uint8_t out[6];
    // The filler makes a write visible. It matters most in the second round, where a failure must
    // clear the six bytes and not leave them as they were.
    std::memset(out, 0xEE, sizeof out);
    ASSERT_TRUE(QNCommon::getPrimaryMacAddress(out));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(out), 6), mac);

    // This list replaces the first one although that scope is still alive. With loopback alone
    // there is no primary address to report.
    InterfacesScope none({iface("lo", 0x7F000001, 0xFF000000)});
    std::memset(out, 0xEE, sizeof out);
    EXPECT_FALSE(QNCommon::getPrimaryMacAddress(out));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(out), 6), QByteArray(6, '\0'));

    // No address at all is an answer of NO, not an empty YES.
    InterfacesScope nothingUp({down});
    mine.clear();
    EXPECT_FALSE(QNCommon::getMyIPAddresses(&mine));
    EXPECT_TRUE(mine.isEmpty());

    // The appliers of per-service settings.
    QVariantList addresses, masks;
    // The service has addresses but no subnet masks, so the mask list stays empty. The later call
    // with a plain string in place of a map must neither add to the address list nor clear it.
    const QVariantMap service{{QStringLiteral("Addresses"), QVariantList{QStringLiteral("10.0.0.2"), QStringLiteral("10.0.0.3")}}};
    GetIPAddressListFromValue(QStringLiteral("k"), service, &addresses);
    GetSubnetMaskListFromValue(QStringLiteral("k"), service, &masks);
    GetIPAddressListFromValue(QStringLiteral("k"), QStringLiteral("junk"), &addresses);
    EXPECT_EQ(addresses.size(), 2);
    EXPECT_TRUE(masks.isEmpty());
}

TEST(QNCommonTest, SourceAddressTowardsALoopbackPeer)
{
    // Connecting a UDP socket sends nothing; the route picks the source.
    EXPECT_EQ(QNCommon::getMyIPByEcho(loopbackAddress(2)), loopbackAddress(1));
    EXPECT_EQ(QNCommon::getMyIPAddress(loopbackAddress(7)), loopbackAddress(1));
    EXPECT_TRUE(QNCommon::isMatchHostName(QStringLiteral("127.0.0.5"), loopbackAddress(5)));
    EXPECT_FALSE(QNCommon::isMatchHostName(QStringLiteral("127.0.0.5"), loopbackAddress(6)));
    // An empty name parses to address 0, so comparing the numbers alone would wrongly match here.
    EXPECT_FALSE(QNCommon::isMatchHostName(QString(), 0));
}

TEST(QNCommonTest, AnInjectedInterfaceIsTheSourceTowardsItsPeers)
{
    // Two control centers on one machine: each speaks from its own interface's address.
    NetInterface second;
    second.name = QStringLiteral("ombrel-b");
    second.address = loopbackAddress(20);
    second.netmask = 0xFFFFFF00;
    second.up = true;
    // The list is set directly because it is replaced and then cleared within the test. The checks
    // in between do not end the test on failure, so the clearing is still reached.
    NetInterfaces::inject({second});
    EXPECT_EQ(QNCommon::getMyIPByEcho(loopbackAddress(2)), loopbackAddress(20));
    // An address this machine does not have: the system's choice stands.
    second.address = 0x0A0B0C0D;
    NetInterfaces::inject({second});
    EXPECT_EQ(QNCommon::getMyIPByEcho(loopbackAddress(2)), loopbackAddress(1));
    NetInterfaces::clearInjection();
    EXPECT_EQ(QNCommon::getMyIPByEcho(loopbackAddress(2)), loopbackAddress(1));
}

TEST(QNCommonTest, HostNamesFallBackToTheLocalNameOrTheDottedText)
{
    HostNamesScope names(
        [](uint32_t a) { return a == 0x0A000001 ? QStringLiteral("hub.home.example") : QString(); },
        [] { return QStringLiteral("studio-mac.local"); });
    EXPECT_EQ(QNCommon::getHostNameByIpAddress(0x0A000001, false), QStringLiteral("hub"));
    EXPECT_EQ(QNCommon::getHostNameByIpAddress(0x0A000002, true), QStringLiteral("studio-mac"));
    EXPECT_EQ(QNCommon::getHostNameByIpAddress(0x0A000002, false), QStringLiteral("10.0.0.2"));
    // Address 0 gives a null string even where the local name is allowed.
    EXPECT_TRUE(QNCommon::getHostNameByIpAddress(0, true).isNull());

    // With both lookups empty, the dotted text is the last resort even when the local name was
    // allowed.
    HostNamesScope unnamed([](uint32_t) { return QString(); }, [] { return QString(); });
    EXPECT_EQ(QNCommon::getHostNameByIpAddress(0x0A000002, true), QStringLiteral("10.0.0.2"));
}

TEST(QNCommonTest, LocalHostNameIsTheSystemNameUpToItsFirstDot)
{
    // POSIX does not promise a terminator when a name is cut. The zeroed buffer and the byte held
    // back make sure that there is one.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(QNCommon::localHostName(), QString::fromUtf8(name).section(QLatin1Char('.'), 0, 0));
}

TEST(QNCommonTest, FindServerByAddress)
{
    auto a = std::make_shared<ServerObject>();
    a->setIPAddress(0x0A000001);
    auto b = std::make_shared<ServerObject>();
    b->setIPAddress(0x0A000002);
    // The null entry stands before b, so the search has to step over it to find b.
    const QList<std::shared_ptr<ServerObject>> servers{a, nullptr, b};
    EXPECT_EQ(QNCommon::findServer(servers, 0x0A000002), b);
    EXPECT_EQ(QNCommon::findServer(servers, 0x0A000003), nullptr);
}

TEST(QNCommonTest, CopiesIntoFixedFields)
{
    char buf[8];
    // The filler shows exactly which bytes were written. After "user" the fifth byte is still '#',
    // so no terminator is added and the result is the number of bytes copied.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(QNCommon::setNSString(QStringLiteral("user"), buf, sizeof buf), 4);
    EXPECT_EQ(QByteArray(buf, 5), QByteArray("user#"));
    // Nine characters are cut to eight and fill the field completely. A reader must therefore go
    // by the length, not look for a NUL.
    EXPECT_EQ(QNCommon::setNSString(QStringLiteral("passwords"), buf, sizeof buf), 8);
    EXPECT_EQ(QByteArray(buf, 8), QByteArray("password"));
    std::memset(buf, '#', sizeof buf);
    // A character outside ASCII makes the copy fail as a whole: the result is 0, and not even the
    // leading "caf" is written.
    EXPECT_EQ(QNCommon::setNSString(QStringLiteral("caf\u00e9"), buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], '#');

    // Decomposed e + acute becomes the precomposed form; a cut never splits a character.
    const QString decomposed = QStringLiteral("cafe\u0301");
    // The length is that of the composed form: three letters and two bytes for the accented one.
    // Uncomposed, the text would take six bytes.
    EXPECT_EQ(QNCommon::lengthOfNSStringByUTF8String(decomposed), 5);
    // A null buffer of size 0 asks for the length needed and writes nothing.
    EXPECT_EQ(QNCommon::setNSStringByUTF8String(decomposed, nullptr, 0), 5);
    EXPECT_EQ(QNCommon::setNSStringByUTF8String(decomposed, buf, sizeof buf), 5);
    EXPECT_EQ(QByteArray(buf, 5), QByteArray("caf\xc3\xa9"));
    // After "caf" one of the four bytes is left, too few for the two-byte letter, so it is
    // dropped. In the next check two characters of three bytes meet a five-byte limit, and one of
    // them fits.
    EXPECT_EQ(QNCommon::setNSStringByUTF8String(decomposed, buf, 4), 3);
    EXPECT_EQ(QNCommon::setNSStringByUTF8String(QStringLiteral("\u4e2d\u6587"), buf, 5), 3);

    QString s = QStringLiteral("old");
    QNCommon::setCString("Photos", &s);
    EXPECT_EQ(s, QStringLiteral("Photos"));
    QNCommon::setCString("caf\xc3\xa9", &s);
    EXPECT_EQ(s, QStringLiteral("caf\u00e9"));
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    // The array has no terminator, so the size argument is what stops the read after four bytes.
    QNCommon::setCString(unterminated, &s, sizeof unterminated);
    EXPECT_EQ(s, QStringLiteral("abcd"));
    QNCommon::setUTF8String("\xe4\xb8\xad", &s);
    EXPECT_EQ(s, QStringLiteral("\u4e2d"));
    // A null source empties the string instead of leaving the previous text in it.
    QNCommon::setCString(nullptr, &s);
    EXPECT_TRUE(s.isEmpty());

    EXPECT_TRUE(QNCommon::isExistSpecialCharacters(QStringLiteral("a/b")));
    EXPECT_TRUE(QNCommon::isExistSpecialCharacters(QStringLiteral("a:b")));
    EXPECT_TRUE(QNCommon::isExistSpecialCharacters(QStringLiteral("a\\b")));
    EXPECT_FALSE(QNCommon::isExistSpecialCharacters(QStringLiteral("a b.c")));
    // Each separator becomes one space, so the text keeps its length.
    EXPECT_EQ(QNCommon::replaceSpecialCharacters(QStringLiteral("a/b:c\\d")), QStringLiteral("a b c d"));
}

// Runs of spaces shrink to one and trailing spaces go, but a single leading space stays. The
// capacity includes the terminator: "abcdef" with 4 leaves room for "abc" and returns false. A cut
// neither ends in a space, so "ab   cd" gives "ab", nor splits a UTF-8 character: "ab" with a
// two-byte letter needs a capacity of 5.
TEST(QNCommonTest, ThinoutSurplusSpace)
{
    struct Case {
        const char* src;
        size_t capacity;
        const char* out;
        bool whole;
    } cases[] = {
        {"a  b ", 64, "a b", true},
        {"Epson   Stylus  Photo", 64, "Epson Stylus Photo", true},
        {" lead", 64, " lead", true},
        {"end   ", 64, "end", true},
        {"", 64, "", true},
        {"abcdef", 4, "abc", false},
        {"ab   cd", 4, "ab", false},
        {"ab\xc3\xa9", 4, "ab", false},
        {"ab\xe4\xb8\xad", 5, "ab", false},
        {"ab\xc3\xa9", 5, "ab\xc3\xa9", true},
    };
    for (const Case& c : cases) {
        char out[64];
        // With no zero byte in the buffer beforehand, a terminator found by the comparison must
        // have been written by the call.
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(QNCommon::ThinoutSurplusSpace(out, c.capacity, c.src), c.whole) << c.src;
        EXPECT_STREQ(out, c.out) << c.src;
    }
    // A source field without a terminator is read only up to its length.
    char out[16];
    const char field[5] = {'x', ' ', ' ', 'y', 'z'};
    EXPECT_TRUE(QNCommon::ThinoutSurplusSpace(out, sizeof out, field, sizeof field));
    EXPECT_STREQ(out, "x yz");
}

// Sizes come in megabytes, and each step of 1024 moves to the next unit. The unit is chosen before
// rounding: 1048575 is below 1024 * 1024 and stays in gigabytes, yet its 1023.999 prints as
// "1024.00 GB". The largest 32-bit value prints as "4.00 PB" for the same reason.
TEST(QNCommonTest, SizeTexts)
{
    struct Case {
        uint32_t mb;
        int unit;
        const char* text;
    } cases[] = {
        {0, 0, "0 MB"}, {500, 0, "500 MB"}, {1023, 0, "1023 MB"}, {1024, 1, "1.00 GB"},
        {1536, 1, "1.50 GB"}, {1048575, 1, "1024.00 GB"}, {1048576, 2, "1.00 TB"},
        {1073741824, 3, "1.00 PB"}, {0xFFFFFFFF, 3, "4.00 PB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QNCommon::getUnitOfNumber(c.mb), c.unit) << c.mb;
        EXPECT_EQ(QNCommon::stringWithUnit(c.mb), QString::fromLatin1(c.text)) << c.mb;
    }
}

TEST(QNCommonTest, DurationTextsComeFromThePictureTable)
{
    TempRoot root;
    const QString app = root.path() + QStringLiteral("/Test.app");
    // The test writes its own text table, so the expected words do not depend on an installed
    // bundle or its language.
    ASSERT_TRUE(writeTestFile(app + QStringLiteral("/Contents/Resources/Picture.strings"),
                              "\"PICTURE_SECOND\" = \"%d second\";\n\"PICTURE_SECONDS\" = \"%d seconds\";\n"
                              "\"PICTURE_MINUTE\" = \"%d minute\";\n\"PICTURE_MINUTES\" = \"%d minutes\";\n"
                              "\"PICTURE_HOUR\" = \"%d hour\";\n\"PICTURE_HOURS\" = \"%d hours\";\n"
                              "\"PICTURE_DAY\" = \"%d day\";\n\"PICTURE_DAYS\" = \"%d days\";\n"));
    Bundle::setMainPath(app);
    // The cache is cleared whenever the main path changes, here and at the end, so that texts of
    // one bundle are not carried over to another.
    Strings::clearCache();
    // The text names the largest whole unit and drops the rest: 119 seconds is 1 minute, and 86399
    // is 23 hours. Zero takes the singular text. The largest input, 4294967295 / 86400, comes to
    // 49710 whole days.
    struct Case {
        uint32_t seconds;
        const char* text;
    } cases[] = {
        {0, "0 second"}, {1, "1 second"}, {2, "2 seconds"}, {59, "59 seconds"}, {60, "1 minute"},
        {119, "1 minute"}, {120, "2 minutes"}, {3599, "59 minutes"}, {3600, "1 hour"},
        {86399, "23 hours"}, {86400, "1 day"}, {172800, "2 days"}, {0xFFFFFFFF, "49710 days"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QNCommon::stringWithTimeInterval(c.seconds), QString::fromLatin1(c.text)) << c.seconds;
    Bundle::setMainPath(QString());
    Strings::clearCache();
}

// The hour takes two columns, padded with a zero or a space, so "2:3 PM" is refused. Noon and
// midnight are the special cases: 12:30PM stays 12 and 12:30AM becomes 0, while other PM hours
// gain 12. Without AM or PM the time is taken as it stands.
TEST(QNCommonTest, ScheduleTimesParseOnTheTwelveHourClock)
{
    struct Case {
        const char* text;
        bool ok;
        int hour;
        int minute;
    } cases[] = {
        {" 2:30 PM", true, 14, 30}, {"02:30 PM", true, 14, 30}, {"02:30PM", true, 14, 30},
        {"12:00 AM", true, 0, 0}, {"12:30PM", true, 12, 30}, {"12:30AM", true, 0, 30},
        {" 1:05 PM", true, 13, 5}, {"11:59 PM", true, 23, 59}, {" 9:15 AM", true, 9, 15},
        {"09:15", true, 9, 15}, {"13:00 PM", false, 0, 0}, {"2:3 PM", false, 0, 0},
        {"02:60 AM", false, 0, 0}, {"", false, 0, 0}, {"x2:30 PM", false, 0, 0},
    };
    for (const Case& c : cases) {
        // Both start at 99, which no case expects, so the zeros after a failure show that the
        // outputs were cleared.
        uint8_t h = 99, m = 99;
        EXPECT_EQ(QNCommon::getHour(&h, &m, QString::fromLatin1(c.text)), c.ok) << c.text;
        EXPECT_EQ(h, c.hour) << c.text;
        EXPECT_EQ(m, c.minute) << c.text;
    }
}

// POSIX zone texts count westward, so "IST-5:30" is 5:30 ahead of GMT. The result wraps within one
// day and the date is lost: 2:10 less 5:30 is 20:40 of the day before. Zones with half and quarter
// hours make sure that minutes carry into the hour, as in 18:20 plus 5:45, which gives 0:05.
TEST(QNCommonTest, ConvertLocalTimeUsesTheOffsetInForceNow)
{
    FakeClock clock(1200000000); // 2008-01-10, northern winter
    FakeClock::Scope scope(clock);
    struct Case {
        const char* tz;
        bool toGMT;
        int h, m;
        int wantH, wantM;
    } cases[] = {
        {"IST-5:30", true, 2, 10, 20, 40},
        {"IST-5:30", false, 23, 45, 5, 15},
        {"UTC0", true, 7, 7, 7, 7},
        {"NST3:30", true, 22, 45, 2, 15},
        {"NST3:30", false, 1, 10, 21, 40},
        {"NPT-5:45", false, 18, 20, 0, 5},
        {"LINT-14", true, 3, 0, 13, 0},
        {"BIT12", false, 11, 59, 23, 59},
        {"CET-1CEST,M3.5.0,M10.5.0/3", true, 0, 30, 23, 30},
    };
    for (const Case& c : cases) {
        // The zone must be in force before the conversion. A scope inside the loop ends it before
        // the next case sets its own.
        TimeZoneScope tz(c.tz);
        uint8_t h = static_cast<uint8_t>(c.h), m = static_cast<uint8_t>(c.m);
        QNCommon::convertLocalTime(c.toGMT, &h, &m);
        EXPECT_EQ(h, c.wantH) << c.tz << " " << c.h << ":" << c.m;
        EXPECT_EQ(m, c.wantM) << c.tz << " " << c.h << ":" << c.m;
    }

    // In summer the same zone is an hour further ahead.
    clock.setWallSeconds(1215000000); // 2008-07-02
    TimeZoneScope tz("CET-1CEST,M3.5.0,M10.5.0/3");
    // The same local 0:30 gave 23:30 in the winter case. With two hours of offset in July it
    // becomes 22:30, so the offset comes from the clock and not from the zone's standard time.
    uint8_t h = 0, m = 30;
    QNCommon::convertLocalTime(true, &h, &m);
    EXPECT_EQ(h, 22);
    EXPECT_EQ(m, 30);
}

TEST(QNCommonTest, MountTableParsing)
{
    // A lone dash ends a varying number of optional fields, and the file system type and source
    // follow it. The nfs4 line has no optional fields and is still valid, while the nosep line
    // lacks the dash and is dropped with the garbage and the blank line. The kernel writes a space
    // in a path as octal 040, which must be decoded in both the mount point and the source.
    const QByteArray mountinfo =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:35 / /mnt/My\\040Photos rw,relatime shared:20 - cifs //Ombrel-Hub/My\\040Photos rw,vers=3.0\n"
        "41 22 0:36 / /mnt/nas rw - nfs4 hub:/export/nas rw\n"
        "garbage line\n"
        "42 22 0:37 / /mnt/nosep rw shared:3 ext4 /dev/sdb1 rw\n"
        "\n";
    const QList<MountEntry> entries = MountTable::parse(mountinfo);
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries.at(1).mountPoint, QStringLiteral("/mnt/My Photos"));
    EXPECT_EQ(entries.at(1).fsType, QStringLiteral("cifs"));
    EXPECT_EQ(entries.at(1).source, QStringLiteral("//Ombrel-Hub/My Photos"));
    EXPECT_EQ(entries.at(2).source, QStringLiteral("hub:/export/nas"));
    // The real table of this process parses and holds the root.
    bool root = false;
    for (const MountEntry& e : MountTable::entries())
        root = root || e.mountPoint == QLatin1String("/");
    EXPECT_TRUE(root);
}

TEST(QNCommonTest, VolumeUrlsAndMountedShares)
{
    TempRoot root;
    // The mount entries are built from the resolved path, since a temporary directory may be
    // reached through a symbolic link.
    const QString base = QDir(root.path()).canonicalPath();
    // The two good SMB entries carry this process's effective user id in their options, so they
    // look like mounts made for the user running the test.
    const QString mine = QStringLiteral("rw,uid=%1").arg(::geteuid());
    for (const char* sub : {"/share1/Folder", "/share2", "/disk/sub", "/nas"})
        ASSERT_TRUE(QDir().mkpath(base + QLatin1String(sub)));
    // The shares' mount points are closed to other users, as the helper makes them.
    for (const char* share : {"/share1", "/share2"})
        ASSERT_TRUE(QFile::setPermissions(base + QLatin1String(share), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // The root entry also covers the paths below, so the deepest mount point has to win: /disk/sub
    // belongs to /disk. The last entry is a cifs mount whose source names no host or share, and
    // lookups must get past it.
    MountsScope mounts({
        {QStringLiteral("/"), QStringLiteral("ext4"), QStringLiteral("/dev/sda1")},
        {base + QStringLiteral("/share1"), QStringLiteral("cifs"), QStringLiteral("//192.168.1.20/My Photos"), mine},
        {base + QStringLiteral("/share2"), QStringLiteral("smb3"), QStringLiteral("//Ombrel-Hub/Backup/sub"), mine},
        {base + QStringLiteral("/disk"), QStringLiteral("ext4"), QStringLiteral("/dev/sdb1")},
        {base + QStringLiteral("/nas"), QStringLiteral("nfs"), QStringLiteral("hub:/export")},
        {base + QStringLiteral("/broken"), QStringLiteral("cifs"), QStringLiteral("nonsense")},
    });

    // The path lies in a folder of the share, but the URL names the share itself, with the space
    // percent-encoded.
    EXPECT_EQ(QNCommon::getURLFromFileSystemPath(base + QStringLiteral("/share1/Folder")).toString(QUrl::FullyEncoded),
              QStringLiteral("smb://192.168.1.20/My%20Photos"));
    EXPECT_EQ(QNCommon::getHostFromFileSystemPath(base + QStringLiteral("/share1/Folder")), QStringLiteral("192.168.1.20"));
    EXPECT_EQ(QNCommon::getURLFromFileSystemPath(base + QStringLiteral("/disk/sub")).toString(),
              QStringLiteral("file://localhost") + base + QStringLiteral("/disk/"));
    EXPECT_EQ(QNCommon::getHostFromFileSystemPath(base + QStringLiteral("/disk/sub")), QStringLiteral("localhost"));
    EXPECT_EQ(QNCommon::getURLFromFileSystemPath(base + QStringLiteral("/nas")).toString(), QStringLiteral("nfs://hub/export"));
    // A path that does not exist has no URL, although the root mount would cover it by name.
    EXPECT_FALSE(QNCommon::getURLFromFileSystemPath(base + QStringLiteral("/missing")).isValid());
    EXPECT_TRUE(QNCommon::getHostFromFileSystemPath(base + QStringLiteral("/missing")).isNull());
    EXPECT_FALSE(QNCommon::getURLFromFileSystemPath(QString()).isValid());

    // Share names match without regard to case, and the host in the mount's source may equal
    // either the address or the host name. The second row matches because its host text is the
    // address in the source. "Ombrel-Hub/Backup/sub" mounts a folder of the share Backup, so "sub"
    // finds nothing. With neither address nor host name, no share matches.
    struct Case {
        const char* share;
        const char* ip;
        const char* host;
        QString mount;
    } cases[] = {
        {"my photos", "192.168.1.20", "", base + QStringLiteral("/share1")},
        {"MY PHOTOS", "10.0.0.1", "192.168.1.20", base + QStringLiteral("/share1")},
        {"backup", "192.168.1.21", "ombrel-hub", base + QStringLiteral("/share2")},
        {"Backup", "192.168.1.21", "other", QString()},
        {"sub", "", "Ombrel-Hub", QString()},
        {"My Photos", "", "", QString()},
        // Only SMB mounts are shares: an NFS export of that name is not one.
        {"export", "", "hub", QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShareMounter::shared().findMountedPath(QString::fromUtf8(c.share), QString::fromLatin1(c.ip), QString::fromLatin1(c.host)),
                  c.mount)
            << c.share << " " << c.ip << " " << c.host;
    EXPECT_TRUE(QNCommon::getPathToSetFromFullPath(QStringLiteral("/x")).isNull());
}

TEST(QNCommonTest, BundleVersions)
{
    TempRoot root;
    struct Case {
        const char* name;
        QVariant version;
        uint32_t number;
    } cases[] = {
        {"A", QStringLiteral("1.0.0"), 0x01000000}, {"B", QStringLiteral("2.1.3"), 0x02010300},
        {"C", QStringLiteral("1.2.3.4"), 0x01020304}, {"D", QStringLiteral("3"), 0x03000000},
        {"E", QStringLiteral("1.256"), 0}, {"F", QStringLiteral("1.0b2"), 0}, {"G", qint64(5), 0},
        {"H", QStringLiteral("10.4.11"), 0x0A040B00},
    };
    for (const Case& c : cases) {
        const QString app = root.path() + QStringLiteral("/%1.app").arg(QLatin1String(c.name));
        ASSERT_TRUE(QDir().mkpath(app + QStringLiteral("/Contents")));
        ASSERT_TRUE(PropertyList::write(app + QStringLiteral("/Contents/Info.plist"),
                                        QVariantMap{{QStringLiteral("CFBundleVersion"), c.version}}));
        EXPECT_EQ(QNCommon::getBundleVersionAtPath(app), c.number) << c.name;
    }
    // Ordering follows the version.
    EXPECT_LT(QNCommon::getBundleVersionAtPath(root.path() + QStringLiteral("/A.app")),
              QNCommon::getBundleVersionAtPath(root.path() + QStringLiteral("/B.app")));
    // A missing bundle, a bundle without Info.plist and an empty path all give 0 too, so a caller
    // cannot tell them from a version that does not parse.
    EXPECT_EQ(QNCommon::getBundleVersionAtPath(root.path() + QStringLiteral("/None.app")), 0u);
    ASSERT_TRUE(QDir().mkpath(root.path() + QStringLiteral("/NoInfo.app/Contents")));
    EXPECT_EQ(QNCommon::getBundleVersionAtPath(root.path() + QStringLiteral("/NoInfo.app")), 0u);
    EXPECT_EQ(QNCommon::getBundleVersionAtPath(QString()), 0u);
}

TEST(QNCommonTest, PrimaryMacAddressAgreesWithTheBackupEngine)
{
    TempRoot root;
    // A made-up sysfs whose first physical Ethernet interface by name is eth0.
    const QString sys = root.path() + QStringLiteral("/sys");
    // The directory for eth1 is made first, so picking eth0 shows that the name decides and not
    // the order of creation.
    for (const auto& [name, address] : {std::pair{"eth1", "00:00:00:00:00:03"}, std::pair{"eth0", "00:0a:95:9d:68:16"}}) {
        const QString dir = sys + QStringLiteral("/class/net/") + QLatin1String(name);
        ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/device")));
        ASSERT_TRUE(writeTestFile(dir + QStringLiteral("/type"), "1\n"));
        ASSERT_TRUE(writeTestFile(dir + QStringLiteral("/address"), QByteArray(address) + "\n"));
    }
    // This must be set before the loop copies the environment, as the probe receives the made-up
    // sysfs through that copy.
    root.setEnv("OMBREL_SYSFS_ROOT", sys);
    // Interfaces are separated by semicolons and their fields by commas, with the MAC address as
    // an optional fifth field. The first one that carries a MAC address wins, so en0 is taken
    // before en1. An address that is present but too short, such as 00:1a:2b, gives "none" and
    // does not fall back to sysfs.
    const struct {
        const char* interfaces;
        const char* mac;
    } cases[] = {
        {"", "00-0A-95-9D-68-16"},
        {"lo,127.0.0.1,255.0.0.0,127.255.255.255;en0,10.0.0.2,255.255.255.0,10.0.0.255,00:1a:2b:3c:4d:5e;"
         "en1,10.0.1.2,255.255.255.0,10.0.1.255,aa:bb:cc:dd:ee:ff",
         "00-1A-2B-3C-4D-5E"},
        // No entry with an address: the sysfs rule.
        {"lo,127.0.0.1,255.0.0.0,127.255.255.255", "00-0A-95-9D-68-16"},
        {"en0,10.0.0.2,255.255.255.0,10.0.0.255,00:00:00:00:00:00", "none"},
        {"en0,10.0.0.2,255.255.255.0,10.0.0.255,00:1a:2b", "none"},
    };
    for (const auto& c : cases) {
        // Every case runs in a process of its own with its own interface list, so nothing read for
        // one case can affect the next.
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("OMBREL_INTERFACES"), QLatin1String(c.interfaces));
        probe.setProcessEnvironment(env);
        probe.start(QStringLiteral(PRIMARY_MAC_PROBE), {});
        ASSERT_TRUE(probe.waitForFinished(10000));
        // The probe prints two answers side by side, and both must equal the expected address. An
        // error in either one, or a difference between them, fails the case.
        EXPECT_EQ(probe.readAllStandardOutput().trimmed(), QByteArray(c.mac) + ' ' + c.mac) << c.interfaces;
    }
}
