// The browser's window over the real library, with the backup share a folder share that the
// browser mounts itself: listing, sorting, drag-out, file and folder restores, cancel and quit.
#include "ClientTestUtil.h"

#include "Controller.h"
#include "QNDragTable.h"
#include "TargetFolderTree.h"
#include "TimelineBkupController.h"
#include "TimelineRules.h"
#include "VersionTableModel.h"

#include "Alerts.h"
#include "FakeClock.h"
#include "LayoutCheck.h"
#include "OS_ShareMounter.h"
#include "LocalDisks.h"
#include "PlainUserRights.h"
#include "TestProcess.h"
#include "WaitUntil.h"
#include "XSession.h"
#include "Bundle.h"
#include "Strings.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QLocale>
#include <QSignalSpy>
#include <QTimer>
#include <QUrl>

#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

using namespace clienttest;
using namespace TimelineRules;

namespace {

class WindowTest : public ClientTest
{
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        shares = root + "/../shares";
        makeFolders(shares + "/nas/Backup");
        tempRoot.setEnv("OMBREL_SHARE_FOLDERS", QString::fromStdString(shares));
        tempRoot.setEnv("OMBREL_BACKUP_LIBRARY", ZRLOCALBACKUP_PATH);
        // Mounted while the versions are written, as the daemon leaves it; the browser mounts
        // it again itself.
        std::filesystem::create_directory_symlink(shares + "/nas/Backup", volumes + "/Backup");
        backup.emplace(volumes + "/Backup/Macs");
        ASSERT_EQ(backup->destinationURL(), "smb://nas/Backup/Macs");
        ASSERT_EQ(OS_SetDestinationPath(backup->destinationURL().c_str()), 0);
        makeFolders(volumes + "/Target");
        // The restore target is a disk of its own; the backup share is none.
        disks.emplace(QStringList{QString::fromStdString(volumes) + "/Target"});
        // Dates as the locale writes them.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
        writeFile(volumes + "/Data/Users/joe/notes.txt", "now");
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/Timeline.app"));
        Strings::clearCache();
        Alerts::clearShown();
    }
    void TearDown() override
    {
        QNDragTable::setDragObserver(nullptr);
        controller.reset();
        disks.reset();
        QLocale::setDefault(QLocale::system());
        Bundle::setMainPath({});
        ClientTest::TearDown();
    }

    // A version in the local catalogue and in the set's own (for restores from the share).
    void addVersion(const std::string& name, const std::vector<StoredFile>& files)
    {
        backup->addVersion(name, files);
        const std::string set = backup->macFolder() + "/";
        ASSERT_EQ(OS_ChangeMainXMLPath(set.c_str()), 0);
        if (!exists(set + "done")) {
            ASSERT_EQ(OS_InitDB(), 0);
        }
        writeFile(set + "done", "");
        backup->addVersion(name, files);
        ASSERT_EQ(OS_ResetMainXMLPath(), 0);
    }

    // joe in two versions: with notes.txt only, then with 400 more files (slow enough to cancel).
    void addFolderVersions()
    {
        std::vector<StoredFile> many{{"Data/Users/joe/notes.txt", "n1"}};
        addVersion("v1", many);
        for (int i = 0; i < 400; ++i)
            many.push_back({"Data/Users/joe/f/" + std::to_string(i), std::string(4000, 'a')});
        addVersion("v2", many);
    }

