// End-to-end tests of backupd's message server: a real daemon process, probed with raw records.
#include "DaemonTestUtil.h"

#include "OSAL.h"
#include "OtherUsers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int REPLY_MS = 3000;   // bound for a reply that must come
constexpr int QUIET_MS = 300;    // silence that shows nothing more is coming

class DaemonServerTest : public TempRootTest
{
protected:
    DaemonProcess daemon;

    void TearDown() override { EXPECT_EQ(daemon.stopAndReport(), ""); }

    void expectReply(BkupMsgClient& c, int32_t id, int32_t value = 0)
    {
        auto m = c.next(REPLY_MS);
        ASSERT_TRUE(m.has_value()) << "no reply, expected " << id;
        EXPECT_EQ(m->id, id);
        EXPECT_EQ(m->value, value);
    }
    void expectSilence(BkupMsgClient& c)
    {
        auto m = c.next(QUIET_MS);
        EXPECT_FALSE(m.has_value()) << "unexpected record " << (m ? m->id : 0);
        EXPECT_FALSE(c.closed());
    }
};

} // namespace

TEST_F(DaemonServerTest, StateQueryAndRestoreLockOwnership)
{
    ASSERT_TRUE(prepareCatalogue(true, time(nullptr)));
    ASSERT_TRUE(daemon.start(tempRoot));

    BkupMsgClient holder, other;
    ASSERT_TRUE(holder.connectTo(daemon.port()));
    ASSERT_TRUE(holder.send(103));
    expectReply(holder, 5);
    expectSilence(holder);

    ASSERT_TRUE(holder.send(102));
    expectReply(holder, 5);
    ASSERT_TRUE(other.connectTo(daemon.port()));
    ASSERT_TRUE(other.send(101));
    expectReply(other, 134);

    // A short query that comes and goes, and a 123 from a connection that does not hold the
    // lock, leave the lock where it is.
    {
        BkupMsgClient query;
        ASSERT_TRUE(query.connectTo(daemon.port()));
        ASSERT_TRUE(query.send(103));
        expectReply(query, 5);
    }
    ASSERT_TRUE(other.send(123));
    ASSERT_TRUE(other.send(101));
    expectReply(other, 134);

    // The holder frees it by message, takes it again, and frees it by leaving.
    ASSERT_TRUE(holder.send(123));
    ASSERT_TRUE(holder.send(102));
    expectReply(holder, 5);
    ASSERT_TRUE(other.send(101));
    expectReply(other, 134);
    holder.close();
    bool freed = daemon.process().waitUntil([&] {
        BkupMsgClient probe;
        if (!probe.connectTo(daemon.port()) || !probe.send(102))
            return false;
        auto m = probe.next(REPLY_MS);
        return m && m->id == 5;   // the probe's own lock goes with its connection
    });
    EXPECT_TRUE(freed);
    EXPECT_TRUE(daemon.process().isRunning());
}

TEST_F(DaemonServerTest, MessagesWithoutEffectGetNoReplyAndKeepTheConnection)
{
    ASSERT_TRUE(prepareCatalogue(true, time(nullptr)));
    ASSERT_TRUE(daemon.start(tempRoot));
    BkupMsgClient c;
    ASSERT_TRUE(c.connectTo(daemon.port()));
    // No run: pause, resume and stop do nothing; no question: answers are dropped; unknown
    // ids are passed over.
    for (int32_t id : {105, 106, 104, 114, 115, 123, 108, 112, 0, -7, 999})
        ASSERT_TRUE(c.send(id));
    expectSilence(c);
    ASSERT_TRUE(c.send(103));
    expectReply(c, 5);
    expectSilence(c);
}

TEST_F(DaemonServerTest, BackupDisabledIgnoresBackUpNow)
{
    ASSERT_TRUE(prepareCatalogue(false, time(nullptr)));
    ASSERT_TRUE(daemon.start(tempRoot));
    BkupMsgClient c;
    ASSERT_TRUE(c.connectTo(daemon.port()));
    ASSERT_TRUE(c.send(101));
    expectSilence(c);
    ASSERT_TRUE(c.send(103));
    expectReply(c, 5);
}

