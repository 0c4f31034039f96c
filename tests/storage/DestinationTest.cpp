// Backup URLs and local paths, share mounting through folder shares, unmounting and the
// volume-relative path form.
#include "CatalogueTestUtil.h"
#include "FakeClock.h"
#include "OS_ShareMounter.h"

#include <arpa/inet.h>
#include <unistd.h>

using namespace cattest;

namespace {

class DestinationTest : public CatalogueTest
{
protected:
    void SetUp() override
    {
        CatalogueTest::SetUp();
        shares = root + "/shares";
        for (const char* share : {"hub/Backup", "hub/Back up", "nas/Media"})
            ASSERT_EQ(system(("mkdir -p '" + shares + "/" + share + "'").c_str()), 0);
        tempRoot.setEnv("OMBREL_SHARE_FOLDERS", QString::fromStdString(shares));
        tempRoot.setEnv("OMBREL_BOOT_VOLUME_NAME", QStringLiteral("Macintosh HD"));
        ASSERT_EQ(symlink("/", (volumes + "/Macintosh HD").c_str()), 0);
        // A local disk that happens to carry the share's name.
        ASSERT_EQ(mkdir((volumes + "/Backup").c_str(), 0755), 0);
        sharemount::testSetFaults(0, 0);
    }

    void TearDown() override { sharemount::testSetFaults(0, 0); }

    std::string pathFromURL(const std::string& url, int* mounted = nullptr)
    {
        char buf[OS_PATH_SIZE];
        if (OS_GetPathFromURL(url.c_str(), buf, mounted) != 0)
            return "(fail)";
        return buf;
    }

    std::string urlFromPath(const std::string& path)
    {
        char buf[OS_PATH_SIZE];
        if (OS_GetURLFromPath(path.c_str(), buf) != 0)
            return "(fail)";
        return buf;
    }

