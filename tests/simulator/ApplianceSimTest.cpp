/*
 * Tests the appliance simulator at two levels: parsing and byte layout are called directly, and
 * the program itself is run as a child process on a state file in a temporary folder. Tests that
 * talk to the program first wait for its "ready" output, then send UDP datagrams over loopback
 * and, where needed, text commands through its control socket. Requests and expected replies are
 * spelled out as bytes and offsets here, so a change of the layout shows up as a failed
 * comparison. Within a test the order matters, because the running simulator keeps what earlier
 * commands changed.
 */
#include "SimState.h"
#include "SimUsbCommands.h"

#include "Loopback.h"
#include "SimControlClient.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>

namespace {

// A client written from the wire layout alone.
class RawClient
{
public:
    RawClient()
    {
        // SOCK_CLOEXEC keeps the descriptor out of simulator processes started later.
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        // Seconds and microseconds: 300000 µs are 300 ms.
        timeval tv{0, 300000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawClient() { ::close(m_fd); }

    // Takes the address and port in host order and swaps them here. The socket is never bound
    // explicitly; the first send gives it a port, and replies come back to that one.
    void send(uint32_t hostOrder, uint16_t port, const QByteArray& bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(hostOrder);
        ::sendto(m_fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The next datagram and its sender within 300 ms.
    std::optional<std::pair<QByteArray, uint32_t>> receive()
    {
        // A longer datagram would be cut off without notice. The largest size asked for in these
        // tests is 1024 bytes, which fits with its 8-byte header.
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A timeout and any other error look the same to the caller. An empty datagram gives 0 and
        // is returned as an empty array, not as nothing.
        if (n < 0)
            return std::nullopt;
        // Back to host order, so that the sender compares directly with loopbackAddress().
        return std::make_pair(QByteArray(buf, n), ntohl(from.sin_addr.s_addr));
    }

private:
    int m_fd = -1;
};

// High byte first, as on the wire: 0x1234 becomes 12 34. The second conversion keeps just the low
// byte.
QByteArray be16(uint16_t v)
{
    return QByteArray(1, char(v >> 8)) + char(v);
}

// Builds an 88-byte header (2 + 2 + 80 + 2 + 2) followed by dataBytes zeros. The command is padded
// with zeros, or cut, to exactly 80 bytes, so the fields after it stay at fixed offsets. The size
// written in the header and the bytes really carried are separate arguments, which lets a test
// claim 400 bytes and send none.
QByteArray request(uint16_t condition, uint16_t rule, const QByteArray& command, uint16_t offset, uint16_t size,
                   int dataBytes)
{
    return be16(condition) + be16(rule) + command.leftJustified(80, '\0', true) + be16(offset) + be16(size)
        + QByteArray(dataBytes, '\0');
}

} // namespace

TEST(ApplianceSimState, FileProblemsAreNamed)
{
    struct Case {
        const char* json;
        // A fragment that the error must contain, not the whole message.
        const char* problem;
    };
    // Each text is meant to fail for one reason. Several lie just past a field's limit: 65536 is
    // one more than 16 bits hold, 300 does not fit the single features byte, and the location has
    // 17 characters for a 16-byte field. The MAC "00:11" gives two bytes of six, and "0g" is not
    // hexadecimal.
    const Case cases[] = {
        {"[1,", "JSON"},
        {"{}", "no appliances"},
        {R"({"appliances": [{"address": "10.0.0.2"}]})", "127/8"},
        {R"({"appliances": [{"address": "127.0.0"}]})", "127/8"},
        {R"({"appliances": [{"address": "127.0.0.2"}, {"address": "127.0.0.2"}]})", "used twice"},
        {R"({"appliances": [{"address": "127.0.0.2", "mac": "00:11"}]})", "\"mac\""},
        {R"({"appliances": [{"address": "127.0.0.2", "features": 300}]})", "\"features\""},
        {R"({"appliances": [{"address": "127.0.0.2", "hostName": "A-NAME-TOO-LONG-FOR-ITS-FIELD"}]})", "longer"},
        {R"({"appliances": [{"address": "127.0.0.2", "faults": {"replyFrom": "8.8.8.8"}}]})", "replyFrom"},
        {R"({"appliances": [{"address": "127.0.0.2", "faults": {"dropPacket": -1}}]})", "dropPacket"},
        {R"({"broadcast": "255.255.255.255", "appliances": [{"address": "127.0.0.2"}]})", "broadcast"},
        {R"({"replyChunkSize": 1593, "appliances": [{"address": "127.0.0.2"}]})", "replyChunkSize"},
        {R"({"appliances": [{"address": "127.0.0.2", "usbPorts": [{"port": ""}]}]})", "USB port 1"},
        {R"({"appliances": [{"address": "127.0.0.2", "usbPorts": [{"port": "P", "location": "12345678901234567"}]}]})",
         "fit their fields"},
        {R"({"appliances": [{"address": "127.0.0.2", "usbPorts": [{"port": "P"}, {"port": "P"}]}]})", "used twice"},
        {R"({"appliances": [{"address": "127.0.0.2", "usbPorts": [{"port": "P", "vid": 65536}]}]})", "\"vid\""},
        {R"({"appliances": [{"address": "127.0.0.2", "usbPorts": [{"port": "P", "holder": "1.2.3"}]}]})", "holder"},
        {R"({"appliances": [{"address": "127.0.0.2", "records": {"GET X": {"hex": "0g"}}}]})", "record \"GET X\""},
    };
    for (const Case& c : cases) {
        // New for each case, so that a message left by the one before cannot satisfy the check.
        SimConfig config;
        QString error;
        EXPECT_FALSE(SimConfig::parse(c.json, &config, &error)) << c.json;
        EXPECT_TRUE(error.contains(QLatin1String(c.problem))) << c.json << " -> " << error.toStdString();
    }

    SimConfig config;
    QString error;
    // Only the address is given, so the values below are defaults. The key "custom" is unknown to
    // the parser's checks here, yet must not make it fail.
    ASSERT_TRUE(SimConfig::parse(R"({"appliances": [{"address": "127.0.0.2", "custom": [1]}]})", &config, &error));
    EXPECT_EQ(config.port, 19540);
    EXPECT_EQ(config.extPort, 19541);
    EXPECT_EQ(config.broadcast, 0x7FFFFFFFu);
    const SimApplianceState& a = config.appliances.at(0);
    EXPECT_EQ(a.address, loopbackAddress(2));
    // The default MAC ends in the address's last part, and the default host name carries the same
    // 2.
    EXPECT_EQ(a.mac[5], 2);
    EXPECT_EQ(a.hostName, "OMBREL-2");
    EXPECT_TRUE(a.raw.contains(QStringLiteral("custom"))); // kept for command handlers
}

TEST(ApplianceSimProgram, AnswersTheWireLayout)
{
    if (!loopbackAliasesUsable(2, 3))
        GTEST_SKIP() << "loopback aliases not usable here";
    TempRoot root;
    const QString state = root.path() + QStringLiteral("/state.json");
    const QString logFile = root.path() + QStringLiteral("/requests.log");
    ASSERT_TRUE(writeTestFile(state, R"({"appliances": [
        {"address": "127.0.0.2", "mac": "00:1d:73:aa:bb:cc", "hostName": "OMBREL-A", "version": "3.1",
         "features": 5, "status": 514, "blob": "abc"}]})"));
    TestProcess sim;
    ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state, QStringLiteral("--log"), logFile}));
    // UDP does not repeat a lost datagram: one sent before the simulator has its sockets open
    // would go unanswered and fail the test.
    ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
    RawClient client;

