// End to end, the daemon and the library together: a history is never dropped, a restore
// never destroys or misstates, and folders keep their rights.
#include "ClientEndToEnd.h"
#include "WaitUntil.h"
#include "OtherUsers.h"

#include <QRegularExpression>

#include <cerrno>
#include <ctime>

namespace {

void freeList(sGetVerDetails* list, int n)
{
    for (int i = 0; list && i < n; ++i) {
        OS_FreeMemory(list[i].pOptions);
        for (stDiskInfo* d = list[i].pDiskInfo; d;) {
            stDiskInfo* next = d->pNext;
            OS_FreeMemory(d);
            d = next;
        }
    }
    OS_FreeMemory(list);
}

struct stat statOf(const QString& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st;
}

void setTime(const QString& path, time_t when)
{
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times,
                          AT_SYMLINK_NOFOLLOW),
              0);
}


class ClientHistoryTest : public ClientEndToEndTest
{
protected:
    void startDaemon()
    {
        ASSERT_TRUE(daemon.start(QStringLiteral(BACKUPD_PATH)));
        ASSERT_TRUE(daemon.waitUntil([&] { return loopbackTcpAccepts(port); }, 10000));
    }
    void stopDaemon() { daemon.stop(); }
    // The daemon runs with the fault shim; the test arms it through the flag files.
    void useFaultShim()
    {
        daemon.setEnv("LD_PRELOAD", FAULT_SHIM);
        daemon.setEnv("ASAN_OPTIONS",
                      qEnvironmentVariable("ASAN_OPTIONS") + " verify_asan_link_order=0");
    }
    // Copies into a target whose path holds match fail when the file is made, while the flag
    // file says so.
    void failCopies(const QString& match, int error, const QString& flag)
    {
        useFaultShim();
        daemon.setEnv("OMBREL_SHIM_COPY_MATCH", match);
        daemon.setEnv("OMBREL_SHIM_COPY_ERROR", QString::number(error));
        daemon.setEnv("OMBREL_SHIM_COPY_STEP", "open");
        daemon.setEnv("OMBREL_SHIM_COPY_FLAG", flag);
    }
    void setDestination()
    {
        char url[OS_PATH_SIZE];
        ASSERT_EQ(OS_GetURLFromPath(qPrintable(dest), url), 0);
        ASSERT_EQ(zrbackup({"setdest", QString::fromUtf8(url)}), 0) << output.toStdString();
    }
    // zrbackup backup's exit status; the run's status line is in output.
    int backUp(const QStringList& more = {})
    {
        return zrbackup(QStringList{"backup"} + more);
    }
    int status() const
    {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("status (\\d+):")).match(output);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    }
    // Restores the volume of a version into a new folder; zrbackup's exit status.
    int restore(const QString& versionURL, const QString& target)
    {
        EXPECT_TRUE(QDir().mkpath(target));
        return zrbackup({"restore", versionURL, "Data", target});
    }
    std::string setFolder() const { return dest.toStdString() + "/Local Backup/" + kMac; }
    // The run's end goes out before its catalogue copy reaches the set's folder: waits for it.
    bool setListHolds(int versions)
    {
        return waitUntil([&] {
            sGetVerDetails* list = nullptr;
            int n = -1;
            if (OS_ChangeMainXMLPath((setFolder() + "/").c_str()) != 0)
                return false;
            const int r = OS_GetVersionList(nullptr, 0, &list, &n);
            OS_ResetMainXMLPath();
            freeList(list, n);
            return r == 0 && n == versions;
        }, kRunMs);
    }
    std::string versionFolder(const QString& url)
    {
        char path[OS_PATH_SIZE];
        EXPECT_EQ(OS_GetPathFromURL(qPrintable(url), path, nullptr), 0);
        return path;
    }
    std::map<std::string, char> marks(const QString& url)
    {
        std::map<std::string, char> out;
        OSLinkedList* list = nullptr;
        const std::string tx = versionFolder(url) + "/" + OS_TRANSACTION_FILE;
        if (OS_GetInfoFromTransactionXml(tx.c_str(), nullptr, &list) == 0 && list)
            for (TransactionEntry* e = list->pFirst; e; e = e->pNext)
                out[e->aMarkAndPath + 1] = e->aMarkAndPath[0];
        OS_FreeMemory(list);
        return out;
    }
    // The records of a version list: the catalogue's, or with folder the copy kept there.
    std::vector<std::pair<std::string, int>> records(const std::string& folder = std::string())
    {
        std::vector<std::pair<std::string, int>> out;
        if (!folder.empty()) {
            EXPECT_EQ(OS_ChangeMainXMLPath((folder + "/").c_str()), 0);
        }
        sGetVerDetails* list = nullptr;
        int n = 0;
        EXPECT_EQ(OS_GetVersionList(nullptr, 0, &list, &n), 0);
        for (int i = 0; i < n; ++i)
            out.emplace_back(list[i].aVersionName, list[i].iCompleted);
        freeList(list, n);
        if (!folder.empty())
            OS_ResetMainXMLPath();
        return out;
    }
    // Waits until the wall clock has passed the current second: what was written before and what
    // a run sees after differ in time.
    static void nextSecond()
    {
        const time_t t = time(nullptr);
        while (time(nullptr) == t)
            usleep(20000);
    }
    static QByteArray contentOf(const QString& path) { return readTestFile(path); }
    static std::string s(const QString& q) { return q.toStdString(); }
};

} // namespace

