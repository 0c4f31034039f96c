// End to end: the online backup schedule editor, the add-folder wizard and the folder editor
// against ombrel-appliance-sim on 127.0.0.2 to .6, offscreen, with preloaded alert answers: which
// page shows, the times offered, what is sent.
#include "Alerts.h"
#include "ControlCenterBundle.h"
#include "LogCapture.h"
#include "Loopback.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "WANBackupJobController.h"
#include "WANBackupScheduleEditor.h"
#include "WANBackupAddFolderWizard.h"
#include "WANBackupEditPathWindow.h"
#include "WANBackupJobRow.h"
#include "FileSystemItem.h"
#include "QNLimitedFSDataSource.h"
#include "MountTable.h"
#include "ZTLLibrary.h"
#include "OnlineSimControllerTest.h"
#include "ModalScript.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

std::shared_ptr<ServerObject> appliance(int n)
{
    auto s = std::make_shared<ServerObject>();
    const uint8_t mac[6] = {0x00, 0x1D, 0x73, 0, 0, uint8_t(n)};
    s->setIPAddress(loopbackAddress(n));
    s->setHardwareAddress(mac);
    s->setHostName(QStringLiteral("OMBREL-%1").arg(n));
    s->setDeviceSearchEnable(true);
    s->setImplementedCommand(7);
    return s;
}

class OnlineEditors : public OnlineSimControllerTest
{
protected:
    void SetUp() override
    {
        QString problem;
        if (!loopbackAliasesUsable(2, 6, &problem))
            GTEST_SKIP() << problem.toStdString();
        // .2 and .3 upload at 14:30, .4 and .5 have no time, .6 is silent.
        startSim(R"({"appliances": [
            {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02", "features": 7,
             "onlineBackup": {"option": {"option": 0, "hour": 14, "minute": 30},
                              "jobs": [{"name": "Docs", "path": "DISK1/Docs/", "status": 0},
                                       {"name": "Gone", "path": "DISK1/Other/", "status": 0}]}},
            {"address": "127.0.0.3", "mac": "00:1d:73:00:00:03", "features": 7,
             "onlineBackup": {"option": {"option": 0, "hour": 14, "minute": 30}}},
            {"address": "127.0.0.4", "mac": "00:1d:73:00:00:04", "features": 7},
            {"address": "127.0.0.5", "mac": "00:1d:73:00:00:05", "features": 7},
            {"address": "127.0.0.6", "mac": "00:1d:73:00:00:06", "features": 7, "faults": {"silent": true}}]})",
                 38151);
    }

    // Volumes: a share of .2 by address, one of .4 by host name, one of the silent .6, a local disk.
    void mountVolumes()
    {
        const QString volumes = root.resolve("/Volumes");
        for (const char* d : {"/DISK1/Docs", "/DISK1/Other", "/USB/Pics", "/QUIET/x", "/Local/mine"})
            ASSERT_TRUE(QDir().mkpath(volumes + d));
        auto canon = [&](const char* d) { return QFileInfo(volumes + d).canonicalFilePath(); };
        MountTable::inject({{canon("/DISK1"), "cifs", "//127.0.0.2/DISK1"},
                            {canon("/USB"), "cifs", "//ombrel-4/USB"},
                            {canon("/QUIET"), "cifs", "//127.0.0.6/QUIET"},
                            {canon("/Local"), "ext4", "/dev/sdb1"}});
    }
    void TearDown() override
    {
        MountTable::clearInjection();
        OnlineSimControllerTest::TearDown();
    }

    std::unique_ptr<WANBackupScheduleEditor> open(const ServerList& servers)
    {
        controller.setServerArray(servers);
        return controller.openScheduleEditor();
    }
};

} // namespace

