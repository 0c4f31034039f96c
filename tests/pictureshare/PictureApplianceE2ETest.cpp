// End to end: the picture record operations against ombrel-appliance-sim on 127.0.0.2 and .3.
#include "LogCapture.h"
#include "Loopback.h"
#include "PictureSimServer.h"
#include "MainThread.h"
#include "PictureRecordBytes.h"
#include "PictureShareJobs.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "ZTLLibrary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

// Runs the job list and record calls of PictureShareJobs and ZTLLibrary against a simulator
// process that plays three appliances from a JSON state. SetUp writes that state, waits until the
// simulator is ready, then connects the library and hands jobs its array of appliances. The tests
// change the simulated appliances through jobs or ztl and read the result back with a new request
// or a reload. TearDown stops the broadcast thread and searches both the simulator's output and
// the captured log for the fixture's secrets, so a test that brings a new secret has to add it to
// kSecrets.
constexpr int kTickMs = 20;
const uint8_t kMac2[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x02};
const uint8_t kMac3[6] = {0x00, 0x1D, 0x73, 0x00, 0x00, 0x03};
// Secrets of the fixtures: never in a log line.
const char* const kSecrets[] = {"TOKEN-SECRET-1", "pw-secret-2", "acct-id-3", "pw-new-4", "TOKEN-NEW-5"};

// Members are destroyed in reverse order of declaration: jobs lets go of the library first, then
// the simulator and its directory go, and the log capture goes last, so it still catches lines
// written while the others shut down.
class PictureSim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString problem;
        // The state below uses three loopback addresses, and a machine without them skips the
        // tests instead of failing them.
        if (!loopbackAliasesUsable(2, 4, &problem))
            GTEST_SKIP() << problem.toStdString();
        // A job list reply that breaks off. The count byte announces 3 entries, but one whole
        // entry and 9 bytes follow: "Cut" with its NUL takes 4, and the other 5 are "DISK1", so
        // the reply ends inside the path. It is written as hex because the JSON state cannot hold
        // raw NUL bytes.
        const QByteArray cut = (QByteArray(1, 3) + listEntry("Whole", "DISK1/W", 1, 0, 0, 0, 0, 0, "u", "t")
                                + listEntry("Cut", "DISK1/C", 1, 0, 0, 0, 0, 0, "u", "t").left(9)).toHex();
        const QString state = root.path() + QStringLiteral("/state.json");
        // "Trip" exists on two appliances on purpose, so a lookup by name alone would be
        // ambiguous. Appliance 2 has no schedule, and appliance 4 answers the list request with
        // the cut reply.
        ASSERT_TRUE(writeTestFile(state, R"({"appliances": [
            {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02", "features": 7,
             "pictureShare": {
               "jobs": [
                 {"name": "Trip", "path": "DISK1/Trip", "status": 0, "lastUpdate": 1700000000, "toDo": 4, "done": 1,
                  "type": 0, "option": 1, "userName": "bob", "userID": "TOKEN-SECRET-1", "tags": "sea",
                  "policy": 1, "subPolicy": 3, "logPath": "DISK1/logs/Trip.xml"},
                 {"name": "Album", "path": "DISK1/Album", "status": 22, "type": 1, "userName": "alice",
                  "userID": "acct-id-3", "password": "pw-secret-2", "albumName": "Summer", "albumID": "5001"}],
               "accounts": {"0": [{"userName": "bob", "userID": "TOKEN-SECRET-1"}],
                            "1": [{"userName": "alice", "userID": "acct-id-3", "password": "pw-secret-2"}]}}},
            {"address": "127.0.0.3", "mac": "00:1d:73:00:00:03", "features": 7,
             "pictureShare": {"jobs": [{"name": "Trip", "path": "USB/Trip", "status": 5, "type": 2}],
                              "schedule": {"option": 0, "hour": 4, "minute": 30}}},
            {"address": "127.0.0.4", "mac": "00:1d:73:00:00:04", "features": 7,
             "records": {"GET PICTJOB_LIST": {"hex": ")" + cut + R"("}}}]})"));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state}));
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
        ZTLConfig config;
        config.tickMs = kTickMs;
        ztl = std::shared_ptr<ZTLLibrary>(ZTLLibrary::create(config));
        ASSERT_TRUE(ztl);
        // Replies whose second field matches the cookie count as discovery replies.
        ztl->setSearchRuleCookie(38150);
        jobs.setZTLLibrary(ztl);
        // Appliance 4 stays out of the array, so its cut reply does not disturb the tests that
        // expect three jobs.
        jobs.setServerArray({server(2, kMac2), server(3, kMac3)});
    }

    void TearDown() override
    {
        // TearDown also runs when SetUp skipped or stopped at a failed assertion, and ztl is still
        // null then.
        if (ztl)
            ztl->killBroadcastThread();
        const QByteArray simLog = sim.output();
        // Tested before the secrets are searched for, so a secret found below is named without the
        // whole output being printed for it.
        if (HasFailure())
            std::fprintf(stderr, "%s\n", simLog.constData());
        for (const char* secret : kSecrets) {
            EXPECT_FALSE(simLog.contains(secret)) << secret;
            EXPECT_FALSE(log.contains(QLatin1String(secret))) << secret;
        }
    }

    // Finds a job by name and hardware address together. The result is null when the list has no
    // such job, which the deletion test relies on.
    std::shared_ptr<PictureShareJob> job(const char* name, const uint8_t* mac)
    {
        return PictureShareJobs::findJob(QLatin1String(name), mac, jobs.psJobList());
    }

    LogCapture log;
    TempRoot root;
    TestProcess sim;
    std::shared_ptr<ZTLLibrary> ztl;
    PictureShareJobs jobs;
};

} // namespace

