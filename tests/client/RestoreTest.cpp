// The restore engine over versions built in the daemon's layout. Restores here skip the daemon's
// lock (the lock policy is a connection test).
#include "ClientTestUtil.h"

#include "FakeClock.h"
#include "OtherUsers.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <set>

#include <sys/wait.h>

#include <fcntl.h>
#include <sys/stat.h>

using namespace clienttest;

namespace {

class RestoreTest : public ClientTest
{
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        backup.emplace(volumes + "/Backup");
        ASSERT_EQ(OS_SetDestinationPath(backup->destinationURL().c_str()), 0);
        target = root + "/target";
        makeFolders(target);
    }

    int restore(const std::string& versionURL, const std::string& source, int mode = 0,
                const char* otherRoot = nullptr)
    {
        return QNBkup_RestoreFromVersion(otherRoot, 1, versionURL.c_str(), source.c_str(),
                                         target.c_str(), &RestoreRecorder::callback, mode);
    }
    int restoreAndWait(const std::string& versionURL, const std::string& source, int mode = 0,
                       const char* otherRoot = nullptr)
    {
        if (restore(versionURL, source, mode, otherRoot) != 0)
            return -2;
        return RestoreRecorder::instance().waitForEnd();
    }

    std::optional<BackupFixture> backup;
    std::string target;
};

TEST_F(RestoreTest, NewestStoredCopyOfEachFileUpToTheChosenVersion)
{
    const std::string docs = "Root/Users/joe/docs";
    // Each version lists every file it saw: '+' stored in it, '-' unchanged since.
    backup->addVersion("v1", {{docs + "/a.txt", "a from v1", '+', 1500000000},
                              {docs + "/b.txt", "b from v1"},
                              {docs + "/sub/c.txt", "c from v1", '+', 1500000123},
                              {docs + "/old.txt", "deleted before v3"},
                              {"Root/Users/joe/docs2/x.txt", "not in docs"}});
    backup->addVersion("v2", {{docs + "/a.txt", "", '-'},
                              {docs + "/b.txt", "b from v2"},
                              {docs + "/sub/c.txt", "", '-'},
                              {docs + "/old.txt", "", '-'}});
    const std::string v3 = backup->addVersion("v3", {{docs + "/a.txt", "", '-'},
                                                     {docs + "/b.txt", "", '-'},
                                                     {docs + "/sub/c.txt", "", '-'},
                                                     {docs + "/d.txt", "d from v3"}});
    backup->addVersion("v4", {{docs + "/b.txt", "b from v4, after the chosen one"}});

    EXPECT_EQ(restoreAndWait(v3, docs), QNBKUP_RESTORE_DONE);
    EXPECT_EQ(readFile(target + "/a.txt"), "a from v1");
    EXPECT_EQ(modTime(target + "/a.txt"), 1500000000);
    EXPECT_EQ(readFile(target + "/b.txt"), "b from v2");
    EXPECT_EQ(readFile(target + "/sub/c.txt"), "c from v1");
    EXPECT_EQ(modTime(target + "/sub/c.txt"), 1500000123);
    EXPECT_EQ(readFile(target + "/d.txt"), "d from v3");
    EXPECT_FALSE(exists(target + "/x.txt"));
    EXPECT_FALSE(exists(root + "/x.txt"));
    // Deleted before the chosen version: not brought back.
    EXPECT_FALSE(exists(target + "/old.txt"));

    const std::vector<int> codes = RestoreRecorder::instance().codes();
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes.front(), QNBKUP_RESTORE_PROGRESS);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), QNBKUP_RESTORE_DONE), 1);
    EXPECT_EQ(codes.back(), QNBKUP_RESTORE_DONE);
    EXPECT_EQ(SCD_RestoreIs_Running_g.load(), 1);
}

TEST_F(RestoreTest, ReplacesExistingFilesExactlyAndKeepsThoseItCannotRestore)
{
    const std::string docs = "Data/docs";
    const std::string v1 = backup->addVersion(
        "v1", {{docs + "/short.txt", "short"},
               {docs + "/gone.txt", "stored copy missing", '+', 1600000000, false}});
    writeFile(target + "/short.txt", "a much longer file that was here before");
    writeFile(target + "/gone.txt", "keep me");

    EXPECT_EQ(restoreAndWait(v1, docs), QNBKUP_RESTORE_PARTIAL);
    EXPECT_EQ(readFile(target + "/short.txt"), "short");
    EXPECT_EQ(readFile(target + "/gone.txt"), "keep me");
}

