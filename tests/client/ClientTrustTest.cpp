// End to end, with a second user who has no rights: root's daemon writes only where it means to,
// no user holds it up with the catalogue's lock, and no user stands in for it on its port.
#include "ClientEndToEnd.h"
#include "WaitUntil.h"

#include <QRegularExpression>

#include <csignal>
#include <cstring>
#include <functional>

#include <sys/file.h>
#include <sys/wait.h>

namespace {

constexpr int kNobody = 65534;

class ClientTrustTest : public ClientEndToEndTest
{
protected:
    void TearDown() override
    {
        for (TestProcess* p : {&holder})
            p->stop();
        if (standIn > 0) {
            ::kill(standIn, SIGKILL);
            ::waitpid(standIn, nullptr, 0);
        }
    }

    void startDaemon()
    {
        ASSERT_TRUE(daemon.start(QStringLiteral(BACKUPD_PATH)));
        ASSERT_TRUE(daemon.waitUntil([&] { return loopbackTcpAccepts(port); }, 10000));
    }
    bool setDestination(const QString& folder)
    {
        char url[OS_PATH_SIZE];
        if (OS_GetURLFromPath(qPrintable(folder), url) != 0)
            return false;
        return zrbackup({"setdest", QString::fromUtf8(url)}) == 0;
    }
    int status() const
    {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("status (\\d+):")).match(output);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    }
    // The second user reaches the test's root (not what is in it).
    void openTheWayIn()
    {
        for (const QString& dir : {tempRoot.path(), tempRoot.root()})
            ::chmod(QFile::encodeName(dir).constData(), 0755);
    }
    QString lockFile() const
    {
        char folder[OS_PATH_SIZE];
        EXPECT_EQ(OS_GetCatalogueFolder(folder, sizeof folder), 0);
        return QString::fromUtf8(folder) + "/" + OS_CATALOGUE_LOCK_FILE;
    }
    // Whether some process other than this one holds the file's lock.
    static bool lockIsHeld(const QString& path)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        return held;
    }
    // `flock FILE sleep 600` as the second user, with the extra groups given.
    bool holdLockAs(const QString& path, const QStringList& groups)
    {
        QStringList args{"--reuid=" + QString::number(kNobody), "--regid=" + QString::number(kNobody)};
        if (groups.isEmpty())
            args << "--clear-groups";
        else
            args << "--groups=" + groups.join(',');
        args << "/usr/bin/flock" << path << "sleep" << "600";
        return holder.start(QStringLiteral("/usr/bin/setpriv"), args)
            && waitUntil([&] { return lockIsHeld(path); }, 10000);
    }
    TestProcess holder;
    pid_t standIn = -1;
};

#define NEEDS_ROOT()                                                                               \
    do {                                                                                           \
        if (!isMachineRoot())                                                                      \
            GTEST_SKIP() << "needs the machine's root: the daemon must be root's and a second "    \
                            "user (65534) another";                                               \
    } while (0)

// Names that climb out of a folder or share, or a share on another port, are no destination.
TEST_F(ClientTrustTest, DestinationsWithDotStepsOrAPortAreRefusedWithAWord)
{
    const struct {
        const char* url;
        const char* word;
    } cases[] = {
        {"smb://host/Backup/../../x", "\"..\""},
        {"smb://host/Backup/./x", "\"..\""},
        {"smb://host/Backup/%2E%2E/x", "\"..\""},
        {"smb://host:445/Backup", "port"},
        {"cifs://host:139/Backup", "port"},
    };
    // A local folder that is there, named through a step out of it and back.
    const QString local = "file://localhost" + dest + "/../" + QFileInfo(dest).fileName();
    EXPECT_NE(zrbackup({"setdest", local}), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("\"..\"")) << output.toStdString();
    for (const auto& c : cases) {
        EXPECT_NE(zrbackup({"setdest", QString::fromUtf8(c.url)}), 0) << c.url;
        EXPECT_TRUE(output.contains(QString::fromUtf8(c.word))) << c.url << ": " << output.toStdString();
        char* stored = nullptr;
        if (OS_GetDestinationPath(&stored) == 0 && stored) {
            EXPECT_STRNE(stored, c.url);
        }
        OS_FreeMemory(stored);
    }
}

