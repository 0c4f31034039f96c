// End to end: a connect through the device-server facade, served by the simulated appliance,
// attaches the interface on the simulated driver, where the driver client finds its record.
#include "DriverPortKey.h"
#include "Loopback.h"
#include "QNKRNXLibrary.h"
#include "QNUserAPI.h"
#include "QNUsbPortInfo.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

const uint8_t kMac[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x02};

QNUsbPortInfo portNamed(const char* name)
{
    QNUsbPortInfo p;
    p.setPortName(QString::fromLatin1(name));
    return p;
}

class SimulatorWithDriver : public TempRootTest
{
protected:
    void SetUp() override
    {
        QString problem;
        if (!loopbackAliasesUsable(2, 2, &problem))
            GTEST_SKIP() << problem.toStdString();
        // Read by the driver client here and by the simulated appliance.
        socketPath = tempRoot.socketPath(QStringLiteral("krnx.sock"));
        tempRoot.setEnv("OMBREL_DRIVER_SOCKET", socketPath);
        sim.setEnv(QStringLiteral("OMBREL_DRIVER_SOCKET"), socketPath);
        ASSERT_TRUE(driver.start(QStringLiteral(DRIVER_SIM), {QStringLiteral("--socket"), socketPath,
                                                              QStringLiteral("--version"), QStringLiteral("3.0-sim")}));
        ASSERT_TRUE(driver.waitForOutput(QStringLiteral("listening on"))) << driver.output().constData();

        const QString state = tempRoot.path() + QStringLiteral("/state.json");
        ASSERT_TRUE(writeTestFile(state, R"({"appliances": [
            {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02",
             "usbPorts": [
               {"port": "USB1", "device": "Laser Printer", "vid": 1208, "pid": 4660, "location": "H1M0", "class": 7},
               {"port": "USB2", "device": "Scanner", "vid": 1208, "pid": 4661, "location": "H2M0", "class": 255}]}]})"));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state}));
        ASSERT_TRUE(sim.waitForOutput(QStringLiteral("ready"))) << sim.output().constData();
        EXPECT_TRUE(sim.waitForOutput(QStringLiteral("driver at ") + socketPath));

        ZTLConfig config;
        config.tickMs = 20;
        facade = std::make_unique<QNKRNXLibrary>(config);
        ASSERT_TRUE(facade->socketOpen());
        // As the control center sets it: replies are told from discovery answers by it.
        facade->setSearchRuleCookie(38150);
    }

    QString socketPath;
    TestProcess driver;
    TestProcess sim;
    std::unique_ptr<QNKRNXLibrary> facade;
};

} // namespace

TEST_F(SimulatorWithDriver, ConnectShowsUpAsDriverRecordUntilDisconnect)
{
    const uint32_t appliance = loopbackAddress(2);
    const QNUsbPortInfo usb1 = portNamed("USB1");
    const DriverPortKey key = DriverPortKey::make(appliance, "H1M0");
    const DriverPortKey otherKey = DriverPortKey::make(appliance, "H2M0");
    QNUserAPI api;
    ASSERT_TRUE(api.StartUserClient());
    EXPECT_EQ(api.GetDriverVersion(), QStringLiteral("3.0-sim"));
    EXPECT_EQ(api.GetDeviceConnectInfo(key), QNUserAPI::kConnectNone);

    ASSERT_TRUE(facade->connectUsbPort(appliance, kMac, usb1, 0));
    // The appliance attaches before it answers, so the record is there once connect returns.
    EXPECT_EQ(api.GetDeviceConnectInfo(key), QNUserAPI::kConnectConnected);
    EXPECT_NE(api.GetDeviceAddress(key), QNUserAPI::kNoAddress);
    EXPECT_EQ(api.GetDeviceConnectInfo(otherKey), QNUserAPI::kConnectNone);
    EXPECT_TRUE(sim.waitForOutput(
        QStringLiteral("127.0.0.2: driver attach port \"USB1\" location \"H1M0\" for 127.0.0.1: address")));
    EXPECT_TRUE(driver.waitForOutput(QStringLiteral("attach 127.0.0.2 H1M0")));

    ASSERT_TRUE(facade->disconnectUsbPort(appliance, kMac, usb1, 0));
    EXPECT_EQ(api.GetDeviceConnectInfo(key), QNUserAPI::kConnectNone);
    EXPECT_EQ(api.GetDeviceAddress(key), QNUserAPI::kNoAddress);
    EXPECT_TRUE(sim.waitForOutput(QStringLiteral("driver detach port \"USB1\" location \"H1M0\" for 127.0.0.1: done")));
    EXPECT_TRUE(api.StopUserClient());

    // With its driver gone no device could appear here, so the appliance refuses the port.
    driver.stop();
    EXPECT_FALSE(facade->connectUsbPort(appliance, kMac, usb1, 0));
    EXPECT_TRUE(sim.waitForOutput(QStringLiteral("EXEC SCANNER CONNECT node 127.0.0.1 port \"USB1\" option 0: NG (attach failed)")));
    EXPECT_EQ(facade->getDeviceStatus(appliance, usb1), 0u);
}