    // Discovery to the broadcast address, answered from the appliance's own address.
    client.send(0x7FFFFFFF, 19540, request(4, 0x1234, {}, 0, 0, 0));
    // An answer to the broadcast must carry the appliance's address as its sender, since that is
    // how a client learns whom to talk to.
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->second, loopbackAddress(2));
    const QByteArray& d = reply->first;
    // Guards the direct access to d[51]. The mid() calls need no guard, as they return a shorter
    // array past the end and the comparison then fails.
    ASSERT_GT(d.size(), 70);
    // The request's second field comes back unchanged, so a client can match the answer to its
    // question.
    EXPECT_EQ(d.mid(2, 2), be16(0x1234));
    // The explicit length keeps the closing zero in the comparison. Literals with zero bytes need
    // it throughout: without it the MAC below, which begins with 00, would be taken as empty.
    EXPECT_EQ(d.mid(36, 7), QByteArray("Ombrel\0", 7));
    EXPECT_EQ(uint8_t(d[51]), 5);
    EXPECT_EQ(d.mid(56, 6), QByteArray("\x00\x1d\x73\xaa\xbb\xcc", 6));
    EXPECT_EQ(d.mid(66, 4), QByteArray("\x7f\x00\x00\x02", 4));
    // 514 is 0x0202, so both bytes are 02 and their order is not settled here; the control socket
    // test does that with 0x200.
    EXPECT_EQ(d.mid(82, 2), be16(514));
    EXPECT_EQ(d.mid(116, 9), QByteArray("OMBREL-A\0", 9));
    EXPECT_EQ(d.mid(132, 4), QByteArray("3.1\0", 4));

    // Malformed requests get no answer and the appliance keeps serving.
    client.send(loopbackAddress(2), 19540, QByteArray(20, '\1'));
    // Condition 9 is the fault in this one; the datagram before it, with 20 bytes, is shorter than
    // the 88-byte header.
    client.send(loopbackAddress(2), 19540, request(9, 1, "GET SIM_BLOB", 0, 422, 422));
    // An upload must carry its chunk: at most 422 bytes, all in the datagram.
    client.send(loopbackAddress(2), 19540, request(1, 1, "SET SIM_BLOB", 0, 500, 500));
    // Announces 400 bytes, which is within the limit, but carries none.
    client.send(loopbackAddress(2), 19540, request(1, 1, "SET SIM_BLOB", 0, 400, 0));
    // Directed exchanges are not served through the broadcast address.
    client.send(0x7FFFFFFF, 19540, request(1, 1, "GET SIM_BLOB", 0, 422, 422));
    // One wait covers all five datagrams above: an answer to any of them would be received here.
    EXPECT_FALSE(client.receive());

    // A download: data packet with field 2 = 0, then the close on condition 3.
    client.send(loopbackAddress(2), 19541, request(1, 1, "GET SIM_BLOB", 0, 422, 422));
    reply = client.receive();
    ASSERT_TRUE(reply);
    // Eight header bytes, then the data: condition 1, two zero fields, the length 3, and "abc", 11
    // bytes in all. The literal is split because a, b and c are hexadecimal digits and would
    // otherwise be read as part of the \x03 escape.
    EXPECT_EQ(reply->first, QByteArray("\x00\x01\x00\x00\x00\x00\x00\x03" "abc", 11));
    // The offset 3 is the number of bytes received. The close is answered with a bare header whose
    // length is 0.
    client.send(loopbackAddress(2), 19541, request(3, 1, "GET SIM_BLOB", 3, 422, 422));
    reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, QByteArray("\x00\x03\x00\x00\x00\x00\x00\x00", 8));

    // An unknown command is answered with a text other than "OK".
    client.send(loopbackAddress(2), 19540, request(1, 1, "EXEC NO SUCH THING:x", 0, 422, 422));
    reply = client.receive();
    ASSERT_TRUE(reply);
    // Skips the 8-byte header. The log checked next names the command without ":x", the part from
    // the colon on.
    EXPECT_EQ(reply->first.mid(8), "ERROR");

    // Every request is in the log file as well.
    EXPECT_TRUE(sim.waitForOutput("unknown command \"EXEC NO SUCH THING\""));
    // Read only after the wait above has seen the last request reported, so that the earlier ones
    // have been handled by then.
    const QByteArray log = readTestFile(logFile);
    // The 20-byte datagram, the one with condition 9 and the two bad uploads. The directed request
    // sent to the broadcast address is not among them; it is logged with "(broadcast)" instead.
    EXPECT_EQ(log.count("malformed request dropped"), 4);
    EXPECT_TRUE(log.contains("127.0.0.2:19541 <- 127.0.0.1"));
    EXPECT_TRUE(log.contains("(broadcast) condition 1"));
}

