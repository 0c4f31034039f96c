// The picture share tab and its folder choosers in a private X session, at the control center's
// first-start size (640 x 480), met as a person does: real clicks and keys, screenshots, every
// text inside its own room. Against ombrel-appliance-sim with folder shares, as in the demo.
#include "Alerts.h"
#include "ApplianceShares.h"
#include "Bundle.h"
#include "LayoutCheck.h"
#include "MainThread.h"
#include "Loopback.h"
#include "PictureShareAddJobWindow.h"
#include "PictureShareEditWindows.h"
#include "PictureShareFolderOutline.h"
#include "PictureShareJobController.h"
#include "PictureShareJobModel.h"
#include "PictureShareListCell.h"
#include "PictureLayout.h"
#include "PictureShell.h"
#include "PictureSimServer.h"
#include "SimControlClient.h"
#include "QNLinkButton.h"
#include "Strings.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "ScreenFit.h"
#include "XSession.h"
#include "ZTLLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QTabWidget>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

// The same bytes as the "mac" strings of the two appliances in SetUp's JSON. SetUp pairs them with
// server numbers 2 and 3, which are also the last parts of the simulated addresses, so the three
// places change together.
const uint8_t kMac2[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x02};
const uint8_t kMac3[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x03};

class PictureTabX : public ::testing::Test
{
protected:
    // GoogleTest leaves out the test body when this skips or meets a failed ASSERT, but it still
    // runs TearDown. The two skip checks come first, before a process is started or a folder made.
    void SetUp() override
    {
        if (const QString why = XSession::skipReason(XSession::Sanitizers::NotThread); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        QString problem;
        if (!loopbackAliasesUsable(2, 3, &problem))
            GTEST_SKIP() << problem.toStdString();
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        // Three hours are 10800 seconds. The result fills the %1 of the JSON below as a bare
        // number, which keeps Holiday's last update three hours old whenever the test runs.
        const QString hoursAgo = QString::number(QDateTime::currentSecsSinceEpoch() - 3 * 3600);
        const QString state = root.path() + QStringLiteral("/state.json");
        // Tests lean on these values. The jobs add up to six rows and differ in status, and the
        // long folder, account and album names press on the column widths. Trip has work left
        // (1100 of 1200 done) and serves as the uploading row. OMBREL-2 starts with schedule
        // option 0 and OMBREL-3 has no schedule entry; the schedule test depends on both.
        ASSERT_TRUE(writeTestFile(state, QStringLiteral(R"({"appliances": [
            {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02", "hostName": "OMBREL-2", "features": 7,
             "storage": [{"port": "USB1", "serial": "S1", "vid": 1, "pid": 1,
                          "volumes": [{"label": "Disk 1", "share": "DISK1", "total": 1000, "used": 10}]}],
             "pictureShare": {"jobs": [
               {"name": "Holiday", "path": "DISK1/Pictures/Holiday in the mountains/", "status": 0, "lastUpdate": %1,
                "type": 0, "userName": "a.rather.long.account.name", "userID": "tok", "tags": "family mountains snow"},
               {"name": "Album", "path": "DISK1/Pictures/Summer/", "status": 21, "type": 1, "userName": "alice@example.com",
                "userID": "acct", "password": "pw", "albumName": "Summer holidays by the sea", "albumID": "5001"},
               {"name": "Trip", "path": "DISK1/Pictures/Trip/", "status": 3, "toDo": 1200, "done": 1100, "type": 0,
                "userName": "bob", "userID": "tok", "tags": "sea"}],
             "schedule": {"option": 0, "hour": 8, "minute": 0}}},
            {"address": "127.0.0.3", "mac": "00:1d:73:00:00:03", "hostName": "OMBREL-3", "features": 7,
             "storage": [{"port": "USB1", "serial": "S3", "vid": 1, "pid": 2,
                          "volumes": [{"label": "Stick", "share": "USB1", "total": 1000, "used": 10}]}],
             "pictureShare": {"jobs": [
               {"name": "Wait", "path": "USB1/Garden/", "status": 5, "type": 1, "userName": "dora", "userID": "a2",
                "password": "pw2", "albumName": "Roses", "albumID": "7"},
               {"name": "Old", "path": "USB1/Old/", "status": 1, "enabled": false, "type": 0, "userName": "carl",
                "userID": "tok2", "tags": "archive"},
               {"name": "Gone", "path": "USB1/Gone/", "status": 2, "type": 0, "userName": "carl", "userID": "tok2",
                "tags": "x"}]}}]})").arg(hoursAgo).toUtf8()));
        control = root.socketPath(QStringLiteral("control.sock"));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state, QStringLiteral("--shares"),
                                                              shares.folder, QStringLiteral("--control"), control}));
        // Holds everything back until the simulator reports itself ready, since the share refresh
        // further down talks to it. On failure its own output is the message.
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
        // Holiday's folder has to exist on disk, as the folder dialog is expected to find and
        // select it. It is also the one folder made here under Pictures: the folder order test
        // counts on exactly this name beside its own 300, so another one here would break that
        // test.
        ASSERT_TRUE(QDir().mkpath(shares.path("OMBREL-2", "DISK1", "Pictures/Holiday in the mountains")));
        ASSERT_TRUE(QDir().mkpath(shares.path("OMBREL-3", "USB1", "Garden")));
        ZTLConfig config;
        config.tickMs = 20;
        ztl = std::shared_ptr<ZTLLibrary>(ZTLLibrary::create(config));
        ASSERT_TRUE(ztl);
        ztl->setSearchRuleCookie(38150);

        // The main window at its first-start size, the tab among the others.
        window.setWindowTitle(QStringLiteral("Torvak Ombrel Control Center"));
        window.resize(640, 480);
        ScreenFit::keepOnScreen(&window);
        auto* layout = new QVBoxLayout(&window);
        tabs = new QTabWidget(&window);
        // Empty pages are enough here: they give the tab bar its neighbours, so the picture tab is
        // met as the third of three.
        tabs->addTab(new QWidget, QStringLiteral("Devices"));
        tabs->addTab(new QWidget, QStringLiteral("LAN Backup"));
        layout->addWidget(tabs);
        // The two are tied in both directions before the view is made: the shell points at the
        // controller, and the controller reports to the shell. The tests then read shell.open to
        // learn whether a window was opened.
        shell.tab = &controller;
        controller.setDelegate(&shell);
        view = controller.initiateListView(QRect(0, 0, 600, 400));
        tabs->addTab(view, QStringLiteral("Picture Share"));
        tabs->setCurrentWidget(view);
        const QList<ServerObject> servers{server(2, kMac2), server(3, kMac3)};
        // The job model gets its library and servers first, then the shares are refreshed, and the
        // storage database and volume list are handed over from that. The reload comes last, so
        // the rows are built with all of it in place.
        controller.jobs()->setZTLLibrary(ztl);
        controller.jobs()->setServerArray(servers);
        ASSERT_TRUE(shares.refresh(*ztl, servers)) << sim.output().constData();
        controller.setStorageDB(&shares.db);
        controller.setVolumeList(shares.volumeList());
        controller.reloadDataList(false);
        window.show();
        ASSERT_TRUE(XSession::waitExposed(&window));
        window.activateWindow();
        // Activation under X is granted by the window manager some time after the request, so the
        // test waits for it instead of assuming it.
        ASSERT_TRUE(XSession::waitFor([&] { return QApplication::activeWindow() == &window; }));
    }

    // Runs after skipped and half-finished set-ups too, which is why ztl is checked for null. The
    // alert answer, the list of shown alerts and the bundle path are static state that would reach
    // the next test in the same process; several tests expect Alerts::shown() to start empty. The
    // simulator's output is printed just for failed tests.
    void TearDown() override
    {
        Alerts::setAutomaticAnswer(std::nullopt);
        Alerts::clearShown();
        if (ztl)
            ztl->killBroadcastThread();
        Bundle::setMainPath(QString());
        if (HasFailure())
            std::fprintf(stderr, "%s\n", sim.output().constData());
    }

    // Finds the row by exact job name, so the tests don't depend on how the model orders its jobs.
    // An unknown name gives -1; callers pass names from SetUp's JSON.
    int rowOf(const char* name)
    {
        for (int r = 0; r < controller.jobModel()->rowCount(); ++r)
            if (controller.jobModel()->jobAt(r)->jobName() == QLatin1String(name))
                return r;
        return -1;
    }

    // In viewport coordinates, which is what clicks on the viewport and grabs of it need.
    // Scrolling changes the result, so it is asked for afresh and not stored.
    QRect rowRect(int row) { return controller.jobListView()->visualRect(controller.jobModel()->index(row, 0)); }

    // Every part of every shown row lies inside the row and clear of the parts beside it; the
    // controls are where the layout put them.
    void expectRowsLaidOut()
    {
        QNRowResizableTableView* table = controller.jobListView();
        // The viewport's width, not the table's: a vertical scroll bar takes its room from the
        // parts.
        const int width = table->viewport()->width();
        for (int row = 0; row < controller.jobModel()->rowCount(); ++row) {
            PictureShareJob* job = controller.jobModel()->jobAt(row);
            const QRect r = rowRect(row);
            // A row scrolled out of view (a small screen) is laid out when it comes into view.
            if (!table->viewport()->rect().intersects(r))
                continue;
            // The layout depends on the highlight, so the row's real state is passed on. With the
            // wrong one the widgets would be compared with places they were never given.
            const bool highlighted = table->selectionModel()->isRowSelected(row);
            const PictureShareListCell::RowLayout l = controller.listCell()->rowLayout(job, r, highlighted);
            const std::string name = job->jobName().toStdString();
            struct Part {
                const char* what;
                QRect rect;
            };
            // Left to right on the row's first line.
            const QList<Part> line = {{"check", l.check},        {"path", l.pathText},     {"service", l.serviceText},
                                      {"status", l.statusText}, {"error", l.errorLink}, {"cancel", l.cancel},
                                      {"upload", l.upload}};
            // The first free pixel column. QRect::right() is the last column inside, hence the + 1
            // below: a part starting at 20 and 100 wide has right() 119, and the next may start at
            // 120 but not at 119.
            int end = r.left();
            for (const Part& p : line) {
                // A null rectangle marks a part this row doesn't have. It is passed over without
                // moving end, so the next part is measured against the last one present.
                if (p.rect.isNull())
                    continue;
                EXPECT_GE(p.rect.left(), end) << name << ": " << p.what << " runs under the part before it";
                EXPECT_LE(p.rect.right(), width - 1) << name << ": " << p.what << " leaves the row";
                end = p.rect.right() + 1;
            }
            const PictureShareListCell::RowWidgets* w = controller.listCell()->widgetsOf(job);
            // A failed ASSERT in a helper returns from the helper alone; the calling test goes on.
            // Callers first wait until a row's widgets exist.
            ASSERT_TRUE(w) << name;
            if (w->uploadLink->isVisible()) {
                // Compares the widget on screen with the computed rectangle, so a layout that is
                // right on paper but was not applied to the link still fails.
                EXPECT_EQ(w->uploadLink->geometry(), l.upload) << name;
                // The whole title shows: the room is the link's own.
                EXPECT_EQ(w->uploadLink->displayedTitle(), Strings::text(QStringLiteral("Picture"), QStringLiteral("BUTTON_UPLOAD")));
            }
            if (w->errorLink->isVisible()) {
                EXPECT_EQ(w->errorLink->geometry(), l.errorLink) << name;
            }
            if (highlighted) {
                EXPECT_TRUE(r.contains(w->removeButton->geometry())) << name;
                // The status column begins with the status text or, where the row has none, with
                // the error link. The links with the job's details must end before whichever it
                // is.
                const int statusLeft = l.statusText.isNull() ? l.errorLink.left() : l.statusText.left();
                for (QNLinkButton* link : {w->extInfo1Link.data(), w->extInfo2Link.data()}) {
                    if (link->isVisible()) {
                        EXPECT_LT(link->geometry().right(), statusLeft) << name;
                    }
                }
            }
        }
    }

    // Declaration order matters, as members are destroyed in reverse. shares is built from root
    // and so follows it; sim comes after both, so the simulator object goes before the folders it
    // was started on. window is last of the objects and takes tabs and view, its children by then,
    // with it while the controller and shell still exist. The two raw pointers at the end own
    // nothing.
    TempRoot root;
    QString control;
    ApplianceShares shares{root};
    TestProcess sim;
    std::shared_ptr<ZTLLibrary> ztl;
    PictureShell shell;
    PictureShareJobController controller;
    QWidget window;
    QTabWidget* tabs = nullptr;
    QWidget* view = nullptr;
};

} // namespace

