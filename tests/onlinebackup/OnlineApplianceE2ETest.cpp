// End to end: every online backup record through the landed commands against
// ombrel-appliance-sim on 127.0.0.2 to .4, read back; then the chain from the appliance's job
// and options to a listing and a download from ombrel-storage-sim on 127.0.0.5.
#include "Loopback.h"
#include "OnlineRecordBytes.h"
#include "StorageClientFixture.h"
#include "TestProcess.h"
#include "WANBackupJob.h"
#include "WANBackupRecordIO.h"
#include "ZTLLibrary.h"
#include "StorageServiceSim.h"

#include <QJsonArray>
#include <QFileInfo>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cstdio>

namespace {

constexpr int kTickMs = 20;
// The last byte is also the last octet of the appliance's address in the state file, so a write
// can be given a matching or a wrong pair of IP and MAC.
const uint8_t kMac2[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x02};
const uint8_t kMac3[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x03};

// Each test gets its own simulator process, library object and log capture. SetUp writes the
// appliances' state to a file, waits for the simulator to be ready and then creates the library;
// the tests send commands through ztl, read the records back and count what the simulator printed.
// The test that needs stored files starts storage itself.
class OnlineSim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString problem;
        // A skip here leaves out the test body, but TearDown still runs, with ztl null; hence the
        // check there.
        if (!loopbackAliasesUsable(2, 5, &problem))
            GTEST_SKIP() << problem.toStdString();
        // A list reply that breaks off: one byte of value 2, a whole entry, then only the first 12
        // bytes of a second one. It goes into the JSON as hex.
        const QByteArray cut = (QByteArray(1, 2) + wanListEntry("Whole", "DISK1/W/", 1, 0, 0, 0, 0)
                                + wanListEntry("Cut", "DISK1/C/", 1, 0, 0, 0, 0).left(12)).toHex();
        const QString state = root.path() + QStringLiteral("/state.json");
        // Three appliances for three kinds of answer: .2 holds two jobs, a bucket and credentials;
        // .3 refuses job writes and has a schedule but no credentials; .4 replies with the fixed
        // bytes given here. The raw string is closed and reopened wherever a credential or the cut
        // reply is spliced in.
        ASSERT_TRUE(writeTestFile(state, R"({"appliances": [
            {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02", "features": 7,
             "onlineBackup": {
               "bucket": "bkt-seven",
               "jobs": [
                 {"name": "Docs", "path": "DISK1/Docs/", "jobID": "J7", "status": 0, "lastUpdate": 1700000000,
                  "toDo": 4, "done": 1},
                 {"name": "Music", "path": "DISK1/Music/", "jobID": "J8", "enabled": false, "status": 3}],
               "option": {"userToken": ")" + kUserToken.toUtf8() + R"(", "accessKey": ")" + kAccessKey.toUtf8()
                                   + R"(", "secretKey": ")" + kSecretKey.toUtf8() + R"("}}},
            {"address": "127.0.0.3", "mac": "00:1d:73:00:00:03", "features": 7,
             "faults": {"refuse": ["SET WAN_JOB"]},
             "onlineBackup": {"jobs": [{"name": "Docs", "path": "USB/Docs/", "status": 5}],
                              "option": {"option": 1, "hour": 4, "minute": 30}}},
            {"address": "127.0.0.4", "mac": "00:1d:73:00:00:04", "features": 7,
             "records": {"GET WANJOB_LIST": {"hex": ")" + cut + R"("},
                         "GET WAN_OPTION": {"hex": "555400414b00"}}}]})"));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state}));
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
        ZTLConfig config;
        config.tickMs = kTickMs;
        ztl = std::shared_ptr<ZTLLibrary>(ZTLLibrary::create(config));
        ASSERT_TRUE(ztl);
        // Replies whose second field matches the cookie count as discovery replies.
        ztl->setSearchRuleCookie(38150);
    }

    void TearDown() override
    {
        if (ztl)
            ztl->killBroadcastThread();
        const QByteArray simLog = sim.output();
        if (HasFailure())
            std::fprintf(stderr, "%s\n%s\n", simLog.constData(), storage.output().constData());
        // Each test ends with this check, whatever it was about: the captured log and the output
        // of both simulators go through it together.
        expectNoSecrets(log.lines() + QString::fromUtf8(simLog).split(QLatin1Char('\n'))
                        + QString::fromUtf8(storage.output()).split(QLatin1Char('\n')));
    }

    // Job names in the order of the reply. A failed read is reported with EXPECT, since ASSERT
    // can't be used in a function that returns a value, and whatever was filled in is still
    // returned.
    QStringList names(uint32_t ip, bool* complete = nullptr)
    {
        QList<WANJobListEntry> entries;
        EXPECT_TRUE(WANBackupRecordIO::getWANJobList(*ztl, ip, &entries, complete));
        QStringList out;
        for (const WANJobListEntry& e : entries)
            out << e.jobName;
        return out;
    }
    // Counts matches over all the simulator has printed since it started, so a number includes the
    // test's earlier commands. A dot does not match a line break, which keeps a pattern such as
    // SET WAN_JOB.*NG within one line.
    int simLines(const QString& pattern)
    {
        return int(QString::fromUtf8(sim.output()).count(QRegularExpression(pattern)));
    }

    LogCapture log;
    TempRoot root;
    TestProcess sim;
    TestProcess storage;
    std::shared_ptr<ZTLLibrary> ztl;
};

