/*
 * Covers two UDP message formats over loopback, from the exact bytes to delivery by a live
 * listener. RequestUse datagrams start with their own length and are posted as notifications on
 * the main thread, where Received collects them. RequestUseLegacy packets have a fixed 144-byte
 * header followed by a location list, and go to a callback. For both, the layout and the rejection
 * of damaged input are tested on plain byte arrays first, then sockets are used. In the socket
 * tests a bad message is sent ahead of a good one, so that the good one's arrival shows the bad
 * one was dropped.
 */
#include "DeviceObject.h"
#include "Loopback.h"
#include "MainThread.h"
#include "NotificationCenter.h"
#include "QNCommon.h"
#include "RequestUse.h"
#include "RequestUseLegacy.h"
#include "TestBytes.h"
#include "UdpTestPeer.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <QList>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

// High byte first, the order RequestUse uses for its numbers: 0x04a9 becomes 04 a9.
QByteArray u16(uint16_t v)
{
    return bytes({v >> 8, v & 0xff});
}

// Adds one port per location, all with the same name, VID and PID, so the locations are what
// differs between the ports of a device.
DeviceObject makeDevice(const QString& name, const QStringList& locations)
{
    DeviceObject device;
    const uint8_t mac[6] = {0x00, 0x1b, 0x2c, 0xa0, 0xff, 0x07};
    device.setServerHardwareAddress(mac);
    for (const QString& location : locations) {
        QNUsbPortInfo port;
        port.setDeviceName(name);
        port.setVid(0x04a9);
        port.setPid(0x1746);
        port.setLocationString(location);
        device.addUsbPort(port);
    }
    return device;
}

// Every "RequestUse Received" while it lives, with whether it arrived on the main thread.
class Received
{
public:
    Received()
    {
        // The callback captures this, so the destructor has to remove the observer under the same
        // pointer before the lists go away.
        NotificationCenter::defaultCenter().addObserver(this, QString::fromLatin1(RequestUse::kReceivedNotification),
                                                        [this](const Notification& n) {
                                                            m_infos.append(n.userInfo);
                                                            m_onMainThread.append(MainThread::isMainThread());
                                                        });
    }
    ~Received() { NotificationCenter::defaultCenter().removeObserver(this); }

    // Waits on the main thread's event loop for the n-th notification.
    bool waitFor(int n) { return MainThread::wait([&] { return m_infos.size() >= n; }, 5, 5000); }

    // Both lists grow together in the callback: index i in one belongs to index i in the other.
    QList<QVariantMap> m_infos;
    QList<bool> m_onMainThread;
};

// Copies the integer's bytes as they lie in memory, so the result depends on the machine: on a
// little-endian one 0x7F000002 gives 02 00 00 7F. The notification carries address and port in
// this form, unlike the datagram's fixed order.
QByteArray hostOrder32(uint32_t v)
{
    return QByteArray(reinterpret_cast<const char*>(&v), 4);
}

QByteArray hostOrder16(uint16_t v)
{
    return QByteArray(reinterpret_cast<const char*>(&v), 2);
}

// The lookup is shared by the whole process, and the destructor resets it to empty functions
// whatever was set before. Two of these scopes must therefore not overlap.
struct HostNamesScope {
    explicit HostNamesScope(std::function<QString(uint32_t)> reverse)
    {
        QNCommon::setHostNameLookup(std::move(reverse), [] { return QStringLiteral("this-machine"); });
    }
    ~HostNamesScope() { QNCommon::setHostNameLookup({}, {}); }
};

class RequestUseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running, so the bodies can use the
        // messengers without null checks.
        if (!loopbackAliasesUsable(2, 2))
            GTEST_SKIP() << "127.0.0.2 cannot be bound";
        // The requester's own address names it; the listener must still take the source.
        m_names = std::make_unique<HostNamesScope>([](uint32_t address) {
            return address == kRequesterOwnAddress ? QStringLiteral("studio-mac.lan") : QString();
        });
        // Port 0 lets the system choose a free port, so parallel runs do not collide; tests read
        // the chosen one with port().
        m_holder = RequestUse::create(loopbackAddress(1), 0);
        m_requester = RequestUse::create(loopbackAddress(2), 0);
        ASSERT_TRUE(m_holder && m_requester);
    }

    static constexpr uint32_t kRequesterOwnAddress = 0x0a000009; // 10.0.0.9

    // Members are destroyed in reverse order: the observer goes first, then the messengers, and
    // the name lookup last, so it stays installed as long as a messenger exists.
    std::unique_ptr<HostNamesScope> m_names;
    std::unique_ptr<RequestUse> m_holder;
    std::unique_ptr<RequestUse> m_requester;
    Received m_received;
};

} // namespace