TEST_F(PictureSim, ReloadMergesEveryApplianceAndReadsBack)
{
    jobs.reloadDataList(false);
    // Two jobs come from appliance 2 and one from appliance 3. The equal names do not collapse
    // into one row.
    ASSERT_EQ(jobs.psJobList().size(), 3);
    const auto trip2 = job("Trip", kMac2), trip3 = job("Trip", kMac3);
    ASSERT_TRUE(trip2 && trip3);
    EXPECT_NE(trip2, trip3);
    EXPECT_EQ(trip2->numOfToDoFiles(), 4u);
    EXPECT_EQ(trip2->tags(), "sea");
    EXPECT_EQ(trip3->serverType(), 2);
    EXPECT_TRUE(jobs.isJobErrorExist()); // "Album" has status 22

    PictureShareJob info;
    // Password and album id are not part of a list entry, so they need this separate request for
    // one job.
    ASSERT_TRUE(jobs.getPictJobInfo(loopbackAddress(2), QStringLiteral("Album"), &info));
    EXPECT_EQ(info.password(), "pw-secret-2");
    EXPECT_EQ(info.albumName(), "Summer");
    EXPECT_EQ(info.albumID(), "5001");
    EXPECT_EQ(info.serverHostName(), "OMBREL-2");
    // An unknown job gets no data: a short reply.
    EXPECT_FALSE(jobs.getPictJobInfo(loopbackAddress(2), QStringLiteral("Nope"), &info));
    // The failed request left the earlier answer in info untouched.
    EXPECT_EQ(info.albumID(), "5001");

    // An appliance that stops answering loses its jobs; the objects come back when it answers.
    jobs.setServerArray({server(2, kMac2)});
    // Leaving appliance 3 out of the array stands in for its silence: the reload drops its job and
    // marks the object removed.
    jobs.reloadDataList(false);
    EXPECT_EQ(jobs.psJobList().size(), 2);
    EXPECT_TRUE(trip3->isRemoved());
    jobs.setServerArray({server(2, kMac2), server(3, kMac3)});
    jobs.reloadDataList(false);
    EXPECT_EQ(job("Trip", kMac3), trip3);
    EXPECT_FALSE(trip3->isRemoved());
}