TEST(ApplianceSimState, DeviceListLayout)
{
    SimConfig config;
    QString error;
    // The decimal numbers are easier to find as bytes: vid 4660 is 0x1234, pid 22136 is 0x5678 and
    // status 1024 is 0x0400.
    ASSERT_TRUE(SimConfig::parse(R"({"appliances": [{"address": "127.0.0.2", "usbPorts": [
        {"port": "USB1", "device": "Printer", "vid": 4660, "pid": 22136, "location": "H1M0", "class": 7,
         "status": 1024, "holder": "192.168.1.10"},
        {"port": "USB2"}]}]})",
                                 &config, &error))
        << error.toStdString();
    const QByteArray list = usbDeviceListBytes(config.appliances.at(0));
    const QByteArray first = QByteArray("USB1\0Printer\0", 13) + QByteArray("\xC0\xA8\x01\x0A\x04\x00\x12\x34\x56\x78", 10)
        + QByteArray("H1M0", 4) + QByteArray(12, '\0') + QByteArray("\x00\x07", 2) + QByteArray(4, '\0');
    // A port given by name alone still takes a full record: an empty device name, which is just
    // its closing zero, and 32 zero bytes.
    const QByteArray second = QByteArray("USB2\0\0", 6) + QByteArray(32, '\0');
    // The list starts with the number of records in one byte, so it has 1 + 45 + 38 = 84 bytes.
    EXPECT_EQ(list, QByteArray(1, '\x02') + first + second);
}

