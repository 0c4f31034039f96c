#include "ZTLLibrary.h"

#include "Clock.h"
#include "FakeAppliance.h"
#include "LogCapture.h"
#include "Loopback.h"
#include "MainThread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace {

constexpr int kTickMs = 20;
constexpr uint16_t kCookie = 38150;

int64_t msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

QByteArray messageBytes(const ZTLMessage& msg)
{
    return QByteArray(reinterpret_cast<const char*>(msg.bytes()), qsizetype(msg.length()));
}

uint16_t be16(const QByteArray& b, int at)
{
    return uint16_t((uint8_t(b[at]) << 8) | uint8_t(b[at + 1]));
}

// A chain owning copies of the given datagrams.
treeNode* chainOf(const QList<QByteArray>& packets)
{
    treeNode* head = nullptr;
    for (const QByteArray& p : packets) {
        auto* n = static_cast<treeNode*>(std::malloc(sizeof(treeNode)));
        TreeList::InitNodeWithDataPtr(n, p.constData(), uint32_t(p.size()), true);
        TreeList::PushTail(&head, n);
    }
    return head;
}

QByteArray joined(treeNode* chain)
{
    uint8_t* buf = nullptr;
    int size = -1;
    EXPECT_TRUE(ZTLLibrary::combineReceivedData(chain, &buf, &size));
    QByteArray out = buf ? QByteArray(reinterpret_cast<char*>(buf), size) : QByteArray();
    std::free(buf);
    return out;
}

QByteArray pattern(int n)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char('A' + (i * 7 + i / 26) % 26);
    return b;
}

// Answers a download of payload in chunks of chunk bytes, as the protocol runs it.
FakeAppliance::Script downloadScript(QByteArray payload, int chunk)
{
    return [payload, chunk](FakeAppliance& fa, const FakeRequest& r) {
        if (r.condition() == ZTL_CONDITION_FINISH) {
            fa.reply(r, FakeAppliance::packet(3, 0, {}));
            return;
        }
        const QByteArray part = payload.mid(r.offset(), chunk);
        const bool more = r.offset() + part.size() < payload.size();
        fa.reply(r, FakeAppliance::packet(1, more ? 1 : 0, part));
    };
}

class Transport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        peer = std::make_unique<FakeAppliance>(loopbackAddress(40));
        other = std::make_unique<FakeAppliance>(loopbackAddress(41));
        if (!peer->ok() || !other->ok())
            GTEST_SKIP() << "loopback aliases not usable here";
        ZTLConfig config;
        config.port = peer->port();
        config.extPort = peer->port();
        config.tickMs = kTickMs;
        ztl = ZTLLibrary::create(config);
        ASSERT_TRUE(ztl);
        ztl->setSearchRuleCookie(kCookie);
    }

    bool command(const char* text, treeNode** chain, int timeout = ZTL_DEFAULT_TIMEOUT, FakeAppliance* to = nullptr)
    {
        to = to ? to : peer.get();
        return ztl->sendZTLCommand(std::span<const char>(text, std::strlen(text)), to->port(), nullptr,
                                   ZTL_PLAIN_DATA_SIZE, to->address(), chain, timeout);
    }

    void TearDown() override
    {
        // A script of one peer may send through the other: stop both threads before either goes.
        ztl.reset();
        peer->setScript({});
        other->setScript({});
        peer.reset();
        other.reset();
    }

    std::unique_ptr<FakeAppliance> peer;
    std::unique_ptr<FakeAppliance> other;
    std::unique_ptr<ZTLLibrary> ztl;
};

} // namespace