TEST_F(RestoreTest, DamagedVersionNeverRestoresOlderCopiesAsDone)
{
    const std::string docs = "Data/docs";
    backup->addVersion("v1", {{docs + "/a.txt", "a1"}, {docs + "/b.txt", "b1"}});
    const std::string v2 =
        backup->addVersion("v2", {{docs + "/a.txt", "a2"}, {docs + "/b.txt", "", '-'}});
    const std::string v3 = backup->addVersion("v3", {{docs + "/a.txt", "", '-'},
                                                     {docs + "/b.txt", "", '-'},
                                                     {docs + "/c.txt", "c3"}});
    const std::string tx = backup->versionFolder("v2") + "/" + OS_TRANSACTION_FILE;
    const std::string good = readFile(tx);
    const std::string cases[] = {good.substr(0, good.size() / 2), std::string(40, '\x7f'), ""};
    for (const std::string& damaged : cases) {
        RestoreRecorder::instance().reset();
        writeFile(tx, damaged);
        writeFile(target + "/a.txt", "mine");
        EXPECT_EQ(restoreAndWait(v3, docs), QNBKUP_RESTORE_PARTIAL);
        EXPECT_EQ(readFile(target + "/a.txt"), "mine");   // never v1's copy
        EXPECT_EQ(readFile(target + "/c.txt"), "c3");
        client::stopAndJoinRestore();
    }
    // The damaged version itself fails whole.
    RestoreRecorder::instance().reset();
    EXPECT_EQ(restoreAndWait(v2, docs), QNBKUP_RESTORE_PARTIAL);
}

TEST_F(RestoreTest, EmptyAndFailedRestoresEndWithTheirClosingCode)
{
    const std::string v1 = backup->addVersion(
        "v1", {{"Data/docs/a", "a", '+', 1600000000, false}, {"Data/docs/b", "b", '+', 1600000000, false}});
    struct Case {
        const char* what;
        std::string version, source, target;
        int code;
    };
    const Case cases[] = {
        {"nothing under the source", v1, "Data/other", target, QNBKUP_RESTORE_NO_LIST},
        {"source is a prefix of a folder", v1, "Data/do", target, QNBKUP_RESTORE_NO_LIST},
        {"every copy missing", v1, "Data/docs", target, QNBKUP_RESTORE_PARTIAL},
        {"version not listed", v1 + "x", "Data/docs", target, QNBKUP_RESTORE_NO_LIST},
        {"target missing", v1, "Data/docs", root + "/nowhere", QNBKUP_RESTORE_BAD_TARGET},
        {"target is a file", v1, "Data/docs", target + "/plain", QNBKUP_RESTORE_BAD_TARGET},
        {"target too long", v1, "Data/docs", "/" + std::string(1100, 'a'),
         QNBKUP_RESTORE_TARGET_TOO_LONG},
        {"a component too long", v1, "Data/docs", target + "/" + std::string(300, 'n'),
         QNBKUP_RESTORE_TARGET_TOO_LONG},
    };
    writeFile(target + "/plain", "a file");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RestoreRecorder::instance().reset();
        ASSERT_EQ(QNBkup_RestoreFromVersion(nullptr, 1, c.version.c_str(), c.source.c_str(),
                                            c.target.c_str(), &RestoreRecorder::callback, 0),
                  0);
        EXPECT_EQ(RestoreRecorder::instance().waitForEnd(), c.code);
        const std::vector<int> codes = RestoreRecorder::instance().codes();
        if (c.code == QNBKUP_RESTORE_BAD_TARGET || c.code == QNBKUP_RESTORE_TARGET_TOO_LONG) {
            EXPECT_EQ(codes, std::vector<int>{c.code}); // no 121
        }
        EXPECT_EQ(std::count_if(codes.begin(), codes.end(),
                                [](int k) { return k != QNBKUP_RESTORE_PROGRESS; }),
                  1);
        client::stopAndJoinRestore();
    }
    EXPECT_EQ(QNBkup_RestoreFromVersion(nullptr, 1, nullptr, "Data", target.c_str(),
                                        &RestoreRecorder::callback, 0),
              -1);
}

