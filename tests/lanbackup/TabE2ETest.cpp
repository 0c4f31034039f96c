// End to end: the LAN backup tab against the simulated appliances' folder shares, the real
// backup daemon and client library. Shares are listed and mounted, a first backup over the
// network runs from the tab, a run is stopped, and Backup Now without a daemon returns to idle.
#include "OSAL.h" // first: the catalogue's records

#include "Alerts.h"
#include "Bundle.h"
#include "LANBackupController.h"
#include "FileSystemModel.h"
#include "LANBackupListView.h"
#include "LayoutCheck.h"
#include "LANBackupOptionsWindow.h"
#include "Loopback.h"
#include "MainThread.h"
#include "MyButtonCell.h"
#include "QNKRNXLibrary.h"
#include "QNListControllerDelegate.h"
#include "QNVolumeInfo.h"
#include "ServerObject.h"
#include "SimControlClient.h"
#include "TabE2ESupport.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tabe2e::accepts;
using tabe2e::appliance;
using tabe2e::freePort;
using tabe2e::Shell;

class TabE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString problem;
        if (!loopbackAliasesUsable(2, 4, &problem))
            GTEST_SKIP() << problem.toStdString();
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        shares = root.path() + "/shares";
        source = root.path() + "/disk";
        shots = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
        ASSERT_TRUE(QDir().mkpath(shots));
        ASSERT_TRUE(QDir().mkpath(source + "/Documents"));
        ASSERT_TRUE(QDir().mkpath(root.resolve("/Volumes")));
        ASSERT_TRUE(QFile::link(source, root.resolve("/Volumes/Data")));
        ASSERT_TRUE(writeTestFile(source + "/notes.txt", "notes"));
        ASSERT_TRUE(writeTestFile(source + "/Documents/report.doc", QByteArray(1 << 20, 'r')));
        shell.folder = root.resolve("/Library/Preferences/Torvak/OmbrelControlCenter");

        port = freePort();
        const std::pair<const char*, QString> env[] = {
            {"OMBREL_BACKUP_PORT", QString::number(port)},
            {"OMBREL_BACKUP_SEMAPHORE_TAG", QStringLiteral("lanbackup-tab-%1").arg(port)},
            {"OMBREL_INTERFACES", "eth0,10.0.0.2,255.255.255.0,10.0.0.255,00:1b:63:84:45:e6"},
            {"OMBREL_BOOT_VOLUME_NAME", "Macintosh HD"},
            {"OMBREL_BACKUP_LIBRARY", ZRLOCALBACKUP_PATH},
            {"OMBREL_SHARE_FOLDERS", shares},
        };
        for (const auto& [name, value] : env) {
            root.setEnv(name, value);
            daemon.setEnv(name, value);
        }
        // The network-failure wait (15 s) holds the run in copying long enough to press Stop.
        daemon.setEnv("OMBREL_TIME_SCALE", "0.4");
        daemon.setEnv("LD_PRELOAD", FAULT_SHIM);
        // Under AddressSanitizer the shim comes before its runtime.
        daemon.setEnv("ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + " verify_asan_link_order=0");
        daemon.setEnv("OMBREL_SHIM_COPY_MATCH", "report.doc");
        daemon.setEnv("OMBREL_SHIM_COPY_STEP", "open");
        daemon.setEnv("OMBREL_SHIM_COPY_ERROR", QString::number(ENETDOWN));
        daemon.setEnv("OMBREL_SHIM_COPY_FLAG", root.path() + "/copy-fault");
        ASSERT_EQ(OS_InitXMLPath(), 0);
        ASSERT_EQ(OS_InitDB(), 0);
        ASSERT_EQ(OS_SetLastMergeTime(time(nullptr)), 0);
        ASSERT_TRUE(daemon.start(QStringLiteral(BACKUPD_PATH)));
        ASSERT_TRUE(daemon.waitUntil([&] { return accepts(port); }, 10000)) << daemon.output().constData();

        const QString state = root.path() + "/state.json";
        control = root.socketPath(QStringLiteral("control.sock"));
        ASSERT_TRUE(writeTestFile(state, R"({"appliances": [
            {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02", "hostName": "OMBREL-2", "storage": [
              {"port": "USB1", "serial": "S1", "vid": 4660, "pid": 1,
               "volumes": [{"label": "Backups", "share": "backup", "total": 500000, "used": 20000},
                           {"label": "Old Disk", "share": "old", "total": 80000, "used": 1000, "status": 0}]},
              {"port": "USB2", "serial": "S2", "vid": 4660, "pid": 2,
               "volumes": [{"label": "Photos", "share": "photos", "total": 250000, "used": 200000}]}]},
            {"address": "127.0.0.3", "mac": "00:1d:73:00:00:03", "hostName": "OMBREL-3", "storage": [
              {"port": "USB1", "serial": "S3", "vid": 1, "pid": 1,
               "volumes": [{"label": "Archive", "share": "archive", "total": 100000, "used": 10000}]}]},
            {"address": "127.0.0.4", "mac": "00:1d:73:00:00:04", "hostName": "OMBREL-4")" +
                                          appliance4Storage.toUtf8() + R"(}]})"));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {"--state", state, "--control", control,
                                                              "--no-driver", "--shares", shares}));
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
    }

    void TearDown() override
    {
        Alerts::setAutomaticAnswer(std::nullopt);
        FileSystemVolumes::setShared(nullptr);
        if (tab) {
            tab->releaseDataList();
            delete view;
            tab.reset();
        }
        Bundle::setMainPath(QString());
    }

    void makeTab(const ServerList& servers)
    {
        ASSERT_TRUE(library.socketOpen());
        library.setSearchRuleCookie(38150);
        tab = std::make_unique<LANBackupController>();
        tab->setQNKRNXLibrary(&library);
        tab->setDelegate(&shell);
        view = tab->initiateListView(QRect(0, 0, 640, 420));
        view->resize(640, 420);
        view->show();
        tab->setServerArray(servers);
    }

    void refresh() { tabe2e::refresh(*tab); }

    LANBackupListModel* model() { return view->findChild<LANBackupListView*>()->findChild<LANBackupListModel*>(); }
    QStringList rows()
    {
        QStringList out;
        for (const auto& v : model()->volumes())
            out << v->serverHostName() + "/" + v->sharedPath();
        return out;
    }
    void select(const QString& share) { tabe2e::select(view, share); }
    template <typename T> T* child(const char* name) { return view->findChild<T*>(QLatin1String(name)); }
    QString textOf(const char* name) { return child<QLabel>(name)->text(); }
    bool waitFor(const std::function<bool()>& predicate, int boundMs = 60000)
    {
        return MainThread::wait(predicate, 20, boundMs);
    }
    void shoot(const QString& name)
    {
        MainThread::wait([] { return false; }, 10, 20);
        // In an X session each variant keeps its own picture.
        const QString variant = qEnvironmentVariable("OMBREL_X_VARIANT");
        const QString file = variant.isEmpty() ? name : QString(name).replace(".png", "-x11-" + variant + ".png");
        EXPECT_TRUE(view->grab().save(shots + "/" + file)) << file.toStdString();
        const auto clipped = LayoutCheck::clippedTexts(view);
        EXPECT_TRUE(clipped.isEmpty()) << name.toStdString() << LayoutCheck::describe(clipped).toStdString();
    }
    bool idle() { return !tab->isBackupRunning() && child<QPushButton>("DiskBackupNow")->text() == "Back Up Now"; }

    TempRoot root;
    Shell shell;
    // The fourth appliance's storage entry (none: it answers with no share).
    QString appliance4Storage;
    QString shares, source, shots, control;
    int port = 0;
    TestProcess daemon, sim;
    QNKRNXLibrary library;
    std::unique_ptr<LANBackupController> tab;
    QWidget* view = nullptr;
};