TEST_F(PictureSim, DefinitionsAreCreatedReplacedAndReadBack)
{
    PictureShareJob created;
    created.setPath(QStringLiteral("DISK1/New"));
    created.setServerType(0);
    created.setUserName(QStringLiteral("carl"));
    created.setUserID(QStringLiteral("TOKEN-NEW-5"));
    created.setTags(QString::fromUtf8("m\xC3\xA9t\xC3\xA9o"));
    created.setPolicy(1);
    // The empty name asks for a new job, and the simulator picks the name, "Job1". The last
    // argument 1 starts an upload at once, which is why the status reads 5 below. With 0, as for
    // "Album" further down, the status stays what it was.
    ASSERT_TRUE(jobs.setPictJobInfo(loopbackAddress(2), kMac2, QString(), created, 1));
    PictureShareJob back;
    ASSERT_TRUE(jobs.getPictJobInfo(loopbackAddress(2), QStringLiteral("Job1"), &back));
    EXPECT_EQ(back.path(), "DISK1/New");
    EXPECT_EQ(back.status(), 5u); // upload now
    EXPECT_EQ(back.userID(), "TOKEN-NEW-5");
    EXPECT_EQ(back.tags(), created.tags());
    EXPECT_EQ(back.policy(), 1);

    // The account joined the Flickr list; the job's own account is the one selected.
    PictUserList accounts;
    // The list is chosen by the job's server type. It held "bob" before, and storing the job added
    // "carl", so the selected index is 1.
    ASSERT_TRUE(jobs.makePictUserList(back, &accounts));
    EXPECT_EQ(accounts.items, (QStringList{"bob", "carl"}));
    EXPECT_EQ(accounts.selected, 1);
    EXPECT_EQ(accounts.repository[1].toMap().value("FLICKR_USERID"), "TOKEN-NEW-5");

    // Replacing by name keeps the name; a Picasa definition carries its password.
    PictureShareJob album;
    // A definition replaces the whole job, so the test reads the stored one first and changes two
    // fields. User, album name and album id go back as they were.
    ASSERT_TRUE(jobs.getPictJobInfo(loopbackAddress(2), QStringLiteral("Album"), &album));
    album.setPassword(QStringLiteral("pw-new-4"));
    album.setEnabled(false);
    ASSERT_TRUE(jobs.setPictJobInfo(loopbackAddress(2), kMac2, QStringLiteral("Album"), album, 0));
    PictureShareJob albumBack;
    ASSERT_TRUE(jobs.getPictJobInfo(loopbackAddress(2), QStringLiteral("Album"), &albumBack));
    EXPECT_EQ(albumBack.password(), "pw-new-4");
    EXPECT_FALSE(albumBack.isEnabled());
    EXPECT_EQ(albumBack.status(), 22u);

    // A password the record cannot carry is refused here, and nothing is sent.
    album.setPassword(QString::fromUtf8("p\xC3\xA4ss"));
    EXPECT_FALSE(jobs.setPictJobInfo(loopbackAddress(2), kMac2, QStringLiteral("Album"), album, 0));
    EXPECT_TRUE(log.contains(QStringLiteral("its password cannot be stored")));
    // A job name the appliance does not know is refused by it.
    EXPECT_FALSE(jobs.setPictJobInfo(loopbackAddress(2), kMac2, QStringLiteral("Ghost"), created, 0));
    // The simulator's output arrives through a pipe, in order. Once this line is there, the lines
    // of earlier requests are there too, so the count below cannot miss a late one.
    EXPECT_TRUE(sim.waitForOutput("SET PICT_JOB \"Ghost\": NG (no such job)"));
    // The appliance saw the one good definition of "Album" only.
    EXPECT_EQ(sim.output().count("SET PICT_JOB \"Album\""), 1);
}

