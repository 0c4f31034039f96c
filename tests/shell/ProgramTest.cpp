#include "Configuration.h"
#include "PropertyList.h"
#include "ServerObject.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>

namespace {

class ProgramTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        tempRoot.setEnv("QT_QPA_PLATFORM", QStringLiteral("offscreen"));
        tempRoot.setEnv("XDG_RUNTIME_DIR", tempRoot.path());
    }
};

} // namespace

// The program starts, shows its window, and on SIGTERM runs its shutdown: the server list and the
// selected tab are written back to the user's settings.
TEST_F(ProgramTest, RunsAndSavesItsListsAtQuit)
{
    ASSERT_TRUE(Configuration::checkPlists());
    ServerObject box;
    box.setHostName(QStringLiteral("box"));
    box.setMachineType(QStringLiteral("Ombrel"));
    QVariantMap saved = box.description();
    // A key the record does not know disappears once the list has been written back.
    saved.insert(QStringLiteral("Stale Key"), QStringLiteral("x"));
    ASSERT_TRUE(PropertyList::write(Configuration::serversListFilePath(), QVariantList{saved}));
    ASSERT_TRUE(Configuration::updateConfiguration({{"Preselected List ID", "WANBackupList"}}));

    // The simulated driver, so that the driver client starts.
    const QString socket = tempRoot.socketPath(QStringLiteral("driver.sock"));
    tempRoot.setEnv("OMBREL_DRIVER_SOCKET", socket);
    TestProcess driver;
    ASSERT_TRUE(driver.start(QStringLiteral(DRIVER_SIM_PROGRAM), {QStringLiteral("--socket"), socket}));
    ASSERT_TRUE(driver.waitForOutput(QStringLiteral("listening"), 30000)) << driver.output().constData();

    const QString shot = tempRoot.path() + QStringLiteral("/main.png");
    TestProcess program;
    ASSERT_TRUE(program.start(QStringLiteral(CONTROLCENTER_PROGRAM),
                              {QStringLiteral("--screenshot"), shot, QStringLiteral("--screenshot-delay"),
                               QStringLiteral("0")}));
    ASSERT_TRUE(program.waitForOutput(QStringLiteral("Main window saved to"), 30000)) << program.output().constData();
    QImage image(shot);
    EXPECT_FALSE(image.isNull());
    EXPECT_GT(image.width(), 300);

    // A second start hands over to the running one and ends.
    TestProcess second;
    ASSERT_TRUE(second.start(QStringLiteral(CONTROLCENTER_PROGRAM)));
    EXPECT_EQ(second.waitForExit(30000), 0);
    EXPECT_TRUE(program.isRunning());

    program.stop(30000);
    EXPECT_FALSE(program.output().contains("User Client Failed")) << program.output().constData();
    EXPECT_EQ(PropertyList::read(Configuration::serversListFilePath()), QVariant(QVariantList{box.description()}));
    // The tab is the user's own setting; the shared configuration keeps its keys.
    QVariantMap mine;
    ASSERT_TRUE(PropertyList::readDictionary(Configuration::userConfigurationFilePath(), &mine));
    EXPECT_EQ(mine.value("Preselected List ID"), "DeviceList");
    QVariantMap config;
    ASSERT_TRUE(PropertyList::readDictionary(Configuration::configurationFilePath(), &config));
    EXPECT_EQ(config.size(), 10);
}
