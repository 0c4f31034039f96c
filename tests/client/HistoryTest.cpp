// Version and history queries over backup versions built in the daemon's layout.
#include "ClientTestUtil.h"

#include <sys/stat.h>

#include <filesystem>

using namespace clienttest;

namespace {

// Runs version and history queries against a backup tree that BackupFixture builds under the
// test's volumes folder. SetUp makes that backup the current destination and leaves a live file
// and a sibling folder; the tests then add versions and ask the library about paths. iterate()
// drives the stepwise listing call to its end and returns the version folder names it gathered.
// Destination and options are state kept by the library between calls, so a test sets them before
// it queries.
class HistoryTest : public ClientTest
{
protected:
    // The base set-up runs before the inherited volumes path is used. The destination has to be
    // set as well, since the history calls take only the item's path and no backup location.
    void SetUp() override
    {
        ClientTest::SetUp();
        backup.emplace(volumes + "/Backup");
        ASSERT_EQ(OS_SetDestinationPath(backup->destinationURL().c_str()), 0);
        // The item lives on the volume "Data".
        writeFile(volumes + "/Data/Users/joe/notes.txt", "now");
        // "joey" begins with "joe", so a plain prefix comparison would mix the two folders up.
        makeFolders(volumes + "/Data/Users/joey");
    }

    // Entries of a whole iteration, as version folder names; the results of every call too.
    std::vector<std::string> iterate(const std::string& path, std::vector<int>* results = nullptr)
    {
        // The call takes a writable char*, so it is given a private copy of the path.
        std::string p = path;
        HistoryVerContext* ctx = nullptr;
        // With a null context this call only starts the listing and brings no entry; the loop
        // below fetches them.
        int r = QNBkup_GetHistoryVerList(p.data(), &ctx);
        if (results)
            results->push_back(r);
        std::vector<std::string> names;
        // Stops at the first nonzero result. The limit of 20 calls keeps a listing that never
        // reports its end from hanging the test.
        for (int i = 0; r == 0 && i < 20; ++i) {
            r = QNBkup_GetHistoryVerList(p.data(), &ctx);
            if (results)
                results->push_back(r);
        }
        // If the start failed there is no context, and another call with a null one would be a new
        // start instead of a check that the end holds.
        if (ctx) {
            if (results)
                results->push_back(QNBkup_GetHistoryVerList(p.data(), &ctx)); // stays ended
            // The entries pile up in the context, so they can all be read after the end was
            // reported.
            for (int i = 0; i < ctx->iEntryCount; ++i) {
                std::string folder = ctx->pEntries[i].aPath;
                // Keeps what follows the last slash: ".../v1" gives "v1".
                names.push_back(folder.substr(folder.rfind('/') + 1));
            }
        }
        // The context belongs to the caller, and its entries go with it.
        QNBkup_FreeMemory(ctx);
        return names;
    }

    // Optional because the fixture needs a path under volumes, which SetUp supplies.
    std::optional<BackupFixture> backup;
};

// v2 lists the file as unchanged ('-') and v4 does not list it, so neither holds a copy; only v1
// and v3 may appear.
TEST_F(HistoryTest, ListsTheVersionsThatStoreAnItem)
{
    const StoredFile notes{"Data/Users/joe/notes.txt", "v1"};
    const StoredFile other{"Data/Users/joe/other.txt", "x"};
    backup->addVersion("v1", {notes});
    backup->addVersion("v2", {other, StoredFile{"Data/Users/joe/notes.txt", "", '-'}});
    backup->addVersion("v3", {StoredFile{"Data/Users/joe/notes.txt", "v3-longer"}});
    backup->addVersion("v4", {other});
    // Counted after the versions are built, so only blocks taken by the queries can make a
    // difference.
    const long live = OS_GetLiveBlockCount();

    std::vector<int> results;
    EXPECT_EQ(iterate(volumes + "/Data/Users/joe/notes.txt", &results),
              (std::vector<std::string>{"v1", "v3"}));
    // Start, v1, v3, one call passing v4 with no entry, then -1 for good.
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, -1, -1}));

    std::string p = volumes + "/Data/Users/joe/notes.txt";
    HistoryVerContext* ctx = nullptr;
    ASSERT_EQ(QNBkup_GetHistoryVerList(p.data(), &ctx), 0);
    // The first call started the listing; this second one brings v1 as entry 0.
    ASSERT_EQ(QNBkup_GetHistoryVerList(p.data(), &ctx), 0);
    // "v1" is two bytes long, and the time is the one a StoredFile gets when none is given.
    EXPECT_EQ(ctx->pEntries[0].llSize, 2);
    EXPECT_EQ(ctx->pEntries[0].tModTime, 1600000000);
    EXPECT_EQ(ctx->iIsFolder, 0);
    EXPECT_STREQ(ctx->aName, "notes.txt");
    EXPECT_STREQ(ctx->aOffsetPath, "Data/Users/joe/notes.txt");
    QNBkup_FreeMemory(ctx); // mid-iteration: the versions go with it
    EXPECT_EQ(OS_GetLiveBlockCount(), live);

    // A folder is stored when something inside it is; "joe" is not "joey".
    EXPECT_EQ(iterate(volumes + "/Data/Users/joe"), (std::vector<std::string>{"v1", "v2", "v3", "v4"}));
    EXPECT_TRUE(iterate(volumes + "/Data/Users/joey").empty());
}