TEST_F(OnlineSim, ReadsEveryRecord)
{
    QList<WANJobListEntry> entries;
    bool complete = false;
    ASSERT_TRUE(WANBackupRecordIO::getWANJobList(*ztl, loopbackAddress(2), &entries, &complete));
    EXPECT_TRUE(complete);
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].jobName, QStringLiteral("Docs"));
    EXPECT_EQ(entries[0].numOfToDoFiles, 4u);
    EXPECT_EQ(entries[0].lastUpdate, 1700000000u);
    EXPECT_FALSE(entries[1].enabled);
    EXPECT_EQ(entries[1].status, 3u);

    WANBackupJob job;
    ASSERT_TRUE(WANBackupRecordIO::getWANJobInfo(*ztl, loopbackAddress(2), ZTLRawName{"Docs"}, &job));
    EXPECT_EQ(job.jobID(), QStringLiteral("J7"));
    EXPECT_EQ(job.bucketName(), QStringLiteral("bkt-seven"));
    EXPECT_EQ(job.path(), QStringLiteral("DISK1/Docs/"));
    // An unknown job: no data, so no record.
    EXPECT_FALSE(WANBackupRecordIO::getWANJobInfo(*ztl, loopbackAddress(2), ZTLRawName{"Nope"}, &job));
    // The failed read left the job as the successful one had filled it.
    EXPECT_EQ(job.jobID(), QStringLiteral("J7"));

    WANBackupOption option;
    ASSERT_TRUE(WANBackupRecordIO::getWANOption(*ztl, loopbackAddress(2), &option));
    EXPECT_TRUE(option.isUserInformationExist());
    EXPECT_FALSE(option.isUpdateScheduleInitiated()); // 255/255 until set
    // The same object is read into again, so the credentials of .2 must be gone afterwards: .3 has
    // a schedule, option 1 at hour 4, and no credentials.
    ASSERT_TRUE(WANBackupRecordIO::getWANOption(*ztl, loopbackAddress(3), &option));
    EXPECT_FALSE(option.isUserInformationExist());
    EXPECT_EQ(option.updateOption(), 1);
    EXPECT_EQ(option.updateHour(), 4);

    // Cut replies: a list keeps the whole entries, an option answers false.
    EXPECT_EQ(names(loopbackAddress(4), &complete), QStringList{QStringLiteral("Whole")});
    // names() expects the read itself to succeed, so a cut list counts as a success and only this
    // flag tells it from a whole one.
    EXPECT_FALSE(complete);
    WANBackupOption untouched;
    EXPECT_FALSE(WANBackupRecordIO::getWANOption(*ztl, loopbackAddress(4), &untouched));
}

