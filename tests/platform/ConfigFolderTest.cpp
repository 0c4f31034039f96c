/*
 * Runs ConfigFolder on real directories under a temporary root and reads modes and owners back
 * from disk. The tests make the folder with ensure, which answers 0 or -1, then look at what a
 * repeated call or applyFileMode does to it. OMBREL_GROUP names the group the folder should get,
 * and the checks on root and on that group's id run only where the process can act as other users.
 */
#include "ConfigFolder.h"
#include "TempRoot.h"
#include "OtherUsers.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct stat statOf(const QString& path)
{
    // Zeroed so that a failed lstat reads as mode 0. lstat reports a link itself, not its target.
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

mode_t modeOf(const QString& path)
{
    // Drops the file type but keeps set-user-ID, set-group-ID and sticky, so 02775 can be compared
    // whole.
    return statOf(path).st_mode & 07777;
}

class ConfigFolderTest : public TempRootTest
{
protected:
    QByteArray folder() const { return QFile::encodeName(tempRoot.resolve(QStringLiteral("/Library/Preferences/Vendor/App"))); }
};

} // namespace

TEST_F(ConfigFolderTest, MadeWithItsModeAndGroupWhateverTheUmask)
{
    // A group that exists on every system stands in for the product's group.
    tempRoot.setEnv("OMBREL_GROUP", QStringLiteral("daemon"));
    // Under this umask a plain mkdir with 0775 would end up as 0700, so the modes below have to be
    // set explicitly.
    const mode_t old = ::umask(077);
    ASSERT_EQ(ConfigFolder::ensure(folder().constData()), 0);
    ::umask(old);
    const QString path = QFile::decodeName(folder());
    EXPECT_EQ(modeOf(path), 02775u);
    EXPECT_EQ(modeOf(tempRoot.resolve(QStringLiteral("/Library/Preferences/Vendor"))), 0755u);
    if (canActAsOtherUsers()) {
        EXPECT_EQ(statOf(path).st_uid, 0u);
        EXPECT_EQ(statOf(path).st_gid, 1u);
    }

    // A file the folder's policy applies to; its group comes from the folder.
    const int fd = ::open((folder() + "/settings.plist").constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ConfigFolder::applyFileMode(fd), 0);
    ::close(fd);
    EXPECT_EQ(modeOf(path + QStringLiteral("/settings.plist")), 0664u);
    if (canActAsOtherUsers()) {
        EXPECT_EQ(statOf(path + QStringLiteral("/settings.plist")).st_gid, 1u);
    }

    // Asking again changes nothing.
    EXPECT_EQ(ConfigFolder::ensure(folder().constData()), 0);
    EXPECT_EQ(modeOf(path), 02775u);
}

TEST_F(ConfigFolderTest, AMissingGroupKeepsTheCreatorsAndNothingIsWidened)
{
    tempRoot.setEnv("OMBREL_GROUP", QStringLiteral("no-such-group-here"));
    ASSERT_EQ(ConfigFolder::ensure(folder().constData()), 0);
    const QString path = QFile::decodeName(folder());
    EXPECT_EQ(modeOf(path), 02775u);
    EXPECT_EQ(statOf(path).st_gid, ::getegid());

    // A folder older versions left open to everyone is narrowed; a narrower one is left alone.
    const struct {
        // Write for others goes, and sticky with it, while set-group-ID survives: 01777 becomes
        // 0775 and 02777 becomes 02775. Nothing is added, so 0700 stays as it is.
        mode_t before;
        mode_t after;
    } cases[] = {{0777, 0775}, {01777, 0775}, {02777, 02775}, {0755, 0755}, {0700, 0700}};
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(folder().constData(), c.before), 0);
        EXPECT_EQ(ConfigFolder::ensure(folder().constData()), 0);
        EXPECT_EQ(modeOf(path), c.after) << std::oct << c.before;
    }
}

TEST_F(ConfigFolderTest, ALinkInTheFoldersPlaceIsRefused)
{
    const QByteArray elsewhere = QFile::encodeName(tempRoot.path() + QStringLiteral("/elsewhere"));
    ASSERT_EQ(::mkdir(elsewhere.constData(), 0700), 0);
    // Makes only the parent, which leaves the last path component free for the link.
    ASSERT_EQ(ConfigFolder::ensure(folder().left(folder().lastIndexOf('/')).constData()), 0);
    ASSERT_EQ(::symlink(elsewhere.constData(), folder().constData()), 0);
    EXPECT_EQ(ConfigFolder::ensure(folder().constData()), -1);
    // An unchanged target shows that no mode was set through the link.
    EXPECT_EQ(modeOf(QFile::decodeName(elsewhere)), 0700u);
    EXPECT_EQ(ConfigFolder::ensure(nullptr), -1);
}

TEST_F(ConfigFolderTest, AFileWithASecondLinkKeepsItsMode)
{
    ASSERT_EQ(ConfigFolder::ensure(folder().constData()), 0);
    // Someone who may write the folder links another file of this owner into it.
    const QByteArray other = QFile::encodeName(tempRoot.path() + QStringLiteral("/private"));
    // Both names share one inode, so a mode set through this one would open up the other file too.
    const QByteArray linked = folder() + "/.Catalogue.lock";
    ASSERT_EQ(::close(::open(other.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600)), 0);
    ASSERT_EQ(::link(other.constData(), linked.constData()), 0);
    int fd = ::open(linked.constData(), O_RDWR | O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ConfigFolder::applyFileMode(fd), -1);
    EXPECT_EQ(errno, EPERM);
    ::close(fd);
    EXPECT_EQ(modeOf(QFile::decodeName(other)), 0600u);
    // With its one link it takes the folder's file mode.
    ASSERT_EQ(::unlink(other.constData()), 0);
    fd = ::open(linked.constData(), O_RDWR | O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ConfigFolder::applyFileMode(fd), 0);
    ::close(fd);
    EXPECT_EQ(modeOf(QFile::decodeName(linked)), 0664u);
}
