// The job folder's stored form, the appliance a mounted folder belongs to, and the twelve-hour
// time controls.
#include "MountTable.h"
#include "TempRoot.h"
#include "WANBackupPaths.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace WANBackupPaths;

// The scheme and host are cut off and the rest is kept as it is, trailing slash included. The
// scheme matches in either case, a host without a share gives an empty path, and input without a
// scheme comes back unchanged, so converting a stored path again does no harm.
TEST(WANBackupPathsTest, NetworkPathBecomesShareRelativeAndStoredPathStays)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"smb://192.168.2.10/Photos/Trips/", "Photos/Trips/"},
        {"smb://box/Photos/Trips/2024/", "Photos/Trips/2024/"},
        {"SMB://box/Music/Live/", "Music/Live/"},
        {"smb://box/Fotos/Über uns/", "Fotos/Über uns/"},
        {"smb://box", ""},
        {"Photos/Trips/", "Photos/Trips/"}, // already stored form
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(getPathToSetFromFullPath(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(WANBackupPathsTest, FolderIsMatchedToItsApplianceByAddressOrHostName)
{
    TempRoot root;
    const QString mnt = root.path() + "/mnt";
    for (const char* d : {"/byip/Trips", "/byname/Live", "/local/docs", "/other/x"})
        ASSERT_TRUE(QDir().mkpath(mnt + d));
    // canonicalFilePath() returns an empty string for a path that does not exist, so the folders
    // have to be made before the table is filled.
    auto canon = [&](const char* d) { return QFileInfo(mnt + d).canonicalFilePath(); };
    MountTable::inject({{canon("/byip"), "cifs", "//192.168.2.10/Photos"},
                        {canon("/byname"), "cifs", "//BOX/Music"},
                        {canon("/local"), "ext4", "/dev/sda1"},
                        {canon("/other"), "cifs", "//stranger/Films"}});
    ServerObject a, b;
    // The first octet sits in the high byte: C0 A8 02 0A is 192.168.2.10.
    a.setIPAddress(0xC0A8020A); // 192.168.2.10
    a.setHostName("first");
    b.setIPAddress(0xC0A8020B);
    b.setHostName("box");
    const QList<ServerObject> servers{a, b};

    // The first folder matches by address although that server is named "first"; the second
    // matches because "BOX" and "box" compare equal whatever their case. A local disk, an unknown
    // host and a folder under no listed mount give no server.
    const struct {
        const char* folder;
        std::optional<uint32_t> ip;
    } cases[] = {
        {"/byip/Trips", 0xC0A8020A},
        {"/byname/Live", 0xC0A8020B},
        {"/local/docs", std::nullopt},
        {"/other/x", std::nullopt},
        {"/missing", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<ServerObject> found = findServerFromPath(mnt + c.folder, servers);
        EXPECT_EQ(found.has_value(), c.ip.has_value()) << c.folder;
        if (found && c.ip) {
            EXPECT_EQ(found->ipAddress(), *c.ip) << c.folder;
        }
    }
    // The injected table outlives this test unless it is cleared. Only EXPECT checks follow the
    // injection, so a failed one still reaches this line.
    MountTable::clearInjection();
}

TEST(WANBackupPathsTest, TwelveHourControlsMapToTheDay)
{
    // Hour index i stands for i + 1 on the dial, and 12 counts as 0 before the afternoon adds 12:
    // index 11 gives 0 in the morning and 12 in the afternoon, index 10 gives 23.
    const struct {
        TimeIndices controls;
        uint8_t hour, minute;
        const char* text;
    } cases[] = {
        {{11, 0, 0}, 0, 0, "12:00 AM"},
        {{11, 1, 1}, 12, 30, "12:30 PM"},
        {{1, 1, 1}, 14, 30, "02:30 PM"},
        {{0, 0, 0}, 1, 0, "01:00 AM"},
        {{10, 1, 1}, 23, 30, "11:30 PM"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hourFromIndices(c.controls), c.hour) << c.text;
        EXPECT_EQ(minuteFromIndices(c.controls), c.minute) << c.text;
        EXPECT_EQ(indicesFromTime(c.hour, c.minute), c.controls) << c.text;
        EXPECT_EQ(timeText(c.hour, c.minute), QString::fromLatin1(c.text));
        // 99 is neither an hour nor a minute, so the checks below pass only if the parser wrote
        // both values.
        uint8_t h = 99, m = 99;
        ASSERT_TRUE(parseTimeText(QString::fromLatin1(c.text), &h, &m)) << c.text;
        EXPECT_EQ(h, c.hour) << c.text;
        EXPECT_EQ(m, c.minute) << c.text;
    }
    uint8_t h = 0, m = 0;
    // Refused in turn: no text, hours outside 1 to 12, a minute other than 00 or 30, a one-digit
    // hour, and a missing space.
    for (const char* bad : {"", "13:00 PM", "00:30 AM", "02:15 PM", "2:30 PM", "02:30PM"})
        EXPECT_FALSE(parseTimeText(QString::fromLatin1(bad), &h, &m)) << bad;
}