    void start(const QString& item)
    {
        std::filesystem::remove(volumes + "/Backup");
        controller = std::make_unique<Controller>(TimelineBkupController::init(), item);
        controller->awakeFromNib();
        controller->applicationDidFinishLaunching();
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller->historyDone(); }, 10000));
    }

    void shot(QWidget* w, const char* name)
    {
        // The layout a new text asks for is made first, as the screen would show it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QTest::qWait(20);
        if (XSession::available()) {
            // On a screen (twice the scale on a small one): the picture also asserts that the
            // windows and their buttons lie on it.
            // A panel that is gone by then (the versions came at once) has nothing to show.
            if (!XSession::waitExposed(w, 5000)) {
                EXPECT_FALSE(w->isVisible()) << name << " is shown but never on the screen";
                return;
            }
            XSession::waitFor([&] { return w->screen()->availableGeometry().contains(XSession::frameGeometry(w)); }, 3000);
            XSession::saveScreenshot(QString::fromLatin1(name));
        } else {
            QDir().mkpath(OMBREL_BUILD_DIR "/screenshots");
            w->grab().save(QStringLiteral(OMBREL_BUILD_DIR "/screenshots/%1.png").arg(name));
        }
        const auto clipped = LayoutCheck::clippedTexts(w);
        EXPECT_TRUE(clipped.isEmpty()) << name << LayoutCheck::describe(clipped).toStdString();
    }

    QString cell(int row, int column)
    {
        return controller->versionModel()->index(row, column).data().toString();
    }
    int sectionOf(const char* id) { return int(VersionTableModel::identifiers().indexOf(id)); }
    void clickHeader(const char* id)
    {
        QHeaderView* h = controller->tableView()->horizontalHeader();
        const int s = sectionOf(id);
        QTest::mouseClick(h->viewport(), Qt::LeftButton, {},
                          QPoint(h->sectionViewportPosition(s) + h->sectionSize(s) / 2, h->height() / 2));
    }
    QPoint cellCentre(int row, int column)
    {
        return controller->tableView()->visualRect(controller->versionModel()->index(row, column)).center();
    }
    void selectRow(int row)
    {
        QTest::mouseClick(controller->tableView()->viewport(), Qt::LeftButton, {}, cellCentre(row, 1));
    }
    // Chooses folder in the modal chooser and presses OK (or Cancel).
    void chooseFolder(const QString& folder, bool ok = true, const char* picture = nullptr)
    {
        QTimer::singleShot(0, [&, folder, ok, picture] {
            EXPECT_TRUE(controller->selectPanel()->isVisible());
            EXPECT_FALSE(controller->selectOKButton()->isEnabled());
            EXPECT_TRUE(controller->folderTree()->select(folder));
            EXPECT_TRUE(controller->selectOKButton()->isEnabled());
            if (picture)
                shot(controller->selectPanel(), picture);
            if (ok)
                QTest::mouseClick(controller->selectOKButton(), Qt::LeftButton);
            else
                controller->SelectCancel();
        });
        QTest::mouseClick(controller->restoreButton(), Qt::LeftButton);
    }

    // Chooses folder and waits for the restore it starts to end.
    void restoreInto(const QString& folder)
    {
        QSignalSpy ended(controller.get(), &Controller::restoreEnded);
        chooseFolder(folder);
        ASSERT_TRUE(ended.count() > 0 || ended.wait(20000));
    }

    // What a cancel says: that items restored so far stay, or, when none came back, that the
    // folder was not changed.
    static QString cancelledText(const std::string& folder, const QString& where)
    {
        bool any = false;
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
            any = any || !e.is_directory();
        return any ? Strings::localized("LABEL_FINISH_01")
                   : Strings::format(Strings::localized("LABEL_FINISH_05"), {where});
    }

    std::string shares;
    std::optional<LocalDisks> disks;
    std::optional<BackupFixture> backup;
    std::unique_ptr<Controller> controller;
};

const char* kNotes = "Data/Users/joe/notes.txt";

