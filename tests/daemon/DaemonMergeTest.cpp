// Discard and merge over a destination built in the test's temporary root, run on the test's
// thread under a fake clock. The strongest check is what a restore of each version would give
// before and after.
#include "BM_Backup.h"
#include "TimeZoneScope.h"
#include "BM_FoldJournal.h"
#include "BM_Merge.h"
#include "CM_Globals.h"
#include "CM_Main.h"
#include "DaemonTestUtil.h"
#include "FakeClock.h"
#include "OSAL.h"
#include "OS_CatalogueIO.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* MAC = "00-1B-63-84-45-E6";
// Every item lives under this prefix, both inside a version folder and in its transaction file. It
// ends in a slash and has no leading one, so names and folders can be joined to it directly, and
// restore strips it by length.
constexpr const char* VOLUME = "Macintosh HD/Users/me/";

// One line of a version's transaction file. '+' and '?' items have a copy stored in that version's
// folder. A '-' item is listed without a copy, so its content comes from an older version, and a
// file the user deleted is simply not listed at all.
struct Item {
    char mark;          // '+', '-', '?' or '='
    std::string name;   // below VOLUME
    std::string content;
};

using View = std::map<std::string, std::string>;

// Fixture shared by the tests. They build a set with addVersion, take a restore of the versions
// that matter, run a merge, a discard or a recovery, and then compare the version list, the
// folders and the restores. Comparing restores catches a '-' entry whose copy was lost when the
// version holding it was folded away.
class DaemonMergeTest : public TempRootTest
{
public:
    std::string dest;
    std::string macFolder;
    // Noon on 17 July 2008, so 16 July is yesterday and 15 July is a past day whose versions may
    // be merged.
    FakeClock clock{localTime(2008, 7, 17, 12)};
    // Declared after clock because members are built in order and destroyed in reverse: the scope
    // refers to the clock and has to end first.
    FakeClock::Scope scope{clock};

