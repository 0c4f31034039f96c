/*
 * Checks how mounts and the entries of the volumes root become volumes, share URLs and notices.
 * The fixture builds a temporary root of folders and links and injects a made-up mount table; the
 * tests then query it through Volumes and ShareMounter, unmount from it, or change it and wait for
 * signals. The injected table outlives a test unless cleared, so TearDown removes it.
 */
#include "Volumes.h"

#include "ShareMounter.h"

#include "TempRoot.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

TEST(VolumesTest, ParsesLocalMountsFromMountInfo)
{
    // The number of optional fields before the lone dash varies (the first line has shared:1, the
    // others none), so the type has to be looked up after the dash. Mount points carry octal
    // escapes: \040 is a space and \134 a backslash, while \9 is not octal and stays as written.
    // The proc and cifs mounts are left out, as are the two malformed lines at the end.
    const QByteArray info = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                            "23 22 0:5 / /proc rw - proc proc rw\n"
                            "40 22 8:17 / /media/My\\040Disk rw,nosuid - vfat /dev/sdb1 rw\n"
                            "41 22 0:44 / /mnt/share rw - cifs //nas/share rw\n"
                            "43 22 8:18 / /media/end\\134 rw - vfat /dev/sdb2 rw\n"
                            "44 22 8:19 / /media/bad\\9 rw - vfat /dev/sdb3 rw\n"
                            "garbage\n"
                            "42 22 8:33 / /media/x rw -\n";
    EXPECT_EQ(Volumes::parseMountInfo(info),
              QStringList({ "/", "/media/My Disk", "/media/end\\", "/media/bad\\9" }));
}

TEST(VolumesTest, UnmountOfWhatIsNotMountedFails)
{
    QString error;
    // The name refers to a D-Bus connection that was never opened, so no service can answer.
    Volumes volumes { QDBusConnection(QStringLiteral("no-bus")) };
    EXPECT_FALSE(volumes.unmount(QStringLiteral("/nonexistent/volume"), &error));
    EXPECT_FALSE(error.isEmpty());
}

namespace {

bool link(const QString& target, const QString& path)
{
    // symlink() does not look at its target, so this can also make the dangling link that the
    // fixture needs.
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) == 0;
}

// A volumes root holding folder shares, a share mounted there, a disk, the boot volume and
// entries that are not volumes.
class VolumesRootTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(shares + "/Hub-One/Photos/2008"));
        ASSERT_TRUE(QDir().mkpath(shares + "/Hub-One/Backup"));
        // Names the folder whose subfolders act as appliances and their shares, so Hub-One/Photos
        // is the share Photos on Hub-One.
        tempRoot.setEnv("OMBREL_SHARE_FOLDERS", shares);
        ASSERT_TRUE(QDir().mkpath(volumes + "/Disk/docs"));
        ASSERT_TRUE(QDir().mkpath(volumes + "/Media"));
        // A share's mount point is closed to other users, as the helper makes it.
        ASSERT_TRUE(QFile::setPermissions(volumes + "/Media", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        ASSERT_TRUE(QDir().mkpath(volumes + "/Pending"));
        ASSERT_TRUE(writeTestFile(volumes + "/.notes", "x"));
        // The entry's name differs from the share's on purpose: the share has to be found from the
        // link's target, not from "Photos-1".
        ASSERT_TRUE(link(shares + "/Hub-One/Photos", volumes + "/Photos-1"));
        ASSERT_TRUE(link("/", volumes + "/Boot HD"));
        ASSERT_TRUE(link(tempRoot.path() + "/gone", volumes + "/Gone"));
        // The mount point is entered in resolved form, because the temporary folder may itself be
        // reached through a link and would then not match.
        Volumes::injectMountTable({
            { "/", "ext4", "/dev/sda1" },
            { canonical(volumes + "/Media"), "cifs", "//127.0.0.2/Media", mine },
        });
    }
    void TearDown() override { Volumes::clearMountTableInjection(); }

    static QString canonical(const QString& path) { return QFileInfo(path).canonicalFilePath(); }

    // Mount options carrying the current user's id, which make a cifs mount count as this user's.
    // The initialisers below run in order of declaration, after the base class has set up
    // tempRoot.
    const QString mine = QStringLiteral("rw,uid=%1,forceuid,gid=0").arg(::geteuid());
    const QString shares = tempRoot.path() + "/shares";
    const QString volumes = tempRoot.resolve("/Volumes");
};

} // namespace