TEST_F(RestoreTest, SecondStartIsRefusedAndStopEndsTheRestore)
{
    const std::string v1 = backup->addVersion("v1", {{"Data/docs/a", "a"}, {"Data/docs/b", "b"}});
    std::latch started(1), release(1);
    RestoreRecorder::instance().hook = [&](int code, int percent) {
        if (code == QNBKUP_RESTORE_PROGRESS && percent == 0) {
            started.count_down();
            release.wait();
        }
    };
    ASSERT_EQ(restore(v1, "Data/docs"), 0);
    started.wait();
    EXPECT_EQ(restore(v1, "Data/docs"), -1);
    EXPECT_EQ(QNBkup_RestoreStop(), 0);
    release.count_down();
    EXPECT_EQ(RestoreRecorder::instance().waitForEnd(), QNBKUP_RESTORE_STOPPED);
    const std::vector<int> codes = RestoreRecorder::instance().codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), QNBKUP_RESTORE_BUSY), 1);
    const std::vector<std::string> files = RestoreRecorder::instance().files();
    auto busy = std::find(codes.begin(), codes.end(), QNBKUP_RESTORE_BUSY) - codes.begin();
    EXPECT_EQ(files[size_t(busy)], "(null)");
    EXPECT_FALSE(exists(target + "/a"));
}

// A stop that comes as a restore ends must not reach the copy block being freed (ASan run).
TEST_F(RestoreTest, StopRacingTheEndOfARestoreIsSafe)
{
    const std::string v1 = backup->addVersion("v1", {{"Data/docs/a", "a"}, {"Data/docs/b", "b"}});
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done.load())
            QNBkup_RestoreStop();
    });
    for (int i = 0; i < 200; ++i) {
        RestoreRecorder::instance().reset();
        const int code = restoreAndWait(v1, "Data/docs");
        EXPECT_TRUE(code == QNBKUP_RESTORE_DONE || code == QNBKUP_RESTORE_STOPPED) << code;
    }
    done = true;
    stopper.join();
}

TEST_F(RestoreTest, LostBackupWaitsOnceThenEnds)
{
    const std::string v1 = backup->addVersion("v1", {{"Data/docs/a", "a"}, {"Data/docs/b", "b"}});
    FakeClock clock;
    FakeClock::Scope scope(clock);
    const int64_t before = clock.monotonicMs();
    // The backup disk goes away after the first file.
    const std::string moved = volumes + "/Backup-away";
    RestoreRecorder::instance().hook = [&](int code, int percent) {
        if (code == QNBKUP_RESTORE_PROGRESS && percent > 0 && !exists(moved))
            ::rename((volumes + "/Backup").c_str(), moved.c_str());
    };
    const struct timespec old[2] = {{1400000000, 0}, {1400000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), old, 0), 0);
    EXPECT_EQ(restoreAndWait(v1, "Data/docs"), QNBKUP_RESTORE_LOST);
    // Not even the target's time: its staging folder came and went unseen.
    EXPECT_EQ(modTime(target), 1400000000);
    const int64_t waited = clock.monotonicMs() - before;
    EXPECT_GE(waited, 15000);
    EXPECT_LT(waited, 30000);
    // A restore that could not finish changes nothing: the file restored first is not there,
    // nor the staging folder it went into.
    EXPECT_FALSE(exists(target + "/a"));
    EXPECT_TRUE(entriesOf(target).empty());
}

