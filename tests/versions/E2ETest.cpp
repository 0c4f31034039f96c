// End to end: the real daemon backs an item up twice onto the simulated appliance's folder share
// (a sub-folder as destination); the file manager's action runs the menu host, whose plug-in
// starts the real Timeline through the library; then the browser, in-process, restores from the
// share it mounts itself.
#include "OSAL.h" // first: the catalogue's records, which the library header then takes
// Each test gets a temporary root with a disk, a volumes folder and a shares folder, and SetUp()
// starts the daemon and the appliance simulator on it with the same environment. Backups are made
// by running the command-line tool and checking the status it prints. The outcome is then read
// from the log of the browser program or from a Controller in this process. backUpTwice() has to
// run before expectSame(), because it records what the originals looked like. Each test ends by
// checking that the browser's mount is gone.
#define QNBKUP_RECORDS_DEFINED 1

#include "Alerts.h"
#include "Bundle.h"
#include "Controller.h"
#include "LocalDisks.h"
#include "Loopback.h"
#include "OS_ShareMounter.h"
#include "QNDragTable.h"
#include "Strings.h"
#include "TargetFolderTree.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "TimelineBkupController.h"
#include "VersionTableModel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

// Handed on through OMBREL_VERSION_BROWSER, so that the menu action starts the browser from this
// build.
const char* kTimeline = OMBREL_BUNDLE_DIR "/Timeline.app/Contents/MacOS/Timeline";

