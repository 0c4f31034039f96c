// The first-backup disk's marker and the restore wizard's copy onto a backup volume.
#include "OSAL.h" // first: the catalogue's records

#include "FirstBackupDisk.h"

#include "LogCapture.h"
#include "PropertyList.h"
#include "QNCommon.h"
#include "SystemPaths.h"
#include "TempRoot.h"
#include "OtherUsers.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const uint8_t kMac[6] = {0x00, 0x1B, 0x63, 0x84, 0x45, 0xE6};
// Differs from kMac in its last byte only, E7 against E6, so a comparison that stopped short of
// the full six bytes would take the other computer's marker for this one's.
const uint8_t kOtherMac[6] = {0x00, 0x1B, 0x63, 0x84, 0x45, 0xE7};

// Writes one marker and checks its file name and fields, then puts differently wrong markers into
// folders of their own and asks the same question of each: this computer, OMBREL-2, "backup" and
// the flow's token.
TEST(FirstBackupMarker, NameContentAndMatching)
{
    // The six address bytes become twelve lowercase hex digits without separators, so 0x1B gives
    // "1b" and the leading 0x00 stays as "00".
    EXPECT_EQ(FirstBackupDisk::markerFileName(kMac), "001b638445e6.plist");

    TempRoot root;
    const QString token = FirstBackupDisk::newMarkerToken();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(token).hasMatch()) << token.toStdString();
    // Two calls must not give the same token; the "another flow's token" case below relies on it.
    EXPECT_NE(FirstBackupDisk::newMarkerToken(), token);
    const QString share = root.path() + "/share";
    ASSERT_TRUE(QDir().mkpath(share));
    // The folder has to exist already: writing into an absent one fails and does not create it.
    EXPECT_FALSE(FirstBackupDisk::writeMarker(root.path() + "/absent", kMac, "OMBREL-2", "backup", token));
    ASSERT_TRUE(FirstBackupDisk::writeMarker(share, kMac, "OMBREL-2", "backup", token));
    QVariantMap marker;
    ASSERT_TRUE(PropertyList::readDictionary(share + "/001b638445e6.plist", &marker));
    // The share holds a digest keyed by the token, never the token.
    const QString digest = marker.value("Bkup Token").toString();
    // 64 hex digits are 256 bits, twice the token's 32 digits, so a token stored as it is would
    // fail here already.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(digest).hasMatch()) << digest.toStdString();
    EXPECT_FALSE(digest.contains(token));
    // Comparing the whole map also catches a surplus key. The digest entry was read from this same
    // marker and so equals itself; the two checks before this one are what constrain it.
    EXPECT_EQ(marker, (QVariantMap{{"Bkup Host address", "OMBREL-2"}, {"Bkup Volume name", "backup"},
                                   {"Bkup Token", digest}}));
    // A marker carrying the token in clear (what a reader of an older marker could write) is not
    // this flow's.
    const QString clear = root.path() + "/clear";
    ASSERT_TRUE(QDir().mkpath(clear));
    ASSERT_TRUE(PropertyList::write(clear + "/001b638445e6.plist",
                                    QVariantMap{{"Bkup Host address", "OMBREL-2"}, {"Bkup Volume name", "backup"},
                                                {"Bkup Token", token}}));
    // File name, host and share are all right here, so only the unhashed token can be the ground
    // for refusal.
    EXPECT_FALSE(FirstBackupDisk::hasMatchingMarker(clear, kMac, "OMBREL-2", "backup", token));

    // Describes the marker put on the disk, not the question asked, which stays the same for all
    // cases. A null markerMac leaves the folder empty, and an empty token selects a hand-written
    // dictionary without the token key.
    struct Case {
        const char* what;
        const uint8_t* markerMac; // none: no marker
        QString host, shareName, token;
        bool matches;
    };
    const QString other = FirstBackupDisk::newMarkerToken();
    const Case cases[] = {
        {"no marker", nullptr, {}, {}, {}, false},
        {"another computer's marker", kOtherMac, "OMBREL-2", "backup", token, false},
        {"the address in place of the host name", kMac, "127.0.0.2", "backup", token, false},
        {"another share", kMac, "OMBREL-2", "photos", token, false},
        {"another appliance", kMac, "OMBREL-3", "backup", token, false},
        {"no token", kMac, "OMBREL-2", "backup", {}, false},
        {"another flow's token", kMac, "OMBREL-2", "backup", other, false},
        {"this computer's marker", kMac, "OMBREL-2", "backup", token, true},
        {"host name in another case", kMac, "ombrel-2", "backup", token, true},
        {"share name in another case", kMac, "OMBREL-2", "Backup", token, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a folder of its own, disk0 to disk9, so a marker left by an earlier case
        // cannot answer for a later one.
        const QString disk = root.path() + QStringLiteral("/disk%1").arg(n++);
        ASSERT_TRUE(QDir().mkpath(disk));
        if (c.markerMac && !c.token.isEmpty()) {
            ASSERT_TRUE(FirstBackupDisk::writeMarker(disk, c.markerMac, c.host, c.shareName, c.token));
        } else if (c.markerMac) {
            // What anyone who can write a disk can put there: host and share, no token.
            ASSERT_TRUE(PropertyList::write(disk + "/" + FirstBackupDisk::markerFileName(c.markerMac),
                                            QVariantMap{{"Bkup Host address", c.host}, {"Bkup Volume name", c.shareName}}));
        }
        // Host and share are matched without regard to case: a marker written for "ombrel-2"
        // answers to "OMBREL-2". The digest has to agree in that case too, since the marker was
        // written from the other spelling.
        EXPECT_EQ(FirstBackupDisk::hasMatchingMarker(disk, kMac, "OMBREL-2", "backup", token), c.matches) << c.what;
    }
    // Without a token of the flow nothing matches.
    EXPECT_FALSE(FirstBackupDisk::hasMatchingMarker(share, kMac, "OMBREL-2", "backup", QString()));
    // A marker that is a link to one elsewhere is not this disk's.
    const QString linked = root.path() + "/linked";
    ASSERT_TRUE(QDir().mkpath(linked));
    ASSERT_TRUE(QFile::link(share + "/001b638445e6.plist", linked + "/001b638445e6.plist"));
    // The link leads to a marker with the same values as the matching row of the table, so the
    // refusal comes from the link alone.
    EXPECT_FALSE(FirstBackupDisk::hasMatchingMarker(linked, kMac, "OMBREL-2", "backup", token));
    // Not a dictionary.
    ASSERT_TRUE(writeTestFile(root.path() + "/bad/001b638445e6.plist", "junk"));
    EXPECT_FALSE(FirstBackupDisk::hasMatchingMarker(root.path() + "/bad", kMac, "OMBREL-2", "backup", token));
}