TEST_F(OnlineSim, WritesAndReadsBack)
{
    const uint32_t ip = loopbackAddress(2);
    WANBackupJob job;
    ASSERT_TRUE(WANBackupRecordIO::getWANJobInfo(*ztl, ip, ZTLRawName{"Docs"}, &job));
    job.setEnabled(false);
    job.setPath(QStringLiteral("DISK1/Papers/"));
    ASSERT_TRUE(WANBackupRecordIO::setWANJobInfo(*ztl, ip, kMac2, ZTLRawName{"Docs"}, job, 0));
    WANBackupJob back;
    ASSERT_TRUE(WANBackupRecordIO::getWANJobInfo(*ztl, ip, ZTLRawName{"Docs"}, &back));
    EXPECT_EQ(back.path(), QStringLiteral("DISK1/Papers/"));
    EXPECT_FALSE(back.isEnabled());
    EXPECT_EQ(back.jobID(), QStringLiteral("J7"));

    // No name: a new job, with its own id and the appliance's bucket; upload now waits to run.
    WANBackupJob fresh;
    fresh.setPath(QStringLiteral("DISK1/New/"));
    fresh.setEnabled(true);
    ASSERT_TRUE(WANBackupRecordIO::setWANJobInfo(*ztl, ip, kMac2, ZTLRawName{}, fresh, 1));
    const QStringList after = names(ip);
    // Docs and Music were there before, so the third name is the new job's. It was not chosen here
    // and has to be taken from the end of the list.
    ASSERT_EQ(after.size(), 3);
    WANBackupJob created;
    ASSERT_TRUE(WANBackupRecordIO::getWANJobInfo(*ztl, ip, ZTLRawName{after.last().toUtf8()}, &created));
    EXPECT_EQ(created.path(), QStringLiteral("DISK1/New/"));
    EXPECT_EQ(created.status(), 5u);
    EXPECT_EQ(created.bucketName(), QStringLiteral("bkt-seven"));
    EXPECT_FALSE(created.jobID().isEmpty());
    EXPECT_NE(created.jobID(), QStringLiteral("J7"));

    // A folder with an accent is refused here, not sent emptied.
    const int setsBefore = simLines(QStringLiteral("SET WAN_JOB"));
    WANBackupJob accent = back;
    accent.setPath(QString::fromUtf8("DISK1/Caf\xc3\xa9/"));
    EXPECT_FALSE(WANBackupRecordIO::setWANJobInfo(*ztl, ip, kMac2, ZTLRawName{"Docs"}, accent, 0));
    EXPECT_EQ(simLines(QStringLiteral("SET WAN_JOB")), setsBefore);

    // Options: the schedule alone keeps the credentials; credentials alone keep the schedule.
    WANBackupOption option;
    option.setUpdateOption(0);
    option.setUpdateHour(14, 30);
    // The last two arguments choose what is written: here the schedule without the credentials,
    // further down the credentials without the schedule. This option object has no credentials
    // set, so reading back the old secret key shows they were left alone.
    ASSERT_TRUE(WANBackupRecordIO::setWANOption(*ztl, ip, kMac2, option, false, true));
    WANBackupOption read;
    ASSERT_TRUE(WANBackupRecordIO::getWANOption(*ztl, ip, &read));
    EXPECT_EQ(read.updateHour(), 14);
    EXPECT_EQ(read.updateMinute(), 30);
    EXPECT_EQ(read.secretKey(), kSecretKey);
    WANBackupOption creds;
    creds.setUserToken(QStringLiteral("UT2"));
    creds.setAccessKey(QStringLiteral("AK2"));
    creds.setSecretKey(QStringLiteral("SK2"));
    ASSERT_TRUE(WANBackupRecordIO::setWANOption(*ztl, ip, kMac2, creds, true, false));
    ASSERT_TRUE(WANBackupRecordIO::getWANOption(*ztl, ip, &read));
    EXPECT_EQ(read.accessKey(), QStringLiteral("AK2"));
    EXPECT_EQ(read.updateHour(), 14);

    // Job commands.
    ASSERT_TRUE(ztl->ZTLExecCancelWanjob(ip, kMac2, QStringLiteral("Music")));
    ASSERT_TRUE(WANBackupRecordIO::getWANJobInfo(*ztl, ip, ZTLRawName{"Music"}, &back));
    EXPECT_EQ(back.status(), 4u);
    ASSERT_TRUE(ztl->ZTLExecUploadWanjob(ip, kMac2, QStringLiteral("Music")));
    ASSERT_TRUE(WANBackupRecordIO::getWANJobInfo(*ztl, ip, ZTLRawName{"Music"}, &back));
    EXPECT_EQ(back.status(), 5u);
    ASSERT_TRUE(ztl->ZTLExecDelWanjob(ip, kMac2, QStringLiteral("Music")));
    EXPECT_FALSE(names(ip).contains(QStringLiteral("Music")));
    EXPECT_FALSE(ztl->ZTLExecDelWanjob(ip, kMac2, QStringLiteral("Music")));
    // Docs exists on .2 as well as on .3, so the name can't be the reason for the refusal: only
    // the MAC doesn't belong to this address.
    EXPECT_FALSE(ztl->ZTLExecUploadWanjob(ip, kMac3, QStringLiteral("Docs"))); // another appliance's MAC
}