    void SetUp() override
    {
        // tzset makes the C library read the new TZ, so the localtime_r calls in record and
        // addVersion break times down in UTC, without daylight saving shifts.
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_TRUE(prepareCatalogue(true, -1));
        dest = (tempRoot.path() + "/dest").toStdString();
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dest)));
        char url[OS_PATH_SIZE];
        ASSERT_EQ(OS_GetURLFromPath(dest.c_str(), url), 0);
        ASSERT_EQ(OS_SetDestinationPath(url), 0);
        ASSERT_EQ(OS_SetMacAddressToDB(MAC), 0);
        ASSERT_EQ(CM_CheckMessage(109, 0, -1), 0);
        CM_SetMacAddress(MAC);
        // The static initialiser runs once per process while SetUp runs for each test, so the
        // mutex is created a single time. The result is kept, and a failed creation therefore
        // fails every test, not just the first.
        static bool lockMade = OS_CreateMutex(&stMerging_g) == 0;
        ASSERT_TRUE(lockMade);
        // Only the path is formed here; the folder appears when addVersion makes the first version
        // below it.
        macFolder = dest + "/Local Backup/" + MAC;
        // These globals outlive a test, so each is put back here. The value 1 in iCMInitMerge_g
        // makes BM_MergeBackup a start-up merge; a test of the end-of-day merge stores 0 itself.
        BM_RemoveBackupFlag_g.store(0);
        iNotEnoughSpaceAfterDiscard_g.store(0);
        iSet_DiscardOldBackup_Status_g.store(0);
        iCMInitMerge_g.store(1);
        mearge_completed_g.store(0);
    }
    void TearDown() override
    {
        unsetenv("TZ");
        tzset();
    }

    std::string folderOf(const std::string& name) { return macFolder + "/" + name; }

    // The returned record does not own its URL: pcURL points into urlBuf, which must hold
    // OS_PATH_SIZE characters and stay alive as long as the record is used.
    static sGetVerDetails record(const std::string& name, time_t at, char* urlBuf,
                                 const std::string& folder)
    {
        sGetVerDetails v{};
        std::snprintf(v.aVersionName, sizeof v.aVersionName, "%s", name.c_str());
        struct tm t {};
        localtime_r(&at, &t);
        // struct tm counts months from 0 and years from 1900, with Sunday as weekday 0. For 15
        // July 2008 tm holds 15, 6, 108 and 2, and the record gets {15, 7, 2008, 2}.
        v.stDate = {t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_wday};
        v.stTime = {t.tm_hour, t.tm_min, t.tm_sec, 0};
        OS_GetURLFromPath(folder.c_str(), urlBuf);
        v.pcURL = urlBuf;
        // Set for a run that never completed as well, so in these tests the list a record is put
        // in tells the two kinds apart, not this field.
        v.iCompleted = 1;
        std::snprintf(v.aComputerName, sizeof v.aComputerName, "mac");
        return v;
    }

    // Writes a version folder with its stored copies and transaction file; lists it in the
    // version list (or, for a run that never completed, the discard list).
    void addVersion(const std::string& name, time_t at, const std::vector<Item>& items,
                    bool completed = true)
    {
        const std::string folder = folderOf(name);
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
        // Sized once and never grown, because the entries are chained by pointers into this vector
        // and a reallocation would leave them dangling.
        std::vector<TransactionEntry> entries(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            const std::string rel = std::string(VOLUME) + items[i].name;
            // Only these two marks get a file on disk. For a '-' item nothing is written, which
            // forces a restore to look in an older version.
            if (items[i].mark == '+' || items[i].mark == '?') {
                ASSERT_TRUE(writeTestFile(QString::fromStdString(folder + "/" + rel),
                                          QByteArray::fromStdString(items[i].content)));
            }
            TransactionEntry& e = entries[i];
            std::memset(&e, 0, sizeof e);
            // Mark and path share one string, so '+' with the name "a" becomes "+Macintosh
            // HD/Users/me/a".
            std::snprintf(e.aMarkAndPath, sizeof e.aMarkAndPath, "%c%s", items[i].mark,
                          rel.c_str());
            // The size follows from the content, so a '-' item given as "" is listed with size 0.
            e.llSize = static_cast<int64_t>(items[i].content.size());
            struct tm t {};
            localtime_r(&at, &t);
            e.stDate = {t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_wday};
            e.stTime = {t.tm_hour, t.tm_min, t.tm_sec, 0};
            // Links each entry to the next and ends the chain with null: three items give 0 to 1,
            // 1 to 2, and 2 to null.
            e.pNext = i + 1 < items.size() ? &entries[i + 1] : nullptr;
        }
        const std::string tx = folder + "/" + OS_TRANSACTION_FILE;
        // An empty version passes a null head, since an empty vector has no element 0 to point at.
        // The running backup's in-progress record is made this way.
        ASSERT_EQ(OS_WriteTranFileForMergeDiscard(tx.c_str(), entries.empty() ? nullptr
                                                                              : &entries[0]),
                  0);
        char url[OS_PATH_SIZE];
        sGetVerDetails v = record(name, at, url, folder);
        if (completed) {
            // The list holds as many records as the status file counts (a run's end counts
            // its version when it writes the status).
            int count = 0;
            // The count is read before the record is added and written back one higher afterwards:
            // with two versions listed it reads 2 and writes 3. A version in the discard list is
            // not counted.
            ASSERT_EQ(Read_AllBkup_DestPath_LastBkupStatus(nullptr, nullptr, nullptr, &count,
                                                           nullptr, nullptr, nullptr,
                                                           STATUS_VERSION_COUNT),
                      0);
            ASSERT_EQ(OS_SetVersionList(&v), 0);
            ASSERT_EQ(Write_AllBkup_DestPath_LastBkupStatus(0, nullptr, nullptr, count + 1, 0, -1,
                                                            nullptr, STATUS_VERSION_COUNT),
                      0);
        } else {
            ASSERT_EQ(OS_SetDiscardVersionList(&v), 0);
        }
    }

    // The names are copied into strings before the list is freed. A failed read gives an empty
    // result, the same as an empty list.
    std::vector<std::string> discardNames()
    {
        sGetVerDetails* list = nullptr;
        int count = 0;
        std::vector<std::string> names;
        if (OS_GetDiscardVersionList(nullptr, 0, &list, &count) == 0)
            for (int i = 0; i < count; ++i)
                names.emplace_back(list[i].aVersionName);
        OS_FreeMemory(list);
        return names;
    }

    // Cuts VOLUME off each path, so "Macintosh HD/Users/me/docs/d" becomes "docs/d" and results
    // can be compared with the item names. It relies on every restored path starting with that
    // prefix.
    View restore(const std::string& name)
    {
        View view;
        for (const auto& [path, content] : restoreVersion(macFolder, name))
            view[path.substr(std::strlen(VOLUME))] = content;
        return view;
    }

    // Checks one direction only: merged may hold more, because a fold keeps files that the newest
    // version no longer listed. The assertion on the iterator leaves this helper before a path
    // that was not found could be dereferenced.
    static void expectContains(const View& merged, const View& original)
    {
        for (const auto& [path, content] : original) {
            auto it = merged.find(path);
            ASSERT_NE(it, merged.end()) << path;
            EXPECT_EQ(it->second, content) << path;
        }
    }
};

} // namespace