TEST(TransportEncoding, RequestLayouts)
{
    struct Case {
        int16_t allocSize;
        int16_t sizeArg;
        int length;
        uint16_t sizeField;
    };
    const Case cases[] = {
        {512, 512, 510, 422}, // plain command
        {0, 0, 88, 0},        // discovery
        {3, 3, 91, 3},        // small upload
        {421, 421, 509, 421},
        {1000, 1000, 510, 422},
    };
    for (const Case& c : cases) {
        ZTLMessage msg;
        ASSERT_TRUE(ZTLLibrary::allocClientRequest(&msg, c.allocSize));
        const QByteArray data = pattern(c.sizeArg);
        const char text[] = "GET USB_DEVICE_LIST";
        ASSERT_TRUE(ZTLLibrary::setClientRequest(&msg, 1, 1, text, 0, c.sizeArg,
                                                 c.allocSize == 512 ? nullptr : data.constData(), uint32_t(c.sizeArg)));
        const QByteArray b = messageBytes(msg);
        EXPECT_EQ(b.size(), c.length) << c.allocSize;
        EXPECT_EQ(be16(b, 0), 1);
        EXPECT_EQ(be16(b, 2), 1);
        EXPECT_EQ(b.mid(4, 20), QByteArray("GET USB_DEVICE_LIST", 20)); // text and its NUL
        EXPECT_EQ(b.mid(24, 60), QByteArray(60, '\0'));
        EXPECT_EQ(be16(b, 86), c.sizeField) << c.allocSize;
        if (c.allocSize == 512)
            EXPECT_EQ(b.mid(88), QByteArray(422, '\0'));
        else
            EXPECT_EQ(b.mid(88), data.left(b.size() - 88));
        ZTLLibrary::freeMessage(&msg);
    }

    // A follow-up keeps the command text and the bytes beyond a shorter chunk.
    ZTLMessage msg;
    ASSERT_TRUE(ZTLLibrary::allocClientRequest(&msg, 10));
    const QByteArray first = pattern(10);
    ZTLLibrary::setClientRequest(&msg, 1, 1, "SET PICT_OPTION", 0, 10, first.constData(), 10);
    ZTLLibrary::setClientRequest(&msg, 2, 1, {}, 7, 3, "xyz", 3);
    const QByteArray b = messageBytes(msg);
    EXPECT_EQ(be16(b, 0), 2);
    EXPECT_EQ(b.mid(4, 15), QByteArray("SET PICT_OPTION"));
    EXPECT_EQ(be16(b, 84), 7);
    EXPECT_EQ(be16(b, 86), 3);
    EXPECT_EQ(b.mid(88), QByteArray("xyz") + first.mid(3));
    ZTLLibrary::freeMessage(&msg);
    EXPECT_FALSE(ZTLLibrary::setClientRequest(&msg, 1, 1, {}, 0, 0, nullptr, 0)); // no buffer

    // Node address: 01 06, MAC, address in network order.
    uint8_t out[12];
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(ZTLLibrary::setExecCommandNodeAddress(out, mac, 0xC0A80105), 12);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(out), 12),
              QByteArray("\x01\x06\x00\x11\x22\x33\x44\x55\xC0\xA8\x01\x05", 12));
}

TEST(TransportEncoding, JoiningReplyData)
{
    using P = FakeAppliance;
    struct Case {
        const char* name;
        QList<QByteArray> packets;
        QByteArray expected;
    };
    const Case cases[] = {
        {"in order", {P::packet(1, 1, "abc"), P::packet(1, 0, "de"), P::packet(3, 0, {})}, "abcde"},
        {"no-data packets skipped", {P::packet(1, 3, "zz"), P::packet(3, 0, "OK")}, "OK"},
        {"size field past the datagram", {P::packet(1, 0, "abcd", 1400), P::packet(3, 0, "e", 0)}, "abcd"},
        {"packet shorter than a header", {QByteArray("\0\0\0", 3), P::packet(1, 0, "x")}, "x"},
    };
    for (const Case& c : cases) {
        treeNode* chain = chainOf(c.packets);
        EXPECT_EQ(joined(chain), c.expected) << c.name;
        ZTLLibrary::freeList(&chain);
    }

    // No data: the caller's pointer is left as it was and the length is 0.
    treeNode* chain = chainOf({P::packet(1, 0, {}), P::packet(3, 0, {})});
    uint8_t sentinel = 0;
    uint8_t* buf = &sentinel;
    int size = -1;
    EXPECT_TRUE(ZTLLibrary::combineReceivedData(chain, &buf, &size));
    EXPECT_EQ(buf, &sentinel);
    EXPECT_EQ(size, 0);
    ZTLLibrary::freeList(&chain);
}

