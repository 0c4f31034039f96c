// The online backup records, the status vocabulary and the job and option objects.
#include "OnlineRecordBytes.h"
#include "WANBackupCommon.h"
#include "WANBackupJob.h"
#include "WANBackupRecords.h"

#include <gtest/gtest.h>

namespace {

// A reply is one count byte followed by that many entries. The helper takes name, path, enabled,
// status, last update, files to do and files done, in that order.
TEST(OnlineRecords, JobListEntries)
{
    const QByteArray two = QByteArray(1, 2) + wanListEntry("Docs", "share/docs/", 1, 0, 1000, 7, 3)
        + wanListEntry("Caf\xc3\xa9", "share/x/", 0, 3, 0, 0, 0);
    bool complete = false;
    const QList<WANJobListEntry> list = WANBackupRecords::readJobList(two, &complete);
    // This has to be an ASSERT: the lines below index the list and would run past its end if an
    // entry were missing.
    ASSERT_EQ(list.size(), 2);
    EXPECT_TRUE(complete);
    EXPECT_EQ(list[0].jobName, QStringLiteral("Docs"));
    EXPECT_EQ(list[0].path, QStringLiteral("share/docs/"));
    EXPECT_TRUE(list[0].enabled);
    EXPECT_EQ(list[0].lastUpdate, 1000u);
    EXPECT_EQ(list[0].numOfToDoFiles, 7u);
    EXPECT_EQ(list[0].numOfDoneFiles, 3u);
    EXPECT_EQ(list[1].jobName, QString::fromUtf8("Caf\xc3\xa9"));
    EXPECT_EQ(list[1].status, 3u);
    EXPECT_FALSE(list[1].enabled);

    // A name that is not UTF-8 reads as Latin-1 and keeps its bytes for the commands.
    const QList<WANJobListEntry> latin = WANBackupRecords::readJobList(QByteArray(1, 1) + wanListEntry("Caf\xe9", "p", 1, 1, 0, 0, 0));
    // A lone E9 byte opens a longer UTF-8 sequence that never comes, so the name is not valid
    // UTF-8. Encoding the decoded text again would give C3 A9, which is not the name that was
    // received; hence the separate raw bytes.
    ASSERT_EQ(latin.size(), 1);
    EXPECT_EQ(latin[0].jobName, QString::fromLatin1("Caf\xe9"));
    EXPECT_EQ(latin[0].jobNameBytes, QByteArray("Caf\xe9"));

    struct Case {
        const char* what;
        QByteArray reply;
        int entries;
        bool complete;
    };
    // A count of 0 is a whole, empty list, while an empty reply lacks even the count and is
    // incomplete. Entries with equal names are both kept, and a count of 3 with one entry behind
    // it still yields that entry.
    const Case cases[] = {
        {"empty reply", QByteArray(), 0, false},
        {"count 0", QByteArray(1, 0), 0, true},
        {"same name twice", QByteArray(1, 2) + wanListEntry("A", "p", 1, 1, 0, 0, 0) + wanListEntry("A", "q", 1, 1, 0, 0, 0), 2, true},
        {"count larger than the entries", QByteArray(1, 3) + wanListEntry("A", "p", 1, 1, 0, 0, 0), 1, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so a reader that never sets the flag
        // fails the check.
        bool whole = !c.complete;
        EXPECT_EQ(WANBackupRecords::readJobList(c.reply, &whole).size(), c.entries) << c.what;
        EXPECT_EQ(whole, c.complete) << c.what;
    }
}

// Every prefix of a valid reply: a list keeps the entries before the cut one, an information or
// options reply answers false and leaves its object as it was.
TEST(OnlineRecords, EveryPrefixOfValidReplies)
{
    const QByteArray list = QByteArray(1, 2) + wanListEntry("Docs", "share/docs/", 1, 0, 1000, 7, 3)
        + wanListEntry("Pics", "share/p/", 0, 5, 9, 0, 0);
    // The count byte plus the whole first entry. From this length on a cut reply yields one entry,
    // below it none; the second entry is never whole because n stops one byte short of the full
    // reply.
    const qsizetype firstEnd = 1 + wanListEntry("Docs", "share/docs/", 1, 0, 1000, 7, 3).size();
    for (qsizetype n = 0; n < list.size(); ++n) {
        const QByteArray cut(list.constData(), n); // its own buffer, so ASan sees any overread
        bool complete = true;
        const QList<WANJobListEntry> got = WANBackupRecords::readJobList(cut, &complete);
        EXPECT_FALSE(complete) << n;
        EXPECT_EQ(got.size(), n >= firstEnd ? 1 : 0) << n;
    }

    const QByteArray info = wanInfo("share/docs/", "J123", "bkt-1", 1, 0, 77);
    const QByteArray option = wanOption("UT", "AK", "SK", 0, 14, 30);
    for (qsizetype n = 0; n < info.size(); ++n) {
        // Each prefix gets a new object, so a field written by one cut cannot be mistaken for the
        // result of another. The path set here would be replaced, and the job ID filled, if the
        // reader stored fields before it knew that the record was whole.
        WANBackupJob job;
        job.setPath(QStringLiteral("kept"));
        EXPECT_FALSE(WANBackupRecords::readJobInfo(QByteArray(info.constData(), n), &job)) << n;
        EXPECT_EQ(job.path(), QStringLiteral("kept"));
        EXPECT_TRUE(job.jobID().isEmpty());
    }
    for (qsizetype n = 0; n < option.size(); ++n) {
        WANBackupOption o;
        // Hour 1 differs from the 14 in the record, so a partly applied reply would show.
        o.setUpdateHour(1, 2);
        EXPECT_FALSE(WANBackupRecords::readOption(QByteArray(option.constData(), n), &o)) << n;
        EXPECT_FALSE(o.isUserInformationExist());
        EXPECT_EQ(o.updateHour(), 1);
    }

    // The uncut records are accepted, which shows that the prefixes above were refused for their
    // length and not for their content.
    WANBackupJob job;
    ASSERT_TRUE(WANBackupRecords::readJobInfo(info, &job));
    EXPECT_EQ(job.path(), QStringLiteral("share/docs/"));
    EXPECT_EQ(job.jobID(), QStringLiteral("J123"));
    EXPECT_EQ(job.bucketName(), QStringLiteral("bkt-1"));
    EXPECT_TRUE(job.isEnabled());
    EXPECT_EQ(job.lastUpdate(), 77u);
    WANBackupOption o;
    ASSERT_TRUE(WANBackupRecords::readOption(option, &o));
    EXPECT_TRUE(o.isUserInformationExist());
    EXPECT_EQ(o.secretKey(), QStringLiteral("SK"));
    EXPECT_EQ(o.updateHour(), 14);
    EXPECT_EQ(o.updateMinute(), 30);
}

// A job record is the path, a NUL, the enabled byte and the upload-now byte, so its length is the
// path length plus 3: 11 + 3 = 14 for the first case.
TEST(OnlineRecords, JobDefinitionAndOptionRecords)
{
    struct Case {
        const char* what;
        QString path;
        bool enabled;
        uint8_t uploadNow;
        bool ok;
        QByteArray bytes;
    };
    // The lengths are passed explicitly because the expected bytes contain NULs, at which a plain
    // C string would end. In the last case a reader would stop at the NUL inside the path and take
    // "b" for the enabled byte.
    const Case cases[] = {
        {"11-character path, enabled", QStringLiteral("share/docs/"), true, 0, true, QByteArray("share/docs/\0\x01\x00", 14)},
        {"disabled, upload now", QStringLiteral("s/a/"), false, 1, true, QByteArray("s/a/\0\x00\x01", 7)},
        {"empty path", QString(), true, 0, true, QByteArray("\0\x01\x00", 3)},
        // Would be written empty and lose the job's folder: refused.
        {"path with an accent", QString::fromUtf8("share/caf\xc3\xa9/"), true, 0, false, QByteArray()},
        {"path with a NUL", QStringLiteral("a") + QChar(0) + QStringLiteral("b"), true, 0, false, QByteArray()},
    };
    for (const Case& c : cases) {
        WANBackupJob job;
        job.setPath(c.path);
        job.setEnabled(c.enabled);
        // A refused job must leave the caller's buffer alone, so it starts with recognisable
        // content.
        QByteArray out = "untouched";
        EXPECT_EQ(WANBackupRecords::makeJobRecord(job, c.uploadNow, &out), c.ok) << c.what;
        EXPECT_EQ(out, c.ok ? c.bytes : QByteArray("untouched")) << c.what;
    }

    WANBackupOption o;
    o.setUpdateOption(0);
    o.setUpdateHour(14, 30);
    o.setUserToken(QStringLiteral("UT"));
    o.setAccessKey(QStringLiteral("AK"));
    o.setSecretKey(QStringLiteral("SK"));
    QByteArray out;
    // The two flags choose which halves are filled: first the credentials, then the schedule.
    // Without credentials the record is a 0 flag and three empty strings, 4 bytes; the schedule
    // adds its flag 1, the update option 0, and 14:30 as 0e 1e.
    ASSERT_TRUE(WANBackupRecords::makeOptionRecord(o, false, true, &out));
    EXPECT_EQ(out.toHex(' '), QByteArray("00 00 00 00 01 00 0e 1e"));
    // With both flags off the halves keep their places but are zero, although the object holds
    // credentials and a time: 4 + 4 = 8 bytes.
    ASSERT_TRUE(WANBackupRecords::makeOptionRecord(o, false, false, &out));
    EXPECT_EQ(out, QByteArray(8, '\0'));
    // The credentials take 1 + 3 + 3 + 3 = 10 bytes with their NULs, and the unused schedule still
    // adds 4 zero bytes, 14 in all.
    ASSERT_TRUE(WANBackupRecords::makeOptionRecord(o, true, false, &out));
    EXPECT_EQ(out, QByteArray("\x01UT\0AK\0SK\0\0\0\0\0", 14));
    // A secret key with a character outside ASCII makes the whole record fail, as an accented path
    // does for a job. This comes last because it changes the shared option object.
    o.setSecretKey(QString::fromUtf8("s\xc3\xa9"));
    EXPECT_FALSE(WANBackupRecords::makeOptionRecord(o, true, false, &out));
}

TEST(OnlineCommon, StatusTextsAndPredicates)
{
    struct Case {
        uint32_t status;
        const char* text;
        bool preparing;
        bool errorIcon;
    };
    // The pairs 15/16 and 19/20 pin both ends of the range that has the error icon; status 2 is
    // the one case outside it. Only status 0 uses the interval text passed in.
    const Case cases[] = {
        {0, "Last update: 5 minutes ago", false, false}, {1, "No update", false, false},
        {2, "Hard Disk not found", false, true},     {3, "Uploading new pictures...", true, false},
        {4, "Cancel a job", false, false},           {5, "Waiting to execute", true, false},
        {6, "Update failed", false, false},          {15, "Update failed", false, false},
        {16, "Update failed", false, true},          {19, "Update failed", false, true},
        {20, "Update failed", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WANBackupCommon::stringOfStatus(c.status, QStringLiteral("5 minutes")), QLatin1String(c.text)) << c.status;
        EXPECT_EQ(WANBackupCommon::isPreparingUpload(c.status), c.preparing) << c.status;
        EXPECT_EQ(WANBackupCommon::isErrorWithIconStatus(c.status), c.errorIcon) << c.status;
    }
}

TEST(OnlineCommon, OptionPredicatesAndCredentials)
{
    WANBackupOption o;
    EXPECT_TRUE(o.isUpdateScheduleInitiated()); // 0:00 is a time
    // 255 in either the hour or the minute marks the schedule as not set; the other field being
    // valid does not help.
    o.setUpdateHour(255, 0);
    EXPECT_FALSE(o.isUpdateScheduleInitiated());
    o.setUpdateHour(3, 255);
    EXPECT_FALSE(o.isUpdateScheduleInitiated());
    o.setUserToken(QStringLiteral("UT"));
    o.setAccessKey(QStringLiteral("AK"));
    // Token and access key alone are not enough: all three credentials must be present.
    EXPECT_FALSE(o.isUserInformationExist());
    o.setSecretKeyWithCString("SK");
    EXPECT_TRUE(o.isUserInformationExist());
    o.clearCredentials();
    EXPECT_FALSE(o.isUserInformationExist());
    EXPECT_TRUE(o.secretKey().isEmpty());
}

TEST(OnlineJob, DescriptionAndIdentity)
{
    WANBackupJob job;
    job.setJobNameWithCString("Docs");
    job.setPathWithCString("share/docs/");
    job.setJobID(QStringLiteral("J1"));
    job.setBucketName(QStringLiteral("bkt"));
    job.setEnabled(true);
    job.setStatus(5);
    // 86400 seconds is exactly one day, so the description must show midnight UTC on 2 January
    // 1970.
    job.setLastUpdate(86400);
    job.setServerInformation(0x7F000002, {0, 1, 2, 3, 4, 5});
    const QString d = job.description();
    // The parts are matched exactly as printed: keys with a space or a question mark stand in
    // quotes, plain ones do not.
    for (const char* part : {"JobName = \"Docs\"", "Path = \"share/docs/\"", "JobID = \"J1\"", "BucketName = \"bkt\"",
                             "\"Enabled?\" = 1", "Status = 5", "\"Last update\" = \"1970-01-02 00:00:00 +0000\"",
                             "\"Serer IP\" = \"127.0.0.2\""})
        EXPECT_TRUE(d.contains(QLatin1String(part))) << part << "\n" << d.toStdString();
    // A job is identified by its name together with the appliance's hardware address; the second
    // address differs only in its last byte and must not match.
    const uint8_t mac[6] = {0, 1, 2, 3, 4, 5};
    const uint8_t other[6] = {0, 1, 2, 3, 4, 6};
    EXPECT_TRUE(job.isJob(QStringLiteral("Docs"), mac));
    EXPECT_FALSE(job.isJob(QStringLiteral("Docs"), other));
    EXPECT_EQ(job.lastUpdateInNSDate().toSecsSinceEpoch(), 86400);
}

} // namespace