TEST_F(VolumesRootTest, VolumesUrlsAndMountedShares)
{
    // Media is an empty folder but listed in the mount table, so it counts. Pending is empty and
    // not mounted, .notes is a file and Gone leads nowhere, so they are left out.
    EXPECT_EQ(Volumes::mountedVolumes(),
              QStringList({ volumes + "/Boot HD", volumes + "/Disk", volumes + "/Media",
                            volumes + "/Photos-1" }));

    // A path inside a share gives the URL of the share itself, without the subfolder, and the host
    // comes out in lower case. A local disk gives the localhost file URL, and a path that does not
    // resolve gives an empty one.
    struct UrlCase {
        QString path;
        QString url;
    } urls[] = {
        { volumes + "/Photos-1/2008", "smb://hub-one/Photos" },
        { volumes + "/Photos-1", "smb://hub-one/Photos" },
        { shares + "/Hub-One/Backup", "smb://hub-one/Backup" },
        { volumes + "/Media", "smb://127.0.0.2/Media" },
        { volumes + "/Disk/docs", "file://localhost/" },
        { volumes + "/Gone", "" },
        { "", "" },
    };
    for (const UrlCase& c : urls)
        EXPECT_EQ(Volumes::volumeURL(c.path).toString(), c.url) << c.path.toStdString();

    struct ShareCase {
        const char* share;
        const char* ip;
        const char* host;
        QString path;
    } found[] = {
        { "photos", "127.0.0.9", "HUB-ONE", volumes + "/Photos-1" },
        { "MEDIA", "127.0.0.2", "", volumes + "/Media" },
        { "Media", "", "Hub-One", QString() },
        // Not mounted, though the appliance has it.
        { "Backup", "", "Hub-One", QString() },
    };
    for (const ShareCase& c : found)
        EXPECT_EQ(ShareMounter::shared().findMountedPath(c.share, c.ip, c.host), c.path) << c.share;

    // Another user's mount of a share, or folder-share link, is never taken for this user's.
    ASSERT_TRUE(QDir().mkpath(volumes + "/Theirs"));
    // Replaces the earlier table. The first mount carries a different user id and the second none
    // at all; neither may be taken for the current user's.
    Volumes::injectMountTable({
        { canonical(volumes + "/Media"), "cifs", "//127.0.0.2/Media", QStringLiteral("rw,uid=%1").arg(::geteuid() + 4242) },
        { canonical(volumes + "/Theirs"), "cifs", "//127.0.0.2/Theirs", "rw,gid=0" },
    });
    EXPECT_EQ(ShareMounter::shared().findMountedPath("Media", "127.0.0.2", ""), QString());
    EXPECT_EQ(ShareMounter::shared().findMountedPath("Theirs", "127.0.0.2", ""), QString());
    // lchown changes the owner of the link itself, not of the folder it points to, and a group of
    // -1 leaves the group alone. Giving a link away takes privileges, so without them this part is
    // passed over.
    if (::lchown(QFile::encodeName(volumes + "/Photos-1").constData(), ::geteuid() + 4242, gid_t(-1)) == 0) {
        EXPECT_EQ(ShareMounter::shared().findMountedPath("Photos", "", "Hub-One"), QString());
    }
}