TEST_F(DaemonServerTest, ReloadFailuresAreReported)
{
    ASSERT_TRUE(prepareCatalogue(true, time(nullptr)));
    ASSERT_TRUE(daemon.start(tempRoot));
    const QString folder = QString::fromStdString(catalogueFolder());
    // A catalogue file that cannot be read: a folder in its place.
    auto spoil = [&](const char* name) {
        QFile::remove(folder + name);
        return QDir().mkpath(folder + name);
    };
    BkupMsgClient c;
    ASSERT_TRUE(c.connectTo(daemon.port()));
    ASSERT_TRUE(spoil(OS_SCHEDULE_FILE));
    ASSERT_TRUE(c.send(111));
    expectReply(c, -1);
    ASSERT_TRUE(spoil(OS_LAST_STATUS_FILE));
    ASSERT_TRUE(c.send(109));
    expectReply(c, -1);
    ASSERT_TRUE(c.send(103));
    expectReply(c, 5);
    ASSERT_TRUE(spoil(OS_BACKUP_OPTIONS_FILE));
    ASSERT_TRUE(c.send(110));
    expectReply(c, 126);
    EXPECT_TRUE(c.waitClosed(REPLY_MS));
    EXPECT_TRUE(daemon.process().isRunning());
}

TEST_F(DaemonServerTest, EmptyCatalogueFolderGetsTheDefaultFiles)
{
    ASSERT_TRUE(daemon.start(tempRoot));
    const QString folder = QString::fromStdString(catalogueFolder());
    const char* names[] = {OS_BACKUP_OPTIONS_FILE, OS_SCHEDULE_FILE, OS_LAST_STATUS_FILE,
                           OS_VERSION_LIST_FILE, OS_DISCARD_LIST_FILE};
    EXPECT_TRUE(daemon.process().waitUntil([&] {
        for (const char* name : names)
            if (!QFileInfo(folder + name).isFile())
                return false;
        return true;
    }));
    // A daemon that has served a query has finished starting.
    BkupMsgClient c;
    ASSERT_TRUE(c.connectTo(daemon.port()));
    ASSERT_TRUE(c.send(103));
    EXPECT_TRUE(c.next(REPLY_MS).has_value());
}

TEST_F(DaemonServerTest, EndOfDayMergeNotifiesTheOpenClientAndRestarts)
{
    ASSERT_TRUE(prepareCatalogue(false, time(nullptr)));
    ASSERT_TRUE(QDir().mkpath(tempRoot.path() + "/dest"));
    char url[OS_PATH_SIZE];
    ASSERT_EQ(OS_GetURLFromPath(qPrintable(tempRoot.path() + "/dest"), url), 0);
    ASSERT_EQ(OS_SetDestinationPath(url), 0);
    daemon.setEnv("OMBREL_BACKUPD_DAY_END_IN", "2");
    ASSERT_TRUE(daemon.start(tempRoot));
    const time_t started = time(nullptr);

    // The long-lived client, then a short query that becomes the target and leaves: notices
    // fall back to the long-lived one.
    BkupMsgClient client;
    ASSERT_TRUE(client.connectTo(daemon.port()));
    {
        BkupMsgClient query;
        ASSERT_TRUE(query.connectTo(daemon.port()));
        ASSERT_TRUE(query.send(103));
        expectReply(query, 5);
    }
    WireMsg m{};
    ASSERT_TRUE(client.waitFor(6, 10000, &m));
    ASSERT_TRUE(client.waitFor(124, 10000, &m));
    ASSERT_TRUE(client.waitFor(139, 10000, &m));
    EXPECT_TRUE(client.waitClosed(5000));

    // The daemon starts anew in place, and its port is never free meanwhile: a program that
    // tries to take it in the gap cannot, and the next query is the new daemon's.
    const qint64 pid = daemon.process().pid();
    int binds = 0;
    bool answered = false;
    for (int i = 0; i < 2000 && !answered; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(daemon.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 1) == 0)
            ++binds;
        ::close(s);
        BkupMsgClient query;
        if (query.connectTo(daemon.port(), 0) && query.send(103)) {
            const auto reply = query.next(REPLY_MS);
            answered = reply && reply->id == 5;
        }
    }
    EXPECT_EQ(binds, 0);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(daemon.process().isRunning());
    EXPECT_EQ(daemon.process().pid(), pid);
    EXPECT_TRUE(daemon.process().output().isEmpty()) << daemon.process().output().constData();

    time_t merged = 0;
    ASSERT_EQ(OS_GetLastMergeTime(&merged), 0);
    EXPECT_GE(merged, started);
}

