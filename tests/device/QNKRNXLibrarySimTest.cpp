// End to end: the device-server facade and the command set against ombrel-appliance-sim.
#include "QNKRNXLibrary.h"

#include "Loopback.h"
#include "MainThread.h"
#include "NetInterfaces.h"
#include "QNCommon.h"
#include "QNUsbPortInfo.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>

namespace {

constexpr int kTickMs = 20;
const uint8_t kMac2[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x02};

// Collects the address from each discovery reply. A set is used because one appliance may answer
// more than once, and the mutex lets a test poll while a reply is being stored on another thread.
struct Finder : IZtlDelegate {
    void serverDidFind(ZTLServerInfo* info) override
    {
        std::lock_guard<std::mutex> lock(m);
        found.insert(info->getReply().ipAddress);
    }
    // Returns a copy taken under the lock, so the caller can compare it freely while further
    // replies arrive.
    std::set<uint32_t> snapshot()
    {
        std::lock_guard<std::mutex> lock(m);
        return found;
    }
    std::mutex m;
    std::set<uint32_t> found;
};

// Writes the low `bytes` bytes of v with the most significant first: be(1208, 2) gives 04 B8,
// since 1208 is 0x04B8. Higher bytes are dropped.
QByteArray be(uint32_t v, int bytes)
{
    QByteArray out;
    for (int i = bytes - 1; i >= 0; --i)
        out.append(char(v >> (8 * i)));
    return out;
}

// One device-list entry written from the wire layout.
QByteArray entry(const QByteArray& port, const QByteArray& device, uint32_t holder, uint16_t status, uint16_t vid,
                 uint16_t pid, const QByteArray& location, uint16_t usbClass)
{
    // Two NUL-terminated strings are followed by a fixed tail of 4+2+2+2+16+2+4 = 32 bytes. The
    // location is padded with NULs or cut to exactly 16 bytes, so the fields after it keep their
    // offsets.
    return port + '\0' + device + '\0' + be(holder, 4) + be(status, 2) + be(vid, 2) + be(pid, 2)
        + location.leftJustified(16, '\0', true) + be(usbClass, 2) + be(0, 4);
}

QNUsbPortInfo portNamed(const char* name)
{
    QNUsbPortInfo p;
    p.setPortName(QString::fromLatin1(name));
    return p;
}

// Each test gets its own simulator process, state file and facade, so ports claimed or disks
// removed in one test do not carry over to the next.
class FacadeSim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString problem;
        if (!loopbackAliasesUsable(2, 4, &problem))
            GTEST_SKIP() << problem.toStdString();
        const QString state = root.path() + QStringLiteral("/state.json");
        // Three appliances: .2 has a free USB1 and a USB2 already held by another host, .3 has no
        // ports, and .4 never answers. The status 1024 and the holder here reappear as 0x0400 and
        // 0xC0A80132 in the expected list entries.
        ASSERT_TRUE(writeTestFile(state, R"({"appliances": [
            {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02",
             "usbPorts": [
               {"port": "USB1", "device": "Laser  Printer", "vid": 1208, "pid": 4660, "location": "H1M0", "class": 7},
               {"port": "USB2", "device": "Disk", "vid": 2385, "pid": 5734, "location": "H2M0", "class": 8,
                "status": 1024, "holder": "192.168.1.50"}],
             "storage": [{"port": "USB2", "serial": "S2", "volumes": []}],
             "records": {"GET STORAGE_LIST": {"hex": "0001ff00"}, "GET PICTJOB_INFO:Trip": "trip record"},
             "faults": {"refuse": ["EXEC DEL PICTJOB"]}},
            {"address": "127.0.0.3"},
            {"address": "127.0.0.4", "faults": {"silent": true}}]})"));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state}));
        // Nothing may be sent before the simulator reports that it is ready, or the first request
        // could go unanswered.
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
        ZTLConfig config;
        config.tickMs = kTickMs;
        facade = std::make_unique<QNKRNXLibrary>(config);
        ASSERT_TRUE(facade->socketOpen());
        facade->setSearchRuleCookie(38150);
        facade->_setDelegateOfZTLLibrary(&finder);
        // The local address used towards .2, which the tests expect to see as the holder after a
        // successful connect.
        me = QNCommon::getMyIPAddress(loopbackAddress(2));
    }

    void TearDown() override
    {
        // Also runs when SetUp skipped or failed early, so the facade may still be null. The
        // delegate is detached before the facade goes, because it is a raw pointer to a member of
        // this fixture.
        if (facade)
            facade->_setDelegateOfZTLLibrary(nullptr);
        facade.reset();
        NetInterfaces::clearInjection();
    }

    // Copies the reply into a QByteArray and frees the buffer, which the caller owns and must
    // release with free(). If the call fails, the test is marked failed and the result is empty,
    // provided the outputs are left at null and 0.
    QByteArray deviceList(uint32_t address)
    {
        uint8_t* data = nullptr;
        int len = 0;
        EXPECT_TRUE(facade->getUsbDeviceList(address, &data, &len));
        QByteArray out(reinterpret_cast<char*>(data), len);
        std::free(data);
        return out;
    }

    TempRoot root;
    TestProcess sim;
    // Declared before the facade and therefore destroyed after it.
    Finder finder;
    std::unique_ptr<QNKRNXLibrary> facade;
    uint32_t me = 0;
};

} // namespace

