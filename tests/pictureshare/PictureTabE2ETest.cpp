// End to end: the picture share tab (table, row controls and row actions) over the real job list,
// ZTLLibrary and ombrel-appliance-sim on 127.0.0.2 to .4, offscreen.
#include "Alerts.h"
#include "ApplianceShares.h"
#include "Bundle.h"
#include "Loopback.h"
#include "PictureShareCommon.h"
#include "PictureShareNoticeView.h"
#include "PictureShareWindows.h"
#include "PictureShareEditWindows.h"
#include "QNTextField.h"
#include "QNListControllerDelegate.h"
#include "SimControlClient.h"
#include "PictureLayout.h"
#include "PictureShell.h"
#include "PictureSimServer.h"
#include "PictureShareJobController.h"
#include "PictureShareJobModel.h"
#include "PictureShareListCell.h"
#include "PictureShareLog.h"
#include "WaitUntil.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "ZTLLibrary.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>
#include <QDateTime>
#include <QDir>
#include <QPushButton>

#include "QNLinkButton.h"

namespace {

// The last byte repeats the last octet of the loopback address, and the same value stands as "mac"
// in the simulator's state in SetUp. Change one and the other must follow, as the tests hand
// address and hardware address to the library as a pair.
const uint8_t kMac2[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x02};
const uint8_t kMac3[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x03};
const uint8_t kMac4[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x04};

// Sets the bundle path once before the first test of the program and clears it after the last, so
// the tests share one setting and need none of their own.
class ControlCenterBundle : public ::testing::Environment
{
public:
    void SetUp() override { Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app")); }
    void TearDown() override { Bundle::setMainPath(QString()); }
};
// Registered while globals are initialised, before RUN_ALL_TESTS can start. Googletest owns the
// object from here on and deletes it, so it must not be deleted here.
const auto* const g_bundle = ::testing::AddGlobalTestEnvironment(new ControlCenterBundle);

// Makes the folder on the first call; mkpath also succeeds when it already exists. Calling twice
// with the same name gives the same path, so a later picture replaces the earlier one.
QString screenshotPath(const char* name)
{
    const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
}

// Gives each test its own simulator process, library, shell and controller, so a job removed or a
// schedule changed in one test isn't seen by the next. Tests drive the tab through its widgets or
// the controller and then check the widgets, the model or the simulator's log.
class PictureTab : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString problem;
        // A skip leaves SetUp at once and the test body doesn't run, but TearDown still does.
        // TearDown therefore has to cope with a library and a view that were never made.
        if (!loopbackAliasesUsable(2, 4, &problem))
            GTEST_SKIP() << problem.toStdString();
        // Kept as text because it is put into the JSON below in place of %1, where it stands
        // without quotes and so reads as a number.
        const QString twoHoursAgo = QString::number(QDateTime::currentSecsSinceEpoch() - 7200);
        const QString state = root.path() + QStringLiteral("/state.json");
        // Appliances 2 and 3 have three jobs each and appliance 4 has none, which gives the six
        // rows the tests count on. Statuses here are decimal while the logs use hexadecimal: 21 is
        // 0x15 and 17 is 0x11. Schedules are in GMT: 8:00, 21:30 and 20:00.
        ASSERT_TRUE(writeTestFile(state, QStringLiteral(R"({"appliances": [
            {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02", "hostName": "OMBREL-2", "features": 7,
             "storage": [{"port": "USB1", "serial": "S1", "vid": 1, "pid": 1,
                          "volumes": [{"label": "Disk 1", "share": "DISK1", "total": 1000, "used": 10}]}],
             "pictureShare": {"jobs": [
               {"name": "Trip", "path": "DISK1/Photos/Trip", "status": 3, "toDo": 4, "done": 1, "type": 0,
                "userName": "bob", "userID": "tok", "tags": "sea beach"},
               {"name": "Album", "path": "DISK1/Photos/Summer", "status": 21, "type": 1, "userName": "alice",
                "userID": "acct", "password": "pw", "albumName": "Summer 2026", "albumID": "5001",
                "logPath": "DISK1/PictureShareLog/Album.xml"},
               {"name": "Holiday", "path": "DISK1/Holiday", "status": 0, "lastUpdate": %1, "type": 0,
                "userName": "bob", "userID": "tok", "tags": "family"}],
             "schedule": {"option": 0, "hour": 8, "minute": 0}}},
            {"address": "127.0.0.3", "mac": "00:1d:73:00:00:03", "hostName": "OMBREL-3", "features": 7,
             "storage": [{"port": "USB1", "serial": "S3", "vid": 1, "pid": 2,
                          "volumes": [{"label": "Stick", "share": "USB1", "total": 1000, "used": 10}]}],
             "pictureShare": {"jobs": [
               {"name": "Beach", "path": "USB1/Beach", "status": 3, "toDo": 5, "done": 2, "type": 0,
                "userName": "carl", "userID": "tok2", "tags": "waves"},
               {"name": "Garden", "path": "USB1/Garden", "status": 17, "type": 1, "userName": "dora",
                "userID": "acct2", "password": "pw2", "albumName": "Roses", "albumID": "7",
                "logPath": "USB1/logs/Garden.xml"},
               {"name": "Old", "path": "USB1/Old", "status": 1, "enabled": false, "type": 0,
                "userName": "carl", "userID": "tok2", "tags": "archive", "logPath": "USB1/../../x.xml"}],
             "schedule": {"option": 0, "hour": 21, "minute": 30}}},
            {"address": "127.0.0.4", "mac": "00:1d:73:00:00:04", "hostName": "OMBREL-4", "features": 7,
             "pictureShare": {"schedule": {"option": 0, "hour": 20, "minute": 0}}}]})").arg(twoHoursAgo).toUtf8()));
        // Schedules are shown at GMT+1, all year.
        qputenv("TZ", "XXX-1");
        // Makes the C library read TZ again. POSIX gives the offset as what must be added to local
        // time to reach GMT, so "XXX-1" is one hour ahead of it, and with no summer time part it
        // stays so all year.
        tzset();
        control = root.socketPath(QStringLiteral("control.sock"));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state, QStringLiteral("--control"), control,
                                                              QStringLiteral("--shares"), shares.folder}));
        // The process has started but may not be listening yet; the share refresh and the tab's
        // requests below need it to answer.
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
        ZTLConfig config;
        config.tickMs = 20;
        ztl = std::shared_ptr<ZTLLibrary>(ZTLLibrary::create(config));
        ASSERT_TRUE(ztl);
        ztl->setSearchRuleCookie(38150);
        // The shell calls back through this pointer as soon as a window opens, so it is set before
        // the controller gets its delegate.
        shell.tab = &controller;
        controller.setDelegate(&shell);
        view = controller.initiateListView(QRect(0, 0, 900, 420));
        controller.jobs()->setZTLLibrary(ztl);
        controller.jobs()->setServerArray({server(2, kMac2), server(3, kMac3), server(4, kMac4)});
        // The shares are read from the running simulator first; only then is the filled database
        // handed to the controller, which keeps using it by address.
        ASSERT_TRUE(shares.refresh(*ztl, {server(2, kMac2), server(3, kMac3), server(4, kMac4)})) << sim.output().constData();
        controller.setStorageDB(&shares.db);
        // Checks the model's signals and indexes during every later change. In Warning mode a
        // broken rule is written to the log and doesn't fail the test by itself.
        tester = std::make_unique<QAbstractItemModelTester>(controller.jobModel(),
                                                            QAbstractItemModelTester::FailureReportingMode::Warning);
        // isVisible() is true only when the parents are shown too, so without this every
        // visibility check on the row controls would fail.
        view->show();
        controller.reloadDataList(false);
        draw();
    }

    void TearDown() override
    {
        // The automatic answer and the list of shown alerts are shared by the whole program; left
        // as they are, they would leak into the next test.
        Alerts::setAutomaticAnswer(std::nullopt);
        Alerts::clearShown();
        // The tester watches the controller's model, so it goes first, and the view goes while the
        // controller is still alive. The controller itself is destroyed with the fixture, after
        // TearDown.
        tester.reset();
        delete view; // the main window owns the tab's view in the application
        // The pointer is null when SetUp was skipped or stopped before the library was made.
        if (ztl)
            ztl->killBroadcastThread();
        // The simulator's log is long, so it is printed only for a test that failed.
        if (HasFailure())
            std::fprintf(stderr, "%s\n", sim.output().constData());
    }

    // Paints the table, which makes and places the row controls.
    QImage draw()
    {
        // The first pass creates and places the controls while painting; the second gives a
        // picture with them in it.
        view->grab();
        return view->grab().toImage();
    }

    // Finds the first row whose name matches, or gives -1, which the tests also use to check that
    // a job has gone. The names in the state differ across appliances, so the name alone is
    // enough.
    int rowOf(const char* name)
    {
        PictureShareJobModel* m = controller.jobModel();
        for (int r = 0; r < m->rowCount(); ++r)
            if (m->jobAt(r)->jobName() == QLatin1String(name))
                return r;
        return -1;
    }

    // The name must be in the list, since a missing one would pass -1 on to jobAt. Looking the job
    // up on each call keeps the tests right after a reload has moved the rows.
    PictureShareJob* job(const char* name) { return controller.jobModel()->jobAt(rowOf(name)); }

    const PictureShareListCell::RowWidgets& widgets(const char* name)
    {
        // Row controls exist only once the row has been painted, so draw() has to come before
        // this.
        const auto* w = controller.listCell()->widgetsOf(job(name));
        EXPECT_TRUE(w) << name;
        // The function returns a reference, so the empty set for a missing row must outlive the
        // call; the failure has been recorded by then.
        static const PictureShareListCell::RowWidgets none;
        return w ? *w : none;
    }

    // Makes the row both the current one and the only selected one, then paints, because controls
    // such as Remove and the links depend on the highlight and follow it only when drawn.
    void select(const char* name)
    {
        QNRowResizableTableView* t = controller.jobListView();
        t->selectionModel()->setCurrentIndex(controller.jobModel()->index(rowOf(name), 0),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        draw();
    }

    // The simulator's log lines of one appliance that contain text.
    int simLines(const QString& text)
    {
        // Matches plain text, case included, over the lines of every appliance since the simulator
        // started. The count never goes down, so a test compares it with an earlier count or
        // expects the running total.
        return int(QString::fromUtf8(sim.output()).split(QLatin1Char('\n')).filter(text).size());
    }

    // Members are destroyed in reverse order. The controller thus goes before the library, the
    // shell and the share database it was given, and the temporary folder goes after the simulator
    // that uses it.
    TempRoot root;
    ApplianceShares shares{root};
    TestProcess sim;
    QString control;
    PictureShell shell;
    std::shared_ptr<ZTLLibrary> ztl;
    PictureShareJobController controller;
    QWidget* view = nullptr;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

} // namespace

