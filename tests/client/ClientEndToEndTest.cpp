// End to end: the real daemon and the built library, driven by the command-line client. A volume
// is backed up twice through the daemon, and versions restored into empty folders must give the
// source tree back (contents, sizes, modification times).
#include "Loopback.h"
#include "OSAL.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kRunMs = 120000;
constexpr const char* kMac = "00-1B-63-84-45-E6";

// Relative path -> (content, size, modification time) of every file below dir.
using Tree = std::map<QString, std::tuple<QByteArray, qint64, qint64>>;

Tree treeOf(const QString& dir)
{
    Tree tree;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        ::lstat(QFile::encodeName(path).constData(), &st);
        tree[QDir(dir).relativeFilePath(path)] =
            std::make_tuple(readTestFile(path), qint64(st.st_size), qint64(st.st_mtime));
    }
    return tree;
}

class ClientEndToEndTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        source = tempRoot.path() + "/disk";
        dest = tempRoot.path() + "/dest";
        ASSERT_TRUE(QDir().mkpath(source));
        ASSERT_TRUE(QDir().mkpath(dest));
        ASSERT_TRUE(QDir().mkpath(tempRoot.resolve("/Volumes")));
        ASSERT_TRUE(QFile::link(source, tempRoot.resolve("/Volumes/Data")));
        port = freeLoopbackTcpPort();
        // The catalogue: backup on, merged today (no merge at start-up).
        ASSERT_EQ(OS_InitXMLPath(), 0);
        ASSERT_EQ(OS_InitDB(), 0);
        ASSERT_EQ(OS_SetBackupEnabled(1), 0);
        ASSERT_EQ(OS_SetLastMergeTime(time(nullptr)), 0);
        for (TestProcess* p : {&daemon, &tool})
            setEnv(*p);
    }

    void setEnv(TestProcess& p)
    {
        p.setEnv("OMBREL_ROOT", tempRoot.root());
        p.setEnv("HOME", tempRoot.home());
        p.setEnv("OMBREL_BACKUP_PORT", QString::number(port));
        p.setEnv("OMBREL_BACKUP_SEMAPHORE_TAG", QStringLiteral("client-e2e-%1").arg(port));
        // The daemon's waits are shortened; the client's bounded waits for replies stay real,
        // so that a busy machine does not read as "no daemon".
        p.setEnv("OMBREL_TIME_SCALE", &p == &daemon ? "0.01" : "1");
        p.setEnv("OMBREL_INTERFACES", "eth0,10.0.0.2,255.255.255.0,10.0.0.255,00:1b:63:84:45:e6");
        p.setEnv("OMBREL_BOOT_VOLUME_NAME", "Macintosh HD");
        p.setEnv("ZRBACKUP_TIMEOUT_MS", QString::number(kRunMs));
        p.setEnv("OMBREL_BACKUP_LIBRARY", ZRLOCALBACKUP_PATH);
    }

    void write(const QString& rel, const QByteArray& bytes, qint64 mtime)
    {
        const QString path = source + "/" + rel;
        ASSERT_TRUE(writeTestFile(path, bytes));
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    }

    // Runs the command-line client; returns its exit status and keeps its output.
    int zrbackup(const QStringList& args)
    {
        TestProcess p;
        setEnv(p);
        if (!p.start(QStringLiteral(ZRBACKUP_PATH), args))
            return -100;
        int status = p.waitForExit(kRunMs + 10000);
        output = QString::fromLocal8Bit(p.output());
        return status;
    }

    // name -> URL, oldest first, as the client lists them.
    std::vector<std::pair<QString, QString>> versions()
    {
        std::vector<std::pair<QString, QString>> out;
        EXPECT_EQ(zrbackup({"versions"}), 0) << output.toStdString();
        for (const QString& line : output.split('\n', Qt::SkipEmptyParts)) {
            const QStringList parts = line.split('\t');
            if (parts.size() == 2)
                out.emplace_back(parts[0], parts[1]);
        }
        return out;
    }

    QString source, dest, output;
    int port = 0;
    TestProcess daemon, tool;
};

TEST_F(ClientEndToEndTest, BackUpThroughTheDaemonAndRestoreIdenticalTrees)
{
    write("notes.txt", "first notes", 1500000000);
    write("Documents/report.doc", QByteArray(3 * 1048576 + 17, 'r'), 1500000100);
    write("Documents/deep/nested/leaf.txt", "leaf", 1500000200);
    write("empty.txt", "", 1500000300);
    write("Documents/will be changed.txt", "old text", 1500000400);
    // Dot-names are users' data: settings, keys, mail.
    write(".profile", "export EDITOR=vi", 1500000500);
    write(".config/app/settings.ini", "[main]", 1500000600);
    write("Documents/.notes.swp", "swap", 1500000700);
    const Tree first = treeOf(source);

    ASSERT_TRUE(daemon.start(QStringLiteral(BACKUPD_PATH)));
    ASSERT_TRUE(daemon.waitUntil([&] { return loopbackTcpAccepts(port); }, 10000));

    char url[OS_PATH_SIZE];
    ASSERT_EQ(OS_GetURLFromPath(qPrintable(dest), url), 0);
    ASSERT_EQ(zrbackup({"setdest", QString::fromUtf8(url) + "/"}), 0) << output.toStdString();
    ASSERT_EQ(zrbackup({"backup"}), 0) << output.toStdString() << daemon.output().constData();
    EXPECT_TRUE(output.contains("event 137 0")) << output.toStdString();
    EXPECT_TRUE(output.contains("status 1: the backup completed")) << output.toStdString();

    // A second, incremental version: one file changed, one added.
    write("Documents/will be changed.txt", "new, longer text", 1600000000);
    write("added.txt", "added later", 1600000100);
    const Tree second = treeOf(source);
    ASSERT_EQ(zrbackup({"backup"}), 0) << output.toStdString() << daemon.output().constData();

    const auto listed = versions();
    ASSERT_EQ(listed.size(), 2u) << output.toStdString();
    EXPECT_TRUE(listed[0].second.contains(QString("Local%20Backup/") + kMac) ||
                listed[0].second.contains(QString("Local Backup/") + kMac))
        << listed[0].second.toStdString();

    // Each version restores to the tree as it was when it was made.
    const std::pair<QString, const Tree*> cases[] = {{listed[0].second, &first},
                                                     {listed[1].second, &second}};
    int n = 0;
    for (const auto& [versionURL, expected] : cases) {
        const QString target = tempRoot.path() + QStringLiteral("/restored%1").arg(++n);
        ASSERT_TRUE(QDir().mkpath(target));
        ASSERT_EQ(zrbackup({"restore", versionURL, "Data", target}), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("restore 9 0")) << output.toStdString();
        EXPECT_EQ(treeOf(target), *expected) << versionURL.toStdString();
    }

    // The version browser's question: the changed file is stored in both versions.
    ASSERT_EQ(zrbackup({"history", tempRoot.resolve("/Volumes/Data/Documents/will be changed.txt")}), 0)
        << output.toStdString();
    EXPECT_EQ(output.count('\n'), 2) << output.toStdString();

    // Nothing is left running in the daemon.
    ASSERT_EQ(zrbackup({"state"}), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("state 5")) << output.toStdString();
}