TEST_F(OnlineEditors, ScheduleEditorPagesAndTheirSaves)
{
    // Two with the same time: the multi page lists it once; "the same time" sends it to both.
    std::unique_ptr<WANBackupScheduleEditor> two = open({appliance(2), appliance(3)});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->currentPage(), QStringLiteral("WBMultiOption"));
    EXPECT_EQ(two->times(), QStringList{QStringLiteral("02:30 PM")});
    screenshot(two.get(), QStringLiteral("online-backup-schedule-multi.png"));
    EXPECT_TRUE(controller.saveSchedule(*two));
    EXPECT_EQ(simLines(QStringLiteral("schedule 0 14:30")), 2) << sim.output().constData();

    // One appliance: the single page showing its time.
    std::unique_ptr<WANBackupScheduleEditor> one = open({appliance(2)});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->currentPage(), QStringLiteral("WBSingleOption"));
    EXPECT_EQ(one->modeGroup()->checkedId(), int(WANBackupScheduleEditor::kAtTime));
    EXPECT_EQ(one->hourBox()->currentText() + one->minuteBox()->currentText() + one->ampmBox()->currentText(),
              QStringLiteral("0230PM"));
    screenshot(one.get(), QStringLiteral("online-backup-schedule-single.png"));
    // 12 PM is noon.
    one->hourBox()->setCurrentIndex(11);
    one->minuteBox()->setCurrentIndex(0);
    EXPECT_TRUE(controller.saveSchedule(*one));
    EXPECT_EQ(simLines(QStringLiteral("schedule 0 12:0\\b")), 1) << sim.output().constData();
    // Any time on the single page keeps the time its lists show.
    one->modeGroup()->button(WANBackupScheduleEditor::kAnyTime)->setChecked(true);
    EXPECT_TRUE(controller.saveSchedule(*one));
    EXPECT_EQ(simLines(QStringLiteral("schedule 1 12:0\\b")), 1) << sim.output().constData();

    // Two without a time: the single page, and the save reaches both; 12 AM is midnight.
    std::unique_ptr<WANBackupScheduleEditor> none = open({appliance(4), appliance(5)});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->currentPage(), QStringLiteral("WBSingleOption"));
    none->modeGroup()->button(WANBackupScheduleEditor::kAtTime)->setChecked(true);
    none->hourBox()->setCurrentIndex(11);
    none->ampmBox()->setCurrentIndex(0);
    EXPECT_TRUE(controller.saveSchedule(*none));
    EXPECT_EQ(simLines(QStringLiteral("schedule 0 0:0")), 2) << sim.output().constData();

    // "Right away" sends option 1 at 00:00.
    none->modeGroup()->button(WANBackupScheduleEditor::kAnyTime)->setChecked(true);
    EXPECT_TRUE(controller.saveSchedule(*none));
    EXPECT_EQ(simLines(QStringLiteral("schedule 1 0:0")), 2) << sim.output().constData();
    EXPECT_TRUE(Alerts::shown().isEmpty());

    // "One time for all" reaches every online backup appliance of the moment, also one that was
    // not asked when the editor opened.
    two = open({appliance(2), appliance(3)});
    ASSERT_TRUE(two);
    ASSERT_EQ(two->currentPage(), QStringLiteral("WBMultiOption"));
    two->sameTimeBox()->setCurrentText(QStringLiteral("02:30 PM"));
    controller.setServerArray({appliance(2), appliance(3), appliance(4)});
    EXPECT_TRUE(controller.saveSchedule(*two));
    EXPECT_EQ(simLines(QStringLiteral("schedule 0 14:30")), 5) << sim.output().constData();
    EXPECT_EQ(simLines(QStringLiteral("127.0.0.4.*schedule 0 14:30")), 1) << sim.output().constData();

    // None answering: the failure alert and no editor.
    EXPECT_FALSE(open({appliance(6)}));
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(Alerts::shown()[0].message, QStringLiteral("Failed to communicate with Ombrel."));
}

namespace {

QModelIndex childNamed(const QAbstractItemModel& m, const QModelIndex& parent, const QString& name)
{
    for (int r = 0; r < m.rowCount(parent); ++r)
        if (m.data(m.index(r, 0, parent), Qt::DisplayRole).toString() == name)
            return m.index(r, 0, parent);
    return {};
}

} // namespace