TEST_F(PictureTab, ShowsEveryJobWithItsControls)
{
    // Three jobs on appliance 2, three on appliance 3 and none on appliance 4.
    ASSERT_EQ(controller.jobModel()->rowCount(), 6);
    // 0 stands for no notice; the table is shown instead.
    EXPECT_EQ(controller.notice(), 0);
    select("Album");

    // Uploading: cancel button, no upload link, check box disabled.
    EXPECT_TRUE(widgets("Trip").cancelButton->isVisible());
    EXPECT_FALSE(widgets("Trip").uploadLink->isVisible());
    EXPECT_FALSE(widgets("Trip").enableCheck->isEnabled());
    // Done and to do from the state, 1 and 4. The second argument is the current time, which plays
    // no part for an uploading job, so 0 will do.
    EXPECT_EQ(PictureShareListCell::statusText(*job("Trip"), 0), "1/4");
    // Finished: upload link, time since the last upload.
    EXPECT_TRUE(widgets("Holiday").uploadLink->isVisible());
    EXPECT_FALSE(widgets("Holiday").cancelButton->isVisible());
    // The current time is passed in, so the text doesn't depend on how long the test has been
    // running: 7200 seconds make 2 hours.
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
    // The highlighted row's folder, account and album are links; other rows have none.
    EXPECT_TRUE(widgets("Album").pathLink->isVisible());
    // Album is a job of type 1, whose two extra links show the account's user and the album name.
    // For a job of type 0 the second one shows the tags.
    EXPECT_EQ(widgets("Album").extInfo1Link->displayedTitle(), "alice");
    EXPECT_EQ(widgets("Album").extInfo2Link->displayedTitle(), "Summer 2026");
    EXPECT_FALSE(widgets("Holiday").pathLink->isVisible());
    EXPECT_FALSE(widgets("Holiday").extInfo1Link->isVisible());

    draw();
    saveLaidOut(view, screenshotPath("picture-share-tab"));

    // The uploading rows' spinner turns.
    const int phase = controller.listCell()->spinnerPhase();
    EXPECT_TRUE(controller.listCell()->isSpinning());
    QElapsedTimer t;
    t.start();
    // qWait lets timers and events run and draw() repaints. The loop ends at the first change of
    // phase; the 5 seconds are only the limit for a spinner that stands still.
    while (controller.listCell()->spinnerPhase() == phase && t.elapsed() < 5000) {
        QTest::qWait(20);
        draw();
    }
    EXPECT_NE(controller.listCell()->spinnerPhase(), phase);
}