// The last argument, false, lists the file as stored but leaves its copy out. The start works, the
// next call passes v1 without an entry, and then the end is reported twice: 0, 0, -1, -1.
TEST_F(HistoryTest, ItemNeverBackedUpOrCopyMissing)
{
    backup->addVersion("v1", {StoredFile{"Data/Users/joe/notes.txt", "a", '+', 1600000000, false}});
    std::vector<int> results;
    EXPECT_TRUE(iterate(volumes + "/Data/Users/joe/notes.txt", &results).empty());
    EXPECT_EQ(results, (std::vector<int>{0, 0, -1, -1}));
}

TEST_F(HistoryTest, ExclusionsOfNowAndOfOlderVersions)
{
    const std::string joe = volumes + "/Data/Users/joe";
    backup->addVersion("v1", {StoredFile{"Data/Users/joe/notes.txt", "a"}});
    // The newest version was made with the folder excluded, as the current options will be; v1 is
    // the one that was not.
    backup->addVersion("v2", {}, {joe});
    sUserBackupOptions* options = nullptr;
    ASSERT_EQ(QNBkup_GetPrevBkupOptions(&options), 0);
    // The exclusion list is an array of paths ended by a null pointer.
    char* list[] = {const_cast<char*>(joe.c_str()), nullptr};
    // A member-by-member copy: the new list replaces the pointer only here, so options keeps its
    // own list to be freed.
    sUserBackupOptions excluding = *options;
    excluding.iUseExclusionList = 1;
    excluding.ppExclusionList = list;
    ASSERT_EQ(OS_SetCurrentBkupOptions(&excluding), 0);
    // Freed only after the set call, because any other pointer in the copy still refers to memory
    // of options.
    QNBkup_FreeMemory(options);

    // Excluded now, but v1 was made without that exclusion: listed.
    EXPECT_EQ(iterate(joe + "/notes.txt"), (std::vector<std::string>{"v1"}));
    std::string p = joe + "/notes.txt";
    int present = -1;
    EXPECT_EQ(QNBkup_IsFileHistoryPresent(p.data(), &present), 0);
    EXPECT_EQ(present, 1);
}

// Here v1 itself was made with the exclusion, so the listing fails at its start and leaves the
// context null, unlike an item that was merely never stored.
TEST_F(HistoryTest, ExcludedEverywhereHasNoHistory)
{
    const std::string joe = volumes + "/Data/Users/joe";
    backup->addVersion("v1", {StoredFile{"Data/Users/joe/notes.txt", "a"}}, {joe});
    char* list[] = {const_cast<char*>(joe.c_str()), nullptr};
    sUserBackupOptions excluding{};
    excluding.iUseExclusionList = 1;
    excluding.ppExclusionList = list;
    ASSERT_EQ(OS_SetCurrentBkupOptions(&excluding), 0);
    std::string p = joe + "/notes.txt";
    HistoryVerContext* ctx = nullptr;
    EXPECT_EQ(QNBkup_GetHistoryVerList(p.data(), &ctx), -1);
    EXPECT_EQ(ctx, nullptr);
    // Starting from -1 shows that the call writes 0 even when it returns -1.
    int present = -1;
    EXPECT_EQ(QNBkup_IsFileHistoryPresent(p.data(), &present), -1);
    EXPECT_EQ(present, 0);
    // The volume as a whole is not excluded, and a version holds something in it.
    std::string data = volumes + "/Data";
    EXPECT_EQ(QNBkup_IsFileHistoryPresent(data.data(), &present), 0);
    EXPECT_EQ(present, 1);
}