TEST_F(OnlineEditors, AddFolderWizardMakesTheJobAndTheSchedule)
{
    mountVolumes();
    // .5 backs up over the LAN but offers no online backup: not a place for an online job.
    std::shared_ptr<ServerObject> lanOnly = appliance(5);
    lanOnly->setImplementedCommand(0x05);
    controller.setServerArray({appliance(2), appliance(4), lanOnly, appliance(6)});
    auto choose = [](WANBackupAddFolderWizard& w, const QString& share, const QString& folder) {
        const QAbstractItemModel& m = *w.outline()->model();
        QModelIndex i;
        for (int r = 0; r < m.rowCount() && !i.isValid(); ++r)
            i = childNamed(m, m.index(r, 0), share);
        if (!folder.isEmpty())
            i = childNamed(m, i, folder);
        w.outline()->setCurrentIndex(i);
    };

    // Each appliance lists its own shares, and nothing else mounted here.
    std::unique_ptr<WANBackupAddFolderWizard> w = controller.openAddFolderWizard();
    ASSERT_TRUE(w);
    const QAbstractItemModel& outline = *w->outline()->model();
    QStringList shown;
    for (int r = 0; r < outline.rowCount(); ++r) {
        QStringList shares;
        for (int c = 0; c < outline.rowCount(outline.index(r, 0)); ++c)
            shares << outline.index(c, 0, outline.index(r, 0)).data().toString();
        shown << outline.index(r, 0).data().toString() + QLatin1Char(':') + shares.join(QLatin1Char(','));
    }
    EXPECT_EQ(shown, (QStringList{QStringLiteral("OMBREL-2:DISK1"), QStringLiteral("OMBREL-4:USB"),
                                  QStringLiteral("OMBREL-6:QUIET")}));

    // The appliance has a time: "Finish1"; the share itself leaves Next off.
    choose(*w, "DISK1", {});
    EXPECT_FALSE(w->nextButton()->isEnabled());
    choose(*w, "DISK1", "Docs");
    EXPECT_TRUE(w->nextButton()->isEnabled());
    EXPECT_EQ(w->networkPath(), QStringLiteral("smb://OMBREL-2/DISK1/Docs/"));
    EXPECT_EQ(w->localPath(), root.resolve("/Volumes/DISK1/Docs/"));
    w->outline()->expandAll();
    screenshot(w.get(), QStringLiteral("online-backup-wizard-folder.png"));
    ASSERT_TRUE(controller.addFolderNext(*w));
    EXPECT_EQ(w->currentPage(), QStringLiteral("Finish1"));
    EXPECT_EQ(w->atTimeCell()->text(), QStringLiteral("Wait to upload until:'02:30' PM"));
    EXPECT_EQ(w->uploadTag(), 0);
    EXPECT_FALSE(w->cancelButton()->isEnabled());
    screenshot(w.get(), QStringLiteral("online-backup-wizard-finish1.png"));
    ASSERT_TRUE(controller.addFolderFinish(*w));
    EXPECT_TRUE(sim.waitForOutput("path \"DISK1/Docs/\" enabled 1 upload now 0 (new): OK")) << sim.output().constData();
    EXPECT_EQ(simLines(QStringLiteral("SET WAN_OPTION")), 0);

    // No time: "Finish2" from 12:00 AM and "right away"; at 02:30 PM the schedule goes first.
    w = controller.openAddFolderWizard();
    choose(*w, "USB", "Pics");
    EXPECT_EQ(w->networkPath(), QStringLiteral("smb://OMBREL-4/USB/Pics/"));
    ASSERT_TRUE(controller.addFolderNext(*w));
    EXPECT_EQ(w->currentPage(), QStringLiteral("Finish2"));
    EXPECT_EQ(w->uploadTag(), 1);
    EXPECT_EQ(w->hourBox()->currentText() + w->minuteBox()->currentText() + w->ampmBox()->currentText(),
              QStringLiteral("1200AM"));
    w->setUploadTag(0);
    w->hourBox()->setCurrentIndex(1);
    w->minuteBox()->setCurrentIndex(1);
    w->ampmBox()->setCurrentIndex(1);
    screenshot(w.get(), QStringLiteral("online-backup-wizard-finish2.png"));
    ASSERT_TRUE(controller.addFolderFinish(*w));
    EXPECT_TRUE(sim.waitForOutput("path \"USB/Pics/\" enabled 1 upload now 0 (new): OK")) << sim.output().constData();
    const QByteArray out = sim.output();
    EXPECT_LT(out.indexOf("schedule 0 14:30"), out.indexOf("path \"USB/Pics/\""));
    EXPECT_GE(out.indexOf("schedule 0 14:30"), 0);
    EXPECT_TRUE(Alerts::shown().isEmpty());

    // A silent appliance: the alert, the folder page, nothing sent.
    const int jobsSent = simLines(QStringLiteral("SET WAN_JOB"));
    Alerts::clearShown();
    w = controller.openAddFolderWizard();
    choose(*w, "QUIET", "x");
    EXPECT_FALSE(controller.addFolderNext(*w));
    EXPECT_EQ(w->currentPage(), QStringLiteral("Browse"));
    EXPECT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(simLines(QStringLiteral("SET WAN_JOB")), jobsSent);
}