TEST_F(WindowTest, ListsSortsAndRestoresAFile)
{
    addVersion("2008-07-15-09-05-00", {{kNotes, "first", '+', 1216112700}});
    addVersion("2008-07-16-09-05-00", {{kNotes, std::string(1536, 's'), '+', 1216199100}});
    addVersion("2008-07-17-09-05-00", {{kNotes, "third!", '+', 1216026300}});
    // The stored copies carry the time they were written; the lists keep the source's.
    for (const char* v : {"2008-07-15-09-05-00", "2008-07-16-09-05-00", "2008-07-17-09-05-00"})
        ASSERT_EQ(::utimensat(AT_FDCWD, (backup->versionFolder(v) + "/" + kNotes).c_str(), nullptr, 0), 0);
    start(QString::fromStdString(volumes) + "/Data/Users/joe/notes.txt");
    EXPECT_TRUE(controller->mountMyself());
    EXPECT_EQ(controller->mountedPath(), QString::fromStdString(volumes) + "/Backup/Macs");
    ASSERT_EQ(controller->versionModel()->rowCount(), 3);
    EXPECT_EQ(controller->statusField()->text(), "3 versions");
    EXPECT_EQ(cell(0, 0), "notes.txt");
    EXPECT_EQ(cell(1, 1), "1.50 KB");
    EXPECT_EQ(cell(0, 3), "15/07/2008 09:05");
    EXPECT_FALSE(cell(0, 2).isEmpty());
    EXPECT_FALSE(controller->restoreButton()->isEnabled());

    // DATE: ascending, descending, ascending; the selected version goes with its row.
    selectRow(1); // the 1536-byte version of the 16th
    EXPECT_TRUE(controller->restoreButton()->isEnabled());
    const QStringList asc{"14/07/2008 09:05", "15/07/2008 09:05", "16/07/2008 09:05"};
    const QStringList desc{asc[2], asc[1], asc[0]};
    for (const QStringList& expected : {asc, desc, asc}) {
        clickHeader("DATE");
        EXPECT_EQ((QStringList{cell(0, 3), cell(1, 3), cell(2, 3)}), expected);
        EXPECT_EQ(cell(controller->selectedRow(), 1), "1.50 KB");
    }
    EXPECT_EQ(controller->tableView()->horizontalHeader()->sortIndicatorSection(), sectionOf("DATE"));
    shot(controller->mainWindow(), "timeline-main");
    clickHeader("SIZE");
    EXPECT_EQ(cell(2, 1), "1.50 KB");
    EXPECT_EQ(cell(controller->selectedRow(), 1), "1.50 KB");
    clickHeader("TYPE"); // not sortable: nothing moves
    EXPECT_EQ(cell(2, 1), "1.50 KB");
    EXPECT_EQ(controller->tableView()->horizontalHeader()->sortIndicatorSection(), sectionOf("SIZE"));

    // Restore the 15th's "first" over a file of that name; No first changes nothing.
    clickHeader("DATE");
    clickHeader("DATE");
    clickHeader("DATE"); // ascending again: the 15th is row 1
    selectRow(1);
    const std::string target = volumes + "/Target/notes.txt";
    writeFile(target, "old");
    Alerts::setNextAnswer(Alerts::AlertAlternateReturn);
    chooseFolder(QString::fromStdString(volumes) + "/Target", true, "timeline-folder-chooser");
    EXPECT_EQ(readFile(target), "old");
    Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
    restoreInto(QString::fromStdString(volumes) + "/Target");
    EXPECT_EQ(readFile(target), "first");
    EXPECT_EQ(QDir(QString::fromStdString(volumes) + "/Target").entryList(QDir::Files).size(), 1);
    // A successful restore shows only the question, and the status line says where it went.
    EXPECT_EQ(Alerts::shown().size(), 2);
    EXPECT_EQ(controller->statusField()->text(), "\"notes.txt\" was restored to \"Target\".");
    shot(controller->mainWindow(), "timeline-restored");

    // Quit: the share this program mounted goes.
    controller->applicationWillTerminate();
    EXPECT_FALSE(exists(volumes + "/Backup"));
}

