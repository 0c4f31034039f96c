// End to end: the first backup with the appliance's disk attached to this computer. The tab
// writes the marker, the simulated appliance releases the disk, the test "attaches" the share's
// folder as a local volume, the run goes to it, the destination moves back to the share, and the
// restore wizard copied onto the disk starts there on its own.
#include "OSAL.h" // first: the catalogue's records

#include "Alerts.h"
#include "Bundle.h"
#include "FirstBackupDisk.h"
#include "LANBackupController.h"
#include "LANBackupListView.h"
#include "MainThread.h"
#include "PropertyList.h"
#include "QNKRNXLibrary.h"
#include "QNVolumeInfo.h"
#include "SimControlClient.h"
#include "Strings.h"
#include "TabE2ESupport.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "Volumes.h"

#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace tabe2e;

const char* const kMarker = "001b638445e6.plist";

class FirstBackupE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString problem;
        if (!loopbackAliasesUsable(2, 2, &problem))
            GTEST_SKIP() << problem.toStdString();
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        shares = root.path() + "/shares";
        source = root.path() + "/disk";
        volumes = root.resolve("/Volumes");
        shots = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
        ASSERT_TRUE(QDir().mkpath(shots));
        ASSERT_TRUE(QDir().mkpath(volumes));
        ASSERT_TRUE(QFile::link(source, volumes + "/Data"));
        ASSERT_TRUE(writeTestFile(source + "/notes.txt", "notes"));
        ASSERT_TRUE(writeTestFile(source + "/Documents/report.doc", QByteArray(1 << 18, 'r')));
        shell.folder = root.resolve("/Library/Preferences/Torvak/OmbrelControlCenter");

        const int port = freePort();
        const std::pair<const char*, QString> env[] = {
            {"OMBREL_BACKUP_PORT", QString::number(port)},
            {"OMBREL_BACKUP_SEMAPHORE_TAG", QStringLiteral("first-backup-%1").arg(port)},
            {"OMBREL_INTERFACES", "eth0,10.0.0.2,255.255.255.0,10.0.0.255,00:1b:63:84:45:e6"},
            {"OMBREL_BOOT_VOLUME_NAME", "Macintosh HD"},
            {"OMBREL_BACKUP_LIBRARY", ZRLOCALBACKUP_PATH},
            {"OMBREL_SHARE_FOLDERS", shares},
            {"OMBREL_TIME_SCALE", "0.2"},
            {"OMBREL_RECLAIM_BUNDLE", OMBREL_BUNDLE_DIR "/Reclaim.app"},
        };
        for (const auto& [name, value] : env) {
            root.setEnv(name, value);
            daemon.setEnv(name, value);
        }
        ASSERT_EQ(OS_InitXMLPath(), 0);
        ASSERT_EQ(OS_InitDB(), 0);
        ASSERT_EQ(OS_SetLastMergeTime(time(nullptr)), 0);
        ASSERT_TRUE(daemon.start(QStringLiteral(BACKUPD_PATH)));
        ASSERT_TRUE(daemon.waitUntil([&] { return accepts(port); }, 10000)) << daemon.output().constData();

        const QString state = root.path() + "/state.json";
        control = root.socketPath(QStringLiteral("control.sock"));
        ASSERT_TRUE(writeTestFile(state, QByteArray(R"({"appliances": [
            {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02", "hostName": "OMBREL-2", "storage": [)")
                                             + kDisk + "]}]}"));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {"--state", state, "--control", control,
                                                              "--no-driver", "--shares", shares}));
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();

        ASSERT_TRUE(library.socketOpen());
        library.setSearchRuleCookie(38150);
        tab = std::make_unique<LANBackupController>();
        tab->setQNKRNXLibrary(&library);
        tab->setDelegate(&shell);
        view = tab->initiateListView(QRect(0, 0, 640, 420));
        view->resize(640, 420);
        view->show();
        tab->setServerArray({appliance(2)});
    }

    void TearDown() override
    {
        Alerts::setAutomaticAnswer(std::nullopt);
        if (tab) {
            tab->releaseDataList();
            delete view;
            tab.reset();
        }
        Bundle::setMainPath(QString());
    }

    void refresh() { tabe2e::refresh(*tab); }
    void select(const QString& share) { tabe2e::select(view, share); }
    bool waitFor(const std::function<bool()>& predicate, int boundMs = 60000)
    {
        return MainThread::wait(predicate, 20, boundMs);
    }
    bool idle()
    {
        return !tab->isBackupRunning() &&
               view->findChild<QPushButton*>(QStringLiteral("DiskBackupNow"))->text() == "Back Up Now";
    }
    // The notice as the mount watch sends it; it has reached the tab once it reaches a receiver
    // connected after the tab.
    static void mounted(const QString& path)
    {
        bool seen = false;
        const auto spy = QObject::connect(&Volumes::shared(), &Volumes::volumeMounted,
                                          [&](const QString& p) { seen = seen || p == path; });
        Volumes::postNotice(Volumes::Notice::Mounted, path);
        EXPECT_TRUE(MainThread::wait([&] { return seen; }, 5, 10000)) << path.toStdString();
        QObject::disconnect(spy);
    }
    bool alertShown(const QString& key, const QString& label = {})
    {
        QString message = Strings::text(QStringLiteral("Lanbackup"), key);
        if (!label.isEmpty())
            message = Strings::format(message, {label});
        for (const auto& shown : Alerts::shown())
            if (shown.message == message)
                return true;
        return false;
    }
    QStringList versionURLs()
    {
        sGetVerDetails* versions = nullptr;
        int count = 0;
        QStringList urls;
        if (OS_GetVersionList(nullptr, 0, &versions, &count) != 0)
            return {"unreadable"};
        for (int i = 0; i < count; ++i)
            urls << QString::fromUtf8(versions[i].pcURL);
        OS_FreeMemory(versions);
        return urls;
    }
    QString destination()
    {
        char* dest = nullptr;
        if (OS_GetDestinationPath(&dest) != 0)
            return {};
        const QString out = QString::fromUtf8(dest);
        OS_FreeMemory(dest);
        return out;
    }

    static constexpr const char* kDisk =
        R"({"port": "USB1", "serial": "S1", "vid": 4660, "pid": 1, )"
        R"("volumes": [{"label": "Backups", "share": "backup", "total": 500000, "used": 20000}]})";

    TempRoot root;
    Shell shell;
    QString shares, source, volumes, shots, control;
    TestProcess daemon, sim;
    QNKRNXLibrary library;
    std::unique_ptr<LANBackupController> tab;
    QWidget* view = nullptr;
};

