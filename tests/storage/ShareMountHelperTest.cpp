// The root helper that mounts SMB shares for a user, run directly with a stand-in for mount.cifs,
// and the storage layer's user path through it.
#include "CatalogueTestUtil.h"
#include "MountInfo.h"
#include "OS_ShareMounter.h"
#include "ShareMountHelper.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace cattest;

namespace {

class ShareMountHelperTest : public CatalogueTest
{
protected:
    void SetUp() override
    {
        CatalogueTest::SetUp();
        tempRoot.setEnv("OMBREL_PRIVILEGES", QStringLiteral("direct"));
        tempRoot.setEnv("OMBREL_SHARE_MOUNT_HELPER", QStringLiteral(SHARE_MOUNT_HELPER));
        tempRoot.setEnv("OMBREL_SHARE_FOLDERS", QString());
        // A stand-in for mount.cifs that records its arguments and the credential it was given.
        standIn = root + "/mount-cifs";
        writeFile(standIn, "#!/bin/sh\n"
                           "rec=\"$0.record\"\n"
                           "printf '%s\\n' \"$@\" >> \"$rec\"\n"
                           "cred=$(printf '%s' \"$4\" | sed -e 's/^credentials=//' -e 's/,.*//')\n"
                           "stat -c '%a %u' \"$cred\" >> \"$rec\"\n"
                           "cat \"$cred\" >> \"$rec\"\n"
                           "exit $(cat \"$0.exit\" 2>/dev/null || echo 0)\n");
        ::chmod(standIn.c_str(), 0755);
        tempRoot.setEnv("OMBREL_MOUNT_CIFS", QString::fromStdString(standIn));
    }
    void TearDown() override { sharemount::testUseHelper(false); }

    std::string record()
    {
        const std::string text = readFile(standIn + ".record");
        ::unlink((standIn + ".record").c_str());
        return text;
    }

    std::string expected(const std::string& source, const std::string& at,
                         sharemount::CredentialKind kind, const char* word)
    {
        const std::string uid = std::to_string(::getuid());
        return source + "\n" + at + "\n-o\ncredentials=" + sharemount::credentialPath(kind) +
               ",iocharset=utf8,uid=" + uid + ",gid=" + std::to_string(::getgid()) + "\n600 " +
               uid + "\nusername=" + word + "\npassword=" + word + "\n";
    }

    std::string standIn;
};

} // namespace

TEST_F(ShareMountHelperTest, MountsForTheCallerWithTheCredentialOnlyInItsFile)
{
    using sharemount::CredentialKind;
    std::string out;
    // An appliance's share goes to the address it answered from, with the appliance credential.
    ASSERT_EQ(sharehelper::run({"mount", "appliance", "Hub-One", "Photos", "127.0.0.2"}, out), 0);
    EXPECT_EQ(out, volumes + "/Photos");
    EXPECT_EQ(record(), expected("//127.0.0.2/Photos", volumes + "/Photos",
                                 CredentialKind::Appliance, "ombr"));
    // The backup share has its own credential; a taken name gets the next free one.
    ASSERT_EQ(sharehelper::run({"mount", "backup", "hub", "Photos"}, out), 0);
    EXPECT_EQ(out, volumes + "/Photos-1");
    EXPECT_EQ(record(), expected("//hub/Photos", volumes + "/Photos-1", CredentialKind::Backup,
                                 "guest"));

    // A failed mount leaves no folder behind.
    writeFile(standIn + ".exit", "32");
    EXPECT_EQ(sharehelper::run({"mount", "backup", "hub", "Backup"}, out), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(exists(volumes + "/Backup"));
    ::unlink((standIn + ".exit").c_str());
    record();

    // Arguments that could change what is mounted, where, or for whom are refused before
    // anything runs; so is unmounting what is no mounted share.
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"mount", "other", "hub", "Backup"},
        {"mount", "appliance", "..", "Backup"},
        {"mount", "appliance", "hub", "a,b"},
        {"mount", "appliance", "hub", "-o"},
        {"mount", "appliance", "hub/x", "Backup"},
        {"mount", "appliance", "hub", "Backup", "nas.example"},
        {"mount", "appliance", "hub"},
        {"mount", "appliance", "hub", "Backup", "127.0.0.2", "more"},
        {"unmount", "../Photos"},
        {"unmount", "Photos"},
        {"unmount", "Photos", "x"},
        {"umount", "Photos"},
    };
    for (const auto& args : refused) {
        EXPECT_EQ(sharehelper::run(args, out), -1) << ::testing::PrintToString(args);
        EXPECT_EQ(errno, EINVAL) << ::testing::PrintToString(args);
    }
    EXPECT_FALSE(exists(standIn + ".record"));
    EXPECT_TRUE(exists(volumes + "/Photos"));

    // A helper that others could change is not run.
    tempRoot.setEnv("OMBREL_SHARE_MOUNT_HELPER", QString::fromStdString(standIn));
    ::chmod(standIn.c_str(), 0775);
    EXPECT_EQ(sharehelper::run({"mount", "backup", "hub", "Backup"}, out), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ShareMountHelperTest, StorageLayerMountsThroughTheHelperAsAUser)
{
    sharemount::testUseHelper(true);
    std::string path;
    ASSERT_EQ(sharemount::mountShareAt("Hub-One", "127.0.0.3", "Media", path), 0);
    EXPECT_EQ(path, volumes + "/Media");
    EXPECT_EQ(record(), expected("//127.0.0.3/Media", volumes + "/Media",
                                 sharemount::CredentialKind::Appliance, "ombr"));
    ASSERT_EQ(sharemount::mountShare("hub", "Backup", path), 0);
    EXPECT_EQ(path, volumes + "/Backup");
    EXPECT_EQ(record(), expected("//hub/Backup", volumes + "/Backup",
                                 sharemount::CredentialKind::Backup, "guest"));
    // Without a usable helper a user cannot mount.
    tempRoot.setEnv("OMBREL_SHARE_MOUNT_HELPER", QString::fromStdString(root + "/missing"));
    EXPECT_EQ(sharemount::mountShare("hub", "Other", path), -1);
    EXPECT_FALSE(exists(volumes + "/Other"));
}

TEST(ShareMountOwnerTest, OnlyTheUsersOwnMountsAreTheirs)
{
    const struct {
        const char* options;
        unsigned uid;
        bool mine;
    } cases[] = {
        {"rw,vers=3.0,cache=strict,username=ombr,uid=1000,forceuid,gid=1000", 1000, true},
        {"rw,vers=3.0,uid=1000,gid=1000", 1001, false},
        {"rw,uid=10000,gid=10000", 1000, false},
        {"rw,gid=1000", 1000, false},
        {"uid=1000", 1000, true},
        {"", 1000, false},
        {"rw,uid=1000", 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mountinfo::belongsTo(c.options, c.uid), c.mine) << c.options << " " << c.uid;
}
