// The LAN backup tab's texts and decisions.
#include "Bundle.h"
#include "LANBackupOptionRules.h"
#include "LANBackupRules.h"
#include "QNVolumeInfo.h"

#include <gtest/gtest.h>

namespace {

using namespace LANBackupRules;

// The texts come from the control center's bundle.
class TabRulesTest : public ::testing::Test
{
protected:
    void SetUp() override { Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app")); }
    void TearDown() override { Bundle::setMainPath(QString()); }
};

// The date is the last good backup's; a run that did not complete says how it ended beside it.
TEST_F(TabRulesTest, LastBackupTextByCode)
{
    const QString date = "2026-12-16 09:05";
    const QString lastTry = date + "; the last try failed: ";
    struct Case
    {
        QVariantMap status;
        QString text;
    } cases[] = {
        {{}, "None"},
        {{{"Last Backup Error", 1}}, "None"},
        {{{"Last Backup", date}, {"Last Backup Error", 1}}, date},
        {{{"Last Backup", date}, {"Last Backup Error", 124}}, date},
        {{{"Last Backup", date}, {"Last Backup Error", 125}}, date + ", completed with errors"},
        {{{"Last Backup", date}, {"Last Backup Error", 0}}, lastTry + "nothing could be backed up"},
        {{{"Last Backup", date}, {"Last Backup Error", 2}}, lastTry + "the backup disk was disconnected"},
        {{{"Last Backup", date}, {"Last Backup Error", 127}}, lastTry + "the backup disk was disconnected"},
        {{{"Last Backup", date}, {"Last Backup Error", 113}}, lastTry + "the backup disk is full"},
        // A stop is said as one, not as a failure.
        {{{"Last Backup", date}, {"Last Backup Error", 104}}, date + "; the last try was stopped before it was complete"},
        {{{"Last Backup Error", 104}}, "Stopped before it was complete"},
        {{{"Last Backup", date}, {"Last Backup Error", 129}}, lastTry + "error 129"},
        // No backup was ever made: the failure alone.
        {{{"Last Backup Error", 2}}, "Failed: the backup disk was disconnected"},
        {{{"Last Backup Error", 0}}, "Failed: nothing could be backed up"},
        // The daemon's own reason stands for the code's words.
        {{{"Last Backup", date}, {"Last Backup Error", 127},
          {"Last Backup Reason", "/home/alice: it belongs to user alice"}},
         lastTry + "/home/alice: it belongs to user alice"},
        {{{"Last Backup Error", 2}, {"Last Backup Reason", "//10.6.6.6/Backup is not mounted"}},
         "Failed: //10.6.6.6/Backup is not mounted"},
        {{{"Last Backup", date}, {"Last Backup Error", 1}, {"Last Backup Reason", "stale"}}, date},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lastBackupText(c.status), c.text) << c.text.toStdString();
}

// The status speaks of the share its last version went to: another share has no last backup.
TEST_F(TabRulesTest, StatusBelongsToTheShareOfItsLastVersion)
{
    const QVariantMap status{{"Last Backup", "x"}, {"Last Backup Error", 1},
                             {"Last Backup path", "smb://OMBREL-2/backup/Local Backup/00-1A/v1"}};
    EXPECT_TRUE(statusBelongsTo(status, "smb://OMBREL-2/backup"));
    EXPECT_TRUE(statusBelongsTo(status, "smb://ombrel-2/backup/"));
    EXPECT_FALSE(statusBelongsTo(status, "smb://OMBREL-2/backup2"));
    EXPECT_FALSE(statusBelongsTo(status, "smb://OMBREL-3/backup"));
    EXPECT_TRUE(statusBelongsTo({{"Last Backup Error", 2}}, "smb://OMBREL-3/backup"));
}

// Each destination shows its own newest version, and the last run's failure only when that run
// went there: a failed first run to a new share, a share switched back to that holds backups.
TEST_F(TabRulesTest, LastBackupTextOfTheChosenDestination)
{
    const QString a = "smb://OMBREL-2/backup", b = "smb://OMBREL-2/photos", c = "smb://OMBREL-2/bak%25#1";
    auto version = [](const QString& dest, const char* date, int status = 1) {
        return QVariantMap{{"Detail Bkup Path", dest + "/Local Backup/00-1A/" + date},
                           {"Detail LBkup Date", date}, {"Detail Bkup Status", status}};
    };
    const QVariantList versions{version(a, "A1"), version(b, "B1"), version(a, "A2"),
                                version(b, "B2", 0), version(c, "C1")};
    const QVariantMap failedOnB{{"Last Backup", "A2"}, {"Last Backup Error", 2},
                                {"Last Backup path", a + "/Local Backup/00-1A/A2"}};
    const QVariantMap goodOnB{{"Last Backup", "B1"}, {"Last Backup Error", 1},
                              {"Last Backup path", b + "/Local Backup/00-1A/B1"}};
    const QVariantMap errorsOnB{{"Last Backup", "B1"}, {"Last Backup Error", 125},
                                {"Last Backup path", b + "/Local Backup/00-1A/B1"}};
    const QString disconnected = "the backup disk was disconnected";
    struct Case
    {
        QVariantMap status;
        bool listed;
        QString destination;
        bool lastRunWentThere;
        QString text;
    } cases[] = {
        // A new share whose first run failed: the failure, not "None".
        {failedOnB, true, "smb://OMBREL-3/new", true, "Failed: " + disconnected},
        // Back on a share with versions after runs elsewhere: its own newest date.
        {goodOnB, true, a, false, "A2"},
        {errorsOnB, true, a, true, "A2"},
        // The failed run went to A: its newest version beside the failure.
        {failedOnB, true, a, true, "A2; the last try failed: " + disconnected},
        // A failure that went elsewhere is not shown; an unfinished version does not count.
        {failedOnB, true, b, false, "B1"},
        {errorsOnB, true, b, true, "B1, completed with errors"},
        {{}, true, "smb://OMBREL-3/new", true, "None"},
        // Names with "%" and "#" are compared decoded.
        {goodOnB, true, "smb://OMBREL-2/bak%25#1", false, "C1"},
        // Without a readable list, the status's own date where its version lies.
        {goodOnB, false, b, true, "B1"},
        {goodOnB, false, a, false, "None"},
    };
    for (const Case& t : cases)
        EXPECT_EQ(lastBackupTextFor(t.status, t.listed ? &versions : nullptr, t.destination, t.lastRunWentThere),
                  t.text)
            << t.text.toStdString() << " at " << t.destination.toStdString();
}

TEST_F(TabRulesTest, NextBackupRows)
{
    QNVolumeInfo shared, unshared;
    shared.setStatus(1);
    unshared.setStatus(0);
    const QString due = "2026-12-16 10:00";
    struct Case
    {
        const char* name;
        NextBackupInput in;
        QString text;
        bool possible;
    } cases[] = {
        {"no binding", {false, true, false, &shared, false, due}, "None", true},
        {"backup off", {true, false, false, &shared, false, due}, "None", true},
        {"running", {true, true, true, &unshared, false, due}, "Backing up now", true},
        {"listed, shared", {true, true, false, &shared, false, due}, due, true},
        {"listed, shared, none due", {true, true, false, &shared, false, ""}, "None", true},
        {"listed, not shared", {true, true, false, &unshared, false, due}, "When the backup disk is available", false},
        {"not listed, attached here", {true, true, false, nullptr, true, due}, "None", true},
        {"not listed, due", {true, true, false, nullptr, false, due}, "When the backup disk is available", false},
        {"not listed, none due", {true, true, false, nullptr, false, ""}, "None", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NextBackup next = nextBackupInfo(c.in);
        EXPECT_EQ(next.text, c.text);
        EXPECT_EQ(next.backupNowPossible, c.possible);
    }
}

TEST_F(TabRulesTest, StartUpStatesAndActivity)
{
    struct Case
    {
        int state;
        bool running, dead;
    } cases[] = {{4, true, false}, {6, true, false}, {-1, false, true}, {7, false, true}, {5, false, false}};
    for (const Case& c : cases) {
        const StartupState s = startupState(c.state);
        EXPECT_EQ(s.backupRunning, c.running) << c.state;
        EXPECT_EQ(s.schedulerDead, c.dead) << c.state;
    }
    EXPECT_TRUE(isShownBkupActivity(true, true, true, true, true));
    // Any one condition missing hides the activity.
    for (int off = 0; off < 5; ++off) {
        bool f[5] = {true, true, true, true, true};
        f[off] = false;
        EXPECT_FALSE(isShownBkupActivity(f[0], f[1], f[2], f[3], f[4])) << off;
    }
}

TEST_F(TabRulesTest, RowShortening)
{
    // One unit of width per character.
    const auto width = [](const QString& s) { return double(s.size()); };
    struct Case
    {
        QString text;
        double right, margin;
        QString result;
        bool shortened;
    } cases[] = {
        {"Backup  (NAS/share)", 200, 100, "Backup  (NAS/share)", false},
        // 19 + 100 > 110: 3 off first, then 1 at a time until 10 + 100 fits.
        {"Backup  (NAS/share)", 110, 100, "Backup  (N...", true},
        {"Backup  (NAS/share)", 117, 100, "Backup  (NAS/sha...", true},
        // Never below the characters of one step.
        {"abcd", 0, 100, "a...", true},
        {"ab", 0, 100, "ab", false},
    };
    for (const Case& c : cases) {
        bool shortened = false;
        EXPECT_EQ(truncateTail(c.text, width, c.right, c.margin, 0, &shortened), c.result)
            << c.text.toStdString() << " in " << c.right;
        EXPECT_EQ(shortened, c.shortened);
    }
}

TEST_F(TabRulesTest, SpaceTexts)
{
    QNVolumeInfo v;
    v.setVolumeSize(2048);
    v.setUsedSize(1024);
    v.setStatus(2);
    EXPECT_TRUE(spaceText(v, false).contains(" free of ")) << spaceText(v, false).toStdString();
    EXPECT_FALSE(spaceText(v, true).contains(" free of "));
    v.setStatus(0);
    EXPECT_FALSE(spaceText(v, false).contains(" free of "));
}

TEST(OptionRules, BoxesAndDictionary)
{
    using namespace LANBackupOptionRules;
    // Stored on OK: logs and caches follow one box; recycle bin and swap always left out, old
    // backups never discarded.
    const QVariantMap stored = optionsDictionary(Boxes{true, false, true, true}, {"/Volumes/Data/Music"});
    EXPECT_EQ(stored, (QVariantMap{{"App files", 0}, {"Sys files", 1}, {"Log files", 1}, {"Cache files", 1},
                                   {"Recycle bin", 1}, {"Discoard old backup", 0}, {"Swap files", 1},
                                   {"Spec folder", 1}, {"Spec folder paths", QStringList{"/Volumes/Data/Music"}}}));
    EXPECT_EQ(optionsDictionary(Boxes{}, {}).value("Recycle bin"), 1);
    EXPECT_EQ(optionsDictionary(Boxes{}, {}).value("Swap files"), 1);

    const struct {
        QVariantMap options;
        bool log, applications, system, specific;
    } cases[] = {
        {{{"Log files", 1}, {"Cache files", 0}, {"App files", 1}}, false, true, false, false},
        {{{"Log files", 1}, {"Cache files", 1}, {"Sys files", 1}}, true, false, true, false},
        {{{"Log files", 0}, {"Cache files", 1}, {"Spec folder", 1}}, false, false, false, true},
        {{}, false, false, false, false},
    };
    for (const auto& c : cases) {
        const Boxes b = boxesFromDictionary(c.options);
        EXPECT_EQ(b.log, c.log);
        EXPECT_EQ(b.applications, c.applications);
        EXPECT_EQ(b.system, c.system);
        EXPECT_EQ(b.specific, c.specific);
    }
    const Boxes fresh = defaults();
    EXPECT_TRUE(fresh.log && fresh.applications && fresh.system && !fresh.specific);
    EXPECT_FALSE(pathsFromDictionary({}).has_value());
    EXPECT_EQ(pathsFromDictionary(stored), QStringList{"/Volumes/Data/Music"});
}

} // namespace