// At 640 x 480 each column stops where the next begins; a click on a row's folder name
// highlights the row, and the highlight stays across a refresh pass.
TEST_F(PictureTabX, RowsFitTheFirstStartWindow)
{
    // Three jobs from each of the two appliances.
    ASSERT_EQ(controller.jobModel()->rowCount(), 6);
    QNRowResizableTableView* table = controller.jobListView();
    // A row's widgets need not exist as soon as the window is active, so the layout check waits
    // for them.
    ASSERT_TRUE(XSession::waitFor([&] { return controller.listCell()->widgetsOf(controller.jobModel()->jobAt(0)); }));
    expectRowsLaidOut();
    XSession::saveScreenshot(QStringLiteral("picture-tab-640"));

    const int holiday = rowOf("Holiday");
    // Taken with highlighted false, because the row is still plain when the click lands. The
    // centre of the path text is then a point on the folder name itself.
    const PictureShareListCell::RowLayout before =
        controller.listCell()->rowLayout(controller.jobModel()->jobAt(holiday), rowRect(holiday), false);
    XSession::click(table->viewport(), before.pathText.center());
    ASSERT_TRUE(XSession::waitFor([&] { return table->currentIndex().row() == holiday; }));
    EXPECT_TRUE(table->selectionModel()->isRowSelected(holiday));
    EXPECT_TRUE(shell.open.isEmpty()); // the click selects; it opens nothing
    // The current index changes first; the visible Remove button shows that the row's widgets have
    // followed. Checking the layout before that could compare the old places with the new layout.
    ASSERT_TRUE(XSession::waitFor([&] { return controller.listCell()->widgetsOf(controller.jobModel()->jobAt(holiday))->removeButton->isVisible(); }));
    expectRowsLaidOut();
    EXPECT_TRUE(clipped(&window).isEmpty()) << LayoutCheck::describe(clipped(&window)).toStdString();
    XSession::saveScreenshot(QStringLiteral("picture-tab-640-highlighted"));

    controller.reloadDataList(false);
    // The widgets are looked up again after the reload, not taken from a pointer kept from before
    // it.
    ASSERT_TRUE(XSession::waitFor([&] { return controller.listCell()->widgetsOf(controller.jobModel()->jobAt(holiday))->removeButton->isVisible(); }));
    EXPECT_EQ(table->currentIndex().row(), holiday);

    // The uploading row highlighted: its settings and Remove are off.
    const int trip = rowOf("Trip");
    const PictureShareListCell::RowLayout tripLayout =
        controller.listCell()->rowLayout(controller.jobModel()->jobAt(trip), rowRect(trip), false);
    XSession::click(table->viewport(), tripLayout.pathText.center());
    ASSERT_TRUE(XSession::waitFor([&] { return table->currentIndex().row() == trip; }));
    const PictureShareListCell::RowWidgets* w = controller.listCell()->widgetsOf(controller.jobModel()->jobAt(trip));
    ASSERT_TRUE(XSession::waitFor([&] { return w->removeButton->isVisible(); }));
    EXPECT_FALSE(w->removeButton->isEnabled());
    // A click on its folder opens nothing.
    XSession::click(w->pathLink);
    // Here the good outcome is the wait running out: nothing may open during the whole of it. A
    // check made directly after the click would miss a window that opens a little later.
    EXPECT_FALSE(XSession::waitFor([&] { return !shell.open.isEmpty(); }, 500));
    expectRowsLaidOut();
    XSession::saveScreenshot(QStringLiteral("picture-tab-640-uploading"));
}

