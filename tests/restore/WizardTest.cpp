// The wizard over the real library, copied into a Reclaim bundle on a backup volume.
#include "WizardFixture.h"

#include "PlainUserRights.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace clienttest;
using namespace wizardtest;

namespace {

const std::vector<StoredFile> kFiles{
    {"Data/Users/joe/notes.txt", "notes"},
    {"Data/Users/joe/Pictures/beach.jpg", std::string(5000, 'j')},
    {"Data/Users/joe/empty", ""},
};

TEST_F(WizardTest, ListsThisComputersSetAndRestoresIt)
{
    addSet(kMine, 8192, kFiles);
    addSet("99-88-77-66-55-44", 4096, {{"Data/x", "x"}});
    start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->discoveryDone(); }, 5000));
    ASSERT_EQ(controller->backupSets().size(), 1);
    EXPECT_EQ(controller->backupSets()[0].toMap()["DiskInfo of Mac ID"], kMine);
    // Page 0: Back off, Next only with a row chosen.
    EXPECT_FALSE(controller->backButton()->isEnabled());
    EXPECT_FALSE(controller->nextButton()->isEnabled());
    controller->backupListView()->selectRow(0);
    shot("reclaim-page0");

    const QString target = QString::fromStdString(volumes) + "/Target/Restored";
    toTarget(target);
    EXPECT_TRUE(controller->backButton()->isEnabled());
    EXPECT_TRUE(controller->nextButton()->isEnabled());
    EXPECT_TRUE(controller->errorText()->text().isEmpty());
    // No at the overwrite question stays here.
    Alerts::setNextAnswer(Alerts::AlertAlternateReturn);
    QTest::mouseClick(controller->nextButton(), Qt::LeftButton);
    EXPECT_EQ(controller->currentPage(), 1);
    EXPECT_TRUE(controller->nextButton()->isEnabled());

    Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
    QTest::mouseClick(controller->nextButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->currentPage() == 3; }, 20000));
    EXPECT_EQ(controller->finishState(), 0);
    EXPECT_EQ(controller->finishText()->text(), Strings::localized("LABEL_FINISH_00"));
    EXPECT_EQ(controller->nextButton()->text(), Strings::localized("BUTTON_FINISH"));
    EXPECT_FALSE(controller->cancelButton()->isEnabled());
    shot("reclaim-page3");

    // The restored tree equals the backed-up one.
    for (const StoredFile& f : kFiles) {
        const std::string rest = f.path.substr(std::strlen("Data/"));
        EXPECT_EQ(readFile(target.toStdString() + "/" + rest), f.content) << rest;
    }
    QSignalSpy quit(controller.get(), &Controller::quitRequested);
    QTest::mouseClick(controller->nextButton(), Qt::LeftButton);
    EXPECT_EQ(quit.count(), 1);
}