TEST_F(TabE2E, SharesListedMountedAndBackedUpOverTheNetwork)
{
    makeTab({appliance(2), appliance(3), appliance(4)});
    EXPECT_EQ(tab->currentPage(), "LBListView");
    refresh();
    // The destination-less order: most free space first; the status-0 share is listed too.
    ASSERT_EQ(rows(), (QStringList{"OMBREL-2/backup", "OMBREL-3/archive", "OMBREL-2/old", "OMBREL-2/photos"}))
        << sim.output().constData();
    // Status-1 shares are mounted by the worker, the status-0 one is not.
    const QString volumes = root.resolve("/Volumes");
    ASSERT_TRUE(waitFor([&] {
        return QFileInfo(volumes + "/backup").isSymLink() && QFileInfo(volumes + "/archive").isSymLink()
            && QFileInfo(volumes + "/photos").isSymLink();
    })) << sim.output().constData();
    EXPECT_FALSE(QFileInfo::exists(volumes + "/old"));

    auto* choose = child<QPushButton>("ListChooseDisk");
    select("old");
    EXPECT_FALSE(choose->isEnabled());
    select("backup");
    EXPECT_TRUE(choose->isEnabled());
    shoot("lanbackup-list.png");

    // The silent appliance's shares go, and their volume with them.
    SimControlClient sc(control);
    ASSERT_EQ(sc.send("fault 127.0.0.3 silent on"), "ok");
    refresh();
    EXPECT_EQ(rows(), (QStringList{"OMBREL-2/backup", "OMBREL-2/old", "OMBREL-2/photos"}));
    EXPECT_TRUE(waitFor([&] { return !QFileInfo::exists(volumes + "/archive"); }));

    // A share without backups: the first-backup question, answered No, runs a network backup.
    select("backup");
    Alerts::clearShown();
    Alerts::setNextAnswer(Alerts::AlertAlternateReturn);
    tab->ListChooseDisk();
    ASSERT_FALSE(Alerts::shown().isEmpty());
    EXPECT_TRUE(Alerts::shown().last().message.contains("Backups")) << Alerts::shown().last().message.toStdString();
    EXPECT_EQ(tab->currentPage(), "LBDiskView");
    EXPECT_TRUE(child<QCheckBox>("DiskBkupEnable")->isChecked());
    EXPECT_EQ(textOf("DiskName"), "Backups");
    ASSERT_TRUE(waitFor([&] { return child<QPushButton>("DiskBackupNow")->text() == "Stop Backup"; }));
    const auto started = std::chrono::steady_clock::now();
    shoot("lanbackup-disk-running.png");
    ASSERT_TRUE(waitFor([&] { return idle(); }, 120000)) << daemon.output().constData();
    std::cerr << "first backup took " << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started).count() << " ms\n";
    EXPECT_EQ(child<QProgressBar>("DiskBackupProgress")->value(), 0);
    // The locale's date of the run, and nothing else.
    const QString lastGood = textOf("DiskLastBackup");
    EXPECT_TRUE(lastGood.contains(QRegularExpression("^\\S.*\\d\\d:\\d\\d(:\\d\\d)?( [AP]M)?$"))) << lastGood.toStdString();
    // Backup was off: the default schedule was stored, so a next backup is due.
    EXPECT_TRUE(textOf("DiskNextBackup").contains(QRegularExpression("\\d\\d:\\d\\d")))
        << textOf("DiskNextBackup").toStdString();
    char* dest = nullptr;
    ASSERT_EQ(OS_GetDestinationPath(&dest), 0);
    EXPECT_STREQ(dest, "smb://OMBREL-2/backup");
    OS_FreeMemory(dest);
    EXPECT_TRUE(QFileInfo(shares + "/OMBREL-2/backup/Local Backup").isDir());
    shoot("lanbackup-disk-idle.png");

    // The choice is kept for the next start.
    const QNBkupVolumeInfo saved = QNBkupVolumeInfo::load(shell.folder);
    EXPECT_EQ(saved.networkURL(), "smb://OMBREL-2/backup");

    // A run held in copying is stopped: Stop stays disabled until the run's end.
    ASSERT_TRUE(writeTestFile(root.path() + "/copy-fault", "1000"));
    ASSERT_TRUE(writeTestFile(source + "/Documents/report.doc", QByteArray(2 << 20, 's')));
    tab->DiskBackupNow();
    tab->setServerArray({appliance(2)});
    ASSERT_TRUE(daemon.waitForOutput(QStringLiteral("report.doc %1 ").arg(ENETDOWN), 60000))
        << daemon.output().constData();
    auto* now = child<QPushButton>("DiskBackupNow");
    ASSERT_EQ(now->text(), "Stop Backup");
    // A pass during the run marks its destination; a quit now unmounts every share but that one.
    refresh();
    ASSERT_FALSE(model()->volumes().isEmpty());
    EXPECT_EQ(model()->volumes().first()->sharedPath(), "backup");
    EXPECT_TRUE(model()->volumes().first()->isBackupRunning());
    tab->releaseDataList();
    EXPECT_TRUE(QFileInfo(volumes + "/backup").isSymLink());
    EXPECT_FALSE(QFileInfo::exists(volumes + "/photos"));
    tab->DiskBackupStop();
    EXPECT_FALSE(now->isEnabled());
    EXPECT_TRUE(tab->isBackupStopping());
    ASSERT_TRUE(waitFor([&] { return idle(); }, 120000)) << daemon.output().constData();
    EXPECT_TRUE(now->isEnabled());
    // The last good backup stays, with the stop beside it: a stop, not a failure.
    EXPECT_EQ(textOf("DiskLastBackup"), lastGood + "; the last try was stopped before it was complete")
        << daemon.output().constData();

    // Backup Now with the daemon gone returns to idle and says why nothing runs.
    daemon.stop();
    Alerts::clearShown();
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    tab->DiskBackupNow();
    EXPECT_TRUE(waitFor([&] { return idle() && !Alerts::shown().isEmpty(); }, 60000));
    Alerts::setAutomaticAnswer(std::nullopt);
    EXPECT_TRUE(now->isEnabled());
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_TRUE(Alerts::shown().last().message.contains("backup service does not answer"))
        << Alerts::shown().last().message.toStdString();
    EXPECT_TRUE(Alerts::shown().last().message.contains("systemctl start backupd.service"));

    // Another user's program on the daemon's port is not taken for the daemon.
    if (!isMachineRoot())
        return;   // no second user to hold the port
    const pid_t standIn = listenAsUser(port, 65534);
    ASSERT_GT(standIn, 0);
    Alerts::clearShown();
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    tab->DiskBackupNow();
    EXPECT_TRUE(waitFor([&] { return idle() && !Alerts::shown().isEmpty(); }, 60000));
    Alerts::setAutomaticAnswer(std::nullopt);
    ::kill(standIn, SIGKILL);
    ::waitpid(standIn, nullptr, 0);
    EXPECT_TRUE(now->isEnabled());
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_TRUE(Alerts::shown().last().message.contains("Something else holds the backup service's port"))
        << Alerts::shown().last().message.toStdString();
}