TEST(VolumesTest, AVolumeUrlNamesAShareAsTheServerComparesNames)
{
    // %C3%A9 is the UTF-8 form of é. Case is ignored beyond ASCII as well, so É matches, but a
    // plain e does not. A match on either the address or the host is enough, and the address
    // argument may hold a host name; with both empty nothing matches.
    const QUrl url(QStringLiteral("smb://Hub-One/Sauvegard%C3%A9"));
    struct Case {
        const char* share;
        const char* ip;
        const char* host;
        bool names;
    } cases[] = {
        {"SAUVEGARDÉ", "", "hub-one", true},
        {"sauvegardé", "hub-one", "", true},
        {"Sauvegarde", "", "hub-one", false},
        {"Sauvegardé", "127.0.0.2", "hub-two", false},
        {"Sauvegardé", "", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Volumes::urlNamesShare(url, QString::fromUtf8(c.share), QString::fromLatin1(c.ip),
                                         QString::fromLatin1(c.host)),
                  c.names)
            << c.share << " " << c.ip << " " << c.host;
}

TEST_F(VolumesRootTest, UnmountRemovesAFolderShareLinkAndKeepsTheBootVolume)
{
    Volumes v { QDBusConnection(QStringLiteral("no-bus")) };
    EXPECT_TRUE(v.unmount(volumes + "/Photos-1"));
    EXPECT_FALSE(QFileInfo::exists(volumes + "/Photos-1"));
    // Unmounting a folder share takes away just the link. The shared folder and its contents have
    // to stay.
    EXPECT_TRUE(QFileInfo::exists(shares + "/Hub-One/Photos/2008"));
    QString error;
    EXPECT_FALSE(v.unmount(volumes + "/Boot HD", &error));
    EXPECT_FALSE(error.isEmpty());
    // Checks the link itself, since the refused unmount must not have removed it.
    EXPECT_TRUE(QFileInfo(volumes + "/Boot HD").isSymLink());
}

TEST_F(VolumesRootTest, NoticesNameTheVolumesRootEntry)
{
    Volumes& shared = Volumes::shared();
    // The spies have to be connected before the folder changes, or an early signal would be
    // missed.
    QSignalSpy mounted(&shared, &Volumes::volumeMounted);
    QSignalSpy unmounted(&shared, &Volumes::volumeUnmounted);

    // An empty folder (mount.cifs's, before the mount) is no volume yet.
    ASSERT_TRUE(QDir().mkpath(volumes + "/Later"));
    ASSERT_TRUE(link(shares + "/Hub-One/Backup", volumes + "/Backup"));
    ASSERT_TRUE(mounted.wait(5000));
    // Had the empty folder been announced, its path would have come first here or been left over
    // for the isEmpty check below.
    EXPECT_EQ(mounted.takeFirst().at(0).toString(), volumes + "/Backup");

    ASSERT_TRUE(QFile::remove(volumes + "/Photos-1"));
    ASSERT_TRUE(unmounted.wait(5000));
    EXPECT_EQ(unmounted.takeFirst().at(0).toString(), volumes + "/Photos-1");
    EXPECT_TRUE(mounted.isEmpty());

    // Disk is still in place, so this signal comes from the posted notice alone and not from a
    // change in the folder.
    Volumes::postNotice(Volumes::Notice::Unmounted, volumes + "/Disk");
    ASSERT_TRUE(unmounted.wait(5000));
    EXPECT_EQ(unmounted.takeFirst().at(0).toString(), volumes + "/Disk");
}

TEST_F(VolumesRootTest, NoticeWhenAFileSystemIsMountedOnItsFolder)
{
    // A mount namespace of this test's own, so the mount is seen by nobody else.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0
        || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "mounting needs root";
    // The injected table would hide the real mount made below.
    Volumes::clearMountTableInjection();
    const QString later = volumes + "/Later";
    ASSERT_TRUE(QDir().mkpath(later));
    Volumes& shared = Volumes::shared();
    QSignalSpy mounted(&shared, &Volumes::volumeMounted);
    QSignalSpy unmounted(&shared, &Volumes::volumeUnmounted);

    const QByteArray at = QFile::encodeName(later);
    ASSERT_EQ(::mount("tmpfs", at.constData(), "tmpfs", 0, "size=64k"), 0);
    ASSERT_TRUE(mounted.wait(5000));
    EXPECT_EQ(mounted.takeFirst().at(0).toString(), later);
    // The new tmpfs is empty, so it is the mount that makes this folder a volume, not its
    // contents.
    EXPECT_TRUE(Volumes::mountedVolumes().contains(later));

    ASSERT_EQ(::umount2(at.constData(), 0), 0);
    ASSERT_TRUE(unmounted.wait(5000));
    EXPECT_EQ(unmounted.takeFirst().at(0).toString(), later);
}
