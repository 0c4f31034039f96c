/*
 * Checks the keep-alive engine against the simulated receiver over loopback, from the bytes of one
 * datagram up to the sender thread's timing. Most timing is made exact by running passes by hand,
 * or by moving a fake clock one tick at a time, and by sending a marker after each pass. Trace
 * then turns the received records into text that shows after which pass a datagram came. The last
 * test feeds the receiver broken datagrams and checks the reason logged for each.
 */
#include "FakeClock.h"
#include "WaitUntil.h"
#include "Loopback.h"
#include "QNKeepAlive.h"
#include "SimKeepAliveReceiver.h"
#include "TestBytes.h"
#include "UdpTestPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// What a receiver has seen, as "port,port|port|...". A marker datagram sent after each pass
// names the pass, so everything the engine sent before it has been received too: loopback keeps
// the order of datagrams to one socket.
class Trace
{
public:
    explicit Trace(uint32_t address, uint16_t port = 0) : m_address(address)
    {
        QString error;
        m_ok = m_receiver.start(address, port, &error);
        // A fatal gtest assertion cannot be used in a constructor, so a failed start is reported
        // here and the test must still check ok before going on.
        EXPECT_TRUE(m_ok) << error.toStdString();
    }
    bool ok() const { return m_ok; }
    uint16_t port() const { return m_receiver.port(); }

    void mark(int pass)
    {
        // A new engine for each marker sends on its first pass. One kept between calls would stay
        // silent until its eighth pass after that.
        QNKeepAlive sender(m_receiver.port(), false);
        sender.addQKAJob(m_address, QStringLiteral("#%1").arg(pass));
        sender.runOnePass();
        // The marker has to be the last record, so mark returns once the receiver has taken in
        // what was sent to it earlier. A timeout leaves mark, but not the calling test.
        ASSERT_TRUE(waitUntil([&] {
            const auto records = m_receiver.records();
            return !records.isEmpty() && records.last().ports == QStringList{QStringLiteral("#%1").arg(pass)};
        })) << "marker " << pass;
    }

    // The port lists that were not markers, each prefixed with the last marker before it.
    QStringList sends() const
    {
        QStringList out;
        // The marker follows its pass, so a datagram carries the number of the pass before its
        // own: one sent in pass 1 is listed under #0, one sent in pass 9 under #8.
        QString lastMark = QStringLiteral("#0");
        for (const auto& r : m_receiver.records()) {
            if (r.ports.size() == 1 && r.ports[0].startsWith(QLatin1Char('#')))
                lastMark = r.ports[0];
            else
                out.append(lastMark + QLatin1Char(':') + r.ports.join(QLatin1Char(',')));
        }
        return out;
    }
    int rejected() const { return m_receiver.rejectedCount(); }

private:
    SimKeepAliveReceiver m_receiver;
    uint32_t m_address;
    bool m_ok = false;
};

} // namespace