TEST(TransportEncoding, DiscoveryReplyFieldsAreBounded)
{
    serverDiscoveryReply r;
    const QByteArray tooShort = FakeAppliance::discoveryReply(kCookie, 0x7F000002, 70).left(69);
    EXPECT_FALSE(serverDiscoveryReply::parse(reinterpret_cast<const uint8_t*>(tooShort.constData()), 69, &r));

    const QByteArray basic = FakeAppliance::discoveryReply(kCookie, 0x7F000002, 70);
    ASSERT_TRUE(serverDiscoveryReply::parse(reinterpret_cast<const uint8_t*>(basic.constData()), 70, &r));
    EXPECT_FALSE(r.extended);
    EXPECT_EQ(r.ipAddress, 0x7F000002u);
    EXPECT_EQ(r.machineType, "Ombrel");
    EXPECT_EQ(r.features, 0x05);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.hostName.isEmpty());

    // A full-size reply without any NUL: every text stops at its slot.
    QByteArray hostile(ZTL_MAX_REPLY, 'x');
    hostile[66] = 127;
    ASSERT_TRUE(serverDiscoveryReply::parse(reinterpret_cast<const uint8_t*>(hostile.constData()), hostile.size(), &r));
    EXPECT_EQ(r.machineType.size(), 15);
    EXPECT_EQ(r.hostName.size(), 16);
    EXPECT_EQ(r.version.size(), 32);
    EXPECT_EQ(r.ssid.size(), 63);

    // A reply that ends inside the host name gives the bytes it has.
    const QByteArray cut = FakeAppliance::discoveryReply(kCookie, 0x7F000002, 120, "Ombrel", "HOSTNAME");
    ASSERT_TRUE(serverDiscoveryReply::parse(reinterpret_cast<const uint8_t*>(cut.constData()), 120, &r));
    EXPECT_EQ(r.hostName, "HOST");
    EXPECT_EQ(r.status, ZTL_STATUS_KEEP_ALIVE);
    EXPECT_TRUE(r.version.isEmpty());
}

TEST_F(Transport, SinglePacketDownload)
{
    peer->setScript(downloadScript("hello", 1000));
    treeNode* chain = nullptr;
    ASSERT_TRUE(command("GET SCANNER_STATUS:p1", &chain));
    EXPECT_EQ(TreeList::GetListSize(chain), 2);
    EXPECT_EQ(joined(chain), "hello");
    ZTLLibrary::freeList(&chain);

    const QList<FakeRequest> reqs = peer->requests();
    ASSERT_EQ(reqs.size(), 2);
    EXPECT_EQ(reqs[0].bytes.size(), 510);
    EXPECT_EQ(reqs[0].condition(), 1);
    EXPECT_EQ(reqs[0].rule(), 1);
    EXPECT_EQ(reqs[0].size(), 422);
    EXPECT_EQ(reqs[0].data(), QByteArray(422, '\0'));
    EXPECT_EQ(reqs[1].condition(), 3);
    EXPECT_EQ(reqs[1].offset(), 5);
    EXPECT_TRUE(reqs[1].command().startsWith("GET SCANNER_STATUS:p1"));
}

TEST_F(Transport, MultiPacketDownloadJoinedInOrder)
{
    const QByteArray payload = pattern(3000);
    peer->setScript(downloadScript(payload, 1100));
    treeNode* chain = nullptr;
    ASSERT_TRUE(command("GET USB_DEVICE_LIST", &chain));
    EXPECT_EQ(TreeList::GetListSize(chain), 4);
    EXPECT_EQ(joined(chain), payload);
    ZTLLibrary::freeList(&chain);
    const QList<FakeRequest> reqs = peer->requests();
    ASSERT_EQ(reqs.size(), 4);
    EXPECT_EQ((QList<int>{reqs[1].condition(), reqs[2].condition(), reqs[3].condition()}), (QList<int>{2, 2, 3}));
    EXPECT_EQ((QList<int>{reqs[1].offset(), reqs[2].offset(), reqs[3].offset()}), (QList<int>{1100, 2200, 3000}));
}