TEST_F(PictureTab, CancelActsOnTheClickedRowNotTheSelectedOne)
{
    // The two jobs are on different appliances and both are uploading, so a cancel that went by
    // the selection would also succeed, but on Trip.
    select("Trip");
    widgets("Beach").cancelButton->click();
    EXPECT_TRUE(sim.waitForOutput("EXEC CANCEL PICTJOB node 127.0.0.1 name \"Beach\": OK")) << sim.output().constData();
    // Checked after Beach's command has been logged, so a command for Trip sent before it would be
    // there to find.
    EXPECT_FALSE(sim.output().contains("name \"Trip\""));
    // Cancelling takes the job from status 3 to 4, and the tab shows it without a reload by the
    // test.
    EXPECT_EQ(job("Beach")->status(), 4u);
    EXPECT_EQ(job("Trip")->status(), 3u);
}

TEST_F(PictureTab, EnableTogglesTheJobOnTheAppliance)
{
    // Old is the one job the state starts with "enabled": false, so a single click must switch it
    // on.
    widgets("Old").enableCheck->click();
    draw();
    // The test doesn't reload, so the click itself has to bring the new state into the model;
    // draw() then carries it to the check box.
    EXPECT_TRUE(job("Old")->isEnabled());
    EXPECT_TRUE(widgets("Old").enableCheck->isChecked());
}

TEST_F(PictureTab, RemoveAsksFirstAndUploadSkipsBusyJobs)
{
    select("Holiday");
    // The alternate button is the refusal, so the question is asked but no delete command may
    // follow. The default button, used further down, confirms it.
    Alerts::setAutomaticAnswer(Alerts::AlertAlternateReturn);
    widgets("Holiday").removeButton->click();
    EXPECT_FALSE(sim.output().contains("EXEC DEL"));
    // Called directly because an uploading row hides its upload link, so there is nothing to
    // click. The controller has to turn the request down itself.
    controller.UploadNow(job("Trip"));
    EXPECT_FALSE(sim.output().contains("EXEC UPLOAD"));

    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    widgets("Holiday").removeButton->click();
    EXPECT_TRUE(sim.waitForOutput("EXEC DEL PICTJOB node 127.0.0.1 name \"Holiday\": OK"));
    EXPECT_EQ(rowOf("Holiday"), -1);
    EXPECT_EQ(controller.jobModel()->rowCount(), 5);

    // Old is switched off in this test, as the simulator starts afresh, yet an upload asked for by
    // hand still goes out and takes the job to status 3.
    widgets("Old").uploadLink->click();
    EXPECT_TRUE(sim.waitForOutput("EXEC UPLOAD PICTJOB node 127.0.0.1 name \"Old\": OK"));
    EXPECT_EQ(job("Old")->status(), 3u);
}

// Notice, add button and schedule link for appliances x jobs x volumes.
TEST_F(PictureTab, NoticesAndButtonsFollowAppliancesJobsAndVolumes)
{
    // Only the status tells the two volumes apart: 1 counts as usable for adding a job, 0 doesn't.
    QNVolumeInfo usable;
    usable.setStatus(1);
    QNVolumeInfo gone;
    gone.setStatus(0);
    // The same appliance as in the first case, with its three jobs, but with device search off it
    // must count as no appliance at all.
    ServerObject searchOff = server(2, kMac2);
    searchOff.setDeviceSearchEnable(false);
    // Volumes without a value mean that no list has arrived yet, which is not the same as a list
    // with nothing usable in it; both give notice 3 when there is no job. The schedule link needs
    // an appliance only, while the add button needs a usable volume as well.
    struct Case {
        const char* name;
        QList<ServerObject> servers;
        std::optional<QList<QNVolumeInfo>> volumes;
        int notice;
        bool add;
        bool option;
    } cases[] = {
        {"jobs", {server(2, kMac2), server(3, kMac3)}, QList<QNVolumeInfo>{usable}, 0, true, true},
        {"no appliance", {}, QList<QNVolumeInfo>{usable}, 1, false, false},
        {"search off", {searchOff}, QList<QNVolumeInfo>{usable}, 1, false, false},
        {"no job, a share", {server(4, kMac4)}, QList<QNVolumeInfo>{gone, usable}, 2, true, true},
        {"no job, no usable share", {server(4, kMac4)}, QList<QNVolumeInfo>{gone}, 3, false, true},
        {"no job, no list yet", {server(4, kMac4)}, std::nullopt, 3, false, true},
    };
    for (const Case& c : cases) {
        // Both inputs are set again for each case, as the controller keeps them from the case
        // before.
        controller.setVolumeList(c.volumes);
        controller.jobs()->setServerArray(c.servers);
        controller.reloadDataList(false);
        draw();
        EXPECT_EQ(controller.notice(), c.notice) << c.name;
        EXPECT_EQ(controller.noticeView()->isVisible(), c.notice != 0) << c.name;
        EXPECT_EQ(controller.addShareButton()->isEnabled(), c.add) << c.name;
        EXPECT_EQ(controller.optionButton()->isEnableCursorRect(), c.option) << c.name;
        // Notice 2 is the only one with a link, so the other notices and the plain table must have
        // an empty link rectangle.
        EXPECT_EQ(controller.noticeView()->trackRect().isEmpty(), c.notice != 2) << c.name;
        // The two cases left out show notices 1 and 3 again. The file is named after the notice
        // number, so they would only replace the picture just taken.
        if (c.notice != 0 && std::string(c.name) != "search off" && std::string(c.name) != "no job, no list yet") {
            draw();
            saveLaidOut(view, screenshotPath(QByteArray("picture-notice-" + QByteArray::number(c.notice)).constData()));
        }
    }

    // Notice 2: only the link's rectangle takes the click.
    controller.setVolumeList(QList<QNVolumeInfo>{usable});
    // The last case left appliance 4 without jobs and without a volume list. The new volumes alone
    // must turn notice 3 into 2, with no reload in between.
    draw();
    ASSERT_EQ(controller.notice(), 2);
    PictureShareNoticeView* notice = controller.noticeView();
    QSignalSpy clicked(notice, &PictureShareNoticeView::linkClicked);
    QTest::mouseClick(notice, Qt::LeftButton, {}, notice->trackRect().center());
    ASSERT_EQ(clicked.size(), 1);
    EXPECT_EQ(clicked.at(0).at(0).toString(), "PSAddJob");
    // 5 to the right of and 20 below the corner is outside the link, so the number of signals
    // stays at 1.
    QTest::mouseClick(notice, Qt::LeftButton, {}, notice->trackRect().bottomRight() + QPoint(5, 20));
    EXPECT_EQ(clicked.size(), 1);

    // An open window disables the add button; its closing gives it back.
    controller.disableAllActionButton();
    EXPECT_FALSE(controller.addShareButton()->isEnabled());
    // The same two calls, in the same order, as the shell makes when a window closes. With the
    // flag still set, the refresh of the buttons would come too early.
    controller.setIgnoreAction(false);
    controller.updateActionButtonEnabled();
    EXPECT_TRUE(controller.addShareButton()->isEnabled());
}