// A backup disk that is not mounted leaves its mount point as an empty folder: no run writes a
// new chain of versions there, and no version leaves the history. When the disk is back, the
// next run goes on with it and the disk's own list keeps every version.
TEST_F(ClientHistoryTest, UnmountedDestinationKeepsItsHistory)
{
    write("a.txt", "a", 1500000000);
    startDaemon();
    setDestination();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    ASSERT_EQ(records().size(), 1u);

    const QString away = dest + ".disk";
    ASSERT_TRUE(QDir().rename(dest, away));
    ASSERT_TRUE(QDir().mkpath(dest));
    EXPECT_EQ(backUp(), 1) << output.toStdString();
    EXPECT_EQ(status(), 2) << output.toStdString();
    EXPECT_TRUE(QDir(dest).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                    .isEmpty());
    EXPECT_EQ(records().size(), 1u);

    ASSERT_TRUE(QDir().rmdir(dest));
    ASSERT_TRUE(QDir().rename(away, dest));
    write("b.txt", "b", 1500000100);
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    EXPECT_EQ(records().size(), 2u);
    EXPECT_TRUE(setListHolds(2));
}

// A catalogue that lost its version list (deleted, then the daemon started), or a new catalogue
// pointed at the same disk, takes the set's history from the set's own list: the next run goes
// on from the newest version, and the disk's list is never cut short.
TEST_F(ClientHistoryTest, LostListAndNewCatalogueKeepTheHistory)
{
    write("steady.txt", "steady", 1500000000);
    startDaemon();
    setDestination();
    for (int i = 0; i < 3; ++i) {
        write("changing.txt", QByteArray("round ") + QByteArray::number(i), 1500000100 + i);
        nextSecond();
        ASSERT_EQ(backUp(), 0) << output.toStdString();
    }
    ASSERT_EQ(records().size(), 3u);
    ASSERT_TRUE(setListHolds(3));

    stopDaemon();
    ASSERT_TRUE(QFile::remove(QString::fromStdString(std::string(aDBXMLFilePath_g)
                                                     + OS_VERSION_LIST_FILE)));
    startDaemon();
    EXPECT_EQ(versions().size(), 3u) << output.toStdString();
    write("changing.txt", "round 3", 1500000200);
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    EXPECT_EQ(records().size(), 4u);
    ASSERT_TRUE(setListHolds(4));

    // A new system: the whole catalogue is gone, the same disk chosen again.
    stopDaemon();
    ASSERT_TRUE(QDir(QString::fromUtf8(aDBXMLFilePath_g)).removeRecursively());
    startDaemon();
    ASSERT_EQ(zrbackup({"enable"}), 0) << output.toStdString();
    setDestination();
    write("changing.txt", "round 4", 1500000300);
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString() << daemon.output().constData();
    const auto listed = versions();
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_TRUE(setListHolds(5));
    // Incremental from the newest of the old ones.
    EXPECT_EQ(marks(listed.back().second).at("Data/steady.txt"), '-');
    EXPECT_EQ(marks(listed.back().second).at("Data/changing.txt"), '+');
}