// A file's version comes back as it was stored: a link as a link, the source's mode and time, a
// sparse file with its holes.
TEST_F(WindowTest, AFileVersionComesBackAsItWasStored)
{
    const std::string joe = "Data/Users/joe/";
    const time_t when = 252460800; // 1978-01-01
    addVersion("v1", {{joe + "notes.txt", "first", '+', when},
                      {joe + "link", "notes.txt", '?', when}, // links are kept whole
                      {joe + "broken", "gone.txt", '?', when},
                      {joe + "disk.img", std::string(1 << 20, '\0'), '+', when}});
    for (const std::string& set : {backup->versionFolder("v1") + "/" + joe}) {
        ASSERT_EQ(::chmod((set + "notes.txt").c_str(), 0640), 0);
        for (const auto& [link, to] : {std::pair{"link", "notes.txt"}, std::pair{"broken", "gone.txt"}}) {
            std::filesystem::remove(set + link);
            std::filesystem::create_symlink(to, set + link);
            // As the backup keeps a link: with the source link's own time.
            const timespec times[2] = {{when, 0}, {when, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (set + link).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
        std::filesystem::remove(set + "disk.img");
        const int fd = ::open((set + "disk.img").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "x", 1, (1 << 20) - 1), 1);
        ::close(fd);
    }
    writeFile(volumes + "/Data/Users/joe/disk.img", "live");
    std::filesystem::create_symlink("notes.txt", volumes + "/Data/Users/joe/link");
    // A link whose target is gone is listed and restored as itself.
    std::filesystem::create_symlink("gone.txt", volumes + "/Data/Users/joe/broken");
    const std::string target = volumes + "/Target/";
    for (const char* name : {"notes.txt", "link", "broken", "disk.img"}) {
        SCOPED_TRACE(name);
        start(QString::fromStdString(volumes + "/Data/Users/joe/" + name));
        ASSERT_EQ(controller->versionModel()->rowCount(), 1);
        selectRow(0);
        Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
        restoreInto(QString::fromStdString(target));
        struct stat st {};
        ASSERT_EQ(::lstat((target + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, when);
        if (std::string(name) == "link" || std::string(name) == "broken") {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(std::filesystem::read_symlink(target + name), name[0] == 'l' ? "notes.txt" : "gone.txt");
        } else if (std::string(name) == "notes.txt") {
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            EXPECT_EQ(readFile(target + name), "first");
        } else {
            EXPECT_EQ(st.st_size, 1 << 20);
            EXPECT_LT(st.st_blocks * 512, 1 << 19); // the hole stays a hole
        }
        controller.reset();
    }
    EXPECT_EQ(Alerts::shown().size(), 4); // the questions only
}

TEST_F(WindowTest, FailedFileCopyKeepsTheOldItemAndSaysSo)
{
    addVersion("v1", {{kNotes, "first"}});
    start(QString::fromStdString(volumes) + "/Data/Users/joe/notes.txt");
    ASSERT_EQ(controller->versionModel()->rowCount(), 1);
    // A folder of that name cannot be replaced by a file.
    writeFile(volumes + "/Target/notes.txt/keep", "kept");
    selectRow(0);
    QSignalSpy ended(controller.get(), &Controller::restoreEnded);
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    controller->tableView()->dropFolderIn(QString::fromStdString(volumes) + "/Target");
    ASSERT_TRUE(ended.count() > 0 || ended.wait(20000));
    Alerts::setAutomaticAnswer(std::nullopt);
    EXPECT_EQ(readFile(volumes + "/Target/notes.txt/keep"), "kept");
    ASSERT_EQ(Alerts::shown().size(), 2);
    // Why, and that the folder was not changed, under a warning sign.
    const QString said = Alerts::shown().last().message;
    EXPECT_TRUE(said.startsWith("The version could not be restored: the version's file would take away the folder "))
        << said.toStdString();
    EXPECT_TRUE(said.endsWith("Nothing in \"Target\" was changed.")) << said.toStdString();
    EXPECT_EQ(Alerts::shown().last().icon, Alerts::Icon::Warning);
    EXPECT_EQ(QDir(QString::fromStdString(volumes) + "/Target").entryList(QDir::Files | QDir::Hidden).size(), 0);
}

TEST_F(WindowTest, DragCarriesTheStoredCopyFromTheNameColumnOfAFileOnly)
{
    addVersion("v1", {{kNotes, "first"}});
    addVersion("v2", {{kNotes, "second"}});
    start(QString::fromStdString(volumes) + "/Data/Users/joe/notes.txt");
    ASSERT_EQ(controller->versionModel()->rowCount(), 2);
    QList<QList<QUrl>> drags;
    QNDragTable::setDragObserver([&](const QList<QUrl>& urls) { drags.append(urls); });
    QWidget* vp = controller->tableView()->viewport();
    auto dragFrom = [&](int row, int column, bool move) {
        const QPoint p = cellCentre(row, column);
        QTest::mousePress(vp, Qt::LeftButton, {}, p);
        if (move) {
            QMouseEvent ev(QEvent::MouseMove, p + QPoint(30, 12), vp->mapToGlobal(p + QPoint(30, 12)),
                           Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(vp, &ev);
        }
        QTest::mouseRelease(vp, Qt::LeftButton, {}, p);
    };
    dragFrom(1, 0, false); // a click: selects only
    EXPECT_TRUE(drags.isEmpty());
    EXPECT_EQ(controller->tableView()->currentRow(), 1);
    dragFrom(0, 1, true); // SIZE column: selects only
    EXPECT_TRUE(drags.isEmpty());
    EXPECT_EQ(controller->selectedRow(), 0);
    dragFrom(1, 0, true);
    ASSERT_EQ(drags.size(), 1);
    ASSERT_EQ(drags[0].size(), 1);
    EXPECT_TRUE(drags[0][0].isLocalFile());
    EXPECT_EQ(readFile(drags[0][0].toLocalFile().toStdString()), "second");
    EXPECT_TRUE(drags[0][0].toLocalFile().endsWith("/v2/Data/Users/joe/notes.txt"));
}

TEST_F(WindowTest, FolderVersionsRestoreThroughTheLibraryAndCancelIsReported)
{
    addFolderVersions();
    start(QString::fromStdString(volumes) + "/Data/Users/joe");
    ASSERT_EQ(controller->versionModel()->rowCount(), 2);
    EXPECT_EQ(cell(0, 1), "--");
    clickHeader("SIZE"); // a folder: no sort, no indicator
    EXPECT_FALSE(controller->tableView()->horizontalHeader()->isSortIndicatorShown());

    // The older version: joe with notes.txt only, no alert.
    selectRow(0);
    Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
    chooseFolder(QString::fromStdString(volumes) + "/Target");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->restoringRunning(); }, 20000));
    QTest::qWait(50);
    EXPECT_EQ(readFile(volumes + "/Target/joe/notes.txt"), "n1");
    EXPECT_EQ(Alerts::shown().size(), 1);
    // The question says what a folder's restore does: into the folder, the user's others stay.
    EXPECT_EQ(Alerts::shown().first().message,
              "The version's items go into the folder \"joe\" in the chosen folder: items there with the "
              "same names are replaced, other items stay as they are. Restore now?");
    EXPECT_TRUE(controller->restoreButton()->isEnabled());

    // The newer one, cancelled from the sheet.
    selectRow(1);
    makeFolders(volumes + "/Target/Again");
    Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
    chooseFolder(QString::fromStdString(volumes) + "/Target/Again");
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->restoringPanel()->isVisible(); }, 5000));
    EXPECT_TRUE(controller->restoringCancel()->isVisible());
    EXPECT_FALSE(controller->restoreButton()->isEnabled());
    shot(controller->restoringPanel(), "timeline-restore-sheet");
    Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
    QTest::mouseClick(controller->restoringCancel(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Alerts::shown().size() == 3; }, 20000));
    EXPECT_EQ(Alerts::shown().last().message, cancelledText(volumes + "/Target/Again", "Target/Again"));
}

