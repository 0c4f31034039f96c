// The version browser's rules: its argument, texts, sort, destination lookup and history.
#include "ClientTestUtil.h"

#include "LogCapture.h"
#include "PlainUserRights.h"
#include "ShareMounter.h"
#include "SystemPaths.h"
#include "TimelineBkupController.h"
#include "TimelineRules.h"
#include "TimelineVolumes.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QUrl>
#include <QLocale>
#include <QMap>

#include <algorithm>
#include <numeric>
#include <random>

using namespace TimelineRules;

namespace {

TEST(TimelineRules, ArgumentIsThePathAndAnOverlongOneNamesNothing)
{
    TempRoot root;
    EXPECT_EQ(filePathFromArguments({}), SystemPaths::volumesRoot() + "/Data/Ombrel");
    EXPECT_EQ(filePathFromArguments({"/Volumes/Data/a b", "ignored"}), QString("/Volumes/Data/a b"));
    const QString fits = "/" + QString(kMaxPathBytes - 1, 'a');
    EXPECT_EQ(filePathFromArguments({fits}), fits);
    EXPECT_EQ(filePathFromArguments({fits + "b"}), std::nullopt);
    // Counted in bytes: 512 two-byte letters are 1024 bytes.
    EXPECT_EQ(filePathFromArguments({QString(512, QChar(0xe9))}), std::nullopt);
}

TEST(TimelineRules, SizeTexts)
{
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0 B"},           {1024, "1024 B"},          {1025, "1.00 KB"},
        {1536, "1.50 KB"},    {1048576, "1024.00 KB"},   {1572864, "1.50 MB"},
        {1073741824, "1024.00 MB"}, {1073741825, "1.00 GB"}, {int64_t(5) << 40, "5120.00 GB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(toByteFromatWith64bit(bytes), QString(text)) << bytes;
}

TEST(TimelineRules, ModifiedTimeIsTheLocalesDateInLocalTime)
{
    setenv("TZ", "UTC", 1);
    tzset();
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(modifiedTimeText(1216112700), QString("15.07.08 09:05"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    EXPECT_EQ(modifiedTimeText(1216112700), QString("15/07/2008 09:05"));
    QLocale::setDefault(QLocale::system());
}

QVariantList versionsWith(const QList<qint64>& values)
{
    QVariantList list;
    for (int i = 0; i < values.size(); ++i)
        list.append(QVariantMap{{kModTimeValue, values[i]}, {"id", i}});
    return list;
}

QList<int> ids(const QVariantList& list)
{
    QList<int> out;
    for (const QVariant& v : list)
        out.append(v.toMap().value("id").toInt());
    return out;
}

TEST(TimelineRules, SortIsStableBothWaysAndTheSelectionFollows)
{
    QVariantList list = versionsWith({30, 10, 20, 10, 40});
    int selected = 2; // the version of 20
    QNSort(list, kModTimeValue, 1, &selected);
    EXPECT_EQ(ids(list), (QList<int>{1, 3, 2, 0, 4}));
    EXPECT_EQ(list[selected].toMap().value("id"), 2);
    QNSort(list, kModTimeValue, 0, &selected);
    EXPECT_EQ(ids(list), (QList<int>{4, 0, 2, 1, 3}));
    EXPECT_EQ(list[selected].toMap().value("id"), 2);
    int none = -1;
    QNSort(list, kModTimeValue, 1, &none);
    EXPECT_EQ(none, -1);

    // Against a stable sort over many random lists, with the selection on every row.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        QList<qint64> values;
        const int n = int(random() % 12);
        for (int i = 0; i < n; ++i)
            values.append(qint64(random() % 5));
        for (int order : {0, 1}) {
            QVariantList sorted = versionsWith(values);
            int sel = n ? int(random() % n) : -1;
            const int selId = sel >= 0 ? sel : -1;
            QNSort(sorted, kModTimeValue, order, &sel);
            QList<int> expected(n);
            std::iota(expected.begin(), expected.end(), 0);
            std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
                return order == 1 ? values[a] < values[b] : values[a] > values[b];
            });
            ASSERT_EQ(ids(sorted), expected) << "round " << round << " order " << order;
            if (selId >= 0) {
                EXPECT_EQ(sorted[sel].toMap().value("id"), selId);
            }
        }
    }
}

TEST(TimelineRules, RestoreRootIsTheVersionPathUpToLocalBackup)
{
    EXPECT_EQ(restoreRootOf("/V/Backup/Macs/Local Backup/00-1A/2024-01-01-10-00-00"),
              QString("/V/Backup/Macs/"));
    EXPECT_EQ(restoreRootOf("/V/Backup/Local Backup/00-1A/v"), QString("/V/Backup/"));
    EXPECT_EQ(restoreRootOf("/V/Backup/Local Backups/00-1A/v"), QString());
    EXPECT_EQ(restoreRootOf("/V/Backup/x"), QString());
    EXPECT_EQ(sourceOf("/V/B/Local Backup/M/v/", "/Data/a.txt"), QString("/V/B/Local Backup/M/v/Data/a.txt"));
}

// Volumes by (host, share), as a mounter finds and mounts them.
class FakeMounter : public ShareMounter
{
public:
    QMap<QString, QString> mounted;   // "host/share" lower-cased -> volume path
    QMap<QString, QString> mountsTo;  // where a mount puts the share
    QStringList mounts;
    QStringList unmounts;
    int failUnmounts = 0;
    int mountErrno = EIO;  // what a failed mount leaves in errno
    bool canMount = true;  // a helper, prompt or mount program is there
    bool canMountShares() override { return canMount; }