// The disk's URL is the storage layer's own, and reads back as the disk's folder whatever its
// name holds.
TEST(FirstBackupMarker, DiskURLReadsBackAsItsFolder)
{
    TempRoot root;
    const QString volumes = root.resolve("/Volumes");
    ASSERT_TRUE(QDir().mkpath(volumes));
    // The loop below stores each URL in the catalogue and reads it back, so the catalogue is set
    // up under the temporary root first.
    ASSERT_EQ(OS_InitXMLPath(), 0);
    ASSERT_EQ(OS_InitDB(), 0);
    // Of the characters tried, only the percent sign is escaped. "pct%41" has to become
    // "pct%2541", or decoding would turn it into "pctA"; "#", "?", "@", ":", spaces and accented
    // letters stay as they are.
    const struct {
        const char* name;
        const char* url; // below the volumes root, trailing "/" included
    } cases[] = {
        {"My Disk", "My Disk/"},
        {"pct%41", "pct%2541/"},
        {"100%", "100%25/"},
        {"bak#1", "bak#1/"},
        {"what?now", "what?now/"},
        {"Sauvegard\u00e9", "Sauvegard\u00e9/"},
        {"a%2e%2e", "a%252e%252e/"},
        {"x@y:1", "x@y:1/"},
    };
    for (const auto& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        const QString disk = volumes + "/" + name;
        ASSERT_TRUE(QDir().mkpath(disk)) << c.name;
        // The folder is passed with a trailing slash and the URL ends in exactly one, which the
        // set's folder name is appended to further down.
        const QString url = FirstBackupDisk::localVolumeURL(disk + "/");
        EXPECT_EQ(url, "file://localhost" + volumes + "/" + QString::fromUtf8(c.url)) << c.name;
        // As the catalogue keeps it, and as the storage layer reads it back.
        ASSERT_EQ(OS_SetDestinationPath(url.chopped(1).toUtf8().constData()), 0) << c.name;
        // The library allocates this string, so it goes back through OS_FreeMemory, and only after
        // the last check that reads it or prints it.
        char* kept = nullptr;
        ASSERT_EQ(OS_GetDestinationPath(&kept), 0) << c.name;
        char path[OS_PATH_SIZE];
        int mounted = 0;
        EXPECT_EQ(OS_GetPathFromURL(kept, path, &mounted), 0) << kept;
        EXPECT_EQ(QString::fromUtf8(path), disk) << kept;
        EXPECT_EQ(mounted, 0);
        // "a%2e%2e" must decode once, to itself, and not a second time to "a..". In the same way
        // the "@" and ":" of "x@y:1" belong to the path after "localhost" and must not read as a
        // user name and password.
        EXPECT_EQ(OS_URLPathHasDotStep(kept), 0) << kept;
        EXPECT_EQ(OS_URLHasCredentials(kept), 0) << kept;
        OS_FreeMemory(kept);
        // The set's folder below it, as runs name it.
        EXPECT_EQ(OS_GetPathFromURL((url + "Local Backup").toUtf8().constData(), path, nullptr), 0);
        EXPECT_EQ(QString::fromUtf8(path), disk + "/Local Backup") << c.name;
    }
    EXPECT_EQ(FirstBackupDisk::localVolumeURL(QString()), QString());
}

