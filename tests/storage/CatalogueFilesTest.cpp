// Options, schedule and status files of the catalogue, the default catalogue and its copy.
#include "CatalogueTestUtil.h"
#include "FakeClock.h"
#include "OS_CatalogueIO.h"
#include "OtherUsers.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

using namespace cattest;

namespace {

// The fixture holds helpers that build, read back and list catalogue data, so the tests can
// compare exact bytes as well as the values the getters return. Records the OS_ functions hand out
// belong to the test, which releases them with OS_FreeMemory, in places even after a call that
// failed.
class CatalogueFilesTest : public CatalogueTest
{
protected:
    // A record with the given exclusion paths in an owned type-4 list.
    sUserBackupOptions* optionsWith(const std::vector<std::string>& paths)
    {
        // The record, the list and each path come from OS_AllocMemoryByType, because the tests
        // release the whole record with one OS_FreeMemory call and never touch the list
        // themselves.
        auto* o = static_cast<sUserBackupOptions*>(
            OS_AllocMemoryByType(sizeof(sUserBackupOptions), MEM_TYPE_OPTIONS, 1));
        // Zeroing leaves every switch off and ppExclusionList null, so an empty path vector gives
        // a record without a list.
        std::memset(o, 0, sizeof *o);
        if (!paths.empty()) {
            // There is one slot more than there are paths, for the closing null pointer, but the
            // count handed over is that of the paths alone: three paths give four slots and the
            // count 3.
            auto** list = static_cast<char**>(OS_AllocMemoryByType(
                (paths.size() + 1) * sizeof(char*), MEM_TYPE_TEXT_LIST, int(paths.size())));
            for (size_t i = 0; i < paths.size(); ++i) {
                list[i] = static_cast<char*>(OS_AllocMemoryByType(OS_PATH_SIZE, 0, 1));
                // The copy is unbounded, so a test path must be shorter than OS_PATH_SIZE.
                std::strcpy(list[i], paths[i].c_str());
            }
            list[paths.size()] = nullptr;
            o->ppExclusionList = list;
        }
        return o;
    }

    // Walks the list up to its null pointer, so it also relies on the reader to close the list. A
    // null record or a null list gives an empty vector.
    static std::vector<std::string> paths(const sUserBackupOptions* o)
    {
        std::vector<std::string> out;
        for (int i = 0; o && o->ppExclusionList && o->ppExclusionList[i]; ++i)
            out.emplace_back(o->ppExclusionList[i]);
        return out;
    }

    // Returns the whole file with its line end, not just one line; the expected strings therefore
    // end in a line end.
    std::string statusLine() { return readFile(file(OS_LAST_STATUS_FILE)); }