// A link (or a file) of the version where the target has a folder never takes the folder away:
// that entry fails and the folder stays, with all it holds. A package is restored into a folder
// of the same name without removing what only the target has.
TEST_F(RestoreTest, ARestoreNeverTakesAwayAFolderOfTheTarget)
{
    const std::string docs = "Data/docs";
    const std::string v1 = backup->addVersion(
        "v1", {{docs + "/link", "", '?', 1600000000, false},
               {docs + "/App.app", "", '?', 1600000000, false},
               {docs + "/plain.txt", "plain"}});
    // Stored whole: the link as a link, the package as a folder.
    const std::string stored = backup->versionFolder("v1") + "/" + docs;
    ASSERT_EQ(::symlink("plain.txt", (stored + "/link").c_str()), 0);
    writeFile(stored + "/App.app/Contents/run", "from the version");
    writeFile(target + "/link/mine/notes.txt", "my notes");
    writeFile(target + "/App.app/Contents/only-here", "mine too");
    writeFile(target + "/App.app/Contents/run", "old");

    EXPECT_EQ(restoreAndWait(v1, docs), QNBKUP_RESTORE_PARTIAL);
    EXPECT_EQ(RestoreRecorder::instance().lastSeconds(), 1);
    EXPECT_EQ(readFile(target + "/link/mine/notes.txt"), "my notes");
    EXPECT_EQ(readFile(target + "/App.app/Contents/only-here"), "mine too");
    EXPECT_EQ(readFile(target + "/App.app/Contents/run"), "from the version");
    EXPECT_EQ(readFile(target + "/plain.txt"), "plain");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(target))
        left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"App.app", "link", "plain.txt"}));
}

// Every path the chosen version lists must come from the copy that version recorded: a copy of
// another size or time (the right one went with a vanished version, or a list lost lines) fails
// that path, never restoring other content as done.
TEST_F(RestoreTest, EveryPathComesFromTheCopyItsVersionRecorded)
{
    const std::string docs = "Data/docs";
    backup->addVersion("v1", {{docs + "/a", "a1"}, {docs + "/b", "b1"}, {docs + "/c", "c1"},
                              {docs + "/d", "d1", '+', 1500000000}});
    const std::string v2 = backup->addVersion("v2", {{docs + "/a", "", '-'}, {docs + "/b", "", '-'},
                                                     {docs + "/c", "c2"}});
    // d's line in v2 names a copy of another time (one whose version is gone).
    backup->appendTransactionLine("v2", "2*1500000999*" + std::to_string(docs.size() + 3) + "*-" +
                                            docs + "/d");
    // Made before check files: v1's list lost a's line and nothing says so.
    const std::string tx = backup->versionFolder("v1") + "/" + OS_TRANSACTION_FILE;
    std::string lines = readFile(tx);
    const size_t at = lines.find("+" + docs + "/a\n");
    ASSERT_NE(at, std::string::npos);
    const size_t start = lines.rfind('\n', at) == std::string::npos ? 0 : lines.rfind('\n', at) + 1;
    lines.erase(start, at + docs.size() + 4 - start);
    writeFile(tx, lines);
    ::unlink((backup->versionFolder("v1") + "/" + OS_TRANSACTION_CHECK_FILE).c_str());

    EXPECT_EQ(restoreAndWait(v2, docs), QNBKUP_RESTORE_PARTIAL);
    EXPECT_EQ(RestoreRecorder::instance().lastSeconds(), 2);
    EXPECT_FALSE(exists(target + "/a"));
    EXPECT_EQ(readFile(target + "/b"), "b1");
    EXPECT_EQ(readFile(target + "/c"), "c2");
    EXPECT_FALSE(exists(target + "/d"));   // never d1
}

// Older lists are read only while paths are left to find: one that is damaged does not matter
// once the newer versions hold every copy.
TEST_F(RestoreTest, ADamagedOlderListMattersOnlyForWhatItMustGive)
{
    const std::string docs = "Data/docs";
    backup->addVersion("v1", {{docs + "/a", "a1"}, {docs + "/b", "b1"}});
    const std::string v2 = backup->addVersion("v2", {{docs + "/a", "a2"}, {docs + "/b", "b2"}});
    const std::string v3 = backup->addVersion("v3", {{docs + "/a", "", '-'}, {docs + "/b", "b3"}});
    writeFile(backup->versionFolder("v1") + "/" + OS_TRANSACTION_FILE, "damaged");
    EXPECT_EQ(restoreAndWait(v3, docs), QNBKUP_RESTORE_DONE);
    EXPECT_EQ(readFile(target + "/a"), "a2");
    EXPECT_EQ(readFile(target + "/b"), "b3");
    // A path only the damaged list could give fails, and only that one.
    RestoreRecorder::instance().reset();
    const std::string other = root + "/other";
    makeFolders(other);
    target = other;
    const std::string v4 =
        backup->addVersion("v4", {{docs + "/a", "", '-'}, {docs + "/b", "", '-'},
                                  {docs + "/e", "e4"}});
    backup->appendTransactionLine("v4", "2*1600000000*" + std::to_string(docs.size() + 3) + "*-" +
                                            docs + "/z");
    EXPECT_EQ(restoreAndWait(v4, docs), QNBKUP_RESTORE_PARTIAL);
    EXPECT_EQ(RestoreRecorder::instance().lastSeconds(), 1);
    EXPECT_EQ(readFile(target + "/a"), "a2");
    EXPECT_EQ(readFile(target + "/b"), "b3");
    EXPECT_EQ(readFile(target + "/e"), "e4");
}