TEST_F(Transport, UploadInChunks)
{
    peer->setScript([](FakeAppliance& fa, const FakeRequest& r) {
        if (r.condition() == ZTL_CONDITION_FINISH)
            fa.reply(r, FakeAppliance::packet(3, 0, "OK"));
        else
            fa.reply(r, FakeAppliance::packet(1, 0, {}, std::min<int>(r.size(), 422)));
    });
    const QByteArray data = pattern(1000);
    treeNode* chain = nullptr;
    ASSERT_TRUE(ztl->sendZTLCommand("SET WAN_JOB", peer->port(), data.constData(), uint32_t(data.size()),
                                    peer->address(), &chain));
    const QList<FakeRequest> reqs = peer->requests();
    ASSERT_EQ(reqs.size(), 4);
    QByteArray received;
    for (const FakeRequest& r : reqs)
        received += r.data().left(r.size());
    EXPECT_EQ(received, data);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(reqs[i].bytes.size(), 510);
    EXPECT_EQ((QList<int>{reqs[0].size(), reqs[1].size(), reqs[2].size(), reqs[3].size()}),
              (QList<int>{422, 422, 156, 0}));
    EXPECT_EQ((QList<int>{reqs[0].condition(), reqs[1].condition(), reqs[2].condition(), reqs[3].condition()}),
              (QList<int>{1, 2, 2, 3}));
    EXPECT_EQ(reqs[3].offset(), 1000);
    // The closing reply is the last node and carries the appliance's answer.
    treeNode* last = TreeList::GetTail(chain);
    EXPECT_EQ(QByteArray(static_cast<char*>(last->data) + 8, 2), "OK");
    ZTLLibrary::freeList(&chain);

    // Three bytes travel in a 91-byte request.
    peer->setScript([](FakeAppliance& fa, const FakeRequest& r) {
        fa.reply(r, r.condition() == 3 ? FakeAppliance::packet(3, 0, "OK") : FakeAppliance::packet(1, 0, {}, 3));
    });
    ASSERT_TRUE(ztl->sendZTLCommand("SET PICT_OPTION", peer->port(), "\x01\x02\x03", 3, peer->address(), &chain));
    EXPECT_EQ(peer->requests()[4].bytes.size(), 91);
    ZTLLibrary::freeList(&chain);
}

TEST_F(Transport, FailuresAnswerNoWithoutSending)
{
    LogCapture log;
    treeNode* chain = chainOf({FakeAppliance::packet(3, 0, {})});
    EXPECT_FALSE(command("GET USB_DEVICE_LIST", &chain));
    EXPECT_TRUE(log.contains("Message Pointer NULL"));
    ZTLLibrary::freeList(&chain);

    // A directed command needs an address; 0 is not a broadcast that "succeeds".
    EXPECT_FALSE(ztl->sendZTLCommand("EXEC SCANNER DISCONNECT", peer->port(), nullptr, 512, 0, &chain));
    EXPECT_EQ(chain, nullptr);

    // Uploads the request offset cannot index are refused before anything is queued.
    const QByteArray big(ZTL_MAX_UPLOAD + 1, 'x');
    EXPECT_FALSE(ztl->sendZTLCommand("SET WAN_JOB", peer->port(), big.constData(), uint32_t(big.size()),
                                     peer->address(), &chain));
    EXPECT_TRUE(peer->requests().isEmpty());
}

TEST_F(Transport, SilentPeerTimesOutKeepingWhatArrived)
{
    peer->setScript([](FakeAppliance& fa, const FakeRequest& r) {
        if (r.condition() == 1)
            fa.reply(r, FakeAppliance::packet(1, 1, "part"));
    });
    treeNode* chain = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(command("GET USB_DEVICE_LIST", &chain));
    const int64_t elapsed = msSince(start);
    EXPECT_GE(elapsed, 24 * kTickMs * 9 / 10);
    EXPECT_LT(elapsed, 24 * kTickMs + 1500);
    EXPECT_EQ(TreeList::GetListSize(chain), 1);
    ZTLLibrary::freeList(&chain);
}