TEST(PictureTabRules, LinksPassUnderTheIgnoreFlags)
{
    // ignoreAction stops every link here but the two error lists, which open from a window that is
    // already open and so must get through. ignoreErrorLink stops just those two: PSShowErrLog
    // passes with it set, as long as ignoreAction is not.
    struct Case {
        const char* value;
        bool ignoreAction;
        bool ignoreErrorLink;
        bool passes;
    } cases[] = {
        {"PSEditOption", false, false, true},   {"PSAddJob", false, false, true},
        {"PSShowErrLog", false, true, true},    {"PSEditOption", true, false, false},
        {"PSAddJob", true, false, false},       {"PSShowErrLog", true, false, false},
        {"PSShowErrList", true, false, true},   {"PSShowErrList2", true, false, true},
        {"PSShowErrList", true, true, false},   {"PSShowErrList2", true, true, false},
        {"PSEditTags", true, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PictureShareJobController::linkPasses(QLatin1String(c.value), c.ignoreAction, c.ignoreErrorLink), c.passes)
            << c.value << ' ' << c.ignoreAction << ' ' << c.ignoreErrorLink;
}

TEST(PictureTabRules, ScheduleTimeFields)
{
    // Hours come in on the 24-hour clock. The hour box starts at 1, so its item is the 12-hour
    // figure less one: 21 is 9 PM, item 8, and both 0 and 12 are item 11, told apart by AM (0) and
    // PM (1). One-digit hours are padded with a space.
    struct Case {
        int hour;
        int minute;
        const char* text;
        int hourItem;
        int ampm;
    } cases[] = {
        {0, 0, "12:00 AM", 11, 0}, {9, 0, " 9:00 AM", 8, 0},  {12, 30, "12:30 PM", 11, 1},
        {21, 0, " 9:00 PM", 8, 1}, {22, 30, "10:30 PM", 9, 1}, {23, 0, "11:00 PM", 10, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PictureShareSchedule::timeText(c.hour, c.minute), QLatin1String(c.text)) << c.hour;
        EXPECT_EQ(PictureShareSchedule::hourItem(c.hour), c.hourItem) << c.hour;
        EXPECT_EQ(PictureShareSchedule::ampmItem(c.hour), c.ampm) << c.hour;
        // The way back must give the starting hour: item 11 with AM is 0, with PM it is 12.
        EXPECT_EQ(PictureShareSchedule::hourOfItems(c.hourItem, c.ampm), c.hour) << c.hour;
    }
}

TEST_F(PictureTab, ScheduleSingleFormShowsLocalTimeAndSendsItBack)
{
    // One appliance: 21:30 GMT is 10:30 PM here.
    controller.jobs()->setServerArray({server(3, kMac3)});
    // With one appliance there is one time to show, so the single form is used.
    controller.EditOption();
    PictureShareOptionWindow* w = controller.optionWindow();
    ASSERT_TRUE(w->isVisible());
    EXPECT_FALSE(w->isMultiForm());
    // Button 0 is a set time and button 1 any time, the same numbers the option has in the
    // command.
    EXPECT_EQ(w->singleSelect->checkedId(), 0);
    EXPECT_EQ(w->singleHour->currentText(), "10");
    EXPECT_EQ(w->singleMinute->currentText(), "30");
    EXPECT_EQ(w->singleAMPM->currentText(), "PM");
    // Set by the shell when the window opened, not by the window itself.
    EXPECT_TRUE(controller.ignoreAction());
    saveLaidOut(w, screenshotPath("picture-schedule-single"));

    // Links other than the error lists wait while it is open.
    controller.textViewClickedOnLink(QStringLiteral("PSEditOption"));
    // The link was dropped, so no second window was announced to the shell.
    EXPECT_EQ(shell.open.size(), 1);

    // An hour later: 11:30 PM here is 22:30 on the appliance.
    w->singleHour->setCurrentIndex(10);
    // Item 10 is 11, and the minute and PM stay as they were, so 23:30 local time less one hour is
    // 22:30.
    w->okButton->click();
    EXPECT_TRUE(sim.waitForOutput("SET PICT_OPTION 0 22:30")) << sim.output().constData();
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(shell.open.isEmpty());

    // Any time sends 0:00; Cancel (and the close box) sends nothing.
    controller.EditOption();
    w->singleSelect->button(1)->click();
    w->okButton->click();
    EXPECT_TRUE(sim.waitForOutput("SET PICT_OPTION 1 0:0")) << sim.output().constData();
    // Counted after both commands have been logged, so the two openings below must leave the
    // number as it is.
    const int sets = simLines(QStringLiteral("SET PICT_OPTION"));
    controller.EditOption();
    w->cancelButton->click();
    controller.EditOption();
    // The answer says whether the window may close. The controller also does the closing itself,
    // as the next line checks.
    EXPECT_EQ(controller.windowShouldClose(w), std::optional<bool>(true));
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(simLines(QStringLiteral("SET PICT_OPTION")), sets);
    EXPECT_TRUE(shell.open.isEmpty());
}

TEST_F(PictureTab, ScheduleMultiFormListsTimesAndReportsRefusals)
{
    SimControlClient sc(control);
    controller.EditOption();
    PictureShareOptionWindow* w = controller.optionWindow();
    ASSERT_TRUE(w->isVisible());
    // The three appliances have different times, so one pair of hour and minute boxes can't show
    // them.
    ASSERT_TRUE(w->isMultiForm());
    QStringList times;
    for (int i = 0; i < w->multiTimes->count(); ++i)
        times << w->multiTimes->itemText(i);
    // One item for each appliance's time, in the order of the appliances and not sorted: 8:00,
    // 21:30 and 20:00 GMT, each an hour later here.
    EXPECT_EQ(times, (QStringList{" 9:00 AM", "10:30 PM", " 9:00 PM"}));
    EXPECT_EQ(w->multiSelect->checkedId(), 0);
    EXPECT_TRUE(w->multiSelect->button(1)->isEnabled());
    saveLaidOut(w, screenshotPath("picture-schedule-multi"));

    // Row 0: each keeps its time; an appliance silent by now is skipped.
    ASSERT_TRUE(sc.ok(QStringLiteral("fault 127.0.0.4 silent on")));
    w->okButton->click();
    // Appliances 2 and 3 get option 1 along with their own stored time, still in GMT. Appliance 4
    // doesn't answer and is passed over without an alert.
    EXPECT_TRUE(waitUntil([&] { return simLines(QStringLiteral("SET PICT_OPTION 1 ")) == 2; })) << sim.output().constData();
    EXPECT_EQ(simLines(QStringLiteral("SET PICT_OPTION 1 8:0")), 1);
    EXPECT_EQ(simLines(QStringLiteral("SET PICT_OPTION 1 21:30")), 1);
    EXPECT_TRUE(Alerts::shown().isEmpty());
    ASSERT_TRUE(sc.ok(QStringLiteral("fault 127.0.0.4 silent off")));

    // Row 1: the evening time goes to every appliance, in GMT.
    controller.EditOption();
    ASSERT_TRUE(w->isMultiForm());
    w->multiSelect->button(1)->click();
    // Item 2 is 9:00 PM, so each of the three is sent 20:00; the log writes the minute without a
    // leading zero, as 20:0.
    w->multiTimes->setCurrentIndex(2);
    w->okButton->click();
    EXPECT_TRUE(waitUntil([&] { return simLines(QStringLiteral("SET PICT_OPTION 0 20:0")) == 3; })) << sim.output().constData();

    // A refusal: the others are still sent, then one alert names the appliance.
    ASSERT_TRUE(sc.ok(QStringLiteral("fault 127.0.0.2 refuse on SET PICT_OPTION")));
    // The refusal brings up an alert, which needs an answer for the test to go on.
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    controller.EditOption();
    // Button 2 is a time of one's own. Item 6 is 7, minute item 1 is 30 and AM is 0, so 7:30 here
    // is sent as 6:30.
    w->multiSelect->button(2)->click();
    w->multiHour->setCurrentIndex(6); // 7
    w->multiMinute->setCurrentIndex(1);
    w->multiAMPM->setCurrentIndex(0);
    w->okButton->click();
    // Appliances 3 and 4 take the new time even though the one before them refused.
    EXPECT_TRUE(waitUntil([&] { return simLines(QStringLiteral("SET PICT_OPTION 0 6:30")) == 2; })) << sim.output().constData();
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_TRUE(Alerts::shown().at(0).message.contains("OMBREL-2")) << Alerts::shown().at(0).message.toStdString();
    // A refusal doesn't keep the window open.
    EXPECT_FALSE(w->isVisible());
}

namespace {

// Creates the folders on the way and wraps the entries in the root element. A failed ASSERT
// returns from this helper only; the calling test goes on with the failure recorded.
void writeLog(const QString& path, const QByteArray& entries)
{
    QDir().mkpath(QFileInfo(path).path());
    ASSERT_TRUE(writeTestFile(path, "<?xml version=\"1.0\"?><LOGS>" + entries + "</LOGS>"));
}

} // namespace

TEST_F(PictureTab, ErrorLogOpensTheLimitWindowAndItsList)
{
    // The folder on disk behind the share, so a log written here is what the tab finds at the
    // job's logPath.
    const QString disk = shares.path("OMBREL-2", "DISK1");
    const QString usb = shares.path("OMBREL-3", "USB1");
    writeLog(disk + QStringLiteral("/PictureShareLog/Album.xml"),
             "<LOG code=\"0x11\" web=\"1\" user=\"alice\" path=\"DISK1/Photos/a.jpg\" date=\"1230768000\"/>"
             "<LOG code=\"15\" web=\"1\" user=\"Zed\" path=\"DISK1/Photos/b.jpg\" date=\"1230771600\"/>"
             "<LOG code=\"0\" web=\"1\" user=\"alice\" date=\"1230775200\"/>");
    writeLog(usb + QStringLiteral("/logs/Garden.xml"),
             "<LOG code=\"11\" web=\"1\" user=\"dora\" path=\"USB1/Garden/c.jpg\" date=\"1230768000\"/>"
             "<LOG web=\"1\" user=\"bea\" path=\"USB1/Garden/d.jpg\"><code>0x11</code><date>99</date></LOG>");

    // The last entry with a code is the 0x15 one: the limit window, with its job kept.
    controller.ShowErrorLog(job("Album"));
    PictureShareErrorWindow* limit = controller.limitErrorWindow();
    ASSERT_TRUE(limit->isVisible()) << sim.output().constData();
    // The window works on this job: Save sends it and the error list reads its log, so it has to
    // be kept while the window is open.
    ASSERT_TRUE(controller.editingJob());
    // The log writes the code as "15" with no prefix and it is still read as hexadecimal, hence
    // 0x15.
    EXPECT_EQ(limit->title->text(), PictureShareCommon::errorTitleOfStatus(0x15, 1, QStringLiteral("Zed")));
    EXPECT_EQ(limit->date->text(), PictureShareLog::dateText(1230771600));
    saveLaidOut(limit, screenshotPath("picture-error-limit"));

    // Save twice: the job is sent each time with the chosen option and upload-now 0.
    limit->matrix->button(PictureShareErrorWindow::kUploadOlder)->click();
    limit->saveButton->click();
    // Saving leaves the window open, so a second click has to send the job again.
    limit->saveButton->click();
    EXPECT_TRUE(waitUntil([&] { return simLines(QStringLiteral("SET PICT_JOB \"Album\"")) == 2; })) << sim.output().constData();
    PictureShareJob saved;
    // Read back from the appliance and not from the model, so it shows what was stored there.
    ASSERT_TRUE(controller.jobs()->getPictJobInfo(job("Album")->serverIpAddress(), QStringLiteral("Album"), &saved));
    EXPECT_EQ(saved.uploadOption(), PictureShareErrorWindow::kUploadOlder);

    // The list: newest first, the window's controls off, its links and close box ignored.
    controller.textViewClickedOnLink(QStringLiteral("PSShowErrList2"));
    // There are two list windows: true gives the one that goes with the limit window, false the
    // one for the plain error window.
    PictureShareErrorListWindow* list = controller.errorListWindow(true);
    ASSERT_TRUE(list->isVisible());
    EXPECT_TRUE(controller.ignoreErrorLink());
    EXPECT_FALSE(limit->saveButton->isEnabled());
    // The log has three entries, but the one with code 0 is not an error and is left out.
    ASSERT_EQ(list->table->rowCount(), 2);
    EXPECT_EQ(list->table->item(0, 1)->text(), "Zed");
    EXPECT_EQ(list->table->item(0, 2)->text(), ".../b.jpg");
    EXPECT_EQ(list->table->horizontalHeader()->sortIndicatorSection(), 3);
    // While its list is open the limit window must stay, as closing it would release the job the
    // list belongs to.
    EXPECT_EQ(controller.windowShouldClose(limit), std::optional<bool>(false));
    EXPECT_TRUE(limit->isVisible());
    saveLaidOut(list, screenshotPath("picture-error-list"));
    // The user's column, ascending, ignoring case.
    list->table->horizontalHeader()->sectionClicked(1);
    // Ignoring case, alice comes before Zed. By character code the capital Z would come first, so
    // this also checks the comparison.
    EXPECT_EQ(list->table->item(0, 1)->text(), "alice");
    list->okButton->click();
    EXPECT_FALSE(list->isVisible());
    EXPECT_FALSE(controller.ignoreErrorLink());
    EXPECT_TRUE(limit->saveButton->isEnabled());

    // Closing releases the job.
    EXPECT_EQ(controller.windowShouldClose(limit), std::optional<bool>(true));
    EXPECT_FALSE(limit->isVisible());
    // Closing the list kept the job; only closing the limit window lets it go.
    EXPECT_FALSE(controller.editingJob());
    EXPECT_TRUE(shell.open.isEmpty());

    // "11" and "0x11" read alike; the next list keeps the user's column.
    select("Garden");
    // The link carries no job name, so the row highlighted just before decides whose log is
    // opened.
    controller.textViewClickedOnLink(QStringLiteral("PSShowErrLog"));
    PictureShareErrorWindow* plain = controller.errorWindow();
    ASSERT_TRUE(plain->isVisible());
    // The last entry has its code and date as child elements and its user as an attribute, so both
    // forms must be read. If the child elements were missed, the title would name dora.
    EXPECT_EQ(plain->title->text(), PictureShareCommon::errorTitleOfStatus(0x11, 1, QStringLiteral("bea")));
    saveLaidOut(plain, screenshotPath("picture-error"));
    controller.ShowErrorList();
    PictureShareErrorListWindow* list1 = controller.errorListWindow(false);
    ASSERT_TRUE(list1->isVisible());
    // By date, newest first, dora would be on top, as bea's entry is dated 99. Seeing bea first
    // shows that the column chosen in the other list window was carried over.
    EXPECT_EQ(list1->table->item(0, 1)->text(), "bea");
    EXPECT_EQ(list1->table->horizontalHeader()->sortIndicatorSection(), 1);
    EXPECT_EQ(controller.windowShouldClose(list1), std::optional<bool>(true));
    EXPECT_FALSE(list1->isVisible());
    plain->okButton->click();
    EXPECT_FALSE(plain->isVisible());
    EXPECT_TRUE(shell.open.isEmpty());
}

TEST_F(PictureTab, ErrorLogFailuresAlertOnce)
{
    const QString usb = shares.path("OMBREL-3", "USB1");
    QDir().mkpath(usb + QStringLiteral("/logs"));
    // A log that could be read lies outside the share, in the temporary folder. The alert for Old,
    // whose logPath climbs out with "..", should come from the path and not from a lack of logs.
    writeLog(root.path() + QStringLiteral("/x.xml"), "<LOG code=\"0x11\" date=\"1\"/>");
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    // Each case breaks one step on the way to the error window: the mount, the file, its entries
    // or the path. An empty log means that no file is written.
    struct Case {
        const char* name;
        const char* job;
        bool mounted;
        QByteArray log;
    } cases[] = {
        {"not mounted", "Garden", false, "<LOG code=\"11\" date=\"1\"/>"},
        {"no file", "Garden", true, {}},
        {"only zero codes", "Garden", true, "<LOG code=\"0\" date=\"1\"/><LOG code=\"0x0\" date=\"2\"/>"},
        {"escaping path", "Old", true, {}},
        {"no log path", "Beach", true, {}},
    };
    for (const Case& c : cases) {
        // Takes away the log of the case before, or "no file" would find one.
        QFile::remove(usb + QStringLiteral("/logs/Garden.xml"));
        if (!c.log.isEmpty())
            writeLog(usb + QStringLiteral("/logs/Garden.xml"), c.log);
        // The mount also lasts from case to case, so it is set each time; the first case unmounts
        // and the later ones need the share back.
        ASSERT_TRUE(shares.mounter.addRequestSync(c.mounted ? QNMountRequestQueue::Mount : QNMountRequestQueue::Unmount,
                                                  QStringLiteral("127.0.0.3"), QStringLiteral("OMBREL-3"), QStringLiteral("USB1")))
            << c.name;
        // Cleared after the mount request, so the count covers only what ShowErrorLog brings up.
        Alerts::clearShown();
        controller.ShowErrorLog(job(c.job));
        EXPECT_EQ(Alerts::shown().size(), 1) << c.name;
        EXPECT_FALSE(controller.errorWindow()->isVisible()) << c.name;
        EXPECT_FALSE(controller.limitErrorWindow()->isVisible()) << c.name;
        // The job must be let go on failure too, since no window opened whose closing would do it.
        EXPECT_FALSE(controller.editingJob()) << c.name;
        EXPECT_TRUE(shell.open.isEmpty()) << c.name;
    }
}

TEST_F(PictureTab, CloseBoxesFollowTheRoutingTable)
{
    // A window the tab doesn't know; like a null pointer it must be answered with false.
    QWidget stranger;
    struct Case {
        const char* name;
        QWidget* window;
        std::optional<bool> answer;
    } cases[] = {
        {"schedule", controller.optionWindow(), true},
        {"error", controller.errorWindow(), true},
        {"limit error", controller.limitErrorWindow(), true},
        {"error list", controller.errorListWindow(false), true},
        {"limit error list", controller.errorListWindow(true), true},
        {"another window", &stranger, false},
        {"none", nullptr, false},
    };
    for (const Case& c : cases) {
        // Shown directly and not through the controller, so the shell isn't told and only the
        // answer and the hiding are tested.
        if (c.window)
            c.window->show();
        EXPECT_EQ(controller.windowShouldClose(c.window), c.answer) << c.name;
        // Only the tab's own windows are hidden; the stranger stays open, which the check after
        // the loop relies on.
        if (c.window && c.answer == std::optional<bool>(true)) {
            EXPECT_FALSE(c.window->isVisible()) << c.name;
        }
    }
    // The stranger is still on screen, so this also shows that only the tab's own windows count.
    EXPECT_FALSE(controller.isOpenWindow());
    // The close box of the window itself asks the same.
    controller.optionWindow()->show();
    EXPECT_TRUE(controller.isOpenWindow());
    // The close event reaches the controller's rule, so the window goes the same way as with a
    // direct call.
    controller.optionWindow()->close();
    EXPECT_FALSE(controller.optionWindow()->isVisible());
    EXPECT_FALSE(controller.isOpenWindow());
}

TEST_F(PictureTab, RowLinksOpenTheJobsEditDialogs)
{
    select("Holiday");
    // Holiday is a job of type 0, so its second extra link stands for the tags.
    widgets("Holiday").extInfo2Link->click();
    PictureShareEditTagsWindow* tags = controller.editTagsWindow();
    ASSERT_TRUE(tags->isVisible());
    EXPECT_EQ(tags->tags->text(), "family");
    tags->cancelButton->click();
    widgets("Holiday").pathLink->click();
    ASSERT_TRUE(controller.editPathWindow()->isVisible());
    EXPECT_EQ(controller.windowShouldClose(controller.editPathWindow()), std::optional<bool>(true));
    EXPECT_TRUE(shell.open.isEmpty());
    // One dialog was cancelled and the other closed by its box, and neither may send the job.
    EXPECT_FALSE(sim.output().contains("SET PICT_JOB"));
}

// Every refresh pass resets the rows; the highlighted job stays highlighted, also when rows
// before it go, and a job that leaves the list takes the highlight with it.
TEST_F(PictureTab, SelectionSurvivesRefreshPasses)
{
    select("Holiday");
    const int before = rowOf("Holiday");
    controller.reloadDataList(false);
    draw();
    // The view is the same object through all the reloads below, so the pointer can be kept.
    QNRowResizableTableView* t = controller.jobListView();
    EXPECT_EQ(t->currentIndex().row(), before);
    // The current index and the selection are kept apart by Qt and a model reset clears both, so
    // each has to be restored and checked.
    EXPECT_TRUE(t->selectionModel()->isRowSelected(before));
    EXPECT_TRUE(widgets("Holiday").removeButton->isVisible());
    EXPECT_TRUE(widgets("Holiday").pathLink->isVisible());

    // A row above it goes: the highlight follows the job to its new row.
    ASSERT_TRUE(ztl->ZTLExecDelPictjob(loopbackAddress(2), kMac2, QStringLiteral("Trip")));
    controller.reloadDataList(false);
    draw();
    ASSERT_EQ(rowOf("Trip"), -1);
    // Trip was above Holiday, so the row goes down by one. A highlight kept by row number would
    // now be on the wrong job.
    EXPECT_EQ(rowOf("Holiday"), before - 1);
    EXPECT_EQ(t->currentIndex().row(), before - 1);
    EXPECT_TRUE(t->selectionModel()->isRowSelected(before - 1));
    EXPECT_TRUE(widgets("Holiday").removeButton->isVisible());

    // The highlighted job goes: nothing is highlighted, and it is not highlighted again later.
    ASSERT_TRUE(ztl->ZTLExecDelPictjob(loopbackAddress(2), kMac2, QStringLiteral("Holiday")));
    controller.reloadDataList(false);
    draw();
    EXPECT_FALSE(t->selectionModel()->hasSelection());
    // A second pass, in case the name of the lost job was still remembered and another row was
    // picked for it.
    controller.reloadDataList(false);
    EXPECT_FALSE(t->selectionModel()->hasSelection());
}

// An uploading job keeps its settings: on its highlighted row Remove is off and the folder,
// account and tags are not links; another job's row has them live.
TEST_F(PictureTab, UploadingRowLocksItsSettings)
{
    select("Trip");
    // Holds the controls of this row, painted by select() just before.
    const PictureShareListCell::RowWidgets& trip = widgets("Trip");
    EXPECT_TRUE(trip.removeButton->isVisible());
    EXPECT_FALSE(trip.removeButton->isEnabled());
    for (QNLinkButton* link : {trip.pathLink.data(), trip.extInfo1Link.data(), trip.extInfo2Link.data()}) {
        EXPECT_TRUE(link->isVisible()) << link->objectName().toStdString();
        // The links stay visible so that the settings can be read, but they don't take a click
        // while the upload runs.
        EXPECT_FALSE(link->isEnableCursorRect()) << link->objectName().toStdString();
    }
    select("Holiday");
    const PictureShareListCell::RowWidgets& holiday = widgets("Holiday");
    EXPECT_TRUE(holiday.removeButton->isEnabled());
    for (QNLinkButton* link : {holiday.pathLink.data(), holiday.extInfo1Link.data(), holiday.extInfo2Link.data()})
        EXPECT_TRUE(link->isEnableCursorRect()) << link->objectName().toStdString();
}

// A time set elsewhere, off the half hours, opens as it is; OK without a change sends nothing,
// and a change sends the minute along.
TEST_F(PictureTab, ScheduleKeepsItsMinute)
{
    // Set through the library, since the form offers only half hours. It must come before
    // EditOption, which reads the schedule from the appliance.
    ASSERT_TRUE(ztl->ZTLSetPictOption(loopbackAddress(3), kMac3, 0, 20, 15));
    controller.jobs()->setServerArray({server(3, kMac3)});
    controller.EditOption();
    PictureShareOptionWindow* w = controller.optionWindow();
    ASSERT_TRUE(w->isVisible());
    ASSERT_FALSE(w->isMultiForm());
    // 20:15 GMT is 9:15 PM here.
    EXPECT_EQ(w->singleHour->currentText(), " 9");
    EXPECT_EQ(w->singleMinute->currentText(), "15");
    EXPECT_EQ(w->singleAMPM->currentText(), "PM");
    // The command above may be in the log already, so the check after OK compares counts and
    // doesn't look for the text.
    const int sets = simLines(QStringLiteral("SET PICT_OPTION"));
    w->okButton->click();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(simLines(QStringLiteral("SET PICT_OPTION")), sets);
    EXPECT_TRUE(Alerts::shown().isEmpty());

    controller.EditOption();
    ASSERT_TRUE(w->isVisible());
    EXPECT_EQ(w->singleMinute->currentText(), "15");
    // Only PM becomes AM: 9:15 AM here is 8:15 GMT. The minute box isn't touched, so the 15 has to
    // come from the stored time.
    w->singleAMPM->setCurrentIndex(0);
    w->okButton->click();
    EXPECT_TRUE(sim.waitForOutput("SET PICT_OPTION 0 8:15")) << sim.output().constData();

    // The next opening offers the half hours and the stored minute only.
    controller.EditOption();
    QStringList minutes;
    for (int i = 0; i < w->singleMinute->count(); ++i)
        minutes << w->singleMinute->itemText(i);
    // The stored 15 is put in its place between the half hours.
    EXPECT_EQ(minutes, (QStringList{"00", "15", "30"}));
    w->cancelButton->click();
    ASSERT_TRUE(ztl->ZTLSetPictOption(loopbackAddress(3), kMac3, 0, 21, 0));
    controller.EditOption();
    minutes.clear();
    for (int i = 0; i < w->singleMinute->count(); ++i)
        minutes << w->singleMinute->itemText(i);
    // The minute list is built anew at each opening, so the 15 of the earlier time must not be
    // left in it.
    EXPECT_EQ(minutes, (QStringList{"00", "30"}));
    w->cancelButton->click();
}

// Two appliances without a schedule share the single form: both are sent what it says.
TEST_F(PictureTab, ScheduleWithoutTimesGoesToEveryAppliance)
{
    // Hour and minute 255 mark a schedule with no time set, so there is nothing to tell the two
    // appliances apart.
    for (auto [n, mac] : {std::pair{3, kMac3}, std::pair{4, kMac4}})
        ASSERT_TRUE(ztl->ZTLSetPictOption(loopbackAddress(n), mac, 0, 255, 255));
    controller.jobs()->setServerArray({server(3, kMac3), server(4, kMac4)});
    controller.EditOption();
    PictureShareOptionWindow* w = controller.optionWindow();
    ASSERT_TRUE(w->isVisible());
    ASSERT_FALSE(w->isMultiForm());
    // Without a time the form opens on any time, although the stored option is 0; the test then
    // goes over to a set time.
    EXPECT_EQ(w->singleSelect->checkedId(), 1);
    w->singleSelect->button(0)->click();
    w->singleHour->setCurrentIndex(6); // 7
    w->singleMinute->setCurrentIndex(1);
    w->singleAMPM->setCurrentIndex(0);
    w->okButton->click();
    // 7:30 AM here is 6:30 on the appliances.
    EXPECT_TRUE(waitUntil([&] { return simLines(QStringLiteral("SET PICT_OPTION 0 6:30")) == 2; })) << sim.output().constData();
    // The log lines don't say which appliance took the time, so each one is asked for what it has
    // stored.
    for (int n : {3, 4}) {
        PictureShareOption o;
        ASSERT_TRUE(controller.jobs()->getPictOption(loopbackAddress(n), &o));
        EXPECT_EQ(o.updateHour(), 6) << n;
        EXPECT_EQ(o.updateMinute(), 30) << n;
    }
    EXPECT_TRUE(Alerts::shown().isEmpty());
}
