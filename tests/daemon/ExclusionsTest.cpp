#include "BM_Exclusions.h"

#include "TempRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class ExclusionsTest : public TempRootTest
{
protected:
    std::string volumes;
    std::string boot;

    void SetUp() override
    {
        tempRoot.setEnv("OMBREL_BOOT_VOLUME_NAME", QStringLiteral("Macintosh HD"));
        volumes = tempRoot.resolve("/Volumes").toStdString();
        boot = volumes + "/Macintosh HD";
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(volumes + "/Data")));
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(boot)));
    }
};

sUserBackupOptions options(int apps, int system, int logs, int caches, char** list = nullptr)
{
    sUserBackupOptions o{};
    o.iExcludeApplications = apps;
    o.iExcludeSystemFiles = system;
    o.iExcludeLogs = logs;
    o.iExcludeCaches = caches;
    o.iUseExclusionList = list != nullptr;
    o.ppExclusionList = list;
    return o;
}

} // namespace

TEST_F(ExclusionsTest, SwitchesAndFixedPaths)
{
    struct Case {
        std::string path;
        bool offByDefault;   // left out with every switch off
        bool onWithSwitches; // left out with every switch on
    };
    std::string listed = volumes + "/Data/Private";
    char listedBuf[OS_PATH_SIZE];
    std::snprintf(listedBuf, sizeof listedBuf, "%s", listed.c_str());
    char* list[] = {listedBuf, nullptr};
    const std::vector<Case> cases = {
        {boot + "/Applications", false, true},
        {boot + "/System", false, true},
        {volumes + "/Data/System", false, true},
        {volumes + "/Data/Documents/System", false, false},   // only at the top of a volume
        {boot + "/var/log", false, true},                      // "/var" goes first in a walk
        {boot + "/Library/Logs", false, true},
        {boot + "/tmp", false, true},
        {boot + "/usr", true, true},
        {boot + "/private", true, true},
        {boot + "/Volumes", true, true},
        // The runtime and virtual file systems: session tokens, caches of credentials.
        {boot + "/run", true, true},
        {boot + "/proc", true, true},
        {boot + "/sys", true, true},
        {boot + "/dev", true, true},
        {boot + "/Library/Preferences/Torvak/OmbrelControlCenter", true, true},
        {listed, false, true},
        {listed + "/Inner", false, false},                     // the list matches exactly
        {volumes + "/Data/Documents", false, false},
        {"/somewhere/dest", true, true},                       // the destination
    };
    BM_Exclusions off, on;
    off.build(options(0, 0, 0, 0), "/somewhere/dest/");
    on.build(options(1, 1, 1, 1, list), "/somewhere/dest");
    for (const Case& c : cases) {
        EXPECT_EQ(off.leftOut(c.path, false), c.offByDefault) << c.path;
        EXPECT_EQ(on.leftOut(c.path, false), c.onWithSwitches) << c.path;
    }
    EXPECT_TRUE(on.inExclusionList(listed + "/"));
    EXPECT_FALSE(off.inExclusionList(listed));
}

TEST_F(ExclusionsTest, OnlyLocalFileSystemsAndLinkedVolumesAreWalked)
{
    EXPECT_TRUE(BM_Exclusions::isBackupFileSystem(tempRoot.path().toStdString()));
    EXPECT_FALSE(BM_Exclusions::isBackupFileSystem("/proc"));
    // A plain folder in the volumes folder is not a volume; a link to one is.
    EXPECT_FALSE(BM_Exclusions::isWalkableVolume(volumes + "/Data"));
    ASSERT_TRUE(QDir().mkpath(tempRoot.path() + "/disk"));
    ASSERT_TRUE(QFile::link(tempRoot.path() + "/disk", QString::fromStdString(volumes + "/Disk")));
    EXPECT_TRUE(BM_Exclusions::isWalkableVolume(volumes + "/Disk"));
    ASSERT_TRUE(QFile::link("/proc", QString::fromStdString(volumes + "/Proc")));
    EXPECT_FALSE(BM_Exclusions::isWalkableVolume(volumes + "/Proc"));
    EXPECT_FALSE(BM_Exclusions::isWalkableVolume(volumes + "/Missing"));
}