// The engine's report reaches the finish page: an incomplete restore is named, with how many
// items failed; what comes back keeps its times.
TEST_F(WizardTest, AnIncompleteRestoreSaysHowManyItemsFailed)
{
    std::vector<StoredFile> files = kFiles;
    files.push_back({"Data/Users/joe/lost.txt", "gone", '+', 1600000000, false});
    addSet(kMine, 8192, files);
    const QString target = QString::fromStdString(volumes) + "/Target/Restored";
    restoreInto(target);
    EXPECT_EQ(controller->finishState(), 2);
    EXPECT_EQ(controller->finishText()->text(),
              "The backup was restored incompletely: 1 of its items could not be restored.");
    EXPECT_EQ(controller->finishSubText()->text(),
              Strings::format(Strings::localized("LABEL_FINISH_03"), {"Target/Restored"}) +
                  " These items were not restored:");
    // Which item, and why, in a scrolled list under a warning sign.
    ASSERT_TRUE(controller->failedList()->isVisible());
    const QString listed = controller->failedList()->toPlainText();
    EXPECT_EQ(listed.count('\n'), 0) << listed.toStdString();
    EXPECT_TRUE(listed.contains(target + "/Users/joe/lost.txt")) << listed.toStdString();
    EXPECT_TRUE(listed.contains("No such file or directory")) << listed.toStdString();
    EXPECT_FALSE(controller->finishIcon()->pixmap().isNull());
    shot("reclaim-page3-incomplete");
    // Return presses Finish.
    QSignalSpy quit(controller.get(), &Controller::quitRequested);
    controller->mainWindow()->activateWindow();
    // Under a window manager the window becomes active a moment later.
    EXPECT_TRUE(QTest::qWaitForWindowActive(controller->mainWindow(), 5000));
    QTest::keyClick(controller->mainWindow(), Qt::Key_Return);
    EXPECT_EQ(quit.count(), 1);
    EXPECT_FALSE(exists(target.toStdString() + "/Users/joe/lost.txt"));
    struct stat st {};
    ASSERT_EQ(::stat((target.toStdString() + "/Users/joe/notes.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
}

// Only local disks take a restore: neither the disk the backups are on, nor a network share.
TEST_F(WizardTest, TargetsAreLocalDisksOnly)
{
    makeFolders(root + "/shares/public");
    std::filesystem::create_directory_symlink(root + "/shares/public", volumes + "/Public");
    disks.reset();
    disks.emplace(QStringList{QString::fromStdString(volumes) + "/Target"},
                  QStringList{QString::fromStdString(root) + "/shares/public"});
    addSet(kMine, 8192, kFiles);
    start();
    toTarget(QString::fromStdString(volumes) + "/Target");
    QAbstractItemModel* model = controller->driveListView()->model();
    QStringList shown;
    for (int row = 0; row < model->rowCount(); ++row)
        shown << model->index(row, 0).data().toString();
    EXPECT_EQ(shown, QStringList{"Target"});
    EXPECT_FALSE(controller->selectTarget(QString::fromStdString(volumes) + "/Public"));
    EXPECT_FALSE(controller->selectTarget(QString::fromStdString(disk)));

    // A disk that takes no writes is not offered either.
    disks->setReadOnly(QString::fromStdString(volumes) + "/Target");
    QTest::mouseClick(controller->backButton(), Qt::LeftButton);
    QTest::mouseClick(controller->nextButton(), Qt::LeftButton);
    ASSERT_EQ(controller->currentPage(), 1);
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_FALSE(controller->selectTarget(QString::fromStdString(volumes) + "/Target"));
}

// A restore onto a disk that fills says so, with the library's words, and that the target was
// left as it was; nothing of the restore stays there. Needs root (a small file system of its own).
TEST_F(WizardTest, ARestoreOntoAFullDiskSaysWhyAndChangesNothing)
{
    const QString small = QString::fromStdString(volumes) + "/Small";
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !QDir().mkpath(small) ||
        ::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "a small file system of its own needs root";
    disks.reset();
    disks.emplace(QStringList{QString::fromStdString(volumes) + "/Target", small});
    std::vector<StoredFile> files = kFiles;
    files.push_back({"Data/Users/joe/big.bin", std::string(600 * 1024, 'b'), '+', 1600000000});
    // Claims little, so that the target is offered; the file does not fit.
    addSet(kMine, 1024, files);
    makeFolders(small.toStdString() + "/Restored");
    const struct timespec old[2] = {{1400000000, 0}, {1400000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (small + "/Restored").toUtf8().constData(), old, 0), 0);
    restoreInto(small + "/Restored");
    EXPECT_EQ(controller->finishState(), -1) << controller->failedList()->toPlainText().toStdString();
    EXPECT_EQ(controller->finishText()->text(), "The restore failed: the target is full.");
    EXPECT_EQ(controller->finishSubText()->text(), "Nothing was restored: Small/Restored was left as it was.");
    EXPECT_FALSE(controller->finishIcon()->pixmap().isNull());
    EXPECT_FALSE(controller->failedList()->isVisible());
    shot("reclaim-page3-full");
    EXPECT_TRUE(QDir(small + "/Restored").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    struct stat st {};
    ASSERT_EQ(::stat((small + "/Restored").toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1400000000);
    controller.reset();
    ::umount2(QFile::encodeName(small).constData(), MNT_DETACH);
}

// This computer's set on a disk that only an administrator may read (a local disk's set is
// root's alone): the list says so and where, not that no backup was found; once it can be read,
// it is offered.
TEST_F(WizardTest, SetOnlyAnAdministratorMayReadIsSaidSo)
{
    addSet(kMine, 8192, kFiles);
    const std::string set = disk + "/Local Backup/" + kMine;
    ASSERT_EQ(::chmod(set.c_str(), 0), 0);
    {
        PlainUserRights plain;   // the wizard's search runs as a user would
        start();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->backupListView()->blankMessage() !=
                                             Strings::localized("LABEL_BACKUP_NONE"); }, 5000));
    EXPECT_TRUE(controller->backupListView()->blankDisplay());
    EXPECT_EQ(controller->backupListView()->blankMessage(),
              "The backup of this computer on \"Backup\" can be read only by an administrator, so "
              "nothing can be restored from it here.");
    EXPECT_FALSE(controller->nextButton()->isEnabled());
    // The message is drawn in the blank row (14 points, wrapped, 30 pixels down): it must fit.
    QFont font = controller->backupListView()->font();
    font.setPointSize(14);
    const QRect row(0, 0, controller->backupListView()->viewport()->width() - 16, 1000);
    const QRect needed = QFontMetrics(font).boundingRect(row, Qt::AlignHCenter | Qt::TextWordWrap,
                                                         controller->backupListView()->blankMessage());
    EXPECT_LE(needed.height(), 120 - 30) << needed.height();
    EXPECT_LE(needed.width(), row.width());
    shot("reclaim-page0-admin-only");
    ASSERT_EQ(::chmod(set.c_str(), 0755), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller->discoveryDone(); }, 5000));
}

// With an administrator's consent the set is read through the user's view of it, which shows it
// at the same paths, and the view is given back when the wizard goes; asked for once only.
TEST_F(WizardTest, SetOnlyAnAdministratorMayReadIsReadThroughAViewWithConsent)
{
    addSet(kMine, 8192, kFiles);
    const std::string set = disk + "/Local Backup/" + kMine;
    // Out of the disk search's way: only the view's maker names it.
    const QString view = QString::fromStdString(volumes) + "/../views/Backup-0a1b2c3d";
    std::filesystem::create_directories(view.toStdString() + "/Local Backup");
    std::filesystem::copy(set, view.toStdString() + "/Local Backup/" + kMine,
                          std::filesystem::copy_options::recursive);
    ASSERT_EQ(::chmod(set.c_str(), 0), 0);
    std::atomic<int> asked{0};
    QStringList released;
    Controller::setViewHooks({[&] {
                                  ++asked;
                                  return view;
                              },
                              [&](const QString& path) { released << path; }});
    {
        PlainUserRights plain;   // the wizard's search runs as a user would
        start();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->backupListView()->blankDisplay(); }, 5000));
    ASSERT_EQ(controller->backupSets().size(), 1);
    EXPECT_EQ(controller->backupSets()[0].toMap()["DiskInfo of Mac ID"], kMine);
    controller->backupListView()->selectRow(0);
    EXPECT_TRUE(controller->nextButton()->isEnabled());
    EXPECT_EQ(asked.load(), 1);
    EXPECT_TRUE(released.isEmpty());
    controller.reset();
    EXPECT_EQ(released, QStringList{view});
    Controller::setViewHooks({});
    ASSERT_EQ(::chmod(set.c_str(), 0755), 0);
}