// A control-group member plants a link where the set or a version goes, or gives root a
// destination she can change: root's run writes nothing there, and says why.
TEST_F(ClientTrustTest, RootWritesNoSetThroughALinkOrAFolderAUserCanChange)
{
    NEEDS_ROOT();
    startDaemon();
    const QString victim = tempRoot.path() + "/victim";
    ASSERT_TRUE(QDir().mkpath(victim));
    ASSERT_TRUE(writeTestFile(victim + "/only-this", "x"));
    write("file.txt", "data", 1700000000);
    auto chownTree = [](const QString& path) {
        QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        ::lchown(QFile::encodeName(path).constData(), kNobody, kNobody);
        while (it.hasNext())
            ::lchown(QFile::encodeName(it.next()).constData(), kNobody, kNobody);
    };
    const QString set = QStringLiteral("/Local Backup/") + kMac;
    const struct {
        const char* name;
        std::function<void(const QString&)> plant;
        const char* reason;
        bool disk = false;   // an attached disk: the destination is its entry in the volumes folder
    } cases[] = {
        {"a link at the set's place",
         [&](const QString& d) {
             ASSERT_TRUE(QDir().mkpath(d + "/Local Backup"));
             ASSERT_TRUE(QFile::link(victim, d + set));
         },
         "is a link"},
        {"a link at the set's place on a user's destination",
         [&](const QString& d) {
             ASSERT_TRUE(QDir().mkpath(d + "/Local Backup"));
             ASSERT_TRUE(QFile::link(victim, d + set));
             chownTree(d);
         },
         "belongs to user"},
        {"a link at a version's place on a user's destination",
         [&](const QString& d) {
             ASSERT_TRUE(QDir().mkpath(d + set));
             ASSERT_TRUE(QFile::link(victim, d + set + "/12_01_2026_10_00"));
             chownTree(d);
         },
         "belongs to user"},
        {"a destination every user may change",
         [&](const QString& d) { ::chmod(QFile::encodeName(d).constData(), 0777); },
         "every user may change it"},
        {"a link at the set's place on an attached disk a LAN computer wrote",
         [&](const QString& d) {
             ASSERT_TRUE(QDir().mkpath(d + "/Local Backup"));
             ASSERT_TRUE(QFile::link(victim, d + set));
         },
         "is a link", true},
        {"a folder of a user's above the destination",
         [&](const QString& d) { chownTree(QFileInfo(d).path()); ::lchown(QFile::encodeName(d).constData(), 0, 0); },
         "belongs to user"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString d = tempRoot.path() + QStringLiteral("/dest%1/inner").arg(++n);
        ASSERT_TRUE(QDir().mkpath(d));
        c.plant(d);
        QString chosen = d;
        if (c.disk) {
            chosen = tempRoot.resolve(QStringLiteral("/Volumes/Disk%1").arg(n));
            ASSERT_TRUE(QFile::link(d, chosen));
        }
        ASSERT_TRUE(setDestination(chosen)) << output.toStdString();
        EXPECT_NE(zrbackup({"backup"}), 0) << output.toStdString();
        EXPECT_EQ(status(), 127) << output.toStdString();
        EXPECT_TRUE(output.contains("reason: ")) << output.toStdString();
        EXPECT_TRUE(output.contains(QString::fromUtf8(c.reason))) << output.toStdString();
        EXPECT_EQ(QDir(victim).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{"only-this"});
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(victim).constData(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
    }

    // The same run to an attached disk of root's own is written, and the reason goes with the
    // refusal.
    const QString good = tempRoot.path() + "/good";
    ASSERT_TRUE(QDir().mkpath(good));
    ASSERT_TRUE(QFile::link(good, tempRoot.resolve("/Volumes/Good")));
    ASSERT_TRUE(setDestination(tempRoot.resolve("/Volumes/Good"))) << output.toStdString();
    EXPECT_EQ(zrbackup({"backup"}), 0) << output.toStdString();
    EXPECT_EQ(status(), 1) << output.toStdString();
    EXPECT_FALSE(output.contains("reason: ")) << output.toStdString();
}

// The lock file is the group's alone; one an older installation left open to everyone is made
// anew before root takes it, and root never waits on the outsider who holds the old one.
TEST_F(ClientTrustTest, AUserOutsideTheGroupCannotHoldRootOnTheCataloguesLock)
{
    NEEDS_ROOT();
    startDaemon();
    ASSERT_TRUE(setDestination(dest)) << output.toStdString();
    openTheWayIn();
    const QString lock = lockFile();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(lock).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    TestProcess tryIt;
    ASSERT_TRUE(tryIt.start(QStringLiteral("/usr/bin/setpriv"),
                            {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/flock",
                             "-n", lock, "true"}));
    EXPECT_NE(tryIt.waitForExit(10000), 0) << tryIt.output().constData();

    // As an older installation left it: anyone may open it, and this user holds it when the
    // daemon starts.
    daemon.stop();
    ASSERT_EQ(::chmod(QFile::encodeName(lock).constData(), 0664), 0);
    ASSERT_TRUE(holdLockAs(lock, {}));
    TestProcess restarted;
    setEnv(restarted);
    ASSERT_TRUE(restarted.start(QStringLiteral(BACKUPD_PATH)));
    ASSERT_TRUE(restarted.waitUntil([&] { return loopbackTcpAccepts(port); }, 10000));
    write("file.txt", "data", 1700000000);
    EXPECT_EQ(zrbackup({"backup"}), 0) << output.toStdString();
    EXPECT_EQ(status(), 1) << output.toStdString();
    EXPECT_TRUE(holder.isRunning());
    EXPECT_FALSE(restarted.output().contains("is held by")) << restarted.output().constData();
    EXPECT_FALSE(output.contains("is held by")) << output.toStdString();
    struct stat now {};
    ASSERT_EQ(::stat(QFile::encodeName(lock).constData(), &now), 0);
    EXPECT_NE(now.st_ino, st.st_ino);
    EXPECT_EQ(now.st_mode & 07777, 0660u);
    EXPECT_EQ(now.st_uid, 0u);
    EXPECT_EQ(zrbackup({"versions"}), 0) << output.toStdString();
}

// A member who holds the lock past the bound is named in the daemon's log, and the run goes on.
TEST_F(ClientTrustTest, AMemberHoldingTheLockIsNamedAndRootGoesOn)
{
    NEEDS_ROOT();
    startDaemon();
    ASSERT_TRUE(setDestination(dest)) << output.toStdString();
    openTheWayIn();
    const QString lock = lockFile();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(lock).constData(), &st), 0);
    ASSERT_TRUE(holdLockAs(lock, {QString::number(st.st_gid)}));
    write("file.txt", "data", 1700000000);
    EXPECT_EQ(zrbackup({"backup"}), 0) << output.toStdString();
    EXPECT_EQ(status(), 1) << output.toStdString();
    EXPECT_TRUE(daemon.waitForOutput(
        QStringLiteral("is held by process %1 (flock) of user 65534").arg(holder.pid()), 10000))
        << daemon.output().constData();
    EXPECT_TRUE(holder.isRunning());
}

