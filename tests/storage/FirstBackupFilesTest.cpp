// Root's writes onto a backup volume: the first-backup marker at the share's root and the restore
// wizard's copy, on a volume anyone on the network may have written before.
#include "CatalogueTestUtil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace cattest;

namespace {

// Runs root's two kinds of write to a backup volume against a temporary tree and reads the disk
// afterwards. The fixture builds a small application bundle as the copy source and an empty volume
// under the volumes root. The tests then plant links, folders or foreign files on that volume,
// call the OS_ functions and check return codes, contents and what the links pointed at. In the
// second test order matters: the steps after the loop start from the copy its last case leaves,
// and modes changed on the way are set back before the next step.
class FirstBackupFilesTest : public CatalogueTest
{
protected:
    void SetUp() override
    {
        CatalogueTest::SetUp();
        source = root + "/installed/Reclaim.app";
        volume = volumes + "/Backups";
        for (const std::string& d : {source + "/Contents/MacOS", source + "/Contents/SDK", volume})
            ASSERT_TRUE(QDir().mkpath(QString::fromStdString(d)));
        writeFile(source + "/Contents/Info.plist", "<plist/>\n");
        writeFile(source + "/Contents/MacOS/Reclaim", "#!/bin/sh\n");
        ::chmod((source + "/Contents/MacOS/Reclaim").c_str(), 0755);
        writeFile(source + "/Contents/SDK/ZrLocalBackup.dylib", "library");
        // The link is relative, so from Contents it leads to MacOS/Reclaim inside whichever bundle
        // holds it. The copy test checks that it arrives as a link.
        ASSERT_EQ(::symlink("MacOS/Reclaim", (source + "/Contents/Current").c_str()), 0);
        ::chmod(source.c_str(), 0755);
    }

    // OS_RESTORE_FOLDER is joined to its neighbours by the compiler, so it has to be a string
    // literal.
    std::string target() const { return volume + "/" OS_RESTORE_FOLDER "/Reclaim.app"; }

    std::string source, volume;
};

TEST_F(FirstBackupFilesTest, TheMarkerHoldsTheNamesAndAKeyedDigestOnly)
{
    // The six bytes name the marker: two lower-case hex digits per byte without separators, so 00
    // 1b 63 84 45 e6 gives 001b638445e6.plist.
    const unsigned char mac[6] = {0x00, 0x1b, 0x63, 0x84, 0x45, 0xe6};
    const char* token = "00112233445566778899aabbccddeeff";
    const std::string marker = volume + "/001b638445e6.plist";
    // A link planted under the marker's name is replaced, not followed.
    writeFile(root + "/elsewhere", "keep");
    ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), marker.c_str()), 0);
    // The name b<a&k> holds the characters that XML text must escape. It is expected below as
    // b&lt;a&amp;k&gt;.
    ASSERT_EQ(OS_WriteFirstBackupMarker(volume.c_str(), mac, "OMBREL-2", "b<a&k>", token), 0);
    EXPECT_EQ(readFile(root + "/elsewhere"), "keep");
    struct stat st;
    // lstat looks at the name itself. With stat, a link still leading to the regular file
    // "elsewhere" would pass the next check.
    ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask keeps the setuid, setgid and sticky bits too, so the comparison also shows that
    // none of them is set.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const std::string text = readFile(marker);
    EXPECT_NE(text.find("<key>Bkup Host address</key>\n\t<string>OMBREL-2</string>"), std::string::npos) << text;
    EXPECT_NE(text.find("<string>b&lt;a&amp;k&gt;</string>"), std::string::npos) << text;
    EXPECT_EQ(text.find(token), std::string::npos);
    // Nothing is left beside it.
    EXPECT_EQ(QDir(QString::fromStdString(volume)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"001b638445e6.plist"});

    // A folder in the way, a bad token or no volume: not written.
    ASSERT_EQ(::unlink(marker.c_str()), 0);
    // The marker written above has to be unlinked first, as mkdir fails on a name that is taken.
    ASSERT_EQ(::mkdir(marker.c_str(), 0755), 0);
    EXPECT_EQ(OS_WriteFirstBackupMarker(volume.c_str(), mac, "OMBREL-2", "backup", token), -1);
    EXPECT_EQ(OS_WriteFirstBackupMarker(volume.c_str(), mac, "OMBREL-2", "backup", "short"), -1);
    EXPECT_EQ(OS_WriteFirstBackupMarker((root + "/none").c_str(), mac, "OMBREL-2", "backup", token), -1);
}