    std::string shares;
};

TEST_F(DestinationTest, MountsAnUnmountedShareOnlyWhenAsked)
{
    // Without a flag pointer nothing is mounted.
    EXPECT_EQ(pathFromURL("smb://hub/Backup/Local Backup"), "(fail)");
    EXPECT_EQ(sharemount::testMountCalls(), 0);

    int mounted = -1;
    EXPECT_EQ(pathFromURL("smb://hub/Backup/Local Backup/", &mounted),
              volumes + "/Backup-1/Local Backup/");
    EXPECT_EQ(mounted, 1);
    struct stat st;
    ASSERT_EQ(lstat((volumes + "/Backup-1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // Mounted now: found again without mounting, whatever the case of host and share.
    mounted = -1;
    EXPECT_EQ(pathFromURL("smb://HUB/backup/Local Backup/x", &mounted),
              volumes + "/Backup-1/Local Backup/x");
    EXPECT_EQ(mounted, 0);
    EXPECT_EQ(sharemount::testMountCalls(), 1);

    // A failed mount, and a share that the host does not have.
    sharemount::testSetFaults(1, 0);
    EXPECT_EQ(pathFromURL("smb://nas/Media/a", &mounted), "(fail)");
    EXPECT_EQ(mounted, 0);
    EXPECT_EQ(pathFromURL("smb://nas/Nothing/a", &mounted), "(fail)");
    EXPECT_EQ(pathFromURL("smb://nas/Media/a", &mounted), volumes + "/Media/a");
    EXPECT_EQ(mounted, 1);
    // A URL with no share names nothing to mount.
    EXPECT_EQ(pathFromURL("smb://nas/", &mounted), "(fail)");
    EXPECT_EQ(pathFromURL("", &mounted), "(fail)");
    EXPECT_EQ(doMountServerVolume(nullptr), 0);
}

TEST_F(DestinationTest, URLsAndPaths)
{
    int mounted = 0;
    ASSERT_NE(pathFromURL("smb://hub/Backup/x", &mounted), "(fail)");
    ASSERT_NE(pathFromURL("smb://hub/Back up/x", &mounted), "(fail)");
    const std::string share = volumes + "/Backup-1";
    ASSERT_EQ(mkdir((share + "/Local Backup").c_str(), 0755), 0);

    struct Case {
        std::string url;
        std::string path;
    } toPath[] = {
        {"smb://hub/Back up/a b", volumes + "/Back up/a b"},
        {"smb://hub/Back%20up/a%20b", volumes + "/Back up/a b"},
        {"cifs://hub/Backup/Local Backup", share + "/Local Backup"},
        {"smb://user@hub/Backup", share},
        {"file://localhost/Users/a%20b", "/Users/a b"},
        {"file://localhost/Users/50%25/x", "/Users/50%/x"},
        {"file://localhost/Users/50%ZZ%4", "/Users/50%ZZ%4"},
        {"file:///Volumes/Data/", "/Volumes/Data/"},
    };
    for (const Case& c : toPath)
        EXPECT_EQ(pathFromURL(c.url), c.path) << c.url;

    Case toURL[] = {
        // The share's own name, not the local entry's, and the rest of the path behind it.
        {"smb://hub/Backup/Local Backup/v1", share + "/Local Backup/v1"},
        {"smb://hub/Backup", share},
        {"smb://hub/Back up/new folder/x", volumes + "/Back up/new folder/x"},
        // A path on the boot volume, existing or not, gives the whole path.
        {"file://localhost" + root + "/missing/file", root + "/missing/file"},
        {"file://localhost" + volumes + "/Backup/x", volumes + "/Backup/x"},
        // "%" is the one character escaped, so the path comes back unchanged.
        {"smb://hub/Backup/50%25AB", share + "/50%AB"},
        {"(fail)", "/no-such-item-below-root"},
    };
    for (const Case& c : toURL) {
        EXPECT_EQ(urlFromPath(c.path), c.url) << c.path;
        if (c.url != "(fail)") {
            EXPECT_EQ(pathFromURL(c.url), c.path) << c.url;
        }
    }
}

TEST_F(DestinationTest, VolumeURLsAndMountedShares)
{
    int mounted = 0;
    ASSERT_NE(pathFromURL("smb://hub/Backup/x", &mounted), "(fail)");
    // A hidden entry of the volumes root is never taken for a share.
    ASSERT_EQ(symlink((shares + "/nas/Media").c_str(), (volumes + "/.Media").c_str()), 0);

    struct Case {
        std::string path;
        const char* url;
    } cases[] = {
        {volumes + "/Backup-1", "smb://hub/Backup"},
        {root, "file://localhost/"},
        {volumes + "/Macintosh HD/tmp", nullptr}, // set below: the boot link's own URL
        {root + "/missing", nullptr},
    };
    for (const Case& c : cases) {
        char* url = getURLFromFileSystemPath(c.path.c_str());
        if (c.path == volumes + "/Macintosh HD/tmp") {
            ASSERT_NE(url, nullptr);
            EXPECT_EQ(std::string(url), "file://localhost" + volumes + "/Macintosh HD/");
        } else if (c.url) {
            ASSERT_NE(url, nullptr) << c.path;
            EXPECT_STREQ(url, c.url);
        } else {
            EXPECT_EQ(url, nullptr) << c.path;
        }
        OS_FreeMemory(url);
    }

    char buf[OS_PATH_SIZE];
    EXPECT_EQ(findMountedPath("HUB", "BACKUP", buf), 0);
    EXPECT_EQ(std::string(buf), volumes + "/Backup-1");
    // Another user's link to the share, first by name, is passed by.
    ASSERT_EQ(symlink((shares + "/hub/Backup").c_str(), (volumes + "/Backup-0").c_str()), 0);
    if (lchown((volumes + "/Backup-0").c_str(), geteuid() + 4242, gid_t(-1)) == 0) {
        EXPECT_EQ(findMountedPath("hub", "Backup", buf), 0);
        EXPECT_EQ(std::string(buf), volumes + "/Backup-1");
    }
    unlink((volumes + "/Backup-0").c_str());
    EXPECT_EQ(findMountedPath("nas", "Media", buf), -1);
    EXPECT_EQ(findMountedPath("127.0.0.2", "Backup", buf), -1);
}

TEST_F(DestinationTest, UnmountTriesFiveTimesOneSecondApart)
{
    int mounted = 0;
    ASSERT_EQ(pathFromURL("smb://hub/Backup/x", &mounted), volumes + "/Backup-1/x");
    FakeClock clock;
    FakeClock::Scope scope(clock);

    sharemount::testSetFaults(5, 5);
    const int64_t start = clock.monotonicMs();
    EXPECT_EQ(OS_UnmountVolume((volumes + "/Backup-1/x").c_str()), -1);
    EXPECT_EQ(sharemount::testUnmountCalls(), 5);
    EXPECT_EQ(clock.monotonicMs() - start, 5000);
    EXPECT_TRUE(exists(volumes + "/Backup-1"));

    // Busy twice, then free: the third try unmounts.
    sharemount::testSetFaults(0, 2);
    EXPECT_EQ(OS_UnmountVolume((volumes + "/Backup-1").c_str()), 0);
    EXPECT_EQ(sharemount::testUnmountCalls(), 3);
    EXPECT_FALSE(exists(volumes + "/Backup-1"));
    EXPECT_TRUE(exists(shares + "/hub/Backup"));

    // Nothing this layer mounted: a local folder, the boot volume, a path elsewhere.
    sharemount::testSetFaults(0, 0);
    EXPECT_EQ(OS_UnmountVolume((volumes + "/Backup").c_str()), -1);
    EXPECT_EQ(OS_UnmountVolume((volumes + "/Macintosh HD").c_str()), -1);
    EXPECT_EQ(OS_UnmountVolume(root.c_str()), -1);
    EXPECT_EQ(sharemount::testUnmountCalls(), 2);
    EXPECT_TRUE(exists(volumes + "/Backup"));
}

TEST_F(DestinationTest, VolumeRelativePaths)
{
    std::string upper = volumes;
    upper.replace(upper.size() - 7, 7, "VOLUMES");
    struct Case {
        std::string path;
        const char* offset;
    } cases[] = {
        {upper + "/Data/x", "Data/x"},
        {volumes + "/Macintosh HD/Users", "Macintosh HD/Users"},
        {"/Users/user", "Macintosh HD/Users/user"},
        {"/", "Macintosh HD/"},
    };
    for (const Case& c : cases) {
        char buf[OS_PATH_SIZE] = "junk";
        EXPECT_STREQ(OS_GetBkupOffsetPath(c.path.c_str(), buf), c.offset) << c.path;
    }
}

TEST_F(CatalogueTest, ShareMountPassesTheCredentialOnlyInItsFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "SMB mounting runs as root";
    // A stand-in for mount.cifs that records what it was given.
    const std::string helper = root + "/mount-helper";
    writeFile(helper, "#!/bin/sh\n"
                      "rec=\"$0.record\"\n"
                      "printf '%s\\n' \"$@\" > \"$rec\"\n"
                      "cred=$(printf '%s' \"$4\" | sed -e 's/^credentials=//' -e 's/,.*//')\n"
                      "stat -c '%a %u' \"$cred\" >> \"$rec\"\n"
                      "cat \"$cred\" >> \"$rec\"\n"
                      "exit $(cat \"$0.exit\")\n");
    chmod(helper.c_str(), 0755);
    tempRoot.setEnv("OMBREL_MOUNT_CIFS", QString::fromStdString(helper));
    const std::string credential = sharemount::credentialPath();
    // Root mounts only the recorded destination, on one of this machine's networks.
    tempRoot.setEnv("OMBREL_INTERFACES", QStringLiteral("t0,127.0.0.9,255.0.0.0,127.255.255.255"));
    ASSERT_EQ(OS_InitDB(), 0);
    ASSERT_EQ(OS_SetDestinationPath("smb://127.0.0.2/Backup/Local Backup"), 0);

    // A failed mount leaves no mount point; the default credential was put in a root-only file.
    // The daemon's own mount point takes a name no user can foresee: "Backup-" and eight
    // hexadecimal digits, whatever the volumes folder holds ("Backup" is a local disk here).
    sharemount::setDaemonMountNames(true);
    struct Reset {
        ~Reset() { sharemount::setDaemonMountNames(false); }
    } reset;
    const auto mountPoint = [&] {
        const std::string record = readFile(helper + ".record");
        const size_t first = record.find('\n');
        return first == std::string::npos ? std::string() : record.substr(first + 1, record.find('\n', first + 1) - first - 1);
    };
    writeFile(helper + ".exit", "1");
    EXPECT_EQ(doMountServerVolume("smb://127.0.0.2/Backup/Local Backup"), -1);
    const std::string failed = mountPoint();
    ASSERT_EQ(failed.size(), volumes.size() + std::string("/Backup-").size() + 8) << failed;
    EXPECT_EQ(failed.compare(0, volumes.size() + 8, volumes + "/Backup-"), 0) << failed;
    EXPECT_FALSE(exists(failed));
    EXPECT_EQ(readFile(helper + ".record"),
              "//127.0.0.2/Backup\n" + failed + "\n-o\ncredentials=" + credential +
                  ",iocharset=utf8,uid=0,gid=0,file_mode=0600,dir_mode=0700,nosuid,nodev,ip=127.0.0.2\n"
                  "600 0\n"
                  "username=guest\npassword=guest\n");

    writeFile(helper + ".exit", "0");
    EXPECT_EQ(doMountServerVolume("smb://127.0.0.2/Backup"), 0);
    const std::string made = mountPoint();
    EXPECT_NE(made, failed);
    struct stat st;
    EXPECT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Root's mount point, like the files and folders of the mount, is root's alone.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    rmdir(made.c_str());

    // A credential file that others can read is refused, and nothing is run.
    unlink((helper + ".record").c_str());
    chmod(credential.c_str(), 0644);
    EXPECT_EQ(doMountServerVolume("smb://127.0.0.2/Backup"), -1);
    EXPECT_FALSE(exists(helper + ".record"));
    // So is a helper that others could change.
    chmod(credential.c_str(), 0600);
    chmod(helper.c_str(), 0777);
    EXPECT_EQ(doMountServerVolume("smb://127.0.0.2/Backup"), -1);
    EXPECT_FALSE(exists(helper + ".record"));
    // Names that could pass for options never reach the helper.
    chmod(helper.c_str(), 0755);
    EXPECT_EQ(doMountServerVolume("smb://-o/Backup"), -1);
    EXPECT_EQ(doMountServerVolume("smb://hub/a,b"), -1);
    EXPECT_FALSE(exists(helper + ".record"));
}

} // namespace

TEST_F(DestinationTest, FileURLsTakeOneCanonicalForm)
{
    const std::pair<const char*, const char*> cases[] = {
        {"file:///x/y/", "file://localhost/x/y/"},
        {"FILE:///x", "file://localhost/x"},
        {"file://localhost/x", "file://localhost/x"},
        {"File://LOCALHOST/x", "file://LOCALHOST/x"},
        {"smb://hub/Share/x", "smb://hub/Share/x"},
        {"/plain/path", "/plain/path"},
    };
    for (const auto& [in, out] : cases) {
        char buf[OS_PATH_SIZE];
        ASSERT_EQ(OS_CanonicalURL(in, buf), 0) << in;
        EXPECT_STREQ(buf, out) << in;
    }
    char buf[OS_PATH_SIZE];
    EXPECT_EQ(OS_CanonicalURL(("file://" + std::string(1030, 'a')).c_str(), buf), -1);
}

// The appliance's address is kept for one share and given only for it; a destination without
// one (kept from before addresses were) has none.
TEST_F(DestinationTest, TheAppliancesAddressIsKeptForItsShareAlone)
{
    char buf[INET_ADDRSTRLEN] = "junk";
    EXPECT_EQ(OS_GetDestinationAddress("OMBREL-2", "Backup", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    for (const char* bad : {"10.9.0", "10.9.0.2.1", "ombrel-2", "::1", "10.9.0.2\n"})
        EXPECT_EQ(OS_SetDestinationAddress("smb://OMBREL-2/Backup/Local Backup", bad), -1) << bad;
    for (const char* url : {"file://localhost/x", "smb://OMBREL-2", "smb://OMBREL-2/", "/plain"})
        EXPECT_EQ(OS_SetDestinationAddress(url, "10.9.0.2"), -1) << url;
    ASSERT_EQ(OS_SetDestinationAddress("smb://OMBREL-2/Sauvegard%25e9/Local Backup", "10.9.0.2"), 0);
    const struct {
        const char* host;
        const char* share;
        const char* address;
    } cases[] = {
        {"OMBREL-2", "Sauvegard%e9", "10.9.0.2"},
        {"ombrel-2", "SAUVEGARD%E9", "10.9.0.2"},
        {"OMBREL-2", "Sauvegarde", ""},
        {"OMBREL-3", "Sauvegard%e9", ""},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(OS_GetDestinationAddress(c.host, c.share, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, c.address) << c.host << " " << c.share;
    }
    ASSERT_EQ(OS_SetDestinationAddress("smb://OMBREL-2/x", ""), 0);
    ASSERT_EQ(OS_GetDestinationAddress("OMBREL-2", "Sauvegard%e9", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
}

// Share names match as an SMB server matches them: case aside in every script, nothing more.
TEST(ShareNameTest, CaseIsIgnoredInEveryScriptAndNothingElse)
{
    const struct {
        const char* a;
        const char* b;
        int same;
    } cases[] = {
        {"Backup", "BACKUP", 1},
        {"Sauvegard\xc3\xa9", "SAUVEGARD\xc3\x89", 1},
        {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", 1},
        {"\xd0\xb0\xd1\x80\xd1\x85\xd0\xb8\xd0\xb2", "\xd0\x90\xd0\xa0\xd0\xa5\xd0\x98\xd0\x92", 1},
        {"\xce\xb1\xcf\x81\xcf\x87\xce\xb5\xce\xaf\xce\xbf", "\xce\x91\xce\xa1\xce\xa7\xce\x95\xce\x8a\xce\x9f", 1},
        {"\xc5\x82\xc3\xb3" "d\xc5\xba", "\xc5\x81\xc3\x93" "D\xc5\xb9", 1},
        {"Sauvegard\xc3\xa9", "Sauvegarde", 0},
        {"Backup", "Backup1", 0},
        {"Backup", "Backu", 0},
        {"Pho\xfftos", "PHO\xfftos", 1},
        {"Pho\xfftos", "Pho\xfetos", 0},
        {"", "", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OS_SameShareName(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(OS_SameShareName(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
    EXPECT_EQ(OS_SameShareName(nullptr, "x"), 0);
}