class VersionsE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString problem;
        // The simulated appliance answers on 127.0.0.2. Where such addresses cannot be used, the
        // tests are skipped and not failed.
        if (!loopbackAliasesUsable(2, 2, &problem))
            GTEST_SKIP() << problem.toStdString();
        shares = root.path() + "/shares";
        source = root.path() + "/disk";
        volumes = root.resolve("/Volumes");
        ASSERT_TRUE(QDir().mkpath(source + "/Documents"));
        ASSERT_TRUE(QDir().mkpath(volumes));
        // The disk is reached by two paths: the tests change files through source, while the
        // browser is given the same items below volumes/Data.
        ASSERT_TRUE(QFile::link(source, volumes + "/Data"));
        ASSERT_TRUE(writeTestFile(source + "/Documents/notes.txt", "the first notes"));
        ASSERT_TRUE(writeTestFile(source + "/Documents/list.txt", "a list"));
        ASSERT_TRUE(QDir().mkpath(root.resolve("/Target")));
        // A second volume whose folder lies outside the backed-up disk, so a restore into it never
        // touches the originals.
        ASSERT_TRUE(QFile::link(root.resolve("/Target"), volumes + "/Target"));

        // The port also goes into the semaphore tag below, which keeps runs on the same machine
        // apart.
        port = freeLoopbackTcpPort();
        const std::pair<const char*, QString> env[] = {
            {"OMBREL_BACKUP_PORT", QString::number(port)},
            {"OMBREL_BACKUP_SEMAPHORE_TAG", QStringLiteral("versions-e2e-%1").arg(port)},
            {"OMBREL_INTERFACES", "eth0,10.0.0.2,255.255.255.0,10.0.0.255,00:1b:63:84:45:e6"},
            {"OMBREL_BOOT_VOLUME_NAME", "Macintosh HD"},
            {"OMBREL_BACKUP_LIBRARY", ZRLOCALBACKUP_PATH},
            {"OMBREL_SHARE_FOLDERS", shares},
            {"OMBREL_VERSION_BROWSER", kTimeline},
        };
        // The daemon, the simulator and the code in this process must agree on the port, the tag
        // and the shares folder, so all three get the same values.
        for (const auto& [name, value] : env) {
            root.setEnv(name, value);
            daemon.setEnv(name, value);
            sim.setEnv(name, value);
        }
        ASSERT_EQ(OS_InitXMLPath(), 0);
        ASSERT_EQ(OS_InitDB(), 0);
        ASSERT_EQ(OS_SetLastMergeTime(time(nullptr)), 0);
        ASSERT_TRUE(daemon.start(QStringLiteral(BACKUPD_PATH)));
        // A started daemon does not listen at once. Without this wait the first command of the
        // tool could come too early.
        ASSERT_TRUE(daemon.waitUntil([&] { return loopbackTcpAccepts(port); }, 10000)) << daemon.output().constData();

        const QString state = root.path() + "/state.json";
        // Besides a plain share there are two whose names contain characters with a meaning in
        // URLs, "%" and "#". The last test backs up to those.
        ASSERT_TRUE(writeTestFile(state, R"({"appliances": [
            {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02", "hostName": "OMBREL-2", "storage": [
              {"port": "USB1", "serial": "S1", "vid": 4660, "pid": 1,
               "volumes": [{"label": "Backups", "share": "backup", "total": 500000, "used": 20000},
                           {"label": "Percent", "share": "pct%41", "total": 500000, "used": 20000},
                           {"label": "Hash", "share": "bak#1", "total": 500000, "used": 20000}]}]}]})"));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM),
                              {"--state", state, "--no-driver", "--shares", shares}));
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
        for (const char* share : {"backup", "pct%41", "bak#1"})
            ASSERT_TRUE(QDir().mkpath(shares + "/OMBREL-2/" + share + "/Macs"));
    }

    void TearDown() override
    {
        // Alerts and Bundle keep their state for the whole process, so it is reset here and the
        // next test does not begin with this one's bundle path.
        Alerts::setAutomaticAnswer(std::nullopt);
        Bundle::setMainPath({});
    }

    // Runs the command-line tool to its end and tells whether it exited with 0. The output is
    // passed on after a failure too, so callers can print it; if the program does not start, out
    // stays as it was.
    bool zrbackup(const QStringList& args, QByteArray* out = nullptr)
    {
        TestProcess p;
        if (!p.start(QStringLiteral(ZRBACKUP_PATH), args))
            return false;
        const int rc = p.waitForExit(120000);
        if (out)
            *out = p.output();
        return rc == 0;
    }

    // Two backups, the notes changed between them; first: the items as the first backup saw them.
    void backUpTwice()
    {
        QByteArray out;
        // Uncommon modes, 0750 here and 0604 below, so that a restore which only applies the usual
        // defaults is noticed in expectSame().
        ASSERT_EQ(::chmod(QFile::encodeName(source + "/Documents").constData(), 0750), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(source + "/Documents/list.txt").constData(), 0604), 0);
        ASSERT_TRUE(zrbackup({"enable"}, &out)) << out.constData();
        ASSERT_TRUE(zrbackup({"setdest", "smb://OMBREL-2/backup/Macs"}, &out)) << out.constData();
        ASSERT_TRUE(zrbackup({"backup"}, &out)) << out.constData() << daemon.output().constData();
        // An exit code of 0 is not enough: the backup's own status has to be reported as 1.
        ASSERT_TRUE(out.contains("status 1")) << out.constData();
        // Taken before the notes are rewritten, because the tests restore the older version and
        // compare it with these records.
        for (const char* name : {"Documents", "Documents/notes.txt", "Documents/list.txt"})
            ASSERT_EQ(::lstat(QFile::encodeName(source + "/" + name).constData(), &first[name]), 0);
        ASSERT_TRUE(writeTestFile(source + "/Documents/notes.txt", "the second notes, longer"));
        const QByteArray path = QFile::encodeName(source + "/Documents/notes.txt");
        // Sets the time two minutes ahead, so the second version has a later time even when both
        // texts are written within the same second.
        utimbuf later{time(nullptr) + 120, time(nullptr) + 120};
        ASSERT_EQ(::utime(path.constData(), &later), 0);
        ASSERT_TRUE(zrbackup({"backup"}, &out)) << out.constData() << daemon.output().constData();
        ASSERT_TRUE(out.contains("status 1")) << out.constData();
        // The share then unmounted (it stays mounted when it was mounted before the run).
        if (QFileInfo(volumes + "/backup").isSymLink()) {
            // The tests expect the browser to mount the share itself, which they could not see if
            // it were still mounted from the backup.
            ASSERT_EQ(sharemount::unmountVolume(QFile::encodeName(volumes + "/backup").toStdString()), 0);
        }
    }

    // A restored item has the bytes, mode and time the backup saw.
    void expectSame(const QString& restored, const char* name)
    {
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(restored).constData(), &st), 0) << name;
        // The name must be one of the three recorded by backUpTwice(); for another one the map
        // would insert an empty record and compare with that.
        const struct stat& was = first[name];
        EXPECT_EQ(st.st_mode, was.st_mode) << name;
        // st_mtime counts whole seconds, so a lost fraction of a second does not fail the test.
        EXPECT_EQ(st.st_mtime, was.st_mtime) << name;
        // A folder's size depends on the file system it lies on, so only regular files are
        // compared by size.
        if (S_ISREG(was.st_mode)) {
            EXPECT_EQ(st.st_size, was.st_size) << name;
        }
    }

    // Declared before the processes and therefore destroyed after them, so the folder object
    // outlives both.
    TempRoot root;
    QString shares, source, volumes;
    int port = 0;
    TestProcess daemon, sim;
    std::map<std::string, struct stat> first;
};