// A file manager passes real paths: the item's versions are found through the volume that holds
// it, and only items a version names are offered at all.
TEST_F(HistoryTest, ARealPathFindsItsVolumesVersionsAndOnlyNamedItemsHaveAny)
{
    const std::string disk = root + "/mnt/disk";
    writeFile(disk + "/Users/joe/notes.txt", "now");
    // The disk lies outside volumes and is reached there only through this link, so a real path
    // must be mapped to "Disk/..." before it can match a version.
    std::filesystem::create_directory_symlink(disk, volumes + "/Disk");
    backup->addVersion("v1", {StoredFile{"Disk/Users/joe/notes.txt", "a"}});
    writeFile(disk + "/Users/joe/newer.txt", "made since");
    // A pipe exists on the disk but no version names it, so it must be reported without history.
    ASSERT_EQ(::mkfifo((disk + "/Users/joe/pipe").c_str(), 0600), 0);

    const std::string real = disk + "/Users/joe/notes.txt";
    char* mapped = nullptr;
    ASSERT_EQ(QNBkup_GetVolumesPath(real.c_str(), &mapped), 0);
    EXPECT_STREQ(mapped, (volumes + "/Disk/Users/joe/notes.txt").c_str());
    QNBkup_FreeMemory(mapped);
    EXPECT_EQ(iterate(real), (std::vector<std::string>{"v1"}));
    EXPECT_EQ(iterate(volumes + "/Disk/Users/joe/notes.txt"), (std::vector<std::string>{"v1"}));

    const struct {
        std::string path;
        int present;
    } cases[] = {
        {real, 1},
        {disk + "/Users/joe", 1},
        {disk + "/Users/joe/newer.txt", 0},
        {disk + "/Users/joe/pipe", 0},
    };
    for (const auto& c : cases) {
        std::string p = c.path;
        int present = -1;
        // The result and the flag go together: 0 with 1 when there is history, -1 with 0 when
        // there is none.
        EXPECT_EQ(QNBkup_IsFileHistoryPresent(p.data(), &present), c.present ? 0 : -1) << p;
        EXPECT_EQ(present, c.present) << p;
    }
}

// With no versions at all even the start of a listing fails, so there is no context to free.
TEST_F(HistoryTest, NoVersionsNoHistory)
{
    std::string p = volumes + "/Data/Users/joe/notes.txt";
    int present = -1;
    EXPECT_EQ(QNBkup_IsFileHistoryPresent(p.data(), &present), -1);
    HistoryVerContext* ctx = nullptr;
    EXPECT_EQ(QNBkup_GetHistoryVerList(p.data(), &ctx), -1);
}

TEST_F(HistoryTest, FolderExclusionMatchesAtFolderBoundaries)
{
    const std::string joe = volumes + "/Data/Users/joe";
    char* list[] = {const_cast<char*>(joe.c_str()), nullptr};
    sUserBackupOptions options{};
    options.iUseExclusionList = 1;
    options.ppExclusionList = list;
    struct Case {
        std::string path;
        int isFolder, excluded;
    };
    // A match must end at a slash or at the path's end: "joe/Documents" is inside "joe", "joey"
    // only shares its letters, and "Users" and "jo" are shorter than the excluded path.
    const Case cases[] = {
        {joe, 1, 1},
        {joe + "/Documents", 1, 1},
        {joe + "/notes.txt", 0, 1},
        {volumes + "/Data/Users/joey", 1, 0},
        {volumes + "/Data/Users/joey/a.txt", 0, 0},
        {volumes + "/Data/Users", 1, 0},
        {volumes + "/Data/Users/jo", 1, 0},
    };
    for (const Case& c : cases) {
        int excluded = -1;
        EXPECT_EQ(QNBkup_CheckFolderExclusion(c.path.c_str(), &options, c.isFolder, &excluded), 0);
        EXPECT_EQ(excluded, c.excluded) << c.path;
    }
    // The list stays set; the flag alone turns exclusion off.
    options.iUseExclusionList = 0;
    int excluded = -1;
    EXPECT_EQ(QNBkup_CheckFolderExclusion(joe.c_str(), &options, 1, &excluded), 0);
    EXPECT_EQ(excluded, 0);
    EXPECT_EQ(QNBkup_CheckFolderExclusion(nullptr, &options, 1, &excluded), -1);
}

TEST_F(HistoryTest, PathInsideAVersionMapsToItsOriginalPath)
{
    backup->addVersion("v1", {StoredFile{"Data/Users/joe/notes.txt", "a"}});
    sGetVerDetails* versions = nullptr;
    int count = 0;
    ASSERT_EQ(QNBkup_GetRestoreVerList(0, &versions, &count), 0);
    ASSERT_EQ(count, 1);
    struct Case {
        std::string path, expected;
    };
    // The first path has its version folder replaced by the volumes folder; the second lies in no
    // version and comes back unchanged.
    const Case cases[] = {
        {backup->versionFolder("v1") + "/Data/Users/joe/notes.txt",
         volumes + "/Data/Users/joe/notes.txt"},
        {volumes + "/Data/Users/joe", volumes + "/Data/Users/joe"},
    };
    for (const Case& c : cases) {
        char* out = nullptr;
        ASSERT_EQ(QNBkup_GetEquivalentLocalDrivePath(&out, c.path.c_str(), versions, count), 0);
        EXPECT_EQ(std::string(out), c.expected);
        QNBkup_FreeMemory(out);
    }
    // The versions are needed by every lookup in the loop, so they are freed last.
    QNBkup_FreeVersionList(versions, count);
}