TEST_F(DaemonMergeTest, VersionsOfOnePastDayBecomeOneDailyVersion)
{
    // The oldest version stores everything in full, and later '-' entries reach back to it. It
    // keeps its name and folder through the merge although its day is long past.
    addVersion("07_10_2008_09_00", localTime(2008, 7, 10, 9),
               {{'+', "a", "a1"}, {'+', "b", "b1"}, {'+', "c", "c1"}, {'+', "k", "k1"}});
    addVersion("07_15_2008_09_00", localTime(2008, 7, 15, 9),
               {{'-', "a", ""}, {'+', "b", "b2"}, {'-', "c", ""}, {'+', "d", "d2"},
                {'-', "k", ""}});
    // "d" deleted by the user before noon.
    addVersion("07_15_2008_12_00", localTime(2008, 7, 15, 12),
               {{'-', "a", ""}, {'-', "b", ""}, {'+', "c", "c3"}, {'+', "e", "e3"},
                {'-', "k", ""}});
    addVersion("07_15_2008_18_00", localTime(2008, 7, 15, 18),
               {{'-', "a", ""}, {'+', "b", "b4"}, {'-', "c", ""}, {'-', "e", ""},
                {'+', "k", "k4"}});
    // Yesterday: kept even though older than a day.
    addVersion("07_16_2008_09_00", localTime(2008, 7, 16, 9),
               {{'-', "a", ""}, {'-', "b", ""}, {'+', "c", "c5"}, {'-', "e", ""},
                {'-', "k", ""}});
    const View full = restore("07_10_2008_09_00");
    // This restore draws on several folders: a1 from 10 July, c3 and e3 from the noon version, b4
    // and k4 from its own. The fold has to bring c3 and e3 along before the noon folder goes.
    const View lastOfDay = restore("07_15_2008_18_00");
    // Yesterday's version lists b, e and k as '-', and their copies lie in versions about to be
    // folded, so it shows whether later versions still find them.
    const View yesterday = restore("07_16_2008_09_00");
    EXPECT_EQ(lastOfDay.at("e"), "e3");

    EXPECT_EQ(BM_MergeBackup(), 0);

    // The day's three versions become one, named by date, week number and D. The week numbers in
    // these tests fit ISO weeks, which start on Monday: 14 to 20 July 2008 is week 29.
    EXPECT_EQ(versionNames(), (std::vector<std::string>{"07_10_2008_09_00", "07_15_2008_29_D",
                                                        "07_16_2008_09_00"}));
    for (const char* gone : {"07_15_2008_09_00", "07_15_2008_12_00", "07_15_2008_18_00"})
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(folderOf(gone)))) << gone;
    EXPECT_EQ(restore("07_10_2008_09_00"), full);
    EXPECT_EQ(restore("07_16_2008_09_00"), yesterday);
    const View merged = restore("07_15_2008_29_D");
    expectContains(merged, lastOfDay);
    // The file deleted during the day is still in the day's version.
    EXPECT_EQ(merged.at("d"), "d2");
    // A start-up merge neither restarts the daemon nor records a merge time.
    EXPECT_EQ(mearge_completed_g.load(), 0);
    // Starts at 0 so that the -1 expected below must come from the call, which reports it when no
    // merge time has been recorded.
    time_t last = 0;
    ASSERT_EQ(OS_GetLastMergeTime(&last), 0);
    EXPECT_EQ(last, -1);
    // The catalogue travels with the backups.
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(macFolder + "/" + OS_VERSION_LIST_FILE)));
}