TEST_F(TabE2E, BlankMessages)
{
    makeTab({});
    refresh();
    EXPECT_EQ(model()->blankMessage(), 0);
    shoot("lanbackup-blank-no-appliance.png");
    tab->setServerArray({appliance(4)});
    refresh();
    EXPECT_EQ(model()->blankMessage(), 1);
    shoot("lanbackup-blank-no-share.png");
}

// The fourth appliance with shares whose names hold "%", "#" and ",", and one whose folder goes.
class TabE2EDestinations : public TabE2E
{
public:
    TabE2EDestinations()
    {
        appliance4Storage = QStringLiteral(R"(, "storage": [{"port": "USB1", "serial": "S4", "vid": 1, "pid": 1,
            "volumes": [{"label": "Percent", "share": "pct%41", "total": 400000, "used": 1000},
                        {"label": "Hash", "share": "bak#1", "total": 300000, "used": 1000},
                        {"label": "Gone", "share": "gone", "total": 200000, "used": 1000},
                        {"label": "Comma", "share": "bad,name", "total": 100000, "used": 1000}]}])");
    }

    // Chooses share, answers No to the first-backup question and waits for the run's end.
    void firstBackupTo(const QString& share)
    {
        tab->DiskChangeDisk();
        select(share);
        Alerts::setNextAnswer(Alerts::AlertAlternateReturn);
        tab->ListChooseDisk();
        ASSERT_TRUE(waitFor([&] { return !idle(); }, 30000)) << share.toStdString();
        ASSERT_TRUE(waitFor([&] { return idle(); }, 120000)) << daemon.output().constData();
    }
    QString destination()
    {
        char* dest = nullptr;
        EXPECT_EQ(OS_GetDestinationPath(&dest), 0);
        const QString out = dest ? QString::fromUtf8(dest) : QString();
        OS_FreeMemory(dest);
        return out;
    }
};