TEST_F(FirstBackupE2E, RunsOnTheAttachedDiskAndMovesTheDestinationBack)
{
    refresh();
    const QString share = shares + "/OMBREL-2/backup";
    ASSERT_TRUE(waitFor([&] { return QFileInfo(volumes + "/backup").isSymLink(); })) << sim.output().constData();

    // Yes to the question: the marker goes onto the share, the appliance releases the disk and
    // the tab waits for it here. The user holds no mount of the share: the daemon writes the
    // marker through a mount of its own, taken away again.
    select("backup");
    ASSERT_TRUE(QFile::remove(volumes + "/backup"));
    Alerts::clearShown();
    Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
    tab->ListChooseDisk();
    ASSERT_TRUE(alertShown("LANBACKUP_LBIS_TARGET", "Backups"));
    QVariantMap marker;
    ASSERT_TRUE(PropertyList::readDictionary(share + "/" + kMarker, &marker));
    const QString token = FirstBackupDisk::rememberedToken();
    EXPECT_EQ(token.size(), 32);
    // The share, which anyone on the network may read, holds a digest keyed by the token only.
    EXPECT_EQ(marker.value("Bkup Host address"), "OMBREL-2");
    EXPECT_EQ(marker.value("Bkup Volume name"), "backup");
    EXPECT_EQ(marker.value("Bkup Token").toString().size(), 64);
    EXPECT_FALSE(marker.value("Bkup Token").toString().contains(token));
    // The daemon's mount for it is gone again.
    EXPECT_EQ(QDir(volumes).entryList(QStringList{"backup*"}, QDir::AllEntries | QDir::System), QStringList());
    EXPECT_TRUE(sim.waitForOutput("EXEC SAFE REMOVE", 5000)) << sim.output().constData();
    // The shell's progress window stood while the appliance let the disk go.
    EXPECT_EQ(shell.progress, (QStringList{"open Backups (release)", "close"}));
    EXPECT_FALSE(QFileInfo::exists(volumes + "/backup"));
    QDialog* wait = tab->diskMntWaitWindow();
    ASSERT_TRUE(wait && wait->isVisible());
    EXPECT_TRUE(tab->isWaitingForDisk());
    EXPECT_TRUE(wait->findChild<QLabel*>("DiskMntWaitMessage")->text().contains("\"Backups\""));
    MainThread::wait([] { return false; }, 10, 30);
    EXPECT_TRUE(wait->grab().save(shots + "/lanbackup-disk-wait.png"));

    // A disk without the marker is not the one; nor is one whose marker names the appliance
    // and share but not this flow's token.
    const QString other = root.path() + "/usb/Other";
    ASSERT_TRUE(QDir().mkpath(other));
    ASSERT_TRUE(QFile::link(other, volumes + "/Other"));
    mounted(volumes + "/Other");
    EXPECT_TRUE(tab->isWaitingForDisk());
    const QString planted = root.path() + "/usb/Planted";
    ASSERT_TRUE(QDir().mkpath(planted));
    ASSERT_TRUE(PropertyList::write(planted + "/" + kMarker,
                                    QVariantMap{{"Bkup Host address", "OMBREL-2"}, {"Bkup Volume name", "backup"}}));
    ASSERT_TRUE(QFile::link(planted, volumes + "/Planted"));
    mounted(volumes + "/Planted");
    EXPECT_TRUE(tab->isWaitingForDisk());
    EXPECT_TRUE(wait->isVisible());
    EXPECT_TRUE(QFileInfo::exists(planted + "/" + kMarker));

    // The disk arrives here: the share's folder becomes a local volume.
    const QString disk = root.path() + "/usb/Backups";
    ASSERT_TRUE(QDir().rename(share, disk));
    ASSERT_TRUE(QFile::link(disk, volumes + "/Backups"));
    // The appliance's address kept with the share is not relied on to outlast the disk's run:
    // the move back brings it along.
    ASSERT_EQ(OS_SetDestinationAddress("smb://OMBREL-2/backup", ""), 0);
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    mounted(volumes + "/Backups");
    EXPECT_FALSE(tab->isWaitingForDisk());
    EXPECT_FALSE(QFileInfo::exists(disk + "/" + kMarker));
    // The token served once.
    EXPECT_EQ(FirstBackupDisk::rememberedToken(), QString());
    ASSERT_TRUE(waitFor([&] { return !wait->isVisible(); }, 10000));
    ASSERT_TRUE(waitFor([&] { return alertShown("LANBACKUP_LBIS_FINISH"); }, 120000))
        << daemon.output().constData();
    EXPECT_TRUE(idle());
    EXPECT_TRUE(QFileInfo(disk + "/Local Backup").isDir());
    EXPECT_EQ(destination(), "smb://OMBREL-2/backup");
    char address[32];
    ASSERT_EQ(OS_GetDestinationAddress("OMBREL-2", "backup", address, sizeof address), 0);
    EXPECT_STREQ(address, "127.0.0.2");
    const QStringList first = versionURLs();
    ASSERT_EQ(first.size(), 1) << first.join(' ').toStdString();
    EXPECT_TRUE(first[0].startsWith("smb://OMBREL-2/backup/Local Backup/")) << first[0].toStdString();
    // The restore wizard and its library came along.
    const QString reclaim = disk + "/Ombrel Restore/Reclaim.app";
    EXPECT_TRUE(QFileInfo(reclaim + "/Contents/MacOS/Reclaim").isExecutable());
    EXPECT_TRUE(QFileInfo(reclaim + "/Contents/SDK/ZrLocalBackup.dylib").isFile());

    QMessageBox finish(QMessageBox::Information, Alerts::shown().last().title, Alerts::shown().last().message,
                       QMessageBox::Ok);
    finish.show();
    MainThread::wait([] { return false; }, 10, 30);
    EXPECT_TRUE(finish.grab().save(shots + "/lanbackup-first-backup-finished.png"));
    finish.hide();

    // The copy starts from the disk alone: no catalogue, daemon or control center around it.
    QTemporaryDir fresh;
    ASSERT_TRUE(QDir().mkpath(fresh.path() + "/Volumes"));
    ASSERT_TRUE(QFile::link(disk, fresh.path() + "/Volumes/Backups"));
    TestProcess program;
    program.setEnv("OMBREL_ROOT", fresh.path());
    program.setEnv("OMBREL_BACKUP_LIBRARY", QString());
    program.setEnv("OMBREL_BACKUP_PORT", "1");
    const QString picture = shots + "/lanbackup-reclaim-from-disk.png";
    QFile::remove(picture);
    ASSERT_TRUE(program.start(reclaim + "/Contents/MacOS/Reclaim", {"--screenshot", picture}));
    EXPECT_TRUE(program.waitForOutput("Listed backup of 00-1B-63-84-45-E6", 20000)) << program.output().constData();
    EXPECT_TRUE(program.waitForOutput("Window saved to", 20000)) << program.output().constData();
    program.stop();

    // The disk goes back onto the appliance: the next run is incremental, on the share.
    ASSERT_TRUE(QFile::remove(volumes + "/Backups"));
    ASSERT_TRUE(QDir().rename(disk, share));
    // A stale copy of the wizard, and a link planted where the wizard goes, are replaced by the
    // daemon after the run on the share, which no user has mounted.
    ASSERT_TRUE(QDir(share + "/Ombrel Restore").removeRecursively());
    ASSERT_TRUE(QDir().mkpath(share + "/Ombrel Restore"));
    const QString outside = root.path() + "/outside";
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QFile::link(outside, share + "/Ombrel Restore/Reclaim.app"));
    SimControlClient sc(control);
    ASSERT_EQ(sc.send(QStringLiteral("disk 127.0.0.2 0 ") + kDisk), "ok");
    refresh();
    ASSERT_TRUE(waitFor([&] { return tab->availableVolumes().size() == 1; })) << sim.output().constData();
    ASSERT_TRUE(writeTestFile(source + "/later.txt", "later"));
    tab->DiskBackupNow();
    ASSERT_TRUE(waitFor([&] { return tab->isBackupRunning(); }, 10000));
    ASSERT_TRUE(waitFor([&] { return idle(); }, 120000)) << daemon.output().constData();
    // The share is the destination now: the tab never mounts it, the daemon mounted it for the
    // run and took its mount away after.
    EXPECT_FALSE(QFileInfo::exists(volumes + "/backup"));
    const QStringList both = versionURLs();
    ASSERT_EQ(both.size(), 2) << both.join(' ').toStdString() << daemon.output().constData();
    EXPECT_TRUE(both[1].startsWith("smb://OMBREL-2/backup/Local Backup/")) << both[1].toStdString();
    EXPECT_FALSE(daemon.output().contains("Versions with missing folders")) << daemon.output().constData();
    EXPECT_EQ(destination(), "smb://OMBREL-2/backup");
    EXPECT_TRUE(QFileInfo(share + "/Ombrel Restore/Reclaim.app/Contents/MacOS/Reclaim").isExecutable())
        << daemon.output().constData();
    EXPECT_FALSE(QFileInfo(share + "/Ombrel Restore/Reclaim.app").isSymLink());
    EXPECT_TRUE(QDir(outside).isEmpty());
    // The appliance's address went with its share: root needs no lookup of its name.
    ASSERT_EQ(OS_GetDestinationAddress("OMBREL-2", "backup", address, sizeof address), 0);
    EXPECT_STREQ(address, "127.0.0.2");
}

