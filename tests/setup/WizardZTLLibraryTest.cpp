// The wizard's client against in-process fake appliances: the bytes of each kind of exchange,
// discovery, time-outs, and hostile replies.
#include "WizardZTLLibrary.h"

#include "FakeAppliance.h"
#include "Loopback.h"
#include "MainThread.h"
#include "NetInterfaceProvider.h"
#include "QNCommon.h"
#include "Clock.h"
#include "TestBytes.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

using WizardZTL = SetupWizard::ZTLLibrary;

namespace {

constexpr uint16_t kCookie = SetupWizard::ZTL_SETUP_COOKIE;
const uint8_t kMac[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x02};

class ListProvider : public NetInterfaceProvider
{
public:
    QList<NetInterfaceState> list;
    QList<NetInterfaceState> interfaces() const override { return list; }
};

struct Recorder : SetupWizard::IZTLDelegate {
    void serverDidFind(ZTLServerInfo* info) override
    {
        EXPECT_TRUE(MainThread::isMainThread());
        found.append(info->getReply().ipAddress);
        lengths.append(int(info->getDatalen()));
    }
    void finishBroadcastThread() override
    {
        EXPECT_TRUE(MainThread::isMainThread());
        ++finished;
    }
    QList<uint32_t> found;
    QList<int> lengths;
    int finished = 0;
};

QByteArray be16(uint16_t v)
{
    return bytes({v >> 8, v & 0xFF});
}

// A request as the wizard must send it.
QByteArray request(uint16_t condition, uint16_t rule, const QByteArray& command, uint16_t offset, uint16_t size,
                   const QByteArray& data)
{
    return be16(condition) + be16(rule) + command.leftJustified(80, '\0', true) + be16(offset) + be16(size) + data;
}

QByteArray node(uint32_t ip)
{
    return bytes({1, 6}) + QByteArray(reinterpret_cast<const char*>(kMac), 6)
        + bytes({int(ip >> 24), int((ip >> 16) & 0xFF), int((ip >> 8) & 0xFF), int(ip & 0xFF)});
}

QByteArray pattern(int n)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char(i * 7 + i / 256);
    return b;
}

class WizardClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!loopbackAliasesUsable(2, 4))
            GTEST_SKIP() << "loopback aliases not usable here";
        ASSERT_TRUE(fake.ok());
        SetupWizard::ZTLSetupConfig config;
        config.port = fake.port();
        config.broadcastTarget = loopbackAddress(2);
        config.interfaces = &interfaces;
        config.tickMs = 100;
        ztl = WizardZTL::create(config);
        ASSERT_TRUE(ztl);
        ztl->setSearchRuleCookie(kCookie);
        ztl->setRecvTimeout(SetupWizard::ZTL_SETUP_TIMEOUT);
        ztl->setDelegate(&recorder);
    }
    void TearDown() override
    {
        if (ztl)
            ztl->setDelegate(nullptr);
    }

    // Serves a GET: data in packets of chunk bytes, then the close.
    void serveGet(const QByteArray& data, int chunk = 512)
    {
        fake.setScript([data, chunk](FakeAppliance& f, const FakeRequest& r) {
            if (r.condition() == 3) {
                f.reply(r, FakeAppliance::packet(3, 0, {}));
                return;
            }
            const QByteArray part = data.mid(r.offset(), chunk);
            const bool more = r.offset() + part.size() < data.size();
            f.reply(r, FakeAppliance::packet(1, more ? 1 : 0, part));
        });
    }

    // Serves an EXEC: the first reply carries answer, the follow-up is closed.
    void serveExec(const QByteArray& answer)
    {
        fake.setScript([answer](FakeAppliance& f, const FakeRequest& r) {
            f.reply(r, r.condition() == 3 ? FakeAppliance::packet(3, 0, {}) : FakeAppliance::packet(1, 0, answer));
        });
    }

    std::optional<QByteArray> get()
    {
        uint8_t* data = nullptr;
        int len = -1;
        if (!ztl->ZTLGetEepData(&data, loopbackAddress(2), &len)) {
            EXPECT_EQ(data, nullptr);
            return std::nullopt;
        }
        QByteArray out(reinterpret_cast<char*>(data), len);
        WizardZTL::freeData(&data, size_t(len));
        return out;
    }

    // Other peers that the fake's scripts send from: made by the tests that need them, and
    // declared first so they outlive the fake's thread.
    std::unique_ptr<FakeAppliance> otherPeer;
    std::unique_ptr<FakeAppliance> otherPortPeer;
    FakeAppliance fake{loopbackAddress(2)};
    ListProvider interfaces;
    Recorder recorder;
    std::unique_ptr<WizardZTL> ztl;
};