TEST_F(FacadeSim, DiscoveryPassFindsTheAnsweringAppliances)
{
    // The test network: one interface whose broadcast reaches the simulator, plus a user entry
    // that names an appliance directly.
    injectLoopbackNetwork();
    facade->setBroadcastList({QStringLiteral("127.0.0.3")});
    ASSERT_TRUE(facade->findDeviceServers());
    EXPECT_TRUE(MainThread::wait([this] { return finder.snapshot().size() >= 2; }, 10, 5000));
    // Exact equality also shows that the silent .4 was not reported.
    EXPECT_EQ(finder.snapshot(), (std::set<uint32_t>{loopbackAddress(2), loopbackAddress(3)}));
    EXPECT_TRUE(sim.waitForOutput("127.0.0.3:19540 <- 127.0.0.1"));

    // With true the result depends on an answer: .3 replies and gives true, .4 stays silent and
    // gives false.
    EXPECT_TRUE(facade->findDeviceServer(loopbackAddress(3), true));
    EXPECT_FALSE(facade->findDeviceServer(loopbackAddress(4), true));
}

TEST_F(FacadeSim, ConnectDisconnectRoundTrip)
{
    const QByteArray usb1Free = entry("USB1", "Laser  Printer", 0, 0, 1208, 4660, "H1M0", 7);
    const QByteArray usb2 = entry("USB2", "Disk", 0xC0A80132, 0x0400, 2385, 5734, "H2M0", 8);
    // The list starts with a one-byte entry count. An appliance without ports sends just a zero
    // count, built with an explicit length because a "\0" literal would convert to an empty array.
    EXPECT_EQ(deviceList(loopbackAddress(2)), "\x02" + usb1Free + usb2);
    EXPECT_EQ(deviceList(loopbackAddress(3)), QByteArray(1, '\0'));

    const QNUsbPortInfo usb1Port = portNamed("USB1");
    EXPECT_EQ(facade->getDeviceStatus(loopbackAddress(2), usb1Port), 0u);
    ASSERT_TRUE(facade->connectUsbPort(loopbackAddress(2), kMac2, usb1Port, 0));
    EXPECT_EQ(facade->getDeviceStatus(loopbackAddress(2), usb1Port), me);
    // Only the holder field of USB1 differs from the first list; the USB2 entry must be untouched.
    EXPECT_EQ(deviceList(loopbackAddress(2)), "\x02" + entry("USB1", "Laser  Printer", me, 0, 1208, 4660, "H1M0", 7) + usb2);
    // Connecting again from the holder is granted.
    EXPECT_TRUE(facade->connectUsbPort(loopbackAddress(2), kMac2, usb1Port, 0));
    EXPECT_TRUE(sim.waitForOutput("EXEC SCANNER CONNECT node 127.0.0.1 port \"USB1\" option 0: OK"));

    ASSERT_TRUE(facade->disconnectUsbPort(loopbackAddress(2), kMac2, usb1Port, 0));
    EXPECT_EQ(facade->getDeviceStatus(loopbackAddress(2), usb1Port), 0u);
    EXPECT_EQ(deviceList(loopbackAddress(2)), "\x02" + usb1Free + usb2);
    // Releasing a free port is harmless.
    EXPECT_TRUE(facade->disconnectUsbPort(loopbackAddress(2), kMac2, usb1Port, 0));
}