// A set that turns unreadable between the list and the restore: nothing was restored, in the
// library's words, and the target is as it was.
TEST_F(WizardTest, RestoreFromASetOnlyAnAdministratorMayReadRestoresNothing)
{
    addSet(kMine, 8192, kFiles);
    start();
    toTarget(QString::fromStdString(volumes) + "/Target/Restored");
    ASSERT_EQ(::chmod((disk + "/Local Backup/" + kMine).c_str(), 0), 0);
    {
        PlainUserRights plain;   // the library's restore thread starts without root's rights
        Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
        QTest::mouseClick(controller->nextButton(), Qt::LeftButton);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->currentPage() == 3; }, 20000));
    QTest::qWait(50);
    EXPECT_EQ(controller->finishState(), -1);
    EXPECT_EQ(controller->finishText()->text(),
              "The restore failed: the backup set on this disk can be read only by an "
              "administrator, so nothing was restored.");
    EXPECT_EQ(controller->finishSubText()->text(),
              "Nothing was restored: Target/Restored was left as it was.");
    EXPECT_FALSE(controller->failedList()->isVisible());
    shot("reclaim-page3-admin-only");
    EXPECT_TRUE(QDir(QString::fromStdString(volumes) + "/Target/Restored")
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                    .isEmpty());
    ::chmod((disk + "/Local Backup/" + kMine).c_str(), 0700);
}