    // Names in the catalogue folder that are neither catalogue files nor the lock file.
    std::vector<std::string> strayFiles()
    {
        std::vector<std::string> out;
        DIR* d = opendir(catalogue.c_str());
        // A folder that cannot be opened gives an empty result, the same as a folder without
        // strays.
        while (dirent* e = d ? readdir(d) : nullptr) {
            std::string n = e->d_name;
            // Any other name is reported, so a temporary file left behind by a rewrite shows up
            // here.
            if (n != "." && n != ".." && n != OS_LAST_STATUS_FILE && n != OS_SCHEDULE_FILE &&
                n != OS_BACKUP_OPTIONS_FILE && n != OS_VERSION_LIST_FILE &&
                n != OS_DISCARD_LIST_FILE && n != ".Catalogue.lock")
                out.push_back(n);
        }
        if (d)
            closedir(d);
        return out;
    }
};

TEST_F(CatalogueFilesTest, OptionsRoundTripWithPathsThatHoldSeparators)
{
    // The use switch is 0, yet all paths are written; a "*" or a line end inside a path reads
    // back because texts are read by their length.
    sUserBackupOptions* o =
        optionsWith({"/Users/a", "/Users/b*c", "/tmp/x\ny"});
    o->iDiscardOldVersions = 1;
    o->iExcludeSystemFiles = 1;
    o->iExcludeCaches = 1;
    o->iExcludeRecycleBin = 1;
    o->iSpare = 7;
    ASSERT_EQ(OS_SetCurrentBkupOptions(o), 0);
    // The first line ends with the number of paths, 3, and each path follows its own length.
    // "/tmp/x\ny" counts 8 because the line end inside it is one character. The leading 0 is the
    // use switch, and the 7 is iSpare.
    EXPECT_EQ(readFile(file(OS_BACKUP_OPTIONS_FILE)),
              "0*1*1*0*7*1*0*1*0*3\n8*/Users/a\n10*/Users/b*c\n8*/tmp/x\ny\n");

    sUserBackupOptions* back = nullptr;
    ASSERT_EQ(OS_GetCurrentBkupOptions(&back), 0);
    EXPECT_EQ(back->iDiscardOldVersions, 1);
    EXPECT_EQ(back->iExcludeApplications, 0);
    EXPECT_EQ(back->iExcludeSystemFiles, 1);
    EXPECT_EQ(back->iExcludeCaches, 1);
    EXPECT_EQ(back->iExcludeRecycleBin, 1);
    EXPECT_EQ(back->iSpare, 7);
    EXPECT_EQ(back->iUseExclusionList, 0);
    EXPECT_EQ(paths(back), (std::vector<std::string>{"/Users/a", "/Users/b*c", "/tmp/x\ny"}));
    OS_FreeMemory(back);
    OS_FreeMemory(o);
}

TEST_F(CatalogueFilesTest, OptionsReaderBoundsWhatTheFileClaims)
{
    // Each case is a whole options file, the expected return value and the paths that must come
    // back. In the third case the length 2 is valid and is obeyed, so "/short-cut" is read as
    // "/s".
    struct Case {
        const char* bytes;
        int result;
        std::vector<std::string> paths;
    } cases[] = {
        // More path lines than N: only N are kept.
        {"0*0*0*0*0*0*0*0*1*2\n2*/a\n2*/b\n2*/c\n", 0, {"/a", "/b"}},
        // A huge N allocates nothing up front; lines without a path field are passed over.
        {"0*0*0*0*0*0*0*0*1*2147483647\n2*/a\njunk\n2*/b\n", 0, {"/a", "/b"}},
        // Negative and oversized lengths fall back to the text up to the separator, cut to fit.
        {"0*0*0*0*0*0*0*0*1*3\n-5*/neg\n99999*/big\n2*/short-cut\n", 0,
         {"/neg", "/big", "/s"}},
        // A negative N is no list at all.
        {"1*1*1*1*1*1*1*1*1*-4\n2*/a\n", 0, {}},
        // An empty file fails with an all-zero record handed over.
        {"", -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        writeFile(file(OS_BACKUP_OPTIONS_FILE), c.bytes);
        sUserBackupOptions* o = nullptr;
        EXPECT_EQ(OS_GetCurrentBkupOptions(&o), c.result);
        // The record is expected even when the call fails, so it is checked before use and freed
        // in every case.
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(paths(o), c.paths);
        if (c.result != 0) {
            EXPECT_EQ(o->iDiscardOldVersions + o->iUseExclusionList + o->iSpare, 0);
        }
        OS_FreeMemory(o);
    }
    unlink(file(OS_BACKUP_OPTIONS_FILE).c_str());
    // The pointer starts as a non-null dummy, so the test proves that a missing file sets it to
    // null. An empty file, by contrast, hands over a zeroed record.
    sUserBackupOptions* o = reinterpret_cast<sUserBackupOptions*>(1);
    EXPECT_EQ(OS_GetCurrentBkupOptions(&o), -1);
    EXPECT_EQ(o, nullptr);
}

// The start is stored as one number made from date and time together, here 10:30 UTC on 1 March
// 2008, and is split again on reading.
TEST_F(CatalogueFilesTest, ScheduleStartsAndEndsAsCalendarTimes)
{
    SchedSettings s{};
    s.stStartDate = date(1, 3, 2008);
    s.stStartTime = timeOfDay(10, 30, 0);
    s.iType = 1;
    // A date whose parts are all -1 means no end; it is stored as -1 and comes back as -1 parts.
    s.stEndDate = sDateofBackup{-1, -1, -1, -1};
    ASSERT_EQ(OS_SetCurrentScheduleSettings(&s), 0);
    // The fields shown are the start, the type and the end, then two zeros. The weekday text is
    // empty because the record was zero-initialised, so the second line holds separators only.
    EXPECT_EQ(readFile(file(OS_SCHEDULE_FILE)), "1204367400*1*-1*0*0\n*******\n");

    SchedSettings* back = nullptr;
    ASSERT_EQ(OS_GetCurrentScheduleSettings(&back), 0);
    EXPECT_EQ(back->stStartDate.iDay, 1);
    EXPECT_EQ(back->stStartDate.iMonth, 3);
    EXPECT_EQ(back->stStartDate.iYear, 2008);
    // The weekday of the start date is not worked out on reading but comes back as -1, as does the
    // spare part of the time.
    EXPECT_EQ(back->stStartDate.iWeekDay, -1);
    EXPECT_EQ(back->stStartTime.iHour, 10);
    EXPECT_EQ(back->stStartTime.iMinute, 30);
    EXPECT_EQ(back->stStartTime.iSpare, -1);
    EXPECT_EQ(back->iType, 1);
    EXPECT_EQ(back->stEndDate.iDay, -1);
    EXPECT_EQ(back->stEndDate.iMonth, -1);
    EXPECT_EQ(back->stEndDate.iYear, -1);
    OS_FreeMemory(back);

    // An end date is stored with the time of day of the moment of writing; only its date is
    // read back.
    FakeClock clock(1700000000 + 3600 * 5);
    // The clock stands at 03:13:20 UTC on 15 November 2023, so that time of day goes into the
    // stored end. The checks below look at day, month and year only.
    FakeClock::Scope scope(clock);
    s.stEndDate = date(31, 12, 2037);
    ASSERT_EQ(OS_SetCurrentScheduleSettings(&s), 0);
    ASSERT_EQ(OS_GetCurrentScheduleSettings(&back), 0);
    EXPECT_EQ(back->stEndDate.iDay, 31);
    EXPECT_EQ(back->stEndDate.iMonth, 12);
    EXPECT_EQ(back->stEndDate.iYear, 2037);
    OS_FreeMemory(back);
}

TEST_F(CatalogueFilesTest, WeekdaysRoundTrip)
{
    // Each day is one digit followed by a separator, and a missing day leaves just its separator.
    // Fewer than seven digits thus always give seven separators, as "135" gives "1*3*5*****",
    // while a full set of seven digits has only the six between them.
    struct Case {
        const char* days;
        const char* line2;
    } cases[] = {
        {"0123456", "0*1*2*3*4*5*6\n"}, {"0000000", "0*0*0*0*0*0*0\n"},
        {"123456", "1*2*3*4*5*6**\n"},  {"135", "1*3*5*****\n"},
        {"15", "1*5******\n"},          {"", "*******\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        SchedSettings s{};
        s.stStartDate = date(1, 3, 2008);
        s.stStartTime = timeOfDay(10, 30, 0);
        s.iType = 2;
        s.stEndDate = sDateofBackup{-1, -1, -1, -1};
        std::strcpy(s.aWeekDays, c.days);
        ASSERT_EQ(OS_SetCurrentScheduleSettings(&s), 0);
        // Only the text after the first line end is compared, since the first line is the same for
        // all cases.
        std::string bytes = readFile(file(OS_SCHEDULE_FILE));
        EXPECT_EQ(bytes.substr(bytes.find('\n') + 1), c.line2);
        SchedSettings* back = nullptr;
        ASSERT_EQ(OS_GetCurrentScheduleSettings(&back), 0);
        EXPECT_STREQ(back->aWeekDays, c.days);
        OS_FreeMemory(back);
    }
    // Every weekly subset survives a write and a read.
    for (int mask = 0; mask < 128; ++mask) {
        // Start and end are all -1 here, so this loop also shows that a schedule without any times
        // can be written and read.
        SchedSettings s{};
        s.stStartDate = sDateofBackup{-1, -1, -1, -1};
        s.stStartTime = sTimeofBackup{-1, -1, -1, -1};
        s.stEndDate = s.stStartDate;
        std::string days;
        // Bit d of the mask stands for the digit d, in rising order: mask 42 has bits 1, 3 and 5
        // and gives "135", and mask 0 gives an empty text.
        for (int d = 0; d < 7; ++d)
            if (mask & (1 << d))
                days.push_back(char('0' + d));
        // With all seven days the copy needs eight bytes in aWeekDays, counting the closing null.
        std::strcpy(s.aWeekDays, days.c_str());
        ASSERT_EQ(OS_SetCurrentScheduleSettings(&s), 0);
        SchedSettings* back = nullptr;
        ASSERT_EQ(OS_GetCurrentScheduleSettings(&back), 0);
        EXPECT_EQ(std::string(back->aWeekDays), days);
        OS_FreeMemory(back);
    }
    // A file from the earlier writer, whose short weekday line had no line end, still reads.
    writeFile(file(OS_SCHEDULE_FILE), "1204367400*2*-1*0*0\n1*3*5*****");
    SchedSettings* back = nullptr;
    ASSERT_EQ(OS_GetCurrentScheduleSettings(&back), 0);
    EXPECT_STREQ(back->aWeekDays, "135");
    OS_FreeMemory(back);
}

TEST_F(CatalogueFilesTest, StoredTimesDoNotShiftAcrossDaylightSaving)
{
    // The zone must be set before the first write, because both the setter and the getter convert
    // through local time.
    tz.set("Europe/Berlin");
    // Written in winter, for a summer date: the summer offset applies, and the time reads back.
    FakeClock clock(1768478400); // 15 January 2026
    FakeClock::Scope scope(clock);
    SchedSettings s{};
    s.stStartDate = date(1, 7, 2026);
    s.stStartTime = timeOfDay(10, 30, 0);
    s.stEndDate = sDateofBackup{-1, -1, -1, -1};
    ASSERT_EQ(OS_SetCurrentScheduleSettings(&s), 0);
    // Berlin is two hours ahead of UTC in July, so 10:30 becomes 08:30 UTC. Using the January
    // offset of one hour would store 09:30 UTC, which reads back as 11:30.
    EXPECT_EQ(readFile(file(OS_SCHEDULE_FILE)).substr(0, 10), "1782894600"); // 08:30 UTC
    SchedSettings* back = nullptr;
    ASSERT_EQ(OS_GetCurrentScheduleSettings(&back), 0);
    EXPECT_EQ(back->stStartTime.iHour, 10);
    EXPECT_EQ(back->stStartTime.iMinute, 30);
    // Rewriting what was read keeps it, however often.
    for (int i = 0; i < 3; ++i) {
        // The record just read is written, freed and read anew, so an error of one hour per round
        // would add up to three. The -1 weekday that reading leaves in the record must not disturb
        // the writer.
        ASSERT_EQ(OS_SetCurrentScheduleSettings(back), 0);
        OS_FreeMemory(back);
        ASSERT_EQ(OS_GetCurrentScheduleSettings(&back), 0);
    }
    EXPECT_EQ(back->stStartTime.iHour, 10);
    OS_FreeMemory(back);
}

TEST_F(CatalogueFilesTest, ScheduleReaderFailures)
{
    SchedSettings* s = nullptr;
    // With no schedule file at all the reader fails and the pointer stays null, so there is
    // nothing to free.
    EXPECT_EQ(OS_GetCurrentScheduleSettings(&s), -1);
    EXPECT_EQ(s, nullptr);
    // A missing second line fails but hands the record over.
    writeFile(file(OS_SCHEDULE_FILE), "1204367400*1*-1*0*0\n");
    EXPECT_EQ(OS_GetCurrentScheduleSettings(&s), -1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->iType, 1);
    OS_FreeMemory(s);
    // Both functions must refuse a null argument with -1 instead of using it.
    EXPECT_EQ(OS_GetCurrentScheduleSettings(nullptr), -1);
    EXPECT_EQ(OS_SetCurrentScheduleSettings(nullptr), -1);
}

TEST_F(CatalogueFilesTest, DefaultCatalogue)
{
    ASSERT_EQ(OS_InitDB(), 0);
    // In order these are the switch, the destination's length and text, the last run, the last
    // scheduled run, the status, the last version URL's length and text, the version count, a
    // further number, the merge time, and the MAC's length and text. A text that is not set is a
    // "0" with the length 1, and a time that is not set is -1.
    EXPECT_EQ(statusLine(), "1*1*0*-1*-1*0*1*0*0*0*-1*1*0\n");
    // The default weekday line holds seven zeros, which is not the same as the row of bare
    // separators written for an empty weekday text.
    EXPECT_EQ(readFile(file(OS_SCHEDULE_FILE)), "-1*0*-1*0*0\n0*0*0*0*0*0*0\n");
    EXPECT_EQ(readFile(file(OS_BACKUP_OPTIONS_FILE)), "0*0*0*0*0*0*0*0*0*0\n");
    for (const char* name : {OS_LAST_STATUS_FILE, OS_SCHEDULE_FILE, OS_BACKUP_OPTIONS_FILE,
                             OS_VERSION_LIST_FILE, OS_DISCARD_LIST_FILE}) {
        struct stat st;
        ASSERT_EQ(stat(file(name).c_str(), &st), 0) << name;
        // The mask covers the special bits as well, so the mode must be exactly 0664: owner and
        // group may write, others only read.
        EXPECT_EQ(st.st_mode & 07777, 0664u) << name;
    }
    EXPECT_EQ(readFile(file(OS_VERSION_LIST_FILE)), "");

    int enabled = 0;
    EXPECT_EQ(OS_IsBackupEnabled(&enabled), 0);
    EXPECT_EQ(enabled, 1);
    char* dest = nullptr;
    EXPECT_EQ(OS_GetDestinationPath(&dest), 0);
    // A destination that was never set reads as the text "0", not as an empty string or null. The
    // MAC and the last version URL follow the same rule.
    EXPECT_STREQ(dest, "0");
    OS_FreeMemory(dest);
    time_t merge = 0;
    EXPECT_EQ(OS_GetLastMergeTime(&merge), 0);
    EXPECT_EQ(merge, -1);
    char* mac = nullptr;
    EXPECT_EQ(OS_GetMacAddressFromDB(&mac), 0);
    EXPECT_STREQ(mac, "0");
    OS_FreeMemory(mac);
    LastBkupStatus* status = nullptr;
    EXPECT_EQ(OS_GetLastBkupStatus(&status), 0);
    EXPECT_STREQ(status->pcLastVersionURL, "0");
    EXPECT_EQ(status->iStatus, 0);
    EXPECT_EQ(status->stLastBkupDate.iDay, -1);
    OS_FreeMemory(status);
    EXPECT_TRUE(strayFiles().empty());
}

TEST_F(CatalogueFilesTest, DefaultCatalogueKeepsWhatExists)
{
    // Only the options file went missing: the history, destination and counts stay.
    ASSERT_EQ(OS_InitDB(), 0);
    ASSERT_EQ(OS_SetDestinationPath("smb://hub/Backup"), 0);
    writeFile(file(OS_VERSION_LIST_FILE), "some record\n");
    unlink(file(OS_BACKUP_OPTIONS_FILE).c_str());
    // A status file that an earlier crash left empty counts as missing.
    writeFile(file(OS_DISCARD_LIST_FILE), "");

    ASSERT_EQ(OS_InitDB(), 0);
    EXPECT_EQ(readFile(file(OS_VERSION_LIST_FILE)), "some record\n");
    // Only the destination differs from the default line: its length is now 16, and its text
    // stands between separators as before.
    EXPECT_EQ(statusLine(), "1*16*smb://hub/Backup*-1*-1*0*1*0*0*0*-1*1*0\n");
    EXPECT_EQ(readFile(file(OS_BACKUP_OPTIONS_FILE)), "0*0*0*0*0*0*0*0*0*0\n");

    // When the status file itself is empty it is created anew with the default line, so the
    // destination set above is gone afterwards.
    writeFile(file(OS_LAST_STATUS_FILE), "");
    ASSERT_EQ(OS_InitDB(), 0);
    EXPECT_EQ(statusLine(), "1*1*0*-1*-1*0*1*0*0*0*-1*1*0\n");
}

// The setters all rewrite the same single line, so comparing it whole shows both the changed field
// and that its neighbours were carried over.
TEST_F(CatalogueFilesTest, StatusSettersChangeOnlyTheirFields)
{
    ASSERT_EQ(OS_InitDB(), 0);
    const std::string url40 = "smb://hub/Backup/Local Backup/0123456789";
    // The length is part of the expected bytes below, so the literal is checked before it is used.
    ASSERT_EQ(url40.size(), 40u);
    ASSERT_EQ(OS_SetDestinationPath(url40.c_str()), 0);
    EXPECT_EQ(statusLine(), "1*40*" + url40 + "*-1*-1*0*1*0*0*0*-1*1*0\n");

    ASSERT_EQ(OS_SetDestinationPath(""), 0);
    // An empty destination is written as "0" with the length 0, while a destination never set has
    // the length 1. The getter goes by the length and can tell the two apart.
    EXPECT_EQ(statusLine(), "1*0*0*-1*-1*0*1*0*0*0*-1*1*0\n");
    char* dest = nullptr;
    ASSERT_EQ(OS_GetDestinationPath(&dest), 0);
    EXPECT_STREQ(dest, "");
    OS_FreeMemory(dest);

    ASSERT_EQ(OS_SetBackupEnabled(0), 0);
    ASSERT_EQ(OS_SetLastMergeTime(1204367400), 0);
    ASSERT_EQ(OS_SetMacAddressToDB("00-1A-2B-3C-4D-5E"), 0);
    // Three setters ran since the last comparison, so each must have kept what the one before it
    // wrote. The MAC has 17 characters.
    EXPECT_EQ(statusLine(), "0*0*0*-1*-1*0*1*0*0*0*1204367400*17*00-1A-2B-3C-4D-5E\n");
    char* mac = nullptr;
    ASSERT_EQ(OS_GetMacAddressFromDB(&mac), 0);
    EXPECT_STREQ(mac, "00-1A-2B-3C-4D-5E");
    OS_FreeMemory(mac);
}

TEST_F(CatalogueFilesTest, LastStatusCountsCompletedVersions)
{
    // The added column says whether the run counts as a completed version: codes 125 and 1 do if
    // there is a URL, code 2 does not, and neither does code 1 without a URL. The expected count
    // thus runs 1, 2, 2, 2.
    struct Case {
        int code;
        const char* url;
        int added;
    } cases[] = {{125, "smb://hub/B/Local Backup/M/v", 1},
                 {1, "smb://hub/B/Local Backup/M/v", 1},
                 {2, "smb://hub/B/Local Backup/M/v", 0},
                 {1, nullptr, 0}};
    ASSERT_EQ(OS_InitDB(), 0);
    int expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        LastBkupStatus rec{};
        rec.stLastBkupDate = date(1, 3, 2008);
        rec.stLastBkupTime = timeOfDay(10, 30, 0);
        rec.stLastSchedDate = sDateofBackup{-1, -1, -1, -1};
        rec.stLastSchedTime = sTimeofBackup{-1, -1, -1, -1};
        rec.pcLastVersionURL = const_cast<char*>(c.url);
        rec.iStatus = c.code;
        ASSERT_EQ(OS_SetLastBkupStatus(&rec), 0);
        expected += c.added;
        int versions = -1;
        // The mask asks for the version count alone, so the other output pointers can be null.
        ASSERT_EQ(Read_AllBkup_DestPath_LastBkupStatus(nullptr, nullptr, nullptr, &versions,
                                                       nullptr, nullptr, nullptr,
                                                       STATUS_VERSION_COUNT),
                  0);
        EXPECT_EQ(versions, expected);

        LastBkupStatus* back = nullptr;
        ASSERT_EQ(OS_GetLastBkupStatus(&back), 0);
        EXPECT_EQ(back->iStatus, c.code);
        // A null URL reads back as "0" even though its stored length is 0. The destination behaves
        // differently, since the same bytes there give an empty string.
        EXPECT_STREQ(back->pcLastVersionURL, c.url ? c.url : "0");
        EXPECT_EQ(back->stLastBkupDate.iDay, 1);
        EXPECT_EQ(back->stLastBkupTime.iHour, 10);
        EXPECT_EQ(back->stLastSchedDate.iDay, -1);
        OS_FreeMemory(back);
    }
    // A null URL is written as "0" with the length 0.
    EXPECT_NE(statusLine().find("*1204367400*-1*1*0*0*"), std::string::npos) << statusLine();
}

TEST_F(CatalogueFilesTest, StatusReaderTakesTheLastLineAndAnyLength)
{
    // The two lines differ in switch, destination and version count, so the values below can only
    // come from the second. Its destination "a*b" holds a separator and is read whole because its
    // length says 3.
    writeFile(file(OS_LAST_STATUS_FILE), "1*1*0*-1*-1*0*1*0*4*0*-1*1*0\n"
                                         "0*3*a*b*-1*-1*7*1*0*9*2*-1*1*0\n");
    int enabled = -1, versions = -1;
    char* dest = nullptr;
    ASSERT_EQ(OS_IsBackupEnabled(&enabled), 0);
    EXPECT_EQ(enabled, 0);
    ASSERT_EQ(OS_GetDestinationPath(&dest), 0);
    EXPECT_STREQ(dest, "a*b");
    OS_FreeMemory(dest);
    ASSERT_EQ(Read_AllBkup_DestPath_LastBkupStatus(nullptr, nullptr, nullptr, &versions, nullptr,
                                                   nullptr, nullptr, STATUS_VERSION_COUNT),
              0);
    EXPECT_EQ(versions, 9);

    // Two URLs of 1024 characters and the MAC make a line longer than 2047 characters.
    ASSERT_EQ(OS_InitDB(), 0);
    // The prefix has 10 characters, which with 1014 more makes 1024. Stored as destination and as
    // last version URL, the text alone takes 2048 characters.
    const std::string longURL = "smb://hub/" + std::string(1014, 'x');
    ASSERT_EQ(OS_SetDestinationPath(longURL.c_str()), 0);
    LastBkupStatus rec{};
    rec.stLastBkupDate = rec.stLastSchedDate = sDateofBackup{-1, -1, -1, -1};
    rec.stLastBkupTime = rec.stLastSchedTime = sTimeofBackup{-1, -1, -1, -1};
    rec.pcLastVersionURL = const_cast<char*>(longURL.c_str());
    rec.iStatus = 1;
    ASSERT_EQ(OS_SetLastBkupStatus(&rec), 0);
    ASSERT_EQ(OS_SetMacAddressToDB("00-1A-2B-3C-4D-5E"), 0);
    EXPECT_GT(statusLine().size(), 2047u);
    ASSERT_EQ(OS_GetDestinationPath(&dest), 0);
    EXPECT_EQ(std::string(dest), longURL);
    OS_FreeMemory(dest);
    char* mac = nullptr;
    ASSERT_EQ(OS_GetMacAddressFromDB(&mac), 0);
    // The MAC stands at the very end of the line, so it is the first thing a reader with too short
    // a buffer would lose.
    EXPECT_STREQ(mac, "00-1A-2B-3C-4D-5E");
    OS_FreeMemory(mac);
}

TEST_F(CatalogueFilesTest, SettersNeedTheFileAndNeverLeaveItHalfWritten)
{
    // The catalogue has not been created yet; a setter must fail then and must not create a status
    // file holding its one field.
    EXPECT_EQ(OS_SetBackupEnabled(0), -1);
    EXPECT_FALSE(exists(file(OS_LAST_STATUS_FILE)));
    int enabled = 7;
    EXPECT_EQ(OS_IsBackupEnabled(&enabled), -1);
    // On failure the output keeps its earlier value, so a caller cannot take an unread switch for
    // a real one.
    EXPECT_EQ(enabled, 7);
    LastBkupStatus* status = nullptr;
    EXPECT_EQ(OS_GetLastBkupStatus(&status), -1);
    // Without a status file this getter still hands over a record, with status -1 and a null URL,
    // and the caller has to free it.
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->iStatus, -1);
    EXPECT_EQ(status->pcLastVersionURL, nullptr);
    OS_FreeMemory(status);

    // A full disk in the middle of a rewrite leaves every file as it was, and no litter.
    ASSERT_EQ(OS_InitDB(), 0);
    ASSERT_EQ(OS_SetDestinationPath("smb://hub/Backup"), 0);
    const std::string before = statusLine();
    const std::string optionsBefore = readFile(file(OS_BACKUP_OPTIONS_FILE));
    // Two failures are set up, one for each of the two writes below, so the last call of the test
    // finds none left.
    catalogue::testInjectWriteFailures(2);
    EXPECT_EQ(OS_SetBackupEnabled(0), -1);
    // The cause must still be in errno when the setter returns, so tidying up after the failed
    // write must not overwrite it.
    EXPECT_EQ(errno, ENOSPC);
    sUserBackupOptions options{};
    options.iDiscardOldVersions = 1;
    EXPECT_EQ(OS_SetCurrentBkupOptions(&options), -1);
    EXPECT_EQ(statusLine(), before);
    EXPECT_EQ(readFile(file(OS_BACKUP_OPTIONS_FILE)), optionsBefore);
    EXPECT_TRUE(strayFiles().empty());
    // The same call now succeeds, which shows that the failed rewrites left nothing behind that
    // blocks later ones.
    EXPECT_EQ(OS_SetBackupEnabled(0), 0);
}

// The child counts the merge time up while the parent changes the switch and the MAC in the same
// line. If one process wrote back a line it had read before the other's update, a count would be
// lost and the final sum would be too small.
TEST_F(CatalogueFilesTest, WritersInTwoProcessesLoseNoUpdate)
{
    ASSERT_EQ(OS_InitDB(), 0);
    constexpr int kRounds = 60;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < kRounds; ++i) {
            // The read and the write form one step, as the daemon's own updates do.
            catalogue::Lock lock;
            time_t t = -1;
            // The getter and the setter run while this process already holds the lock, so taking
            // it again inside them must not block.
            if (OS_GetLastMergeTime(&t) != 0 || OS_SetLastMergeTime(t + 1) != 0)
                _exit(1);
        }
        // The child leaves with _exit so that it does not run the exit handlers and buffered
        // output it inherited from the test program.
        _exit(0);
    }
    for (int i = 0; i < kRounds; ++i) {
        // Each setter is one read-modify-write under the shared lock.
        ASSERT_EQ(OS_SetBackupEnabled(i % 2), 0);
        ASSERT_EQ(OS_SetMacAddressToDB(i % 2 ? "AA" : "BB"), 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    time_t merge = 0;
    ASSERT_EQ(OS_GetLastMergeTime(&merge), 0);
    // Sixty rounds starting at -1 end at 59.
    EXPECT_EQ(merge, kRounds - 1); // from -1, one added per round
    int enabled = -1;
    ASSERT_EQ(OS_IsBackupEnabled(&enabled), 0);
    // The last round has i = 59, so the switch ends as 1.
    EXPECT_EQ(enabled, (kRounds - 1) % 2);
}

// One version list record as the daemon writes it (no volumes, options all 0).
std::string listRecord(const std::string& name, const std::string& url)
{
    // Name and URL each follow their length, so the name "new" starts the record as "3*new*". The
    // time is the 1204367400 used elsewhere, "Studio" follows its length 6, and the second line is
    // a default options line.
    return std::to_string(name.size()) + "*" + name + "*" + std::to_string(url.size()) + "*" +
           url + "*1*1204367400*6*Studio*0\n0*0*0*0*0*0*0*0*0*0\n";
}

TEST_F(CatalogueFilesTest, CatalogueCopyReplacesAndReportsEveryFile)
{
    ASSERT_EQ(OS_InitDB(), 0);
    const std::string set = volumes + "/Disk/Local Backup/00-1A-2B-3C-4D-5E";
    const std::string setURL = "file://localhost" + set;
    writeFile(file(OS_VERSION_LIST_FILE), listRecord("new", setURL + "/new"));
    // The version count is set to 1 to agree with the single record just written to the list.
    ASSERT_EQ(Write_AllBkup_DestPath_LastBkupStatus(0, nullptr, nullptr, 1, 0, -1, nullptr,
                                                    STATUS_VERSION_COUNT),
              0);
    ASSERT_EQ(system(("mkdir -p '" + set + "'").c_str()), 0);
    // Longer, but naming versions whose folders are not there.
    writeFile(set + "/" + OS_VERSION_LIST_FILE,
              listRecord("a", setURL + "/a") + listRecord("b", setURL + "/b"));

    ASSERT_EQ(OS_CopyXML(set.c_str()), 0);
    // The copy must match byte for byte in all five files, so the longer list that lay in the set
    // folder has to be replaced, not kept or merged.
    for (const char* name : {OS_LAST_STATUS_FILE, OS_BACKUP_OPTIONS_FILE, OS_SCHEDULE_FILE,
                             OS_VERSION_LIST_FILE, OS_DISCARD_LIST_FILE})
        EXPECT_EQ(readFile(set + "/" + name), readFile(file(name))) << name;

    // A source that cannot be copied fails the whole copy, and its older copy stays.
    writeFile(set + "/" + OS_SCHEDULE_FILE, "older schedule\n");
    unlink(file(OS_SCHEDULE_FILE).c_str());
    const std::string newer = listRecord("newer", setURL + "/newer");
    writeFile(file(OS_VERSION_LIST_FILE), newer);
    // The path ends in a slash this time, so both spellings of the folder are covered. The missing
    // schedule makes the call fail.
    EXPECT_EQ(OS_CopyXML((set + "/").c_str()), -1);
    EXPECT_EQ(readFile(set + "/" + OS_SCHEDULE_FILE), "older schedule\n");
    // One file that fails does not stop the others: the version list is still brought up to date.
    EXPECT_EQ(readFile(set + "/" + OS_VERSION_LIST_FILE), newer);
}

// The copy to a destination (a share, which may be slow) is written from a snapshot without the
// catalogue lock, which another process holds meanwhile; the snapshot is the catalogue as it was.
TEST_F(CatalogueFilesTest, CatalogueSnapshotIsWrittenWithoutTheLock)
{
    ASSERT_EQ(OS_InitDB(), 0);
    const std::string set = volumes + "/Share/Local Backup/00-1A-2B-3C-4D-5E";
    const std::string setURL = "file://localhost" + set;
    const std::string atSnapshot = listRecord("v1", setURL + "/v1");
    writeFile(file(OS_VERSION_LIST_FILE), atSnapshot);
    ASSERT_EQ(Write_AllBkup_DestPath_LastBkupStatus(0, nullptr, nullptr, 1, 0, -1, nullptr,
                                                    STATUS_VERSION_COUNT),
              0);
    ASSERT_EQ(system(("mkdir -p '" + set + "'").c_str()), 0);

    OSCatalogueSnapshot* snapshot = OS_TakeCatalogueSnapshot();
    ASSERT_NE(snapshot, nullptr);
    // The list grows after the snapshot was taken; the copy must show v1 alone, which proves that
    // it is not read from the live file.
    writeFile(file(OS_VERSION_LIST_FILE), atSnapshot + listRecord("v2", setURL + "/v2"));

    // The first pipe tells the parent that the child has the lock, and the second tells the child
    // to let it go.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        catalogue::Lock lock;
        char c = 'x';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);   // holds the lock until the parent is done
        _exit(0);
    }
    char c;
    // Waits until the child really holds the lock; without this the write could finish before
    // there was any lock to wait for.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // The write runs in its own thread so that a write stuck on the lock shows up as a timeout
    // instead of hanging the test.
    auto written = std::async(std::launch::async,
                              [&] { return OS_WriteCatalogueSnapshot(snapshot, set.c_str()); });
    // The result is only noted here and asserted after the child has been released and reaped.
    // Otherwise a failure would leave the child waiting, and the future's destructor would wait
    // for a write that cannot finish.
    const bool finished = written.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    (void)!write(done[1], "x", 1);
    int status = 0;
    waitpid(holder, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
    ASSERT_TRUE(finished) << "the write waited for the catalogue lock";
    EXPECT_EQ(written.get(), 0);
    // The snapshot may be freed only after get() has returned, because the writing thread uses it
    // until then.
    OS_FreeCatalogueSnapshot(snapshot);
    EXPECT_EQ(readFile(set + "/" + OS_VERSION_LIST_FILE), atSnapshot);
    // The status file has not changed since the snapshot, so it can be compared with the live one.
    EXPECT_EQ(readFile(set + "/" + OS_LAST_STATUS_FILE), readFile(file(OS_LAST_STATUS_FILE)));
}