TEST_F(DaemonMergeTest, DailyVersionsOfOldWeeksBecomeWeeklyVersions)
{
    clock.setWallSeconds(localTime(2008, 8, 10, 12));   // week 32
    addVersion("07_01_2007_09_00", localTime(2007, 7, 1, 9), {{'+', "a", "a0"}, {'+', "b", "b0"}});
    // The only daily version in its week, so there is nothing to fold: it is just renamed from D
    // to W and must restore exactly as before.
    addVersion("07_16_2007_29_D", localTime(2007, 7, 16, 9), {{'+', "a", "a1"}, {'-', "b", ""}});
    // Week 29 again, a year later: never folded with the one above.
    addVersion("07_15_2008_29_D", localTime(2008, 7, 15, 9), {{'-', "a", ""}, {'+', "b", "b2"}});
    // The newer of two daily versions in week 29 of 2008. The weekly version takes its date, and
    // its '-' entry for b needs b2 carried over from 15 July.
    addVersion("07_17_2008_29_D", localTime(2008, 7, 17, 9),
               {{'+', "a", "a3"}, {'-', "b", ""}, {'+', "c", "c3"}});
    // Week 31, the one just before the clock's week 32, is still too recent and stays daily. Its a
    // is the a3 stored on 17 July, so it also depends on the weekly version created below it.
    addVersion("08_01_2008_31_D", localTime(2008, 8, 1, 9), {{'-', "a", ""}, {'+', "b", "b4"}});
    const View v2007 = restore("07_16_2007_29_D");
    const View week29 = restore("07_17_2008_29_D");
    const View recent = restore("08_01_2008_31_D");
    iCMInitMerge_g.store(0);   // the end-of-day merge

    EXPECT_EQ(BM_MergeBackup(), 0);

    EXPECT_EQ(versionNames(),
              (std::vector<std::string>{"07_01_2007_09_00", "07_16_2007_29_W", "07_17_2008_29_W",
                                        "08_01_2008_31_D"}));
    EXPECT_EQ(restore("07_16_2007_29_W"), v2007);
    expectContains(restore("07_17_2008_29_W"), week29);
    EXPECT_EQ(restore("08_01_2008_31_D"), recent);
    EXPECT_EQ(mearge_completed_g.load(), 1);
    time_t last = 0;
    ASSERT_EQ(OS_GetLastMergeTime(&last), 0);
    // The time recorded is the fake clock's, so the comparison can be exact.
    EXPECT_EQ(last, clock.wallSeconds());
}

TEST_F(DaemonMergeTest, TwoVersionsAreNeverDiscardedOrMerged)
{
    // Both days are well past, so age would allow a merge. What prevents it is that only the
    // oldest and the newest version exist.
    addVersion("07_01_2008_09_00", localTime(2008, 7, 1, 9), {{'+', "a", "a0"}});
    addVersion("07_02_2008_09_00", localTime(2008, 7, 2, 9), {{'+', "a", "a1"}});
    const auto before = versionNames();
    EXPECT_EQ(BM_MergeBackup(), 0);
    EXPECT_EQ(versionNames(), before);

    BM_RemoveBackupFlag_g.store(1);
    // The argument is the folder of the backup now running. With nothing that may be given up, the
    // call returns -1 and raises the not-enough-space flag instead of touching either version.
    EXPECT_EQ(DiscardOldBackup(folderOf("07_17_2008_12_00").c_str()), -1);
    EXPECT_EQ(iNotEnoughSpaceAfterDiscard_g.load(), 1);
    EXPECT_EQ(versionNames(), before);
    EXPECT_EQ(restore("07_02_2008_09_00").at("a"), "a1");
}

TEST_F(DaemonMergeTest, DiscardCleansFailedRunsThenFoldsTheSecondVersion)
{
    addVersion("07_01_2008_09_00", localTime(2008, 7, 1, 9), {{'+', "a", "a0"}, {'+', "b", "b0"}});
    addVersion("07_02_2008_09_00", localTime(2008, 7, 2, 9), {{'+', "a", "a1"}, {'-', "b", ""}});
    addVersion("07_03_2008_09_00", localTime(2008, 7, 3, 9), {{'-', "a", ""}, {'+', "b", "b2"}});
    addVersion("07_03_2008_10_00", localTime(2008, 7, 3, 10), {{'+', "x", "broken"}}, false);
    // A record of a completed version wrongly left in the discard list: never deleted.
    char url[OS_PATH_SIZE];
    // url must outlive stale, whose pcURL points into it. The name matches a version that is also
    // in the version list, and that is what has to protect its folder.
    sGetVerDetails stale = record("07_02_2008_09_00", localTime(2008, 7, 2, 9), url,
                                  folderOf("07_02_2008_09_00"));
    ASSERT_EQ(OS_SetDiscardVersionList(&stale), 0);
    // The running backup's own in-progress record.
    addVersion("07_17_2008_12_00", localTime(2008, 7, 17, 12), {}, false);
    // Here a is a1, stored only in the second version, and b is b2. The later fold must move a1
    // into the third folder for this view to survive.
    const View third = restore("07_03_2008_09_00");

    // The first call gives up only the failed run at 10:00 and stops there. The completed version
    // and the running backup keep both their folders and their discard records.
    EXPECT_EQ(DiscardOldBackup(folderOf("07_17_2008_12_00").c_str()), 0);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(folderOf("07_03_2008_10_00"))));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(folderOf("07_02_2008_09_00"))));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(folderOf("07_17_2008_12_00"))));
    EXPECT_EQ(discardNames(),
              (std::vector<std::string>{"07_02_2008_09_00", "07_17_2008_12_00"}));

    // With no failed run left to delete, the second call folds 2 July into 3 July. The oldest
    // version is passed over and stays the base of the set.
    EXPECT_EQ(DiscardOldBackup(folderOf("07_17_2008_12_00").c_str()), 0);
    EXPECT_EQ(versionNames(),
              (std::vector<std::string>{"07_01_2008_09_00", "07_03_2008_09_00"}));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(folderOf("07_02_2008_09_00"))));
    EXPECT_EQ(restore("07_03_2008_09_00"), third);
}