// A file whose copy fails keeps a line in the new version that leads to its last good copy: the
// run ends "completed with errors" and the newest version restores that copy.
TEST_F(ClientHistoryTest, FailedCopyKeepsTheLastGoodCopy)
{
    write("f.txt", "good", 1500000000);
    write("g.txt", "g", 1500000000);
    const QString flag = tempRoot.path() + "/copy-fault";
    failCopies("/Data/f.txt", EIO, flag);
    startDaemon();
    setDestination();
    ASSERT_EQ(backUp(), 0) << output.toStdString();

    write("f.txt", "newer", 1600000000);
    write("g.txt", "g2", 1600000000);
    ASSERT_TRUE(writeTestFile(flag, "1"));
    nextSecond();
    EXPECT_EQ(backUp(), 3) << output.toStdString();
    EXPECT_EQ(status(), 125);
    EXPECT_TRUE(daemon.output().contains("fault-shim: open")) << daemon.output().constData();
    const auto listed = versions();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(marks(listed[1].second).at("Data/f.txt"), '-');

    const QString target = tempRoot.path() + "/restored";
    EXPECT_EQ(restore(listed[1].second, target), 0) << output.toStdString();
    EXPECT_EQ(contentOf(target + "/f.txt"), "good");
    EXPECT_EQ(statOf(target + "/f.txt").st_mtime, 1500000000);
    EXPECT_EQ(contentOf(target + "/g.txt"), "g2");
}

// With the clock set back, a file rewritten since the newest version has older times than that
// version: it is still seen as changed and backed up.
TEST_F(ClientHistoryTest, ChangesAfterTheClockWentBackAreBackedUp)
{
    write("f.txt", "one", 1500000000);
    startDaemon();
    setDestination();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    // The newest version was made "an hour from now": the clock has since gone back.
    sGetVerDetails* list = nullptr;
    int n = 0;
    ASSERT_EQ(OS_GetVersionList(nullptr, 0, &list, &n), 0);
    ASSERT_EQ(n, 1);
    const time_t ahead = time(nullptr) + 3600;
    struct tm t {};
    localtime_r(&ahead, &t);
    list[0].stDate = {t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_wday};
    list[0].stTime = {t.tm_hour, t.tm_min, t.tm_sec, 0};
    const int drop[] = {1};
    ASSERT_EQ(OS_RemoveAllNodeFromDiscard(0, drop), 0);
    ASSERT_EQ(OS_SetVersionList(&list[0]), 0);
    ASSERT_EQ(Write_AllBkup_DestPath_LastBkupStatus(0, nullptr, nullptr, 1, 0, -1, nullptr,
                                                    STATUS_VERSION_COUNT),
              0);
    freeList(list, n);

    // Rewritten now, with the same size.
    ASSERT_TRUE(writeTestFile(source + "/f.txt", "two"));
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    const auto listed = versions();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(marks(listed[1].second).at("Data/f.txt"), '+');
    const QString target = tempRoot.path() + "/restored";
    EXPECT_EQ(restore(listed[1].second, target), 0) << output.toStdString();
    EXPECT_EQ(contentOf(target + "/f.txt"), "two");
}