TEST_F(OnlineEditors, TheModalWindowsFromTheirLinksAndButtons)
{
    mountVolumes();
    controller.setServerArray({appliance(2), appliance(6)});
    controller.reloadDataList(false);
    using Wizard = WANBackupAddFolderWizard;
    const char* wizard = "AddJobWizardWindow";
    auto pick = [](QWidget* window, const QString& share, const QString& folder) {
        auto* outline = window->findChild<QTreeView*>();
        const QAbstractItemModel& m = *outline->model();
        QModelIndex i;
        for (int r = 0; r < m.rowCount() && !i.isValid(); ++r)
            i = childNamed(m, m.index(r, 0), share);
        outline->setCurrentIndex(childNamed(m, i, folder));
    };
    // Picks the folder and presses the button.
    auto choose = [&](const char* window, const QString& share, const QString& folder, const char* button) {
        return ModalScript::when(window, {}, [=](QWidget* w) {
            pick(w, share, folder);
            ModalScript::pressLater(w, button);
        });
    };
    auto press = [](const char* window, const char* button) {
        return ModalScript::when(window, {}, [button](QWidget* w) { ModalScript::pressLater(w, button); });
    };

    // Options: Cancel sends nothing, OK sends the schedule.
    for (const char* button : {"Cancel", "OK"}) {
        ModalScript script({press("WBOptionWindow", button)});
        controller.linkClicked(QStringLiteral("WBEditOption"));
        EXPECT_TRUE(script.finished()) << button;
    }
    EXPECT_EQ(simLines(QStringLiteral("SET WAN_OPTION credentials")), 1) << sim.output().constData();

    // Add a Folder: a folder of .2, Next, Finish: the job is made.
    {
        ModalScript script({choose(wizard, QStringLiteral("DISK1"), QStringLiteral("Other"), "Next >"),
                            ModalScript::when<Wizard>(
                                wizard, [](Wizard* w) { return w->currentPage() == QLatin1String("Finish1"); },
                                [](Wizard* w) { ModalScript::pressLater(w, "Finish"); })});
        controller.linkClicked(QStringLiteral("WBAddFolder"));
        EXPECT_TRUE(script.finished());
    }
    EXPECT_TRUE(sim.waitForOutput("path \"DISK1/Other/\" enabled 1 upload now 0 (new): OK")) << sim.output().constData();
    EXPECT_FALSE(ModalScript::shown(wizard));

    // Next on a folder of the silent .6, and the wizard closed while its read runs: the alert,
    // nothing sent, the wizard gone.
    Alerts::clearShown();
    const int jobs = simLines(QStringLiteral("SET WAN_JOB"));
    {
        ModalScript script({choose(wizard, QStringLiteral("QUIET"), QStringLiteral("x"), "Next >"),
                            [&] {
                                if (!ModalScript::shown("WBProgressSheet"))
                                    return false;
                                ModalScript::shown(wizard)->close();
                                return true;
                            }});
        controller.AddJob();
        EXPECT_TRUE(script.finished());
    }
    EXPECT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(simLines(QStringLiteral("SET WAN_JOB")), jobs);
    EXPECT_FALSE(ModalScript::shown(wizard));

    // The folder editor from the row's path link: Cancel keeps the job, OK moves it.
    const uint8_t mac2[6] = {0x00, 0x1D, 0x73, 0, 0, 2};
    WANBackupJobRow* docs = controller.rowOf(QStringLiteral("Docs"), mac2);
    ASSERT_TRUE(docs);
    {
        ModalScript script({press("EditPathWindow", "Cancel")});
        controller.EditPath(docs);
        EXPECT_TRUE(script.finished());
    }
    EXPECT_EQ(simLines(QStringLiteral("SET WAN_JOB \"Docs\"")), 0);
    {
        ModalScript script({choose("EditPathWindow", QStringLiteral("DISK1"), QStringLiteral("Other"), "OK")});
        docs->pathLinkButton()->click();
        EXPECT_TRUE(script.finished());
    }
    EXPECT_TRUE(sim.waitForOutput("SET WAN_JOB \"Docs\" path \"DISK1/Other/\" enabled 1 upload now 0: OK"))
        << sim.output().constData();
    EXPECT_EQ(Alerts::shown().size(), 1);
}

