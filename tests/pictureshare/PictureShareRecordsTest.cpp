// The picture records read from and written to the appliance, the status vocabulary, and the
// merge of job lists.
#include "PictureRecordBytes.h"
#include "PictureShareCommon.h"
#include "PictureShareJobModel.h"
#include "PictureShareJobs.h"
#include "PictureShareRecords.h"

#include "Strings.h"

#include <QFile>
#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// Checks the picture records and the job list without a network. Replies are put together byte by
// byte, read by PictureShareRecords into entries, jobs, accounts and options, and merged by
// PictureShareJobs, whose list the table model shows. This helper makes the appliance that a merge
// belongs to: last goes into both the hardware address and the host name, so two values give two
// distinct appliances. Texts are compared by their keys, because no string table is loaded.
ServerObject server(uint32_t ip, uint8_t last, bool search = true, uint8_t features = 0x04)
{
    ServerObject s;
    s.setIPAddress(ip);
    const uint8_t mac[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, last};
    s.setHardwareAddress(mac);
    s.setHostName(QStringLiteral("OMBREL-%1").arg(last));
    s.setDeviceSearchEnable(search);
    s.setImplementedCommand(features);
    return s;
}

} // namespace

TEST(PictureRecords, JobListEntriesOfEveryType)
{
    // The leading byte is the number of entries. Types 0 and 1 carry a user name and one more
    // text, while types 2 and 7 stop after the type byte.
    const QByteArray reply = QByteArray(1, 4) + listEntry("Flickr1", "DISK1/Pics", 1, 0, 1700000000, 10, 3, 0, "bob", "sea sun")
        + listEntry("Picasa1", "DISK1/Trip", 0, 0x15, 5, 0, 0, 1, "alice", "Trip")
        + listEntry("Other", "DISK2", 1, 2, 0, 0, 0, 2)
        + listEntry("Next", "D\xC3\xA9j\xC3\xA0", 1, 1, 0, 0, 0, 7);
    bool complete = false;
    const QList<PictJobListEntry> e = PictureShareRecords::readJobList(reply, &complete);
    ASSERT_TRUE(complete);
    ASSERT_EQ(e.size(), 4);
    EXPECT_EQ(e[0].jobName, "Flickr1");
    EXPECT_EQ(e[0].path, "DISK1/Pics");
    EXPECT_TRUE(e[0].enabled);
    EXPECT_EQ(e[0].lastUpdate, 1700000000u);
    EXPECT_EQ(e[0].numOfToDoFiles, 10u);
    EXPECT_EQ(e[0].numOfDoneFiles, 3u);
    EXPECT_EQ(e[0].userName, "bob");
    EXPECT_EQ(e[0].tagsOrAlbum, "sea sun");
    EXPECT_FALSE(e[1].enabled);
    EXPECT_EQ(e[1].status, 0x15u);
    // The same field holds the tags of a type 0 job and the album name of a type 1 job.
    EXPECT_EQ(e[1].tagsOrAlbum, "Trip");
    // A type without account fields is followed directly by the next entry's name.
    EXPECT_FALSE(e[2].hasAccount);
    EXPECT_EQ(e[3].jobName, "Next");
    EXPECT_EQ(e[3].path, QString::fromUtf8("D\xC3\xA9j\xC3\xA0"));
}

