#pragma once

// The restore wizard over the real library, copied into a Reclaim bundle on a backup volume: the
// fixture the offscreen and the X session tests share.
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

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>
#include <limits>

namespace wizardtest {

using namespace clienttest;

inline const char* kMine = "00-1A-2B-3C-4D-5E";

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

    // One set of mac on the backup disk, one version with one backed-up volume "Data" (and the
    // folder records given).
    void addSet(const char* mac, int64_t size, const std::vector<StoredFile>& files,
                const std::vector<OSFolderRecord>& folders = {})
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
        if (!folders.empty()) {
            ASSERT_EQ(OS_WriteFolderList((set.versionFolder("v1") + "/" + OS_FOLDER_LIST_FILE).c_str(),
                                         folders), 0);
        }
        ASSERT_EQ(OS_ResetMainXMLPath(), 0);
    }

    // Enough files that the library reports progress before it ends (it tells progress at most
    // ten times a second).
    static constexpr int kHeldFiles = 4000;
    static constexpr size_t kHeldFileSize = 16000;

    // A restore of many files in two folders (mode 0750 and 0705, with their own times) that the
    // library holds at its first progress report until the user's stop has been asked for.
    void startHeldRestore(const QString& target)
    {
        std::vector<StoredFile> many;
        for (int i = 0; i < kHeldFiles; ++i)
            many.push_back({"Data/f/g/" + std::to_string(i), std::string(kHeldFileSize, 'a')});
        addSet(kMine, 8192, many,
               {{"Data/f", 0750, ::getuid(), ::getgid(), {1500000000, 0}},
                {"Data/f/g", 0705, ::getuid(), ::getgid(), {1500000100, 0}}});
        start();
        auto inner = ReclaimBkupController::delegate();
        auto held = std::make_shared<QNBkupDelegate>(*inner);
        held->restoreResponse = [this, inner](const QVariant& v) {
            holding = true;
            for (int i = 0; i < 1000 && controller->finishState() != 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            inner->restoreResponse(v);
        };
        ReclaimBkupController::setDelegate(held);
        toTarget(target);
        Alerts::setNextAnswer(Alerts::AlertDefaultReturn);
        QTest::mouseClick(controller->nextButton(), Qt::LeftButton);
        ASSERT_EQ(controller->currentPage(), 2);
        // Its folders made and a file on its way.
        ASSERT_TRUE(QTest::qWaitFor([&] { return holding.load(); }, 20000));
    }

    // Every folder the stopped restore made has its recorded mode and time, every file that came
    // back is whole; what did not come back is absent.
    void expectStoppedRestoreSettled(const std::string& target, int* restored)
    {
        struct stat st {};
        ASSERT_EQ(::stat((target + "/f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        EXPECT_EQ(st.st_mtime, 1500000000);
        ASSERT_EQ(::stat((target + "/f/g").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0705u);
        EXPECT_EQ(st.st_mtime, 1500000100);
        *restored = 0;
        for (int i = 0; i < kHeldFiles; ++i) {
            const std::string file = target + "/f/g/" + std::to_string(i);
            if (!exists(file))
                continue;
            ++*restored;
            EXPECT_EQ(readFile(file), std::string(kHeldFileSize, 'a')) << file;
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mtime, 1600000000) << file;
        }
        EXPECT_GT(*restored, 0);
        EXPECT_LE(*restored, kHeldFiles);   // helpers may finish the copy while the stop is asked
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
        // In an X session each variant keeps its own picture.
        const QString variant = qEnvironmentVariable("OMBREL_X_VARIANT");
        controller->mainWindow()->grab().save(QStringLiteral(OMBREL_BUILD_DIR "/screenshots/%1%2.png")
                                                  .arg(QString::fromLatin1(name),
                                                       variant.isEmpty() ? QString() : "-x11-" + variant));
        const auto clipped = LayoutCheck::clippedTexts(controller->mainWindow());
        EXPECT_TRUE(clipped.isEmpty()) << name << LayoutCheck::describe(clipped).toStdString();
    }

    std::string disk;
    QString bundle;
    std::optional<LocalDisks> disks;
    std::unique_ptr<Controller> controller;
    std::atomic<bool> holding{false};
};

} // namespace wizardtest