// A backup started right after a destination change goes to the new destination, every time.
TEST_F(ClientEndToEndTest, BackupRightAfterADestinationChangeUsesTheNewOne)
{
    write("a.txt", "a", 1500000000);
    const QString other = tempRoot.path() + "/other";
    ASSERT_TRUE(QDir().mkpath(other));
    ASSERT_TRUE(daemon.start(QStringLiteral(BACKUPD_PATH)));
    ASSERT_TRUE(daemon.waitUntil([&] { return loopbackTcpAccepts(port); }, 10000));
    const QString folders[] = {dest, other};
    for (int i = 0; i < 6; ++i) {
        const QString to = folders[i % 2];
        char url[OS_PATH_SIZE];
        ASSERT_EQ(OS_GetURLFromPath(qPrintable(to), url), 0);
        ASSERT_EQ(zrbackup({"setdest", QString::fromUtf8(url)}), 0) << output.toStdString();
        ASSERT_EQ(zrbackup({"backup"}), 0) << i << output.toStdString()
                                           << daemon.output().constData();
        const QDir macFolder(to + "/Local Backup/" + kMac);
        EXPECT_EQ(macFolder.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), i / 2 + 1)
            << i << " " << to.toStdString();
    }
}

// The client says what went wrong, in words, and never waits for what cannot come.
TEST_F(ClientEndToEndTest, ClientExplainsRefusalsAndEndsWhenTheDaemonDies)
{
    write("notes.txt", "notes", 1500000000);
    // No daemon yet: told at once, not after the time-out.
    EXPECT_EQ(zrbackup({"backup"}), 1);
    EXPECT_TRUE(output.contains("does not answer")) << output.toStdString();
    EXPECT_EQ(zrbackup({"--help"}), 0);
    EXPECT_TRUE(output.contains("usage: zrbackup")) << output.toStdString();
    EXPECT_EQ(zrbackup({"frobnicate"}), 2);
    EXPECT_TRUE(output.contains("unknown command")) << output.toStdString();

    // A destination must be a folder this user can write.
    const QString file = tempRoot.path() + "/plain-file";
    ASSERT_TRUE(writeTestFile(file, "x"));
    EXPECT_EQ(zrbackup({"setdest", file}), 1);
    EXPECT_TRUE(output.contains("is not a folder")) << output.toStdString();
    EXPECT_EQ(zrbackup({"setdest", tempRoot.path() + "/missing"}), 1);
    EXPECT_EQ(zrbackup({"setdest", dest}), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("destination file://localhost")) << output.toStdString();

    // Backups turned off: said so.
    ASSERT_EQ(OS_SetBackupEnabled(0), 0);
    // The daemon's run will be held at its first look at the destination.
    const QString holdFile = tempRoot.path() + "/hold-run";
    ASSERT_TRUE(writeTestFile(holdFile, "held"));
    daemon.setEnv("LD_PRELOAD", FAULT_SHIM);
    daemon.setEnv("ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + " verify_asan_link_order=0");
    daemon.setEnv("OMBREL_SHIM_HOLD_PATH", dest);
    daemon.setEnv("OMBREL_SHIM_HOLD_FILE", holdFile);
    ASSERT_TRUE(daemon.start(QStringLiteral(BACKUPD_PATH)));
    ASSERT_TRUE(daemon.waitUntil([&] { return loopbackTcpAccepts(port); }, 10000));
    EXPECT_EQ(zrbackup({"backup"}), 1);
    EXPECT_TRUE(output.contains("backups are turned off")) << output.toStdString();
    ASSERT_EQ(zrbackup({"enable"}), 0) << output.toStdString();

    // The daemon dies in the middle of a run: the client ends at once.
    TestProcess client;
    setEnv(client);
    ASSERT_TRUE(client.start(QStringLiteral(ZRBACKUP_PATH), {"backup"}));
    ASSERT_TRUE(daemon.waitForOutput("fault-shim: hold", 20000)) << client.output().constData();
    ::kill(pid_t(daemon.pid()), SIGKILL);
    EXPECT_EQ(client.waitForExit(20000), 1) << client.output().constData();
    EXPECT_TRUE(client.output().contains("went away")) << client.output().constData();
}

} // namespace