// With the daemon down, another user's program on its port is not taken for it.
TEST_F(ClientTrustTest, AStandInOnTheDaemonsPortIsNotTalkedTo)
{
    NEEDS_ROOT();
    standIn = listenAsUser(port, kNobody);
    ASSERT_GT(standIn, 0);
    for (const QStringList& args : {QStringList{"state"}, QStringList{"backup"}}) {
        EXPECT_NE(zrbackup(args), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("something else holds")) << output.toStdString();
        EXPECT_TRUE(output.contains("65534")) << output.toStdString();
        EXPECT_FALSE(output.contains("completed")) << output.toStdString();
    }
}

} // namespace

namespace {

// Root keeps the share's credential from a host off this machine's networks: the run's status
// says so with the rule, not only that the destination could not be reached.
TEST_F(ClientTrustTest, RootsRefusalToSendTheCredentialReachesTheStatusWithItsReason)
{
    NEEDS_ROOT();
    startDaemon();
    ASSERT_EQ(zrbackup({"setdest", "smb://10.66.66.66/Backup"}), 0) << output.toStdString();
    write("file.txt", "data", 1700000000);
    EXPECT_NE(zrbackup({"backup"}), 0) << output.toStdString();
    EXPECT_EQ(status(), 2) << output.toStdString();
    EXPECT_TRUE(output.contains("reason: //10.66.66.66/Backup is not mounted: the backup credential "
                                "goes only to an appliance's address on one of this machine's "
                                "networks"))
        << output.toStdString();
}

} // namespace

namespace {

// At start-up root takes in the destination's set and copies the catalogue there: a link planted
// at the set's place is left alone, and nothing is written or removed where it leads.
TEST_F(ClientTrustTest, StartUpLeavesALinkAtTheSetsPlaceAlone)
{
    NEEDS_ROOT();
    startDaemon();
    ASSERT_TRUE(setDestination(dest)) << output.toStdString();
    write("file.txt", "data", 1700000000);
    ASSERT_EQ(zrbackup({"backup"}), 0) << output.toStdString();
    daemon.stop();

    const QString set = dest + "/Local Backup/" + kMac;
    const QString victim = tempRoot.path() + "/victim";
    ASSERT_TRUE(QDir().rename(set, victim));
    ASSERT_TRUE(QFile::link(victim, set));
    // A folder there that looks like a run cut off before it was recorded, and a file where the
    // catalogue's copy would go.
    ASSERT_TRUE(QDir().mkpath(victim + "/01_02_2026_03_04"));
    const QString list = victim + "/" + OS_VERSION_LIST_FILE;
    const QByteArray listBytes = "not the catalogue's\n";
    ASSERT_TRUE(writeTestFile(list, listBytes));

    TestProcess again;
    setEnv(again);
    ASSERT_TRUE(again.start(QStringLiteral(BACKUPD_PATH)));
    ASSERT_TRUE(again.waitUntil([&] { return loopbackTcpAccepts(port); }, 10000));
    EXPECT_TRUE(again.waitForOutput("is left alone", 10000)) << again.output().constData();
    EXPECT_TRUE(QFileInfo(victim + "/01_02_2026_03_04").isDir());
    EXPECT_EQ(readTestFile(list), listBytes);
    again.stop();
}

} // namespace