TEST(FirstBackupMarker, TheTokenIsKeptWhereOnlyItsOwnerCanReadIt)
{
    TempRoot root;
    // Set before the first call that looks for the token, so the test works in the temporary root
    // and leaves the token of the user running it alone.
    root.setEnv("XDG_STATE_HOME", root.path() + "/state");
    const QString file = FirstBackupDisk::tokenPath();
    EXPECT_EQ(file, root.path() + "/state/ombrel/FirstBackupToken");
    // With no file yet the answer is an empty string, the same answer as for a file that is
    // refused below.
    EXPECT_EQ(FirstBackupDisk::rememberedToken(), QString());
    // The form is checked before anything is stored: this text is not 32 hex digits.
    EXPECT_FALSE(FirstBackupDisk::rememberToken("not a token"));
    const QString token = FirstBackupDisk::newMarkerToken();
    ASSERT_TRUE(FirstBackupDisk::rememberToken(token));
    EXPECT_EQ(FirstBackupDisk::rememberedToken(), token);
    struct stat st {};
    // lstat looks at the entry itself, so a link would show its own mode here, not that of its
    // target. The mask 07777 also takes in the setuid, setgid and sticky bits, which makes 0600 an
    // exact match.
    ASSERT_EQ(::lstat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // In a folder of the user's alone, not the shared configuration folder, where any member of
    // the group could remove or replace it.
    ASSERT_EQ(::lstat(QFile::encodeName(QFileInfo(file).path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(QFileInfo::exists(SystemPaths::configurationFolder() + "/.FirstBackupToken"));

    // One that others may read, or another user's, or a link, holds no token; remembering
    // anew replaces it with a private one.
    LogCapture log;
    ::chmod(QFile::encodeName(file).constData(), 0644);
    // The content is still a valid token; the read permission for group and others alone makes it
    // count as none.
    EXPECT_EQ(FirstBackupDisk::rememberedToken(), QString());
    EXPECT_TRUE(log.contains("another user may own, read or change it"));
    ::chmod(QFile::encodeName(file).constData(), 0600);
    // Giving a file away needs privileges, so this part runs only where the process has them. The
    // mode is back at 0600 by now, which leaves the foreign owner as the only fault.
    if (canActAsOtherUsers()) {
        ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 65534, 65534), 0);
        EXPECT_EQ(FirstBackupDisk::rememberedToken(), QString());
    }
    // The file has to be replaced, not written in place: after the chown above, one merely
    // rewritten would keep owner 65534 and be refused again by the next read.
    ASSERT_TRUE(FirstBackupDisk::rememberToken(token));
    EXPECT_EQ(FirstBackupDisk::rememberedToken(), token);
    const QString elsewhere = root.path() + "/elsewhere";
    ASSERT_TRUE(writeTestFile(elsewhere, token.toLatin1()));
    ::chmod(QFile::encodeName(elsewhere).constData(), 0600);
    // QFile::link does not replace an existing file, so the old one goes first. The target has a
    // valid token and mode 0600, which leaves the link itself as the reason to refuse.
    QFile::remove(file);
    ASSERT_TRUE(QFile::link(elsewhere, file));
    EXPECT_EQ(FirstBackupDisk::rememberedToken(), QString());

    // Used once.
    ASSERT_TRUE(FirstBackupDisk::rememberToken(token));
    FirstBackupDisk::forgetToken();
    EXPECT_EQ(FirstBackupDisk::rememberedToken(), QString());
    // Neither remembering over the link nor forgetting afterwards may remove the file the link
    // pointed at.
    EXPECT_TRUE(QFileInfo::exists(elsewhere));
}

// Gives each test a new temporary root with an empty volume folder and, outside that volume, a
// source bundle of version 1.2 whose program reads "new". Tests plant other bundles with
// makeBundle and tell by the program text which one ended up in place.
class ReclaimCopy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        volume = root.path() + "/volume";
        ASSERT_TRUE(QDir().mkpath(volume));
        source = makeBundle(root.path() + "/cc/Reclaim.app", "1.2", "new");
    }

    // Returns a value, so it can use only EXPECT checks: a failed step is reported but the rest
    // still runs. The program text goes into the library too, as "library new" for "new", so a
    // copy that mixes two bundles can be told.
    static QString makeBundle(const QString& path, const QString& version, const QByteArray& program)
    {
        EXPECT_TRUE(QDir().mkpath(path + "/Contents/MacOS"));
        EXPECT_TRUE(QDir().mkpath(path + "/Contents/SDK"));
        EXPECT_TRUE(PropertyList::write(path + "/Contents/Info.plist",
                                        QVariantMap{{"CFBundleVersion", version},
                                                    {"CFBundleExecutable", "Reclaim"}}));
        EXPECT_TRUE(writeTestFile(path + "/Contents/MacOS/Reclaim", program));
        EXPECT_TRUE(writeTestFile(path + "/Contents/SDK/ZrLocalBackup.dylib", "library " + program));
        return path;
    }
    QString program(const QString& bundle) { return QString::fromUtf8(readTestFile(bundle + "/Contents/MacOS/Reclaim")); }

    TempRoot root;
    QString volume, source;
};