TEST_F(DaemonServerTest, ManyShortConnectionsLeakNothing)
{
    ASSERT_TRUE(prepareCatalogue(true, time(nullptr)));
    ASSERT_TRUE(daemon.start(tempRoot));
    BkupMsgClient longLived;
    ASSERT_TRUE(longLived.connectTo(daemon.port()));
    ASSERT_TRUE(longLived.send(103));
    expectReply(longLived, 5);
    const int before = daemon.openDescriptors();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 50; ++i) {
        BkupMsgClient c;
        ASSERT_TRUE(c.connectTo(daemon.port()));
        ASSERT_TRUE(c.send(103));
        auto m = c.next(REPLY_MS);
        ASSERT_TRUE(m && m->id == 5) << "cycle " << i;
    }
    // At most as many as before: a connection of the start-up may still have been closing then.
    EXPECT_TRUE(daemon.process().waitUntil([&] { return daemon.openDescriptors() <= before; }))
        << daemon.openDescriptors() << " descriptors, " << before << " before";
    ASSERT_TRUE(longLived.send(103));
    expectReply(longLived, 5);
}

TEST_F(DaemonServerTest, RawClientToolPrintsWhatComesBack)
{
    ASSERT_TRUE(prepareCatalogue(true, time(nullptr)));
    ASSERT_TRUE(daemon.start(tempRoot));
    TestProcess tool;
    ASSERT_TRUE(tool.start(QStringLiteral(BKUPMSG_PATH),
                           {QStringLiteral("-p"), QString::number(daemon.port()),
                            QStringLiteral("-w"), QStringLiteral("5000"), QStringLiteral("-u"),
                            QStringLiteral("5"), QStringLiteral("108"), QStringLiteral("103")}));
    EXPECT_EQ(tool.waitForExit(10000), 0);
    EXPECT_EQ(tool.output(), QByteArray("5 0 0 0\n"));
}

TEST_F(DaemonServerTest, StartUpErrorsEndTheProcessWithAMessage)
{
    ASSERT_TRUE(prepareCatalogue(true, time(nullptr)));
    ASSERT_TRUE(daemon.start(tempRoot));

    struct Case {
        QStringList args;
        QString port;          // "" takes the running daemon's
        int status;
        const char* message;   // in the merged output
    } cases[] = {
        // A second daemon on a taken port: non-zero, so the service manager starts it again.
        {{}, "", 1, "could not be opened"},
        {{"--help"}, "", 0, "usage: backupd"},
        {{"--bogus"}, "", 2, "unknown argument"},
        {{}, "52x", 1, "OMBREL_BACKUP_PORT"},
        {{}, "70000", 1, "OMBREL_BACKUP_PORT"},
    };
    for (const Case& c : cases) {
        TestProcess second;
        second.setEnv("OMBREL_ROOT", tempRoot.root());
        second.setEnv("HOME", tempRoot.home());
        second.setEnv("OMBREL_BACKUP_PORT",
                      c.port.isEmpty() ? QString::number(daemon.port()) : c.port);
        second.setEnv("OMBREL_BACKUP_SEMAPHORE_TAG", QStringLiteral("second-%1").arg(getpid()));
        ASSERT_TRUE(second.start(QStringLiteral(BACKUPD_PATH), c.args));
        EXPECT_EQ(second.waitForExit(10000), c.status) << c.args.join(' ').toStdString();
        EXPECT_TRUE(second.output().contains(c.message)) << second.output().constData();
    }

    // The first one still serves.
    BkupMsgClient client;
    ASSERT_TRUE(client.connectTo(daemon.port()));
    ASSERT_TRUE(client.send(103));
    expectReply(client, 5);
}