// Each share shows its own last backup: a failed first run to a new share says so, a share
// chosen again shows its own newest backup. Names with "%" and "#" hold backups; a name no
// backup share can have is listed but not offered.
TEST_F(TabE2EDestinations, EachShareShowsItsOwnLastBackup)
{
    makeTab({appliance(4)});
    refresh();
    ASSERT_EQ(rows().size(), 4) << sim.output().constData();
    auto* choose = child<QPushButton>("ListChooseDisk");
    select("bad,name");
    EXPECT_FALSE(choose->isEnabled());
    shoot("lanbackup-list-unusable-name.png");

    const QRegularExpression date("^\\S.*\\d\\d:\\d\\d( [AP]M)?$");
    firstBackupTo("pct%41");
    EXPECT_EQ(destination(), "smb://OMBREL-4/pct%2541");
    const QString pctDate = textOf("DiskLastBackup");
    EXPECT_TRUE(pctDate.contains(date)) << pctDate.toStdString() << daemon.output().constData();
    EXPECT_TRUE(QFileInfo(shares + "/OMBREL-4/pct%41/Local Backup").isDir());

    firstBackupTo("bak#1");
    EXPECT_EQ(destination(), "smb://OMBREL-4/bak#1");
    EXPECT_TRUE(textOf("DiskLastBackup").contains(date)) << textOf("DiskLastBackup").toStdString();
    EXPECT_TRUE(QFileInfo(shares + "/OMBREL-4/bak#1/Local Backup").isDir());

    // A new share whose first run fails: the failure, not "None".
    ASSERT_TRUE(QDir(shares + "/OMBREL-4/gone").removeRecursively());
    firstBackupTo("gone");
    EXPECT_TRUE(textOf("DiskLastBackup").startsWith("Failed: ")) << textOf("DiskLastBackup").toStdString();
    shoot("lanbackup-disk-first-run-failed.png");

    // Back to a share that holds backups: its own newest, and no other share's failure.
    tab->DiskChangeDisk();
    select("pct%41");
    Alerts::clearShown();
    tab->ListChooseDisk();
    EXPECT_TRUE(Alerts::shown().isEmpty());
    EXPECT_EQ(destination(), "smb://OMBREL-4/pct%2541");
    EXPECT_EQ(textOf("DiskLastBackup"), pctDate);
    // And so after a restart of the control center.
    tab->releaseDataList();
    delete view;
    tab.reset();
    makeTab({appliance(4)});
    refresh();
    EXPECT_EQ(textOf("DiskLastBackup"), pctDate);

    // A run to a share that holds backups fails: the failure stays said after Change Disk to
    // another share and back, and after a restart.
    ASSERT_TRUE(writeTestFile(root.path() + "/copy-fault", "1000"));
    ASSERT_TRUE(writeTestFile(source + "/Documents/report.doc", QByteArray(1 << 20, 'f')));
    tab->DiskBackupNow();
    ASSERT_TRUE(waitFor([&] { return idle(); }, 120000)) << daemon.output().constData();
    ASSERT_TRUE(QFile::remove(root.path() + "/copy-fault"));
    const QString failed = textOf("DiskLastBackup");
    EXPECT_TRUE(failed.startsWith(pctDate + "; the last try failed: ")) << failed.toStdString();
    tab->DiskChangeDisk();
    select("bak#1");
    tab->ListChooseDisk();
    EXPECT_EQ(destination(), "smb://OMBREL-4/bak#1");
    EXPECT_TRUE(textOf("DiskLastBackup").contains(date)) << textOf("DiskLastBackup").toStdString();
    tab->DiskChangeDisk();
    select("pct%41");
    tab->ListChooseDisk();
    EXPECT_EQ(textOf("DiskLastBackup"), failed);
    shoot("lanbackup-disk-failure-kept.png");
    tab->releaseDataList();
    delete view;
    tab.reset();
    makeTab({appliance(4)});
    refresh();
    EXPECT_EQ(textOf("DiskLastBackup"), failed);
}