// The restoring thread polls every 100 ms and a cancel waits in 250 ms steps, both on the clock.
TEST_F(WindowTest, RestorePollsRunOnTheClock)
{
    addFolderVersions();
    start(QString::fromStdString(volumes) + "/Data/Users/joe");
    FakeClock clock(1700000000, false);
    FakeClock::Scope scope(clock);

    // The library restores on its own threads; the browser learns of the end at its next poll.
    selectRow(0);
    Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
    chooseFolder(QString::fromStdString(volumes) + "/Target");
    ASSERT_TRUE(waitUntil([&] { return exists(volumes + "/Target/joe/notes.txt"); }, 10000));
    ASSERT_TRUE(clock.waitForSleepers(1));
    QTest::qWait(300);
    EXPECT_TRUE(controller->restoringRunning());
    int polls = 0;
    QElapsedTimer bound;
    bound.start();
    while (controller->restoringRunning() && bound.elapsed() < 20000) {
        if (clock.waitForSleepers(1, 50)) {
            clock.advance(100);
            ++polls;
        }
    }
    EXPECT_FALSE(controller->restoringRunning());
    EXPECT_GE(polls, 1);
    QTest::qWait(50);
    EXPECT_EQ(Alerts::shown().size(), 1);

    // Cancel from the main thread: it waits for the restoring thread in clock steps.
    selectRow(1);
    makeFolders(volumes + "/Target/Again");
    Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
    chooseFolder(QString::fromStdString(volumes) + "/Target/Again");
    ASSERT_TRUE(clock.waitForSleepers(1));
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            if (clock.waitForSleepers(1, 20))
                clock.advance(50);
        }
    });
    Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
    controller->RestoreCancel();
    EXPECT_FALSE(controller->restoringRunning());
    EXPECT_TRUE(QTest::qWaitFor([&] { return Alerts::shown().size() == 3; }, 10000));
    stop = true;
    ticker.join();
    // On the fast clock the wait for the library's count may end first: a cancel either way.
    const QString said = Alerts::shown().last().message;
    EXPECT_TRUE(said == Strings::localized("LABEL_FINISH_01") ||
                said == cancelledText(volumes + "/Target/Again", "Target/Again"))
        << said.toStdString();
}