TEST_F(OnlineSim, RefusedCreateGoesOnceAndUpdateThreeTimes)
{
    const uint32_t ip = loopbackAddress(3);
    WANBackupJob job;
    job.setPath(QStringLiteral("USB/Docs/"));
    job.setEnabled(true);
    EXPECT_FALSE(WANBackupRecordIO::setWANJobInfo(*ztl, ip, kMac3, ZTLRawName{}, job, 0));
    // The output comes from another process, so the test waits for the refusal to show up before
    // it counts exactly. There must be one and no repeat: sending a create again could leave a
    // second job behind if the first had been carried out.
    EXPECT_TRUE(sim.waitUntil([&] { return simLines(QStringLiteral("SET WAN_JOB.*NG")) >= 1; }));
    EXPECT_EQ(simLines(QStringLiteral("SET WAN_JOB.*NG")), 1);
    EXPECT_FALSE(WANBackupRecordIO::setWANJobInfo(*ztl, ip, kMac3, ZTLRawName{"Docs"}, job, 0));
    // The count runs on from the create: 1 + 3 tries for the named job = 4.
    EXPECT_TRUE(sim.waitUntil([&] { return simLines(QStringLiteral("SET WAN_JOB.*NG")) >= 4; }));
    EXPECT_EQ(simLines(QStringLiteral("SET WAN_JOB.*NG")), 4);
}