// The folder choosers of the wizard and the folder dialog: every field has its label, every text
// fits, and Escape closes them as Cancel does.
TEST_F(PictureTabX, FolderChoosersLabelEveryField)
{
    controller.AddJob();
    PictureShareAddJobWindow* wizard = controller.addJobWindow();
    ASSERT_TRUE(XSession::waitExposed(wizard));
    // Opened out fully, so that the fit check and the screenshot meet the nested rows as well.
    wizard->fileOutline->expandAll();
    PictureShareEditPathWindow* dialog = controller.editPathWindow();
    // The casts give both elements one type; a braced list of two different pointer types would
    // not compile in a range-based for. The wizard comes first, and its Escape at the end of the
    // first pass clears the way for the dialog in the second.
    for (QWidget* w : {static_cast<QWidget*>(wizard), static_cast<QWidget*>(dialog)}) {
        if (w == dialog) {
            ASSERT_TRUE(XSession::waitFor([&] { return !wizard->isVisible(); }));
            controller.EditPath(controller.jobModel()->jobAt(rowOf("Holiday")));
            ASSERT_TRUE(XSession::waitExposed(dialog));
        }
        const QString name = w->objectName();
        PictureShareFolderOutline* folder = w->findChild<PictureShareFolderOutline*>();
        ASSERT_TRUE(folder) << name.toStdString();
        for (QLineEdit* field : {folder->pathField(), folder->altPathField()}) {
            bool labelled = false;
            // A field counts as labelled when at least one label names it as its buddy, is visible
            // and has text. A hidden or empty buddy is not enough.
            for (QLabel* label : w->findChildren<QLabel*>())
                labelled = labelled || (label->buddy() == field && label->isVisible() && !label->text().isEmpty());
            EXPECT_TRUE(labelled) << name.toStdString() << ' ' << field->objectName().toStdString();
        }
        if (w == dialog) {
            // The job's folder is chosen, with both its paths.
            EXPECT_EQ(folder->outline()->currentIndex().data().toString(), "Holiday in the mountains");
            // The network path is made up of the host name, then the job's stored path with its
            // closing slash.
            EXPECT_EQ(folder->networkPath(), "smb://OMBREL-2/DISK1/Pictures/Holiday in the mountains/");
        }
        EXPECT_TRUE(clipped(w).isEmpty()) << LayoutCheck::describe(clipped(w)).toStdString();
        XSession::saveScreenshot(QStringLiteral("picture-folder-") + name);
        // Keys go to the active window, so the window is activated, and the wait for that
        // finished, before Escape is sent. Otherwise the key could land in the main window.
        w->activateWindow();
        ASSERT_TRUE(XSession::waitFor([&] { return QApplication::activeWindow() == w; }));
        XSession::key(QStringLiteral("Escape"));
        ASSERT_TRUE(XSession::waitFor([&] { return !w->isVisible(); })) << name.toStdString();
        EXPECT_TRUE(shell.open.isEmpty());
    }
}