TEST(RequestUseDatagramTest, LayoutWithAndWithoutDevice)
{
    const QString location1 = QStringLiteral("0123456789abcdef");
    const QString location2 = QStringLiteral("fedcba9876543210");
    const DeviceObject device = makeDevice(QStringLiteral("Scanner"), {location1, location2});
    // The length counts the whole datagram, itself included: 14 header bytes, 8 for the name with
    // its NUL, 34 for two 16-character locations with comma and NUL, 6 for the host name and 2 for
    // the count make 64. The explicit sizes 8 and 6 take in the literals' terminators.
    const QByteArray withDevice = u16(17 + 7 + 34 + 5 + 1) + u16(1) + bytes({0x00, 0x1b, 0x2c, 0xa0, 0xff, 0x07})
        + u16(0x04a9) + u16(0x1746) + QByteArray("Scanner", 8) + (location1 + ',' + location2).toLatin1() + '\0'
        + QByteArray("alpha", 6) + u16(20);
    EXPECT_EQ(RequestUse::requestDatagram(&device, 1, 20, QStringLiteral("alpha")), withDevice);

    // The 12 zero bytes are 6 of hardware address, 2 of VID, 2 of PID, and the NULs of the empty
    // device name and location list. The total is 2 + 2 + 12 + 6 + 2 = 24.
    const QByteArray withoutDevice = u16(18 + 5 + 1) + u16(8) + QByteArray(12, '\0') + QByteArray("alpha", 6) + u16(0);
    EXPECT_EQ(RequestUse::requestDatagram(nullptr, 8, 0, QStringLiteral("alpha")), withoutDevice);

    // Only type 8 goes without a device; a datagram longer than a peer reads is not made.
    EXPECT_TRUE(RequestUse::requestDatagram(nullptr, 1, 0, QStringLiteral("alpha")).isEmpty());
    // The name alone fills the maximum, so the fields around it push the datagram over the limit.
    const DeviceObject huge = makeDevice(QString(RequestUse::kMaxDatagramSize, QLatin1Char('n')), {location1});
    EXPECT_TRUE(RequestUse::requestDatagram(&huge, 1, 0, QStringLiteral("alpha")).isEmpty());
}

TEST(RequestUseDatagramTest, MalformedDatagramsAreDropped)
{
    const DeviceObject device = makeDevice(QStringLiteral("Scanner"), {QStringLiteral("H1.1")});
    const QByteArray good = RequestUse::requestDatagram(&device, 1, 3, QStringLiteral("alpha"));
    // The untouched datagram has to parse, or the rejections below would prove nothing.
    ASSERT_TRUE(RequestUse::userInfoForDatagram(reinterpret_cast<const uint8_t*>(good.constData()), good.size(), 1, 2));

    // Rewrites the length field to match a shortened datagram, so that it gets past the length
    // check and is refused for the field that is cut.
    auto withLength = [](QByteArray d, int length) {
        d[0] = static_cast<char>(length >> 8);
        d[1] = static_cast<char>(length & 0xff);
        return d;
    };
    // The search starts at 14, past the header, because the header has zero bytes of its own. Here
    // the NULs lie at 21, 26 and 32 of 35 bytes, and a cut at hostEnd + 2 = 34 leaves one byte of
    // the two-byte count.
    const qsizetype nameEnd = good.indexOf('\0', 14);
    const qsizetype locationEnd = good.indexOf('\0', nameEnd + 1);
    const qsizetype hostEnd = good.indexOf('\0', locationEnd + 1);
    struct Case {
        const char* name;
        QByteArray datagram;
    };
    const Case cases[] = {
        {"length field one more", withLength(good, good.size() + 1)},
        {"length field one less", withLength(good, good.size() - 1)},
        {"one byte short of its length", good.left(good.size() - 1)},
        {"device name unterminated", withLength(good.left(nameEnd), nameEnd)},
        {"locations unterminated", withLength(good.left(locationEnd), locationEnd)},
        {"host name unterminated", withLength(good.left(hostEnd), hostEnd)},
        {"count beyond the end", withLength(good.left(hostEnd + 2), hostEnd + 2)},
        {"header only", withLength(good.left(14), 14)},
        {"too short for a length", good.left(1)},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RequestUse::userInfoForDatagram(reinterpret_cast<const uint8_t*>(c.datagram.constData()),
                                                  static_cast<size_t>(c.datagram.size()), 1, 2),
                  std::nullopt);
    }
}

