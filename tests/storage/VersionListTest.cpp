// The version list and the discard list: record format, readers and their filters, rewrites,
// and moving the references to a new destination.
#include "CatalogueTestUtil.h"

#include <filesystem>
#include <memory>
#include <utility>

using namespace cattest;

namespace {

const char* const kMac = "00-1A-2B-3C-4D-5E";

// A version record whose texts live in the object.
class Version
{
public:
    Version(std::string name, std::string url, std::vector<std::pair<std::string, int64_t>> disks = {},
            std::vector<std::string> exclusions = {}, int useExclusions = 0)
        : m_url(std::move(url)), m_disks(disks.size()), m_exclusions(std::move(exclusions))
    {
        std::memset(&v, 0, sizeof v);
        std::strncpy(v.aVersionName, name.c_str(), sizeof v.aVersionName - 1);
        v.stDate = date(1, 3, 2008);
        v.stTime = timeOfDay(10, 30, 0);
        v.pcURL = m_url.data();
        v.iCompleted = 1;
        std::strcpy(v.aComputerName, "Studio");
        for (size_t i = 0; i < disks.size(); ++i) {
            m_disks[i] = stDiskInfo{};
            m_disks[i].cMark = 'R';
            std::strncpy(m_disks[i].aVolumeName, disks[i].first.c_str(), 258);
            m_disks[i].llBytes = disks[i].second;
            m_disks[i].pNext = i + 1 < disks.size() ? &m_disks[i + 1] : nullptr;
        }
        v.pDiskInfo = m_disks.empty() ? nullptr : &m_disks[0];
        for (std::string& p : m_exclusions)
            m_list.push_back(p.data());
        m_list.push_back(nullptr);
        std::memset(&m_options, 0, sizeof m_options);
        m_options.iDiscardOldVersions = 1;
        m_options.iUseExclusionList = useExclusions;
        m_options.ppExclusionList = m_list.data();
        v.pOptions = &m_options;
    }
    Version(const Version&) = delete;

    sGetVerDetails v;

private:
    std::string m_url;
    std::vector<stDiskInfo> m_disks;
    std::vector<std::string> m_exclusions;
    std::vector<char*> m_list;
    sUserBackupOptions m_options;
};

std::string setURL(const std::string& dest, const std::string& mac = kMac)
{
    return dest + "/Local Backup/" + mac;
}

class VersionListTest : public CatalogueTest
{
protected:
    void SetUp() override
    {
        CatalogueTest::SetUp();
        ASSERT_EQ(OS_InitDB(), 0);
        liveBefore = OS_GetLiveBlockCount();
    }
    void TearDown() override { EXPECT_EQ(OS_GetLiveBlockCount(), liveBefore); }

    // Appends completed versions and counts them, as the daemon does.
    void addVersions(const std::vector<std::string>& urls)
    {
        for (const std::string& url : urls) {
            Version ver(url.substr(url.rfind('/') + 1), url, {{"Macintosh HD", 10}});
            ASSERT_EQ(OS_SetVersionList(&ver.v), 0);
        }
        setCount(STATUS_VERSION_COUNT, count(STATUS_VERSION_COUNT) + int(urls.size()));
    }

    int count(int selector)
    {
        int versions = -1, discards = -1;
        EXPECT_EQ(Read_AllBkup_DestPath_LastBkupStatus(nullptr, nullptr, nullptr, &versions,
                                                       &discards, nullptr, nullptr, selector),
                  0);
        return selector == STATUS_VERSION_COUNT ? versions : discards;
    }

    // The catalogue's destination is root/dest, with this computer's MAC address; the URL of
    // the set's folder.
    std::string useDestination()
    {
        char url[OS_PATH_SIZE];
        EXPECT_EQ(OS_GetURLFromPath((root + "/dest").c_str(), url), 0);
        EXPECT_EQ(OS_SetDestinationPath(url), 0);
        EXPECT_EQ(OS_SetMacAddressToDB(kMac), 0);
        return setURL(url);
    }

    void setCount(int selector, int n)
    {
        ASSERT_EQ(Write_AllBkup_DestPath_LastBkupStatus(0, nullptr, nullptr, n, n, -1, nullptr,
                                                        selector),
                  0);
    }

    // URLs of the records a reader hands over (released here).
    static std::vector<std::string> urls(sGetVerDetails* versions, int n)
    {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i)
            out.emplace_back(versions[i].pcURL ? versions[i].pcURL : "(none)");
        freeVersions(versions, n);
        return out;
    }