    QString findMountedPath(const QString& share, const QString& address, const QString&) override
    {
        return mounted.value((address + "/" + share).toLower());
    }
    // The appliance's credential: never for the backup share.
    bool mount(const QString& address, const QString& hostName, const QString& share) override
    {
        mounts << "appliance|" + address + "|" + hostName + "|" + share;
        return false;
    }
    bool mountBackupShare(const QString& hostName, const QString& share) override
    {
        mounts << hostName + "|" + share;
        const QString key = (hostName + "/" + share).toLower();
        if (!mountsTo.contains(key)) {
            errno = mountErrno;
            return false;
        }
        mounted[key] = mountsTo[key];
        return true;
    }
    QString viewAt;     // where the helper puts this user's view of a local set; none refused
    int viewsAsked = 0;
    QString mountBackupView() override
    {
        ++viewsAsked;
        if (viewAt.isEmpty())
            errno = EPERM;
        return viewAt;
    }
    bool unmount(const QString& path) override
    {
        unmounts << path;
        return failUnmounts-- <= 0;
    }
};

TEST(TimelineVolumes, FindsOrMountsTheDestination)
{
    TempRoot root; // a register of share users of its own
    struct Case {
        const char* url;
        QMap<QString, QString> mounted;
        QMap<QString, QString> mountsTo;
        bool found;
        const char* path;
        int mounts;
    };
    const QMap<QString, QString> backup1{{"nas/backup", "/R/Volumes/Backup-1"}};
    const Case cases[] = {
        {"smb://nas/Backup/Macs", backup1, {}, true, "/R/Volumes/Backup-1/Macs", 0},
        {"SMB://NAS/BACKUP", backup1, {}, true, "/R/Volumes/Backup-1", 0},
        {"cifs://nas/Backup/Macs/Sub%20Dir", backup1, {}, true, "/R/Volumes/Backup-1/Macs/Sub Dir", 0},
        {"smb://nas/My%20Share/x", {{"nas/my share", "/R/Volumes/My Share"}}, {}, true,
         "/R/Volumes/My Share/x", 0},
        {"afp://nas/Backup", backup1, {}, false, "", 0},
        {"smb://nas", backup1, {}, false, "", 0},
        {"smb://nas/Backup/Macs", {}, backup1, true, "/R/Volumes/Backup-1/Macs", 1},
        {"smb://nas/Backup", {}, {}, false, "", 1},
        // Only "%" is escaped in a destination: "#" and "?" are part of the name, "%25" is "%".
        {"smb://nas/bak#1/Macs", {{"nas/bak#1", "/R/Volumes/bak#1"}}, {}, true, "/R/Volumes/bak#1/Macs", 0},
        {"smb://nas/pct%2541/a?b", {{"nas/pct%41", "/R/Volumes/pct%41"}}, {}, true,
         "/R/Volumes/pct%41/a?b", 0},
        {"smb://nas/bak#1", {}, {{"nas/bak#1", "/R/Volumes/bak#1-1"}}, true, "/R/Volumes/bak#1-1", 1},
    };
    for (const Case& c : cases) {
        FakeMounter fake;
        fake.mounted = c.mounted;
        fake.mountsTo = c.mountsTo;
        TimelineVolumes volumes(&fake);
        EXPECT_EQ(volumes.checkMountedPath(c.url), c.found) << c.url;
        EXPECT_EQ(volumes.mountedPath(), QString(c.path)) << c.url;
        EXPECT_EQ(fake.mounts.size(), c.mounts) << c.url;
        EXPECT_EQ(volumes.mountMyself(), c.mounts == 1 && c.found) << c.url;
    }
}

// Why the backups could not be opened, as the window says it.
TEST(TimelineVolumes, SaysWhyTheDestinationCouldNotBeOpened)
{
    TempRoot root; // a register of share users of its own
    using Failure = TimelineVolumes::Failure;
    struct Case {
        const char* url;
        int mountErrno;
        Failure failure;
        bool canMount = true;
    } cases[] = {
        {"smb://nas/Backup", EPERM, Failure::Refused},   // the administrator prompt refused
        {"smb://nas/Backup", EACCES, Failure::Refused},
        // No such share, where shares can be mounted: not reached, not the prompt's fault.
        {"smb://nas/Backup", ENOENT, Failure::Unreachable},
        {"smb://nas/Backup", ENOENT, Failure::Unavailable, false},
        {"smb://nas/Backup", EIO, Failure::Unreachable}, // the appliance is silent
        {"afp://nas/Backup", EIO, Failure::NotAShare},
        {"smb://nas", EIO, Failure::NotAShare},
    };
    for (const Case& c : cases) {
        FakeMounter fake;
        fake.mountErrno = c.mountErrno;
        fake.canMount = c.canMount;
        TimelineVolumes volumes(&fake);
        EXPECT_FALSE(volumes.checkMountedPath(c.url));
        EXPECT_EQ(volumes.failure(), c.failure) << c.url << " " << c.mountErrno;
    }
    FakeMounter fake;
    fake.mountsTo = {{"nas/backup", "/R/Volumes/Backup"}};
    TimelineVolumes volumes(&fake);
    EXPECT_TRUE(volumes.checkMountedPath("smb://nas/Backup"));
    EXPECT_EQ(volumes.failure(), Failure::None);
    EXPECT_EQ(volumes.share(), "Backup");
    EXPECT_EQ(volumes.host(), "nas");
}

// A destination on a local disk: the browser reads only shares, but a set there that only an
// administrator may read is said so, with the disk's path; a readable one is no failure to tell.
TEST(TimelineVolumes, LocalSetOnlyAnAdministratorMayReadIsSaidSo)
{
    TempRoot root;
    using Failure = TimelineVolumes::Failure;
    const QString dest = root.path() + "/Backup Disk";
    const QString set = dest + "/Local Backup/00-1A-2B-3C-4D-5E";
    ASSERT_TRUE(QDir().mkpath(set));
    ASSERT_EQ(::chmod(QFile::encodeName(set).constData(), 0), 0);
    const QString path = QString::fromUtf8(QUrl::toPercentEncoding(dest, "/"));
    PlainUserRights plain;
    // As the catalogue keeps it, and as written by hand.
    for (const QString& url : {"file://localhost" + path, "file://" + path}) {
        ASSERT_EQ(::chmod(QFile::encodeName(set).constData(), 0), 0);
        FakeMounter fake;
        TimelineVolumes volumes(&fake);
        EXPECT_FALSE(volumes.checkMountedPath(url)) << url.toStdString();
        EXPECT_EQ(volumes.failure(), Failure::AdminOnly) << url.toStdString();
        EXPECT_EQ(volumes.host(), dest);
        EXPECT_TRUE(fake.mounts.empty());
        // The view was asked for, and refused.
        EXPECT_EQ(fake.viewsAsked, 1);
        ASSERT_EQ(::chmod(QFile::encodeName(set).constData(), 0700), 0);
        EXPECT_FALSE(volumes.checkMountedPath(url));
        EXPECT_EQ(volumes.failure(), Failure::NotAShare) << url.toStdString();
    }
    // Another host's folder is no local disk.
    ASSERT_EQ(::chmod(QFile::encodeName(set).constData(), 0), 0);
    FakeMounter fake;
    TimelineVolumes volumes(&fake);
    EXPECT_FALSE(volumes.checkMountedPath("file://elsewhere" + path));
    EXPECT_EQ(volumes.failure(), Failure::NotAShare);
    EXPECT_EQ(fake.viewsAsked, 0);

    // With consent the set is read through the view, its paths the disk's own (the library
    // leads them into the view), asked for once, and the view goes at quit.
    fake.viewAt = root.path() + "/Volumes/Backup Disk-0a1b2c3d";
    ASSERT_TRUE(volumes.checkMountedPath("file://localhost" + path));
    EXPECT_EQ(volumes.failure(), Failure::None);
    EXPECT_EQ(volumes.mountedPath(), dest);
    EXPECT_TRUE(volumes.mountMyself());
    ASSERT_TRUE(volumes.checkMountedPath("file://localhost" + path));
    EXPECT_EQ(fake.viewsAsked, 1);
    EXPECT_TRUE(volumes.unmountIfMine());
    EXPECT_EQ(fake.unmounts, QStringList{fake.viewAt});
    EXPECT_TRUE(fake.mounts.empty());
    ASSERT_EQ(::chmod(QFile::encodeName(set).constData(), 0700), 0);
}

TEST(TimelineVolumes, MountsOnceAndUnmountsOnlyWhatItMounted)
{
    TempRoot root; // a register of share users of its own
    FakeMounter fake;
    fake.mountsTo = {{"127.0.0.2/backup", "/R/Volumes/backup"}};
    TimelineVolumes volumes(&fake);
    ASSERT_TRUE(volumes.checkMountedPath("smb://127.0.0.2/backup/Macs"));
    // With the backup share's own credential, as the daemon mounts it.
    EXPECT_EQ(fake.mounts, QStringList{"127.0.0.2|backup"});
    // Gone again: no second mount.
    fake.mounted.clear();
    EXPECT_FALSE(volumes.checkMountedPath("smb://127.0.0.2/backup/Macs"));
    EXPECT_EQ(fake.mounts.size(), 1);
    FakeMounter named;
    TimelineVolumes byName(&named);
    EXPECT_FALSE(byName.checkMountedPath("smb://OMBREL-2/backup"));
    EXPECT_EQ(named.mounts, QStringList{"OMBREL-2|backup"});

    fake.failUnmounts = 1;
    EXPECT_TRUE(volumes.unmountIfMine());
    EXPECT_EQ(fake.unmounts, (QStringList{"/R/Volumes/backup", "/R/Volumes/backup"}));

    // Already mounted: left alone at quit.
    FakeMounter other;
    other.mounted = {{"nas/backup", "/R/Volumes/backup"}};
    TimelineVolumes notMine(&other);
    ASSERT_TRUE(notMine.checkMountedPath("smb://nas/backup"));
    EXPECT_TRUE(notMine.unmountIfMine());
    EXPECT_TRUE(other.unmounts.isEmpty());
}

TEST(TimelineVolumes, TwoFailedUnmountsAreLogged)
{
    TempRoot root; // a register of share users of its own
    LogCapture log;
    FakeMounter fake;
    fake.mountsTo = {{"nas/backup", "/R/Volumes/backup"}};
    fake.failUnmounts = 2;
    TimelineVolumes volumes(&fake);
    ASSERT_TRUE(volumes.checkMountedPath("smb://nas/backup"));
    EXPECT_FALSE(volumes.unmountIfMine());
    EXPECT_EQ(fake.unmounts.size(), 2);
    EXPECT_TRUE(log.contains("UnmoutVolume Failed"));
}

// The history through the real library, over versions in the daemon's layout.
class TimelineHistory : public clienttest::ClientTest
{
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        tempRoot.setEnv("OMBREL_BACKUP_LIBRARY", ZRLOCALBACKUP_PATH);
        backup.emplace(volumes + "/Backup/Macs");
        ASSERT_EQ(OS_SetDestinationPath(backup->destinationURL().c_str()), 0);
        clienttest::writeFile(volumes + "/Data/Users/joe/notes.txt", "now");
        binding = TimelineBkupController::init();
        ASSERT_TRUE(binding);
    }
    void TearDown() override
    {
        binding.reset();
        ClientTest::TearDown();
    }
    std::optional<clienttest::BackupFixture> backup;
    std::unique_ptr<TimelineBkupController> binding;
};