// The system's own tools, applied to a fresh root, make the control group and the
// configuration folder as the daemon expects them.
TEST_F(DaemonServerTest, ServiceEntriesMakeTheGroupAndTheFolder)
{
    const QString sysusers = QStringLiteral("/usr/bin/systemd-sysusers");
    const QString tmpfiles = QStringLiteral("/usr/bin/systemd-tmpfiles");
    if (!QFileInfo(sysusers).isExecutable() || !QFileInfo(tmpfiles).isExecutable())
        GTEST_SKIP() << "systemd's tools are not installed";
    if (QString why; !canActAsOtherUsers(&why))
        GTEST_SKIP() << "the folder's owner and group are set by root: " << why.toStdString();
    const QString root = tempRoot.path() + "/fresh";
    ASSERT_TRUE(QDir().mkpath(root + "/etc"));
    // Says how a tool ended and what it printed, so that a failure names its cause.
    // (Started with posix_spawn: a fork-based start would leave ThreadSanitizer taking this
    // process for a forked child.)
    auto run = [&](const QString& tool, const QStringList& args) -> std::string {
        TestProcess p;
        if (!p.start(tool, args))
            return tool.toStdString() + " could not be started";
        const int code = p.waitForExit(120000);
        if (code != 0)
            return tool.toStdString() + " ended with " + std::to_string(code)
                + (code == -1 ? " (signal or no end in 120 s)" : "") + ": "
                + p.output().toStdString();
        return {};
    };
    ASSERT_EQ(run(sysusers, {"--root=" + root, QStringLiteral(BACKUPD_SYSUSERS)}), "");
    ASSERT_EQ(run(tmpfiles, {"--root=" + root, "--create", QStringLiteral(BACKUPD_TMPFILES)}), "");

    QFile group(root + "/etc/group");
    ASSERT_TRUE(group.open(QIODevice::ReadOnly));
    long gid = -1;
    for (const QByteArray& line : group.readAll().split('\n'))
        if (line.startsWith("ombrel:"))
            gid = line.split(':').value(2).toLong();
    ASSERT_GT(gid, 0);
    struct stat st;
    const QByteArray folder =
        QFile::encodeName(root + "/Library/Preferences/Torvak/OmbrelControlCenter");
    ASSERT_EQ(::stat(folder.constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 02775u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(long(st.st_gid), gid);
    // The volumes folder the backup walks, with the boot volume's entry in it.
    ASSERT_EQ(::stat(QFile::encodeName(root + "/Volumes").constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(QFileInfo(root + "/Volumes/Root").symLinkTarget(), QStringLiteral("/"));
}

// The service unit makes no mount namespace of its own (the shares the daemon mounts must be
// seen by everyone), never gives up restarting, and is one the system accepts.
TEST_F(DaemonServerTest, ServiceUnitSharesItsMountsAndKeepsRestarting)
{
    const QByteArray unit = readTestFile(QStringLiteral(BACKUPD_SERVICE));
    ASSERT_FALSE(unit.isEmpty());
    QStringList settings;
    for (const QByteArray& line : unit.split('\n'))
        if (!line.startsWith('#') && line.contains('='))
            settings << QString::fromUtf8(line.trimmed());
    for (const char* namespacing : {"PrivateTmp", "PrivateDevices", "PrivateMounts",
                                    "ProtectSystem", "ProtectHome", "MountFlags", "ReadOnlyPaths",
                                    "InaccessiblePaths", "TemporaryFileSystem", "PrivateNetwork"})
        for (const QString& s : settings)
            EXPECT_FALSE(s.startsWith(QString(namespacing) + "=")) << s.toStdString();
    EXPECT_TRUE(settings.contains("StartLimitIntervalSec=0")) << unit.constData();
    EXPECT_TRUE(settings.contains("Restart=always")) << unit.constData();
    // A stop waits for the running backup's safe point, which the daemon bounds at 100 s.
    EXPECT_TRUE(settings.contains("TimeoutStopSec=120")) << unit.constData();

    const QString analyze = QStringLiteral("/usr/bin/systemd-analyze");
    if (!QFileInfo(analyze).isExecutable())
        GTEST_SKIP() << "systemd-analyze is not installed";
    const QString installed = tempRoot.path() + "/backupd.service";
    ASSERT_TRUE(writeTestFile(installed, QByteArray(unit).replace("@BACKUPD_INSTALL_PATH@",
                                                                  BACKUPD_PATH)));
    TestProcess verify;
    // The manual pages the unit names are installed with the package, not here.
    ASSERT_TRUE(verify.start(analyze, {"verify", "--man=no", installed}));
    EXPECT_EQ(verify.waitForExit(60000), 0) << verify.output().constData();
}

// A missing last-backup status file does not keep the daemon from starting: it is made again,
// its counts taken from the version lists.
TEST_F(DaemonServerTest, MissingStatusFileIsMadeAgain)
{
    ASSERT_TRUE(prepareCatalogue(true, time(nullptr)));
    for (const char* name : {"v1", "v2"}) {
        sGetVerDetails v{};
        std::snprintf(v.aVersionName, sizeof v.aVersionName, "%s", name);
        v.stDate = {1, 3, 2008, -1};
        v.stTime = {10, 0, 0, 0};
        std::string url = std::string("smb://hub/Backup/Local Backup/00-1B-63-84-45-E6/") + name;
        v.pcURL = url.data();
        v.iCompleted = 1;
        ASSERT_EQ(OS_SetVersionList(&v), 0);
    }
    const std::string status = catalogueFolder() + OS_LAST_STATUS_FILE;
    ASSERT_EQ(::unlink(status.c_str()), 0);
    ASSERT_TRUE(daemon.start(tempRoot)) << daemon.process().output().constData();
    // The daemon may still be merging these old versions at start-up (a state query answers 6,
    // and its notices come first): what is meant is the daemon idle and serving once that is over.
    const bool idle = daemon.process().waitUntil([&] {
        BkupMsgClient probe;
        if (!probe.connectTo(daemon.port()) || !probe.send(103))
            return false;
        const auto m = probe.next(REPLY_MS);
        return m && m->id == 5 && m->value == 0;
    }, 30000);
    ASSERT_TRUE(idle) << daemon.process().output().constData();
    int versions = -1;
    ASSERT_EQ(Read_AllBkup_DestPath_LastBkupStatus(nullptr, nullptr, nullptr, &versions, nullptr,
                                                   nullptr, nullptr, STATUS_VERSION_COUNT),
              0);
    EXPECT_EQ(versions, 2);
}

// The daemon makes the volumes folder it walks; under a root of its own (a test's, the demo's)
// it adds no entry for the machine's own disk.
TEST_F(DaemonServerTest, StartMakesTheVolumesFolder)
{
    ASSERT_TRUE(prepareCatalogue(true, time(nullptr)));
    const QString volumes = tempRoot.resolve("/Volumes");
    ASSERT_FALSE(QFileInfo::exists(volumes));
    ASSERT_TRUE(daemon.start(tempRoot));
    EXPECT_TRUE(QFileInfo(volumes).isDir());
    EXPECT_TRUE(QDir(volumes).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

// The disk-full question's semaphore belongs to each daemon alone: a second daemon (another
// user's, on another port) starts beside one that runs, and none leaves a file behind.
TEST_F(DaemonServerTest, DaemonsShareNoSemaphore)
{
    const QString tag = QStringLiteral("shared-%1").arg(getpid());
    // Where a named semaphore of this tag would be.
    const QString named = QStringLiteral("/dev/shm/sem.DISCARD-") + tag;
    ASSERT_TRUE(prepareCatalogue(true, time(nullptr)));
    auto start = [&](TestProcess& p, const QString& root, int port, bool otherUser) {
        p.setEnv("OMBREL_ROOT", root);
        p.setEnv("HOME", tempRoot.home());
        p.setEnv("OMBREL_BACKUP_PORT", QString::number(port));
        p.setEnv("OMBREL_BACKUP_SEMAPHORE_TAG", tag);
        p.setEnv("OMBREL_TIME_SCALE", "0.01");
        if (otherUser)
            return p.start(QStringLiteral("/usr/bin/setpriv"),
                           {"--reuid=65534", "--regid=65534", "--clear-groups",
                            QStringLiteral(BACKUPD_PATH)});
        return p.start(QStringLiteral(BACKUPD_PATH));
    };
    TestProcess first, second;
    const int firstPort = freeLoopbackPort();
    ASSERT_TRUE(start(first, tempRoot.root(), firstPort, false));
    BkupMsgClient a;
    ASSERT_TRUE(a.connectTo(firstPort, 10000)) << first.output().constData();
    EXPECT_FALSE(QFileInfo::exists(named));

    // Another user's daemon, with a root of its own it can write.
    const bool otherUser = canActAsOtherUsers();
    const QString otherRoot = tempRoot.path() + "/other-root";
    ASSERT_TRUE(QDir().mkpath(otherRoot));
    for (const QString& dir : {tempRoot.path(), otherRoot})
        ::chmod(QFile::encodeName(dir).constData(), dir == otherRoot ? 0777 : 0755);
    const int secondPort = freeLoopbackPort();
    ASSERT_TRUE(start(second, otherRoot, secondPort, otherUser));
    BkupMsgClient b;
    EXPECT_TRUE(b.connectTo(secondPort, 10000)) << second.output().constData();
    EXPECT_TRUE(first.isRunning());

    second.stop();
    first.stop();
    EXPECT_FALSE(QFileInfo::exists(named));
}
