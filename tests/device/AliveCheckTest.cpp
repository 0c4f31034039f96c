/*
 * Exercises the UDP probe responder over loopback, first with raw datagrams from a test peer and
 * then through the simulated appliance's prober, which also keeps records and log lines. The first
 * responder in each test binds port 0 and the real number is read back from port(), so no fixed
 * port has to be free. The last test takes that number for a second responder to provoke a failed
 * bind.
 */
#include "Loopback.h"
#include "QNAliveCheckProtocol.h"
#include "SimLivenessProber.h"
#include "TestBytes.h"
#include "UdpTestPeer.h"

#include <gtest/gtest.h>

namespace {

const QByteArray kProbe = bytes({0x00, 0x04, 0x42, 0x53});

} // namespace

TEST(AliveCheckTest, EchoesOnlyWellFormedProbes)
{
    QNAliveCheckProtocol responder(loopbackAddress(1), 0);
    ASSERT_TRUE(responder.isListening());
    UdpTestPeer appliance(loopbackAddress(1));
    ASSERT_TRUE(appliance.isOpen());

    struct Case {
        const char* name;
        QByteArray sent;
        QByteArray answer; // empty: none
    };
    const Case cases[] = {
        {"probe", kProbe, kProbe},
        {"longer datagram starting with the probe", kProbe + bytes({0x7f}), kProbe},
        {"wrong last byte", bytes({0x00, 0x04, 0x42, 0x54}), {}},
        {"three bytes", kProbe.left(3), {}},
        {"empty", {}, {}},
        {"probe later in the datagram", bytes({0x01}) + kProbe, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The responder handles datagrams in order and loopback keeps that order, so once the
        // echo of a following probe is back, any answer to the case has arrived before it.
        ASSERT_TRUE(appliance.sendTo(loopbackAddress(1), responder.port(), c.sent));
        // Without this second probe, a case that expects silence could be proved only by waiting
        // out a timeout.
        ASSERT_TRUE(appliance.sendTo(loopbackAddress(1), responder.port(), kProbe));
        if (!c.answer.isEmpty()) {
            EXPECT_EQ(appliance.receive(5000), c.answer);
        }
        EXPECT_EQ(appliance.receive(5000), kProbe);
        // Zero wait is enough here, and it catches a datagram answered twice.
        EXPECT_EQ(appliance.receive(0), std::nullopt);
    }
}

TEST(AliveCheckTest, SimulatedApplianceProbesTheComputer)
{
    if (!loopbackAliasesUsable(2, 2))
        GTEST_SKIP() << "127.0.0.2 cannot be bound";
    QNAliveCheckProtocol responder(loopbackAddress(1), 0);
    ASSERT_TRUE(responder.isListening());
    QStringList log;
    SimLivenessProber prober([&log](const QString& line) { log.append(line); });
    QString error;
    ASSERT_TRUE(prober.open(loopbackAddress(2), &error)) << error.toStdString();

    EXPECT_TRUE(prober.probe(loopbackAddress(1), responder.port()));
    // A longer probe is answered with the four probe bytes only.
    EXPECT_TRUE(prober.probe(loopbackAddress(1), responder.port(), 5000, kProbe + bytes({0x00})));

    // Once stopped, the computer no longer answers.
    responder.killALCListenerThread();
    EXPECT_FALSE(responder.isListening());
    // Silence is the expected result, so the whole limit is spent; hence 200 instead of the 5000
    // used above.
    EXPECT_FALSE(prober.probe(loopbackAddress(1), responder.port(), 200));

    const auto records = prober.records();
    // The unanswered probe is recorded and logged too, with an empty reply.
    ASSERT_EQ(records.size(), 3);
    EXPECT_TRUE(records[0].answered);
    EXPECT_EQ(records[1].reply, kProbe);
    EXPECT_FALSE(records[2].answered);
    EXPECT_TRUE(records[2].reply.isEmpty());
    ASSERT_EQ(log.size(), 3);
    EXPECT_EQ(log[0], QStringLiteral("liveness probe to 127.0.0.1:%1 answered").arg(responder.port()));
    EXPECT_EQ(log[2], QStringLiteral("liveness probe to 127.0.0.1:%1 unanswered").arg(responder.port()));
}

TEST(AliveCheckTest, StaysSilentWithoutItsPort)
{
    QNAliveCheckProtocol first(loopbackAddress(1), 0);
    ASSERT_TRUE(first.isListening());
    QNAliveCheckProtocol second(loopbackAddress(1), first.port());
    EXPECT_FALSE(second.isListening());
    // A failed bind reports port 0, not the number asked for.
    EXPECT_EQ(second.port(), 0);
}
