// End to end: the client against ombrel-appliance-sim on loopback addresses.
#include "ZTLLibrary.h"

#include "Loopback.h"
#include "MainThread.h"
#include "NetInterfaces.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace {

// The client's time-outs are counted in ticks, so a short tick keeps the waiting tests quick: 12
// ticks take 360 ms.
constexpr int kTickMs = 30;
constexpr uint16_t kCookie = 38150;

// Collects discovery answers. The lock lets the callback and the test run on different threads,
// and snapshot() returns a copy so that the test reads without holding it. The map is keyed by
// address, so repeated answers from one appliance count once.
struct Finder : IZtlDelegate {
    void serverDidFind(ZTLServerInfo* info) override
    {
        std::lock_guard<std::mutex> lock(m);
        found[info->getReply().ipAddress] = info->getReply();
    }
    std::map<uint32_t, serverDiscoveryReply> snapshot()
    {
        std::lock_guard<std::mutex> lock(m);
        return found;
    }
    std::mutex m;
    std::map<uint32_t, serverDiscoveryReply> found;
};

// The i / 251 term shifts the sequence, which would otherwise repeat every 256 bytes: byte 0 is 0
// and byte 256 is 1. Lost or swapped chunks therefore show up in a comparison.
QByteArray pattern(int n)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char(i * 31 + i / 251);
    return b;
}

class ApplianceSim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString problem;
        if (!loopbackAliasesUsable(2, 9, &problem))
            GTEST_SKIP() << problem.toStdString();
    }

    void startSim(const QByteArray& json)
    {
        const QString state = root.path() + QStringLiteral("/state.json");
        ASSERT_TRUE(writeTestFile(state, json));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state}));
        // The client is created only after the simulator reports ready, so its first datagrams do
        // not go to a port nobody has opened.
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
        ZTLConfig config;
        config.tickMs = kTickMs;
        ztl = ZTLLibrary::create(config);
        ASSERT_TRUE(ztl);
        ztl->setSearchRuleCookie(kCookie);
        ztl->setDelegate(&finder);
    }

    void TearDown() override
    {
        // ztl is null when SetUp skipped the test. The delegate is detached before the client
        // goes, so nothing calls into finder during shutdown.
        if (ztl)
            ztl->setDelegate(nullptr);
        ztl.reset();
        // The injected interfaces are static state and would otherwise carry over into the next
        // test.
        NetInterfaces::clearInjection();
    }

    // Runs a GET; the joined data, or nullopt when the exchange failed.
    std::optional<QByteArray> get(const char* text, uint32_t dest, int* packets = nullptr)
    {
        treeNode* chain = nullptr;
        const bool ok = ztl->sendZTLExtCommand(std::span<const char>(text, std::strlen(text)), dest, &chain);
        // Counted before the list is freed and also after a failure, so a test can see how many
        // packets a failed exchange gathered.
        if (packets)
            *packets = TreeList::GetListSize(chain);
        std::optional<QByteArray> out;
        if (ok) {
            uint8_t* buf = nullptr;
            int size = 0;
            EXPECT_TRUE(ZTLLibrary::combineReceivedData(chain, &buf, &size));
            out = QByteArray(reinterpret_cast<char*>(buf), size);
            std::free(buf);
        }
        // The chain is freed on both paths, because a failed exchange may have left packets in it.
        ZTLLibrary::freeList(&chain);
        return out;
    }

    // Members are destroyed in reverse order: the client before the finder it calls, and the
    // simulator before the directory that holds its state file.
    TempRoot root;
    TestProcess sim;
    Finder finder;
    std::unique_ptr<ZTLLibrary> ztl;
};

int64_t msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST_F(ApplianceSim, DiscoveryOverInterfacesFindsEveryAnsweringAppliance)
{
    startSim(R"({"appliances": [
        {"address": "127.0.0.2", "hostName": "OMBREL-TWO", "version": "2.0.1", "features": 7, "status": 2},
        {"address": "127.0.0.3", "machineType": "Pellium", "hostName": "OMBREL-THREE", "modelId": "TRK-Q410",
         "ssid": "home"},
        {"address": "127.0.0.4", "faults": {"silent": true}}]})");
    NetInterface lo;
    lo.name = QStringLiteral("lo");
    lo.address = loopbackAddress(1);
    lo.netmask = 0xFF000000;
    lo.broadcast = 0x7FFFFFFF;
    lo.up = lo.canBroadcast = true;
    NetInterfaces::inject({lo});
    // Discovery takes the address in network order, hence htonl, while the command calls further
    // down take loopbackAddress() as it is.
    for (const NetInterface& i : NetInterfaces::list())
        EXPECT_TRUE(ztl->sendZTLDiscoveryRequest(htonl(i.broadcast), false));
    EXPECT_TRUE(MainThread::wait([this] { return finder.snapshot().size() >= 2; }, 10, 5000));

    const auto found = finder.snapshot();
    ASSERT_EQ(found.size(), 2u);
    const serverDiscoveryReply& two = found.at(loopbackAddress(2));
    // The entry for this appliance names no machineType, so this is the simulator's default.
    EXPECT_EQ(two.machineType, "Ombrel");
    EXPECT_EQ(two.hostName, "OMBREL-TWO");
    EXPECT_EQ(two.version, "2.0.1");
    EXPECT_EQ(two.features, 7);
    EXPECT_EQ(two.status, ZTL_STATUS_KEEP_ALIVE);
    const serverDiscoveryReply& three = found.at(loopbackAddress(3));
    EXPECT_EQ(three.machineType, "Pellium");
    // The model ID keeps its terminating zero: 8 characters and one zero byte make 9.
    EXPECT_EQ(three.modelId, QByteArray("TRK-Q410\0", 9));
    EXPECT_EQ(three.ssid, "home");

    // Directed and waited: the silent appliance is not found within 12 ticks.
    EXPECT_TRUE(ztl->sendZTLDiscoveryRequest(htonl(loopbackAddress(3)), true));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ztl->sendZTLDiscoveryRequest(htonl(loopbackAddress(4)), true));
    // Twelve ticks are 360 ms; the bound is nine tenths of that, 324 ms, to allow for timer
    // inaccuracy.
    EXPECT_GE(msSince(start), 12 * kTickMs * 9 / 10);
    EXPECT_EQ(finder.snapshot().count(loopbackAddress(4)), 0u);
}