TEST(PictureRecords, ShortAndMalformedJobLists)
{
    // Complete entries are returned even when the reply as a whole is not. The cut at 12 bytes
    // falls inside the status: "A" takes 2 bytes with its NUL, the path 8, the enabled flag 1, and
    // one status byte is left. The cut by one byte removes just the last NUL, and that already
    // makes the entry incomplete. A count of 0 is a complete, empty list, unlike a reply of zero
    // length.
    const QByteArray one = listEntry("A", "DISK1/A", 1, 0, 0, 0, 0, 0, "u", "t");
    struct Case {
        const char* what;
        QByteArray reply;
        int entries;
        bool complete;
    } cases[] = {
        {"zero length", QByteArray(), 0, false},
        {"count 0", QByteArray(1, 0), 0, true},
        {"count beyond the entries", QByteArray(1, 2) + one, 1, false},
        {"entry cut in its numbers", QByteArray(1, 2) + one + one.left(12), 1, false},
        {"entry cut in its last string", QByteArray(1, 2) + one + one.left(one.size() - 1), 1, false},
        {"name without terminator", QByteArray(1, 1) + "ABC", 0, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so a reader that leaves it unset fails the
        // check.
        bool complete = !c.complete;
        EXPECT_EQ(PictureShareRecords::readJobList(c.reply, &complete).size(), c.entries) << c.what;
        EXPECT_EQ(complete, c.complete) << c.what;
    }
}

TEST(PictureRecords, JobInfoOfEachTypeAndShortReplies)
{
    // The part shared by all types: path, enabled flag, status and last update, the numbers with
    // their highest byte first. Type and upload option follow it.
    const QByteArray head = z("DISK1/Pics") + char(1) + be32(3) + be32(77);
    const QByteArray flickr = head + char(0) + char(2) + z("bob") + z("TOKEN-1") + z("sea") + char(1) + char(3);
    PictureShareJob job;
    ASSERT_TRUE(PictureShareRecords::readJobInfo(flickr, &job));
    EXPECT_EQ(job.path(), "DISK1/Pics");
    EXPECT_EQ(job.status(), 3u);
    EXPECT_EQ(job.lastUpdate(), 77u);
    EXPECT_EQ(job.uploadOption(), 2);
    EXPECT_EQ(job.userID(), "TOKEN-1");
    EXPECT_EQ(job.tags(), "sea");
    EXPECT_EQ(job.policy(), 1);
    EXPECT_EQ(job.subPolicy(), 3);

    // After the user id, type 1 has a password, an album name and an album id where type 0 has its
    // tags. Both end with policy and sub-policy.
    const QByteArray picasa = head + char(1) + char(0) + z("alice") + z("id-9") + z("pw") + z("Trip") + z("5001")
        + char(0) + char(0);
    PictureShareJob p;
    ASSERT_TRUE(PictureShareRecords::readJobInfo(picasa, &p));
    EXPECT_EQ(p.password(), "pw");
    EXPECT_EQ(p.albumName(), "Trip");
    EXPECT_EQ(p.albumID(), "5001");

    // Another type ends with the option and keeps the strings.
    PictureShareJob other = p;
    ASSERT_TRUE(PictureShareRecords::readJobInfo(head + char(2) + char(0), &other));
    EXPECT_EQ(other.serverType(), 2);
    EXPECT_EQ(other.albumID(), "5001");

    // Every cut of a record answers NO and leaves the job as it was.
    for (const QByteArray& full : {flickr, picasa}) {
        // n runs from an empty reply to one that lacks a single byte, so the cuts fall between
        // fields as well as inside them. Even a missing sub-policy makes the record invalid.
        for (qsizetype n = 0; n < full.size(); ++n) {
            PictureShareJob before = p;
            EXPECT_FALSE(PictureShareRecords::readJobInfo(full.left(n), &before)) << n;
            EXPECT_EQ(before.path(), p.path());
            EXPECT_EQ(before.albumID(), p.albumID());
        }
    }
}

TEST(PictureRecords, JobDefinitionRecords)
{
    PictureShareJob flickr;
    flickr.setPath(QStringLiteral("DISK1/Pics"));
    flickr.setServerType(0);
    flickr.setUserName(QStringLiteral("bob"));
    flickr.setPolicy(1);
    flickr.setSubPolicy(2);
    QByteArray out;
    // Empty user id and tags: path, NUL, four bytes, user name, NUL, NUL, NUL, policy, sub-policy.
    ASSERT_TRUE(PictureShareRecords::makeJobRecord(flickr, 0, &out));
    // The length is given because the record contains NULs, at which a plain string would end. It
    // adds up to 10 for the path, 1 NUL, 4 bytes, 4 for "bob" with its NUL, 2 for the empty
    // strings and 2 for the policies, 23 in all. Empty strings keep their NUL, or the fields after
    // them would shift.
    EXPECT_EQ(out, QByteArray("DISK1/Pics\0\x01\0\0\0bob\0\0\0\x01\x02", 23));

    PictureShareJob picasa;
    picasa.setPath(QString::fromUtf8("DISK1/Cafe\xCC\x81")); // decomposed: written in form C
    picasa.setServerType(1);
    picasa.setUploadOption(1);
    picasa.setUserName(QStringLiteral("alice"));
    picasa.setUserID(QStringLiteral("id9"));
    picasa.setPassword(QStringLiteral("pw"));
    picasa.setAlbumName(QStringLiteral("Trip"));
    picasa.setAlbumID(QStringLiteral("5001"));
    ASSERT_TRUE(PictureShareRecords::makeJobRecord(picasa, 1, &out));
    const QByteArray path = "DISK1/Caf\xC3\xA9";
    EXPECT_EQ(out, z(path) + char(1) + char(1) + char(1) + char(1) + z("alice") + z("id9") + z("pw") + z("Trip")
                       + z("5001") + char(0) + char(0));
    // The texts after the path have 5, 3, 2, 4 and 4 bytes. The 12 others are the NUL of the path,
    // the four single bytes, five more NULs and the two policies. The path counts 11 bytes, as its
    // last letter takes two in UTF-8, so the record has 41.
    EXPECT_EQ(out.size(), path.size() + 5 + 3 + 2 + 4 + 4 + 12);

    PictureShareJob other;
    other.setPath(QStringLiteral("D"));
    other.setServerType(2);
    ASSERT_TRUE(PictureShareRecords::makeJobRecord(other, 0, &out));
    // A type without account fields ends after the four bytes: "D", its NUL and those four make 6.
    EXPECT_EQ(out.size(), 1 + 5);

    // Values the record cannot carry are refused, naming the field only.
    struct Refused {
        const char* field;
        // Makes one field of a good job unfit. User id, password and album id refuse characters
        // outside ASCII, which the path may contain. A NUL inside the path would end it early at
        // "A" and turn the rest into other fields.
        std::function<void(PictureShareJob&)> spoil;
    } refused[] = {
        {"user id", [](PictureShareJob& j) { j.setUserID(QString::fromUtf8("id\xC3\xA4")); }},
        {"password", [](PictureShareJob& j) { j.setPassword(QString::fromUtf8("p\xC3\xA4ss")); }},
        {"album id", [](PictureShareJob& j) { j.setAlbumID(QString::fromUtf8("\xE2\x82\xAC")); }},
        {"path", [](PictureShareJob& j) { j.setPath(QStringLiteral("A") + QChar(0) + QStringLiteral("B")); }},
    };
    for (const Refused& r : refused) {
        // A fresh copy for each case, so that one field is wrong at a time.
        PictureShareJob j = picasa;
        r.spoil(j);
        QString field;
        QByteArray untouched = "x";
        // A refusal reports the name of the field and not its value, which could be a password,
        // and leaves the output buffer alone.
        EXPECT_FALSE(PictureShareRecords::makeJobRecord(j, 0, &untouched, &field)) << r.field;
        EXPECT_EQ(field, QLatin1String(r.field));
        EXPECT_EQ(untouched, "x");
    }
}

TEST(PictureRecords, AccountListsAndSchedule)
{
    uint8_t type = 9;
    QList<PictUserAccount> accounts;
    // The first byte is the type, the second the number of accounts. A type 1 account has three
    // strings: name, id and password. A type 0 account has two.
    ASSERT_TRUE(PictureShareRecords::readUserList(QByteArray("\x01\x02", 2) + z("a") + z("ida") + z("pa") + z("b")
                                                      + z("idb") + z("pb"),
                                                  &type, &accounts));
    EXPECT_EQ(type, 1);
    ASSERT_EQ(accounts.size(), 2);
    EXPECT_EQ(accounts[1].password, "pb");
    ASSERT_TRUE(PictureShareRecords::readUserList(QByteArray("\x00\x01", 2) + z("f") + z("tok"), &type, &accounts));
    EXPECT_EQ(type, 0);
    EXPECT_EQ(accounts[0].userID, "tok");
    // A type without accounts gives an empty list whatever its count says, here 3, and it replaces
    // the accounts of the call before.
    ASSERT_TRUE(PictureShareRecords::readUserList(QByteArray("\x05\x03", 2), &type, &accounts));
    EXPECT_TRUE(accounts.isEmpty());
    // The first reply has no count byte. The second announces two accounts and ends within the
    // name of the second one.
    for (const QByteArray& bad : {QByteArray("\x01", 1), QByteArray("\x00\x02", 2) + z("f") + z("tok") + "g"})
        EXPECT_FALSE(PictureShareRecords::readUserList(bad, &type, &accounts));

    PictureShareOption o;
    o.setUpdateHour(7);
    // The record needs three bytes: option, hour and minute. With two, the hour set before stays.
    EXPECT_FALSE(PictureShareRecords::readOption(QByteArray("\x01\x02", 2), &o));
    EXPECT_EQ(o.updateHour(), 7);
    // Hour 255 and minute 30. A schedule counts as set when neither of them is 255, so changing
    // the hour to 3 completes it, and a minute of 255 undoes it again.
    ASSERT_TRUE(PictureShareRecords::readOption(QByteArray("\x01\xFF\x1E", 3), &o));
    EXPECT_EQ(o.updateOption(), 1);
    EXPECT_FALSE(o.isUpdateScheduleInitiated());
    o.setUpdateHour(3);
    EXPECT_TRUE(o.isUpdateScheduleInitiated());
    o.setUpdateMinute(255);
    EXPECT_FALSE(o.isUpdateScheduleInitiated());
}

TEST(PictureCommon, StatusAndErrorTexts)
{
    // No "Picture" table is installed here, so every text is its key.
    EXPECT_EQ(PictureShareCommon::stringOfStatus(0, QStringLiteral("5 minutes")), "PICTURE_UPDATE_SUCCESS");
    EXPECT_EQ(PictureShareCommon::stringOfStatus(5), "PICTURE_UPDATE_WAIT");
    EXPECT_EQ(PictureShareCommon::stringOfStatus(9), "PICTURE_UPDATE_ERROR");
    for (uint32_t s = 0; s < 30; ++s) {
        // The error statuses are 16 to 24, the same range that the error codes 0x10 to 0x18 cover.
        EXPECT_EQ(PictureShareCommon::isErrorWithIconStatus(s), s >= 16 && s <= 24) << s;
        EXPECT_EQ(PictureShareCommon::isPreparingUpload(s), s == 3 || s == 5) << s;
    }

    // The type matters for some codes only. For 0x14, type 2 gets the Picasa comment, but for 0x15
    // it has no text at all. A code out of range, such as 0x30, falls back to the texts for other
    // errors.
    struct Case {
        uint32_t code;
        uint8_t type;
        const char* title;
        const char* comment;
    } cases[] = {
        {0x10, 0, "PICTURE_EL_OTHER", "PICTURE_ENOTIFY_OTHER_COMMENT"},
        {0x11, 1, "PICTURE_EL_CONNECT", "PICTURE_ENOTIFY_CONNECT_COMMENT"},
        {0x14, 0, "PICTURE_EL_ACCESS", "PICTURE_ENOTIFY_FLICKR_ACCESS_COMMENT"},
        {0x14, 2, "PICTURE_EL_ACCESS", "PICTURE_ENOTIFY_PICASA_ACCESS_COMMENT"},
        {0x15, 0, "PICTURE_EL_FLICKR_LIMIT", "PICTURE_ENOTIFY_FLICKR_LIMIT_COMMENT"},
        {0x15, 1, "PICTURE_EL_PICASA_LIMIT", "PICTURE_ENOTIFY_PICASA_LIMIT_COMMENT"},
        {0x15, 2, nullptr, nullptr},
        {0x18, 1, "PICTURE_EL_PICASA_LIMITMAX", "PICTURE_ENOTIFY_PICASA_LIMITMAX_COMMENT"},
        {0x30, 0, "PICTURE_EL_OTHER", "PICTURE_ENOTIFY_OTHER_COMMENT"},
    };
    for (const Case& c : cases) {
        const QString title = PictureShareCommon::errorTitleOfStatus(c.code, c.type);
        const QString comment = PictureShareCommon::errorCommentOfStatus(c.code, c.type);
        if (!c.title) {
            EXPECT_TRUE(title.isNull()) << c.code;
            EXPECT_TRUE(comment.isNull()) << c.code;
            // A missing title stays null even with a user name, so callers can still tell that
            // there is nothing to show. Otherwise the name is appended in brackets.
            EXPECT_TRUE(PictureShareCommon::errorTitleOfStatus(c.code, c.type, QStringLiteral("bob")).isNull());
            continue;
        }
        EXPECT_EQ(title, QLatin1String(c.title)) << c.code;
        EXPECT_EQ(comment, QLatin1String(c.comment)) << c.code;
        EXPECT_EQ(PictureShareCommon::errorTitleOfStatus(c.code, c.type, QStringLiteral("bob")),
                  QStringLiteral("%1 (bob)").arg(QLatin1String(c.title)));
    }
}

TEST(PictureJobList, MergeKeepsObjectsAndDropsAppliances)
{
    PictureShareJobs jobs;
    QSignalSpy removed(&jobs, &PictureShareJobs::jobRemoved);
    // Installed before the first merge: the single signal counted further down shows that
    // addJobsToList does not emit it and noteServerDidRemove does.
    QSignalSpy reloaded(&jobs, &PictureShareJobs::listReloaded);
    const ServerObject two = server(0x7F000002, 2), three = server(0x7F000003, 3);

    // The same name on two appliances gives two rows; the same name twice in one reply one.
    jobs.addJobsToList(QByteArray(1, 2) + listEntry("Trip", "D/T", 1, 0, 0, 0, 0, 0, "bob", "a")
                           + listEntry("Trip", "D/T2", 1, 0x12, 0, 0, 0, 0, "bob", "b"),
                       two);
    jobs.addJobsToList(QByteArray(1, 1) + listEntry("Trip", "D/T", 1, 0, 0, 0, 0, 1, "al", "Album"), three);
    ASSERT_EQ(jobs.psJobList().size(), 2);
    // A job is identified by name and appliance. The second "Trip" of the same reply therefore
    // updates the first, and its path and status win.
    EXPECT_EQ(jobs.psJobList()[0]->path(), "D/T2");
    EXPECT_EQ(jobs.psJobList()[0]->status(), 0x12u);
    EXPECT_EQ(jobs.psJobList()[1]->serverIpAddress(), 0x7F000003u);
    const std::shared_ptr<PictureShareJob> onTwo = jobs.psJobList()[0];
    onTwo->setUserID(QStringLiteral("kept")); // not in a list entry: survives merges

    // A job that is gone leaves the list, keeps its object, and returns as the same object.
    jobs.addJobsToList(QByteArray(1, 0), two);
    EXPECT_EQ(PictureShareJobs::findJob(*onTwo, jobs.psJobList()), onTwo);
    jobs.noteServerDidRemove(two);
    ASSERT_EQ(jobs.psJobList().size(), 1);
    EXPECT_TRUE(onTwo->isRemoved());
    EXPECT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0][0].value<PictureShareJob*>(), onTwo.get());
    EXPECT_EQ(reloaded.size(), 1);

    jobs.addJobsToList(QByteArray(1, 1) + listEntry("Trip", "D/T3", 1, 0, 0, 0, 0, 0, "bob", "c"), two);
    ASSERT_EQ(jobs.psJobList().size(), 2);
    // The job returns at the end of the list, behind the one that stayed, so its row can change
    // while its object does not.
    EXPECT_EQ(jobs.psJobList()[1], onTwo);
    EXPECT_EQ(onTwo->path(), "D/T3");
    EXPECT_EQ(onTwo->userID(), "kept");
    // The cache still counts two jobs, as the returning one was found there and not created again.
    EXPECT_EQ(jobs.cacheSize(), 2);
}

