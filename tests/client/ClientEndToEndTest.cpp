// End to end: the real daemon and the built library, driven by the command-line client. A volume
// is backed up twice through the daemon, and versions restored into empty folders must give the
// source tree back (contents, sizes, modification times).
#include "ClientEndToEnd.h"

#include <csignal>

namespace {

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

// A destination given as a plain folder is backed up to whatever its name holds: "%" and two
// hex digits, "#", "?", spaces, letters beyond ASCII; the daemon finds the very folder again.
TEST_F(ClientEndToEndTest, DestinationFolderNamedWithAnyCharactersIsUsedAsNamed)
{
    write("a.txt", "a", 1500000000);
    ASSERT_TRUE(daemon.start(QStringLiteral(BACKUPD_PATH)));
    ASSERT_TRUE(daemon.waitUntil([&] { return loopbackTcpAccepts(port); }, 10000));
    const char* names[] = {"dest %41", "dest%2Fx", "dest #1?", "dëst ünïcode", "100%"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const QString folder = tempRoot.path() + "/" + QString::fromUtf8(name);
        ASSERT_TRUE(QDir().mkpath(folder));
        // A look-alike that a URL left unescaped would lead to.
        ASSERT_TRUE(QDir().mkpath(tempRoot.path() + "/dest A"));
        ASSERT_EQ(zrbackup({"setdest", folder}), 0) << output.toStdString();
        ASSERT_EQ(zrbackup({"backup"}), 0) << output.toStdString() << daemon.output().constData();
        EXPECT_TRUE(output.contains("status 1:")) << output.toStdString();
        const QDir macFolder(folder + "/Local Backup/" + kMac);
        EXPECT_EQ(macFolder.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1)
            << macFolder.path().toStdString();
        EXPECT_TRUE(QDir(tempRoot.path() + "/dest A").isEmpty());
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
    // A URL naming a user or password is refused, and never echoed (it may hold a password).
    EXPECT_EQ(zrbackup({"setdest", "smb://bob:s3cret@hub/Share"}), 1);
    EXPECT_TRUE(output.contains("must not name a user or password")) << output.toStdString();
    EXPECT_FALSE(output.contains("s3cret")) << output.toStdString();
    char* kept = nullptr;
    ASSERT_EQ(OS_GetDestinationPath(&kept), 0);
    EXPECT_EQ(std::string(kept).find("s3cret"), std::string::npos) << kept;
    OS_FreeMemory(kept);
    EXPECT_EQ(OS_SetDestinationPath("smb://bob@hub/Share"), -1);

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