// The length field counts the whole datagram, itself included: 2 bytes of length, 2 of mark, 5 for
// "H1.2" with its NUL and 1 final NUL make 10, or 0x0a. Adding "H1.10" takes 6 more, giving 0x10.
// Empty names are skipped, and a list with nothing else gives no packet. The oversized list has
// 700 names of 101 bytes with their NULs, or 70700 bytes, above the limit of 65535.
TEST(KeepAliveTest, DatagramLayout)
{
    struct Case {
        QStringList ports;
        QByteArray expected;
    };
    const Case cases[] = {
        {{QStringLiteral("H1.2")}, bytes({0x00, 0x0a, 'K', 'A', 'H', '1', '.', '2', 0, 0})},
        {{QStringLiteral("H1.2"), QStringLiteral("H1.10")},
         bytes({0x00, 0x10, 'K', 'A', 'H', '1', '.', '2', 0, 'H', '1', '.', '1', '0', 0, 0})},
        {{}, {}},
        {{QString()}, {}},
        {{QString(), QStringLiteral("H1.2")}, bytes({0x00, 0x0a, 'K', 'A', 'H', '1', '.', '2', 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ports.join(QLatin1Char(',')).toStdString());
        const QByteArray packet = QNKeepAlive::keepAlivePacket(c.ports);
        EXPECT_EQ(packet, c.expected);
        if (!packet.isEmpty()) {
            QStringList parsed;
            EXPECT_TRUE(SimKeepAliveReceiver::parseKeepAlive(packet, &parsed));
            // The filter drops the empty names, which were never put into the packet and so cannot
            // come back from parsing.
            EXPECT_EQ(parsed, c.ports.filter(QStringLiteral("H")));
        }
    }
    // A length that does not fit the 16-bit field is never sent.
    EXPECT_TRUE(QNKeepAlive::keepAlivePacket(QStringList(700, QString(100, QLatin1Char('x')))).isEmpty());
}

TEST(KeepAliveTest, JobsKeepEachPortOnceAndGoWithTheirLastPort)
{
    QNKeepAlive engine(0, false);
    const uint32_t a = loopbackAddress(1), b = loopbackAddress(2);
    engine.addQKAJob(a, QStringLiteral("H1.1"));
    engine.addQKAJob(a, QStringLiteral("H1.2"));
    engine.addQKAJob(a, QStringLiteral("H1.1"));
    engine.addQKAJob(b, QStringLiteral("H2.1"));
    // Neither removal matches anything: the first names a port that the job does not hold, the
    // second an appliance without a job. Both must leave the list as it was.
    engine.removeQKAJob(b, QStringLiteral("H9.9"));
    engine.removeQKAJob(loopbackAddress(3), QStringLiteral("H1.1"));
    using Jobs = QList<QPair<uint32_t, QStringList>>;
    EXPECT_EQ(engine.jobs(), (Jobs{{a, {QStringLiteral("H1.1"), QStringLiteral("H1.2")}}, {b, {QStringLiteral("H2.1")}}}));

    // H1.1 was added twice, yet one removal is enough, because ports are not counted.
    engine.removeQKAJob(a, QStringLiteral("H1.1"));
    engine.removeQKAJob(b, QStringLiteral("H2.1"));
    EXPECT_EQ(engine.jobs(), (Jobs{{a, {QStringLiteral("H1.2")}}}));
    engine.removeQKAJob(a, QStringLiteral("H1.2"));
    EXPECT_TRUE(engine.jobs().isEmpty());
}

TEST(KeepAliveTest, EachApplianceIsServedEveryEighthPassFromItsOwnStart)
{
    if (!loopbackAliasesUsable(2, 2))
        GTEST_SKIP() << "127.0.0.2 cannot be bound";
    Trace first(loopbackAddress(1));
    ASSERT_TRUE(first.ok());
    // The engine sends to one port number whatever the appliance, so the second receiver must bind
    // the same port on its own address.
    Trace second(loopbackAddress(2), first.port());
    ASSERT_TRUE(second.ok());

    QNKeepAlive engine(first.port(), false);
    engine.addQKAJob(loopbackAddress(1), QStringLiteral("H1.1"));
    // The first job is served in passes 1, 9 and 17, listed as #0, #8 and #16. The second starts
    // in pass 4, so it is served in 4 and 12. Made again before pass 14, it sends at once instead
    // of waiting for pass 20.
    for (int pass = 1; pass <= 20; ++pass) {
        if (pass == 4)
            engine.addQKAJob(loopbackAddress(2), QStringLiteral("H2.1"));
        // A port added later rides along from the next datagram, without moving the cycle.
        if (pass == 5)
            engine.addQKAJob(loopbackAddress(1), QStringLiteral("H1.3"));
        // Emptied and made again: the job starts over with a datagram at the next pass.
        if (pass == 14) {
            engine.removeQKAJob(loopbackAddress(2), QStringLiteral("H2.1"));
            engine.addQKAJob(loopbackAddress(2), QStringLiteral("H2.2"));
        }
        engine.runOnePass();
        // Datagram order holds for a single socket, so each receiver needs a marker of its own.
        first.mark(pass);
        second.mark(pass);
    }
    EXPECT_EQ(first.sends(), (QStringList{"#0:H1.1", "#8:H1.1,H1.3", "#16:H1.1,H1.3"}));
    EXPECT_EQ(second.sends(), (QStringList{"#3:H2.1", "#11:H2.1", "#13:H2.2"}));
    EXPECT_EQ(first.rejected() + second.rejected(), 0);
}

TEST(KeepAliveTest, SenderThreadPassesOncePerTickOfTheClock)
{
    FakeClock clock(1700000000, false);
    // The clock and its scope are declared before the engine, so they are destroyed after it and
    // outlive its thread.
    FakeClock::Scope scope(clock);
    Trace sink(loopbackAddress(1));
    ASSERT_TRUE(sink.ok());

    QNKeepAlive engine(sink.port());
    // The first pass comes at once, with no job yet.
    ASSERT_TRUE(waitUntil([&] { return engine.passes() == 1; }));
    engine.addQKAJob(loopbackAddress(1), QStringLiteral("H1.1"));
    for (int tick = 1; tick <= 9; ++tick) {
        clock.advance(QNKeepAlive::kTickMs);
        // The next tick waits until this pass is done, so that two ticks cannot merge into one
        // pass. The count is one ahead of the tick because of the pass made at startup.
        ASSERT_TRUE(waitUntil([&] { return engine.passes() == tick + 1; }));
        sink.mark(tick);
    }
    // The request is made before the clock moves, so a sender woken by this tick finds it already
    // there.
    engine.requestStop();
    clock.advance(QNKeepAlive::kTickMs);
    engine.stop();
    EXPECT_EQ(sink.sends(), (QStringList{"#0:H1.1", "#8:H1.1"}));
}

TEST(KeepAliveTest, SimulatedApplianceRejectsMalformedDatagrams)
{
    QStringList log;
    std::mutex logMutex;
    SimKeepAliveReceiver receiver([&](const QString& line) {
        std::lock_guard<std::mutex> lock(logMutex);
        log.append(line);
    });
    ASSERT_TRUE(receiver.start(loopbackAddress(1), 0));
    UdpTestPeer computer(loopbackAddress(1));
    ASSERT_TRUE(computer.isOpen());

    const QByteArray good = QNKeepAlive::keepAlivePacket({QStringLiteral("H1.1")});
    // Each broken datagram is made from a good one of 10 bytes and differs in one respect, so that
    // the expected check is the one that fires.
    QByteArray wrongMark = good;
    wrongMark[3] = 'B';
    QByteArray noFinal = good.left(good.size() - 1);
    // The length is corrected to 9 so that the missing NUL is found. The same 9 bytes with the
    // length still at 10 are a separate case. Changing the low byte is enough for such short
    // datagrams.
    noFinal[1] = static_cast<char>(noFinal.size());
    QByteArray trailing = good + QByteArray(1, 'x');
    trailing[1] = static_cast<char>(trailing.size());
    struct Case {
        QByteArray datagram;
        const char* problem;
    };
    const Case cases[] = {
        {good.left(4), "4 bytes, too short"},
        {good.left(good.size() - 1), "length field 10 but 9 bytes"},
        {wrongMark, "no \"KA\" mark"},
        {noFinal, "no final NUL"},
        {trailing, "1 bytes after the final NUL"},
    };
    for (const Case& c : cases)
        ASSERT_TRUE(computer.sendTo(loopbackAddress(1), receiver.port(), c.datagram));
    // The good datagram goes last. Once it is recorded, the five before it have been dealt with,
    // as they came through the same socket.
    ASSERT_TRUE(computer.sendTo(loopbackAddress(1), receiver.port(), good));
    ASSERT_TRUE(receiver.waitForRecords(1, 5000));

    EXPECT_EQ(receiver.rejectedCount(), 5);
    EXPECT_EQ(receiver.records().size(), 1);
    std::lock_guard<std::mutex> lock(logMutex);
    ASSERT_EQ(log.size(), 6);
    const QString from = QStringLiteral("keep-alive from 127.0.0.1:%1 ").arg(computer.port());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(log[i], from + QStringLiteral("rejected: ") + QString::fromUtf8(cases[i].problem));
    EXPECT_EQ(log[5], from + QStringLiteral("ports H1.1"));
}