// At the protocol's own tick: a download whose 40 packets come 80 ms apart takes longer than the
// 24-tick time-out and still succeeds, because each step it makes restarts the time-out; a peer
// that answers at once without ever moving the exchange on still ends within that time-out.
TEST_F(Transport, SlowSteadyDownloadSucceedsAndIdleChatterEnds)
{
    ZTLConfig config;
    config.port = peer->port();
    config.extPort = peer->port();
    auto real = ZTLLibrary::create(config);
    ASSERT_TRUE(real);
    real->setSearchRuleCookie(kCookie);
    const int64_t tick = Clock::scaled(100);
    const int64_t timeoutMs = ZTL_DEFAULT_TIMEOUT * tick;
    auto run = [&](treeNode** chain) {
        const char* text = "GET USB_DEVICE_LIST";
        return real->sendZTLCommand(std::span<const char>(text, std::strlen(text)), peer->port(), nullptr,
                                    ZTL_PLAIN_DATA_SIZE, peer->address(), chain, ZTL_DEFAULT_TIMEOUT);
    };

    const QByteArray payload = pattern(40 * 10);
    const auto steady = downloadScript(payload, 10);
    peer->setScript([steady, tick](FakeAppliance& fa, const FakeRequest& r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(tick * 8 / 10));
        steady(fa, r);
    });
    treeNode* chain = nullptr;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(&chain));
    EXPECT_GT(msSince(start), timeoutMs);
    EXPECT_EQ(joined(chain), payload);
    ZTLLibrary::freeList(&chain);

    peer->setScript([](FakeAppliance& fa, const FakeRequest& r) { fa.reply(r, FakeAppliance::packet(1, 1, {})); });
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(&chain));
    EXPECT_LT(msSince(start), timeoutMs + 1500);
    ZTLLibrary::freeList(&chain);
    real.reset();
}

// Datagrams that keep coming faster than the listener handles them (here discovery replies to a
// slow delegate) do not hold it in its clean-up of stale replies: the next request still goes
// out, and the client still stops.
TEST_F(Transport, AStreamOfStrayDatagramsDoesNotStallTheListener)
{
    struct SlowDelegate : IZtlDelegate {
        void serverDidFind(ZTLServerInfo*) override { std::this_thread::sleep_for(std::chrono::microseconds(500)); }
    } slow;
    peer->setScript(downloadScript("first", 100));
    treeNode* chain = nullptr;
    ASSERT_TRUE(command("GET STORAGE_LIST", &chain));
    ZTLLibrary::freeList(&chain);
    const sockaddr_in client = peer->requests().first().from;
    const int before = int(peer->requests().size());

    ztl->setDelegate(&slow);
    std::atomic<bool> flooding{true};
    const QByteArray stray = FakeAppliance::discoveryReply(kCookie, other->address(), 200, "Ombrel", "stray", "1.0");
    std::thread flood([&] {
        while (flooding.load())
            other->sendTo(client, stray);
    });
    auto next = std::async(std::launch::async, [this] {
        treeNode* c = nullptr;
        command("GET STORAGE_LIST", &c);
        ZTLLibrary::freeList(&c);
    });
    const bool sent = peer->waitForRequests(before + 1, 3000);
    auto stop = std::async(std::launch::async, [this] { ztl->killBroadcastThread(); });
    const bool stopped = stop.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    flooding = false;
    flood.join();
    stop.get();
    next.get();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(stopped);
}

TEST_F(Transport, RepliesFromAnotherAddressAreDropped)
{
    FakeAppliance* impostor = other.get();
    peer->setScript([impostor](FakeAppliance& fa, const FakeRequest& r) {
        if (r.condition() == ZTL_CONDITION_FINISH) {
            impostor->sendTo(r.from, FakeAppliance::packet(3, 0, "evil"));
            fa.reply(r, FakeAppliance::packet(3, 0, {}));
            return;
        }
        impostor->sendTo(r.from, FakeAppliance::packet(1, 0, "evil"));
        fa.reply(r, FakeAppliance::packet(1, 0, "good"));
    });
    treeNode* chain = nullptr;
    ASSERT_TRUE(command("GET STORAGE_LIST", &chain));
    EXPECT_EQ(TreeList::GetListSize(chain), 2);
    EXPECT_EQ(joined(chain), "good");
    ZTLLibrary::freeList(&chain);
}