// The version's folders come back with their mode and time, empty ones too, each set once its
// contents are in; a folder of the list that is a link in the target is not followed.
TEST_F(RestoreTest, FoldersComeBackWithTheirModeAndTime)
{
    const std::string docs = "Data/docs";
    const std::string v1 = backup->addVersion("v1", {{docs + "/locked/inside", "x"}});
    const std::string folders = backup->versionFolder("v1") + "/" + OS_FOLDER_LIST_FILE;
    const std::vector<OSFolderRecord> records = {
        {docs, 0755, geteuid(), getegid(), {1300000000, 0}},
        {docs + "/locked", 0500, geteuid(), getegid(), {1300000100, 0}},
        {docs + "/empty", 0710, geteuid(), getegid(), {1300000200, 0}},
        {docs + "/empty/deeper", 0700, geteuid(), getegid(), {1300000300, 0}},
        {docs + "/elsewhere", 0700, geteuid(), getegid(), {1300000400, 0}},
    };
    ASSERT_EQ(OS_WriteFolderList(folders.c_str(), records), 0);
    const std::string outside = root + "/outside";
    makeFolders(outside);
    ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (target + "/elsewhere").c_str()), 0);

    EXPECT_EQ(restoreAndWait(v1, docs), QNBKUP_RESTORE_PARTIAL);
    EXPECT_EQ(RestoreRecorder::instance().lastSeconds(), 1);
    struct stat st;
    for (const auto& [rel, mode, when] : {std::tuple{"/locked", 0500, 1300000100},
                                          std::tuple{"/empty", 0710, 1300000200},
                                          std::tuple{"/empty/deeper", 0700, 1300000300}}) {
        SCOPED_TRACE(rel);
        ASSERT_EQ(::lstat((target + rel).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, mode_t(mode));
        EXPECT_EQ(st.st_mtime, when);
    }
    EXPECT_EQ(readFile(target + "/locked/inside"), "x");
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);   // the link was not followed
    ASSERT_EQ(::chmod((target + "/locked").c_str(), 0700), 0);   // let the fixture clean up
}

TEST_F(RestoreTest, EntriesLeavingTheTargetAreRefused)
{
    // Mode 1: a backup set on another disk, whose transaction file is outside input.
    const std::string disk = volumes + "/Stick";
    BackupFixture other(disk, "00-11-22-33-44-55");
    ASSERT_EQ(OS_ChangeMainXMLPath((other.macFolder() + "/").c_str()), 0);
    ASSERT_EQ(OS_InitDB(), 0);
    const std::string v1 = other.addVersion("v1", {{"Data/docs/ok.txt", "fine"}});
    ASSERT_EQ(OS_ResetMainXMLPath(), 0);
    for (const std::string path : {"Data/docs/../../escape1", "Data/docs//escape2",
                                   "Data/docs/./x/../../escape3"}) {
        writeFile(other.versionFolder("v1") + "/" + path, "evil");
        other.appendTransactionLine("v1", "4*1600000000*" + std::to_string(path.size() + 1) +
                                              "*+" + path);
    }
    // The version list names the set by the destination it was made on, not this disk.
    const std::string decoded = client::percentDecode(v1);
    const std::string recorded = "smb://hub/Share" + decoded.substr(decoded.find("/Local Backup"));
    EXPECT_EQ(restoreAndWait(recorded, "Data/docs", 1, disk.c_str()), QNBKUP_RESTORE_PARTIAL);
    EXPECT_EQ(readFile(target + "/ok.txt"), "fine");
    for (const char* name : {"escape1", "escape2", "escape3"}) {
        EXPECT_FALSE(exists(root + "/" + name)) << name;
        EXPECT_FALSE(exists(target + "/" + name)) << name;
    }
    EXPECT_EQ(std::string(aDBXMLFilePath_g), catalogue);
}

} // namespace