TEST_F(WizardTest, OtherComputersSetsWhenNoneIsThisOnesAndBackReturns)
{
    addSet("99-88-77-66-55-44", 4096, {{"Data/x", "x"}});
    start();
    toTarget(QString::fromStdString(volumes) + "/Target");
    EXPECT_EQ(controller->backupSets()[0].toMap()["DiskInfo of Mac ID"], "99-88-77-66-55-44");
    QTest::mouseClick(controller->backButton(), Qt::LeftButton);
    EXPECT_EQ(controller->currentPage(), 0);
    EXPECT_FALSE(controller->backButton()->isEnabled());
}

TEST_F(WizardTest, RefusesATargetWithoutRoom)
{
    addSet(kMine, int64_t(1) << 52, kFiles); // 4 PB
    start();
    toTarget(QString::fromStdString(volumes) + "/Target/Restored");
    EXPECT_EQ(controller->errorText()->text(), Strings::localized("LABEL_DISK_00"));
    EXPECT_FALSE(controller->nextButton()->isEnabled());
    shot("reclaim-page1-no-room");
}

// Cancel answered Cancel changes nothing; answered OK ends "cancelled" with how much came back,
// whatever the library reports afterwards, and the folders made so far have their own modes.
TEST_F(WizardTest, CancelledRestoreStaysCancelled)
{
    const QString target = QString::fromStdString(volumes) + "/Target/Restored";
    startHeldRestore(target);
    EXPECT_FALSE(controller->nextButton()->isEnabled());
    EXPECT_FALSE(controller->backButton()->isEnabled());
    shot("reclaim-page2");
    Alerts::setNextAnswer(Alerts::AlertAlternateReturn);
    QTest::mouseClick(controller->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(controller->currentPage(), 2);
    EXPECT_EQ(Alerts::shown().last().message,
              Strings::format(Strings::localized("MESSAGE_CANCEL"), {"Target"}));
    Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
    QTest::mouseClick(controller->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->currentPage() == 3; }, 20000));
    QTest::qWait(50);
    EXPECT_EQ(controller->finishState(), 1);
    EXPECT_EQ(controller->finishText()->text(), "The restore was cancelled.");
    // The count comes with the library's end, once what came back is in place.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->finishSubText()->text().isEmpty(); }, 20000));
    int restored = 0;
    expectStoppedRestoreSettled(target.toStdString(), &restored);
    EXPECT_EQ(controller->finishSubText()->text(),
              QStringLiteral("%1 items restored before the stop are in Target/Restored.").arg(restored));
    shot("reclaim-page3-cancelled");
}

// The close box while restoring asks what Cancel asks: No keeps the window and the restore; Yes
// stops it, waits for its end (folders settled) and quits.
TEST_F(WizardTest, ClosingTheWindowWhileRestoringAsksFirst)
{
    const QString target = QString::fromStdString(volumes) + "/Target/Restored";
    startHeldRestore(target);
    QSignalSpy quit(controller.get(), &Controller::quitRequested);
    Alerts::setNextAnswer(Alerts::AlertAlternateReturn);
    EXPECT_FALSE(controller->mainWindow()->close());
    EXPECT_TRUE(controller->mainWindow()->isVisible());
    EXPECT_EQ(controller->currentPage(), 2);
    EXPECT_EQ(quit.count(), 0);
    ASSERT_FALSE(Alerts::shown().isEmpty());
    EXPECT_EQ(Alerts::shown().last().message,
              "Stop restoring to Target? Files restored so far stay on the disk.");
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    EXPECT_TRUE(controller->mainWindow()->close());
    Alerts::setAutomaticAnswer(std::nullopt);
    EXPECT_EQ(quit.count(), 1);
    // The library's end came before the window went.
    controller.reset();
    int restored = 0;
    expectStoppedRestoreSettled(target.toStdString(), &restored);
    // And what it left was said before, as Cancel says it.
    EXPECT_EQ(Alerts::shown().last().message,
              QStringLiteral("The restore was cancelled. %1 items restored before the stop are in "
                             "Target/Restored.").arg(restored));
}