TEST_F(ReclaimCopy, OnlyACopyOfTheSameContentIsKept)
{
    const QString target = volume + "/Ombrel Restore/Reclaim.app";
    EXPECT_FALSE(FirstBackupDisk::copyReclaim(QString(), "Ombrel Restore", source));
    ASSERT_TRUE(FirstBackupDisk::copyReclaim(volume, "Ombrel Restore", source));
    EXPECT_EQ(program(target), "new");
    EXPECT_EQ(readTestFile(target + "/Contents/SDK/ZrLocalBackup.dylib"), "library new");
    // The version packs one component per byte from the top: "1.2" is 1 << 24 plus 2 << 16, which
    // is 0x01020000.
    EXPECT_EQ(QNCommon::getBundleVersionAtPath(target), 0x01020000u);
    EXPECT_TRUE(FirstBackupDisk::sameBundle(target, source));
    // Nothing of the staging copy is left beside it.
    EXPECT_EQ(QDir(volume + "/Ombrel Restore").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Reclaim.app"});
    // The same content is left as it is.
    struct stat before {}, after {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &before), 0);
    ASSERT_TRUE(FirstBackupDisk::copyReclaim(volume, "Ombrel Restore", source));
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &after), 0);
    // A copy built beside the old bundle and swapped in would be another folder with another inode
    // number, so an equal number shows that the bundle was left alone.
    EXPECT_EQ(before.st_ino, after.st_ino);

    // Whatever its version says, any other content is replaced: anyone who can write the volume
    // could have put it there.
    struct Case {
        const char* what;
        const char* version;
        QByteArray program;
        std::function<void(const QString&)> change;
    };
    const Case cases[] = {
        {"an older version", "1.1", "old", {}},
        {"a higher version", "2", "planted", {}},
        {"the same version, another program", "1.2", "planted", {}},
        {"a version that does not read", "junk", "old", {}},
        {"one more file", "1.2", "new", [](const QString& b) { writeTestFile(b + "/Contents/MacOS/extra", "x"); }},
        {"a file made a link to the same content",
         "1.2", "new",
         [this](const QString& b) {
             // The link leads to the source's own library, so reading through it gives identical
             // bytes. The comparison has to look at the kind of entry as well as at the content.
             QFile::remove(b + "/Contents/SDK/ZrLocalBackup.dylib");
             QFile::link(source + "/Contents/SDK/ZrLocalBackup.dylib", b + "/Contents/SDK/ZrLocalBackup.dylib");
         }},
    };
    for (const Case& c : cases) {
        // The target still holds the copy from the step before; clearing it keeps leftovers such
        // as the "extra" file out of the next case.
        QDir(target).removeRecursively();
        makeBundle(target, c.version, c.program);
        // Calling an empty std::function throws, and the cases that differ only by version or
        // program have none.
        if (c.change)
            c.change(target);
        // Checked before copying, so that the same call returning true afterwards is known to be
        // the work of the copy.
        EXPECT_FALSE(FirstBackupDisk::sameBundle(target, source)) << c.what;
        EXPECT_TRUE(FirstBackupDisk::copyReclaim(volume, "Ombrel Restore", source)) << c.what;
        EXPECT_EQ(program(target), "new") << c.what;
        EXPECT_TRUE(FirstBackupDisk::sameBundle(target, source)) << c.what;
    }
}

