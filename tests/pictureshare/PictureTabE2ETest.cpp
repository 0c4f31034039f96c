// End to end: the picture share tab (table, row controls and row actions) over the real job list,
// ZTLLibrary and ombrel-appliance-sim on 127.0.0.2 to .4, offscreen.
#include "Alerts.h"
#include "Bundle.h"
#include "Loopback.h"
#include "PictureSimServer.h"
#include "PictureShareJobController.h"
#include "PictureShareJobModel.h"
#include "PictureShareListCell.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "ZTLLibrary.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QPushButton>

#include "QNLinkButton.h"

namespace {

const uint8_t kMac2[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x02};
const uint8_t kMac3[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x03};
const uint8_t kMac4[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x04};

class ControlCenterBundle : public ::testing::Environment
{
public:
    void SetUp() override { Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app")); }
    void TearDown() override { Bundle::setMainPath(QString()); }
};
const auto* const g_bundle = ::testing::AddGlobalTestEnvironment(new ControlCenterBundle);

class PictureTab : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString problem;
        if (!loopbackAliasesUsable(2, 4, &problem))
            GTEST_SKIP() << problem.toStdString();
        const QString twoHoursAgo = QString::number(QDateTime::currentSecsSinceEpoch() - 7200);
        const QString state = root.path() + QStringLiteral("/state.json");
        ASSERT_TRUE(writeTestFile(state, QStringLiteral(R"({"appliances": [
            {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02", "features": 7,
             "pictureShare": {"jobs": [
               {"name": "Trip", "path": "DISK1/Photos/Trip", "status": 3, "toDo": 4, "done": 1, "type": 0,
                "userName": "bob", "userID": "tok", "tags": "sea beach"},
               {"name": "Album", "path": "DISK1/Photos/Summer", "status": 21, "type": 1, "userName": "alice",
                "userID": "acct", "password": "pw", "albumName": "Summer 2026", "albumID": "5001"},
               {"name": "Holiday", "path": "DISK1/Holiday", "status": 0, "lastUpdate": %1, "type": 0,
                "userName": "bob", "userID": "tok", "tags": "family"}]}},
            {"address": "127.0.0.3", "mac": "00:1d:73:00:00:03", "features": 7,
             "pictureShare": {"jobs": [
               {"name": "Beach", "path": "USB1/Beach", "status": 3, "toDo": 5, "done": 2, "type": 0,
                "userName": "carl", "userID": "tok2", "tags": "waves"},
               {"name": "Garden", "path": "USB1/Garden", "status": 17, "type": 1, "userName": "dora",
                "userID": "acct2", "password": "pw2", "albumName": "Roses", "albumID": "7"},
               {"name": "Old", "path": "USB1/Old", "status": 1, "enabled": false, "type": 0,
                "userName": "carl", "userID": "tok2", "tags": "archive"}]}},
            {"address": "127.0.0.4", "mac": "00:1d:73:00:00:04", "features": 7}]})").arg(twoHoursAgo).toUtf8()));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state}));
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
        ZTLConfig config;
        config.tickMs = 20;
        ztl = std::shared_ptr<ZTLLibrary>(ZTLLibrary::create(config));
        ASSERT_TRUE(ztl);
        ztl->setSearchRuleCookie(38150);
        view = controller.initiateListView(QRect(0, 0, 900, 420));
        controller.jobs()->setZTLLibrary(ztl);
        controller.jobs()->setServerArray({server(2, kMac2), server(3, kMac3), server(4, kMac4)});
        tester = std::make_unique<QAbstractItemModelTester>(controller.jobModel(),
                                                            QAbstractItemModelTester::FailureReportingMode::Warning);
        view->show();
        controller.reloadDataList(false);
        draw();
    }

    void TearDown() override
    {
        Alerts::setAutomaticAnswer(std::nullopt);
        tester.reset();
        delete view; // the main window owns the tab's view in the application
        if (ztl)
            ztl->killBroadcastThread();
        if (HasFailure())
            std::fprintf(stderr, "%s\n", sim.output().constData());
    }

    // Paints the table, which makes and places the row controls.
    QImage draw()
    {
        view->grab();
        return view->grab().toImage();
    }

    int rowOf(const char* name)
    {
        PictureShareJobModel* m = controller.jobModel();
        for (int r = 0; r < m->rowCount(); ++r)
            if (m->jobAt(r)->jobName() == QLatin1String(name))
                return r;
        return -1;
    }

    PictureShareJob* job(const char* name) { return controller.jobModel()->jobAt(rowOf(name)); }