TEST(ApplianceSimProgram, ControlSocketPathTooLongIsSaidPlainly)
{
    if (!loopbackAliasesUsable(2, 2))
        GTEST_SKIP() << "loopback aliases not usable here";
    TempRoot root;
    const QString state = root.path() + QStringLiteral("/state.json");
    // The file name alone has 125 characters, so the path is over the limit of 107 however short
    // the temporary folder's path is.
    const QString control = root.path() + QLatin1Char('/') + QString(120, QLatin1Char('c')) + QStringLiteral(".sock");
    ASSERT_TRUE(writeTestFile(state, R"({"appliances": [{"address": "127.0.0.2"}]})"));
    TestProcess sim;
    ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM),
                          {QStringLiteral("--state"), state, QStringLiteral("--control"), control}));
    // No wait for "ready" here, as the program is expected to end by itself.
    EXPECT_EQ(sim.waitForExit(), 1);
    EXPECT_TRUE(sim.output().contains("a Unix socket address holds at most 107")) << sim.output().constData();
}

// The control path replaces only a socket nobody listens on: a file, a folder or a live
// socket there stays as it was, and the program says why it cannot start.
TEST(ApplianceSimProgram, ControlPathReplacesOnlyAStaleSocket)
{
    if (!loopbackAliasesUsable(2, 3))
        GTEST_SKIP() << "loopback aliases not usable here";
    TempRoot root;
    const QString state = root.path() + QStringLiteral("/state.json");
    ASSERT_TRUE(writeTestFile(state, R"({"appliances": [{"address": "127.0.0.2"}]})"));
    // A second simulator at once needs an address of its own.
    const QString otherState = root.path() + QStringLiteral("/other.json");
    ASSERT_TRUE(writeTestFile(otherState, R"({"appliances": [{"address": "127.0.0.3"}]})"));
    const QString control = root.socketPath(QStringLiteral("control.sock"));
    // Starts a simulator on the one control path all of them compete for. Without a second
    // argument it uses the first state file.
    const auto run = [&](TestProcess& sim, const QString& stateFile = QString()) {
        return sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), stateFile.isEmpty() ? state : stateFile,
                                                          QStringLiteral("--control"), control});
    };

    // A regular file and a folder: refused, left whole.
    ASSERT_TRUE(writeTestFile(control, "precious"));
    {
        TestProcess sim;
        ASSERT_TRUE(run(sim));
        EXPECT_EQ(sim.waitForExit(), 1);
        EXPECT_TRUE(sim.output().contains("not a socket")) << sim.output().constData();
    }
    // Checked after the process has ended, so a late write or removal by it would be noticed.
    EXPECT_EQ(readTestFile(control), "precious");
    ASSERT_TRUE(QFile::remove(control));
    ASSERT_TRUE(QDir().mkdir(control));
    {
        TestProcess sim;
        ASSERT_TRUE(run(sim));
        EXPECT_EQ(sim.waitForExit(), 1);
    }
    EXPECT_TRUE(QFileInfo(control).isDir());
    ASSERT_TRUE(QDir().rmdir(control));

    // A live socket: the first simulator keeps it; a second one does not take it over.
    TestProcess first;
    // Declared outside the block below because it has to stay alive while the second one tries the
    // same path.
    ASSERT_TRUE(run(first));
    // Only from here on is somebody listening. Started earlier, the second simulator might find no
    // socket at all and take the path.
    ASSERT_TRUE(first.waitForOutput("ready")) << first.output().constData();
    {
        TestProcess second;
        ASSERT_TRUE(run(second, otherState));
        EXPECT_EQ(second.waitForExit(), 1);
        EXPECT_TRUE(second.output().contains("another program listens there")) << second.output().constData();
    }
    // Used as a mere sign of life: the fault was never switched on, so this changes nothing but
    // needs an answer from the first simulator.
    EXPECT_TRUE(SimControlClient(control).ok(QStringLiteral("fault 127.0.0.2 silent off")));

    // Left behind by a simulator killed outright: a stale socket, replaced.
    first.signal(SIGKILL);
    first.waitForExit();
    // Without the leftover file the rest would only test an ordinary start.
    ASSERT_TRUE(QFileInfo(control).exists());
    TestProcess again;
    ASSERT_TRUE(run(again));
    ASSERT_TRUE(again.waitForOutput("ready")) << again.output().constData();
    EXPECT_TRUE(SimControlClient(control).ok(QStringLiteral("fault 127.0.0.2 silent off")));
}