    std::vector<std::string> versionURLs(const char* filter = nullptr)
    {
        sGetVerDetails* versions = nullptr;
        int n = -1;
        EXPECT_EQ(OS_GetVersionList(filter, 0, &versions, &n), 0);
        return urls(versions, n);
    }

    long liveBefore = 0;
};

TEST_F(VersionListTest, RecordFormatAndReadBack)
{
    const std::string url = setURL("smb://hub/Backup") + "/03_01_2008_10_30";
    Version ver("03_01_2008_10_30", url, {{"Macintosh HD", 1000}, {"Data", 5000000000LL}},
                {"/Users/x"}, 0);
    ASSERT_EQ(OS_SetVersionList(&ver.v), 0);
    EXPECT_EQ(readFile(file(OS_VERSION_LIST_FILE)),
              "16*03_01_2008_10_30*" + std::to_string(url.size()) + "*" + url +
                  "*1*1204367400*6*Studio*2\n"
                  "R*12*Macintosh HD*1000\n"
                  "R*4*Data*5000000000\n"
                  "0*0*1*0*0*0*0*0*0*0\n");
    EXPECT_EQ(count(STATUS_VERSION_COUNT), 0); // appending does not count
    setCount(STATUS_VERSION_COUNT, 1);

    sGetVerDetails* versions = nullptr;
    int n = 0;
    ASSERT_EQ(OS_GetVersionList(nullptr, 0, &versions, &n), 0);
    ASSERT_EQ(n, 1);
    const sGetVerDetails& v = versions[0];
    EXPECT_STREQ(v.aVersionName, "03_01_2008_10_30");
    EXPECT_EQ(std::string(v.pcURL), url);
    EXPECT_EQ(v.iCompleted, 1);
    EXPECT_STREQ(v.aComputerName, "Studio");
    EXPECT_EQ(v.stDate.iDay, 1);
    EXPECT_EQ(v.stDate.iMonth, 3);
    EXPECT_EQ(v.stDate.iYear, 2008);
    EXPECT_EQ(v.stDate.iWeekDay, -1);
    EXPECT_EQ(v.stTime.iHour, 10);
    EXPECT_EQ(v.stTime.iMinute, 30);
    ASSERT_NE(v.pDiskInfo, nullptr);
    EXPECT_EQ(v.pDiskInfo->cMark, 'R');
    EXPECT_STREQ(v.pDiskInfo->aVolumeName, "Macintosh HD");
    ASSERT_NE(v.pDiskInfo->pNext, nullptr);
    EXPECT_EQ(v.pDiskInfo->pNext->llBytes, 5000000000LL);
    EXPECT_EQ(v.pDiskInfo->pNext->pNext, nullptr);
    ASSERT_NE(v.pOptions, nullptr);
    EXPECT_EQ(v.pOptions->iDiscardOldVersions, 1);
    EXPECT_EQ(v.pOptions->ppExclusionList, nullptr);
    freeVersions(versions, n);
}

