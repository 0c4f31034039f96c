// End to end: the keep-alive engine and the liveness responder against the simulated appliances.
#include "Clock.h"
#include "Loopback.h"
#include "QNAliveCheckProtocol.h"
#include "QNKRNXLibrary.h"
#include "QNKeepAlive.h"
#include "QNUsbPortInfo.h"
#include "TempRoot.h"
#include "TestBytes.h"
#include "TestProcess.h"
#include "UdpTestPeer.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

const uint8_t kMac[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x02};

QNUsbPortInfo portNamed(const char* name)
{
    QNUsbPortInfo p;
    p.setPortName(QString::fromLatin1(name));
    return p;
}

struct Heard {
    int64_t atMs = 0; // monotonic
    QString ports;
};

// The keep-alive lines of the simulator's log from 127.0.0.1 to appliance.
QList<Heard> keepAlivesHeard(const QByteArray& log, const QString& appliance)
{
    QList<Heard> heard;
    const QRegularExpression re(
        QStringLiteral("^%1: keep-alive from 127\\.0\\.0\\.1:\\d+ ports (\\S+) at (\\d+) ms$")
            .arg(QRegularExpression::escape(appliance)),
        QRegularExpression::MultilineOption);
    for (auto it = re.globalMatch(QString::fromUtf8(log)); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        heard.append({m.captured(2).toLongLong(), m.captured(1)});
    }
    return heard;
}

class SimulatorSideChannels : public TempRootTest
{
protected:
    void SetUp() override
    {
        QString problem;
        if (!loopbackAliasesUsable(2, 3, &problem))
            GTEST_SKIP() << problem.toStdString();
        statePath = tempRoot.path() + QStringLiteral("/state.json");
        ASSERT_TRUE(writeTestFile(statePath, R"({"appliances": [
            {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02",
             "usbPorts": [
               {"port": "USB1", "device": "Laser Printer", "vid": 1208, "pid": 4660, "location": "H1M0", "class": 7},
               {"port": "USB2", "device": "Disk", "vid": 2385, "pid": 5734, "location": "H2M0", "class": 8}]},
            {"address": "127.0.0.3"}]})"));
    }

    bool startSim(const QStringList& extra = {})
    {
        // No driver, whatever the environment says: these tests are about the side channels.
        return sim.start(QStringLiteral(APPLIANCE_SIM),
                         QStringList{QStringLiteral("--state"), statePath, QStringLiteral("--no-driver")} + extra)
            && sim.waitForOutput(QStringLiteral("ready"));
    }

    QString statePath;
    TestProcess sim;
};

} // namespace

// The ports connected through the facade, kept alive by the engine on its own (time-scaled)
// thread: the appliance hears them every eight ticks.
TEST_F(SimulatorSideChannels, ApplianceLogsKeepAlivesOfTheConnectedPorts)
{
    ASSERT_TRUE(startSim()) << sim.output().constData();
    const uint32_t appliance = loopbackAddress(2);
    ZTLConfig config;
    config.tickMs = 20;
    QNKRNXLibrary facade(config);
    ASSERT_TRUE(facade.socketOpen());
    // As the control center sets it: replies are told from discovery answers by it.
    facade.setSearchRuleCookie(38150);
    for (const char* port : {"USB1", "USB2"})
        ASSERT_TRUE(facade.connectUsbPort(appliance, kMac, portNamed(port), 0)) << sim.output().constData();
    QNKeepAlive engine;
    const int64_t added = Clock::system().monotonicMs();
    engine.addQKAJob(appliance, QStringLiteral("USB1"));
    engine.addQKAJob(appliance, QStringLiteral("USB2"));

    const int64_t tick = Clock::scaled(QNKeepAlive::kTickMs);
    ASSERT_TRUE(sim.waitUntil([&] { return keepAlivesHeard(sim.output(), QStringLiteral("127.0.0.2")).size() >= 2; },
                              int(10 * tick + 10000)))
        << sim.output().constData();
    engine.stop();

    const QList<Heard> heard = keepAlivesHeard(sim.output(), QStringLiteral("127.0.0.2"));
    // A pass may fall between the two additions, so the first may name USB1 alone.
    EXPECT_TRUE(heard[0].ports == QStringLiteral("USB1,USB2") || heard[0].ports == QStringLiteral("USB1"))
        << heard[0].ports.toStdString();
    EXPECT_EQ(heard[1].ports, QStringLiteral("USB1,USB2"));
    // Scheduling slack on a loaded machine (sanitizers, parallel tests).
    const int64_t slack = 400 + tick / 2;
    EXPECT_LE(heard[0].atMs - added, tick + slack);
    EXPECT_GE(heard[1].atMs - heard[0].atMs, 7 * tick);
    EXPECT_LE(heard[1].atMs - heard[0].atMs, 8 * tick + slack);
    EXPECT_FALSE(sim.output().contains("rejected")) << sim.output().constData();
    EXPECT_FALSE(sim.output().contains("127.0.0.3: keep-alive")) << sim.output().constData();
}

// Every appliance probes the computers it was given; only a real responder answers.
TEST_F(SimulatorSideChannels, AppliancesProbeTheLivenessResponder)
{
    QNAliveCheckProtocol responder(loopbackAddress(1), 0);
    ASSERT_TRUE(responder.isListening());
    UdpTestPeer silent(loopbackAddress(1));
    ASSERT_TRUE(silent.isOpen());
    const QString answering = QStringLiteral("127.0.0.1:%1").arg(responder.port());
    const QString quiet = QStringLiteral("127.0.0.1:%1").arg(silent.port());
    ASSERT_TRUE(startSim({QStringLiteral("--probe"), answering, QStringLiteral("--probe"), quiet,
                          QStringLiteral("--probe-every"), QStringLiteral("1")}))
        << sim.output().constData();

    for (const char* appliance : {"127.0.0.2", "127.0.0.3"}) {
        SCOPED_TRACE(appliance);
        EXPECT_TRUE(sim.waitForOutput(QStringLiteral("%1: liveness probe to %2 answered").arg(QLatin1String(appliance), answering)));
        EXPECT_TRUE(sim.waitForOutput(QStringLiteral("%1: liveness probe to %2 unanswered").arg(QLatin1String(appliance), quiet)));
    }
    const std::optional<QByteArray> probe = silent.receive(5000);
    ASSERT_TRUE(probe);
    EXPECT_EQ(*probe, bytes({0x00, 0x04, 0x42, 0x53}));
    // Probing goes on at the given interval.
    const QByteArray again = QStringLiteral("127.0.0.2: liveness probe to %1 answered").arg(answering).toUtf8();
    EXPECT_TRUE(sim.waitUntil([&] { return sim.output().count(again) >= 2; }, 15000)) << sim.output().constData();
}

TEST(SimulatorOptions, BadProbeTargetsAreRefused)
{
    TempRoot root;
    const QString state = root.path() + QStringLiteral("/state.json");
    ASSERT_TRUE(writeTestFile(state, R"({"appliances": [{"address": "127.0.0.2"}]})"));
    for (const char* target :
         {"127.0.0", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:1:2", "host.example", "192.168.1.10"}) {
        SCOPED_TRACE(target);
        TestProcess sim;
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM),
                              {QStringLiteral("--state"), state, QStringLiteral("--probe"), QLatin1String(target)}));
        EXPECT_EQ(sim.waitForExit(), 2);
        EXPECT_TRUE(sim.output().contains("not ADDR or ADDR:PORT")) << sim.output().constData();
    }
}