TEST_F(DaemonMergeTest, FailedFoldLosesNothing)
{
    // Each case breaks the fold at a different point. The fixture is passed in as an argument
    // because the lambdas capture nothing.
    struct Case {
        const char* what;
        std::function<void(DaemonMergeTest&)> spoil;
    } cases[] = {
        {"new transaction file cannot be written",
         [](DaemonMergeTest&) { catalogue::testInjectWriteFailures(1); }},
        {"the older version's record cannot leave the list",
         // B's new list is three commits (check, list, check); the record removal is next.
         [](DaemonMergeTest&) { catalogue::testInjectWriteFailures(1, ENOSPC, 3); }},
        {"a stored copy has vanished",
         [](DaemonMergeTest& t) {
             // c is stored only in the second version and the third does not list it, yet a fold
             // would carry it over, so its absence has to stop the fold.
             QFile::remove(QString::fromStdString(t.folderOf("07_02_2008_09_00") + "/" + VOLUME
                                                  + "c"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once per test, not per case, so each case starts by clearing the destination
        // and the lists. addVersion creates the folders again.
        QDir(QString::fromStdString(dest)).removeRecursively();
        ASSERT_TRUE(prepareCatalogue(true, -1));
        // A 1 at an index takes that record off, and the first argument 0 selects the version
        // list. Sixteen ones cover more than the three versions a case adds. The temporary vector
        // lives until the call returns, so data() stays valid.
        ASSERT_EQ(OS_RemoveAllNodeFromDiscard(0, std::vector<int>(16, 1).data()), 0);
        addVersion("07_01_2008_09_00", localTime(2008, 7, 1, 9), {{'+', "a", "a0"}, {'+', "b", "b0"}});
        addVersion("07_02_2008_09_00", localTime(2008, 7, 2, 9),
                   {{'+', "a", "a1"}, {'-', "b", ""}, {'+', "c", "c1"}});
        addVersion("07_03_2008_09_00", localTime(2008, 7, 3, 9), {{'-', "a", ""}, {'+', "b", "b2"}});
        const std::string txB = folderOf("07_03_2008_09_00") + "/" + OS_TRANSACTION_FILE;
        const QByteArray before = readTestFile(QString::fromStdString(txB));
        const View second = restore("07_02_2008_09_00");
        // Has to come after the set-up: adding versions writes the catalogue too and would use up
        // the injected failure.
        c.spoil(*this);

        BM_RemoveBackupFlag_g.store(1);
        EXPECT_EQ(DiscardOldBackup(folderOf("07_17_2008_12_00").c_str()), -1);
        EXPECT_EQ(iSet_DiscardOldBackup_Status_g.load(), 1);
        // Cleared by hand, otherwise the next case would find the 1 left by this one.
        iSet_DiscardOldBackup_Status_g.store(0);
        EXPECT_EQ(versionNames().size(), 3u);
        // Byte equality shows that the newer version's transaction file was either never replaced
        // or put back exactly, not merely left readable.
        EXPECT_EQ(readTestFile(QString::fromStdString(txB)), before);
        // Everything still restores as before (the vanished copy aside).
        View now = restore("07_02_2008_09_00");
        View expected = second;
        // The case is recognised by the word "vanished" in its description, so rewording that text
        // changes what is expected. A listed file whose copy is gone restores as empty content.
        if (std::string(c.what).find("vanished") != std::string::npos)
            expected["c"] = "";
        EXPECT_EQ(now, expected);
    }
}

TEST_F(DaemonMergeTest, FoldNeverFollowsALinkOutOfTheBackup)
{
    const std::string outside = tempRoot.path().toStdString() + "/outside";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(outside)));
    addVersion("07_01_2008_09_00", localTime(2008, 7, 1, 9), {{'+', "a", "a0"}});
    addVersion("07_02_2008_09_00", localTime(2008, 7, 2, 9),
               {{'+', "a", "a1"}, {'+', "docs/d", "d1"}});
    // In the newer version the folder became a link leading out of the backup.
    addVersion("07_03_2008_09_00", localTime(2008, 7, 3, 9), {{'-', "a", ""}, {'?', "docs", "x"}});
    const std::string link = folderOf("07_03_2008_09_00") + "/" + VOLUME + "docs";
    // addVersion stored docs as a plain file. It is swapped for the link afterwards, so the
    // transaction file still lists docs while the disk holds a link to the outside.
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    const View second = restore("07_02_2008_09_00");

    BM_RemoveBackupFlag_g.store(1);
    // Folding would move docs/d into the newer version's docs, and through the link d1 would land
    // outside. The fold must fail with the outside folder empty, the older copy in place and the
    // link untouched.
    EXPECT_EQ(DiscardOldBackup(folderOf("07_17_2008_12_00").c_str()), -1);
    iSet_DiscardOldBackup_Status_g.store(0);
    EXPECT_TRUE(QDir(QString::fromStdString(outside)).isEmpty());
    EXPECT_EQ(versionNames().size(), 3u);
    EXPECT_EQ(restore("07_02_2008_09_00"), second);
    EXPECT_TRUE(QFileInfo(QString::fromStdString(link)).isSymLink());
}

// Every entry below folder, links shown as links and never followed.
static std::map<std::string, std::string> treeOf(const std::string& folder)
{
    std::map<std::string, std::string> tree;
    const QString base = QString::fromStdString(folder);
    // Hidden brings in dot files, and without the FollowSymlinks flag the iterator does not
    // descend into linked folders.
    QDirIterator it(base, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const std::string rel = info.filePath().mid(base.size()).toStdString();
        // Tested before isDir, which follows links and would report a link to a folder as a
        // folder. Recording the target makes a link that was pointed elsewhere show up as a
        // difference.
        if (info.isSymLink())
            tree[rel] = "link " + info.symLinkTarget().toStdString();
        else if (info.isDir())
            tree[rel] = "folder";
        else {
            QFile f(info.filePath());
            tree[rel] = f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : "unreadable";
        }
    }
    return tree;
}

// A link planted at the set's place or a version's, or a folder on the way that others may
// change, and the merge leaves everything as it is, there and wherever the link leads.
TEST_F(DaemonMergeTest, MergeRefusesAPlaceARunWouldRefuse)
{
    addVersion("07_10_2008_09_00", localTime(2008, 7, 10, 9), {{'+', "a", "a1"}});
    addVersion("07_15_2008_09_00", localTime(2008, 7, 15, 9), {{'+', "a", "a2"}, {'+', "b", "b2"}});
    addVersion("07_15_2008_12_00", localTime(2008, 7, 15, 12), {{'-', "a", ""}, {'+', "c", "c3"}});
    addVersion("07_16_2008_09_00", localTime(2008, 7, 16, 9), {{'+', "a", "a4"}});
    const std::vector<std::string> names = versionNames();
    // The catalogue's copy a merge leaves in a set it may write to is there already.
    ASSERT_EQ(OS_CopyXML((macFolder + "/").c_str()), 0);
    const std::string outside = tempRoot.path().toStdString() + "/outside";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(outside)));
    const std::string localBackup = dest + "/Local Backup";
    // Moves folder to the outside and leaves a link to it in its place; and back.
    auto plant = [&](const std::string& folder) {
        // The hash turns a full path into one flat name, different for each folder moved here, and
        // unplant computes the same name again to find it.
        const std::string away = outside + "/" + std::to_string(std::hash<std::string>{}(folder));
        // The rename comes first because a link cannot be created while the folder still holds the
        // name. Both places are below the temporary root, which lets a plain rename do the move.
        return ::rename(folder.c_str(), away.c_str()) == 0 && ::symlink(away.c_str(), folder.c_str()) == 0;
    };
    auto unplant = [&](const std::string& folder) {
        const std::string away = outside + "/" + std::to_string(std::hash<std::string>{}(folder));
        // unlink removes the link itself and not what it leads to, which frees the name for the
        // real folder to return.
        return ::unlink(folder.c_str()) == 0 && ::rename(away.c_str(), folder.c_str()) == 0;
    };
    const struct {
        const char* what;
        std::function<bool()> set, undo;
    } cases[] = {
        {"a link at the set's place", [&] { return plant(macFolder); }, [&] { return unplant(macFolder); }},
        {"a link at a version's place", [&] { return plant(folderOf("07_15_2008_12_00")); },
         [&] { return unplant(folderOf("07_15_2008_12_00")); }},
        {"a folder on the way others may change",
         [&] { return ::chmod(localBackup.c_str(), 0777) == 0; },
         [&] { return ::chmod(localBackup.c_str(), 0755) == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.set());
        // Taken after the case is set up, so the planted link or changed folder is part of the
        // expected state and only the merge's own changes would show.
        const auto destBefore = treeOf(dest);
        const auto outsideBefore = treeOf(outside);
        iCMInitMerge_g.store(1);
        EXPECT_EQ(BM_MergeBackup(), -1);
        EXPECT_EQ(treeOf(dest), destBefore);
        EXPECT_EQ(treeOf(outside), outsideBefore);
        EXPECT_EQ(versionNames(), names);
        ASSERT_TRUE(c.undo());
    }

    // A cut fold's note behind a planted set link is not acted on either.
    ASSERT_EQ(BM_WriteFoldJournal(macFolder, {BM_FoldJournal::Fold, "07_15_2008_09_00", "07_15_2008_12_00"}),
              0);
    ASSERT_TRUE(plant(macFolder));
    const auto outsideBefore = treeOf(outside);
    EXPECT_EQ(BM_RecoverSet(macFolder.c_str()), -1);
    EXPECT_EQ(treeOf(outside), outsideBefore);
    EXPECT_EQ(versionNames(), names);
    ASSERT_TRUE(unplant(macFolder));

    // Where a run may write, the same merge goes ahead, note first.
    iCMInitMerge_g.store(1);
    // The note's fold of 09:00 into 12:00 is completed first. That leaves one version for 15 July,
    // which then becomes 07_15_2008_29_D with c3 of its own and b2 kept from the folded one.
    EXPECT_EQ(BM_MergeBackup(), 0);
    EXPECT_EQ(versionNames(),
              (std::vector<std::string>{"07_10_2008_09_00", "07_15_2008_29_D", "07_16_2008_09_00"}));
    EXPECT_EQ(restore("07_15_2008_29_D").at("c"), "c3");
    EXPECT_EQ(restore("07_15_2008_29_D").at("b"), "b2");
}

TEST_F(DaemonMergeTest, FailedRenameIsReportedAndThePassGoesOn)
{
    addVersion("07_01_2008_09_00", localTime(2008, 7, 1, 9), {{'+', "a", "a0"}});
    addVersion("07_10_2008_09_00", localTime(2008, 7, 10, 9), {{'+', "a", "a1"}});
    addVersion("07_12_2008_09_00", localTime(2008, 7, 12, 9), {{'+', "a", "a2"}});
    addVersion("07_16_2008_09_00", localTime(2008, 7, 16, 9), {{'-', "a", ""}});
    // Something already holds the first day's merged name.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folderOf("07_10_2008_28_D"))));

    // The result is the error code of the failed rename, not -1, although the version after it was
    // renamed.
    EXPECT_EQ(BM_MergeBackup(), EEXIST);
    EXPECT_EQ(versionNames(), (std::vector<std::string>{"07_01_2008_09_00", "07_10_2008_09_00",
                                                        "07_12_2008_28_D", "07_16_2008_09_00"}));
    EXPECT_EQ(restore("07_10_2008_09_00").at("a"), "a1");
    // a is '-' here, so a2 must be found in the 12 July version under its new folder name.
    EXPECT_EQ(restore("07_16_2008_09_00").at("a"), "a2");
}

// The note a fold leaves in the set folder lets the next start finish a fold cut anywhere; a note
// that names anything but two folders of the set is refused and touches nothing.
TEST_F(DaemonMergeTest, CutFoldIsFinishedFromItsNote)
{
    addVersion("07_01_2008_09_00", localTime(2008, 7, 1, 9), {{'+', "a", "a0"}, {'+', "b", "b0"}});
    addVersion("07_02_2008_09_00", localTime(2008, 7, 2, 9),
               {{'+', "a", "a1"}, {'+', "b", "b1"}, {'+', "c", "c1"}});
    addVersion("07_03_2008_09_00", localTime(2008, 7, 3, 9),
               {{'-', "a", ""}, {'-', "b", ""}, {'+', "d", "d2"}});
    const View third = restore("07_03_2008_09_00");
    ASSERT_EQ(third.at("a"), "a1");

    // Cut after one move: a1 is in the third version's folder, no list says so.
    const std::string a = folderOf("07_02_2008_09_00") + "/" + VOLUME;
    const std::string b = folderOf("07_03_2008_09_00") + "/" + VOLUME;
    // The note goes down before any copy moves, as in a real fold. Without it nothing would tell
    // the next start that a1 is in a folder whose own list still marks a as '-'.
    ASSERT_EQ(BM_WriteFoldJournal(macFolder, {BM_FoldJournal::Fold, "07_02_2008_09_00",
                                              "07_03_2008_09_00"}),
              0);
    ASSERT_EQ(::rename((a + "a").c_str(), (b + "a").c_str()), 0);

    // Completes what is left: b1 and c1 follow a1 into the third folder, the second version leaves
    // the list and the disk, and the note is removed last of all that is checked here.
    EXPECT_EQ(BM_FinishCutFold(macFolder.c_str()), 0);
    EXPECT_EQ(versionNames(), (std::vector<std::string>{"07_01_2008_09_00", "07_03_2008_09_00"}));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(folderOf("07_02_2008_09_00"))));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(macFolder + "/" + BM_FOLD_JOURNAL_FILE)));
    View merged = third;
    merged["c"] = "c1";   // the fold keeps a copy the newer version no longer listed
    EXPECT_EQ(restore("07_03_2008_09_00"), merged);

    // A merged version's rename cut before the list followed it.
    ASSERT_EQ(BM_WriteFoldJournal(macFolder, {BM_FoldJournal::Rename, "07_03_2008_09_00",
                                              "07_03_2008_27_D"}),
              0);
    // Only the folder has its new name now; the version list still holds the old one, and
    // finishing the cut rename means bringing the list into line.
    ASSERT_EQ(::rename(folderOf("07_03_2008_09_00").c_str(), folderOf("07_03_2008_27_D").c_str()),
              0);
    EXPECT_EQ(BM_FinishCutFold(macFolder.c_str()), 0);
    EXPECT_EQ(versionNames(), (std::vector<std::string>{"07_01_2008_09_00", "07_03_2008_27_D"}));
    EXPECT_EQ(restore("07_03_2008_27_D"), merged);

    // Notes that would reach outside the set are refused and stay.
    const std::string note = macFolder + "/" + BM_FOLD_JOURNAL_FILE;
    // A note is a verb and two folder names, one per line. These try a path upwards, a slash
    // inside a name, an absolute path, and a note with its second name left out.
    for (const char* bad : {"fold\n../..\n07_03_2008_27_D\n", "fold\n07_01_2008_09_00\na/b\n",
                            "rename\n07_03_2008_27_D\n/tmp\n", "fold\nx\n"}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(writeTestFile(QString::fromStdString(note), bad));
        EXPECT_EQ(BM_FinishCutFold(macFolder.c_str()), -1);
        EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(note)));
        EXPECT_EQ(versionNames(), (std::vector<std::string>{"07_01_2008_09_00", "07_03_2008_27_D"}));
        // No fold starts while the note is there.
        sGetVerDetails* list = nullptr;
        int count = 0;
        ASSERT_EQ(OS_GetVersionList(nullptr, 0, &list, &count), 0);
        ASSERT_EQ(count, 2);
        EXPECT_NE(BM_FoldVersion(list[0], list[1]), 0);
        // Each record's pOptions is an allocation of its own, so these are released before the
        // array that holds the pointers.
        for (int i = 0; i < count; ++i)
            OS_FreeMemory(list[i].pOptions);
        OS_FreeMemory(list);
    }
    EXPECT_EQ(restore("07_03_2008_27_D"), merged);
}

