// The device-server facade: discovery over interfaces and the user's list, holder queries and
// the device list against scriptable peers.
#include "QNKRNXLibrary.h"

#include "FakeAppliance.h"
#include "LogCapture.h"
#include "Loopback.h"
#include "NetInterfaceProvider.h"
#include "NetInterfaces.h"
#include "QNUsbPortInfo.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kTickMs = 5;
const uint8_t kMac[6] = {0x00, 0x1D, 0x73, 0x0A, 0x0B, 0x0C};

// Returns whatever `list` holds at the time of the call, so a test can change the interfaces
// between passes without building a new facade.
class FakeProvider : public NetInterfaceProvider
{
public:
    QList<NetInterfaceState> interfaces() const override { return list; }
    QList<NetInterfaceState> list;
};

NetInterfaceState iface(unsigned index, bool active, uint32_t broadcast)
{
    NetInterfaceState s;
    s.index = index;
    s.name = QStringLiteral("if%1").arg(index);
    s.active = active;
    s.broadcast = broadcast;
    return s;
}

// A facade whose discovery sends are recorded (network order) instead of sent.
struct RecordingFacade {
    // The sender captures `this`, so the object must stay where it was constructed. No socket is
    // opened: discovery runs entirely against the recorder.
    explicit RecordingFacade(const FakeProvider* provider) : facade({}, provider)
    {
        facade.setDiscoverySender([this](uint32_t address, bool wait) {
            sent.append(ntohl(address));
            EXPECT_FALSE(wait);
            // The size is read after the append, so it is the number of the current send. With
            // failAt 2 the second send returns false; 0 never matches. Clearing `sent` restarts
            // the numbering.
            return failAt != int(sent.size());
        });
    }
    QNKRNXLibrary facade;
    QList<uint32_t> sent; // host order
    int failAt = 0;       // the nth send (from 1) fails
};

QNUsbPortInfo portNamed(const char* name)
{
    QNUsbPortInfo p;
    p.setPortName(QString::fromLatin1(name));
    return p;
}

} // namespace