TEST_F(RequestUseTest, MessageArrivesOnTheMainThreadWithItsSource)
{
    const DeviceObject device = makeDevice(QStringLiteral("Scanner"), {QStringLiteral("0123456789abcdef"),
                                                                       QStringLiteral("fedcba9876543210")});
    ASSERT_TRUE(m_requester->sendRequest(&device, loopbackAddress(1), m_holder->port(), kRequesterOwnAddress, 1, 20));
    ASSERT_TRUE(m_received.waitFor(1));

    const QVariantMap expected{
        {"RequestUse MessageType", 1u},
        {"Hardware Address", QStringLiteral("00:1b:2c:a0:ff:07")},
        {"VID", 0x04a9u},
        {"PID", 0x1746u},
        {"Device Name", QStringLiteral("Scanner")},
        {"Location", QStringLiteral("0123456789abcdef")},
        {"RequestUse Requester Name", QStringLiteral("studio-mac")},
        {"RequestUse Requester Address", hostOrder32(loopbackAddress(2))},
        {"RequestUse Requester Port", hostOrder16(m_requester->port())},
        {"RequestUse Count", 20u},
    };
    EXPECT_EQ(m_received.m_infos[0], expected);
    EXPECT_TRUE(m_received.m_onMainThread[0]);
}

TEST_F(RequestUseTest, TypeEightGoesWithoutADeviceOtherTypesDoNot)
{
    // Refused and not sent: the first message the holder sees is the type 8 that follows.
    EXPECT_FALSE(m_requester->sendRequest(nullptr, loopbackAddress(1), m_holder->port(), kRequesterOwnAddress, 1, 0));
    EXPECT_TRUE(m_requester->sendRequest(nullptr, loopbackAddress(1), m_holder->port(), kRequesterOwnAddress, 8, 0));
    ASSERT_TRUE(m_received.waitFor(1));
    // The zero-filled header still decodes like any other: a hardware address of zeros, VID and
    // PID 0, and empty strings for name and location.
    const QVariantMap& info = m_received.m_infos[0];
    EXPECT_EQ(info.value("RequestUse MessageType").toUInt(), 8u);
    EXPECT_EQ(info.value("Hardware Address"), QStringLiteral("00:00:00:00:00:00"));
    EXPECT_EQ(info.value("VID").toUInt(), 0u);
    EXPECT_EQ(info.value("PID").toUInt(), 0u);
    EXPECT_EQ(info.value("Device Name"), QString());
    EXPECT_EQ(info.value("Location"), QString());
    EXPECT_EQ(info.value("RequestUse Requester Name"), QStringLiteral("studio-mac"));
}