// The schedule window while one appliance is silent: the wait for it has a Cancel that ends it at
// once and opens nothing; waited out, the window names the silent appliance, and OK leaves its
// schedule alone.
TEST_F(PictureTabX, TheScheduleWindowNamesASilentApplianceAndItsWaitCanBeCancelled)
{
    // The silence stays on through both passes and is lifted after OK, when the schedules are read
    // back.
    ASSERT_TRUE(SimControlClient(control).ok(QStringLiteral("fault 127.0.0.3 silent on")));
    PictureShareOptionWindow* w = controller.optionWindow();
    ASSERT_TRUE(w);
    // The cancelled pass goes first and ends with continue, leaving the window closed; the second
    // pass then opens it and carries on to OK.
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "waited out");
        // The window's read runs in a nested event loop: a timer meets the sheet there.
        bool sheetSeen = false;
        QString cancelText;
        QElapsedTimer sinceCancel;
        QTimer poll;
        poll.setInterval(20);
        // EditOption below does not return until the read has ended, so code after it could not
        // press Cancel. This handler runs inside that nested loop every 20 ms until it finds the
        // sheet and its button both visible. The locals it captures by reference live as long as
        // poll, which is destroyed with them at the end of the pass.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* sheet = window.findChild<QProgressDialog*>(QStringLiteral("ConnectionProcessPanel"));
            QPushButton* button = sheet ? sheet->findChild<QPushButton*>() : nullptr;
            if (sheetSeen || !sheet || !sheet->isVisible() || !button || !button->isVisible())
                return;
            // Set before the steps that follow, since waiting and clicking can let events run and
            // bring the timer back in here. The check above then turns the second call away, and
            // Cancel is pressed once.
            sheetSeen = true;
            cancelText = button->text();
            if (!cancel)
                return;
            XSession::waitExposed(sheet);
            XSession::saveScreenshot(QStringLiteral("picture-schedule-reading"));
            // Started just before the click, so the time measured covers the click and everything
            // up to EditOption's return.
            sinceCancel.start();
            XSession::click(button);
        });
        poll.start();
        controller.EditOption();
        poll.stop();
        EXPECT_TRUE(sheetSeen);
        EXPECT_EQ(cancelText, QStringLiteral("Cancel"));
        if (cancel) {
            // A timer that was never started is invalid, so this shows that the click was reached.
            // Without it the limit on the next line would say nothing.
            ASSERT_TRUE(sinceCancel.isValid());
            EXPECT_LT(sinceCancel.elapsed(), 3000);
            EXPECT_FALSE(w->isVisible());
            EXPECT_TRUE(shell.open.isEmpty());
            EXPECT_TRUE(Alerts::shown().isEmpty());
            EXPECT_FALSE(MainThread::unwinding());
            continue;
        }
        ASSERT_TRUE(XSession::waitExposed(w));
        ASSERT_TRUE(w->silentNote->isVisible());
        EXPECT_TRUE(w->silentNote->text().contains(QLatin1String("OMBREL-3"))) << w->silentNote->text().toStdString();
        EXPECT_FALSE(w->silentNote->text().contains(QLatin1String("OMBREL-2")));
        EXPECT_TRUE(clipped(w).isEmpty()) << LayoutCheck::describe(clipped(w)).toStdString();
        XSession::saveScreenshot(QStringLiteral("picture-schedule-silent"));
        // Any time, for the one that answered; the silent one is not asked.
        w->singleSelect->button(1)->setChecked(true);
        // The button chosen above has id 1 in its group, and 1 is the option read back below. The
        // simulator started with 0, so the change can have come from this click alone.
        XSession::click(w->okButton);
        // A far longer limit than elsewhere, as the window may stay up while the choice is sent to
        // the appliance.
        ASSERT_TRUE(XSession::waitFor([&] { return !w->isVisible(); }, 20000));
        EXPECT_TRUE(Alerts::shown().isEmpty());
        ASSERT_TRUE(SimControlClient(control).ok(QStringLiteral("fault 127.0.0.3 silent off")));
        PictureShareOption answered;
        // The address as a number, one byte for each part: 0x7F is 127, so 0x7F000002 is
        // 127.0.0.2.
        ASSERT_TRUE(controller.jobs()->getPictOption(0x7F000002, &answered));
        EXPECT_EQ(answered.updateOption(), 1);
        PictureShareOption kept;
        ASSERT_TRUE(controller.jobs()->getPictOption(0x7F000003, &kept));
        // The simulator's state gave this appliance no schedule. Finding it still without one
        // shows that OK wrote nothing there.
        EXPECT_FALSE(kept.isUpdateScheduleInitiated());
    }
}