TEST(DeviceServerDiscovery, InterfacesThenTheUserList)
{
    FakeProvider provider;
    RecordingFacade r(&provider);
    // The invalid middle entry must be logged and skipped without stopping the valid one after it
    // from being used.
    r.facade.setBroadcastList({QStringLiteral("192.168.2.255"), QStringLiteral("not an address"),
                               QStringLiteral("10.1.2.3")});

    // Nothing active: nothing is sent and the list is not used.
    provider.list = {iface(1, false, 0x0A0000FF), iface(2, false, 0)};
    EXPECT_FALSE(r.facade.findDeviceServers());
    EXPECT_TRUE(r.sent.isEmpty());

    // Gaps in the indices do not end the walk; inactive interfaces are skipped; an active one
    // without a broadcast address gives 0 (the client's all-ones broadcast).
    provider.list = {iface(1, true, 0xC0A801FF), iface(2, false, 0x0A0000FF), iface(4, true, 0),
                     iface(9, true, 0xAC1000FF)};
    LogCapture log;
    EXPECT_TRUE(r.facade.findDeviceServers());
    // Active interfaces 1, 4 and 9 come first in index order, then the two valid user entries:
    // 0x0A010203 is 10.1.2.3.
    EXPECT_EQ(r.sent, (QList<uint32_t>{0xC0A801FF, 0, 0xAC1000FF, 0xC0A802FF, 0x0A010203}));
    EXPECT_TRUE(log.contains(QStringLiteral("\"not an address\"")));

    // Eleven active interfaces: the first ten by index.
    r.sent.clear();
    provider.list.clear();
    for (unsigned i = 1; i <= 11; ++i)
        provider.list.append(iface(i, true, 0x0A000000 | i));
    // Emptied so that the ten sends counted below can only come from interfaces.
    r.facade.setBroadcastList({});
    EXPECT_TRUE(r.facade.findDeviceServers());
    ASSERT_EQ(r.sent.size(), 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(r.sent[i], 0x0A000000u | unsigned(i + 1));

    // The last interface send fails: the list is not used.
    r.sent.clear();
    r.failAt = 2;
    provider.list = {iface(1, true, 0xC0A801FF), iface(2, true, 0xC0A802FF)};
    r.facade.setBroadcastList({QStringLiteral("10.1.2.3")});
    EXPECT_FALSE(r.facade.findDeviceServers());
    EXPECT_EQ(r.sent, (QList<uint32_t>{0xC0A801FF, 0xC0A802FF}));

    // The buffer's capacity bounds what is stored.
    uint32_t two[2] = {};
    // Passed in as the capacity and read back as the number stored. Three interfaces are active,
    // so the third must be dropped rather than written past the array.
    int count = 2;
    provider.list = {iface(1, true, 1), iface(2, true, 2), iface(3, true, 3)};
    EXPECT_EQ(r.facade._getBroadcastAddresses(two, &count), 2);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(two[1], 2u);
}

TEST(DeviceServerDiscovery, BroadcastListEditing)
{
    QNKRNXLibrary facade;
    facade.setBroadcastList({QStringLiteral("10.0.0.255")});
    EXPECT_TRUE(facade.addBroadcastList(QStringLiteral("10.0.1.255")));
    // Adding an address already in the list succeeds without leaving a second copy: one removal
    // below is enough to make the next one fail.
    EXPECT_TRUE(facade.addBroadcastList(QStringLiteral("10.0.0.255")));
    EXPECT_TRUE(facade.removeFromBroadcastList(QStringLiteral("10.0.0.255")));
    EXPECT_FALSE(facade.removeFromBroadcastList(QStringLiteral("10.0.0.255")));
    EXPECT_EQ(facade.broadcastList(), QStringList{QStringLiteral("10.0.1.255")});
    EXPECT_EQ(facade.getError(), 0u);
}

TEST(DeviceServerDiscovery, SystemProviderSkipsTheSystemLoopbackOnly)
{
    // The system's own loopback has no broadcast address; an injected stand-in has one.
    NetInterface systemLo;
    systemLo.name = QStringLiteral("lo");
    systemLo.address = 0x7F000001;
    systemLo.netmask = 0xFF000000;
    systemLo.up = systemLo.loopback = true;
    NetInterface standIn;
    standIn.name = QStringLiteral("ombrel-test0");
    standIn.address = 0x7F000001;
    standIn.netmask = 0xFF000000;
    standIn.broadcast = 0x7FFFFFFF;
    standIn.up = standIn.loopback = standIn.canBroadcast = true;
    NetInterface down = standIn;
    down.name = QStringLiteral("ombrel-test1");
    down.up = false;
    // Shares its name with standIn, so the four injected records must give three interfaces, and
    // the first address's broadcast 0x7FFFFFFF is kept over 0x7F0000FF.
    NetInterface second = standIn; // a second address of the same interface
    second.broadcast = 0x7F0000FF;
    NetInterfaces::inject({systemLo, standIn, down, second});
    const QList<NetInterfaceState> all = NetInterfaceProvider::system().interfaces();
    // Cleared before the checks, since a failing ASSERT returns at once and would leave the
    // injection in place for later tests.
    NetInterfaces::clearInjection();

    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[0].name, QStringLiteral("lo")); // a real index sorts first
    EXPECT_FALSE(all[0].active);
    EXPECT_EQ(all[1].name, QStringLiteral("ombrel-test0"));
    EXPECT_TRUE(all[1].active);
    EXPECT_EQ(all[1].broadcast, 0x7FFFFFFFu);
    EXPECT_FALSE(all[2].active);
    EXPECT_LT(all[1].index, all[2].index);
}

// Runs a facade with a real client against one scripted peer. A test sets the peer's script, calls
// the facade and checks the result; an empty script makes the peer silent, which is how the
// failure paths are reached.
class DeviceServerCommands : public ::testing::Test
{
protected:
    void SetUp() override
    {
        peer = std::make_unique<FakeAppliance>(loopbackAddress(43));
        if (!peer->ok())
            GTEST_SKIP() << "loopback aliases not usable here";
        ZTLConfig config;
        // Both ports point at the peer, so basic and extended commands reach the same script.
        config.port = peer->port();
        config.extPort = peer->port();
        config.tickMs = kTickMs;
        facade = std::make_unique<QNKRNXLibrary>(config);
        ASSERT_TRUE(facade->socketOpen());
        facade->setSearchRuleCookie(38150);
    }
    void TearDown() override
    {
        // The client is released before the script is cleared. After a skip the facade is null,
        // and reset() accepts that.
        facade.reset();
        if (peer)
            peer->setScript({});
    }
    // Answers every request at once with data.
    void answer(const QByteArray& data)
    {
        // The script holds its own copy of data, because callers pass temporaries and the script
        // runs later, once per request.
        peer->setScript([data](FakeAppliance& fa, const FakeRequest& r) { fa.reply(r, FakeAppliance::packet(3, 0, data)); });
    }

    std::unique_ptr<FakeAppliance> peer;
    std::unique_ptr<QNKRNXLibrary> facade;
};