TEST_F(OnlineEditors, FolderEditorMovesTheJobWithinItsAppliance)
{
    mountVolumes();
    controller.setServerArray({appliance(2), appliance(4)});
    controller.reloadDataList(false);
    const uint8_t mac2[6] = {0x00, 0x1D, 0x73, 0, 0, 2};
    WANBackupJobRow* docs = controller.rowOf(QStringLiteral("Docs"), mac2);
    ASSERT_TRUE(docs) << sim.output().constData();
    auto choose = [](WANBackupEditPathWindow& e, const QString& share, const QString& folder) {
        const QAbstractItemModel& m = *e.outline()->model();
        QModelIndex i = childNamed(m, m.index(0, 0), share);
        if (!folder.isEmpty())
            i = childNamed(m, i, folder);
        e.outline()->setCurrentIndex(i);
    };
    auto selected = [](WANBackupEditPathWindow& e) {
        FileSystemItem* item = QNLimitedFSDataSource::itemOf(e.outline()->currentIndex());
        return item ? item->fullPathWithAlternatePath() : QString();
    };

    // Opens on the job's appliance alone, its stored folder selected and its path shown; OK
    // keeps that path, under the job's name, with upload-now 0.
    std::unique_ptr<WANBackupEditPathWindow> e = controller.openFolderEditor(docs);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->windowTitle(), QStringLiteral("Select Folder"));
    EXPECT_EQ(e->outline()->model()->rowCount(), 1);
    EXPECT_EQ(selected(*e), QStringLiteral("/OMBREL-2/DISK1/Docs"));
    EXPECT_EQ(e->pathText(), QStringLiteral("DISK1/Docs/"));
    EXPECT_TRUE(e->okButton()->isEnabled());
    screenshot(e.get(), QStringLiteral("online-backup-folder-editor.png"));
    EXPECT_TRUE(controller.saveFolder(*e));
    EXPECT_TRUE(sim.waitForOutput("SET WAN_JOB \"Docs\" path \"DISK1/Docs/\" enabled 1 upload now 0: OK"))
        << sim.output().constData();

    // The share itself leaves OK off; another folder of the share moves the job there.
    e = controller.openFolderEditor(docs);
    ASSERT_TRUE(e);
    choose(*e, "DISK1", {});
    EXPECT_FALSE(e->okButton()->isEnabled());
    choose(*e, "DISK1", "Other");
    EXPECT_TRUE(e->okButton()->isEnabled());
    EXPECT_TRUE(controller.saveFolder(*e));
    EXPECT_TRUE(sim.waitForOutput("SET WAN_JOB \"Docs\" path \"DISK1/Other/\" enabled 1 upload now 0: OK"))
        << sim.output().constData();
    EXPECT_TRUE(Alerts::shown().isEmpty());

    // Only the job's own appliance and its shares are offered: no other volume mounted here.
    const int sent = simLines(QStringLiteral("SET WAN_JOB"));
    e = controller.openFolderEditor(docs);
    ASSERT_TRUE(e);
    const QAbstractItemModel& m = *e->outline()->model();
    ASSERT_EQ(m.rowCount(m.index(0, 0)), 1);
    EXPECT_EQ(m.index(0, 0, m.index(0, 0)).data().toString(), QStringLiteral("DISK1"));

    // A job the appliance no longer has: the alert and no editor.
    Alerts::clearShown();
    WANBackupJobRow* gone = controller.rowOf(QStringLiteral("Gone"), mac2);
    ASSERT_TRUE(gone);
    ASSERT_TRUE(ztl->ZTLExecDelWanjob(loopbackAddress(2), mac2, QStringLiteral("Gone")));
    EXPECT_FALSE(controller.openFolderEditor(gone));
    EXPECT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(simLines(QStringLiteral("SET WAN_JOB")), sent);
}