// Quit during a folder restore: the restore is stopped and its end awaited before the library
// goes and the share is unmounted.
TEST_F(WindowTest, QuitDuringARestoreStopsItFirst)
{
    addFolderVersions();
    start(QString::fromStdString(volumes) + "/Data/Users/joe");
    selectRow(1);
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    chooseFolder(QString::fromStdString(volumes) + "/Target");
    ASSERT_TRUE(controller->restoringRunning());
    controller->applicationWillTerminate();
    Alerts::setAutomaticAnswer(std::nullopt);
    EXPECT_FALSE(controller->restoringRunning());
    EXPECT_FALSE(exists(volumes + "/Backup"));
    // Nothing is written into the target once the quit has returned.
    const auto count = [&] {
        return std::distance(std::filesystem::recursive_directory_iterator(volumes + "/Target"),
                             std::filesystem::recursive_directory_iterator());
    };
    const auto before = count();
    QTest::qWait(300);
    EXPECT_EQ(count(), before);
}

TEST_F(WindowTest, NoVersionsOrARefusedPathListNothing)
{
    addVersion("v1", {{kNotes, "first"}});
    controller = std::make_unique<Controller>(TimelineBkupController::init(), std::nullopt);
    controller->awakeFromNib();
    controller->applicationDidFinishLaunching();
    shot(controller->gettingPanel(), "timeline-loading");
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->historyDone(); }, 10000));
    EXPECT_EQ(controller->statusField()->text(), "0 versions");
    EXPECT_FALSE(controller->gettingPanel()->isVisible());
    controller.reset();
    start(QString::fromStdString(volumes) + "/Data/Users/joe/none.txt");
    EXPECT_EQ(controller->versionModel()->rowCount(), 0);
    // Said in words, not as an empty count.
    EXPECT_EQ(controller->statusField()->text(),
              "No earlier versions of \"none.txt\" were found in the backups.");
}

// Backups that could not be opened are said so, with why, never as an item without versions.
TEST_F(WindowTest, BackupsThatCannotBeOpenedAreSaidSo)
{
    addVersion("v1", {{kNotes, "first"}});
    sharemount::testSetFaults(1, 0); // the administrator prompt refused
    start(QString::fromStdString(volumes) + "/Data/Users/joe/notes.txt");
    sharemount::testSetFaults(0, 0);
    EXPECT_EQ(controller->versionModel()->rowCount(), 0);
    EXPECT_EQ(controller->statusField()->text(),
              "The backups could not be opened: permission to open the backup share was not given.");
    shot(controller->mainWindow(), "timeline-unopened");

    // A share the appliance no longer has is one that could not be reached, not a missing prompt.
    controller.reset();
    std::filesystem::rename(shares + "/nas/Backup", shares + "/nas/Elsewhere");
    start(QString::fromStdString(volumes) + "/Data/Users/joe/notes.txt");
    EXPECT_EQ(controller->statusField()->text(),
              "The backups could not be opened: the backup share \"Backup\" on nas could not be reached.");
    shot(controller->mainWindow(), "timeline-unreached");
}