// A cut fold whose older version is no longer listed (a lost list, not the fold, took it off):
// the copies its own list still names go back to its folder, which stays.
TEST_F(DaemonMergeTest, CutFoldOfAnUnlistedVersionIsUndone)
{
    addVersion("07_01_2008_09_00", localTime(2008, 7, 1, 9), {{'+', "a", "a0"}});
    addVersion("07_02_2008_09_00", localTime(2008, 7, 2, 9), {{'+', "a", "a1"}, {'+', "c", "c1"}});
    addVersion("07_03_2008_09_00", localTime(2008, 7, 3, 9),
               {{'-', "a", ""}, {'-', "c", ""}, {'+', "d", "d2"}});
    const std::string a = folderOf("07_02_2008_09_00") + "/" + VOLUME;
    const std::string b = folderOf("07_03_2008_09_00") + "/" + VOLUME;
    ASSERT_EQ(BM_WriteFoldJournal(macFolder, {BM_FoldJournal::Fold, "07_02_2008_09_00",
                                              "07_03_2008_09_00"}),
              0);
    ASSERT_EQ(::rename((a + "a").c_str(), (b + "a").c_str()), 0);
    // Takes only the middle of the three records, 2 July, off the version list. Its folder and
    // transaction file stay on disk.
    ASSERT_EQ(OS_RemoveAllNodeFromDiscard(0, std::vector<int>{0, 1, 0}.data()), 0);

    // Finishing goes backwards here: the 2 July transaction file still names a with '+', so a1
    // returns from the 3 July folder. c1 had not moved and stays put, and the note is then
    // cleared.
    EXPECT_EQ(BM_FinishCutFold(macFolder.c_str()), 0);
    EXPECT_EQ(readTestFile(QString::fromStdString(a + "a")), "a1");
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(b + "a")));
    EXPECT_EQ(readTestFile(QString::fromStdString(a + "c")), "c1");
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(macFolder + "/" + BM_FOLD_JOURNAL_FILE)));
}