TEST_F(ApplianceSim, ChunkedUploadAndDownloadArriveIntact)
{
    startSim(R"({"replyChunkSize": 1000, "appliances": [{"address": "127.0.0.2"}, {"address": "127.0.0.3"}]})");
    const QByteArray data = pattern(2500);
    treeNode* chain = nullptr;
    ASSERT_TRUE(ztl->sendZTLCommand("SET SIM_BLOB", ztl->extPort(), data.constData(), uint32_t(data.size()),
                                    loopbackAddress(2), &chain));
    const treeNode* last = TreeList::GetTail(chain);
    ASSERT_NE(last, nullptr);
    // The last packet is the closing reply, whose text starts after the first 8 bytes.
    EXPECT_EQ(QByteArray(static_cast<const char*>(last->data) + 8, int(last->size) - 8), "OK");
    ZTLLibrary::freeList(&chain);

    int packets = 0;
    EXPECT_EQ(get("GET SIM_BLOB", loopbackAddress(2), &packets), data);
    // With chunks of 1000, 2500 bytes travel as 1000, 1000 and 500.
    EXPECT_EQ(packets, 4); // three data packets and the closing reply
    // Each appliance keeps its own blob. An empty one is a successful exchange without data,
    // unlike the nullopt of a failed one.
    EXPECT_EQ(get("GET SIM_BLOB", loopbackAddress(3)), QByteArray());
    EXPECT_TRUE(sim.waitForOutput("127.0.0.2:19541 <- 127.0.0.1"));
}

TEST_F(ApplianceSim, FaultsEndExchangesCleanly)
{
    startSim(R"({"replyChunkSize": 1200, "appliances": [
        {"address": "127.0.0.2", "blob": "from the wrong address", "faults": {"replyFrom": "127.0.0.9"}},
        {"address": "127.0.0.3", "blob": "after a lost packet", "faults": {"dropPacket": 1}},
        {"address": "127.0.0.5", "blob": "never closed", "faults": {"neverClose": true}},
        {"address": "127.0.0.6", "faults": {"truncatedChunks": true}},
        {"address": "127.0.0.7", "faults": {"oversizedChunks": true}},
        {"address": "127.0.0.8", "blob": "fine"}]})");

    // Replies from another address never count.
    int packets = -1;
    EXPECT_EQ(get("GET SIM_BLOB", loopbackAddress(2), &packets), std::nullopt);
    // packets started at -1, so 0 shows that the chain was counted and was empty.
    EXPECT_EQ(packets, 0);

    // A lost packet fails the attempt; the next attempt runs from the start.
    EXPECT_EQ(get("GET SIM_BLOB", loopbackAddress(3)), std::nullopt);
    EXPECT_EQ(get("GET SIM_BLOB", loopbackAddress(3)), QByteArray("after a lost packet"));

    // A never-closing exchange whose every reply moves it on gets its time-out afresh at each
    // step, so it ends at the reply-packet cap (or, on a slow run, at its silent ticks); the
    // next appliance is served.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get("GET SIM_BLOB", loopbackAddress(5), &packets), std::nullopt);
    EXPECT_LE(packets, ZTL_MAX_REPLY_PACKETS);
    EXPECT_LT(msSince(start), 60000);
    EXPECT_EQ(get("GET SIM_BLOB", loopbackAddress(8)), QByteArray("fine"));

    // Chunks that claim more than they carry, or carry more than a reply may, give only the
    // bytes that arrived.
    const QByteArray data = pattern(3000);
    // The uploads to both faulty appliances succeed; the faults show only when the data is read
    // back.
    for (int n : {6, 7}) {
        treeNode* chain = nullptr;
        ASSERT_TRUE(ztl->sendZTLCommand("SET SIM_BLOB", ztl->extPort(), data.constData(), uint32_t(data.size()),
                                        loopbackAddress(n), &chain));
        ZTLLibrary::freeList(&chain);
    }
    const auto truncated = get("GET SIM_BLOB", loopbackAddress(6));
    ASSERT_TRUE(truncated);
    // The 3000 bytes split into chunks of 1200, 1200 and 600, and each arrives with half its
    // bytes.
    EXPECT_EQ(truncated->size(), 600 + 600 + 300);
    // Past byte 600 the rest of the first chunk is missing, so the data no longer lines up with
    // the original.
    EXPECT_EQ(truncated->left(600), data.left(600));
    const auto oversized = get("GET SIM_BLOB", loopbackAddress(7));
    ASSERT_TRUE(oversized);
    // Three chunks again, each cut to the largest payload a reply can hold.
    EXPECT_EQ(oversized->size(), 3 * (ZTL_MAX_REPLY - ZTL_REPLY_HEADER_SIZE));
    EXPECT_EQ(oversized->left(1200), data.left(1200));
}
