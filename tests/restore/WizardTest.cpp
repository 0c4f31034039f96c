// The wizard over the real library, copied into a Reclaim bundle on a backup volume.
// The storage layer's records first: the library header then takes them as they are.
#include "ClientTestUtil.h"

#include "Controller.h"
#include "QNBackupListView.h"
#include "ReclaimBkupController.h"

#include "Alerts.h"
#include "Bundle.h"
#include "NetInterfaces.h"
#include "LayoutCheck.h"
#include "LocalDisks.h"
#include "Strings.h"
#include "TestProcess.h"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>
#include <QWidget>

#include <filesystem>

#include <sys/stat.h>
#include <limits>

using namespace clienttest;

namespace {

const char* kMine = "00-1A-2B-3C-4D-5E";

class WizardTest : public ClientTest
{
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        NetInterface eth{"enp3s0", 0x0a000002, 0xffffff00, 0, QByteArray::fromHex("001a2b3c4d5e"),
                         true, false, true};
        NetInterfaces::inject({eth});
        disk = volumes + "/Backup";
        makeFolders(volumes + "/Target/Restored");
        // The target is a disk of its own; the backup disk lies on "/" here.
        disks.emplace(QStringList{QString::fromStdString(volumes) + "/Target"});
        bundle = QString::fromStdString(disk) + "/Restore/Reclaim.app";
        std::filesystem::create_directories(disk + "/Restore");
        std::filesystem::copy(RECLAIM_BUNDLE, bundle.toStdString(),
                              std::filesystem::copy_options::recursive);
        Bundle::setMainPath(bundle);
        Strings::clearCache();
        Alerts::clearShown();
    }
    void TearDown() override
    {
        controller.reset();
        disks.reset();
        NetInterfaces::clearInjection();
        Bundle::setMainPath({});
        ClientTest::TearDown();
    }

    // One set of mac on the backup disk, one version with one backed-up volume "Data".
    void addSet(const char* mac, int64_t size, const std::vector<StoredFile>& files)
    {
        BackupFixture set(disk, mac);
        stDiskInfo d{};
        d.cMark = 'D';
        std::strcpy(d.aVolumeName, "Data");
        d.llBytes = size;
        set.disks = {d};
        ASSERT_EQ(OS_ChangeMainXMLPath((set.macFolder() + "/").c_str()), 0);
        ASSERT_EQ(OS_InitDB(), 0);
        set.addVersion("v1", files);
        ASSERT_EQ(OS_ResetMainXMLPath(), 0);
    }

    void start(bool withLibrary = true)
    {
        controller = std::make_unique<Controller>(
            withLibrary ? ReclaimBkupController::init(bundle + "/Contents/MacOS/Reclaim") : nullptr,
            bundle);
        controller->awakeFromNib();
        controller->mainWindow()->show();
    }

    // To the restoring page with the target chosen.
    void toTarget(const QString& target)
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller->discoveryDone(); }, 5000));
        controller->backupListView()->selectRow(0);
        ASSERT_TRUE(controller->nextButton()->isEnabled());
        QTest::mouseClick(controller->nextButton(), Qt::LeftButton);
        ASSERT_EQ(controller->currentPage(), 1);
        ASSERT_TRUE(controller->selectTarget(target));
    }

    // Starts the wizard, restores the first set into target and waits for the finish page.
    void restoreInto(const QString& target)
    {
        start();
        toTarget(target);
        Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
        QTest::mouseClick(controller->nextButton(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller->currentPage() == 3; }, 20000));
        QTest::qWait(50);
    }

    void shot(const char* name)
    {
        QDir().mkpath(OMBREL_BUILD_DIR "/screenshots");
        controller->mainWindow()->grab().save(QStringLiteral(OMBREL_BUILD_DIR "/screenshots/%1.png")
                                                  .arg(QString::fromLatin1(name)));
        const auto clipped = LayoutCheck::clippedTexts(controller->mainWindow());
        EXPECT_TRUE(clipped.isEmpty()) << name << LayoutCheck::describe(clipped).toStdString();
    }

    std::string disk;
    QString bundle;
    std::optional<LocalDisks> disks;
    std::unique_ptr<Controller> controller;
};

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
    EXPECT_EQ(controller->finishSubText()->text(), Strings::format(Strings::localized("LABEL_FINISH_03"),
                                                                    {"Target/Restored"}));
    shot("reclaim-page3-incomplete");
    // Return presses Finish.
    QSignalSpy quit(controller.get(), &Controller::quitRequested);
    controller->mainWindow()->activateWindow();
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

TEST_F(WizardTest, CancelledRestoreStaysCancelled)
{
    std::vector<StoredFile> many;
    for (int i = 0; i < 200; ++i)
        many.push_back({"Data/f/" + std::to_string(i), std::string(1000, 'a')});
    addSet(kMine, 8192, many);
    start();
    const QString target = QString::fromStdString(volumes) + "/Target/Restored";
    toTarget(target);
    Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
    QTest::mouseClick(controller->nextButton(), Qt::LeftButton);
    ASSERT_EQ(controller->currentPage(), 2);
    EXPECT_FALSE(controller->nextButton()->isEnabled());
    EXPECT_FALSE(controller->backButton()->isEnabled());
    shot("reclaim-page2");
    // Cancel answered Cancel changes nothing; answered OK ends "cancelled", whatever the library
    // reports afterwards.
    Alerts::setNextAnswer(Alerts::AlertAlternateReturn);
    QTest::mouseClick(controller->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(controller->currentPage(), 2);
    Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
    QTest::mouseClick(controller->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->currentPage() == 3; }, 10000));
    QTest::qWait(50);
    EXPECT_EQ(controller->finishState(), 1);
    EXPECT_EQ(controller->finishText()->text(), Strings::localized("LABEL_FINISH_01"));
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