int64_t msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST_F(WizardClient, ExchangeBytes)
{
    // A single-reply GET: a 600-byte request, the finish at the reply's size, still 600 bytes.
    serveGet("context!");
    uint8_t* data = nullptr;
    int len = 0;
    ASSERT_TRUE(ztl->ZTLGetContext(&data, loopbackAddress(2), &len));
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(data), len), "context!");
    WizardZTL::freeData(&data, size_t(len));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2);
    EXPECT_EQ(reqs[0].bytes, request(1, 1, "GET CONTEXT", 0, 512, QByteArray(512, '\0')));
    EXPECT_EQ(reqs[1].bytes, request(3, 1, "GET CONTEXT", 8, 512, QByteArray(512, '\0')));

    // A chunked GET: condition 2 while more follows.
    const QByteArray big = pattern(1200);
    serveGet(big);
    EXPECT_EQ(get(), big);
    reqs = fake.requests().mid(2);
    ASSERT_EQ(reqs.size(), 4);
    EXPECT_EQ(reqs[1].condition(), 2);
    EXPECT_EQ(reqs[1].offset(), 512);
    EXPECT_EQ(reqs[2].condition(), 2);
    EXPECT_EQ(reqs[2].offset(), 1024);
    EXPECT_EQ(reqs[3].condition(), 3);
    EXPECT_EQ(reqs[3].offset(), 1200);

    // EXEC: 88 bytes asking for 512, the finish with size 0; "OK" and its NUL succeed.
    serveExec(QByteArray("OK\0", 3));
    ASSERT_TRUE(ztl->ZTLExecRebootSystem(loopbackAddress(2), kMac));
    reqs = fake.requests().mid(6);
    ASSERT_EQ(reqs.size(), 2);
    const uint32_t me = QNCommon::getMyIPAddress(loopbackAddress(2));
    EXPECT_EQ(reqs[0].bytes, request(1, 1, "EXEC REBOOT SYSTEM:" + node(me), 0, 512, {}));
    EXPECT_EQ(reqs[1].bytes, request(3, 1, "EXEC REBOOT SYSTEM:" + node(me), 3, 0, {}));
    EXPECT_TRUE(ztl->ZTLExecWNetworkScan(loopbackAddress(2), kMac));
    EXPECT_EQ(fake.requests()[8].command(), ("EXEC WNETWORK_SCAN:" + node(0)).leftJustified(80, '\0'));
    EXPECT_TRUE(ztl->ZTLPolling(loopbackAddress(2)));
    EXPECT_EQ(fake.requests()[10].bytes, request(1, 1, "POLLING", 0, 512, {}));
    serveExec(QByteArray("OK", 2));
    EXPECT_FALSE(ztl->ZTLExecRebootSystem(loopbackAddress(2), kMac));
    serveExec(QByteArray("NG\0", 3));
    EXPECT_FALSE(ztl->ZTLExecWNetworkScan(loopbackAddress(2), kMac));
    EXPECT_TRUE(ztl->ZTLPolling(loopbackAddress(2))); // its answer is not examined

    // The generic EXEC refuses a name that does not fit the command field.
    EXPECT_FALSE(ztl->ZTLExecCommand(loopbackAddress(2), kMac, std::string(60, 'n').c_str()));
}

TEST_F(WizardClient, SaveSendsTheImageInChunks)
{
    const QByteArray image = pattern(1000);
    fake.setScript([](FakeAppliance& f, const FakeRequest& r) {
        f.reply(r, r.condition() == 3 ? FakeAppliance::packet(3, 0, {}) : FakeAppliance::packet(1, 0, {}, r.size()));
    });
    uint8_t* data = reinterpret_cast<uint8_t*>(const_cast<char*>(image.constData()));
    ASSERT_TRUE(ztl->ZTLSaveEepData(&data, loopbackAddress(2), image.size(), 1));
    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 4);
    const struct {
        uint16_t condition, rule, offset, size;
    } want[] = {{1, 5, 0, 422}, {2, 1, 422, 422}, {2, 1, 844, 156}, {3, 1, 1000, 0}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(reqs[i].bytes.size(), 1088) << i;
        EXPECT_EQ(reqs[i].condition(), want[i].condition) << i;
        EXPECT_EQ(reqs[i].rule(), want[i].rule) << i;
        EXPECT_EQ(reqs[i].offset(), want[i].offset) << i;
        EXPECT_EQ(reqs[i].size(), want[i].size) << i;
        EXPECT_EQ(reqs[i].command(), QByteArray("SAVE EEP_DATA").leftJustified(80, '\0')) << i;
        EXPECT_EQ(reqs[i].data().left(want[i].size), image.mid(want[i].offset, want[i].size)) << i;
    }

    // An acknowledgement above what the request carried fails the save.
    fake.setScript([](FakeAppliance& f, const FakeRequest& r) {
        f.reply(r, FakeAppliance::packet(1, 0, {}, r.size() + 1));
    });
    EXPECT_FALSE(ztl->ZTLSaveEepData(&data, loopbackAddress(2), image.size(), 1));
    // An image too big for one datagram fails unsent.
    const int before = int(fake.requests().size());
    QByteArray huge(65500, 'h');
    uint8_t* hugeData = reinterpret_cast<uint8_t*>(huge.data());
    EXPECT_FALSE(ztl->ZTLSaveEepData(&hugeData, loopbackAddress(2), huge.size(), 1));
    EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(WizardClient, AddressChangeOfAnApplianceWithoutAddress)
{
    // Address 0: the request goes to the broadcast target, and the call still waits for the close.
    serveExec(QByteArray("OK\0", 3));
    ASSERT_TRUE(ztl->ZTLSetIpAddress(0, kMac, loopbackAddress(9)));
    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2);
    EXPECT_EQ(reqs[0].bytes, request(1, 1, "SET IP_ADDR:" + node(loopbackAddress(9)), 0, 512, {}));
    EXPECT_EQ(reqs[1].condition(), 3);
    // A directed command to address 0 is refused unsent.
    uint8_t* data = nullptr;
    int len = 0;
    EXPECT_FALSE(ztl->ZTLGetContext(&data, 0, &len));
    EXPECT_EQ(fake.requests().size(), 2);
}