// A folder the daemon cannot read (also as root: the shim refuses it) keeps its earlier copies
// in the new version, and the run says it did not read everything.
TEST_F(ClientHistoryTest, UnreadableFolderKeepsItsEarlierCopies)
{
    write("d/x.txt", "x", 1500000000);
    write("d/sub/y.txt", "y", 1500000000);
    write("e.txt", "e", 1500000000);
    ASSERT_EQ(::chmod(QFile::encodeName(source + "/d/sub").constData(), 0750), 0);
    const QString flag = tempRoot.path() + "/opendir-fault";
    useFaultShim();
    daemon.setEnv("OMBREL_SHIM_OPENDIR_MATCH", "/Data/d/");
    daemon.setEnv("OMBREL_SHIM_OPENDIR_ERROR", QString::number(EACCES));
    daemon.setEnv("OMBREL_SHIM_OPENDIR_FLAG", flag);
    startDaemon();
    setDestination();
    ASSERT_EQ(backUp(), 0) << output.toStdString();

    write("e.txt", "e2", 1600000000);
    ASSERT_TRUE(writeTestFile(flag, "1000"));
    nextSecond();
    EXPECT_EQ(backUp(), 3) << output.toStdString();
    EXPECT_EQ(status(), 125);
    const auto listed = versions();
    ASSERT_EQ(listed.size(), 2u);
    const auto m = marks(listed[1].second);
    EXPECT_EQ(m.at("Data/d/x.txt"), '-');
    EXPECT_EQ(m.at("Data/d/sub/y.txt"), '-');

    ASSERT_TRUE(QFile::remove(flag));
    const QString target = tempRoot.path() + "/restored";
    EXPECT_EQ(restore(listed[1].second, target), 0) << output.toStdString();
    EXPECT_EQ(contentOf(target + "/d/x.txt"), "x");
    EXPECT_EQ(contentOf(target + "/d/sub/y.txt"), "y");
    EXPECT_EQ(statOf(target + "/d/sub").st_mode & 07777, 0750u);
    EXPECT_EQ(contentOf(target + "/e.txt"), "e2");
}

// A version folder deleted by hand: its record goes, and every version restores either exactly
// or with the files it cannot give back named as failed, never with another version's content.
// The versions that depended on it are marked incomplete.
TEST_F(ClientHistoryTest, EveryVersionRestoresRightAfterAHandDeletedOne)
{
    write("a.txt", "a1", 1500000000);
    write("b.txt", "b1", 1500000000);
    startDaemon();
    setDestination();
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    write("a.txt", "a2", 1500000100);   // its only copy goes into the second version
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    write("b.txt", "b3", 1500000200);
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    auto listed = versions();
    ASSERT_EQ(listed.size(), 3u);
    ASSERT_TRUE(QDir(QString::fromStdString(versionFolder(listed[1].second))).removeRecursively());

    ASSERT_EQ(backUp(), 0) << output.toStdString();
    listed = versions();
    ASSERT_EQ(listed.size(), 3u);
    const auto recs = records();
    EXPECT_EQ(recs[0].second, 1);
    EXPECT_EQ(recs[1].second, OS_VERSION_INCOMPLETE);
    EXPECT_EQ(recs[2].second, 1);
    // The client shows the mark: that version alone cannot be restored whole.
    ASSERT_EQ(zrbackup({"versions"}), 0) << output.toStdString();
    const QStringList lines = output.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << output.toStdString();
    EXPECT_FALSE(lines[0].contains("incomplete")) << output.toStdString();
    EXPECT_TRUE(lines[1].endsWith("\tincomplete: some of its files went with a deleted version"))
        << output.toStdString();
    EXPECT_FALSE(lines[2].contains("incomplete")) << output.toStdString();

    const QString first = tempRoot.path() + "/first";
    EXPECT_EQ(restore(listed[0].second, first), 0) << output.toStdString();
    EXPECT_EQ(contentOf(first + "/a.txt"), "a1");
    EXPECT_EQ(contentOf(first + "/b.txt"), "b1");

    const QString third = tempRoot.path() + "/third";
    EXPECT_EQ(restore(listed[1].second, third), 3) << output.toStdString();
    EXPECT_TRUE(output.contains("restore 118")) << output.toStdString();
    EXPECT_TRUE(output.contains("1 items could not be restored")) << output.toStdString();
    // The message names the stored copy that is missing and where it was to go.
    EXPECT_TRUE(output.contains("/Data/a.txt is not the one the version recorded"))
        << output.toStdString();
    EXPECT_TRUE(output.contains("it was to go to " + third + "/a.txt")) << output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(third + "/a.txt"));   // never the first version's a1
    EXPECT_EQ(contentOf(third + "/b.txt"), "b3");

    const QString newest = tempRoot.path() + "/newest";
    EXPECT_EQ(restore(listed[2].second, newest), 0) << output.toStdString();
    EXPECT_EQ(contentOf(newest + "/a.txt"), "a2");
    EXPECT_EQ(contentOf(newest + "/b.txt"), "b3");
}