TEST_F(FacadeSim, PortsTheApplianceRefuses)
{
    struct Case {
        const char* name;
        const char* port;
        const uint8_t* mac;
        const char* logged;
    };
    // Differs from kMac2 in the last byte alone. The request still goes to .2, so the refusal
    // comes from the address in the command, not from the destination.
    const uint8_t otherMac[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x09};
    const Case cases[] = {
        {"held by another host", "USB2", kMac2, "held by 192.168.1.50"},
        {"no such port", "USB9", kMac2, "no such port"},
        {"node names another appliance", "USB1", otherMac, "node address names appliance 00:1d:73:00:00:09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(facade->connectUsbPort(loopbackAddress(2), c.mac, portNamed(c.port), 0));
        EXPECT_FALSE(facade->disconnectUsbPort(loopbackAddress(2), c.mac, portNamed(c.port), 0));
        EXPECT_TRUE(sim.waitForOutput(c.logged));
    }
    // The refused commands changed nothing: USB2 keeps its holder and USB1 is still free.
    EXPECT_EQ(facade->getDeviceStatus(loopbackAddress(2), portNamed("USB2")), 0xC0A80132u);
    EXPECT_EQ(facade->getDeviceStatus(loopbackAddress(2), portNamed("USB1")), 0u);
    // No value means the holder is unknown, whether the port does not exist or the appliance is
    // silent. It must stay distinct from 0, which means free.
    EXPECT_EQ(facade->getDeviceStatus(loopbackAddress(2), portNamed("USB9")), std::nullopt);
    EXPECT_EQ(facade->getDeviceStatus(loopbackAddress(4), portNamed("USB1")), std::nullopt);
}

TEST_F(FacadeSim, ExtendedCommandsServeRecordsAndVerdicts)
{
    // A plain reference taken through a temporary shared pointer; it stays valid because the
    // facade keeps its own reference to the client.
    ZTLLibrary& z = *facade->_ztlLibrary();
    const uint32_t a = loopbackAddress(2);
    uint8_t* data = nullptr;
    int len = 0;
    ASSERT_TRUE(z.ZTLGetStorageList(a, &data, &len));
    // The length is given explicitly because the record contains NUL bytes, the first of them at
    // the start.
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(data), len), QByteArray("\x00\x01\xff\x00", 4));
    std::free(data);
    ASSERT_TRUE(z.ZTLGetPictjobInfo(a, QStringLiteral("Trip"), &data, &len));
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(data), len), "trip record");
    std::free(data);
    // No online jobs yet: the list is its count alone.
    ASSERT_TRUE(z.ZTLGetWanjobList(a, &data, &len));
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(data), len), QByteArray("\x00", 1));
    std::free(data);

    // A job without a name is a new one; the appliance names it.
    const QByteArray job("/Photos\0\x01\x00", 10);
    // The ten bytes are the path "/Photos" with its NUL (8), then 1 for enabled and 0 for upload
    // now, as the log line checked below shows.
    EXPECT_TRUE(z.ZTLSetWanjob(a, kMac2, QString(), reinterpret_cast<const uint8_t*>(job.constData()),
                               int(job.size())));
    EXPECT_TRUE(z.ZTLSetPictOption(a, kMac2, 1, 2, 30));
    EXPECT_TRUE(z.ZTLExecSafeRemove(a, kMac2, QStringLiteral("USB2")));
    // The disk has gone from the storage list: a second removal names no disk.
    EXPECT_FALSE(z.ZTLExecSafeRemove(a, kMac2, QStringLiteral("USB2")));
    // Relies on the job set above, which the appliance named Job1.
    EXPECT_TRUE(z.ZTLExecUploadWanjob(a, kMac2, QStringLiteral("Job1")));
    // Refused by the fault configured for this command in SetUp.
    EXPECT_FALSE(z.ZTLExecDelPictjob(a, kMac2, QStringLiteral("Trip")));
    EXPECT_TRUE(sim.waitForOutput("SET WAN_JOB \"Job1\" path \"/Photos\" enabled 1 upload now 0 (new): OK"));
    EXPECT_TRUE(sim.waitForOutput("EXEC DEL PICTJOB node 127.0.0.1 name \"Trip\": NG (refusal fault)"));
}