TEST_F(WizardClient, Discovery)
{
    otherPeer = std::make_unique<FakeAppliance>(loopbackAddress(3), fake.port());
    FakeAppliance& other = *otherPeer;
    ASSERT_TRUE(other.ok());
    // No interface: one request, to the broadcast target.
    fake.setScript([](FakeAppliance& f, const FakeRequest& r) {
        f.reply(r, FakeAppliance::discoveryReply(r.rule(), loopbackAddress(2), 200));
    });
    ztl->ztlBroadcastDiscoveryRequest();
    ASSERT_TRUE(MainThread::wait([&] { return recorder.finished > 0; }, 10, 10000));
    EXPECT_EQ(fake.requests().size(), 1);
    EXPECT_EQ(fake.requests()[0].bytes, request(4, kCookie, {}, 0, 0, {}));
    EXPECT_EQ(recorder.found, QList<uint32_t>{loopbackAddress(2)});

    // One active interface: its broadcast address first, then the target.
    NetInterfaceState s;
    s.index = 2;
    s.name = QStringLiteral("eth0");
    s.active = true;
    s.broadcast = loopbackAddress(3);
    NetInterfaceState down = s;
    down.active = false;
    down.broadcast = loopbackAddress(4);
    interfaces.list = {s, down};
    recorder.finished = 0;
    ztl->ztlBroadcastDiscoveryRequest();
    ASSERT_TRUE(MainThread::wait([&] { return recorder.finished > 0; }, 10, 10000));
    EXPECT_EQ(other.requests().size(), 1);
    EXPECT_EQ(fake.requests().size(), 2);

    // A directed discovery: another appliance's reply reaches the delegate but does not end it;
    // short replies are dropped.
    recorder.found.clear();
    recorder.lengths.clear();
    fake.setScript([&other](FakeAppliance& f, const FakeRequest& r) {
        other.sendTo(r.from, FakeAppliance::discoveryReply(r.rule(), loopbackAddress(3), 200));
        other.sendTo(r.from, FakeAppliance::discoveryReply(r.rule(), loopbackAddress(3), 70));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        f.reply(r, FakeAppliance::discoveryReply(r.rule(), loopbackAddress(2), 90));
    });
    EXPECT_TRUE(ztl->sendZTLDiscoveryRequest(loopbackAddress(2), true));
    ASSERT_TRUE(MainThread::wait([&] { return recorder.found.size() == 2; }, 10, 5000));
    EXPECT_EQ(recorder.found, (QList<uint32_t>{loopbackAddress(3), loopbackAddress(2)}));
    EXPECT_EQ(recorder.lengths, (QList<int>{200, 90}));
    // Only another appliance answers: no.
    fake.setScript([&other](FakeAppliance&, const FakeRequest& r) {
        other.sendTo(r.from, FakeAppliance::discoveryReply(r.rule(), loopbackAddress(3), 200));
    });
    EXPECT_FALSE(ztl->sendZTLDiscoveryRequest(loopbackAddress(2), true));
}