TEST_F(Transport, HostileRepliesFailTheExchangeCleanly)
{
    // Acknowledging more than was sent would move the upload past the caller's data.
    peer->setScript([](FakeAppliance& fa, const FakeRequest& r) { fa.reply(r, FakeAppliance::packet(1, 0, {}, 5000)); });
    treeNode* chain = nullptr;
    const QByteArray data = pattern(600);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ztl->sendZTLCommand("SET WAN_JOB", peer->port(), data.constData(), uint32_t(data.size()),
                                     peer->address(), &chain));
    EXPECT_LT(msSince(start), 24 * kTickMs);
    EXPECT_EQ(peer->requests().size(), 1);
    ZTLLibrary::freeList(&chain);

    // A peer that keeps talking and never closes holds the exchange no longer than its time-out,
    // and the next caller's exchange with another appliance then runs.
    peer->setScript([](FakeAppliance& fa, const FakeRequest& r) { fa.reply(r, FakeAppliance::packet(1, 1, "more")); });
    other->setScript(downloadScript("fine", 100));
    auto second = std::async(std::launch::async, [this] {
        peer->waitForRequests(2);
        treeNode* c = nullptr;
        const bool ok = command("GET STORAGE_LIST", &c, ZTL_DEFAULT_TIMEOUT, other.get());
        const QByteArray data = joined(c);
        ZTLLibrary::freeList(&c);
        return ok && data == "fine";
    });
    const auto chatty = std::chrono::steady_clock::now();
    EXPECT_FALSE(command("GET USB_DEVICE_LIST", &chain));
    EXPECT_LT(msSince(chatty), 24 * kTickMs + 1500);
    ZTLLibrary::freeList(&chain);
    EXPECT_TRUE(second.get());
}

// Exchanges with one appliance run in turn, in the order they were asked for: each exchange's
// requests reach it together.
TEST_F(Transport, ExchangesWithOneApplianceRunInTurn)
{
    std::mutex m;
    QList<QByteArray> seen; // "<command>:<condition>" in arrival order
    peer->setScript([&m, &seen](FakeAppliance& fa, const FakeRequest& r) {
        {
            std::lock_guard<std::mutex> lock(m);
            seen.append(r.command().left(r.command().indexOf('\0')) + ':' + QByteArray::number(r.condition()));
        }
        downloadScript("data", 2)(fa, r);
    });
    auto run = [this](const char* text) {
        return std::async(std::launch::async, [this, text] {
            treeNode* c = nullptr;
            const bool ok = command(text, &c);
            const QByteArray data = joined(c);
            ZTLLibrary::freeList(&c);
            return ok ? data : QByteArray();
        });
    };
    auto first = run("GET USB_DEVICE_LIST");
    ASSERT_TRUE(peer->waitForRequests(1));
    auto second = run("GET STORAGE_LIST");
    EXPECT_EQ(first.get(), "data");
    EXPECT_EQ(second.get(), "data");
    std::lock_guard<std::mutex> lock(m);
    // Two data packets and the finish: three requests per exchange, one exchange after the other.
    const QList<QByteArray> expected = {"GET USB_DEVICE_LIST:1", "GET USB_DEVICE_LIST:2", "GET USB_DEVICE_LIST:3",
                                        "GET STORAGE_LIST:1",    "GET STORAGE_LIST:2",    "GET STORAGE_LIST:3"};
    EXPECT_EQ(seen, expected);
}

