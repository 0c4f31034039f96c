// backupd beside another user's mount of the backup share: the daemon runs in a mount namespace
// of its own in which a stand-in file system at the volumes folder's "Backup" shows in its mount
// table as an SMB mount of the destination share made for uid 4242. The daemon must leave it
// alone and back up to a mount of its own (a folder share here).
#include "DaemonTestUtil.h"
#include "WaitUntil.h"

#include "OSAL.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <ctime>
#include <unistd.h>

namespace {

constexpr const char* kMacText = "00-1B-63-84-45-E6";
constexpr int kRunMs = 60000;

// Mounts the stand-in, gives this shell's (and so the daemon's) mount table a copy in which the
// stand-in is uid 4242's SMB mount of //hub/Backup (read-only, or read-write: $3), and becomes the
// daemon.
const char* const kLauncher =
    "set -e\n"
    "V=$1; T=$2; M=$3; shift 3\n"
    "mount -t tmpfs -o mode=0755 stand-in \"$V/Backup\"\n"
    "sed \"s#^\\(.* $V/Backup .* - \\)tmpfs stand-in .*#\\1cifs //hub/Backup "
    "$M,vers=3.0,uid=4242,forceuid,gid=4242,forcegid,file_mode=0600,dir_mode=0700#\" "
    "/proc/$$/mountinfo > \"$T\"\n"
    "grep -q \" - cifs //hub/Backup \" \"$T\"\n"
    "mount --bind \"$T\" /proc/$$/mountinfo\n"
    "exec \"$@\"\n";

class DaemonShareMountTest : public TempRootTest
{
protected:
    DaemonProcess daemon;
    QString source;
    QString shares;
    QString volumes;

    void SetUp() override
    {
        // A user runs it as root of a user namespace of its own.
        const QStringList namespaces = ::geteuid() == 0 ? QStringList{"--mount"}
                                                        : QStringList{"--user", "--map-root-user", "--mount"};
        if (QProcess::execute(QStringLiteral("unshare"), QStringList(namespaces) << "--" << "true") != 0)
            GTEST_SKIP() << "unshare " << namespaces.join(' ').toStdString() << " is not possible here";
        source = tempRoot.path() + "/disk";
        shares = tempRoot.path() + "/shares";
        volumes = QDir(tempRoot.resolve("/Volumes")).absolutePath();
        ASSERT_TRUE(QDir().mkpath(source));
        ASSERT_TRUE(QDir().mkpath(shares + "/hub/Backup"));
        ASSERT_TRUE(QDir().mkpath(volumes + "/Backup"));
        volumes = QFileInfo(volumes).canonicalFilePath();
        ASSERT_TRUE(writeTestFile(source + "/notes.txt", "every user's notes"));
        ASSERT_TRUE(QFile::link(source, volumes + "/Data"));
        ASSERT_TRUE(prepareCatalogue(true, time(nullptr)));
        ASSERT_EQ(OS_SetDestinationPath("smb://hub/Backup"), 0);

        launcher = tempRoot.path() + "/launch.sh";
        this->namespaces = namespaces;
        ASSERT_TRUE(writeTestFile(launcher, kLauncher));
        standInMode("ro");
        daemon.setEnv("OMBREL_SHARE_FOLDERS", shares);
        daemon.setEnv("OMBREL_INTERFACES", "eth0,10.0.0.2,255.255.255.0,10.0.0.255,00:1b:63:84:45:e6");
        daemon.setEnv("OMBREL_BOOT_VOLUME_NAME", "Macintosh HD");
    }

    void TearDown() override { EXPECT_EQ(daemon.stopAndReport(), ""); }

    void standInMode(const char* mode)
    {
        daemon.setLauncher(QStandardPaths::findExecutable(QStringLiteral("unshare")),
                           QStringList(namespaces) << "--" << "sh" << launcher << volumes
                                                   << tempRoot.path() + "/mountinfo" << mode);
    }

    QString launcher;
    QStringList namespaces;
};

} // namespace

// Another user's read-only mount of the destination (every user's mount of it is one) stays, and
// the daemon never writes through it.
TEST_F(DaemonShareMountTest, AnotherUsersMountOfTheDestinationIsNeverUsed)
{
    ASSERT_TRUE(daemon.start(tempRoot)) << daemon.process().output().constData();
    // The stand-in as the daemon sees it.
    const QString standIn = QStringLiteral("/proc/%1/root%2/Backup").arg(daemon.process().pid()).arg(volumes);
    ASSERT_TRUE(QFileInfo(standIn).isDir());

    BkupMsgClient c;
    ASSERT_TRUE(c.connectTo(daemon.port()));
    ASSERT_TRUE(c.send(101));
    ASSERT_TRUE(c.waitFor(122, kRunMs)) << daemon.process().output().constData();
    ASSERT_TRUE(waitUntil([&] { return lastBackupStatus() == 1; }, kRunMs)) << daemon.process().output().constData();

    // Every user's files went to the daemon's own mount of the share, nothing to the other
    // user's.
    const QString set = shares + "/hub/Backup/Local Backup/" + kMacText;
    EXPECT_EQ(QDir(set).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1) << daemon.process().output().constData();
    EXPECT_TRUE(QDir(standIn).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
    // The daemon's own mount was made beside it, at a name no user can foresee ("Backup-" and
    // eight hexadecimal digits), and goes when the run ends.
    EXPECT_TRUE(QFileInfo(standIn).isDir());
    const QString seen = QStringLiteral("/proc/%1/root%2").arg(daemon.process().pid()).arg(volumes);
    EXPECT_TRUE(waitUntil([&] {
        return QDir(seen).entryList(QStringList{"Backup-*"}, QDir::AllEntries | QDir::System).isEmpty();
    }, kRunMs));
}

// A user's mount of the destination that writes (made before the share became the destination)
// is taken back by root when the daemon reads the destination.
TEST_F(DaemonShareMountTest, AUsersMountOfTheDestinationThatWritesIsTakenBack)
{
    standInMode("rw");
    ASSERT_TRUE(daemon.start(tempRoot)) << daemon.process().output().constData();
    const QString standIn = QStringLiteral("/proc/%1/root%2/Backup").arg(daemon.process().pid()).arg(volumes);
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo(standIn).exists(); }, kRunMs))
        << daemon.process().output().constData();
    EXPECT_TRUE(waitUntil([&] {
        return daemon.process().output().contains("mount(s) of the backup share that wrote were taken back");
    }, kRunMs)) << daemon.process().output().constData();
}
