/*
 * Runs the driver simulator as a separate process and checks it from the two sides that talk to
 * it. DriverSimClient plays the appliance and attaches or detaches an interface, while QNUserAPI
 * plays the control center and asks for its state. A JsonUsbRegistry reads the file that the
 * driver writes, so an address given out at attach can be followed to a printer URI. The driver
 * must be listening before either side connects, and stopping it must make a new client fail.
 */
#include "QNUserAPI.h"

#include <QFile>
#include <gtest/gtest.h>

#include "DriverSimClient.h"
#include "PrinterDriver.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "Unmount.h"
#include "UsbRegistry.h"

namespace {

constexpr uint32_t kAppliance = 0x7F000002; // 127.0.0.2

class DriverProgramTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        socketPath = tempRoot.socketPath(QStringLiteral("krnx.sock"));
        // The control center's client is given no path in the test, so it comes through the
        // environment. The driver gets the same path as an argument.
        tempRoot.setEnv("OMBREL_DRIVER_SOCKET", socketPath);
    }
    QString socketPath;
};

} // namespace

// The driver program as the simulated appliance and the control center meet it.
TEST_F(DriverProgramTest, KeepsRecordsOfAttachedInterfaces)
{
    const QString registryPath = tempRoot.path() + QStringLiteral("/usb-registry.json");
    const QString devicesPath = tempRoot.path() + QStringLiteral("/devices.json");
    ASSERT_TRUE(writeTestFile(devicesPath, R"({ "H1.2": { "manufacturer": "Acme Corp", "serial": "X1",
        "interfaces": [ { "number": 0, "class": 7, "endpoints": 2,
                          "deviceId": "MFG:Acme;MDL:Laser 5;" } ] } })"));
    TestProcess driver;
    ASSERT_TRUE(driver.start(QStringLiteral(DRIVER_SIM),
                             { QStringLiteral("--socket"), socketPath, QStringLiteral("--version"),
                               QStringLiteral("3.0-sim"), QStringLiteral("--registry"), registryPath,
                               QStringLiteral("--devices"), devicesPath }));
    // Starting the process does not mean that its socket exists yet. Without this wait, loading
    // the registry and connecting would race with the driver's startup.
    ASSERT_TRUE(driver.waitForOutput(QStringLiteral("listening on")));
    // One registry for the whole test: it follows the driver's rewrites of the file.
    JsonUsbRegistry registry;
    ASSERT_TRUE(registry.loadFile(registryPath));

    QNUserAPI api;
    ASSERT_TRUE(api.StartUserClient());
    EXPECT_EQ(api.GetDriverVersion(), QStringLiteral("3.0-sim"));
    const DriverPortKey key = DriverPortKey::make(kAppliance, "H1.2");
    EXPECT_EQ(api.GetDeviceConnectInfo(key), QNUserAPI::kConnectNone);

    const int address = DriverSimClient::attach(kAppliance, "H1.2", 0, socketPath);
    // The later checks use this value as a 16-bit device address, so a zero or negative result
    // ends the test here.
    ASSERT_GT(address, 0);
    EXPECT_TRUE(driver.waitForOutput(QStringLiteral("attach 127.0.0.2 H1.2")));
    EXPECT_EQ(api.GetDeviceConnectInfo(key), QNUserAPI::kConnectConnected);
    EXPECT_EQ(api.GetDeviceAddress(key), uint32_t(address));
    // The attached printer is in the driver's USB registry, on its virtual bus.
    EXPECT_EQ(PrinterDriver::getPrinterDriverURIByAddr(uint16_t(address), registry),
              QStringLiteral("usb://Acme/Laser%205?serial=X1"));
    EXPECT_FALSE(Unmount::isUsingDeviceByAddr(uint16_t(address), registry));

    // The address is kept after the detach and looked up again in the same registry object. An
    // empty URI shows that the record has gone, not just the connection.
    ASSERT_TRUE(DriverSimClient::detach(kAppliance, "H1.2", socketPath));
    EXPECT_EQ(PrinterDriver::getPrinterDriverURIByAddr(uint16_t(address), registry), QString());
    EXPECT_EQ(api.GetDeviceConnectInfo(key), QNUserAPI::kConnectNone);
    EXPECT_EQ(api.GetDeviceAddress(key), QNUserAPI::kNoAddress);
    EXPECT_TRUE(api.StopUserClient());

    driver.stop();
    EXPECT_FALSE(QFile::exists(socketPath));
    QNUserAPI after;
    EXPECT_FALSE(after.StartUserClient());
}