TEST_F(PictureSim, ScheduleJobCommandsAndLogLocation)
{
    PictureShareOption option;
    ASSERT_TRUE(jobs.getPictOption(loopbackAddress(2), &option));
    // An hour or minute of 255 means that no schedule was set.
    EXPECT_FALSE(option.isUpdateScheduleInitiated()); // 255/255 by default
    ASSERT_TRUE(jobs.getPictOption(loopbackAddress(3), &option));
    EXPECT_EQ(option.updateHour(), 4);
    option.setUpdateOption(1);
    option.setUpdateHour(23);
    option.setUpdateMinute(59);
    // option still holds what was read from appliance 3, now changed to option 1 at 23:59, the
    // last minute of the day, and goes to appliance 2.
    ASSERT_TRUE(jobs.setPictOption(loopbackAddress(2), kMac2, option));
    PictureShareOption back;
    ASSERT_TRUE(jobs.getPictOption(loopbackAddress(2), &back));
    EXPECT_EQ(back.updateHour(), 23);
    EXPECT_EQ(back.updateMinute(), 59);
    option.setUpdateHour(24);
    EXPECT_FALSE(jobs.setPictOption(loopbackAddress(2), kMac2, option));
    // A single refused call leaves this message three times, so the expected number depends on how
    // often the request is sent.
    EXPECT_EQ(sim.output().count("not option, hour and minute in range"), 3);

    uint8_t* data = nullptr;
    int len = 0;
    // The caller owns the returned buffer and releases it with free. The comparison below is an
    // EXPECT, so the buffer is released even when the bytes differ.
    ASSERT_TRUE(ztl->ZTLGetPictLoglist(loopbackAddress(2), QStringLiteral("Trip"), &data, &len));
    // The length includes the terminating NUL: 19 characters and 1 make 20 bytes.
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(data), len), z("DISK1/logs/Trip.xml"));
    std::free(data);

    // These commands go to the library directly and leave the list in jobs alone, so a reload
    // comes before each look at the status: 3 after the upload command, 4 after the cancel.
    EXPECT_TRUE(ztl->ZTLExecUploadPictjob(loopbackAddress(2), kMac2, QStringLiteral("Trip")));
    jobs.reloadDataList(false);
    EXPECT_EQ(job("Trip", kMac2)->status(), 3u);
    EXPECT_TRUE(ztl->ZTLExecCancelPictjob(loopbackAddress(2), kMac2, QStringLiteral("Trip")));
    jobs.reloadDataList(false);
    EXPECT_EQ(job("Trip", kMac2)->status(), 4u);
    EXPECT_TRUE(ztl->ZTLExecDelPictjob(loopbackAddress(2), kMac2, QStringLiteral("Trip")));
    // The job is already gone, so the appliance refuses a second deletion.
    EXPECT_FALSE(ztl->ZTLExecDelPictjob(loopbackAddress(2), kMac2, QStringLiteral("Trip")));
    EXPECT_FALSE(ztl->ZTLExecCancelPictjob(loopbackAddress(3), kMac3, QStringLiteral("Nope")));
    jobs.reloadDataList(false);
    EXPECT_FALSE(job("Trip", kMac2));
    // The deletion was addressed to appliance 2, and the job of the same name on appliance 3
    // stays.
    EXPECT_TRUE(job("Trip", kMac3));
}

TEST_F(PictureSim, ACutJobListMergesItsCompleteEntries)
{
    jobs.setServerArray({server(4, (const uint8_t*)"\x00\x1D\x73\x00\x00\x04")});
    jobs.reloadDataList(false);
    // The count byte promised three entries. The complete one is merged, and the partial one is
    // logged and dropped.
    ASSERT_EQ(jobs.psJobList().size(), 1);
    EXPECT_EQ(jobs.psJobList()[0]->jobName(), "Whole");
    EXPECT_TRUE(log.contains(QStringLiteral("ends inside an entry")));
}

TEST_F(PictureSim, AWorkerReloadsWhileTheMainThreadReads)
{
    // Atomic because the worker sets it and the main thread polls it. seen needs no such care, as
    // the main thread alone touches it.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 5; ++i)
            jobs.reloadDataList(false);
        done = true;
    });
    qsizetype seen = 0;
    // The main thread keeps reading the list while the merges arrive in its event loop.
    EXPECT_TRUE(MainThread::wait(
        [&] {
            for (const auto& j : jobs.psJobList())
                seen += j->jobName().size();
            return done.load();
        },
        1, 20000));
    worker.join();
    EXPECT_EQ(jobs.psJobList().size(), 3);
    EXPECT_GT(seen, 0);
}