TEST_F(ReclaimCopy, FoldersOfSeveralComponentsAreMade)
{
    ASSERT_TRUE(QDir().mkpath(volume + "/Restore"));
    // Leading, doubled and trailing slashes are ignored: this means Restore/Ombrel/Wizard below
    // the volume, where Restore exists already and the other two are made.
    ASSERT_TRUE(FirstBackupDisk::copyReclaim(volume, "/Restore//Ombrel/Wizard/", source));
    EXPECT_EQ(program(volume + "/Restore/Ombrel/Wizard/Reclaim.app"), "new");
    // From the volume's Restore folder, two steps up reach the temporary root, so following this
    // path would create "outside" next to the volume. A folder with such steps is refused.
    EXPECT_FALSE(FirstBackupDisk::copyReclaim(volume, "Restore/../../outside", source));
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/outside"));
}

TEST_F(ReclaimCopy, ThingsInTheWay)
{
    // A plain file where the bundle goes: no copy, the file stays.
    ASSERT_TRUE(writeTestFile(volume + "/R/Reclaim.app", "file"));
    EXPECT_FALSE(FirstBackupDisk::copyReclaim(volume, "R", source));
    EXPECT_EQ(readTestFile(volume + "/R/Reclaim.app"), "file");

    // Links planted on the volume are removed; what they point at is not touched.
    const QString elsewhere = makeBundle(root.path() + "/elsewhere/Reclaim.app", "1.0", "theirs");
    ASSERT_TRUE(QDir().mkpath(volume + "/L"));
    ASSERT_TRUE(QFile::link(elsewhere, volume + "/L/Reclaim.app"));
    ASSERT_TRUE(FirstBackupDisk::copyReclaim(volume, "L", source));
    EXPECT_FALSE(QFileInfo(volume + "/L/Reclaim.app").isSymLink());
    EXPECT_EQ(program(volume + "/L/Reclaim.app"), "new");
    EXPECT_EQ(program(elsewhere), "theirs");

    // Here the restore folder itself is the link, and its target already holds a Reclaim.app.
    // Writing through it would overwrite "theirs".
    ASSERT_TRUE(QFile::link(root.path() + "/elsewhere", volume + "/F"));
    ASSERT_TRUE(FirstBackupDisk::copyReclaim(volume, "F", source));
    EXPECT_TRUE(QFileInfo(volume + "/F").isDir());
    // isDir follows links and would be true for the planted one as well, so this check is what
    // shows that a real folder took its place.
    EXPECT_FALSE(QFileInfo(volume + "/F").isSymLink());
    EXPECT_EQ(program(elsewhere), "theirs");

    // A newer-looking copy whose Info.plist is a link elsewhere is replaced.
    const QString newer = makeBundle(root.path() + "/newer/Reclaim.app", "9", "newer");
    makeBundle(volume + "/N/Reclaim.app", "1.0", "old");
    ASSERT_TRUE(QFile::remove(volume + "/N/Reclaim.app/Contents/Info.plist"));
    ASSERT_TRUE(QFile::link(newer + "/Contents/Info.plist", volume + "/N/Reclaim.app/Contents/Info.plist"));
    // Read through the link, the version would be 9, above the source's 1.2, while the program
    // beside it is still "old". Trusting that number would keep the old program.
    ASSERT_TRUE(FirstBackupDisk::copyReclaim(volume, "N", source));
    EXPECT_EQ(program(volume + "/N/Reclaim.app"), "new");
    EXPECT_EQ(program(newer), "newer");
}

TEST_F(ReclaimCopy, FailedCopyKeepsTheOldOne)
{
    makeBundle(volume + "/R/Reclaim.app", "1.0", "old");
    // Something that cannot be copied inside the source bundle.
    ASSERT_EQ(::mkfifo(QFile::encodeName(source + "/Contents/pipe").constData(), 0600), 0);
    // A pipe is not a regular file, and reading one without a writer would block. The copy has to
    // fail as a whole, not leave the pipe out and report success.
    EXPECT_FALSE(FirstBackupDisk::copyReclaim(volume, "R", source));
    EXPECT_EQ(program(volume + "/R/Reclaim.app"), "old");
    // Hidden entries are listed too, so a half-made staging copy under a dot name would show up
    // here.
    EXPECT_EQ(QDir(volume + "/R").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Reclaim.app"});
    // No bundle to copy.
    EXPECT_FALSE(FirstBackupDisk::copyReclaim(volume, "R", root.path() + "/none/Reclaim.app"));
}

} // namespace