// Why a folder is not walked: excluded, or on a file system the backup does not read; a home
// folder hidden that way is one the run must name.
TEST_F(ExclusionsTest, AHomeOnAFileSystemTheBackupDoesNotReadIsNamed)
{
    sUserBackupOptions options{};
    BM_Exclusions e;
    e.build(options, "");
    const std::string local = tempRoot.path().toStdString();
    e.setHomes({"/proc/1", local + "/home/joe"});
    EXPECT_EQ(e.reason("/proc", true), BM_Exclusions::FileSystem);
    EXPECT_EQ(e.reason(local, true), BM_Exclusions::Kept);
    EXPECT_EQ(e.reason(local, false), BM_Exclusions::Kept);
    EXPECT_TRUE(e.holdsHome("/proc"));
    EXPECT_TRUE(e.holdsHome("/proc/1/"));
    EXPECT_FALSE(e.holdsHome("/pro"));
    EXPECT_FALSE(e.holdsHome("/proc/12"));
    EXPECT_TRUE(e.holdsHome(local + "/home"));
    EXPECT_FALSE(e.holdsHome(local + "/home/jo"));
}

TEST(ExclusionsSystemItems, DotNamesAreDataExceptTheDesktopsOwnItems)
{
    struct Case {
        const char* path;
        bool system;
    };
    const Case cases[] = {
        {"/V/Data/home/u/.ssh", false},
        {"/V/Data/home/u/.config", false},
        {"/V/Data/home/u/.bashrc", false},
        {"/V/Data/home/u/.mail.mbox", false},
        {"/V/Data/home/u/.cache", true},
        {"/V/Data/home/u/Pictures/.thumbnails", true},
        {"/V/Data/.Trash-1000", true},
        {"/V/Data/home/u/.local/share/Trash", true},
        {"/V/Data/home/u/.local/share/Trashy", false},
        {"/V/Data/lost+found", true},
        {"/V/Data/x/.BackupInfo.mac", true},
        {"/V/Data/x/.BackupInfo.sum", true},
        {"/V/Data/x/..VersionList.mac.a1B2c3", true},
        {"/V/Data/x/.Catalogue.lock", true},
        {"/V/Data/x/.VersionList.mac.txt", false},
    };
    for (const Case& c : cases) {
        const std::string path = c.path;
        const std::string name = path.substr(path.rfind('/') + 1);
        EXPECT_EQ(BM_Exclusions::isSystemItem(path, name.c_str()), c.system) << c.path;
    }
}

// The system's runtime and virtual file systems are never walked, whatever path reaches them:
// by their real path and by the type of the mount that holds them.
TEST(RuntimeFileSystemTest, RuntimeAndVirtualFileSystemsAreKnown)
{
    for (const char* path : {"/proc", "/proc/self", "/sys", "/sys/kernel", "/dev", "/run"})
        if (QFileInfo::exists(QString::fromUtf8(path))) {
            EXPECT_TRUE(BM_Exclusions::isRuntimeFileSystem(path)) << path;
        }
    TempRoot root;
    const std::string plain = root.path().toStdString();
    EXPECT_FALSE(BM_Exclusions::isRuntimeFileSystem(plain));
    // A link that leads into one counts as what it leads to.
    const std::string link = plain + "/to-proc";
    ASSERT_TRUE(QFile::link("/proc", QString::fromStdString(link)));
    EXPECT_TRUE(BM_Exclusions::isRuntimeFileSystem(link));
    // A volume that is a runtime file system is not walked.
    EXPECT_FALSE(BM_Exclusions::isWalkableVolume(link));
}
