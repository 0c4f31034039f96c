// Whose mount of a share counts: one rule for the daemon, the storage layer and every program.
#include "CatalogueTestUtil.h"
#include "MountedShare.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using namespace cattest;

namespace {

// Checks which mount, if any, findMountedShare returns for a user, a host and a share. The mount
// points are real folders with real owners and modes, while the mount list is plain data built by
// the test, so nothing is actually mounted. The list is filled once and the whole table of lookups
// runs over it, so a case can also fail by finding a mount meant for another case. Handing folders
// to other users takes root, and without it the test is skipped.
constexpr unsigned kUser = 4242;
// Neither id is root's and the two differ. They need no accounts, since chown takes plain numbers.
constexpr unsigned kOtherUser = 4343;

class MountedShareTest : public CatalogueTest
{
protected:
    // A mount point of the volumes root (or elsewhere when path is given whole), owned by owner.
    std::string mountPoint(const std::string& path, unsigned owner, mode_t mode = 0700)
    {
        const std::string where = path[0] == '/' ? path : volumes + "/" + path;
        // EXPECT is used because ASSERT returns without a value and so cannot stand in a function
        // that returns a string.
        EXPECT_EQ(::mkdir(where.c_str(), mode), 0) << where;
        // mkdir's mode is cut by the umask, so chmod sets it exactly; the 0755 of "Open" depends
        // on this.
        EXPECT_EQ(::chmod(where.c_str(), mode), 0);
        // A group of -1 leaves the group as it is.
        EXPECT_EQ(::chown(where.c_str(), owner, gid_t(-1)), 0);
        return where;
    }

    // Resolves links in the path and gives an empty string when that fails, for example when the
    // folder does not exist.
    static std::string real(const std::string& path)
    {
        char buf[PATH_MAX];
        return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
    }

    std::vector<mountinfo::Mount> mounts;
};

} // namespace

TEST_F(MountedShareTest, OnlyTheCallersOwnMountCounts)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving mount points to other users needs root";
    // The uid= text and the folder's owner are passed separately; in this test they agree for each
    // mount.
    const auto mount = [this](const std::string& point, const std::string& source,
                              unsigned madeFor, const char* options = "rw") {
        // The point is resolved because the temporary root may itself be reached through a link.
        // The folder exists by then, as mountPoint runs while the arguments are evaluated.
        mounts.push_back({real(point), "cifs", source, "rw,uid=" + std::to_string(madeFor), options});
    };
    mount(mountPoint("Own", kUser), "//hub/Own", kUser);
    mount(mountPoint("OwnRO", kUser), "//hub/OwnRO", kUser, "ro");
    mount(mountPoint("Theirs", kOtherUser), "//hub/Theirs", kOtherUser);
    mount(mountPoint("Roots", 0), "//hub/Roots", 0);
    // Paired with OwnRO: a user's own read-only mount is found, but root's read-only mount is not
    // found even for root.
    mount(mountPoint("RootsRO", 0), "//hub/RootsRO", 0, "ro");
    mount(mountPoint("Open", kUser, 0755), "//hub/Open", kUser);
    mount(mountPoint("Sauvegardé", kUser), "//hub/Sauvegardé", kUser);
    mount(mountPoint("ByAddress", kUser), "//127.0.0.2/ByAddress", kUser);
    // Mounts outside the volumes root, one of them reached through a link planted there.
    const std::string away = mountPoint(root + "/away", 0, 0755);
    mount(mountPoint(away + "/elsewhere", kUser), "//hub/Elsewhere", kUser);
    mount(mountPoint(away + "/linked", kOtherUser), "//hub/Linked", kOtherUser);
    ASSERT_EQ(::symlink((away + "/linked").c_str(), (volumes + "/Linked").c_str()), 0);
    ASSERT_EQ(::symlink((away + "/elsewhere").c_str(), (volumes + "/Elsewhere").c_str()), 0);
    // Added without the helper, which would make it a cifs mount. Its folder is named like the
    // share asked for, but its source is a local device, so the folder's name alone must not
    // match.
    mounts.push_back({volumes + "/Disk", "ext4", "/dev/sdb1", "rw", "rw"});
    ASSERT_EQ(::mkdir((volumes + "/Disk").c_str(), 0700), 0);

    using mountinfo::MountPlaces;
    // An empty found means that no mount counts. Apart from the link to an own mount elsewhere,
    // the refusals search Anywhere, so they cannot be put down to the place. Host and share match
    // regardless of case: "own" on "HUB" finds //hub/Own, returned in the mount point's spelling.
    struct Case {
        const char* what;
        unsigned uid;
        const char* share;
        const char* host;
        const char* address;
        MountPlaces places;
        std::string found;
    } cases[] = {
        {"own mount", kUser, "own", "HUB", "", MountPlaces::VolumesRoot, volumes + "/Own"},
        {"own read-only mount", kUser, "OwnRO", "hub", "", MountPlaces::VolumesRoot, volumes + "/OwnRO"},
        {"another user's mount", kUser, "Theirs", "hub", "", MountPlaces::Anywhere, ""},
        {"... is that user's", kOtherUser, "Theirs", "hub", "", MountPlaces::VolumesRoot,
         volumes + "/Theirs"},
        {"root's mount, for a user", kUser, "Roots", "hub", "", MountPlaces::Anywhere, ""},
        {"root's mount, for root", 0, "Roots", "hub", "", MountPlaces::VolumesRoot, volumes + "/Roots"},
        {"root's read-only mount, for root", 0, "RootsRO", "hub", "", MountPlaces::Anywhere, ""},
        {"own mount others may enter", kUser, "Open", "hub", "", MountPlaces::Anywhere, ""},
        {"a name that differs by Unicode case", kUser, "SAUVEGARDÉ", "hub", "",
         MountPlaces::VolumesRoot, volumes + "/Sauvegardé"},
        {"the appliance's address", kUser, "ByAddress", "hub", "127.0.0.2", MountPlaces::VolumesRoot,
         volumes + "/ByAddress"},
        {"... but not its name", kUser, "ByAddress", "hub", "", MountPlaces::Anywhere, ""},
        {"a link to another user's mount", kUser, "Linked", "hub", "", MountPlaces::Anywhere, ""},
        {"a link to an own mount elsewhere", kUser, "Elsewhere", "hub", "", MountPlaces::VolumesRoot, ""},
        {"... the mount itself, elsewhere", kUser, "Elsewhere", "hub", "", MountPlaces::Anywhere,
         real(away + "/elsewhere")},
        {"a local disk of the share's name", kUser, "Disk", "hub", "", MountPlaces::Anywhere, ""},
        {"no host asked for", kUser, "Own", "", "", MountPlaces::Anywhere, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mountinfo::findMountedShare(volumes, c.host, c.address, c.share, mounts, c.uid, c.places),
                  c.found)
            << c.what;
}