TEST_F(RequestUseTest, NonAsciiNamesTravelAsUtf8)
{
    // The old scope has to go first. Assigning directly would install the new lookup and then
    // destroy the old scope, whose destructor clears it again.
    m_names.reset();
    m_names = std::make_unique<HostNamesScope>([](uint32_t) { return QStringLiteral("Jörg’s Mac"); });
    const DeviceObject device = makeDevice(QStringLiteral("Drucker Büro"), {QStringLiteral("H1.1")});
    const QByteArray datagram = RequestUse::requestDatagram(&device, 1, 0, QStringLiteral("Jörg’s Mac"));
    // The length counts encoded bytes, not characters: "Drucker Büro" has 12 characters but takes
    // 13 bytes. The casts to unsigned keep bytes above 0x7f from turning negative.
    EXPECT_EQ((static_cast<uint8_t>(datagram[0]) << 8) | static_cast<uint8_t>(datagram[1]), datagram.size());

    ASSERT_TRUE(m_requester->sendRequest(&device, loopbackAddress(1), m_holder->port(), kRequesterOwnAddress, 1, 0));
    ASSERT_TRUE(m_received.waitFor(1));
    EXPECT_EQ(m_received.m_infos[0].value("Device Name"), QStringLiteral("Drucker Büro"));
    EXPECT_EQ(m_received.m_infos[0].value("RequestUse Requester Name"), QStringLiteral("Jörg’s Mac"));
}

TEST_F(RequestUseTest, ListenerDropsMalformedDatagramsAndKeepsListening)
{
    // A plain socket in place of a second RequestUse, since sendRequest offers no way to send
    // damaged bytes.
    UdpTestPeer stranger(loopbackAddress(2));
    ASSERT_TRUE(stranger.isOpen());
    QByteArray good = RequestUse::requestDatagram(nullptr, 8, 7, QStringLiteral("peer"));
    QByteArray bad = good;
    // Raises the low byte of the length, so it claims 24 for a datagram of 23 bytes.
    bad[1] = static_cast<char>(bad[1] + 1);
    ASSERT_TRUE(stranger.sendTo(loopbackAddress(1), m_holder->port(), bad));
    // The first two bytes read as a length of 257, which does not match the 3000 bytes sent.
    ASSERT_TRUE(stranger.sendTo(loopbackAddress(1), m_holder->port(), QByteArray(3000, '\x01')));
    ASSERT_TRUE(stranger.sendTo(loopbackAddress(1), m_holder->port(), good));
    ASSERT_TRUE(m_received.waitFor(1));
    // Handled in order: had a bad one been posted, it would have come first.
    EXPECT_EQ(m_received.m_infos[0].value("RequestUse Count").toUInt(), 7u);
    EXPECT_EQ(m_received.m_infos[0].value("RequestUse Requester Port"), hostOrder16(stranger.port()));
    EXPECT_EQ(m_received.m_infos.size(), 1);
}

TEST(RequestUseLifetimeTest, NoMessengerWithoutItsPortAndStopEndsTheListener)
{
    auto first = RequestUse::create(loopbackAddress(1), 0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isRunning());
    // The first messenger still holds the port, so creation has to yield null instead of an object
    // that cannot receive.
    EXPECT_EQ(RequestUse::create(loopbackAddress(1), first->port()), nullptr);
    first->stop();
    EXPECT_FALSE(first->isRunning());
}

// --- the older single packet

TEST(RequestUseLegacyTest, PacketLayoutAndNamesCutToTheirField)
{
    DeviceObject device = makeDevice(QStringLiteral("Scanner"), {QStringLiteral("H1"), QStringLiteral("H1M2")});
    device.usbPorts()[1].setDeviceName(QStringLiteral("Scanner"));
    const QByteArray packet = RequestUseLegacy::packet(device, QStringLiteral("studio"));
    // 144 header bytes, then "H1", a comma, "H1M2" and the closing NUL: 152 in all.
    ASSERT_EQ(packet.size(), 144 + 2 + 1 + 4 + 1);
    // The header is 4 bytes, two 65-byte name fields, 6 of hardware address and 4 for VID and PID.
    // Unlike in RequestUse, these two are low byte first: 0x04a9 is a9 04.
    const QByteArray expected = bytes({0x91, 0x08, 0x01, 0x00}) + QByteArray("studio").leftJustified(65, '\0')
        + QByteArray("Scanner").leftJustified(65, '\0') + bytes({0x00, 0x1b, 0x2c, 0xa0, 0xff, 0x07})
        + bytes({0xa9, 0x04, 0x46, 0x17}) + QByteArray("H1,H1M2", 8);
    EXPECT_EQ(packet, expected);

    // The receiver takes the first location.
    const auto parsed = RequestUseLegacy::parse(reinterpret_cast<const uint8_t*>(packet.constData()), packet.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->hostName, "studio");
    EXPECT_EQ(parsed->deviceName, "Scanner");
    EXPECT_EQ(parsed->macAddress, "00:1b:2c:a0:ff:07");
    EXPECT_EQ(parsed->vid, 0x04a9);
    EXPECT_EQ(parsed->pid, 0x1746);
    EXPECT_EQ(parsed->location, "H1");

    // Longer names keep 64 bytes and their NUL.
    const QByteArray longer = RequestUseLegacy::packet(device, QString(100, QLatin1Char('h')));
    EXPECT_EQ(longer.mid(4, 65), QByteArray(64, 'h') + '\0');
    const auto back = RequestUseLegacy::parse(reinterpret_cast<const uint8_t*>(longer.constData()), longer.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->hostName, QString(64, QLatin1Char('h')));
    // A device without ports has no location to send, so no packet is made.
    EXPECT_TRUE(RequestUseLegacy::packet(DeviceObject(), QStringLiteral("studio")).isEmpty());
}