TEST_F(VersionListTest, DiscardListRecordsCarryNoVolumes)
{
    Version ver("v1", setURL("smb://hub/Backup") + "/v1", {{"Macintosh HD", 1000}},
                {"/Users/x", "/Users/y*z"}, 1);
    ASSERT_EQ(OS_SetDiscardVersionList(&ver.v), 0);
    ASSERT_EQ(OS_SetDiscardVersionList(&ver.v), 0);
    EXPECT_EQ(count(STATUS_DISCARD_COUNT), 2);
    const std::string url = setURL("smb://hub/Backup") + "/v1";
    const std::string record = "2*v1*" + std::to_string(url.size()) + "*" + url +
                               "*1*1204367400*6*Studio*0\n0*0*1*0*0*0*0*0*1*2\n"
                               "8*/Users/x\n10*/Users/y*z\n";
    EXPECT_EQ(readFile(file(OS_DISCARD_LIST_FILE)), record + record);

    sGetVerDetails* versions = nullptr;
    int n = 0;
    ASSERT_EQ(OS_GetDiscardVersionList(nullptr, 0, &versions, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(versions[1].pDiskInfo, nullptr);
    ASSERT_NE(versions[1].pOptions, nullptr);
    ASSERT_NE(versions[1].pOptions->ppExclusionList, nullptr);
    EXPECT_STREQ(versions[1].pOptions->ppExclusionList[1], "/Users/y*z");
    freeVersions(versions, n);
}

TEST_F(VersionListTest, ReadersHonourTheCountAndTheFilter)
{
    const std::string a = setURL("smb://hub/Backup"), b = setURL("smb://hub/Backup", "11-22");
    addVersions({a + "/v1", b + "/w1", a + "/v2", a + "/v3"});
    EXPECT_EQ(versionURLs().size(), 4u);

    // The count in the status file bounds the read.
    setCount(STATUS_VERSION_COUNT, 3);
    EXPECT_EQ(versionURLs(), (std::vector<std::string>{a + "/v1", b + "/w1", a + "/v2"}));
    setCount(STATUS_VERSION_COUNT, 4);

    // A URL filter in capitals keeps one set's records, in order.
    std::string upper = a;
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(versionURLs(upper.c_str()),
              (std::vector<std::string>{a + "/v1", a + "/v2", a + "/v3"}));

    // A count of 0 reads nothing, not even a missing file.
    setCount(STATUS_VERSION_COUNT, 0);
    unlink(file(OS_VERSION_LIST_FILE).c_str());
    sGetVerDetails* versions = reinterpret_cast<sGetVerDetails*>(1);
    int n = -1;
    EXPECT_EQ(OS_GetVersionList(nullptr, 0, &versions, &n), 0);
    EXPECT_EQ(versions, nullptr);
    EXPECT_EQ(n, 0);
    setCount(STATUS_VERSION_COUNT, 1);
    EXPECT_EQ(OS_GetVersionList(nullptr, 0, &versions, &n), -1);
    EXPECT_EQ(OS_GetVersionList(nullptr, 0, nullptr, &n), -1);
}

TEST_F(VersionListTest, PathFilterIsTurnedIntoItsURL)
{
    const std::string folder = volumes + "/Disk";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string local = "file://localhost" + setURL(folder);
    addVersions({local + "/v1", setURL("smb://hub/Backup") + "/v1", local + "/v2"});
    EXPECT_EQ(versionURLs(setURL(folder).c_str()),
              (std::vector<std::string>{local + "/v1", local + "/v2"}));
}

TEST_F(VersionListTest, RestoreListEndsAtTheNamedVersion)
{
    const std::string a = setURL("smb://hub/Backup"), b = setURL("smb://hub/Backup", "11-22");
    addVersions({a + "/v1", b + "/w1", a + "/v2", a + "/v3", a + "/v4"});
    sGetVerDetails* versions = nullptr;
    int n = 0;
    ASSERT_EQ(OS_GetVersionListForRestore((a + "/V2").c_str(), 0, &versions, &n), 0);
    EXPECT_EQ(urls(versions, n), (std::vector<std::string>{a + "/v1", a + "/v2"}));
    ASSERT_EQ(OS_GetVersionListForRestore(nullptr, 0, &versions, &n), 0);
    EXPECT_EQ(n, 5);
    freeVersions(versions, n);
}

TEST_F(VersionListTest, IncompleteRecordsEndTheRead)
{
    const std::string a = setURL("smb://hub/Backup");
    addVersions({a + "/v1"});
    const std::string good = readFile(file(OS_VERSION_LIST_FILE));
    struct Case {
        std::string tail;
        int result;
        int records;
        int restoreResult;
    } cases[] = {
        // A missing volume line hands over the complete records (the restore reader fails).
        {"2*v2*4*url2*1*-1*0*0*3\nR*1*X*1\n", 0, 1, -1},
        // A record without its options line is passed over (the restore reader fails).
        {"2*v2*4*url2*1*-1*0*0*1\nR*1*X*1\n", 0, 1, -1},
        // Claims of huge or negative counts allocate nothing and read what is there.
        {"2*v2*4*url2*1*-1*0*0*-7\n0*0*0*0*0*0*0*0*1*2147483647\n2*/a\n", 0, 2, 0},
        {"-9*v2*99999*url2*1*-1*-3*0*0\n0*0*0*0*0*0*0*0*0*0\n", 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        writeFile(file(OS_VERSION_LIST_FILE), good + c.tail);
        setCount(STATUS_VERSION_COUNT, 5);
        sGetVerDetails* versions = nullptr;
        int n = -1;
        EXPECT_EQ(OS_GetVersionList(nullptr, 0, &versions, &n), c.result);
        EXPECT_EQ(n, c.records);
        freeVersions(versions, n);
        EXPECT_EQ(OS_GetVersionListForRestore(nullptr, 0, &versions, &n), c.restoreResult);
        freeVersions(versions, n);
    }
    setCount(STATUS_VERSION_COUNT, -2);
    sGetVerDetails* versions = nullptr;
    int n = -1;
    EXPECT_EQ(OS_GetVersionList(nullptr, 0, &versions, &n), -1);
}

TEST_F(VersionListTest, BrokenRecordIsSkippedAndTheOthersRead)
{
    const std::string a = setURL("smb://hub/Backup");
    addVersions({a + "/v1"});
    const std::string first = readFile(file(OS_VERSION_LIST_FILE));
    addVersions({a + "/v3"});
    const std::string third = readFile(file(OS_VERSION_LIST_FILE)).substr(first.size());
    const std::string cases[] = {
        "garbage that is no record\n",
        // A head whose volume line and options line are missing.
        "2*v2*" + std::to_string(a.size() + 3) + "*" + a + "/v2*1*1204367400*6*Studio*1\n",
        // Options line cut short.
        "2*v2*4*url2*1*-1*0*0*0\n0*0*0\n",
        // A volume count far beyond the lines there are.
        "2*v2*4*url2*1*-1*0*0*900\nR*1*X*1\n",
    };
    for (const std::string& broken : cases) {
        SCOPED_TRACE(broken);
        writeFile(file(OS_VERSION_LIST_FILE), first + broken + third);
        EXPECT_EQ(versionURLs(), (std::vector<std::string>{a + "/v1", a + "/v3"}));
    }
}

TEST_F(VersionListTest, UnreadableListIsTakenFromTheDestinationsCopy)
{
    const std::string dest = root + "/dest";
    const std::string set = useDestination();
    addVersions({set + "/v1", set + "/v2"});
    const std::string copy = dest + "/Local Backup/" + kMac + "/" + OS_VERSION_LIST_FILE;
    std::filesystem::create_directories(dest + "/Local Backup/" + kMac);
    writeFile(copy, readFile(file(OS_VERSION_LIST_FILE)));

    writeFile(file(OS_VERSION_LIST_FILE), "nothing here reads as a record\n");
    EXPECT_EQ(versionURLs(), (std::vector<std::string>{set + "/v1", set + "/v2"}));
    // The catalogue has its list back.
    EXPECT_EQ(readFile(file(OS_VERSION_LIST_FILE)), readFile(copy));

    // No copy either: the read fails.
    unlink(file(OS_VERSION_LIST_FILE).c_str());
    unlink(copy.c_str());
    sGetVerDetails* versions = nullptr;
    int n = -1;
    EXPECT_EQ(OS_GetVersionList(nullptr, 0, &versions, &n), -1);
    freeVersions(versions, n);
}

// Each state a kill between two steps of a run's end can leave, put back in step.
TEST_F(VersionListTest, ReconcilingAfterAnInterruptedRunEnd)
{
    const std::string dest = root + "/dest";
    char url[OS_PATH_SIZE];
    ASSERT_EQ(OS_GetURLFromPath(dest.c_str(), url), 0);
    const std::string set = setURL(url);
    const std::string setFolder = dest + "/Local Backup/" + kMac;
    addVersions({set + "/v1"});
    auto makeVersionFolder = [&](const std::string& name) {
        std::filesystem::create_directories(setFolder + "/" + name);
        std::string tx = setFolder + "/" + name + "/" + OS_TRANSACTION_FILE;
        std::string text = "+" + root + "/Volumes/Data/a";
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        BkupFileNode node{};
        node.iCopied = 1;
        node.pcMarkAndPath = buf.data();
        ASSERT_EQ(OS_WriteTransactionXmlList(tx.c_str(), &node, 1), 0);
    };
    auto status = [&](const std::string& versionURL, int code) {
        std::string text = versionURL;
        text.resize(OS_PATH_SIZE);
        LastBkupStatus st{};
        st.stLastBkupDate = date(1, 3, 2008);
        st.stLastBkupTime = timeOfDay(10, 0, 0);
        st.stLastSchedDate = {-1, -1, -1, -1};
        st.stLastSchedTime = {-1, -1, -1, -1};
        st.pcLastVersionURL = text.data();
        st.iStatus = code;
        ASSERT_EQ(OS_SetLastBkupStatus(&st), 0);   // also counts the version, as a run's end does
    };
    auto discardURLs = [&] {
        sGetVerDetails* list = nullptr;
        int n = 0;
        EXPECT_EQ(OS_GetDiscardVersionList(nullptr, 0, &list, &n), 0);
        return urls(list, n);
    };
    auto lastCode = [] {
        LastBkupStatus* st = nullptr;
        EXPECT_EQ(OS_GetLastBkupStatus(&st), 0);
        const int code = st ? st->iStatus : -1;
        OS_FreeMemory(st);
        return code;
    };

    // Killed after the status was written: the version joins, the counter follows.
    makeVersionFolder("v2");
    Version v2("v2", set + "/v2");
    v2.v.iCompleted = 0;
    ASSERT_EQ(OS_SetDiscardVersionList(&v2.v), 0);
    status(set + "/v2", 1);
    EXPECT_EQ(count(STATUS_VERSION_COUNT), 2);
    EXPECT_EQ(OS_ReconcileCatalogue(), 0);
    EXPECT_EQ(versionURLs(), (std::vector<std::string>{set + "/v1", set + "/v2"}));
    EXPECT_TRUE(discardURLs().empty());
    EXPECT_EQ(count(STATUS_DISCARD_COUNT), 0);

    // Killed after joining the list, before leaving the discard list; the counter one ahead.
    Version v3("v3", set + "/v3");
    ASSERT_EQ(OS_SetDiscardVersionList(&v3.v), 0);
    addVersions({set + "/v3"});
    setCount(STATUS_VERSION_COUNT, 4);
    EXPECT_EQ(OS_ReconcileCatalogue(), 0);
    EXPECT_TRUE(discardURLs().empty());
    EXPECT_EQ(count(STATUS_VERSION_COUNT), 3);
    EXPECT_EQ(versionURLs().size(), 3u);

    // Success recorded for a version with no transaction file: the status says it was not added.
    std::filesystem::create_directories(setFolder + "/v4");
    Version v4("v4", set + "/v4");
    ASSERT_EQ(OS_SetDiscardVersionList(&v4.v), 0);
    status(set + "/v4", 1);
    EXPECT_EQ(OS_ReconcileCatalogue(), 0);
    EXPECT_EQ(versionURLs().size(), 3u);
    EXPECT_EQ(count(STATUS_VERSION_COUNT), 3);
    EXPECT_EQ(lastCode(), 128);

    // Temporary files of interrupted atomic writes go; other dot-files stay.
    const std::string leftovers[] = {file(".") + OS_VERSION_LIST_FILE + ".aB3dE9",
                                     setFolder + "/." + OS_VERSION_LIST_FILE + ".Zz0099",
                                     setFolder + "/v2/." + OS_TRANSACTION_FILE + ".q1w2e3"};
    for (const std::string& f : leftovers)
        writeFile(f, "half");
    writeFile(setFolder + "/v2/.keep", "mine");
    EXPECT_EQ(OS_ReconcileCatalogue(), 0);
    for (const std::string& f : leftovers)
        EXPECT_FALSE(exists(f)) << f;
    EXPECT_TRUE(exists(setFolder + "/v2/.keep"));

    // A list that cannot be read changes nothing (its counter above all).
    writeFile(file(OS_VERSION_LIST_FILE), "nothing here reads as a record\n");
    EXPECT_EQ(OS_ReconcileCatalogue(), -1);
    EXPECT_EQ(count(STATUS_VERSION_COUNT), 3);
}

// A list whose tail was cut (a record half written by an older writer, a disk that filled) is
// never appended to: the new record would be read as part of the cut one. It is written afresh
// from the records that read; and a damaged list never replaces the set's whole copy.
TEST_F(VersionListTest, ADamagedTailIsNeverAppendedTo)
{
    const std::string a = setURL("smb://hub/Backup");
    addVersions({a + "/v1", a + "/v2"});
    const std::string whole = readFile(file(OS_VERSION_LIST_FILE));
    const std::string set = root + "/set";
    std::filesystem::create_directories(set);
    writeFile(set + "/" + OS_VERSION_LIST_FILE, whole);
    const std::string cut[] = {
        // A head line cut inside its URL, with no line end: its stated length runs on.
        "2*v9*" + std::to_string(a.size() + 3) + "*" + a.substr(0, 12),
        // A whole head line, then nothing.
        "2*v9*" + std::to_string(a.size() + 3) + "*" + a + "/v9*1*1204367400*6*Studio*1\n",
        // Options line cut short.
        "2*v9*" + std::to_string(a.size() + 3) + "*" + a + "/v9*1*1204367400*6*Studio*0\n0*0*1",
    };
    for (const std::string& tail : cut) {
        SCOPED_TRACE(tail);
        writeFile(file(OS_VERSION_LIST_FILE), whole + tail);
        setCount(STATUS_VERSION_COUNT, 3);
        // The catalogue copy keeps the set's whole list.
        EXPECT_EQ(OS_CopyXML(set.c_str()), 0);
        EXPECT_EQ(readFile(set + "/" + OS_VERSION_LIST_FILE), whole);

        Version v3("v3", a + "/v3", {{"Macintosh HD", 10}});
        ASSERT_EQ(OS_SetVersionList(&v3.v), 0);
        EXPECT_EQ(versionURLs(), (std::vector<std::string>{a + "/v1", a + "/v2", a + "/v3"}));
        EXPECT_EQ(count(STATUS_VERSION_COUNT), 3);
        EXPECT_EQ(readFile(file(OS_VERSION_LIST_FILE)).find("v9"), std::string::npos);
    }

    // The discard list is kept the same way, and counted.
    const std::string discards = readFile(file(OS_DISCARD_LIST_FILE));
    writeFile(file(OS_DISCARD_LIST_FILE), discards + cut[0]);
    Version running("v4", a + "/v4");
    running.v.iCompleted = 0;
    ASSERT_EQ(OS_SetDiscardVersionList(&running.v), 0);
    sGetVerDetails* list = nullptr;
    int n = 0;
    ASSERT_EQ(OS_GetDiscardVersionList(nullptr, 0, &list, &n), 0);
    EXPECT_EQ(urls(list, n), (std::vector<std::string>{a + "/v4"}));
    EXPECT_EQ(count(STATUS_DISCARD_COUNT), 1);
}

// The set's own list on the destination is its history: a catalogue that lost its list takes it
// back at start-up, a new catalogue takes it in before its first run, and a shorter list never
// replaces it while its versions are there.
TEST_F(VersionListTest, TheSetsOwnListIsNeverLost)
{
    const std::string dest = root + "/dest";
    const std::string set = useDestination();
    const std::string setFolder = dest + "/Local Backup/" + kMac;
    int hour = 8;
    auto makeVersion = [&](const std::string& name) {
        std::filesystem::create_directories(setFolder + "/" + name);
        writeFile(setFolder + "/" + name + "/" + OS_TRANSACTION_FILE, "1*1*2*+x\n");
        Version v(name, set + "/" + name, {{"Macintosh HD", 10}});
        v.v.stTime = timeOfDay(hour++, 0, 0);
        ASSERT_EQ(OS_SetVersionList(&v.v), 0);
        setCount(STATUS_VERSION_COUNT, count(STATUS_VERSION_COUNT) + 1);
    };
    for (const char* name : {"v1", "v2", "v3"})
        makeVersion(name);
    ASSERT_EQ(OS_CopyXML(setFolder.c_str()), 0);
    const std::string copy = setFolder + "/" + OS_VERSION_LIST_FILE;
    const std::vector<std::string> three = {set + "/v1", set + "/v2", set + "/v3"};

    // The list is deleted; the daemon starts: the set's copy comes back, counted.
    unlink(file(OS_VERSION_LIST_FILE).c_str());
    EXPECT_EQ(OS_ReconcileCatalogue(), 0);
    EXPECT_EQ(versionURLs(), three);
    EXPECT_EQ(count(STATUS_VERSION_COUNT), 3);

    // A new catalogue: its own first version only. Copying it leaves the set's list alone.
    writeFile(file(OS_VERSION_LIST_FILE), "");
    setCount(STATUS_VERSION_COUNT, 0);
    makeVersion("v4");
    EXPECT_EQ(OS_CopyXML(setFolder.c_str()), 0);
    ASSERT_EQ(versionURLs(), (std::vector<std::string>{set + "/v4"}));
    EXPECT_EQ(readFile(copy).find("v4"), std::string::npos);
    // Taking the set's list in puts its versions before it, in time order, once.
    EXPECT_EQ(OS_MergeSetVersionList(setFolder.c_str()), 3);
    EXPECT_EQ(versionURLs(), (std::vector<std::string>{set + "/v1", set + "/v2", set + "/v3",
                                                       set + "/v4"}));
    EXPECT_EQ(count(STATUS_VERSION_COUNT), 4);
    EXPECT_EQ(OS_MergeSetVersionList(setFolder.c_str()), 0);
    // Now the catalogue holds all of them: its list replaces the copy.
    EXPECT_EQ(OS_CopyXML(setFolder.c_str()), 0);
    EXPECT_EQ(readFile(copy), readFile(file(OS_VERSION_LIST_FILE)));

    // A version deleted by hand, taken off the catalogue's list: the copy may lose it too; the
    // later versions of its set are marked, the newest (the run's own) is not.
    std::filesystem::remove_all(setFolder + "/v2");
    const char* gone[] = {nullptr};
    const std::string v2 = set + "/v2";
    gone[0] = v2.c_str();
    EXPECT_EQ(OS_DropVanishedVersions(gone, 1, (set + "/v4").c_str()), 0);
    sGetVerDetails* versions = nullptr;
    int n = 0;
    ASSERT_EQ(OS_GetVersionList(nullptr, 0, &versions, &n), 0);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(versions[0].iCompleted, 1);
    EXPECT_EQ(versions[1].iCompleted, OS_VERSION_INCOMPLETE);
    EXPECT_EQ(versions[2].iCompleted, 1);
    freeVersions(versions, n);
    EXPECT_EQ(count(STATUS_VERSION_COUNT), 3);
    EXPECT_EQ(OS_CopyXML(setFolder.c_str()), 0);
    EXPECT_EQ(readFile(copy), readFile(file(OS_VERSION_LIST_FILE)));
    // Nothing to take in: the deleted version's folder is not there.
    EXPECT_EQ(OS_MergeSetVersionList(setFolder.c_str()), 0);
}

TEST_F(VersionListTest, RemovingRecords)
{
    const std::string a = setURL("smb://hub/Backup");
    addVersions({a + "/v1", a + "/v2", a + "/v3"});
    const int marks[] = {0, 1, 0};
    ASSERT_EQ(OS_RemoveAllNodeFromDiscard(0, marks), 0);
    EXPECT_EQ(count(STATUS_VERSION_COUNT), 2);
    EXPECT_EQ(versionURLs(), (std::vector<std::string>{a + "/v1", a + "/v3"}));
    // Volume lines survive the rewrite of the version list.
    sGetVerDetails* versions = nullptr;
    int n = 0;
    ASSERT_EQ(OS_GetVersionList(nullptr, 0, &versions, &n), 0);
    ASSERT_NE(versions[1].pDiskInfo, nullptr);
    EXPECT_STREQ(versions[1].pDiskInfo->aVolumeName, "Macintosh HD");
    freeVersions(versions, n);
    EXPECT_EQ(OS_RemoveAllNodeFromDiscard(1, nullptr), -1);

    // The discard list loses its last record (the run in progress).
    Version d1("d1", a + "/d1"), d2("d2", a + "/d2");
    ASSERT_EQ(OS_SetDiscardVersionList(&d1.v), 0);
    ASSERT_EQ(OS_SetDiscardVersionList(&d2.v), 0);
    ASSERT_EQ(OS_RemoveLastNodeFromDiscard(), 0);
    EXPECT_EQ(count(STATUS_DISCARD_COUNT), 1);
    ASSERT_EQ(OS_GetDiscardVersionList(nullptr, 0, &versions, &n), 0);
    EXPECT_EQ(urls(versions, n), (std::vector<std::string>{a + "/d1"}));
    ASSERT_EQ(OS_RemoveLastNodeFromDiscard(), 0);
    EXPECT_EQ(count(STATUS_DISCARD_COUNT), 0);
    EXPECT_EQ(readFile(file(OS_DISCARD_LIST_FILE)), "");
}

TEST_F(VersionListTest, UpdateRenamesMatchingVersions)
{
    const std::string a = setURL("smb://hub/Backup");
    Version v1("v1", a + "/v1", {}, {"/Users/x"}, 1);
    ASSERT_EQ(OS_SetVersionList(&v1.v), 0);
    addVersions({a + "/v2"});
    setCount(STATUS_VERSION_COUNT, 2);
    const std::string before = readFile(file(OS_VERSION_LIST_FILE));

    Version merged("v1D", a + "/v1D");
    ASSERT_EQ(OS_UpdateVersionList((a + "/nothing").c_str(), &merged.v), 0);
    EXPECT_EQ(readFile(file(OS_VERSION_LIST_FILE)), before);
    // The match is exact: another spelling of the URL is not renamed.
    ASSERT_EQ(OS_UpdateVersionList((a + "/V1").c_str(), &merged.v), 0);
    EXPECT_EQ(readFile(file(OS_VERSION_LIST_FILE)), before);

    ASSERT_EQ(OS_UpdateVersionList((a + "/v1").c_str(), &merged.v), 0);
    sGetVerDetails* versions = nullptr;
    int n = 0;
    ASSERT_EQ(OS_GetVersionList(nullptr, 0, &versions, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(versions[0].aVersionName, "v1D");
    EXPECT_EQ(std::string(versions[0].pcURL), a + "/v1D");
    EXPECT_EQ(versions[0].pOptions->iUseExclusionList, 0);
    EXPECT_EQ(versions[0].pOptions->ppExclusionList, nullptr);
    EXPECT_EQ(std::string(versions[1].pcURL), a + "/v2");
    freeVersions(versions, n);
    EXPECT_EQ(count(STATUS_VERSION_COUNT), 2);
}

TEST_F(VersionListTest, ReplacingTheDestinationMovesTheWholeSet)
{
    const std::string oldDest = "smb://hub/Backup";
    const std::string a = setURL(oldDest), other = setURL("smb://hub/Other", "11-22");
    addVersions({a + "/v1", other + "/w1", a + "/v2", a + "/v3"});
    ASSERT_EQ(OS_SetDestinationPath(oldDest.c_str()), 0);
    LastBkupStatus rec{};
    rec.stLastBkupDate = date(1, 3, 2008);
    rec.stLastBkupTime = timeOfDay(10, 30, 0);
    rec.stLastSchedDate = sDateofBackup{-1, -1, -1, -1};
    rec.stLastSchedTime = sTimeofBackup{-1, -1, -1, -1};
    std::string last = a + "/v3";
    rec.pcLastVersionURL = last.data();
    rec.iStatus = 2;
    ASSERT_EQ(OS_SetLastBkupStatus(&rec), 0);

    // The new disk already holds the set's folder (the user copied the backups over).
    const std::string disk = volumes + "/NewDisk";
    const std::string newSetFolder = disk + "/Local Backup/" + kMac;
    ASSERT_EQ(system(("mkdir -p '" + newSetFolder + "'").c_str()), 0);
    const std::string newDest = "file://localhost" + disk;
    ASSERT_EQ(OS_ReplaceDestinationPath(newDest.c_str()), 0);

    const std::string moved = setURL(newDest);
    EXPECT_EQ(versionURLs(), (std::vector<std::string>{moved + "/v1", other + "/w1",
                                                        moved + "/v2", moved + "/v3"}));
    char* dest = nullptr;
    ASSERT_EQ(OS_GetDestinationPath(&dest), 0);
    EXPECT_EQ(std::string(dest), newDest);
    OS_FreeMemory(dest);
    LastBkupStatus* status = nullptr;
    ASSERT_EQ(OS_GetLastBkupStatus(&status), 0);
    EXPECT_EQ(std::string(status->pcLastVersionURL), moved + "/v3");
    EXPECT_EQ(status->iStatus, 2);
    EXPECT_EQ(status->stLastBkupDate.iDay, 1);
    OS_FreeMemory(status);
    // The catalogue went along to the new set folder, naming the versions of that set alone
    // (another destination's version would be one a restore from this disk cannot find), and
    // its status file counts them.
    const std::string setList = readFile(newSetFolder + "/" + OS_VERSION_LIST_FILE);
    EXPECT_EQ(setList.find("/w1"), std::string::npos) << setList;
    ASSERT_EQ(OS_ChangeMainXMLPath((newSetFolder + "/").c_str()), 0);
    EXPECT_EQ(versionURLs(), (std::vector<std::string>{moved + "/v1", moved + "/v2",
                                                        moved + "/v3"}));
    EXPECT_EQ(count(STATUS_VERSION_COUNT), 3);
    ASSERT_EQ(OS_ResetMainXMLPath(), 0);
    EXPECT_EQ(OS_ReplaceDestinationPath(nullptr), -1);
    EXPECT_EQ(OS_ReplaceDestinationPath(""), -1);
}

} // namespace
