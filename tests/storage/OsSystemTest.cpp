/*
 * Checks the system layer's time conversion, text helpers, volume and cache paths, network address
 * lookup, removable disk check and browser start. Surroundings are made up for each test: a
 * volumes folder under a temporary root, a small sysfs tree, a fake clock and environment
 * settings, which must be in place before the call under test. Output buffers and structs are
 * often preset with recognisable values, so the checks can tell a written result from one left
 * alone.
 */
#include "OSAL.h"
#include "FakeClock.h"
#include "StorageTestUtil.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <dirent.h>
#include <unistd.h>

using storagetest::s;
using storagetest::waitUntil;

namespace {

// Stores the values as given, with the full year and months from 1, unlike the C library's struct
// tm, which counts years from 1900 and months from 0. The daylight flag stays 0.
struct tm calendar(int y, int mo, int d, int h, int mi, int sec, int wday = 0, int yday = 0)
{
    struct tm t {};
    t.tm_year = y;
    t.tm_mon = mo;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = sec;
    t.tm_wday = wday;
    t.tm_yday = yday;
    return t;
}

// The temporary stream closes at the end of the statement, so the content is on disk before the
// next call reads it. An existing file is replaced.
void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path) << content;
}

// Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the leading
// slash. Errors are ignored, so folders that already exist do no harm.
void mkdirs(const std::string& path)
{
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
}

class OsSystem : public TempRootTest
{
protected:
    void SetUp() override
    {
        volumes = s(tempRoot.resolve("/Volumes"));
        mkdirs(volumes);
    }
    // Where /Volumes lies for the test; expected paths are built from it.
    std::string volumes;
};

} // namespace

TEST(OsTime, CompareFileTimeLooksAtYearToSecondOnly)
{
    const struct tm base = calendar(2008, 3, 1, 10, 30, 0, 6, 60);
    // The larger unit decides first: 31 December 2007 is earlier than 1 March 2008 although its
    // month, day and hour are all higher.
    const struct {
        struct tm other;
        int expected; // CompareFileTime(base, other)
    } cases[] = {
        {calendar(2008, 3, 1, 10, 30, 1), -1},
        {calendar(2008, 3, 1, 10, 29, 59), 1},
        {calendar(2008, 3, 1, 10, 30, 0, 2, 200), 0}, // weekday and day of year play no part
        {calendar(2007, 12, 31, 23, 59, 59), 1},
        {calendar(2008, 4, 1, 0, 0, 0), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompareFileTime(&base, &c.other), c.expected);
        // Swapping the arguments must flip the sign, and equal times stay 0 both ways.
        EXPECT_EQ(CompareFileTime(&c.other, &base), -c.expected);
    }
}

TEST(OsTime, ConversionsRoundTrip)
{
    // The day of year, 77, is deliberately wrong for 1 March: neither conversion carries it over,
    // and both results must hold 0.
    const struct tm cal = calendar(2008, 3, 1, 10, 30, 5, 6, 77);
    struct tm platform {};
    // Preset to 1 so that the 0 expected below must have been written. The month goes from 3 to 2
    // and the year from 2008 to 108, that is 2008 - 1900.
    platform.tm_isdst = 1;
    ASSERT_EQ(OS_SystemTimeToFileTime(&cal, &platform), 0);
    EXPECT_EQ(platform.tm_mon, 2);
    EXPECT_EQ(platform.tm_year, 108);
    EXPECT_EQ(platform.tm_yday, 0);
    EXPECT_EQ(platform.tm_isdst, 0);

    struct tm back {};
    back.tm_isdst = 7;
    ASSERT_EQ(OS_FileTimeToSystemTime(&platform, &back), 0);
    EXPECT_EQ(back.tm_mon, 3);
    EXPECT_EQ(back.tm_year, 2008);
    EXPECT_EQ(back.tm_yday, 0);
    EXPECT_EQ(back.tm_isdst, 7); // not written
    // Equal although the day of year is 0 here and 77 in the original, because the comparison
    // leaves it out.
    EXPECT_EQ(CompareFileTime(&back, &cal), 0);
}