TEST_F(DeviceServerCommands, HolderOfAPort)
{
    struct Case {
        const char* name;
        QByteArray reply;
        bool silent;
        std::optional<uint32_t> holder;
    };
    // The holder is read from bytes 2 to 5 in network order: C0 A8 01 0A is 192.168.1.10. The two
    // bytes before it and anything after it do not affect the result. A reply under six bytes
    // gives no value, not 0, which would read as a free port.
    const Case cases[] = {
        {"held", QByteArray("\x00\x00\xC0\xA8\x01\x0A", 6), false, 0xC0A8010Au},
        {"held, longer reply", QByteArray("\x04\x00\x0A\x00\x00\x07\xFF\xFF", 8), false, 0x0A000007u},
        {"free", QByteArray(6, '\0'), false, 0u},
        {"five bytes", QByteArray("\x00\x00\xC0\xA8\x01", 5), false, std::nullopt},
        {"no data", {}, false, std::nullopt},
        {"silent", {}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.silent)
            peer->setScript({});
        else
            answer(c.reply);
        EXPECT_EQ(facade->getDeviceStatus(peer->address(), portNamed("USB1")), c.holder);
    }
    // Guards last(), which must not be called on an empty list.
    ASSERT_FALSE(peer->requests().isEmpty());
    // The command text goes out padded with NULs to 80 bytes.
    EXPECT_EQ(peer->requests().last().command(), QByteArray("GET SCANNER_STATUS:USB1").leftJustified(80, '\0'));
}

TEST_F(DeviceServerCommands, DeviceListAndPortCommands)
{
    // One entry: the count byte, "USB1" and "Printer" with their NULs make 1+5+8 = 14 bytes,
    // followed by the 32-byte fixed tail.
    QByteArray list("\x01" "USB1\0Printer\0", 14);
    list += QByteArray(32, '\x11');
    // Bytes beyond the last entry must come back unchanged, as the facade returns the reply
    // without trimming it.
    list += "trailing";
    answer(list);
    uint8_t* data = nullptr;
    int len = 0;
    ASSERT_TRUE(facade->getUsbDeviceList(peer->address(), &data, &len));
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(data), len), list);
    std::free(data);

    for (const char* reply : {"OK", "NG"}) {
        answer(reply);
        // Both port commands take their result from the reply text: "OK" gives true and "NG" gives
        // false.
        const bool expected = std::strcmp(reply, "OK") == 0;
        EXPECT_EQ(facade->connectUsbPort(peer->address(), kMac, portNamed("USB1"), 0), expected);
        EXPECT_EQ(facade->disconnectUsbPort(peer->address(), kMac, portNamed("USB1"), 0), expected);
    }

    // A silent appliance: no list and nothing to free.
    peer->setScript({});
    // Preset to junk so that the null and 0 checked below can only have been written by the
    // failing call. The pointer must never be freed or dereferenced.
    data = reinterpret_cast<uint8_t*>(uintptr_t(1));
    len = 5;
    EXPECT_FALSE(facade->getUsbDeviceList(peer->address(), &data, &len));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0);
}

// Without socketOpen() there is no client, so each call has to report failure instead of using a
// null pointer.
TEST(DeviceServerWithoutClient, EveryOperationFails)
{
    QNKRNXLibrary facade;
    QNUsbPortInfo port = portNamed("USB1");
    uint8_t* data = nullptr;
    int len = 0;
    EXPECT_FALSE(facade._ztlLibrary());
    EXPECT_FALSE(facade.connectUsbPort(loopbackAddress(43), kMac, port, 0));
    EXPECT_FALSE(facade.disconnectUsbPort(loopbackAddress(43), kMac, port, 0));
    EXPECT_FALSE(facade.getUsbDeviceList(loopbackAddress(43), &data, &len));
    EXPECT_EQ(facade.getDeviceStatus(loopbackAddress(43), port), std::nullopt);
    EXPECT_FALSE(facade.findDeviceServer(loopbackAddress(43), false));
}

TEST(DeviceServerLifetime, TheClientOutlivesTheFacade)
{
    // Declared outside the inner scope so that it holds the last reference once the facade is
    // destroyed.
    std::shared_ptr<ZTLLibrary> client;
    {
        QNKRNXLibrary facade;
        ASSERT_TRUE(facade.socketOpen());
        client = facade._ztlLibrary();
    }
    ASSERT_TRUE(client);
    // Destroying the facade only drops its own reference. The client keeps listening for as long
    // as another owner holds it.
    EXPECT_TRUE(client->isListening());
}
