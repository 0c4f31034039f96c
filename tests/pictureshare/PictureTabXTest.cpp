// The picture share tab and its folder choosers in a private X session, at the control center's
// first-start size (640 x 480), met as a person does: real clicks and keys, screenshots, every
// text inside its own room. Against ombrel-appliance-sim with folder shares, as in the demo.
#include "Alerts.h"
#include "ApplianceShares.h"
#include "Bundle.h"
#include "LayoutCheck.h"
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
#include "QNLinkButton.h"
#include "Strings.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "XSession.h"
#include "ZTLLibrary.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

const uint8_t kMac2[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x02};
const uint8_t kMac3[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x03};

class PictureTabX : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = XSession::skipReason(XSession::Sanitizers::NotThread); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        QString problem;
        if (!loopbackAliasesUsable(2, 3, &problem))
            GTEST_SKIP() << problem.toStdString();
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        const QString hoursAgo = QString::number(QDateTime::currentSecsSinceEpoch() - 3 * 3600);
        const QString state = root.path() + QStringLiteral("/state.json");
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
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state, QStringLiteral("--shares"), shares.folder}));
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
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
        auto* layout = new QVBoxLayout(&window);
        tabs = new QTabWidget(&window);
        tabs->addTab(new QWidget, QStringLiteral("Devices"));
        tabs->addTab(new QWidget, QStringLiteral("LAN Backup"));
        layout->addWidget(tabs);
        shell.tab = &controller;
        controller.setDelegate(&shell);
        view = controller.initiateListView(QRect(0, 0, 600, 400));
        tabs->addTab(view, QStringLiteral("Picture Share"));
        tabs->setCurrentWidget(view);
        const QList<ServerObject> servers{server(2, kMac2), server(3, kMac3)};
        controller.jobs()->setZTLLibrary(ztl);
        controller.jobs()->setServerArray(servers);
        ASSERT_TRUE(shares.refresh(*ztl, servers)) << sim.output().constData();
        controller.setStorageDB(&shares.db);
        controller.setVolumeList(shares.volumeList());
        controller.reloadDataList(false);
        window.show();
        ASSERT_TRUE(XSession::waitExposed(&window));
        window.activateWindow();
        ASSERT_TRUE(XSession::waitFor([&] { return QApplication::activeWindow() == &window; }));
    }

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

    int rowOf(const char* name)
    {
        for (int r = 0; r < controller.jobModel()->rowCount(); ++r)
            if (controller.jobModel()->jobAt(r)->jobName() == QLatin1String(name))
                return r;
        return -1;
    }

    QRect rowRect(int row) { return controller.jobListView()->visualRect(controller.jobModel()->index(row, 0)); }

    // Every part of every shown row lies inside the row and clear of the parts beside it; the
    // controls are where the layout put them.
    void expectRowsLaidOut()
    {
        QNRowResizableTableView* table = controller.jobListView();
        const int width = table->viewport()->width();
        for (int row = 0; row < controller.jobModel()->rowCount(); ++row) {
            PictureShareJob* job = controller.jobModel()->jobAt(row);
            const QRect r = rowRect(row);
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
            int end = r.left();
            for (const Part& p : line) {
                if (p.rect.isNull())
                    continue;
                EXPECT_GE(p.rect.left(), end) << name << ": " << p.what << " runs under the part before it";
                EXPECT_LE(p.rect.right(), width - 1) << name << ": " << p.what << " leaves the row";
                end = p.rect.right() + 1;
            }
            const PictureShareListCell::RowWidgets* w = controller.listCell()->widgetsOf(job);
            ASSERT_TRUE(w) << name;
            if (w->uploadLink->isVisible()) {
                EXPECT_EQ(w->uploadLink->geometry(), l.upload) << name;
                // The whole title shows: the room is the link's own.
                EXPECT_EQ(w->uploadLink->displayedTitle(), Strings::text(QStringLiteral("Picture"), QStringLiteral("BUTTON_UPLOAD")));
            }
            if (w->errorLink->isVisible()) {
                EXPECT_EQ(w->errorLink->geometry(), l.errorLink) << name;
            }
            if (highlighted) {
                EXPECT_TRUE(r.contains(w->removeButton->geometry())) << name;
                const int statusLeft = l.statusText.isNull() ? l.errorLink.left() : l.statusText.left();
                for (QNLinkButton* link : {w->extInfo1Link.data(), w->extInfo2Link.data()}) {
                    if (link->isVisible()) {
                        EXPECT_LT(link->geometry().right(), statusLeft) << name;
                    }
                }
            }
        }
    }

    TempRoot root;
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
    ASSERT_EQ(controller.jobModel()->rowCount(), 6);
    QNRowResizableTableView* table = controller.jobListView();
    ASSERT_TRUE(XSession::waitFor([&] { return controller.listCell()->widgetsOf(controller.jobModel()->jobAt(0)); }));
    expectRowsLaidOut();
    XSession::saveScreenshot(QStringLiteral("picture-tab-640"));

    const int holiday = rowOf("Holiday");
    const PictureShareListCell::RowLayout before =
        controller.listCell()->rowLayout(controller.jobModel()->jobAt(holiday), rowRect(holiday), false);
    XSession::click(table->viewport(), before.pathText.center());
    ASSERT_TRUE(XSession::waitFor([&] { return table->currentIndex().row() == holiday; }));
    EXPECT_TRUE(table->selectionModel()->isRowSelected(holiday));
    EXPECT_TRUE(shell.open.isEmpty()); // the click selects; it opens nothing
    ASSERT_TRUE(XSession::waitFor([&] { return controller.listCell()->widgetsOf(controller.jobModel()->jobAt(holiday))->removeButton->isVisible(); }));
    expectRowsLaidOut();
    EXPECT_TRUE(clipped(&window).isEmpty()) << LayoutCheck::describe(clipped(&window)).toStdString();
    XSession::saveScreenshot(QStringLiteral("picture-tab-640-highlighted"));

    controller.reloadDataList(false);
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
    wizard->fileOutline->expandAll();
    PictureShareEditPathWindow* dialog = controller.editPathWindow();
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
            for (QLabel* label : w->findChildren<QLabel*>())
                labelled = labelled || (label->buddy() == field && label->isVisible() && !label->text().isEmpty());
            EXPECT_TRUE(labelled) << name.toStdString() << ' ' << field->objectName().toStdString();
        }
        if (w == dialog) {
            // The job's folder is chosen, with both its paths.
            EXPECT_EQ(folder->outline()->currentIndex().data().toString(), "Holiday in the mountains");
            EXPECT_EQ(folder->networkPath(), "smb://OMBREL-2/DISK1/Pictures/Holiday in the mountains/");
        }
        EXPECT_TRUE(clipped(w).isEmpty()) << LayoutCheck::describe(clipped(w)).toStdString();
        XSession::saveScreenshot(QStringLiteral("picture-folder-") + name);
        w->activateWindow();
        ASSERT_TRUE(XSession::waitFor([&] { return QApplication::activeWindow() == w; }));
        XSession::key(QStringLiteral("Escape"));
        ASSERT_TRUE(XSession::waitFor([&] { return !w->isVisible(); })) << name.toStdString();
        EXPECT_TRUE(shell.open.isEmpty());
    }
}