namespace {

// Many files: the restore copies with helpers beside its thread. Every file comes back from the
// copy its version recorded, a stored copy that is missing is one failure among them (named,
// never another version's content), and a stop in the middle leaves the target as it was.
TEST_F(RestoreTest, ManyFilesAreRestoredWithHelpersAndAStopChangesNothing)
{
    const std::string docs = "Root/Users/joe/docs";
    std::vector<StoredFile> first, second;
    for (int i = 0; i < 900; ++i) {
        const std::string path = docs + "/d" + std::to_string(i % 30) + "/f" + std::to_string(i);
        first.push_back({path, "v1 of " + std::to_string(i), '+', time_t(1500000000 + i)});
        if (i % 7 == 0)
            second.push_back({path, "v2 of " + std::to_string(i), '+', time_t(1500001000 + i)});
        else
            second.push_back({path, "", '-'});
    }
    backup->addVersion("v1", first);
    const std::string v2 = backup->addVersion("v2", second);
    // One stored copy went missing.
    ASSERT_EQ(::unlink((backup->versionFolder("v1") + "/" + docs + "/d1/f1").c_str()), 0);

    EXPECT_EQ(restoreAndWait(v2, docs), QNBKUP_RESTORE_PARTIAL);
    EXPECT_EQ(RestoreRecorder::instance().lastSeconds(), 1);
    // The one item is named, with where it was to go and why.
    char* failures = nullptr;
    ASSERT_EQ(QNBkup_GetRestoreFailures(&failures), 0);
    const std::string listed = failures ? failures : "";
    QNBkup_FreeMemory(failures);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1) << listed;
    EXPECT_NE(listed.find("it was to go to " + target + "/d1/f1"), std::string::npos) << listed;
    EXPECT_NE(listed.find("No such file or directory"), std::string::npos) << listed;
    for (int i = 0; i < 900; ++i) {
        const std::string file = target + "/d" + std::to_string(i % 30) + "/f" + std::to_string(i);
        if (i == 1) {
            EXPECT_FALSE(exists(file));
            continue;
        }
        ASSERT_EQ(readFile(file), (i % 7 == 0 ? "v2 of " : "v1 of ") + std::to_string(i)) << i;
        EXPECT_EQ(modTime(file), (i % 7 == 0 ? 1500001000 : 1500000000) + i) << i;
    }
    EXPECT_EQ(entriesOf(target).size(), 30u);   // no staging folder left

    // Stopped as soon as it has begun: what came back so far is in place, whole, and no staging
    // folder is left.
    const std::string again = root + "/again";
    makeFolders(again);
    target = again;
    RestoreRecorder::instance().reset();
    RestoreRecorder::instance().hook = [](int code, int percent) {
        if (code == QNBKUP_RESTORE_PROGRESS && percent > 0)
            QNBkup_RestoreStop();
    };
    EXPECT_EQ(restoreAndWait(v2, docs), QNBKUP_RESTORE_STOPPED);
    for (const std::string& name : entriesOf(again))
        EXPECT_EQ(name.rfind(".restore-", 0), std::string::npos) << name;
    for (int i = 0; i < 900; ++i) {
        const std::string file = again + "/d" + std::to_string(i % 30) + "/f" + std::to_string(i);
        if (exists(file)) {
            EXPECT_EQ(readFile(file), (i % 7 == 0 ? "v2 of " : "v1 of ") + std::to_string(i)) << i;
        }
    }
}

} // namespace

namespace {

std::string firstLineOf(const std::string& path)
{
    const std::string text = readFile(path);
    return text.substr(0, text.find('\n'));
}

// Field 22 of a process's stat line: its start time.
std::string startTimeOf(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::string rest = stat.substr(stat.rfind(')') + 2);
    for (int field = 3; field < 22; ++field)
        rest = rest.substr(rest.find(' ') + 1);
    return rest.substr(0, rest.find(' '));
}

std::string ownerText(const std::string& boot, long long pid, const std::string& start)
{
    return "ZrLocalBackup restore staging folder\nboot " + boot + "\npid " + std::to_string(pid) +
           "\nstart " + start + "\n";
}

} // namespace