TEST_F(CatalogueFilesTest, RedirectAndReset)
{
    ASSERT_EQ(OS_InitDB(), 0);
    const std::string other = root + "/other/";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    // This line differs from the default only in its switch, which is 0, so reading the switch
    // tells which of the two catalogues is in use.
    writeFile(other + OS_LAST_STATUS_FILE, "0*1*0*-1*-1*0*1*0*0*0*-1*1*0\n");

    // A reset without a change keeps the catalogue where it is.
    EXPECT_EQ(OS_ResetMainXMLPath(), 0);
    EXPECT_EQ(std::string(aDBXMLFilePath_g), catalogue);

    ASSERT_EQ(OS_ChangeMainXMLPath(other.c_str()), 0);
    int enabled = -1;
    ASSERT_EQ(OS_IsBackupEnabled(&enabled), 0);
    EXPECT_EQ(enabled, 0);
    // While redirected, the former path is kept in aTempDBXMLFilePath_g; the reset takes it back
    // from there and leaves it empty, and an empty value means there is nothing to go back to.
    EXPECT_EQ(std::string(aTempDBXMLFilePath_g), catalogue);
    EXPECT_FALSE(exists(other + ".Catalogue.lock")); // another set's folder is only read
    ASSERT_EQ(OS_ResetMainXMLPath(), 0);
    ASSERT_EQ(OS_IsBackupEnabled(&enabled), 0);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(std::string(aTempDBXMLFilePath_g), "");
}

} // namespace