// Folders keep their mode (never wider, also inside the backup), owner and time, empty ones
// included; stored copies keep the source's time; the set's folder is its owner's alone.
TEST_F(ClientHistoryTest, FoldersKeepTheirRights)
{
    write("private/key", "secret", 1500000000);
    write("shared/doc", "doc", 1500000100);
    write("shared/inner/leaf", "leaf", 1500000200);
    ASSERT_TRUE(QDir().mkpath(source + "/empty/deeper"));
    const struct {
        const char* folder;
        mode_t mode;
        time_t when;
    } folders[] = {{"private", 0700, 1400000000}, {"shared/inner", 0500, 1400000100},
                   {"shared", 02750, 1400000200}, {"empty/deeper", 0711, 1400000300},
                   {"empty", 0755, 1400000400}};
    const bool root = canActAsOtherUsers();
    if (root) {
        ASSERT_EQ(::chown(QFile::encodeName(source + "/private").constData(), 65534, 65534), 0);
    }
    for (const auto& f : folders) {
        ASSERT_EQ(::chmod(QFile::encodeName(source + "/" + f.folder).constData(), f.mode), 0);
        setTime(source + "/" + f.folder, f.when);
    }
    startDaemon();
    setDestination();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    const auto listed = versions();
    ASSERT_EQ(listed.size(), 1u);

    EXPECT_EQ(statOf(QString::fromStdString(setFolder())).st_mode & 07777, 0700u);
    const QString stored = QString::fromStdString(versionFolder(listed[0].second)) + "/Data";
    EXPECT_EQ(statOf(stored + "/private").st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(stored + "/shared").st_mode & 07777, 02750u);
    EXPECT_EQ(statOf(stored + "/shared/inner/leaf").st_mtime, 1500000200);
    if (root) {
        EXPECT_EQ(statOf(stored + "/private").st_uid, 65534u);
    }

    const QString target = tempRoot.path() + "/restored";
    EXPECT_EQ(restore(listed[0].second, target), 0) << output.toStdString();
    for (const auto& f : folders) {
        SCOPED_TRACE(f.folder);
        const struct stat st = statOf(target + "/" + f.folder);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, f.mode);
        EXPECT_EQ(st.st_mtime, f.when);
    }
    if (root) {
        EXPECT_EQ(statOf(target + "/private").st_uid, 65534u);
        EXPECT_EQ(statOf(target + "/private").st_gid, 65534u);
    }
    EXPECT_EQ(treeOf(target), treeOf(source));
}

// Nobody answers the disk-full question for zrbackup: it answers at once as told, and a run
// that ends with errors has an exit status of its own.
TEST_F(ClientHistoryTest, BackupAnswersTheDiskFullQuestionAtOnce)
{
    write("a.txt", "a", 1500000000);
    const QString flag = tempRoot.path() + "/full";
    failCopies("/Data/a.txt", ENOSPC, flag);
    startDaemon();
    setDestination();
    ASSERT_EQ(backUp(), 0) << output.toStdString();

    for (const char* answer : {"keep", "discard"}) {
        SCOPED_TRACE(answer);
        write("a.txt", QByteArray("a ") + answer, 1600000000 + (answer[0] == 'k' ? 0 : 1));
        ASSERT_TRUE(writeTestFile(flag, "1"));
        const int code = backUp({"--on-full", answer});
        EXPECT_TRUE(output.contains("event 112")) << output.toStdString();
        EXPECT_TRUE(output.contains(QString("answered: ") + answer)) << output.toStdString();
        if (answer[0] == 'k') {
            EXPECT_EQ(code, 1);
            EXPECT_EQ(status(), 117);
        } else {
            // Room was made (nothing was there to remove) and the copy went through.
            EXPECT_EQ(code, 0);
            EXPECT_EQ(status(), 1);
        }
    }
    EXPECT_EQ(backUp({"--on-full", "maybe"}), 2);
    EXPECT_EQ(zrbackup({"--help"}), 0);
    EXPECT_TRUE(output.contains("--on-full keep|discard")) << output.toStdString();
    EXPECT_TRUE(output.contains("exit status")) << output.toStdString();
}