// The staging folder a cut restore left goes with the next restore into the same folder; a
// user's folder of that name, and the staging folder of a restore that still runs, stay.
TEST_F(RestoreTest, StagingFoldersOfCutRestoresGoWithTheNextRestore)
{
    const std::string v1 = backup->addVersion("v1", {{"Data/docs/a", "a"}});
    const std::string boot = firstLineOf("/proc/sys/kernel/random/boot_id");
    ASSERT_FALSE(boot.empty());
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const pid_t parent = ::getppid();
    struct Case {
        const char* name;
        std::string owner;      // the owner file's text; empty: none
        bool removed;
    };
    const Case cases[] = {
        {".restore-dead01", ownerText(boot, gone, "1"), true},
        {".restore-boot02", ownerText("another-boot", parent, startTimeOf(parent)), true},
        {".restore-mine03", "", false},
        {".restore-live04", ownerText(boot, parent, startTimeOf(parent)), false},
        {".restore-fake05", "a note of the user's\nboot x\npid 1\nstart 1\n", false},
        {".restore-reuse6", ownerText(boot, parent, "1"), true},   // the number went to another
        {".restore-long007", ownerText(boot, gone, "1"), false},   // not a name the library makes
    };
    for (const Case& c : cases) {
        writeFile(target + "/" + c.name + "/items/Data/kept.txt", "inside");
        if (!c.owner.empty())
            writeFile(target + "/" + c.name + "/owner", c.owner);
    }
    // Another user's leftover is that user's to remove.
    const bool asRoot = canActAsOtherUsers();
    if (asRoot) {
        writeFile(target + "/.restore-other9/owner", ownerText(boot, gone, "1"));
        ASSERT_EQ(::chown((target + "/.restore-other9").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown((target + "/.restore-other9/owner").c_str(), 65534, 65534), 0);
    }
    // A link of that name to a leftover elsewhere is not followed.
    writeFile(root + "/elsewhere/.restore-link08/owner", ownerText(boot, gone, "1"));
    ASSERT_EQ(::symlink((root + "/elsewhere/.restore-link08").c_str(),
                        (target + "/.restore-link08").c_str()), 0);

    ASSERT_EQ(restoreAndWait(v1, "Data/docs"), QNBKUP_RESTORE_DONE);
    EXPECT_EQ(readFile(target + "/a"), "a");
    for (const Case& c : cases)
        EXPECT_EQ(exists(target + "/" + c.name), !c.removed) << c.name;
    EXPECT_TRUE(exists(root + "/elsewhere/.restore-link08/owner"));
    // Nothing of this restore's own is left.
    size_t staging = 0;
    for (const auto& e : std::filesystem::directory_iterator(target))
        staging += e.path().filename().string().rfind(".restore-", 0) == 0;
    EXPECT_EQ(staging, asRoot ? 6u : 5u);   // mine03, live04, fake05, long007, the link, other9
}

namespace {

// Every code a restore can end with has the library's own words, each cause its own.
TEST(RestoreTextTest, EveryRestoreCodeHasItsOwnWords)
{
    const int codes[] = {QNBKUP_RESTORE_DONE, QNBKUP_RESTORE_LOST, QNBKUP_RESTORE_DISK_FULL,
                         QNBKUP_RESTORE_STOPPED, QNBKUP_RESTORE_PARTIAL, QNBKUP_RESTORE_PROGRESS,
                         QNBKUP_RESTORE_BAD_TARGET, QNBKUP_RESTORE_BUSY, QNBKUP_RESTORE_NO_LIST,
                         QNBKUP_RESTORE_REFUSED, QNBKUP_RESTORE_TARGET_DENIED,
                         QNBKUP_RESTORE_TARGET_READ_ONLY, QNBKUP_RESTORE_TARGET_TOO_LONG,
                         QNBKUP_RESTORE_BACKUP_DENIED};
    std::set<std::string> seen;
    for (int code : codes) {
        const char* words = QNBkup_GetRestoreResultText(code);
        ASSERT_NE(words, nullptr) << code;
        EXPECT_TRUE(seen.insert(words).second) << code << ": " << words;
    }
    EXPECT_EQ(QNBkup_GetRestoreResultText(5), nullptr);
}

} // namespace