TEST_F(OnlineSim, JobAndOptionsLeadToTheStoredFiles)
{
    // Keys read as job ID, path and a final number that sets versions of one file apart. The two
    // versions of a.jpg differ in size, 70000 and 80000 bytes, so a wrong pick shows; the J8
    // object must not turn up in a listing for J7.
    QJsonObject buckets{{QStringLiteral("bkt-seven"),
                         QJsonArray{QJsonObject{{QStringLiteral("key"), QStringLiteral("J7/photos/a.jpg/86400")},
                                                {QStringLiteral("size"), 70000}},
                                    QJsonObject{{QStringLiteral("key"), QStringLiteral("J7/photos/a.jpg/90000")},
                                                {QStringLiteral("size"), 80000}},
                                    QJsonObject{{QStringLiteral("key"), QStringLiteral("J8/other/b.txt/1")},
                                                {QStringLiteral("text"), QStringLiteral("not this job")}}}}};
    // With a page size of 1, both objects of J7 arrive only if the client goes on to the next
    // page.
    const QJsonObject state{{QStringLiteral("productToken"), kProductToken},
                            {QStringLiteral("pageSize"), 1},
                            {QStringLiteral("accounts"), QJsonArray{QJsonObject{{QStringLiteral("accessKey"), kAccessKey},
                                                                                {QStringLiteral("secretKey"), kSecretKey},
                                                                                {QStringLiteral("userToken"), kUserToken}}}},
                            {QStringLiteral("buckets"), buckets}};
    const QString stateFile = root.path() + QStringLiteral("/storage.json");
    ASSERT_TRUE(writeTestFile(stateFile, QJsonDocument(state).toJson()));
    ASSERT_TRUE(storage.start(QStringLiteral(STORAGE_SIM), {QStringLiteral("--address"), QStringLiteral("127.0.0.5"),
                                                           QStringLiteral("--endpoint"), kEndpoint,
                                                           QStringLiteral("--state"), stateFile}));
    ASSERT_TRUE(storage.waitForOutput("ready on")) << storage.output().constData();
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("ready on 127\\.0\\.0\\.5:(\\d+)"))
                                          .match(QString::fromUtf8(storage.output()));
    ASSERT_TRUE(m.hasMatch());
    // The client keeps using the endpoint's own name; the proxy setting brings its requests to the
    // simulator. Clearing no_proxy keeps a value from the surrounding environment from taking them
    // elsewhere.
    root.setEnv("http_proxy", QStringLiteral("http://127.0.0.5:%1").arg(m.captured(1)));
    root.setEnv("no_proxy", QString());

    // The settings file as a user would have it.
    ASSERT_TRUE(standInSettings().save());
    const OnlineStorageSettings settings = OnlineStorageSettings::load();
    EXPECT_EQ(QFileInfo(OnlineStorageSettings::filePath()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

    WANBackupJob job;
    ASSERT_TRUE(WANBackupRecordIO::getWANJobInfo(*ztl, loopbackAddress(2), ZTLRawName{"Docs"}, &job));
    WANBackupOption option;
    ASSERT_TRUE(WANBackupRecordIO::getWANOption(*ztl, loopbackAddress(2), &option));
    ASSERT_TRUE(option.isUserInformationExist());

    S3ServiceAPI api(settings);
    RecordingDelegate del;
    api.setDelegate(&del);
    QList<QVariantMap> objects;
    // The bucket and ID come from the job record and the credentials from the option record. The
    // slash after the ID matters: a bare prefix J7 would also match the keys of a job J70.
    api.listBucket(&objects, job.bucketName(), option.accessKey(), option.secretKey(), option.userToken(),
                   job.jobID() + QLatin1Char('/'));
    ASSERT_TRUE(waitFor([&] { return del.listEnded; }));
    EXPECT_TRUE(del.listError.isEmpty()) << del.listError.toStdString();
    ASSERT_EQ(objects.size(), 2);
    EXPECT_EQ(objects[1].value(QStringLiteral("Key")).toString(), QStringLiteral("J7/photos/a.jpg/90000"));
    EXPECT_EQ(objects[1].value(QStringLiteral("Size")).toString(), QStringLiteral("80000"));

    const QString dest = root.path() + QStringLiteral("/restore");
    QDir().mkpath(dest);
    api.getObject({{QStringLiteral("Restore Key Name"), objects[1].value(QStringLiteral("Key"))}}, job.jobID(),
                  job.bucketName(), option.accessKey(), option.secretKey(), option.userToken(), dest);
    ASSERT_TRUE(waitFor([&] { return del.ends > 0; }));
    EXPECT_TRUE(del.endError.isEmpty()) << del.endError.toStdString();
    // The job ID and the final number are dropped from the key on disk: J7/photos/a.jpg/90000
    // becomes photos/a.jpg under dest. Comparing with == keeps 80000 bytes out of a failure
    // message.
    EXPECT_TRUE(readAll(dest + QStringLiteral("/photos/a.jpg")) == StorageServiceSim::patternBody(80000));
}

} // namespace