TEST(ApplianceSimProgram, ControlSocketChangesTheAppliances)
{
    if (!loopbackAliasesUsable(2, 3))
        GTEST_SKIP() << "loopback aliases not usable here";
    TempRoot root;
    const QString state = root.path() + QStringLiteral("/state.json");
    const QString control = root.socketPath(QStringLiteral("control.sock"));
    ASSERT_TRUE(writeTestFile(state, R"({"appliances": [{"address": "127.0.0.2",
        "usbPorts": [{"port": "USB1", "device": "Disk", "location": "H1M0", "class": 8}]}]})"));
    TestProcess sim;
    ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM),
                          {QStringLiteral("--state"), state, QStringLiteral("--control"), control}));
    ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
    const SimControlClient sc(control);
    struct Case {
        const char* line;
        const char* answer;
    };
    // The cases run in this order against one simulator and build on each other. The first puts
    // USB2 in front of USB1, which is why the second finds the name taken and why positions 0 to 2
    // are allowed with two ports present: 2 would append. The accepted holder and status are
    // checked on the wire below, so the refused commands after them must leave both alone.
    const Case cases[] = {
        {R"(plug 127.0.0.2 0 {"port": "USB2", "device": "Printer", "location": "H2M0", "class": 7})", "ok"},
        {R"(plug 127.0.0.2 0 {"port": "USB2", "device": "Printer"})", "error: port \"USB2\" exists"},
        {R"(plug 127.0.0.2 9 {"port": "USB3"})", "error: position 9 is not within 0..2"},
        {R"(plug 127.0.0.2 0 [1])", "error: the port is not a JSON object"},
        {"holder 127.0.0.2 USB1 127.0.0.50", "ok"},
        {"holder 127.0.0.2 USB1 nobody", "error: holder nobody is not a dotted address or 0"},
        {"unplug 127.0.0.2 USB9", "error: no port \"USB9\""},
        {"fault 127.0.0.2 refuse on EXEC SCANNER CONNECT", "ok"},
        {"fault 127.0.0.2 silent maybe", "error: expected on or off"},
        {"status 127.0.0.2 0x200", "ok"},
        {"status 127.0.0.9 0", "error: no appliance at 127.0.0.9"},
        {"reboot 127.0.0.2", "error: unknown command or wrong arguments"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sc.send(QString::fromUtf8(c.line)), QString::fromUtf8(c.answer)) << c.line;

    // The changes show on the wire: the printer listed first, the disk held elsewhere.
    RawClient client;
    client.send(loopbackAddress(2), 19540, request(1, 1, "GET USB_DEVICE_LIST", 0, 422, 422));
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    // Drops the 8-byte header; what is left begins with the number of ports.
    const QByteArray list = reply->first.mid(8);
    ASSERT_GT(list.size(), 1);
    EXPECT_EQ(list[0], 2);
    // Directly behind the count, because the port was plugged in at position 0.
    EXPECT_TRUE(list.mid(1).startsWith(QByteArray("USB2\0Printer\0", 13)));
    // The holder follows the device name: 7f 00 00 32 is 127.0.0.50. The later attempt with
    // "nobody" has not disturbed it.
    EXPECT_TRUE(list.contains(QByteArray("USB1\0Disk\0\x7f\x00\x00\x32", 14)));

    EXPECT_EQ(sc.send("fault 127.0.0.2 silent on"), "ok");
    client.send(loopbackAddress(2), 19540, request(4, 0x1234, {}, 0, 0, 0));
    // Waits out the full 300 ms. The same request is then repeated with the fault off, which shows
    // that the silence came from the fault and not from a dead simulator.
    EXPECT_FALSE(client.receive());
    EXPECT_EQ(sc.send("fault 127.0.0.2 silent off"), "ok");
    client.send(loopbackAddress(2), 19540, request(4, 0x1234, {}, 0, 0, 0));
    reply = client.receive();
    ASSERT_TRUE(reply);
    // Set by the status command above. 0x200 goes out as 02 00, so this also fixes the order of
    // the two bytes.
    EXPECT_EQ(reply->first.mid(82, 2), be16(0x200));
    // Control commands are reported in the program's output together with their answers, refused
    // ones included.
    EXPECT_TRUE(sim.waitForOutput("control: unplug 127.0.0.2 USB9: error: no port"));
}