TEST_F(WizardTest, NoLibraryShowsTheBlankMessageAndCancelQuits)
{
    start(false);
    EXPECT_TRUE(controller->backupListView()->blankDisplay());
    EXPECT_FALSE(controller->nextButton()->isEnabled());
    shot("reclaim-page0-blank");
    QSignalSpy quit(controller.get(), &Controller::quitRequested);
    QTest::mouseClick(controller->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(quit.count(), 1);
}

// A disk attached while the wizard waits is searched on the next pass.
TEST_F(WizardTest, FindsADiskAttachedLater)
{
    std::filesystem::rename(disk, volumes + "/../Stick");
    disk = volumes + "/../Stick";
    addSet(kMine, 8192, kFiles);
    // The bundle stays on a volume with no sets.
    const std::string home = volumes + "/Home/Reclaim.app";
    std::filesystem::create_directories(volumes + "/Home");
    std::filesystem::copy(RECLAIM_BUNDLE, home, std::filesystem::copy_options::recursive);
    bundle = QString::fromStdString(home);
    start();
    // Its own volume and the one other volume (an empty folder is no volume) have been searched.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->searchedVolumes().size() >= 2; }, 5000));
    EXPECT_FALSE(controller->discoveryDone());
    std::filesystem::rename(disk, volumes + "/Stick");
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller->discoveryDone(); }, 3000));
}

} // namespace

namespace {

// The copied program alone: a fresh root with no catalogue, daemon or control center. What is
// planted beside it (a qt.conf, a platform plugin, a library) is never loaded.
TEST_F(WizardTest, ProgramFromTheBackupVolumeUsesOnlyItsOwnLibrary)
{
    addSet(kMine, 8192, kFiles);
    addSet("99-88-77-66-55-44", 4096, {{"Data/x", "x"}});
    const QString macos = bundle + "/Contents/MacOS";
    ASSERT_TRUE(writeTestFile(macos + "/qt.conf", "[Paths]\nPrefix=/nonexistent\nPlugins=/nonexistent\n"));
    ASSERT_TRUE(writeTestFile(macos + "/platforms/libqoffscreen.so", "not a plugin"));
    ASSERT_TRUE(writeTestFile(macos + "/ZrLocalBackup.dylib", "not a library"));
    ASSERT_TRUE(writeTestFile(macos + "/libZrLocalBackup.so", "not a library"));
    std::filesystem::remove_all(catalogue);
    const QString picture = QString::fromStdString(root) + "/reclaim.png";

    TestProcess reclaim;
    reclaim.setEnv("OMBREL_INTERFACES", "eth0,10.0.0.2,255.255.255.0,10.0.0.255,00:1a:2b:3c:4d:5e");
    reclaim.setEnv("LD_LIBRARY_PATH", macos);
    reclaim.setEnv("OMBREL_BACKUP_LIBRARY", macos + "/ZrLocalBackup.dylib");
    reclaim.setEnv("QT_PLUGIN_PATH", macos);
    reclaim.setEnv("QT_DEBUG_PLUGINS", "1");
    ASSERT_TRUE(reclaim.start(macos + "/Reclaim", {"--screenshot", picture}));
    ASSERT_TRUE(reclaim.waitForOutput("Window saved to", 20000)) << reclaim.output().constData();
    ASSERT_TRUE(reclaim.waitForOutput("Listed backup of", 5000));
    const QByteArray out = reclaim.output();
    reclaim.stop();
    EXPECT_TRUE(out.contains(QByteArray("Listed backup of ") + kMine)) << out.constData();
    EXPECT_FALSE(out.contains("99-88-77-66-55-44")) << out.constData();
    EXPECT_FALSE(out.contains(macos.toUtf8() + "/platforms")) << out.constData();
    EXPECT_FALSE(out.contains("not loaded")) << out.constData();
    EXPECT_TRUE(QFile::exists(picture));
    QDir().mkpath(OMBREL_BUILD_DIR "/screenshots");
    QFile::remove(OMBREL_BUILD_DIR "/screenshots/reclaim-program.png");
    QFile::copy(picture, OMBREL_BUILD_DIR "/screenshots/reclaim-program.png");
}

} // namespace

namespace {

// Sets on a disk are outside input: an entry climbing out of the target restores nothing there.
TEST_F(WizardTest, CraftedSetWritesNothingOutsideTheTarget)
{
    addSet(kMine, 8192,
           {{"Data/ok.txt", "ok"}, {"Data/../../../escaped.txt", "bad"}, {"Data/../../escaped.txt", "bad"}});
    const QString target = QString::fromStdString(volumes) + "/Target/Restored";
    restoreInto(target);
    EXPECT_FALSE(exists(root + "/escaped.txt"));
    EXPECT_FALSE(exists(volumes + "/escaped.txt"));
    EXPECT_FALSE(exists(volumes + "/Target/escaped.txt"));
    EXPECT_EQ(readFile(target.toStdString() + "/ok.txt"), "ok");
}

} // namespace