TEST_F(WizardClient, TimeOutAndLateReply)
{
    // Nothing answers: two attempts of one (scaled) window each.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get(), std::nullopt);
    const int64_t window = Clock::scaled(4000);
    EXPECT_GE(msSince(start), 2 * window - 20);
    EXPECT_EQ(fake.requests().size(), 2);

    // The reply to an exchange that timed out is ignored; the next exchange gets its own.
    std::atomic<bool> staleSent{false};
    fake.setScript([&staleSent, window](FakeAppliance& f, const FakeRequest& r) {
        if (r.condition() != 1)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(window + 50));
        f.reply(r, FakeAppliance::packet(1, 0, "stale"));
        staleSent = true;
    });
    EXPECT_FALSE(ztl->ZTLPolling(loopbackAddress(2)));
    ASSERT_TRUE(MainThread::wait([&] { return staleSent.load(); }, 5, 10000));
    serveGet("fresh");
    EXPECT_EQ(get(), QByteArray("fresh"));
}

// A follow-up's reply that comes after one receive time-out but inside the exchange's window
// completes the exchange (the appliance acted on it); one that never comes fails it when the
// window ends, not before and not much after.
TEST_F(WizardClient, ALateFollowUpReplyStillCompletesTheExchange)
{
    const int64_t window = Clock::scaled(4000);
    for (const int delayMs : {150, int(window / 2)}) {
        SCOPED_TRACE(delayMs);
        fake.setScript([delayMs](FakeAppliance& f, const FakeRequest& r) {
            if (r.condition() == 3) {
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                f.reply(r, FakeAppliance::packet(3, 0, {}));
                return;
            }
            f.reply(r, FakeAppliance::packet(1, 0, "OK"));
        });
        bool refused = true;
        EXPECT_TRUE(ztl->ZTLSetIpAddress(loopbackAddress(2), kMac, loopbackAddress(5), &refused));
        EXPECT_FALSE(refused);
    }

    fake.setScript([](FakeAppliance& f, const FakeRequest& r) {
        if (r.condition() != 3)
            f.reply(r, FakeAppliance::packet(1, 0, "OK"));
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ztl->ZTLSetIpAddress(loopbackAddress(2), kMac, loopbackAddress(5)));
    EXPECT_GE(msSince(start), window - 20);
    EXPECT_LT(msSince(start), window + 2000);
}

TEST_F(WizardClient, HostileReplies)
{
    otherPeer = std::make_unique<FakeAppliance>(loopbackAddress(3), fake.port());
    otherPortPeer = std::make_unique<FakeAppliance>(loopbackAddress(2));
    FakeAppliance& other = *otherPeer;
    FakeAppliance& otherPort = *otherPortPeer;
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(otherPort.ok());

    // A size field past the datagram is capped to what it holds.
    fake.setScript([](FakeAppliance& f, const FakeRequest& r) {
        f.reply(r, r.condition() == 3 ? FakeAppliance::packet(3, 0, {}) : FakeAppliance::packet(1, 0, "12345", 60000));
    });
    EXPECT_EQ(get(), QByteArray("12345"));

    // More than 65535 data bytes fail the exchange.
    fake.setScript([](FakeAppliance& f, const FakeRequest& r) {
        f.reply(r, FakeAppliance::packet(1, 1, QByteArray(1500, 'x')));
    });
    EXPECT_EQ(get(), std::nullopt);

    // Replies from another address or another port are not the exchange's.
    fake.setScript([&other, &otherPort](FakeAppliance& f, const FakeRequest& r) {
        if (r.condition() == 3) {
            f.reply(r, FakeAppliance::packet(3, 0, {}));
            return;
        }
        other.sendTo(r.from, FakeAppliance::packet(1, 0, "forged"));
        otherPort.sendTo(r.from, FakeAppliance::packet(1, 0, "forged"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        f.reply(r, FakeAppliance::packet(1, 0, "genuine"));
    });
    EXPECT_EQ(get(), QByteArray("genuine"));

    // A close from elsewhere does not end the exchange either; one that never comes fails it.
    fake.setScript([&other](FakeAppliance&, const FakeRequest& r) {
        other.sendTo(r.from, FakeAppliance::packet(3, 0, {}));
    });
    EXPECT_FALSE(ztl->ZTLPolling(loopbackAddress(2)));
}

TEST_F(WizardClient, SecondExchangeWhilePendingAnswersNo)
{
    // The second call comes from work the main thread runs while it waits for the first.
    fake.setScript([](FakeAppliance& f, const FakeRequest& r) {
        if (r.condition() == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        f.reply(r, r.condition() == 3 ? FakeAppliance::packet(3, 0, {}) : FakeAppliance::packet(1, 0, "first"));
    });
    bool nested = true;
    QTimer::singleShot(50, [&] { nested = ztl->ZTLPolling(loopbackAddress(2)); });
    EXPECT_EQ(get(), QByteArray("first"));
    EXPECT_FALSE(nested);
}
