/*
 * Drives the QNUserAPI client against an in-process driver simulator over a Unix socket, and pins
 * down what callers get when the driver is absent, healthy, hanging up, restarted or replying with
 * the wrong size. The fixture puts the socket path in the environment, where client and simulator
 * helpers meet; records are then placed through DriverSimClient and read back through QNUserAPI
 * under a DriverPortKey. StartUserClient has to come before the getters, and StopUserClient ends
 * the session for good. Two tests replace one side with a raw socket to send or answer messages
 * that the normal classes would not produce.
 */
#include "QNUserAPI.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DriverChannel.h"
#include "DriverSimClient.h"
#include "DriverSimProtocol.h"
#include "DriverSimServer.h"
#include "LogCapture.h"
#include "TempRoot.h"

namespace {

constexpr uint32_t kAppliance = 0x7F000002; // 127.0.0.2

// SetUp only publishes the path and starts nothing, so a test can run without a driver, call
// startSim, or put a server of its own at the same path.
class DriverTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        socketPath = tempRoot.socketPath(QStringLiteral("krnx.sock"));
        tempRoot.setEnv("OMBREL_DRIVER_SOCKET", socketPath);
    }
    // The default argument is a null array, which leaves the simulator's own version in place; an
    // empty but non-null array would be set as the version. A failed ASSERT here leaves only this
    // helper, not the calling test.
    void startSim(const QByteArray& version = {})
    {
        if (!version.isNull())
            sim.setVersion(version);
        QString error;
        ASSERT_TRUE(sim.start(socketPath, &error)) << error.toStdString();
    }
    QString socketPath;
    DriverSimServer sim;
};

// Opens a raw connection to the driver socket, for messages QNUserAPI would never send.
int rawConnect(const QString& path)
{
    // SOCK_SEQPACKET keeps message boundaries, so one send is one request and one recv is one
    // reply. The size checks in these tests depend on that.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // Copying at most one byte less than the field keeps the zero from the initializer as
    // terminator.
    strncpy(addr.sun_path, path.toLocal8Bit().constData(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        // The descriptor is already closed here; on success the caller owns it and has to close
        // it.
        return -1;
    }
    return fd;
}

// Sends one request and returns the status held in the first four bytes of the reply. The buffer
// is larger than a valid reply, so an overlong one shows in replySize. If recv fails, the zeroed
// buffer yields status 0 and replySize is -1, which is why callers check both.
int32_t rawExchange(int fd, const QByteArray& request, ssize_t* replySize)
{
    unsigned char reply[64] = {};
    EXPECT_EQ(::send(fd, request.constData(), size_t(request.size()), 0), request.size());
    *replySize = ::recv(fd, reply, sizeof(reply), 0);
    return int32_t(DriverWire::getU32(reply));
}

} // namespace

TEST(DriverPortKeyTest, LaysOutAddressAndBoundedLocation)
{
    struct Case {
        QByteArray location;
        QByteArray stored;
    } cases[] = {
        { "H1.2", "H1.2" },
        { "F0123456789ABCDE", "F0123456789ABCDE" }, // exactly 16: no terminator
        { "L0123456789ABCDEFGHIJ", "L0123456789ABCDE" }, // longer: cut, nothing past the key
        { "", "" },
    };
    for (const Case& c : cases) {
        const DriverPortKey key = DriverPortKey::make(0xC0A80107, c.location);
        EXPECT_EQ(key.bytes[0], 0x07);
        EXPECT_EQ(key.bytes[1], 0x01);
        EXPECT_EQ(key.bytes[2], 0xA8);
        EXPECT_EQ(key.bytes[3], 0xC0);
        EXPECT_EQ(key.serverIpAddress(), 0xC0A80107u);
        EXPECT_EQ(key.location(), c.stored);
        // Compares the whole location field including its padding: "H1.2" must be followed by 12
        // zero bytes, and a 16-character location leaves none.
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(key.data()) + 4, 16),
                  c.stored + QByteArray(16 - c.stored.size(), '\0'));
    }
    DriverPortKey parsed;
    const DriverPortKey key = DriverPortKey::make(1, "H1");
    EXPECT_FALSE(DriverPortKey::fromBytes(key.data(), 19, &parsed));
    EXPECT_TRUE(DriverPortKey::fromBytes(key.data(), 20, &parsed));
    EXPECT_EQ(parsed, key);
}

TEST_F(DriverTest, NoServiceFailsToStart)
{
    // The capture has to exist before StartUserClient, which is expected to log the failure.
    LogCapture log;
    QNUserAPI api;
    EXPECT_FALSE(api.StartUserClient());
    EXPECT_TRUE(log.contains(QStringLiteral("Service Failed To Match.")));
    // Calls on a connection that never opened give the failure values.
    const DriverPortKey key = DriverPortKey::make(kAppliance, "H1");
    EXPECT_EQ(api.GetDeviceConnectInfo(key), QNUserAPI::kConnectNone);
    EXPECT_EQ(api.GetDeviceAddress(key), QNUserAPI::kNoAddress);
    EXPECT_EQ(api.GetDriverVersion(), QString());
}