// A backup set only an administrator may read: a restore from it restores nothing and says so
// in the library's words; a local destination holding such a set is said so before any restore.
TEST_F(WindowTest, ASetOnlyAnAdministratorMayReadIsSaidSo)
{
    addVersion("v1", {{kNotes, "first"}});
    start(QString::fromStdString(volumes) + "/Data/Users/joe/notes.txt");
    ASSERT_EQ(controller->versionModel()->rowCount(), 1);
    const std::string set = backup->macFolder();
    ASSERT_EQ(::chmod(set.c_str(), 0), 0);
    selectRow(0);
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    QSignalSpy ended(controller.get(), &Controller::restoreEnded);
    {
        PlainUserRights plain;   // the restore's threads start without root's rights
        controller->doRestore(QString::fromStdString(volumes) + "/Target");
    }
    ASSERT_TRUE(ended.count() > 0 || ended.wait(20000));
    Alerts::setAutomaticAnswer(std::nullopt);
    ASSERT_EQ(Alerts::shown().size(), 2);
    EXPECT_EQ(Alerts::shown().last().message,
              "The version could not be restored: the backup set on this disk can be read only by an "
              "administrator, so nothing was restored. Nothing in \"Target\" was changed.");
    EXPECT_EQ(Alerts::shown().last().icon, Alerts::Icon::Warning);
    EXPECT_TRUE(QDir(QString::fromStdString(volumes) + "/Target")
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                    .isEmpty());

    // The same set as a local disk's destination.
    controller.reset();
    const std::string disk = volumes + "/Backup Disk";
    std::filesystem::create_directories(disk + "/Local Backup");
    // The share's folder itself: the browser gave its mount back at quit.
    const std::string name = std::filesystem::path(set).filename().string();
    std::filesystem::rename(shares + "/nas/Backup/Macs/Local Backup/" + name, disk + "/Local Backup/" + name);
    ASSERT_EQ(OS_SetDestinationPath(("file://" + QUrl::toPercentEncoding(QString::fromStdString(disk), "/")
                                                     .toStdString()).c_str()), 0);
    {
        PlainUserRights plain;   // the browser's loader thread starts as a user's would
        start(QString::fromStdString(volumes) + "/Data/Users/joe/notes.txt");
    }
    EXPECT_EQ(controller->versionModel()->rowCount(), 0);
    EXPECT_EQ(controller->statusField()->text(),
              "The backups could not be opened: the backup on \"Backup Disk\" can be read only by an "
              "administrator, so nothing can be restored from it.");
    shot(controller->mainWindow(), "timeline-admin-only");
}