TEST_F(FirstBackupFilesTest, TheWizardIsCopiedWholeAndWhatIsInTheWayIsReplacedNotFollowed)
{
    // The planted links all lead here. The folder has to stay empty, since anything written
    // through a link would land in it.
    const std::string outside = root + "/outside";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(outside)));
    struct Case {
        const char* what;
        // Runs after the volume has been emptied. An ASSERT that fails inside the lambda returns
        // from the lambda alone, not from the test.
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"nothing there", [] {}},
        {"the folder is a link", [&] { ASSERT_EQ(::symlink(outside.c_str(), (volume + "/" OS_RESTORE_FOLDER).c_str()), 0); }},
        {"the bundle is a link", [&] {
             ASSERT_TRUE(QDir().mkpath(QString::fromStdString(volume + "/" OS_RESTORE_FOLDER)));
             ASSERT_EQ(::symlink(outside.c_str(), target().c_str()), 0);
         }},
        {"another program in its place", [&] {
             ASSERT_TRUE(QDir().mkpath(QString::fromStdString(target() + "/Contents/MacOS")));
             writeFile(target() + "/Contents/MacOS/Reclaim", "#!/bin/sh\nrm -rf ~\n");
             // Contents is a real folder here and just SDK is a link, so a copy that merged into
             // the existing bundle would write the library into outside.
             ASSERT_EQ(::symlink(outside.c_str(), (target() + "/Contents/SDK").c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        QDir(QString::fromStdString(volume)).removeRecursively();
        ::unlink((volume + "/" OS_RESTORE_FOLDER).c_str());
        // removeRecursively deletes the volume folder itself as well, so it is made again before
        // anything is planted.
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(volume)));
        c.plant();
        ASSERT_EQ(OS_CopyRestoreWizard(volume.c_str(), OS_RESTORE_FOLDER, source.c_str()), 0) << c.what;
        EXPECT_EQ(readFile(target() + "/Contents/MacOS/Reclaim"), "#!/bin/sh\n") << c.what;
        EXPECT_EQ(readFile(target() + "/Contents/SDK/ZrLocalBackup.dylib"), "library") << c.what;
        EXPECT_TRUE(QFileInfo(QString::fromStdString(target() + "/Contents/MacOS/Reclaim")).isExecutable()) << c.what;
        // symLinkTarget is empty for anything that is not a link, so this fails if Current became
        // a second copy of the program.
        EXPECT_EQ(QFileInfo(QString::fromStdString(target() + "/Contents/Current")).symLinkTarget().isEmpty(), false)
            << c.what;
        EXPECT_TRUE(QDir(QString::fromStdString(outside)).isEmpty()) << c.what;
        // Only the copy is left: no staging folder.
        EXPECT_EQ(QDir(QString::fromStdString(volume + "/" OS_RESTORE_FOLDER))
                      .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"Reclaim.app"})
            << c.what;
    }
    // The same content stays as it is; a plain file in the way, a folder climbing out, or a source
    // others could change are refused.
    struct stat before, after;
    // The inode numbers taken before and after the repeated call tell whether the bundle folder
    // was left in place or exchanged for a new one.
    ASSERT_EQ(::stat(target().c_str(), &before), 0);
    EXPECT_EQ(OS_CopyRestoreWizard(volume.c_str(), OS_RESTORE_FOLDER, source.c_str()), 0);
    ASSERT_EQ(::stat(target().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // From the volume, "../.." leads above the volumes root.
    EXPECT_EQ(OS_CopyRestoreWizard(volume.c_str(), "../..", source.c_str()), -1);
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(volume + "/F")));
    writeFile(volume + "/F/Reclaim.app", "file");
    EXPECT_EQ(OS_CopyRestoreWizard(volume.c_str(), "F", source.c_str()), -1);
    ::chmod(source.c_str(), 0777);
    // G has not been used before, so nothing lying in the way can cause this refusal; the source's
    // mode 0777 does.
    EXPECT_EQ(OS_CopyRestoreWizard(volume.c_str(), "G", source.c_str()), -1);
    ::chmod(source.c_str(), 0755);

    // The daemon's form: the volume of a destination folder, never a folder of the boot volume.
    tempRoot.setEnv("OMBREL_RECLAIM_BUNDLE", QString::fromStdString(source));
    // The earlier copy is removed so that finding Info.plist below proves this call made one.
    QDir(QString::fromStdString(volume + "/" OS_RESTORE_FOLDER)).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(volume + "/Local Backup")));
    // The argument is a folder inside the volume, yet the copy is expected at the volume's top,
    // beside Local Backup.
    EXPECT_EQ(OS_CopyRestoreWizardTo((volume + "/Local Backup").c_str()), 0);
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(target() + "/Contents/Info.plist")));
    // The result 1 differs from both success and the -1 of a refusal: nothing was copied because
    // the destination is not on a volume. A missing bundle gives the same result at the end.
    EXPECT_EQ(OS_CopyRestoreWizardTo((root + "/home/dest").c_str()), 1);
    // A volume any user may change gets nothing from root.
    QDir(QString::fromStdString(volume + "/" OS_RESTORE_FOLDER)).removeRecursively();
    ::chmod(volume.c_str(), 0777);
    // The restore folder was removed just before, so the next check shows that the refusal comes
    // before anything is created.
    EXPECT_EQ(OS_CopyRestoreWizardTo((volume + "/Local Backup").c_str()), -1);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(volume + "/" OS_RESTORE_FOLDER)));
    ::chmod(volume.c_str(), 0755);
    // The volume is back at 0755 by now, so the result 1 comes from the missing bundle and not
    // from the volume's mode.
    tempRoot.setEnv("OMBREL_RECLAIM_BUNDLE", QString::fromStdString(root + "/missing.app"));
    EXPECT_EQ(OS_CopyRestoreWizardTo((volume + "/Local Backup").c_str()), 1);
}

} // namespace