TEST(PictureJobList, ReloadWithoutAnswersEmptiesTheListAndClearsTheErrorFlag)
{
    // No protocol client: no appliance answers, so every job is dropped and the flag cleared.
    PictureShareJobs jobs;
    const ServerObject two = server(0x7F000002, 2);
    // Status 0x16 is 22, one of the error statuses, so the list holds a failed job before the
    // reload.
    jobs.addJobsToList(QByteArray(1, 1) + listEntry("Bad", "D", 1, 0x16, 0, 0, 0, 0, "u", "t"), two);
    jobs.setServerArray({two});
    QSignalSpy removed(&jobs, &PictureShareJobs::jobRemoved);
    jobs.reloadDataList(false);
    EXPECT_TRUE(jobs.psJobList().isEmpty());
    EXPECT_FALSE(jobs.isJobErrorExist());
    EXPECT_EQ(removed.size(), 1);

    // An address that is not among the appliances sends nothing.
    PictureShareJob job;
    // The address is looked up among the known appliances first. The call fails there, and job
    // stays empty.
    EXPECT_FALSE(jobs.getPictJobInfo(0x7F000009, QStringLiteral("Bad"), &job));
    EXPECT_TRUE(job.jobName().isEmpty());
}

TEST(PictureCommon, EveryKeyHasAnEnglishText)
{
    QHash<QString, QString> table;
    QString error;
    QFile file(QStringLiteral(OMBREL_SOURCE_DIR "/resources/controlcenter/Picture.strings"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ASSERT_TRUE(Strings::parse(file.readAll(), &table, &error)) << error.toStdString();
    QStringList keys;
    // The ranges hold values that have a text for both types. Type 2 is left out because code 0x15
    // gives it a null string, which no table contains.
    for (uint32_t status = 0; status < 8; ++status)
        keys << PictureShareCommon::stringOfStatus(status);
    for (uint32_t code = 0x10; code <= 0x19; ++code) {
        for (uint8_t type : {0, 1}) {
            keys << PictureShareCommon::errorTitleOfStatus(code, type) << PictureShareCommon::errorCommentOfStatus(code, type);
        }
    }
    // No table is loaded in this test, so each text above is its key.
    for (const QString& key : keys)
        EXPECT_TRUE(table.contains(key)) << key.toStdString();
}

TEST(PictureJobList, TheTableModelFollowsTheList)
{
    PictureShareJobs jobs;
    PictureShareJobModel model(&jobs);
    // Attached while the model is empty, so it follows each change from the start. In this mode an
    // inconsistent signal or index ends the test program at once.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    const ServerObject two = server(0x7F000002, 2);
    jobs.setServerArray({two});
    EXPECT_EQ(model.rowCount(), 0);
    jobs.addJobsToList(QByteArray(1, 2) + listEntry("A", "D/A", 1, 0, 0, 0, 0, 0, "u", "t")
                           + listEntry("B", "D/B", 1, 3, 0, 5, 2, 1, "u", "t"),
                       two);
    // The merge itself does not emit this signal, so the test does it before it looks at the rows.
    emit jobs.listReloaded();
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.data(model.index(1, 0)), "B");
    EXPECT_EQ(model.jobAt(1)->numOfToDoFiles(), 5u);
    // One past the last row gives null, so callers have to check the result when a row may be out
    // of date.
    EXPECT_EQ(model.jobAt(2), nullptr);
    jobs.noteServerDidRemove(two);
    // No signal by hand is needed here, since removing an appliance announces the change itself.
    EXPECT_EQ(model.rowCount(), 0);
}