// A restore onto a disk that fills, or onto a read-only one (as a drop may ask), says why with
// a warning, and that the folder was not changed; the chooser offers no read-only disk. Needs
// root (small file systems of its own).
TEST_F(WindowTest, ARestoreOntoAFullOrReadOnlyDiskSaysWhy)
{
    const QString small = QString::fromStdString(volumes) + "/Small";
    const QString locked = QString::fromStdString(volumes) + "/Locked";
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !QDir().mkpath(small) ||
        !QDir().mkpath(locked) ||
        ::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=256k") != 0 ||
        ::mount("tmpfs", QFile::encodeName(locked).constData(), "tmpfs", 0, "size=256k") != 0 ||
        ::mount("tmpfs", QFile::encodeName(locked).constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        GTEST_SKIP() << "small file systems of its own need root";
    disks.reset();
    disks.emplace(QStringList{QString::fromStdString(volumes) + "/Target", small, locked});
    disks->setReadOnly(locked);
    addVersion("v1", {{kNotes, std::string(600 * 1024, 'x')}});
    start(QString::fromStdString(volumes) + "/Data/Users/joe/notes.txt");
    selectRow(0);

    QTimer::singleShot(0, [&] {
        EXPECT_TRUE(controller->folderTree()->select(small));
        EXPECT_FALSE(controller->folderTree()->select(locked));
        controller->SelectCancel();
    });
    QTest::mouseClick(controller->restoreButton(), Qt::LeftButton);

    struct Case {
        QString folder;
        QString said;
    } cases[] = {
        {small, "The version could not be restored: the target is full. Nothing in \"Small\" was changed."},
        {locked, "The version could not be restored: the target folder is on a read-only disk. Nothing in "
                 "\"Locked\" was changed."},
    };
    for (const Case& c : cases) {
        Alerts::clearShown();
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        QSignalSpy ended(controller.get(), &Controller::restoreEnded);
        controller->doRestore(c.folder);
        ASSERT_TRUE(ended.count() > 0 || ended.wait(20000)) << c.folder.toStdString();
        Alerts::setAutomaticAnswer(std::nullopt);
        ASSERT_EQ(Alerts::shown().size(), 2);
        EXPECT_EQ(Alerts::shown().last().message, c.said);
        EXPECT_EQ(Alerts::shown().last().icon, Alerts::Icon::Warning);
        EXPECT_TRUE(QDir(c.folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    }
    controller.reset();
    ::umount2(QFile::encodeName(small).constData(), MNT_DETACH);
    ::umount2(QFile::encodeName(locked).constData(), MNT_DETACH);
}

// An incomplete folder restore lists which items did not come back, and why.
TEST_F(WindowTest, AnIncompleteFolderRestoreListsTheItemsLeftOut)
{
    addFolderVersions();
    ASSERT_EQ(::unlink((backup->versionFolder("v2") + "/Data/Users/joe/f/7").c_str()), 0);
    start(QString::fromStdString(volumes) + "/Data/Users/joe");
    selectRow(1);
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    restoreInto(QString::fromStdString(volumes) + "/Target");
    Alerts::setAutomaticAnswer(std::nullopt);
    ASSERT_EQ(Alerts::shown().size(), 2);
    const Alerts::Shown said = Alerts::shown().last();
    EXPECT_EQ(said.message, "The version was restored incompletely: 1 of its items could not be restored. "
                            "Show Details lists them, with why.");
    EXPECT_EQ(said.icon, Alerts::Icon::Warning);
    EXPECT_EQ(said.details.count('\n'), 0) << said.details.toStdString();
    EXPECT_TRUE(said.details.contains(QString::fromStdString(volumes) + "/Target/joe/f/7")) << said.details.toStdString();
    EXPECT_TRUE(said.details.contains("No such file or directory")) << said.details.toStdString();
}

// Two browsers over one share: the one that mounted it quits first and leaves the mount to the
// other, which still restores from it; the last to go gives the mount back.
TEST_F(WindowTest, TheFirstBrowserToQuitLeavesTheShareToTheOther)
{
    addVersion("v1", {{kNotes, "first"}});
    std::filesystem::remove(volumes + "/Backup");
    const QString item = QString::fromStdString(volumes) + "/Data/Users/joe/notes.txt";
    TestProcess first;
    ASSERT_TRUE(first.start(QStringLiteral(TIMELINE_PATH),
                            {"--screenshot", QString::fromStdString(root) + "/../first.png", item}));
    ASSERT_TRUE(first.waitForOutput("Mounted ", 20000)) << first.output().constData();
    ASSERT_TRUE(exists(volumes + "/Backup"));

    controller = std::make_unique<Controller>(TimelineBkupController::init(), item);
    controller->awakeFromNib();
    controller->applicationDidFinishLaunching();
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->historyDone(); }, 10000));
    EXPECT_FALSE(controller->mountMyself());
    ASSERT_EQ(controller->versionModel()->rowCount(), 1);

    first.stop();
    EXPECT_EQ(first.waitForExit(10000), 0) << first.output().constData();
    EXPECT_TRUE(exists(volumes + "/Backup")) << first.output().constData();
    selectRow(0);
    Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
    restoreInto(QString::fromStdString(volumes) + "/Target");
    EXPECT_EQ(readFile(volumes + "/Target/notes.txt"), "first");
    // Only the question: no failure.
    EXPECT_EQ(Alerts::shown().size(), 1);

    controller->applicationWillTerminate();
    EXPECT_FALSE(exists(volumes + "/Backup"));
}

TEST_F(WindowTest, OneVersionIsSingular)
{
    addVersion("v1", {{kNotes, "first"}});
    start(QString::fromStdString(volumes) + "/Data/Users/joe/notes.txt");
    EXPECT_EQ(controller->statusField()->text(), "1 version");
    // Ctrl+Q quits.
    QSignalSpy quit(controller.get(), &Controller::quitRequested);
    controller->mainWindow()->activateWindow();
    // Under a window manager the window becomes active a moment later.
    EXPECT_TRUE(QTest::qWaitForWindowActive(controller->mainWindow(), 5000));
    QTest::keyClick(controller->mainWindow(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quit.count(), 1);
}

} // namespace