// A share with many folders: the wizard's folder chooser lists them as a file manager does.
TEST_F(PictureTabX, TheFolderChooserListsFoldersInAFileManagersOrder)
{
    // Every third name has a capital: "dir 1", "dir 2", "Dir 3", "dir 4". A case-sensitive sort
    // would put the 100 "Dir" names first, and a plain text sort "dir 10" before "dir 2", so
    // either mistake shows. The folders are made in steps of seven: dir 1, dir 8, Dir 15 and so
    // on. As 7 and 300 share no factor, (i * 7) % 300 meets each index once; i = 43 gives 301 %
    // 300 = 1, which is dir 2.
    QStringList names;
    for (int i = 1; i <= 300; ++i)
        names << QStringLiteral("%1 %2").arg(i % 3 ? QStringLiteral("dir") : QStringLiteral("Dir")).arg(i);
    // Made in an order of their own: the file system's is not the one shown.
    for (int i = 0; i < names.size(); ++i)
        ASSERT_TRUE(QDir().mkpath(shares.path("OMBREL-2", "DISK1", "Pictures/" + names[(i * 7) % names.size()])));
    controller.AddJob();
    PictureShareAddJobWindow* wizard = controller.addJobWindow();
    ASSERT_TRUE(XSession::waitExposed(wizard));
    QTreeView* tree = wizard->fileOutline;
    QAbstractItemModel* model = tree->model();
    // Looks through the direct children of parent for an exact display text. An empty parent index
    // means the top level, and an invalid index comes back when nothing matches, which the callers
    // assert on.
    const auto child = [model](const QModelIndex& parent, const QString& name) {
        for (int r = 0; r < model->rowCount(parent); ++r)
            if (model->index(r, 0, parent).data().toString() == name)
                return model->index(r, 0, parent);
        return QModelIndex();
    };
    const QModelIndex appliance = child({}, QStringLiteral("OMBREL-2"));
    ASSERT_TRUE(appliance.isValid());
    // Taken by position, as this appliance has a single volume; the test need not know how the
    // outline words its name.
    const QModelIndex disk = model->index(0, 0, appliance);
    ASSERT_TRUE(disk.isValid());
    const QModelIndex pictures = child(disk, QStringLiteral("Pictures"));
    ASSERT_TRUE(pictures.isValid());
    // From the top down: a folder's rows have a place in the tree once all the levels above them
    // are expanded, and the visualRect check near the end needs that place.
    tree->expand(appliance);
    tree->expand(disk);
    tree->expand(pictures);
    QStringList shown;
    for (int r = 0; r < model->rowCount(pictures); ++r)
        shown << model->index(r, 0, pictures).data().toString();
    QStringList expected = names;
    // Holiday has no number to sort by, so it is kept at the front, outside the sorted range, and
    // moved to the end by the rotate below. The list then runs from "dir 1" to "Dir 300" and
    // closes with Holiday, 301 names in all.
    expected.prepend(QStringLiteral("Holiday in the mountains"));
    // "dir 1", "dir 2", "Dir 3", ... "dir 10": case aside, by number.
    std::stable_sort(expected.begin() + 1, expected.end(), [](const QString& a, const QString& b) {
        return a.section(QLatin1Char(' '), 1).toInt() < b.section(QLatin1Char(' '), 1).toInt();
    });
    // Asserted before the contents, so that a missing or extra folder is reported as a count and
    // not as two long lists that differ.
    ASSERT_EQ(shown.size(), expected.size());
    std::rotate(expected.begin(), expected.begin() + 1, expected.end()); // "dir" before "Holiday"
    EXPECT_EQ(shown, expected);
    // The share's folder chosen: its field shows it as the job keeps it.
    tree->setCurrentIndex(model->index(2, 0, pictures));
    // Row 2 is the third folder, "Dir 3". The field has the form of "path" in the simulator's
    // JSON: share first, no host, a closing slash, and the capital kept.
    EXPECT_EQ(wizard->filePath->text(), QStringLiteral("DISK1/Pictures/Dir 3/"));
    tree->scrollTo(model->index(0, 0, pictures), QAbstractItemView::PositionAtTop);
    ASSERT_TRUE(XSession::waitFor([&] { return tree->isExpanded(pictures) && tree->visualRect(model->index(0, 0, pictures)).isValid(); }));
    // Lets pending layout and paint events finish, then draws at once, so the fit check and the
    // screenshot see the scrolled tree.
    QCoreApplication::processEvents();
    wizard->repaint();
    EXPECT_TRUE(clipped(wizard).isEmpty()) << LayoutCheck::describe(clipped(wizard)).toStdString();
    XSession::saveScreenshot(QStringLiteral("picture-folder-order"));
}