TEST_F(HistoryTest, IncrementalWhileEveryMacFolderExists)
{
    EXPECT_EQ(QNBkup_IsIncremental(backup->destinationURL().c_str()), 0); // no versions yet
    backup->addVersion("v1", {StoredFile{"Data/Users/joe/notes.txt", "a"}});
    backup->addVersion("v2", {});
    EXPECT_EQ(QNBkup_IsIncremental(backup->destinationURL().c_str()), 1);
    EXPECT_EQ(QNBkup_IsIncremental("smb://hub/Elsewhere"), 0);
    // Nothing here removes the versions from the catalogue, so the missing folder alone must turn
    // the answer to 0.
    ASSERT_EQ(OS_RemoveDirectory(backup->macFolder().c_str()), 0);
    EXPECT_EQ(QNBkup_IsIncremental(backup->destinationURL().c_str()), 0);
}

TEST_F(HistoryTest, BackupSetsOnAnotherDisk)
{
    // The disk's Mac folders each hold a copy of that Mac's catalogue.
    const std::string disk = volumes + "/Stick";
    BackupFixture first(disk, "00-11-22-33-44-55");
    // The catalogue is moved onto the disk while the versions are added, so they are recorded
    // there and not in the process's own catalogue.
    ASSERT_EQ(OS_ChangeMainXMLPath((first.macFolder() + "/").c_str()), 0);
    ASSERT_EQ(OS_InitDB(), 0);
    first.addVersion("v1", {StoredFile{"Data/a", "a"}});
    first.addVersion("v2", {StoredFile{"Data/b", "b"}});
    ASSERT_EQ(OS_ResetMainXMLPath(), 0);
    makeFolders(disk + "/Local Backup/66-77-88-99-AA-BB"); // no version list: not a set
    makeFolders(disk + "/Local Backup/.hidden");
    const long live = OS_GetLiveBlockCount();

    BackupSet* sets = nullptr;
    int count = -1;
    ASSERT_EQ(QNBkup_GetRestoreListFromUSB(disk.c_str(), &sets, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(sets[0].aFolderName, "00-11-22-33-44-55");
    ASSERT_EQ(sets[0].iVersionCount, 2);
    EXPECT_STREQ(sets[0].pVersions[1].aVersionName, "v2");
    // The process catalogue is back in its own folder.
    EXPECT_EQ(std::string(aDBXMLFilePath_g), catalogue);
    // Each set's version list is a separate allocation reached through the set, so it must be
    // freed before the sets.
    QNBkup_FreeVersionList(sets[0].pVersions, sets[0].iVersionCount);
    QNBkup_FreeMemory(sets);
    EXPECT_EQ(OS_GetLiveBlockCount(), live);

    EXPECT_EQ(QNBkup_GetRestoreListFromUSB((volumes + "/Data").c_str(), &sets, &count), -1);
}

} // namespace

// "file:///x" and "file://localhost/x" name one destination: set either way, it finds the same
// versions, and the catalogue keeps one form.
TEST_F(HistoryTest, DestinationInEitherFileURLFormFindsItsVersions)
{
    backup->addVersion("v1", {StoredFile{"Data/Users/joe/notes.txt", "a"}});
    const std::string canonical = backup->destinationURL();
    ASSERT_EQ(canonical.rfind("file://localhost/", 0), 0u) << canonical;
    const std::string bare = "file://" + canonical.substr(std::strlen("file://localhost")) + "/";
    ASSERT_EQ(QNBkup_SetDestinationPath(bare.c_str()), 0);
    char* stored = nullptr;
    ASSERT_EQ(QNBkup_GetDestinationPath(&stored), 0);
    EXPECT_EQ(std::string(stored), canonical);
    QNBkup_FreeMemory(stored);

    // A catalogue written before (the bare form kept as given) reads the same.
    ASSERT_EQ(OS_SetDestinationPath("file:///nowhere"), 0);
    // Writes the bare form through the storage layer, past the public setter that would have
    // changed it to the canonical one.
    ASSERT_EQ(Write_AllBkup_DestPath_LastBkupStatus(0, bare.c_str(), nullptr, 0, 0, -1, nullptr,
                                                    STATUS_DEST_URL),
              0);
    EXPECT_EQ(iterate(volumes + "/Data/Users/joe/notes.txt"), (std::vector<std::string>{"v1"}));
    EXPECT_EQ(QNBkup_IsIncremental(bare.c_str()), 1);
}
