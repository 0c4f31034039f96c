/*
 * Feeds mountinfo text to the parser and checks which mount points it lists, and that a failed
 * unmount gives an error text.
 */
#include "LocalVolumes.h"

#include <gtest/gtest.h>

TEST(LocalVolumesTest, ParsesLocalMountsFromMountInfo)
{
    const QByteArray info = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                            "23 22 0:5 / /proc rw - proc proc rw\n"
                            "40 22 8:17 / /media/My\\040Disk rw,nosuid - vfat /dev/sdb1 rw\n"
                            "41 22 0:44 / /mnt/share rw - cifs //nas/share rw\n"
                            "43 22 8:18 / /media/end\\134 rw - vfat /dev/sdb2 rw\n"
                            "44 22 8:19 / /media/bad\\9 rw - vfat /dev/sdb3 rw\n"
                            "garbage\n"
                            "42 22 8:33 / /media/x rw -\n";
    // \040 decodes to a space and \134 to a backslash, while \9 is no octal escape and stays as
    // written. The proc and cifs mounts are left out, as are the incomplete last two lines.
    EXPECT_EQ(LocalVolumes::parseMountInfo(info),
              QStringList({ "/", "/media/My Disk", "/media/end\\", "/media/bad\\9" }));
}

TEST(LocalVolumesTest, UnmountOfWhatIsNotMountedFails)
{
    QString error;
    LocalVolumes volumes { QDBusConnection(QStringLiteral("no-bus")) };
    EXPECT_FALSE(volumes.unmount(QStringLiteral("/nonexistent/volume"), &error));
    EXPECT_FALSE(error.isEmpty());
}