namespace {

// The strongest contrast between a text's strokes and its background in r of image (device
// pixels): the background is the rectangle's commonest colour.
double textContrast(const QImage& image, const QRect& r)
{
    // Counts how often each exact colour occurs. The caller cuts r to the image, because pixel()
    // needs coordinates inside it. For an empty rectangle the counts stay empty and the result is
    // 1.
    QHash<QRgb, int> counts;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    // Below any real count, so the first colour is taken and later ones replace it when they are
    // strictly commoner.
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most)
            most = it.value(), background = it.key();
    double best = 1;
    // Smoothed edges mix the text's colour with the background and so score lower than the solid
    // strokes. Taking the highest ratio measures the strokes and not their edges.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, LayoutCheck::contrast(QColor(it.key()), QColor(background)));
    return best;
}

} // namespace

// The highlighted row's host, service and status read on the band in every style; so does the
// account window's refusal line on its background.
TEST_F(PictureTabX, TheHighlightedRowAndTheRefusalLineRead)
{
    QNRowResizableTableView* table = controller.jobListView();
    const int holiday = rowOf("Holiday");
    ASSERT_TRUE(XSession::waitFor([&] { return controller.listCell()->widgetsOf(controller.jobModel()->jobAt(holiday)); }));
    const PictureShareListCell::RowLayout before =
        controller.listCell()->rowLayout(controller.jobModel()->jobAt(holiday), rowRect(holiday), false);
    XSession::click(table->viewport(), before.pathText.center());
    ASSERT_TRUE(XSession::waitFor([&] { return table->currentIndex().row() == holiday; }));
    ASSERT_TRUE(XSession::waitFor(
        [&] { return controller.listCell()->widgetsOf(controller.jobModel()->jobAt(holiday))->removeButton->isVisible(); }));
    // Asked for again with highlighted true, since the texts are measured where they stand on the
    // band, not where the click found them.
    const PictureShareListCell::RowLayout l =
        controller.listCell()->rowLayout(controller.jobModel()->jobAt(holiday), rowRect(holiday), true);
    const QPixmap shot = table->viewport()->grab();
    const QImage image = shot.toImage();
    const qreal dpr = shot.devicePixelRatio();
    // Rectangles are in logical pixels, the grabbed image in device pixels. At a ratio of 2,
    // columns 10 to 59 become 20 to 118; the far edge falls one short of 119, so the area stays
    // inside the text's own.
    const auto device = [dpr](const QRect& r) {
        return QRect(QPoint(int(r.left() * dpr), int(r.top() * dpr)), QPoint(int(r.right() * dpr), int(r.bottom() * dpr)));
    };
    for (const auto& [what, rect] : {std::pair{"host", l.hostText}, std::pair{"service", l.serviceText},
                                     std::pair{"status", l.statusText}}) {
        // An empty rectangle would come out as a contrast of 1 and look like a colour problem.
        // Stopping here names the real cause.
        ASSERT_FALSE(rect.isEmpty()) << what;
        // 4.5 is the least contrast WCAG asks for text of normal size at level AA.
        EXPECT_GE(textContrast(image, device(rect) & image.rect()), 4.5) << what;
    }
    XSession::saveScreenshot(QStringLiteral("picture-tab-highlighted-row"));

    PictureShareEditUserWindow* account = controller.editUserWindow();
    ASSERT_TRUE(account);
    // The text is set by hand, so the line can be judged without a refused sign-in. The colours
    // are read from the palettes once the window is exposed, when its style has been applied.
    account->loginFailedTitle->setText(QStringLiteral("The account name or password was not accepted."));
    account->show();
    ASSERT_TRUE(XSession::waitExposed(account));
    const QColor line = account->loginFailedTitle->palette().color(QPalette::WindowText);
    EXPECT_GE(LayoutCheck::contrast(line, account->palette().color(QPalette::Window)), 4.5) << line.name().toStdString();
    // Guards against reaching the contrast by turning the line grey or black. A colour with red
    // 192 and green 32 passes, as 192 is more than 72; a grey, with both equal, fails.
    EXPECT_GT(line.red(), line.green() + 40); // still a red
    account->hide();
}