// An appliance that never answers holds only its own exchanges: another appliance's run side by
// side and never wait for its time-out, and a late reply of one appliance never ends the other's.
TEST_F(Transport, ASilentApplianceNeverDelaysAnotherOne)
{
    other->setScript(downloadScript("fine", 100));
    treeNode* silentChain = nullptr;
    const auto start = std::chrono::steady_clock::now();
    auto silent = std::async(std::launch::async, [&] {
        return command("GET USB_DEVICE_LIST", &silentChain, ZTL_SAFE_REMOVE_TIMEOUT);
    });
    ASSERT_TRUE(peer->waitForRequests(1));
    // A second exchange with the silent appliance waits its turn behind the first.
    treeNode* queuedChain = nullptr;
    auto queued = std::async(std::launch::async, [&] { return command("GET STORAGE_LIST", &queuedChain); });
    for (int i = 0; i < 10; ++i) {
        treeNode* chain = nullptr;
        const auto one = std::chrono::steady_clock::now();
        ASSERT_TRUE(command("GET STORAGE_LIST", &chain, ZTL_DEFAULT_TIMEOUT, other.get())) << "exchange " << i;
        EXPECT_EQ(joined(chain), "fine");
        ZTLLibrary::freeList(&chain);
        // Far below one time-out of the silent exchange (4 s): the healthy peer answers at once.
        EXPECT_LT(msSince(one), 10 * kTickMs) << "exchange " << i;
    }
    EXPECT_LT(msSince(start), ZTL_SAFE_REMOVE_TIMEOUT * kTickMs / 2);
    EXPECT_EQ(silent.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(peer->requests().size(), 1) << "the queued exchange went out beside the one in flight";
    EXPECT_FALSE(silent.get());
    EXPECT_FALSE(queued.get());
    EXPECT_EQ(peer->requests().size(), 2);
    ZTLLibrary::freeList(&silentChain);
    ZTLLibrary::freeList(&queuedChain);
}

// A stop ends a caller's exchange in flight and its remaining attempts at once; exchanges made
// under another stop, or none, go on; a stop requested beforehand sends nothing.
TEST_F(Transport, AStopEndsTheRetriesAtOnce)
{
    ZTLStop stop;
    std::atomic<int64_t> took{-1};
    auto lists = std::async(std::launch::async, [&] {
        ZTLStop::Scope scope(&stop);
        uint8_t* data = nullptr;
        int len = 0;
        const bool ok = ztl->ZTLGetUsbDeviceList(peer->address(), &data, &len);
        std::free(data);
        return ok;
    });
    ASSERT_TRUE(peer->waitForRequests(2, 5000)); // in its second attempt
    other->setScript(downloadScript("fine", 100));
    const auto start = std::chrono::steady_clock::now();
    stop.request();
    const bool ok = lists.get();
    took = msSince(start);
    EXPECT_FALSE(ok);
    EXPECT_LT(took.load(), 500) << "the stop did not end the attempts at once";
    EXPECT_EQ(peer->requests().size(), 2);

    // The stop holds only the exchanges made under it.
    treeNode* chain = nullptr;
    EXPECT_TRUE(command("GET STORAGE_LIST", &chain, ZTL_DEFAULT_TIMEOUT, other.get()));
    ZTLLibrary::freeList(&chain);
    {
        ZTLStop::Scope scope(&stop);
        ZTLStop inner;
        ZTLStop::Scope innerScope(&inner);
        EXPECT_TRUE(ZTLStop::current()) << "an outer stop holds inside an inner scope";
        EXPECT_FALSE(command("GET STORAGE_LIST", &chain, ZTL_DEFAULT_TIMEOUT, other.get()));
        ZTLLibrary::freeList(&chain);
    }
    EXPECT_FALSE(ZTLStop::current());
    EXPECT_EQ(other->requests().size(), 2) << "a stopped caller sent a request";
}

TEST_F(Transport, StoppingAnswersWaitingCallers)
{
    treeNode* chain = nullptr;
    auto pending = std::async(std::launch::async, [this, &chain] {
        return command("EXEC SAFE REMOVE", &chain, ZTL_SAFE_REMOVE_TIMEOUT);
    });
    ASSERT_TRUE(peer->waitForRequests(1));
    const auto start = std::chrono::steady_clock::now();
    ztl->killBroadcastThread();
    EXPECT_FALSE(pending.get());
    EXPECT_LT(msSince(start), 2000);
    EXPECT_FALSE(command("GET USB_DEVICE_LIST", &chain));
    ZTLLibrary::freeList(&chain);
}

// Callers that stop waiting because a quit is under way take their requests back, in flight or
// still queued: the client keeps nothing of them and serves the next caller as before.
TEST_F(Transport, CallersTakeTheirExchangesBackWhenAQuitIsUnderWay)
{
    treeNode* first = nullptr;
    treeNode* second = nullptr;
    auto inFlight = std::async(std::launch::async, [&] {
        return command("EXEC SAFE REMOVE", &first, ZTL_SAFE_REMOVE_TIMEOUT);
    });
    ASSERT_TRUE(peer->waitForRequests(1));
    auto queued = std::async(std::launch::async, [&] {
        return command("GET USB_DEVICE_LIST", &second, ZTL_SAFE_REMOVE_TIMEOUT);
    });
    const auto start = std::chrono::steady_clock::now();
    MainThread::beginQuit();
    EXPECT_FALSE(inFlight.get());
    EXPECT_FALSE(queued.get());
    EXPECT_LT(msSince(start), ZTL_SAFE_REMOVE_TIMEOUT * kTickMs / 2);
    MainThread::endQuit();
    ZTLLibrary::freeList(&first);
    ZTLLibrary::freeList(&second);

    peer->setScript(downloadScript("after", 100));
    treeNode* chain = nullptr;
    ASSERT_TRUE(command("GET STORAGE_LIST", &chain));
    EXPECT_EQ(joined(chain), "after");
    ZTLLibrary::freeList(&chain);
}

namespace {

struct RecordingDelegate : IZtlDelegate {
    void serverDidFind(ZTLServerInfo* info) override
    {
        std::lock_guard<std::mutex> lock(m);
        replies.append(info->getReply());
        raw.append(QByteArray(reinterpret_cast<const char*>(info->getData()), qsizetype(info->getDatalen())));
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(m);
        return int(replies.size());
    }
    std::mutex m;
    QList<serverDiscoveryReply> replies;
    QList<QByteArray> raw;
};

} // namespace

TEST_F(Transport, DiscoveryRequestAndWaits)
{
    RecordingDelegate delegate;
    ztl->setDelegate(&delegate);
    const uint32_t peerNet = htonl(peer->address());

    // 88 bytes: 00 04, the cookie, 80 zero bytes, offset 0, size 0.
    EXPECT_TRUE(ztl->sendZTLDiscoveryRequest(peerNet, false));
    ASSERT_TRUE(peer->waitForRequests(1));
    QByteArray expected("\x00\x04\x95\x06", 4);
    expected += QByteArray(84, '\0');
    EXPECT_EQ(peer->requests()[0].bytes, expected);

    // A reply counts only from the address it names: another host claiming the peer's address
    // is ignored (the waiter runs out), the peer's own reply answers and reaches the delegate.
    FakeAppliance* relay = other.get();
    const uint32_t peerAddress = peer->address();
    peer->setScript([relay, peerAddress](FakeAppliance&, const FakeRequest& r) {
        relay->sendTo(r.from, FakeAppliance::discoveryReply(kCookie, peerAddress, 180, "Ombrel", "OMBREL-40", "2.1.0"));
    });
    EXPECT_FALSE(ztl->sendZTLDiscoveryRequest(peerNet, true));
    EXPECT_EQ(delegate.count(), 0);
    peer->setScript([](FakeAppliance& fa, const FakeRequest& r) {
        fa.reply(r, FakeAppliance::discoveryReply(kCookie, fa.address(), 180, "Ombrel", "OMBREL-40", "2.1.0"));
    });
    EXPECT_TRUE(ztl->sendZTLDiscoveryRequest(peerNet, true));
    EXPECT_EQ(delegate.count(), 1);
    {
        std::lock_guard<std::mutex> lock(delegate.m);
        EXPECT_EQ(delegate.replies[0].hostName, "OMBREL-40");
        EXPECT_EQ(delegate.replies[0].version, "2.1.0");
        EXPECT_EQ(delegate.replies[0].ipAddress, peerAddress);
        EXPECT_EQ(delegate.raw[0].size(), 180);
    }

    // Seventy bytes answer the waiter but do not reach the delegate.
    peer->setScript([](FakeAppliance& fa, const FakeRequest& r) {
        fa.reply(r, FakeAppliance::discoveryReply(kCookie, fa.address(), 70));
    });
    EXPECT_TRUE(ztl->sendZTLDiscoveryRequest(peerNet, true));
    EXPECT_EQ(delegate.count(), 1);

    // A reply naming another address than its sender's does not answer; nothing answers within
    // 12 ticks.
    peer->setScript([](FakeAppliance& fa, const FakeRequest& r) {
        fa.reply(r, FakeAppliance::discoveryReply(kCookie, loopbackAddress(99), 100));
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ztl->sendZTLDiscoveryRequest(peerNet, true));
    const int64_t elapsed = msSince(start);
    EXPECT_GE(elapsed, 12 * kTickMs * 9 / 10);
    EXPECT_LT(elapsed, 12 * kTickMs + 1500);
    EXPECT_EQ(delegate.count(), 1);
    ztl->killBroadcastThread(); // no call can reach the delegate once the listener has stopped
}