// The tree's volume facts: the test's disk is a disk of its own, everything else is on "/".
struct DiskVolumes : FileSystemVolumes
{
    QString disk;
    VolumeFacts volumeOf(const QString& path) const override
    {
        const QString c = QFileInfo(path).canonicalFilePath();
        if (c == disk || c.startsWith(disk + "/"))
            return {true, disk, "/dev/sdb1", "localhost", false};
        return {true, "/", "/dev/sda1", "localhost", false};
    }
};

sUserBackupOptions storedOptions(QStringList* paths)
{
    sUserBackupOptions* stored = nullptr;
    sUserBackupOptions out{};
    if (OS_GetCurrentBkupOptions(&stored) != 0 || !stored)
        return out;
    out = *stored;
    for (char** p = stored->ppExclusionList; p && *p; ++p)
        paths->append(QString::fromUtf8(*p));
    out.ppExclusionList = nullptr;
    OS_FreeMemory(stored);
    return out;
}

TEST_F(TabE2E, OptionsLeaveAFolderOutOfTheNextBackup)
{
    DiskVolumes disks;
    disks.disk = QFileInfo(source).canonicalFilePath();
    FileSystemVolumes::setShared(&disks);
    for (const char* folder : {"/Music/Live", "/Pictures/2026", "/Projects/Garden", "/Documents/Letters"})
        ASSERT_TRUE(QDir().mkpath(source + folder));
    makeTab({appliance(2)});
    // No destination yet: the defaults were stored at start-up.
    QStringList paths;
    sUserBackupOptions stored = storedOptions(&paths);
    EXPECT_TRUE(stored.iExcludeLogs && stored.iExcludeCaches && stored.iExcludeApplications &&
                stored.iExcludeSystemFiles && stored.iExcludeRecycleBin && stored.iExcludeSwapFiles);
    EXPECT_FALSE(stored.iUseExclusionList);

    refresh();
    select("backup");
    Alerts::setNextAnswer(Alerts::AlertAlternateReturn);
    tab->ListChooseDisk();
    ASSERT_TRUE(waitFor([&] { return idle(); }, 120000)) << daemon.output().constData();

    // The options window, opened from the disk page.
    LANBackupOptionsWindow* options = tab->optionsWindow();
    auto* diskOptions = child<QPushButton>("DiskOptions");
    diskOptions->click();
    ASSERT_TRUE(options->isVisible());
    EXPECT_FALSE(diskOptions->isEnabled());
    const auto button = [&](const char* name) { return options->findChild<QAbstractButton*>(name); };
    EXPECT_TRUE(button("OptionsLog")->isChecked());
    EXPECT_TRUE(button("OptionsShowIcon")->isChecked());
    EXPECT_FALSE(button("OptionsSetFolders")->isEnabled());
    button("OptionsSpecific")->click();
    EXPECT_TRUE(button("OptionsSetFolders")->isEnabled());
    MainThread::wait([] { return false; }, 10, 20);
    EXPECT_TRUE(options->grab().save(shots + "/lanbackup-options.png"));

    // The picker: the disk's folders; Documents checked with a click on its check box.
    button("OptionsSetFolders")->click();
    PanelControl* picker = options->specFolderBrowser();
    ASSERT_TRUE(picker->isVisible());
    EXPECT_FALSE(button("OptionsOK")->isEnabled());
    QTreeView* tree = picker->outline();
    FileSystemModel* model = picker->dataSource();
    ASSERT_TRUE(waitFor([&] { return model->rowCount() == 1; }, 10000));
    const QModelIndex data = model->index(0, 0);
    EXPECT_EQ(data.data().toString(), "Data");
    tree->expand(data);
    ASSERT_TRUE(waitFor([&] { return model->rowCount(data) == 4; }, 10000));
    const QModelIndex documents = model->index(0, 0, data);
    ASSERT_EQ(documents.data().toString(), "Documents");
    tree->expand(model->index(1, 0, data));
    MainThread::wait([] { return false; }, 10, 20);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                      MyButtonCell::checkRect(tree->visualRect(documents)).center());
    EXPECT_EQ(documents.data(Qt::CheckStateRole).toInt(), Qt::Checked);
    tree->setCurrentIndex(documents);
    MainThread::wait([] { return false; }, 10, 20);
    EXPECT_TRUE(picker->grab().save(shots + "/lanbackup-folder-picker.png"));
    picker->findChild<QPushButton*>("OK")->click();
    EXPECT_FALSE(picker->isVisible());
    EXPECT_TRUE(button("OptionsOK")->isEnabled());
    const QString excluded = root.resolve("/Volumes/Data/Documents");
    ASSERT_EQ(picker->checkedItem(), QStringList{excluded});

    // A path the engine cannot hold: an alert, the window stays, nothing is stored.
    picker->setCheckedItem({root.resolve("/Volumes/Data/") + QString(1100, 'x')});
    Alerts::clearShown();
    Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
    button("OptionsOK")->click();
    EXPECT_EQ(Alerts::shown().size(), 1);
    EXPECT_TRUE(options->isVisible());
    paths.clear();
    EXPECT_FALSE(storedOptions(&paths).iUseExclusionList);

    // OK stores the folder and the show-activity switch.
    picker->setCheckedItem({excluded});
    button("OptionsShowIcon")->click();
    button("OptionsOK")->click();
    EXPECT_FALSE(options->isVisible());
    paths.clear();
    stored = storedOptions(&paths);
    EXPECT_TRUE(stored.iUseExclusionList);
    EXPECT_EQ(paths, QStringList{excluded});
    char catalogue[OS_PATH_SIZE] = "";
    ASSERT_EQ(OS_GetCatalogueFolder(catalogue, sizeof catalogue), 0);
    EXPECT_TRUE(readTestFile(QString::fromUtf8(catalogue) + "/" + OS_BACKUP_OPTIONS_FILE).contains(excluded.toUtf8()));
    EXPECT_FALSE(QNBkupVolumeInfo::load(shell.folder).isShownBackupActivity());
    tab->updateActionButtonEnabled();

    // The next version holds the changed notes but not the left-out folder's changed report.
    const QString backups = shares + "/OMBREL-2/backup/Local Backup";
    const QStringList machines = QDir(backups).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(machines.size(), 1);
    const QString machine = backups + "/" + machines.first();
    const QStringList before = QDir(machine).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_TRUE(writeTestFile(source + "/notes.txt", "second notes"));
    ASSERT_TRUE(writeTestFile(source + "/Documents/report.doc", QByteArray(1 << 20, 't')));
    tab->DiskBackupNow();
    ASSERT_TRUE(waitFor([&] { return idle(); }, 120000)) << daemon.output().constData();
    QStringList added = QDir(machine).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& old : before)
        added.removeAll(old);
    ASSERT_EQ(added.size(), 1) << daemon.output().constData();
    EXPECT_TRUE(QFileInfo::exists(machine + "/" + added.first() + "/Data/notes.txt"));
    EXPECT_FALSE(QFileInfo::exists(machine + "/" + added.first() + "/Data/Documents/report.doc"));
}

} // namespace
