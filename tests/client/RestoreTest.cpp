// The restore engine over versions built in the daemon's layout. Restores here skip the daemon's
// lock (the lock policy is a connection test).
#include "ClientTestUtil.h"

#include "FakeClock.h"

#include <atomic>
#include <latch>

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
        {"target too long", v1, "Data/docs", "/" + std::string(1100, 'a'), QNBKUP_RESTORE_BAD_TARGET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RestoreRecorder::instance().reset();
        ASSERT_EQ(QNBkup_RestoreFromVersion(nullptr, 1, c.version.c_str(), c.source.c_str(),
                                            c.target.c_str(), &RestoreRecorder::callback, 0),
                  0);
        EXPECT_EQ(RestoreRecorder::instance().waitForEnd(), c.code);
        const std::vector<int> codes = RestoreRecorder::instance().codes();
        if (c.code == QNBKUP_RESTORE_BAD_TARGET) {
            EXPECT_EQ(codes, std::vector<int>{QNBKUP_RESTORE_BAD_TARGET}); // no 121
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
    EXPECT_EQ(restoreAndWait(v1, "Data/docs"), QNBKUP_RESTORE_LOST);
    const int64_t waited = clock.monotonicMs() - before;
    EXPECT_GE(waited, 15000);
    EXPECT_LT(waited, 30000);
    EXPECT_TRUE(exists(target + "/a"));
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