TEST_F(TimelineHistory, ListsEveryVersionOverSeveralCalls)
{
    backup->addVersion("v1", {{"Data/Users/joe/notes.txt", "first", '+', 1216112700}});
    backup->time.iHour = 11;
    backup->addVersion("v2", {{"Data/Users/joe/other.txt", "x"}});
    backup->time.iHour = 12;
    backup->addVersion("v3", {{"Data/Users/joe/notes.txt", std::string(1536, 'n'), '+', 1216199100}});
    const QString item = QString::fromStdString(volumes) + "/Data/Users/joe/notes.txt";
    const QVariantMap h = binding->getHistory(item);
    EXPECT_EQ(h.value(kFileName), "notes.txt");
    EXPECT_EQ(h.value(kOffsetPath), "Data/Users/joe/notes.txt");
    EXPECT_EQ(h.value(kNamePath), item);
    EXPECT_EQ(h.value(kIsFolder), 0);
    const QVariantList versions = h.value(kVersions).toList();
    ASSERT_EQ(versions.size(), 2);
    const QVariantMap newer = versions[1].toMap();
    EXPECT_EQ(newer.value(kSize).toLongLong(), 1536);
    EXPECT_EQ(newer.value(kModTime), modifiedTimeText(1216199100));
    EXPECT_EQ(newer.value(kModTimeValue).toLongLong(), 1216199100);
    EXPECT_EQ(newer.value(kNasPath), QString::fromStdString(backup->versionFolder("v3")));
    EXPECT_EQ(newer.value(kVolumeName), QString::fromStdString(volumes) + "/Backup");
    EXPECT_EQ(restoreRootOf(newer.value(kNasPath).toString()),
              QString::fromStdString(volumes) + "/Backup/Macs/");

    const QVariantMap folder = binding->getHistory(QString::fromStdString(volumes) + "/Data/Users/joe");
    EXPECT_EQ(folder.value(kIsFolder), 1);
    const QVariantList folderVersions = folder.value(kVersions).toList();
    ASSERT_EQ(folderVersions.size(), 3);
    // A folder's versions are told apart by their own times; its files keep the stored copy's.
    for (int i = 0; i < 3; ++i) {
        const QDateTime when(QDate(2008, 3, 1), QTime(10 + i, 30));
        EXPECT_EQ(folderVersions[i].toMap().value(kModTimeValue).toLongLong(), when.toSecsSinceEpoch()) << i;
        EXPECT_EQ(folderVersions[i].toMap().value(kModTime), modifiedTimeText(when.toSecsSinceEpoch())) << i;
    }
    EXPECT_TRUE(binding->getHistory(QString::fromStdString(volumes) + "/Data/none").isEmpty());
    EXPECT_TRUE(binding->getHistory("/" + QString(kMaxPathBytes + 1, 'a')).isEmpty());
}

} // namespace