TEST_F(DriverTest, StartsStopsAndReadsVersion)
{
    struct Case {
        QByteArray driverVersion;
        QString shown;
    } cases[] = {
        { "2.1", "2.1" },
        { "0123456789ABCDEF", "0123456789ABCDEF" },
        { "0123456789ABCDEFGH", "0123456789ABCDEF" },
    };
    for (const Case& c : cases) {
        // Each case gets its own server on the shared path, so the previous one must be stopped
        // before the next starts. The 18-character version comes back cut to its first 16.
        DriverSimServer server;
        server.setVersion(c.driverVersion);
        ASSERT_TRUE(server.start(socketPath));
        QNUserAPI api;
        ASSERT_TRUE(api.StartUserClient());
        EXPECT_EQ(server.openClients(), 1);
        EXPECT_EQ(api.GetDriverVersion(), c.shown);
        EXPECT_TRUE(api.StopUserClient());
        EXPECT_EQ(server.openClients(), 0);
        // A second close is refused by the driver.
        EXPECT_FALSE(api.StopUserClient());
        server.stop();
    }
}

TEST_F(DriverTest, ReportsConnectionRecords)
{
    startSim();
    QNUserAPI api;
    ASSERT_TRUE(api.StartUserClient());
    const DriverPortKey key = DriverPortKey::make(kAppliance, "H1.2");
    EXPECT_EQ(api.GetDeviceConnectInfo(key), QNUserAPI::kConnectNone);
    EXPECT_EQ(api.GetDeviceAddress(key), QNUserAPI::kNoAddress);

    const int address = DriverSimClient::attach(kAppliance, "H1.2");
    ASSERT_GT(address, 0);
    EXPECT_EQ(api.GetDeviceConnectInfo(key), QNUserAPI::kConnectConnected);
    EXPECT_EQ(api.GetDeviceAddress(key), uint32_t(address));
    // Another appliance's interface at the same location is another record.
    EXPECT_EQ(api.GetDeviceConnectInfo(DriverPortKey::make(kAppliance + 1, "H1.2")), 0u);

    // A stale record is reported as it is and goes away when closed.
    ASSERT_TRUE(DriverSimClient::setState(kAppliance, "H1.2", 5));
    EXPECT_EQ(api.GetDeviceConnectInfo(key), 5u);
    EXPECT_EQ(api.CloseDeviceConnectInfo(key), 0u);
    EXPECT_EQ(api.GetDeviceConnectInfo(key), QNUserAPI::kConnectNone);
    // Closing returns 0 when it removed a record; with the record gone, the same call has to
    // report something else.
    EXPECT_NE(api.CloseDeviceConnectInfo(key), 0u);

    // A connected device without an address.
    ASSERT_EQ(DriverSimClient::attach(kAppliance, "F2", 0xFFFF), 0xFFFF);
    const DriverPortKey noAddress = DriverPortKey::make(kAppliance, "F2");
    EXPECT_EQ(api.GetDeviceConnectInfo(noAddress), QNUserAPI::kConnectConnected);
    EXPECT_EQ(api.GetDeviceAddress(noAddress), QNUserAPI::kNoAddress);
    EXPECT_TRUE(DriverSimClient::detach(kAppliance, "F2"));
    EXPECT_EQ(api.GetDeviceConnectInfo(noAddress), QNUserAPI::kConnectNone);
    EXPECT_EQ(sim.recordCount(), 0u);
}

TEST_F(DriverTest, DriverDyingMidCallGivesFailureValues)
{
    startSim();
    ASSERT_GT(DriverSimClient::attach(kAppliance, "H1"), 0);
    // The unusual state 7 makes the later successful read recognizable as this very record.
    ASSERT_TRUE(DriverSimClient::setState(kAppliance, "H1", 7));
    const DriverPortKey key = DriverPortKey::make(kAppliance, "H1");
    for (uint32_t selector : { QNUserAPI::kGetDeviceConnectInfo, QNUserAPI::kGetDeviceAddress }) {
        QNUserAPI api;
        ASSERT_TRUE(api.StartUserClient());
        LogCapture log;
        // Set only after the client has started, so that the hang-up hits the getter under test
        // and not the opening call.
        sim.setHangUpOn(selector);
        if (selector == QNUserAPI::kGetDeviceConnectInfo)
            EXPECT_EQ(api.GetDeviceConnectInfo(key), QNUserAPI::kConnectNone);
        else
            EXPECT_EQ(api.GetDeviceAddress(key), QNUserAPI::kNoAddress);
        EXPECT_TRUE(log.contains(QStringLiteral("Driver call %1 failed").arg(selector)));
        // Must be cleared before the next call: in the first round that call uses the same
        // selector and would be cut off again. Reading 7 afterwards also shows that the record
        // outlives the lost connection.
        sim.setHangUpOn(std::nullopt);
        // The next call opens the connection again.
        EXPECT_EQ(api.GetDeviceConnectInfo(key), 7u);
    }
}

