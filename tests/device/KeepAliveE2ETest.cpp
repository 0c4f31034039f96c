#include "Clock.h"
#include "Loopback.h"
#include "QNKeepAlive.h"
#include "SimKeepAliveReceiver.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

// An appliance address of its own, so that simulated appliances of other tests running at the
// same time (127.0.0.2 and up) keep their keep-alive port.
constexpr int kApplianceAlias = 29;

} // namespace

// The engine's own thread, on the real (time-scaled) clock, against the appliance's receiver on
// the keep-alive port.
TEST(KeepAliveE2ETest, ApplianceHearsTheHeldPortsEveryEightTicks)
{
    if (!loopbackAliasesUsable(kApplianceAlias, kApplianceAlias))
        GTEST_SKIP() << "the appliance alias cannot be bound";
    const uint32_t appliance = loopbackAddress(kApplianceAlias);
    QStringList log;
    std::mutex logMutex;
    SimKeepAliveReceiver receiver([&](const QString& line) {
        std::lock_guard<std::mutex> lock(logMutex);
        log.append(line);
    });
    QString error;
    ASSERT_TRUE(receiver.start(appliance, SimKeepAliveReceiver::kKeepAlivePort, &error)) << error.toStdString();

    const int64_t tick = Clock::scaled(QNKeepAlive::kTickMs);
    // Scheduling slack on a loaded machine (sanitizers, parallel tests).
    const int64_t slack = 400 + tick / 2;
    QNKeepAlive engine;
    const int64_t added = Clock::system().monotonicMs();
    engine.addQKAJob(appliance, QStringLiteral("H1.1"));
    engine.addQKAJob(appliance, QStringLiteral("H1.2"));

    ASSERT_TRUE(receiver.waitForRecords(1, static_cast<int>(tick + 5000)));
    ASSERT_TRUE(receiver.waitForRecords(2, static_cast<int>(9 * tick + 5000)));
    // A released port is left out of the next datagram; the last one ends the job.
    engine.removeQKAJob(appliance, QStringLiteral("H1.1"));
    ASSERT_TRUE(receiver.waitForRecords(3, static_cast<int>(9 * tick + 5000)));
    engine.removeQKAJob(appliance, QStringLiteral("H1.2"));
    EXPECT_TRUE(engine.jobs().isEmpty());
    engine.stop();

    const auto records = receiver.records();
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[0].ports, (QStringList{"H1.1", "H1.2"}));
    EXPECT_EQ(records[1].ports, (QStringList{"H1.1", "H1.2"}));
    EXPECT_EQ(records[2].ports, (QStringList{"H1.2"}));
    EXPECT_LE(records[0].receivedMs - added, tick + slack);
    for (int i = 1; i < 3; ++i) {
        const int64_t gap = records[i].receivedMs - records[i - 1].receivedMs;
        EXPECT_GE(gap, 7 * tick) << "datagram " << i;
        EXPECT_LE(gap, 8 * tick + slack) << "datagram " << i;
    }
    EXPECT_EQ(receiver.rejectedCount(), 0);
    std::lock_guard<std::mutex> lock(logMutex);
    ASSERT_EQ(log.size(), 3);
    EXPECT_TRUE(log[0].startsWith(QStringLiteral("keep-alive from 127.0.0.1:"))) << log[0].toStdString();
    EXPECT_TRUE(log[2].endsWith(QStringLiteral(" ports H1.2"))) << log[2].toStdString();
}