TEST_F(CatalogueFilesTest, RootLocksOnlyOnAFileOfItsOwn)
{
    // The ownership checks below expect user 0, and giving a file to another owner needs root as
    // well.
    if (::geteuid() != 0)
        GTEST_SKIP() << "root's lock file rules";
    ASSERT_EQ(OS_InitDB(), 0);
    const std::string lock = file(OS_CATALOGUE_LOCK_FILE);
    // What a member of the group could leave in the lock file's place: a second link to some
    // other file of root's, or a file of its own to swap away under root's lock.
    const std::string victim = root + "/victim";
    writeFile(victim, "root's secret");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    // Each case puts something in the lock file's place; otherOwner marks the one that can run
    // only where the test can act as other users.
    struct Case {
        const char* what;
        bool otherOwner;
        std::function<void()> plant;
    } cases[] = {
        {"a second link", false, [&] { ASSERT_EQ(::link(victim.c_str(), lock.c_str()), 0); }},
        {"another owner's file", true, [&] {
             writeFile(lock, "");
             ASSERT_EQ(::chown(lock.c_str(), 4242, 4242), 0);
         }},
    };
    QString why;
    const bool others = canActAsOtherUsers(&why);
    for (const Case& c : cases) {
        if (c.otherOwner && !others)
            continue;   // said below
        ::unlink(lock.c_str());
        // The old lock file is removed first, since link() fails if the name is already taken.
        c.plant();
        // The setter must succeed in spite of the planted file, so it has to replace it and not
        // just refuse to work.
        EXPECT_EQ(OS_SetBackupEnabled(0), 0) << c.what;
        struct stat st;
        ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
        // A link count of 1 shows that the lock's name no longer leads to this file. The mode and
        // the content must be as they were, so the file was not treated as a lock file before it
        // was let go.
        EXPECT_EQ(st.st_nlink, 1u) << c.what;
        EXPECT_EQ(readFile(victim), "root's secret");
        // lstat does not follow links, so a symbolic link in the lock's place would fail the check
        // for a regular file.
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_uid, 0u) << c.what;
        EXPECT_EQ(st.st_nlink, 1u) << c.what;
    }
    // The skip comes last so that the case with the second link has been checked by then.
    if (!others)
        GTEST_SKIP() << "another owner's file is not tried: " << why.toStdString();
}