TEST_F(DriverTest, ReconnectsToARestartedDriver)
{
    startSim();
    QNUserAPI api;
    ASSERT_TRUE(api.StartUserClient());
    sim.stop();
    const DriverPortKey key = DriverPortKey::make(kAppliance, "H1");
    // With the driver gone the call fails, but the client stays started, which is what lets a
    // later call connect to the new server without another StartUserClient.
    EXPECT_EQ(api.GetDeviceAddress(key), QNUserAPI::kNoAddress);

    DriverSimServer restarted;
    ASSERT_TRUE(restarted.start(socketPath));
    ASSERT_EQ(DriverSimClient::attach(kAppliance, "H1", 9), 9);
    EXPECT_EQ(api.GetDeviceAddress(key), 9u);
    EXPECT_EQ(restarted.openClients(), 1);

    // A stopped client stays closed.
    EXPECT_TRUE(api.StopUserClient());
    restarted.stop();
    ASSERT_TRUE(restarted.start(socketPath));
    EXPECT_EQ(api.GetDeviceAddress(key), QNUserAPI::kNoAddress);
    // A missing record would also give kNoAddress; the count of zero is what proves that the
    // stopped client did not reconnect.
    EXPECT_EQ(restarted.openClients(), 0);
}

TEST_F(DriverTest, DriverRejectsMalformedRequests)
{
    startSim();
    const int fd = rawConnect(socketPath);
    ASSERT_GE(fd, 0);
    ssize_t replySize = 0;
    // A request is 28 bytes with the call number in the first four, low byte first. All zeros is
    // thus call 0, and a 4 in byte 0 makes call 4.
    QByteArray open(28, '\0');
    QByteArray call4(28, '\0');
    call4[0] = 4;
    // Before call 0 the user-client calls are refused.
    EXPECT_EQ(rawExchange(fd, call4, &replySize), DriverChannel::kNotOpen);
    EXPECT_EQ(rawExchange(fd, open, &replySize), DriverChannel::kSuccess);
    EXPECT_EQ(replySize, ssize_t(DriverChannel::kReplySize));
    const QByteArray bad[] = {
        call4.left(27),        // short
        call4 + '\0',          // long
        QByteArray(1, '\x04'), // a single byte
        QByteArray::fromHex("07000000") + QByteArray(24, '\0'), // no such call
    };
    for (const QByteArray& request : bad) {
        EXPECT_EQ(rawExchange(fd, request, &replySize), DriverChannel::kBadArgument);
        EXPECT_EQ(replySize, ssize_t(DriverChannel::kReplySize));
    }
    // The connection still serves well-formed calls.
    EXPECT_EQ(rawExchange(fd, call4, &replySize), DriverChannel::kSuccess);
    ::close(fd);
}

TEST_F(DriverTest, ClientRejectsMalformedReplies)
{
    // A driver that answers each request with a reply of the wrong size.
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socketPath.toLocal8Bit().constData(), sizeof(addr.sun_path) - 1);
    // Binding and listening are done before the thread and the client start, so the client can
    // connect even if accept has not been reached yet.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    std::thread peer([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        unsigned char buffer[64];
        // Zero is a marker for the valid 20-byte reply; the other entries are the sizes actually
        // sent.
        const int sizes[] = { 0, 19, 21, 3 }; // call 0 gets a good reply, then bad ones
        for (int size : sizes) {
            if (::recv(fd, buffer, sizeof(buffer), 0) <= 0)
                break;
            memset(buffer, 0, sizeof(buffer));
            // The status bytes stay zero, which the client takes as success, and the byte after
            // them is 2. A reply accepted despite its size would thus carry a value instead of
            // looking like a refusal.
            buffer[4] = 2;
            ::send(fd, buffer, size_t(size == 0 ? 20 : size), 0);
        }
        ::close(fd);
    });
    {
        QNUserAPI api;
        ASSERT_TRUE(api.StartUserClient());
        const DriverPortKey key = DriverPortKey::make(kAppliance, "H1");
        EXPECT_EQ(api.GetDeviceConnectInfo(key), QNUserAPI::kConnectNone);
        EXPECT_EQ(api.GetDeviceConnectInfo(key), QNUserAPI::kConnectNone);
        EXPECT_EQ(api.GetDeviceAddress(key), QNUserAPI::kNoAddress);
    }
    peer.join();
    ::close(listener);
}