TEST_F(VersionsE2E, MenuActionStartsTheBrowserThatMountsAndListsBothVersions)
{
    backUpTwice();
    // The plug-in installed where the host looks for it.
    const QString items = root.resolve("/Library/Contextual Menu Items");
    ASSERT_TRUE(QDir().mkpath(items));
    // The quotes keep the path together, as "Contextual Menu Items" contains spaces.
    ASSERT_EQ(::system(qPrintable(QStringLiteral("cp -R '%1' '%2/'").arg(ZRTIMELINE_BUNDLE, items))), 0);

    // As the service menu runs it: the host with the selected item; the browser it starts
    // writes to the same output.
    const QString picture = root.path() + "/timeline.png";
    const QString log = root.path() + "/host.log";
    root.setEnv("OMBREL_TIMELINE_SCREENSHOT", picture);
    TestProcess host;
    // The words after the -c text fill the parameters from $0 on: the host is $0, the item $1 and
    // the log $2. Writing to a file lets the test go on reading the browser's lines after the host
    // has ended.
    ASSERT_TRUE(host.start("/bin/sh", {"-c", "exec \"$0\" \"$1\" > \"$2\" 2>&1", CONTEXTMENUHOST_PATH,
                                       volumes + "/Data/Documents/notes.txt", log}));
    // The host ends while the browser goes on, so its exit says nothing about the listing. That is
    // awaited in the log.
    EXPECT_EQ(host.waitForExit(30000), 0);
    QByteArray out;
    ASSERT_TRUE(host.waitUntil([&] {
        out = readTestFile(log);
        return out.contains("Listed version") || out.contains("Cannot save");
    }, 60000)) << out.constData();
    // The wait above can end at the first "Listed version" although two are expected. The pause
    // leaves time for the rest, and the log is then read again.
    QTest::qWait(200);
    out = readTestFile(log);
    EXPECT_TRUE(out.contains("Added Browse Backed-up Versions...")) << out.constData();
    EXPECT_TRUE(out.contains("Chose Browse Backed-up Versions...")) << out.constData();
    EXPECT_TRUE(out.contains("Mounted " + QFile::encodeName(volumes) + "/backup/Macs")) << out.constData();
    EXPECT_EQ(out.count("Listed version"), 2) << out.constData();
    // The browser is started by the plug-in and not by this test, so its process number is taken
    // from the log. The signal below needs it.
    const QRegularExpressionMatch pid = QRegularExpression("\\(pid (\\d+)\\)").match(QString::fromUtf8(out));
    ASSERT_TRUE(pid.hasMatch()) << out.constData();
    EXPECT_TRUE(QFileInfo(volumes + "/backup").isSymLink());
    QDir().mkpath(OMBREL_BUILD_DIR "/screenshots");
    // QFile::copy does not overwrite, so a picture from an earlier run has to go first.
    QFile::remove(OMBREL_BUILD_DIR "/screenshots/timeline-program.png");
    EXPECT_TRUE(QFile::copy(picture, OMBREL_BUILD_DIR "/screenshots/timeline-program.png"));

    // Asked to end, the browser unmounts the share it mounted.
    ASSERT_EQ(::kill(pid_t(pid.captured(1).toLongLong()), SIGTERM), 0);
    // The browser unmounts in its own time after the signal, so the link is polled for up to 20
    // seconds.
    EXPECT_TRUE(host.waitUntil([&] { return !QFileInfo(volumes + "/backup").isSymLink(); }, 20000));
}