TEST_F(OsSystem, SystemTimeFollowsTheClock)
{
    tempRoot.setEnv("TZ", "UTC");
    // The C library keeps its time zone data between calls, so it has to reread TZ before any
    // local time is computed.
    tzset();
    FakeClock clock(1204367405); // 2008-03-01 10:30:05 UTC, a Saturday
    // The scope is a named object so that it lasts until the end of the test and not just for this
    // statement.
    FakeClock::Scope scope(clock);
    // No field may keep its -1, not even iSpare, which must come back as 0. Weekdays count from
    // Sunday as 0, so Saturday is 6.
    sTimeofBackup t{-1, -1, -1, -1};
    sDateofBackup d{-1, -1, -1, -1};
    ASSERT_EQ(OS_GetSystemTime(&t, &d), 0);
    EXPECT_EQ(d.iDay, 1);
    EXPECT_EQ(d.iMonth, 3);
    EXPECT_EQ(d.iYear, 2008);
    EXPECT_EQ(d.iWeekDay, 6);
    EXPECT_EQ(t.iHour, 10);
    EXPECT_EQ(t.iMinute, 30);
    EXPECT_EQ(t.iSecond, 5);
    EXPECT_EQ(t.iSpare, 0);
}

TEST(OsText, CaseInsensitivePrefixCompare)
{
    // At most n characters count: "Macintosh HD/Users" is 18 long, so the "/x" after it is not
    // looked at. "/Vol" ends where the other text has "u" and so sorts lower. Results are exactly
    // -1, 0 or 1.
    const struct {
        const char* a;
        const char* b;
        int n;
        int expected;
    } cases[] = {
        {"/volumes/Data", "/Volumes/", 9, 0},
        {"/Vol", "/Volumes/", 9, -1}, // a shorter than n
        {"Macintosh HD/Users/x", "macintosh hd/users", 18, 0},
        {"abc", "abd", 3, -1},
        {"abd", "ABC", 3, 1},
        {"anything", "else", 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_wcsnicmp(c.a, c.b, c.n), c.expected) << c.a << " / " << c.b;
}

TEST(OsText, CopiesAndNumbers)
{
    char buf[OS_PATH_SIZE];
    EXPECT_EQ(wChartoChar("abc", buf), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(charTowchar(nullptr, buf), -1);
    // A text of 1100 characters counts as too long and is reported as a failure.
    EXPECT_EQ(wChartoChar(std::string(1100, 'x').c_str(), buf), -1);
    // The smallest int, written as a subtraction because 2147483648 does not fit an int. It has no
    // positive counterpart, so a conversion that simply negates the number would go wrong here.
    EXPECT_EQ(itow(-2147483647 - 1, buf), 0);
    EXPECT_STREQ(buf, "-2147483648");
    EXPECT_EQ(itow(5, nullptr), -1);
    EXPECT_EQ(OS_GetDriveLabel(0, buf), 0);
    EXPECT_STREQ(buf, "Local Disk");
}

TEST_F(OsSystem, CacheFoldersUnderTheBootVolume)
{
    tempRoot.setEnv("OMBREL_BOOT_VOLUME_NAME", "Macintosh HD");
    // The trailing slash must not be doubled in the result: the expected paths have a single slash
    // before "Library".
    tempRoot.setEnv("HOME", "/Users/user/");
    const struct {
        int selector;
        const char* tail;
    } cases[] = {
        {111, "/Macintosh HD/Users/user/Library/Caches/com.apple.Safari/Cache.db"},
        {112, "/Macintosh HD/Users/user/Library/Caches/Safari"},
        {113, "/Macintosh HD/Users/user/Library/Caches/Firefox"},
        {110, nullptr},
    };
    for (const auto& c : cases) {
        // Selector 110 also returns 0 but leaves the buffer as it was, so only the buffer tells a
        // caller whether a path was supplied.
        char buf[OS_PATH_SIZE] = "untouched";
        EXPECT_EQ(OS_GetDoNotBkupFolderPath(c.selector, buf), 0);
        EXPECT_EQ(std::string(buf), c.tail ? volumes + c.tail : "untouched") << c.selector;
    }
    EXPECT_EQ(OS_GetDoNotBkupFolderPath(112, nullptr), 0);
}

// Each step adds a source that outranks the one before: the default name, then a link to "/" in
// the volumes folder, then the setting.
TEST_F(OsSystem, BootVolumeNameFromSettingLinkOrDefault)
{
    char buf[OS_PATH_SIZE];
    unsetenv("OMBREL_BOOT_VOLUME_NAME");
    ASSERT_EQ(OS_GetRootVolumeName(buf), 0);
    EXPECT_STREQ(buf, "Root");

    // An ordinary folder beside the link must be passed over; what identifies the boot volume is
    // that its entry points to "/".
    mkdirs(volumes + "/Backup Disk");
    ASSERT_EQ(symlink("/", (volumes + "/System Disk").c_str()), 0);
    ASSERT_EQ(OS_GetRootVolumeName(buf), 0);
    EXPECT_STREQ(buf, "System Disk");

    // The link is still there, so this shows that the setting wins over it.
    tempRoot.setEnv("OMBREL_BOOT_VOLUME_NAME", "Macintosh HD");
    ASSERT_EQ(OS_GetRootVolumeName(buf), 0);
    EXPECT_STREQ(buf, "Macintosh HD");
    EXPECT_EQ(OS_GetRootVolumeName(nullptr), -1);
}

TEST_F(OsSystem, MacAddressOfThePrimaryInterface)
{
    // Entries are separated by semicolons and fields by commas, with the hardware address fifth.
    // The loopback entry has none, so en0 is chosen ahead of en1. An all-zero address fails but is
    // still written out, while one of three bytes fails with the buffer untouched, so callers must
    // go by the result and not the text.
    const struct {
        const char* interfaces;
        int result;
        const char* text; // what the buffer holds afterwards
    } cases[] = {
        {"lo,127.0.0.1,255.0.0.0,127.255.255.255;en0,10.0.0.2,255.255.255.0,10.0.0.255,00:1a:2b:3c:4d:5e;"
         "en1,10.0.1.2,255.255.255.0,10.0.1.255,aa:bb:cc:dd:ee:ff",
         0, "00-1A-2B-3C-4D-5E"},
        {"en0,10.0.0.2,255.255.255.0,10.0.0.255,00:00:00:00:00:00", -1, "00-00-00-00-00-00"},
        {"en0,10.0.0.2,255.255.255.0,10.0.0.255,00:1a:2b", -1, "unwritten"},
    };
    for (const auto& c : cases) {
        tempRoot.setEnv("OMBREL_INTERFACES", c.interfaces);
        char buf[OS_MAC_TEXT_SIZE] = "unwritten";
        EXPECT_EQ(OS_GetMacAddress(buf), c.result) << c.interfaces;
        EXPECT_STREQ(buf, c.text);
    }
}

// Without an injected list the address comes from the system: here a made-up sysfs in which
// the first physical Ethernet interface by name is eth0 (the test namespace has no default
// route).
TEST_F(OsSystem, MacAddressFromSysfs)
{
    tempRoot.setEnv("OMBREL_INTERFACES", "");
    const std::string sys = s(tempRoot.path()) + "/sys";
    tempRoot.setEnv("OMBREL_SYSFS_ROOT", QString::fromStdString(sys));
    // Each of the first three fails one condition: veth0 has no device folder, wwan0 is not of
    // type 1 (Ethernet), and eth1 comes after eth0 by name. eth0 is created last so that creation
    // order cannot pick it by chance.
    const struct {
        const char* name;
        const char* type;
        const char* address;
        bool physical;
    } interfaces[] = {
        {"veth0", "1", "02:00:00:00:00:01", false},
        {"wwan0", "519", "00:00:00:00:00:02", true},
        {"eth1", "1", "00:00:00:00:00:03", true},
        {"eth0", "1", "00:0a:95:9d:68:16", true},
    };
    for (const auto& i : interfaces) {
        const std::string dir = sys + "/class/net/" + i.name;
        mkdirs(dir);
        writeFile(dir + "/type", std::string(i.type) + "\n");
        writeFile(dir + "/address", std::string(i.address) + "\n");
        if (i.physical)
            mkdirs(dir + "/device");
    }
    char buf[OS_MAC_TEXT_SIZE] = "";
    EXPECT_EQ(OS_GetMacAddress(buf), 0);
    EXPECT_STREQ(buf, "00-0A-95-9D-68-16");

    // The primary interface reporting all zeros is a failure, with the text left behind.
    writeFile(sys + "/class/net/eth0/address", "00:00:00:00:00:00\n");
    // eth1 still has a usable address, but the lookup must not move on to it.
    EXPECT_EQ(OS_GetMacAddress(buf), -1);
    EXPECT_STREQ(buf, "00-00-00-00-00-00");
}

TEST_F(OsSystem, RemovableVolumeFromTheDisksAttribute)
{
    const std::string sys = s(tempRoot.path()) + "/sys";
    tempRoot.setEnv("OMBREL_SYSFS_ROOT", QString::fromStdString(sys));
    const std::string file = s(tempRoot.path()) + "/probe";
    writeFile(file, "x");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Sysfs names its block device links "major:minor", so the probe file's own device numbers
    // lead the lookup into the made-up tree.
    const std::string node = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    mkdirs(sys + "/dev/block");
    // The partition folder lies inside its disk's folder, and the "partition" file marks it as
    // one. Only the disk gets a "removable" file, so for a partition the answer has to come from
    // the parent folder.
    mkdirs(sys + "/devices/disk/part");
    writeFile(sys + "/devices/disk/part/partition", "1\n");
    const std::string entry = sys + "/dev/block/" + node;

    EXPECT_EQ(OS_IsRemovableVolume(file.c_str()), 0); // nothing known about the device

    const struct {
        const char* target;
        const char* removable;
        int expected;
    } cases[] = {
        {"../../devices/disk", "1\n", 1},
        {"../../devices/disk", "0\n", 0},
        {"../../devices/disk/part", "1\n", 1}, // a partition: its disk decides
    };
    for (const auto& c : cases) {
        // Making a link fails if the name exists, so the previous case's link goes first; on the
        // first round there is nothing to remove and the error is ignored. The targets are
        // relative to dev/block, so "../../" leads back to the sysfs root.
        unlink(entry.c_str());
        ASSERT_EQ(symlink(c.target, entry.c_str()), 0);
        writeFile(sys + "/devices/disk/removable", c.removable);
        EXPECT_EQ(OS_IsRemovableVolume(file.c_str()), c.expected) << c.target << " " << c.removable;
    }
    EXPECT_EQ(OS_IsRemovableVolume((file + "-missing").c_str()), 0);
    EXPECT_EQ(OS_IsRemovableVolume(nullptr), 0);
}

TEST_F(OsSystem, VersionBrowserStartsWithOneArgument)
{
    const std::string script = s(tempRoot.path()) + "/Timeline";
    const std::string out = s(tempRoot.path()) + "/argv.txt";
    // The script writes its argument count, first argument and parent process id to a side file,
    // then renames it. The output name therefore appears only once the content is complete, and
    // waiting for the file to exist is enough.
    writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" \"$PPID\" > \"$0.tmp\" && mv \"$0.tmp\" \"" +
                          out + "\"\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    tempRoot.setEnv("OMBREL_VERSION_BROWSER", QString::fromStdString(script));
    // Counts this process's threads, one folder each under /proc/self/task, leaving out "." and
    // "..".
    auto threads = [] {
        int n = 0;
        if (DIR* d = opendir("/proc/self/task")) {
            while (dirent* e = readdir(d))
                n += e->d_name[0] != '.';
            closedir(d);
        }
        return n;
    };
    const int before = threads();

    // The space, quote, semicolon and command substitution must arrive unchanged as one argument,
    // which they would not if a shell parsed the path.
    const char* item = "/Volumes/Data/a folder/it's; $(rm -rf x)";
    EXPECT_EQ(OS_InvokeWq(item), 0);
    // Nothing is left running here for the browser (the library may be unloaded at once), and
    // the browser is not this process's child.
    EXPECT_EQ(threads(), before);
    // The start does not wait for the browser to finish, so its output may appear only after the
    // call has returned.
    ASSERT_TRUE(waitUntil([&] { return access(out.c_str(), F_OK) == 0; }, 10000));
    std::ifstream in(out);
    std::string count, arg, parent;
    std::getline(in, count);
    std::getline(in, arg);
    std::getline(in, parent);
    EXPECT_EQ(count, "1");
    EXPECT_EQ(arg, item);
    EXPECT_NE(parent, std::to_string(getpid()));

    // Never started from a file that others can change, nor from nowhere.
    ASSERT_EQ(chmod(script.c_str(), 0777), 0);
    EXPECT_EQ(OS_InvokeWq(item), -1);
    tempRoot.setEnv("OMBREL_VERSION_BROWSER", QString::fromStdString(script + "-missing"));
    EXPECT_EQ(OS_InvokeWq(item), -1);
}

TEST(OsSystemFacts, ComputerName)
{
    char buf[OS_COMPUTER_NAME_SIZE];
    char expected[OS_COMPUTER_NAME_SIZE] = {};
    // The zeroed buffer and the size less one keep the expected name terminated even if the host
    // name is cut short, when gethostname need not add a terminator.
    gethostname(expected, sizeof expected - 1);
    EXPECT_EQ(OS_GetComputerName(buf), 0);
    EXPECT_STREQ(buf, expected);
    EXPECT_EQ(OS_GetComputerName(nullptr), -1);
    EXPECT_EQ(OS_GetDrivesList(), 0);
    EXPECT_EQ(OS_GetFileType(), 0);
    EXPECT_EQ(OS_GetVolumesInfo(), 0);
}
