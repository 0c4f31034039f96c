/*
 * Exercises the storage layer's file and folder calls on a real temporary tree, where a Volumes
 * folder holds one volume, Data. The tests typically arrange files, links and modes, call an OS_
 * function, and then compare its result, errno and the state of the disk. Paths are resolved into
 * the temporary root, so the machine's own folders are not used. The list of read-only folders
 * outlives a single call, so it is cleared after each fixture test.
 */
#include "OSAL.h"
#include "StorageTestUtil.h"
#include "TempRoot.h"
#include "OtherUsers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using storagetest::s;

namespace {

// Follows links, so a link to a folder counts as a folder.
bool isDir(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Looks at the name itself, so a dangling link still exists. The removal tests need this to see
// that the link is gone, whatever its target.
bool exists(const std::string& p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The temporary stream closes at the end of the statement, so the content is in the file when this
// returns.
void makeFile(const std::string& p, const std::string& content = "x")
{
    std::ofstream(p) << content;
}

// Returns the permission bits together with setuid, setgid and sticky, which the check for 02775
// relies on.
mode_t modeOf(const std::string& p)
{
    struct stat st;
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

class OsFile : public TempRootTest
{
protected:
    void SetUp() override
    {
        volumes = s(tempRoot.resolve("/Volumes"));
        ASSERT_EQ(mkdir(volumes.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((volumes + "/Data").c_str(), 0755), 0);
    }
    // Without this, folders added by one test would be changed again by a later test that applies
    // the list.
    void TearDown() override { OS_ClearReadOnlyFolderList(); }

    std::string volumes;
};

} // namespace

TEST_F(OsFile, CreateFolderPathFollowsTheVolumeFolderRule)
{
    const std::string outside = s(tempRoot.path()) + "/plain";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    makeFile(volumes + "/Data/file");
    ASSERT_EQ(symlink((volumes + "/Data").c_str(), (volumes + "/Linked").c_str()), 0);

    // Below Volumes, the first folder has to exist already: Gone/a/b fails with ENXIO and Gone is
    // not made, while Data/a/b/c is created at all depths. Volumes itself gives EINVAL. Outside
    // Volumes, missing folders are simply created. A file in the way gives EEXIST even when it
    // stands in the middle of the path.
    struct Case {
        std::string path;
        int result;
        int error;         // errno expected on failure
        std::string made;  // a folder that exists afterwards, or ""
        std::string absent;// a path that must not exist afterwards, or ""
    };
    const Case cases[] = {
        {volumes + "/Gone/a/b", -1, ENXIO, "", volumes + "/Gone"},
        {volumes, -1, EINVAL, "", ""},
        {volumes + "/Data", 0, 0, volumes + "/Data", ""},
        {volumes + "/Data/one", 0, 0, volumes + "/Data/one", ""},
        {volumes + "/Data/a/b/c", 0, 0, volumes + "/Data/a/b/c", ""},
        {volumes + "/Linked/through", 0, 0, volumes + "/Data/through", ""},
        {volumes + "/Data/file", -1, EEXIST, "", ""},
        {volumes + "/Data/file/below", -1, EEXIST, "", ""},
        // A failure other than the four named ones is still a failure, not "it exists".
        {volumes + "/Data/" + std::string(300, 'n'), -1, ENAMETOOLONG, "", ""},
        {volumes + "/Data/" + std::string(1100, 'n'), -1, ENAMETOOLONG, "", ""},
        {outside + "/x/y", 0, 0, outside + "/x/y", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 120));
        // Cleared so that an errno left by the previous case cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(OS_CreateFolderPathMAC(c.path.c_str(), 0, 0), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error);
        }
        if (!c.made.empty()) {
            EXPECT_TRUE(isDir(c.made));
        }
        if (!c.absent.empty()) {
            EXPECT_FALSE(exists(c.absent));
        }
    }
    EXPECT_EQ(OS_CreateFolderPath(nullptr, 0, 0), -1);
    EXPECT_EQ(OS_CreateFolderPath((volumes + "/Data/m").c_str(), 0, 1), -1); // mode 1 needs a source
}

TEST_F(OsFile, CreateFolderPathModeOneStopsAtFirstMissingFolder)
{
    // With mode 1 and a last argument of 1, a missing folder is an error and nothing is made, not
    // even the first missing level.
    EXPECT_EQ(OS_CreateFolderPathMAC((volumes + "/Data/new/deeper").c_str(), 1, 1), -1);
    EXPECT_FALSE(exists(volumes + "/Data/new"));
    ASSERT_EQ(mkdir((volumes + "/Data/have").c_str(), 0755), 0);
    EXPECT_EQ(OS_CreateFolderPathMAC((volumes + "/Data/have").c_str(), 1, 1), 0);
}

TEST_F(OsFile, CreateFolderPathRefusesUnwritableParent)
{
    // Mode 0555 denies writing to the owner too, so an ordinary user is refused in a folder of
    // their own. Root ignores these bits, hence the second path below.
    ASSERT_EQ(mkdir((volumes + "/Data/locked").c_str(), 0555), 0);
    const std::string path = volumes + "/Data/locked/a";
    if (geteuid() != 0) {
        errno = 0;
        EXPECT_EQ(OS_CreateFolderPathMAC(path.c_str(), 0, 0), -1);
        EXPECT_EQ(errno, EACCES);
        return;
    }
    // Root writes anywhere: try as an unprivileged user in a child process.
    if (QString why; !canActAsOtherUsers(&why))
        GTEST_SKIP() << "root writes anywhere, and " << why.toStdString();
    // The unprivileged user must be able to pass through these folders. Otherwise EACCES would
    // come from higher up and prove nothing about the locked one.
    for (const QString& dir : {tempRoot.path(), tempRoot.root()})
        chmod(s(dir).c_str(), 0755);
    // Root given up with setuid cannot be taken back, so that happens in a child and the test
    // process keeps its rights.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it. Exit
        // code 2 keeps a failed switch apart from a wrong result, which gives 1.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        errno = 0;
        const int result = OS_CreateFolderPathMAC(path.c_str(), 0, 0);
        // _exit skips the exit handlers and buffered output inherited from the parent, which would
        // otherwise run or appear twice.
        _exit(result == -1 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(exists(path));
}

TEST_F(OsFile, HistoryModeCreatesMissingFolders)
{
    const std::string path = volumes + "/Data/h1/h2";
    // The same mode 1 as in the test above, but a last argument of 2 creates the missing levels
    // instead of stopping at the first.
    EXPECT_EQ(OS_CreateFolderPathMAC(path.c_str(), 1, 2), 0);
    EXPECT_TRUE(isDir(path));
    EXPECT_EQ(OS_CreateFolderPathHistory(path.c_str()), 0);
}

TEST_F(OsFile, RemoveNeverFollowsLinks)
{
    const std::string tree = volumes + "/Data/version";
    const std::string outside = volumes + "/Data/live";
    ASSERT_EQ(OS_CreateFolderPathMAC((tree + "/a/b").c_str(), 0, 0), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    makeFile(outside + "/precious");
    makeFile(tree + "/a/b/file");
    // The tree gets a link to a folder and a link to a file, both leading to outside. A removal
    // that entered the first or followed the second would delete "precious".
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link-to-folder").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (tree + "/link-to-file").c_str()), 0);

    EXPECT_EQ(OS_RemoveDirectory(tree.c_str()), 0);
    EXPECT_FALSE(exists(tree));
    EXPECT_TRUE(exists(outside + "/precious"));

    // A link given directly goes, its target stays.
    const std::string link = volumes + "/Data/direct";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    EXPECT_EQ(OS_RemoveFile(link.c_str()), 0);
    EXPECT_FALSE(exists(link));
    EXPECT_TRUE(exists(outside + "/precious"));

    // Removing a folder that is not there is reported as a failure, not as work already done.
    EXPECT_EQ(OS_RemoveDirectory((volumes + "/Data/missing").c_str()), -1);
    EXPECT_EQ(OS_RemoveFile((outside + "/precious").c_str()), 0);
    EXPECT_FALSE(exists(outside + "/precious"));
}

TEST_F(OsFile, PresenceAndMoving)
{
    const std::string a = volumes + "/Data/a", b = volumes + "/Data/b";
    makeFile(a, "first");
    makeFile(b, "second");
    // 0 means present and -1 absent, the reverse of a boolean.
    EXPECT_EQ(OS_IsFilePresent(a.c_str()), 0);
    EXPECT_EQ(OS_IsFilePresent(nullptr), -1);
    ASSERT_EQ(symlink((volumes + "/Data/nowhere").c_str(), (volumes + "/Data/dangling").c_str()), 0);
    EXPECT_EQ(OS_IsFilePresent((volumes + "/Data/dangling").c_str()), -1); // a link counts by its target

    errno = 0;
    // Unlike rename, which replaces an existing file, the move refuses when the target name is
    // taken. Reading b afterwards shows that it was not emptied either.
    EXPECT_EQ(OS_MoveFile(a.c_str(), b.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    std::string content;
    std::ifstream(b) >> content;
    EXPECT_EQ(content, "second");

    EXPECT_EQ(OS_MoveFile(a.c_str(), (volumes + "/Data/c").c_str()), 0);
    EXPECT_FALSE(exists(a));
    EXPECT_TRUE(exists(volumes + "/Data/c"));
}

TEST(OsFileName, LastComponent)
{
    // The name is whatever follows the last slash: "/a/b/c.txt" gives "c.txt", a path without a
    // slash is returned whole, and "a/" gives an empty name.
    const struct {
        const char* path;
        const char* name;
    } cases[] = {{"/a/b/c.txt", "c.txt"}, {"x", "x"}, {"a/", ""}, {"/", ""}};
    for (const auto& c : cases) {
        // The old content shows that an empty name is really written: for "a/" the buffer must end
        // up empty, not still hold "stale".
        char buf[OS_PATH_SIZE] = "stale";
        EXPECT_EQ(OS_GetFileName(c.path, buf), buf);
        EXPECT_STREQ(buf, c.name) << c.path;
    }
}

TEST_F(OsFile, CatalogueFolderIsCreatedByTheSharedPolicyWhateverTheUmask)
{
    // A umask of 077 would cut 0755 to 0700 and 02775 to 02700, so the exact modes below show that
    // it has no effect. It applies to the whole process and is put back straight after the call.
    const mode_t old = umask(077);
    char buf[OS_PATH_SIZE];
    EXPECT_EQ(OS_GetWindowsDirectory(buf, sizeof buf), 0);
    umask(old);
    const std::string folder = s(tempRoot.resolve("/Library/Preferences/Torvak/OmbrelControlCenter"));
    EXPECT_EQ(std::string(buf), folder);
    EXPECT_TRUE(isDir(s(tempRoot.resolve("/Library/Preferences/Torvak"))));
    // The setgid bit and group write let members of the folder's group share its files, while the
    // parent stays writable by its owner alone.
    EXPECT_EQ(modeOf(folder), 02775u);
    EXPECT_EQ(modeOf(s(tempRoot.resolve("/Library/Preferences/Torvak"))), 0755u);

    // Eight bytes cannot hold the path, and the call fails instead of returning a cut one.
    char tooSmall[8];
    EXPECT_EQ(OS_GetWindowsDirectory(tooSmall, sizeof tooSmall), -1);
}

TEST_F(OsFile, ReadOnlyFoldersGetTheirAttributesInOrder)
{
    const std::string folder = volumes + "/Data/target";
    const std::string first = volumes + "/Data/src1", second = volumes + "/Data/src2";
    for (const std::string& d : {folder, first, second})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    // The sources' modes differ from each other and from the folder's 0755, so the final mode
    // tells which entry was applied last.
    chmod(first.c_str(), 0700);
    chmod(second.c_str(), 0555);

    EXPECT_EQ(OS_SetAttrForReadOnlyFolders(0), 0); // empty list
    EXPECT_EQ(OS_AddFileToList(folder.c_str(), first.c_str()), 0);
    EXPECT_EQ(OS_AddFileToList(folder.c_str(), second.c_str()), 0);
    // A null folder and a path of 1100 characters are refused, and applying the list afterwards
    // still succeeds.
    EXPECT_EQ(OS_AddFileToList(nullptr, first.c_str()), -1);
    EXPECT_EQ(OS_AddFileToList(std::string(1100, 'p').c_str(), first.c_str()), -1);

    EXPECT_EQ(OS_SetAttrForReadOnlyFolders(0), 0);
    EXPECT_EQ(modeOf(folder), 0555u); // the later entry wins

    // The mode is changed back so that the second run has something to do; 0555 can then come only
    // from an entry still in the list.
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(OS_SetAttrForReadOnlyFolders(0), 0); // the list is kept
    EXPECT_EQ(modeOf(folder), 0555u);
    chmod(folder.c_str(), 0755);
}

// Folders made for a version are owner-only until their own mode is set, and the call says which
// it made; the volume-folder rule holds as in mode 0.
TEST_F(OsFile, CreateFolderPathWithAModeListsWhatItMade)
{
    ASSERT_EQ(mkdir((volumes + "/Data/have").c_str(), 0755), 0);
    std::vector<std::string> made;
    const std::string path = volumes + "/Data/have/a/b";
    ASSERT_EQ(OS_CreateFolderPathMode(path.c_str(), 0700, &made), 0);
    // New folders are listed from the outermost inwards. "have" existed before and is not among
    // them.
    EXPECT_EQ(made, (std::vector<std::string>{volumes + "/Data/have/a", path}));
    EXPECT_EQ(modeOf(volumes + "/Data/have/a"), 0700u);
    EXPECT_EQ(modeOf(path), 0700u);
    // Emptied so that the next check sees just what the second call adds, which is nothing, as the
    // whole path exists.
    made.clear();
    EXPECT_EQ(OS_CreateFolderPathMode(path.c_str(), 0700, &made), 0);
    EXPECT_TRUE(made.empty());
    errno = 0;
    EXPECT_EQ(OS_CreateFolderPathMode((volumes + "/Gone/x").c_str(), 0700, &made), -1);
    EXPECT_EQ(errno, ENXIO);
}

// The volumes folder the backup walks is made when missing; the boot volume's entry is added
// when asked and no entry leads to "/" yet.
TEST_F(OsFile, VolumesFolderAndTheBootVolumesEntry)
{
    // rmdir takes empty folders only, so Data has to go before its parent.
    ASSERT_EQ(rmdir((volumes + "/Data").c_str()), 0);
    ASSERT_EQ(rmdir(volumes.c_str()), 0);
    tempRoot.setEnv("OMBREL_BOOT_VOLUME_NAME", QStringLiteral("System Disk"));
    EXPECT_EQ(OS_EnsureVolumesFolder(0), 0);
    EXPECT_TRUE(isDir(volumes));
    EXPECT_FALSE(exists(volumes + "/System Disk"));
    EXPECT_EQ(OS_EnsureVolumesFolder(1), 0);
    char target[64] = "";
    // readlink adds no terminator. The array starts zeroed and one byte is held back, so the text
    // compared below is always terminated.
    ASSERT_GT(readlink((volumes + "/System Disk").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/");
    // One entry leading to "/" is enough, whatever its name.
    ASSERT_EQ(rename((volumes + "/System Disk").c_str(), (volumes + "/Other").c_str()), 0);
    // The renamed link still leads to "/", so the call adds no second entry under the configured
    // name.
    EXPECT_EQ(OS_EnsureVolumesFolder(1), 0);
    EXPECT_FALSE(exists(volumes + "/System Disk"));
}