    const PictureShareListCell::RowWidgets& widgets(const char* name)
    {
        const auto* w = controller.listCell()->widgetsOf(job(name));
        EXPECT_TRUE(w) << name;
        static const PictureShareListCell::RowWidgets none;
        return w ? *w : none;
    }

    void select(const char* name)
    {
        QNRowResizableTableView* t = controller.jobListView();
        t->selectionModel()->setCurrentIndex(controller.jobModel()->index(rowOf(name), 0),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        draw();
    }

    TempRoot root;
    TestProcess sim;
    std::shared_ptr<ZTLLibrary> ztl;
    PictureShareJobController controller;
    QWidget* view = nullptr;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

} // namespace

TEST_F(PictureTab, ShowsEveryJobWithItsControls)
{
    ASSERT_EQ(controller.jobModel()->rowCount(), 6);
    EXPECT_EQ(controller.notice(), 0);
    select("Album");

    // Uploading: cancel button, no upload link, check box disabled.
    EXPECT_TRUE(widgets("Trip").cancelButton->isVisible());
    EXPECT_FALSE(widgets("Trip").uploadLink->isVisible());
    EXPECT_FALSE(widgets("Trip").enableCheck->isEnabled());
    EXPECT_EQ(PictureShareListCell::statusText(*job("Trip"), 0), "1/4");
    // Finished: upload link, time since the last upload.
    EXPECT_TRUE(widgets("Holiday").uploadLink->isVisible());
    EXPECT_FALSE(widgets("Holiday").cancelButton->isVisible());
    EXPECT_EQ(PictureShareListCell::statusText(*job("Holiday"), job("Holiday")->lastUpdate() + 7200),
              "Uploaded 2 hours ago");
    // A last upload in the future counts as one second.
    EXPECT_EQ(PictureShareListCell::statusText(*job("Holiday"), job("Holiday")->lastUpdate() - 50),
              "Uploaded 1 second ago");
    // Errors: the link is live only on the highlighted row.
    EXPECT_TRUE(widgets("Album").errorLink->isVisible());
    EXPECT_TRUE(widgets("Album").errorLink->isEnableCursorRect());
    EXPECT_TRUE(widgets("Garden").errorLink->isVisible());
    EXPECT_FALSE(widgets("Garden").errorLink->isEnableCursorRect());
    // Remove only on the highlighted row; the disabled job's box is clear.
    EXPECT_TRUE(widgets("Album").removeButton->isVisible());
    EXPECT_FALSE(widgets("Holiday").removeButton->isVisible());
    EXPECT_FALSE(widgets("Old").enableCheck->isChecked());

    const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(draw().save(folder + QStringLiteral("/picture-share-tab.png")));
}

TEST_F(PictureTab, CancelActsOnTheClickedRowNotTheSelectedOne)
{
    select("Trip");
    widgets("Beach").cancelButton->click();
    EXPECT_TRUE(sim.waitForOutput("EXEC CANCEL PICTJOB node 127.0.0.1 name \"Beach\": OK")) << sim.output().constData();
    EXPECT_FALSE(sim.output().contains("name \"Trip\""));
    EXPECT_EQ(job("Beach")->status(), 4u);
    EXPECT_EQ(job("Trip")->status(), 3u);
}

TEST_F(PictureTab, EnableTogglesTheJobOnTheAppliance)
{
    widgets("Old").enableCheck->click();
    draw();
    EXPECT_TRUE(job("Old")->isEnabled());
    EXPECT_TRUE(widgets("Old").enableCheck->isChecked());
}

TEST_F(PictureTab, RemoveAsksFirstAndUploadSkipsBusyJobs)
{
    select("Holiday");
    Alerts::setAutomaticAnswer(Alerts::AlertAlternateReturn);
    widgets("Holiday").removeButton->click();
    EXPECT_FALSE(sim.output().contains("EXEC DEL"));
    controller.UploadNow(job("Trip"));
    EXPECT_FALSE(sim.output().contains("EXEC UPLOAD"));

    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    widgets("Holiday").removeButton->click();
    EXPECT_TRUE(sim.waitForOutput("EXEC DEL PICTJOB node 127.0.0.1 name \"Holiday\": OK"));
    EXPECT_EQ(rowOf("Holiday"), -1);
    EXPECT_EQ(controller.jobModel()->rowCount(), 5);

    widgets("Old").uploadLink->click();
    EXPECT_TRUE(sim.waitForOutput("EXEC UPLOAD PICTJOB node 127.0.0.1 name \"Old\": OK"));
    EXPECT_EQ(job("Old")->status(), 3u);
}