namespace {

// A status file that is empty or cut is never read as "backups off, no destination": readers
// fail, and the repair rebuilds it from the lists and the set's copy on the destination.
TEST_F(CatalogueFilesTest, EmptyOrCutStatusFileIsRebuiltFromWhatSurvives)
{
    ASSERT_EQ(OS_InitDB(), 0);
    const std::string destination = "file://localhost" + volumes + "/Disk";
    const std::string set = volumes + "/Disk/Local Backup/00-1A-2B-3C-4D-5E";
    ASSERT_EQ(system(("mkdir -p '" + set + "'").c_str()), 0);
    // The set folder is still empty, so in the loop below these two records are the only source
    // for the destination, the MAC, the version count and the last URL.
    writeFile(file(OS_VERSION_LIST_FILE), listRecord("v1", "file://localhost" + set + "/v1") +
                                              listRecord("v2", "file://localhost" + set + "/v2"));
    std::string report;
    // The repair returns 0 when the status file can be read and 1 when it had to rebuild it.
    EXPECT_EQ(OS_RepairLastBkupStatus(&report), 0);   // it reads: nothing to do

    // Both texts are made before the loop starts, while the status file is still whole. The second
    // is "1*1*0*-1*", which stops after the fourth field.
    for (const std::string& damaged : {std::string(), statusLine().substr(0, 9)}) {
        SCOPED_TRACE(damaged);
        writeFile(file(OS_LAST_STATUS_FILE), damaged);
        int enabled = 7;
        EXPECT_EQ(OS_IsBackupEnabled(&enabled), -1);
        EXPECT_EQ(enabled, 7);
        ASSERT_EQ(OS_RepairLastBkupStatus(&report), 1);
        EXPECT_NE(report.find("empty or cut"), std::string::npos) << report;
        EXPECT_NE(report.find(destination), std::string::npos) << report;
        ASSERT_EQ(OS_IsBackupEnabled(&enabled), 0);
        EXPECT_EQ(enabled, 1);
        char* dest = nullptr;
        ASSERT_EQ(OS_GetDestinationPath(&dest), 0);
        // The destination is the part of a version's URL before "/Local Backup", and the MAC
        // checked next is the name of the folder below that.
        EXPECT_EQ(std::string(dest), destination);
        OS_FreeMemory(dest);
        char* mac = nullptr;
        ASSERT_EQ(OS_GetMacAddressFromDB(&mac), 0);
        EXPECT_STREQ(mac, "00-1A-2B-3C-4D-5E");
        OS_FreeMemory(mac);
        int versions = 0;
        ASSERT_EQ(Read_AllBkup_DestPath_LastBkupStatus(nullptr, nullptr, nullptr, &versions,
                                                       nullptr, nullptr, nullptr,
                                                       STATUS_VERSION_COUNT),
                  0);
        EXPECT_EQ(versions, 2);
        LastBkupStatus* last = nullptr;
        ASSERT_EQ(OS_GetLastBkupStatus(&last), 0);
        // Both records carry the same time, so the last version is the one that stands later in
        // the list.
        EXPECT_EQ(std::string(last->pcLastVersionURL), "file://localhost" + set + "/v2");
        OS_FreeMemory(last);
    }

    // The set's copy on the destination gives the last run as it was.
    LastBkupStatus rec{};
    rec.stLastBkupDate = sDateofBackup{2, 3, 2008, -1};
    rec.stLastBkupTime = sTimeofBackup{11, 0, 0, 0};
    rec.stLastSchedDate = sDateofBackup{-1, -1, -1, -1};
    rec.stLastSchedTime = sTimeofBackup{-1, -1, -1, -1};
    std::string url = "file://localhost" + set + "/v2";
    rec.pcLastVersionURL = url.data();
    // Status 125, the run on 2 March and the merge time below do not occur in the version list,
    // whose records are dated 1 March. If they come back, they were taken from the copy.
    rec.iStatus = 125;
    ASSERT_EQ(OS_SetLastBkupStatus(&rec), 0);
    ASSERT_EQ(OS_SetLastMergeTime(1204000000), 0);
    // The copy must be made after the setters and before the status file is deleted, or it would
    // not hold the values to be restored.
    ASSERT_EQ(OS_CopyXML(set.c_str()), 0);
    ASSERT_EQ(::unlink(file(OS_LAST_STATUS_FILE).c_str()), 0);
    ASSERT_EQ(OS_RepairLastBkupStatus(&report), 1);
    EXPECT_NE(report.find("missing"), std::string::npos) << report;
    EXPECT_NE(report.find("from the set's copy"), std::string::npos) << report;
    LastBkupStatus* last = nullptr;
    ASSERT_EQ(OS_GetLastBkupStatus(&last), 0);
    EXPECT_EQ(last->iStatus, 125);
    EXPECT_EQ(last->stLastBkupDate.iDay, 2);
    OS_FreeMemory(last);
    time_t merged = 0;
    ASSERT_EQ(OS_GetLastMergeTime(&merged), 0);
    EXPECT_EQ(merged, 1204000000);

    // Nothing names a destination: backups on, none set.
    writeFile(file(OS_VERSION_LIST_FILE), "");
    // The set's copy still lies on the disk, but with an empty version list and an empty status
    // file nothing leads to its folder, so it is not used.
    writeFile(file(OS_LAST_STATUS_FILE), "");
    ASSERT_EQ(OS_RepairLastBkupStatus(&report), 1);
    char* dest = nullptr;
    ASSERT_EQ(OS_GetDestinationPath(&dest), 0);
    EXPECT_STREQ(dest, "0");
    OS_FreeMemory(dest);
}

} // namespace