// Two clients and a listener: the one that asked for the run gets its end; the one refused is
// told so at once; a listener hears the run too.
TEST_F(ClientHistoryTest, ARefusedBackupIsToldSoAndTheRunnerGetsItsEnd)
{
    write("a.txt", "a", 1500000000);
    const QString hold = tempRoot.path() + "/hold";
    useFaultShim();
    daemon.setEnv("OMBREL_SHIM_HOLD_PATH", dest);
    daemon.setEnv("OMBREL_SHIM_HOLD_FILE", hold);
    startDaemon();
    setDestination();
    ASSERT_TRUE(writeTestFile(hold, "held"));
    TestProcess first;
    setEnv(first);
    ASSERT_TRUE(first.start(QStringLiteral(ZRBACKUP_PATH), {"backup"}));
    ASSERT_TRUE(daemon.waitForOutput("fault-shim: hold", 20000)) << first.output().constData();

    EXPECT_EQ(backUp(), 1) << output.toStdString();
    EXPECT_TRUE(output.contains("refused: another backup is running")) << output.toStdString();
    ASSERT_TRUE(QFile::remove(hold));
    EXPECT_EQ(first.waitForExit(kRunMs), 0) << first.output().constData();
    EXPECT_TRUE(first.output().contains("status 1:")) << first.output().constData();
}

// A user who may not control the daemon is told why, not that the daemon does not answer.
TEST_F(ClientHistoryTest, UserOutsideTheControlGroupIsToldSo)
{
    if (QString why; !canActAsOtherUsers(&why))
        GTEST_SKIP() << "runs the client as another user: " << why.toStdString();
    startDaemon();
    // The client reaches its own files in the test's root.
    for (const QString& dir : {tempRoot.path(), tempRoot.root()})
        ::chmod(QFile::encodeName(dir).constData(), 0755);
    TestProcess other;
    setEnv(other);
    other.setEnv("OMBREL_BACKUP_GROUP", "ombrel-test-nobody-is-in");
    ASSERT_TRUE(other.start(QStringLiteral("/usr/bin/setpriv"),
                            {"--reuid=65534", "--regid=65534", "--clear-groups",
                             QStringLiteral(ZRBACKUP_PATH), "backup"}));
    EXPECT_EQ(other.waitForExit(kRunMs), 1) << other.output().constData();
    EXPECT_TRUE(other.output().contains("refused this user")) << other.output().constData();
    EXPECT_TRUE(other.output().contains("ombrel-test-nobody-is-in")) << other.output().constData();
    EXPECT_FALSE(other.output().contains("does not answer")) << other.output().constData();

    // Asked for the daemon's state: not "no usable answer", but who may, and how to be let in.
    TestProcess state;
    setEnv(state);
    state.setEnv("OMBREL_BACKUP_GROUP", "ombrel-test-nobody-is-in");
    ASSERT_TRUE(state.start(QStringLiteral("/usr/bin/setpriv"),
                            {"--reuid=65534", "--regid=65534", "--clear-groups",
                             QStringLiteral(ZRBACKUP_PATH), "state"}));
    EXPECT_EQ(state.waitForExit(kRunMs), 1) << state.output().constData();
    EXPECT_TRUE(state.output().contains("this user may not control the backup daemon"))
        << state.output().constData();
    EXPECT_TRUE(state.output().contains("usermod -aG ombrel-test-nobody-is-in"))
        << state.output().constData();
    EXPECT_FALSE(state.output().contains("no usable answer")) << state.output().constData();
}