TEST(ApplianceSimProgram, SharesAreFoldersAndDisksCanBePutBack)
{
    if (!loopbackAliasesUsable(2, 3))
        GTEST_SKIP() << "loopback aliases not usable here";
    TempRoot root;
    const QString state = root.path() + QStringLiteral("/state.json");
    const QString control = root.socketPath(QStringLiteral("control.sock"));
    const QString shares = root.path() + QStringLiteral("/shares");
    // One disk with two volumes, the second with status 0, to see that such a volume gets its
    // folder as well.
    ASSERT_TRUE(writeTestFile(state, R"({"appliances": [{"address": "127.0.0.2", "hostName": "NAS-2",
        "storage": [{"port": "USB1", "serial": "S1", "vid": 1, "pid": 2,
                     "volumes": [{"label": "Data", "share": "data", "total": 100, "used": 10},
                                 {"label": "Off", "share": "off", "total": 50, "used": 0, "status": 0}]}]}]})"));
    TestProcess sim;
    ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state, QStringLiteral("--control"),
                                                          control, QStringLiteral("--shares"), shares}));
    ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
    // The path is made of the shares folder, the appliance's host name and the share name.
    EXPECT_TRUE(QFileInfo(shares + "/NAS-2/data").isDir());
    EXPECT_TRUE(QFileInfo(shares + "/NAS-2/off").isDir());

    const SimControlClient sc(control);
    // The same disk is used in three of the cases, so only the first can succeed.
    const QString disk = R"({"port": "USB2", "serial": "S2", "volumes": [{"label": "B", "share": "back", "total": 9}]})";
    // Order matters here too. The first case puts USB2 behind USB1; the second then has a valid
    // position but an occupied port. The third has both faults and must name the position, so that
    // check comes before the one on the port. A share becomes a folder, and ".." would lead out of
    // the host's folder, so it is refused.
    struct Case {
        QString line;
        const char* answer;
    } cases[] = {
        {"disk 127.0.0.2 1 " + disk, "ok"},
        {"disk 127.0.0.2 0 " + disk, "error: port \"USB2\" holds a disk"},
        {"disk 127.0.0.2 5 " + disk, "error: position 5 is not within 0..2"},
        {R"(disk 127.0.0.2 0 {"port": "USB3", "volumes": [{"share": ".."}]})",
         "error: a volume needs a share name that is one path component and sizes in 0..2^32-1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sc.send(c.line), QString::fromUtf8(c.answer)) << c.line.toStdString();

    RawClient client;
    // Asks for up to 1024 bytes in one packet on port 19541, where the other list request here
    // asks for 422 on 19540.
    client.send(loopbackAddress(2), 19541, request(1, 1, "GET STORAGE_LIST", 0, 1024, 1024));
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    const QByteArray list = reply->first.mid(8);
    ASSERT_GT(list.size(), 1);
    // The disk from the state file and the one added; the three refused commands added none.
    EXPECT_EQ(list[0], 2);
    // Port and serial number, each closed by a zero: 5 + 3 = 8 bytes.
    EXPECT_TRUE(list.contains(QByteArray("USB2\0S2\0", 8)));
}

TEST(ApplianceSimProgram, SharesNeedFolderNames)
{
    TempRoot root;
    const QString state = root.path() + QStringLiteral("/state.json");
    // The host name is part of the share's path, and ".." would step back out of the shares
    // folder.
    ASSERT_TRUE(writeTestFile(state, R"({"appliances": [{"address": "127.0.0.2", "hostName": "..",
        "storage": [{"port": "USB1", "volumes": [{"share": "data"}]}]}]})"));
    TestProcess sim;
    ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state, QStringLiteral("--shares"),
                                                          root.path() + QStringLiteral("/shares")}));
    // Unlike the control socket failures, which end with 1, this refusal ends with 2. The program
    // is to stop by itself, so there is no wait for "ready".
    EXPECT_EQ(sim.waitForExit(), 2);
    EXPECT_TRUE(sim.output().contains("is not a folder name")) << sim.output().constData();
    EXPECT_FALSE(QFileInfo::exists(root.path() + QStringLiteral("/shares/data")));
}