TEST_F(VersionsE2E, BrowserRestoresTheOlderFileAndAFolderVersionFromTheShare)
{
    backUpTwice();
    // The browser's code runs inside the test program here, so the main bundle is pointed at
    // Timeline.app and cached strings are dropped. Clearing the list of alerts makes the count at
    // the end cover this test alone.
    Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/Timeline.app"));
    Strings::clearCache();
    Alerts::clearShown();
    auto open = [&](const QString& item) {
        auto c = std::make_unique<Controller>(TimelineBkupController::init(), item);
        // Same order as at program start: the window is set up, then the launch is reported. The
        // controller is handed out after the wait for its history, so callers can count rows at
        // once.
        c->awakeFromNib();
        c->applicationDidFinishLaunching();
        EXPECT_TRUE(QTest::qWaitFor([&] { return c->historyDone(); }, 20000));
        return c;
    };
    // The restore target is a disk of its own.
    LocalDisks disks({root.resolve("/Target")});
    // Restores the row's version into folder and waits for the restore to end.
    auto restoreRow = [&](Controller& c, int row, const QString& folder) {
        c.tableView()->selectRow(row);
        QSignalSpy ended(&c, &Controller::restoreEnded);
        // A zero timer fires only when an event loop turns, so the folder is chosen after the
        // click below has begun and not before it.
        QTimer::singleShot(0, [&c, folder] {
            EXPECT_TRUE(c.folderTree()->select(folder));
            c.SelectOK();
        });
        // Set before the click, because the question comes up while the restore is being started.
        Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
        QTest::mouseClick(c.restoreButton(), Qt::LeftButton);
        // A quick restore may end before the click returns. wait() only notices signals that come
        // after it is called, so the count is looked at first.
        EXPECT_TRUE(ended.count() > 0 || ended.wait(60000)) << daemon.output().constData();
    };

    {
        auto c = open(volumes + "/Data/Documents/notes.txt");
        ASSERT_EQ(c->versionModel()->rowCount(), 2);
        EXPECT_TRUE(c->mountMyself());
        // Oldest first after one click on DATE.
        const QHeaderView* h = c->tableView()->horizontalHeader();
        c->didClickTableColumn(int(VersionTableModel::identifiers().indexOf("DATE")));
        EXPECT_EQ(h->sortIndicatorOrder(), Qt::AscendingOrder);
        // In ascending order row 0 is the first backup, hence the old text and the recorded size
        // and time.
        restoreRow(*c, 0, volumes + "/Target");
        EXPECT_EQ(readTestFile(root.resolve("/Target/notes.txt")), "the first notes");
        expectSame(root.resolve("/Target/notes.txt"), "Documents/notes.txt");
        c->applicationWillTerminate();
        EXPECT_FALSE(QFileInfo(volumes + "/backup").isSymLink());
    }
    {
        auto c = open(volumes + "/Data/Documents");
        ASSERT_EQ(c->versionModel()->rowCount(), 2);
        // DATE is not clicked in this block, yet the checks below still take row 0 for the older
        // version.
        restoreRow(*c, 0, volumes + "/Target");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !c->restoringRunning(); }, 60000)) << daemon.output().constData();
        QTest::qWait(50);
        EXPECT_EQ(readTestFile(root.resolve("/Target/Documents/notes.txt")), "the first notes");
        EXPECT_EQ(readTestFile(root.resolve("/Target/Documents/list.txt")), "a list");
        // The folder itself is compared as well. Creating files in a folder changes its time, so
        // the recorded time can only match if it is set after the contents are in place.
        for (const char* name : {"Documents", "Documents/notes.txt", "Documents/list.txt"})
            expectSame(root.resolve("/Target/") + name, name);
        // Only the question: a restore that ended on its closing code shows no alert.
        EXPECT_EQ(Alerts::shown().size(), 2);
    }
    // The second controller was only destroyed, without a call to applicationWillTerminate(), and
    // that has to unmount the share too.
    EXPECT_FALSE(QFileInfo(volumes + "/backup").isSymLink());
}

// Shares named with "%" and "#" hold backups, and the browser finds, mounts and lists them.
TEST_F(VersionsE2E, SharesNamedWithPercentAndHashBackUpAndBrowse)
{
    QByteArray out;
    ASSERT_TRUE(zrbackup({"enable"}, &out)) << out.constData();
    Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/Timeline.app"));
    Strings::clearCache();
    // Destinations as the tab stores them: only "%" escaped.
    for (const auto& [share, url] : {std::pair{"pct%41", "smb://OMBREL-2/pct%2541/Macs"},
                                     std::pair{"bak#1", "smb://OMBREL-2/bak#1/Macs"}}) {
        SCOPED_TRACE(share);
        // The URL has to be decoded exactly once: "%25" gives "%", so pct%2541 becomes pct%41. A
        // second pass would turn that into pctA, which is not a share of the appliance.
        ASSERT_TRUE(zrbackup({"setdest", url}, &out)) << out.constData();
        ASSERT_TRUE(zrbackup({"backup"}, &out)) << out.constData() << daemon.output().constData();
        ASSERT_TRUE(out.contains("status 1")) << out.constData() << daemon.output().constData();
        // Looks into the appliance's own folder, so a backup that went to a wrongly decoded name
        // shows up here, before the browser takes part.
        EXPECT_TRUE(QFileInfo(shares + "/OMBREL-2/" + share + "/Macs/Local Backup").isDir());
        if (QFileInfo(volumes + "/" + share).isSymLink()) {
            ASSERT_EQ(sharemount::unmountVolume(QFile::encodeName(volumes + "/" + share).toStdString()), 0);
        }
        auto c = std::make_unique<Controller>(TimelineBkupController::init(),
                                              volumes + "/Data/Documents/notes.txt");
        c->awakeFromNib();
        c->applicationDidFinishLaunching();
        ASSERT_TRUE(QTest::qWaitFor([&] { return c->historyDone(); }, 20000));
        EXPECT_TRUE(c->mountMyself());
        // The mount point carries the share's plain name, not the escaped one from the URL, and
        // the path goes on into the destination's sub-folder.
        EXPECT_EQ(c->mountedPath(), volumes + "/" + share + "/Macs");
        // Each share receives a single backup, so the second pass must not count the version that
        // lies on the first share.
        EXPECT_EQ(c->versionModel()->rowCount(), 1) << c->statusField()->text().toStdString();
        c->applicationWillTerminate();
        EXPECT_FALSE(QFileInfo(volumes + "/" + share).isSymLink());
    }
}

} // namespace