TEST(RequestUseLegacyTest, MalformedPacketsAreDropped)
{
    const DeviceObject device = makeDevice(QStringLiteral("Scanner"), {QStringLiteral("H1")});
    const QByteArray good = RequestUseLegacy::packet(device, QStringLiteral("studio"));
    QByteArray hostFull = good;
    // Overwrites the complete field, its last byte included, so no NUL is left within the 65
    // bytes. The device name field follows at 4 + 65 = 69.
    hostFull.replace(4, 65, QByteArray(65, 'h'));
    QByteArray nameFull = good;
    nameFull.replace(69, 65, QByteArray(65, 'n'));
    const struct {
        const char* name;
        QByteArray datagram;
    } cases[] = {
        {"header only", good.left(144)},
        {"empty", QByteArray()},
        {"host name without its NUL", hostFull},
        {"device name without its NUL", nameFull},
        {"locations without a NUL", good.left(good.size() - 1)},
        {"a full buffer without a NUL", good.left(144) + QByteArray(1600 - 144, 'L')},
    };
    for (const auto& c : cases) {
        // A copy of its own size, so a read past the end is caught by the sanitizers.
        std::vector<uint8_t> data(c.datagram.begin(), c.datagram.end());
        EXPECT_FALSE(RequestUseLegacy::parse(data.data(), data.size())) << c.name;
    }
    // The unmodified packet parses, so the refusals above come from the changes made to it.
    EXPECT_TRUE(RequestUseLegacy::parse(reinterpret_cast<const uint8_t*>(good.constData()), good.size()));
}

TEST(RequestUseLegacyTest, ListenerHandsOverPacketsAndStops)
{
    // Guards the list, which the callback fills while the test polls it; the callback may run on
    // another thread.
    std::mutex mutex;
    QList<QPair<QString, uint32_t>> got;
    auto legacy = RequestUseLegacy::create(loopbackAddress(1), 0, [&](const RequestUseLegacyPacket& p, uint32_t from) {
        std::lock_guard<std::mutex> lock(mutex);
        got.append({p.deviceName, from});
    });
    ASSERT_TRUE(legacy);
    EXPECT_TRUE(legacy->isRunning());
    UdpTestPeer peer(loopbackAddress(1));
    const DeviceObject device = makeDevice(QStringLiteral("Scanner"), {QStringLiteral("H1")});
    // Longer than the header but filled with x, so its names have no NUL and it must be dropped.
    // Being sent first, it would be in the list by the time the real packet arrives.
    peer.sendTo(loopbackAddress(1), legacy->port(), QByteArray(150, 'x'));
    peer.sendTo(loopbackAddress(1), legacy->port(), RequestUseLegacy::packet(device, QStringLiteral("studio")));
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !got.isEmpty();
    }));
    // Called before the test takes the mutex, so a callback waiting for the lock can still finish.
    legacy->stop();
    EXPECT_FALSE(legacy->isRunning());
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].first, "Scanner");
    EXPECT_EQ(got[0].second, loopbackAddress(1));
    // A port in use: no socket, so no listener.
    EXPECT_FALSE(RequestUseLegacy::create(loopbackAddress(1), legacy->port(), {}));
}