// Cancelling the wait ends the flow: a disk with the marker attached later is not taken.
TEST_F(FirstBackupE2E, CancelStopsWaiting)
{
    refresh();
    ASSERT_TRUE(waitFor([&] { return QFileInfo(volumes + "/backup").isSymLink(); })) << sim.output().constData();
    select("backup");
    Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
    tab->ListChooseDisk();
    QDialog* wait = tab->diskMntWaitWindow();
    ASSERT_TRUE(wait && wait->isVisible());
    wait->findChild<QPushButton*>("DiskMntWaitCancel")->click();
    EXPECT_FALSE(wait->isVisible());
    EXPECT_FALSE(tab->isWaitingForDisk());
    const QString disk = root.path() + "/usb/Backups";
    ASSERT_TRUE(QDir().mkpath(root.path() + "/usb"));
    ASSERT_TRUE(QDir().rename(shares + "/OMBREL-2/backup", disk));
    ASSERT_TRUE(QFile::link(disk, volumes + "/Backups"));
    mounted(volumes + "/Backups");
    EXPECT_TRUE(QFileInfo::exists(disk + "/" + kMarker));
    EXPECT_FALSE(tab->isBackupRunning());
    EXPECT_EQ(destination(), "smb://OMBREL-2/backup");
}

// A marker that cannot be written leaves the disk on the appliance; a refused release mounts its
// shares again. Neither starts a run.
TEST_F(FirstBackupE2E, NoMarkerOrRefusedRemovalStartsNothing)
{
    refresh();
    ASSERT_TRUE(waitFor([&] { return QFileInfo(volumes + "/backup").isSymLink(); })) << sim.output().constData();
    EXPECT_FALSE(tab->safeRemoveVolume(nullptr));
    EXPECT_FALSE(tab->safeRemoveVolume(std::make_shared<QNVolumeInfo>()));
    const QString inTheWay = shares + "/OMBREL-2/backup/" + kMarker;
    ASSERT_TRUE(QDir().mkpath(inTheWay + "/x"));
    select("backup");
    Alerts::clearShown();
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    tab->ListChooseDisk();
    // The appliance was never asked: the alert blames the share, under the question's title.
    ASSERT_TRUE(alertShown("LANBACKUP_LBIS_NOMARKER", "Backups"));
    EXPECT_FALSE(alertShown("LANBACKUP_LBIS_NOREMOVE", "Backups"));
    EXPECT_EQ(Alerts::shown().last().title, Alerts::shown().first().title);
    EXPECT_FALSE(sim.output().contains("EXEC SAFE REMOVE"));
    EXPECT_FALSE(tab->isWaitingForDisk());
    EXPECT_FALSE(tab->isBackupRunning());
    ASSERT_TRUE(QDir(inTheWay).removeRecursively());

    SimControlClient sc(control);
    ASSERT_EQ(sc.send("fault 127.0.0.2 refuse on EXEC SAFE REMOVE"), "ok");
    tab->DiskChangeDisk();
    select("backup");
    Alerts::clearShown();
    tab->ListChooseDisk();
    ASSERT_TRUE(alertShown("LANBACKUP_LBIS_NOREMOVE", "Backups"));
    EXPECT_EQ(Alerts::shown().last().title, Alerts::shown().first().title);
    EXPECT_TRUE(sim.output().contains("EXEC SAFE REMOVE"));
    // The disk's shares are mounted again, but for the one chosen as the backup destination.
    EXPECT_FALSE(QFileInfo::exists(volumes + "/backup"));
    EXPECT_FALSE(tab->isWaitingForDisk());
    EXPECT_FALSE(tab->isBackupRunning());
}

} // namespace
