// The share mounter's queue and worker, the chosen-destination identity and the share order.
#include "FakeClock.h"
#include "QNBkupVolumeInfo.h"
#include "QNNASInfo.h"
#include "QNServerVolumeMounter.h"
#include "QNStorageServerInfo.h"
#include "QNVolumeInfo.h"
#include "ServerObject.h"
#include "ShareMounter.h"
#include "TempRoot.h"
#include "WaitUntil.h"

#include <QDir>
#include <QFileInfo>

#include <QUrl>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace {

// Records calls; shares in `mounted` are found mounted (by host or address, as "host/share");
// mounts can be held at a gate.
struct FakeMounter : ShareMounter
{
    // Only the looked-up key is lowercased, so entries in `mounted` must already be lower case to
    // match. The returned path keeps the spelling of the share name the caller passed in.
    QString findMountedPath(const QString& share, const QString& address,
                            const QString& hostName) override
    {
        std::lock_guard l(m);
        for (const QString& key : {address + "/" + share, hostName + "/" + share})
            if (mounted.contains(key.toLower()))
                return "/Volumes/" + share;
        return {};
    }
    // The call is logged and counted before the gate, so a test can see that the worker is inside
    // a mount that has not returned. `mounted` is left alone, so a share mounted here is still not
    // found by a later lookup.
    bool mount(const QString& address, const QString& hostName, const QString& share) override
    {
        std::unique_lock l(m);
        calls.push_back("mount " + address + " " + hostName + " " + share);
        ++inMount;
        cv.notify_all();
        // Waiting gives up the lock while the gate is closed, so callList() and release() still
        // work from the test's thread.
        cv.wait(l, [&] { return !holdMounts; });
        --inMount;
        return true;
    }
    bool unmount(const QString& path) override
    {
        std::lock_guard l(m);
        calls.push_back("unmount " + path);
        // Counts down the failures still to give: with 1, the first call returns false and leaves
        // 0, and the second returns true. With 2, both calls fail.
        return unmountFailures-- <= 0;
    }
    void release()
    {
        std::lock_guard l(m);
        holdMounts = false;
        cv.notify_all();
    }
    std::vector<QString> callList()
    {
        std::lock_guard l(m);
        return calls;
    }

    // Guards the call log, the gate and the counter, which the test's thread and the worker both
    // use.
    std::mutex m;
    std::condition_variable cv;
    QStringList mounted;
    std::vector<QString> calls;
    bool holdMounts = false;
    int inMount = 0;
    int unmountFailures = 0;
};

// Ends the worker of a mounter whose clock moves only when told.
void finish(QNServerVolumeMounter& mounter, FakeClock& clock)
{
    // The stop request comes first, then the clock is pushed on until the worker ends, because a
    // worker asleep on this clock cannot notice the request by itself. stop() follows only once
    // the worker is no longer running, since nothing moves the clock during that call.
    mounter.requestStop();
    EXPECT_TRUE(waitUntil([&] {
        clock.advance(500);
        return !mounter.isRunning();
    }));
    mounter.stop();
}

TEST(MounterTest, AlreadyMountedSharesAreNotMountedAgain)
{
    FakeClock clock(1700000000, false);
    FakeClock::Scope scope(clock);
    struct Case
    {
        const char* name;
        QStringList mounted;
        size_t mounts;
    } cases[] = {
        {"not mounted", {}, 1},
        {"mounted under the host name", {"nas-one/backup"}, 0},
        {"mounted under the address", {"127.0.0.2/backup"}, 0},
        {"name differs in case only", {"NAS-ONE/BACKUP"}, 0},
        {"another share of the host", {"nas-one/media"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMounter fake;
        // Lowered to suit the fake's lookup: "NAS-ONE/BACKUP" is stored as "nas-one/backup" and
        // found.
        for (const QString& s : c.mounted)
            fake.mounted.append(s.toLower());
        // Declared after the fake it points to, so it is destroyed first. A new pair for each case
        // also starts with an empty call log.
        QNServerVolumeMounter mounter(&fake, &clock);
        // The clock has not moved yet, so a sync request has to finish without waiting for the
        // worker's next wake-up. It returns true whether or not the share was already there; the
        // number of logged calls tells the two apart.
        EXPECT_TRUE(mounter.addRequestSync(QNMountRequestQueue::Mount, "127.0.0.2", "nas-one",
                                           "backup"));
        EXPECT_EQ(fake.callList().size(), c.mounts);
        if (c.mounts) {
            EXPECT_EQ(fake.callList()[0], "mount 127.0.0.2 nas-one backup");
        }
        finish(mounter, clock);
    }
}

TEST(MounterTest, UnmountTriesTwiceAndBadCommandsFail)
{
    FakeClock clock(1700000000, false);
    FakeClock::Scope scope(clock);
    struct Case
    {
        const char* name;
        bool mounted;
        int failures;
        bool result;
        // Unmount calls expected. A share that is not mounted counts as success with none, and a
        // second failure ends the attempts with false.
        size_t tries;
    } cases[] = {
        {"not mounted", false, 0, true, 0},
        {"first try works", true, 0, true, 1},
        {"second try works", true, 1, true, 2},
        {"both fail", true, 2, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMounter fake;
        if (c.mounted)
            fake.mounted.append("nas-one/backup");
        fake.unmountFailures = c.failures;
        QNServerVolumeMounter mounter(&fake, &clock);
        EXPECT_EQ(mounter.addRequestSync(QNMountRequestQueue::Unmount, "127.0.0.2", "nas-one",
                                         "backup"),
                  c.result);
        EXPECT_EQ(fake.callList().size(), c.tries);
        finish(mounter, clock);
    }
    FakeMounter fake;
    QNServerVolumeMounter mounter(&fake, &clock);
    // A command that is not accepted returns false and reaches neither mount nor unmount.
    EXPECT_FALSE(mounter.addRequestSync(2, "127.0.0.2", "nas-one", "backup"));
    EXPECT_TRUE(fake.callList().empty());
    finish(mounter, clock);
}

TEST(MounterTest, WorkerLooksAtItsQueueEveryHalfSecond)
{
    FakeClock clock(1700000000, false);
    FakeClock::Scope scope(clock);
    FakeMounter fake;
    QNServerVolumeMounter mounter(&fake, &clock);
    // The worker must already be asleep before the clock moves, or its half second would be
    // counted from a later time than the test assumes.
    ASSERT_TRUE(clock.waitForSleepers(1));
    mounter.addRequestAsync(QNMountRequestQueue::Mount, "127.0.0.2", "nas-one", "a");
    mounter.addRequestAsync(QNMountRequestQueue::Mount, "127.0.0.2", "nas-one", "b");
    // One millisecond short of the 500 the worker sleeps, so both requests must still be queued
    // and nothing called.
    clock.advance(499);
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(mounter.numberOfQueuedRequests(), 2);
    EXPECT_TRUE(fake.callList().empty());
    // One wake-up performs everything queued, in order, before the next sleep.
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return mounter.numberOfQueuedRequests() == 0; }));
    // An empty queue need not mean that the last mount has returned. The worker being asleep again
    // does, so the call list is complete when it is compared.
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(fake.callList(), (std::vector<QString>{"mount 127.0.0.2 nas-one a",
                                                     "mount 127.0.0.2 nas-one b"}));
    finish(mounter, clock);
    EXPECT_FALSE(mounter.isRunning());
}

TEST(MounterTest, SyncUnmountWaitsForTheWorkerAndDropsQueuedRequestsForItsShare)
{
    FakeClock clock(1700000000, false);
    FakeClock::Scope scope(clock);
    FakeMounter fake;
    // Closed before the mounter exists, so the worker's first mount is sure to stop at the gate.
    fake.holdMounts = true;
    QNServerVolumeMounter mounter(&fake, &clock);
    ASSERT_TRUE(clock.waitForSleepers(1));
    mounter.addRequestAsync(QNMountRequestQueue::Mount, "127.0.0.2", "nas-one", "media");
    clock.advance(500);
    {
        std::unique_lock l(fake.m);
        // Once inMount is 1 the worker is busy with "media", and the requests added next have to
        // wait behind it. The time limit turns a worker that never gets there into a failure
        // instead of a hang.
        ASSERT_TRUE(fake.cv.wait_for(l, std::chrono::seconds(5), [&] { return fake.inMount == 1; }));
    }
    // Same share as the sync request below apart from letter case, so it must be dropped, as must
    // the queued unmount. The nas-two request has the same address and share name but another
    // host, and must survive.
    mounter.addRequestAsync(QNMountRequestQueue::Mount, "127.0.0.2", "NAS-ONE", "Backup");
    mounter.addRequestAsync(QNMountRequestQueue::Mount, "127.0.0.2", "nas-two", "backup");
    mounter.addRequestAsync(QNMountRequestQueue::Unmount, "127.0.0.2", "nas-one", "backup");
    // Gives the sync unmount something to find. The worker is held inside mount and the second
    // thread has not started, so nothing reads the list at this moment.
    fake.mounted.append("nas-one/backup");

    // Needs a thread of its own because the call blocks until the worker leaves its mount. A
    // deferred task would not start until get(), and wait_for would then not report a timeout.
    auto sync = std::async(std::launch::async, [&] {
        return mounter.addRequestSync(QNMountRequestQueue::Unmount, "127.0.0.2", "nas-one",
                                      "backup");
    });
    EXPECT_EQ(sync.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    fake.release();
    EXPECT_TRUE(sync.get());
    // The worker may have gone back to sleep before it reaches the remaining request, so each poll
    // also moves the clock on by one period.
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(500);
        return fake.callList().size() >= 3;
    }));
    finish(mounter, clock);
    // Read after the worker has ended, so a dropped request that was carried out after all would
    // show up as a fourth call.
    const auto calls = fake.callList();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "mount 127.0.0.2 nas-one media");
    EXPECT_EQ(calls[1], "unmount /Volumes/backup");
    EXPECT_EQ(calls[2], "mount 127.0.0.2 nas-two backup");
}

TEST_F(TempRootTest, FolderSharesMountAsLinksInTheVolumesRoot)
{
    const QString shares = tempRoot.path() + "/shares";
    ASSERT_TRUE(QDir().mkpath(shares + "/nas-one/backup"));
    ASSERT_TRUE(QDir().mkpath(tempRoot.resolve("/Volumes")));
    // Shares are taken from folders laid out as host/share below this one, which is why
    // nas-one/backup was created first.
    tempRoot.setEnv("OMBREL_SHARE_FOLDERS", shares);
    ShareMounter mounter;
    EXPECT_TRUE(mounter.findMountedPath("backup", "127.0.0.2", "nas-one").isEmpty());
    EXPECT_TRUE(mounter.mount("127.0.0.2", "nas-one", "backup"));
    // Host and share match whatever their case, and the path comes back in the spelling used for
    // mounting: "BACKUP" finds /Volumes/backup.
    const QString path = mounter.findMountedPath("BACKUP", "127.0.0.2", "Nas-One");
    EXPECT_EQ(path, tempRoot.resolve("/Volumes/backup"));
    EXPECT_TRUE(QFileInfo(path).isSymLink());
    // Names that are not one safe component, and addresses that are not IPv4, are refused.
    for (const auto& [address, host, share] :
         std::vector<std::tuple<QString, QString, QString>>{{"127.0.0.2", "..", "backup"},
                                                            {"127.0.0.2", "nas-one", "a/b"},
                                                            {"127.0.0.2", "-o", "backup"},
                                                            {"nas.example", "nas-one", "backup"}})
        EXPECT_FALSE(mounter.mount(address, host, share)) << host.toStdString() << share.toStdString();
    EXPECT_TRUE(mounter.unmount(path));
    EXPECT_FALSE(QFileInfo::exists(path));
    // Unmounting removes the link alone; the folder it led to must stay.
    EXPECT_TRUE(QFileInfo::exists(shares + "/nas-one/backup"));
}

// A share on an appliance with the given MAC's last byte.
struct Shelf
{
    std::shared_ptr<QNStorageServerInfo> server = std::make_shared<QNStorageServerInfo>();
    std::shared_ptr<QNNASInfo> nas = std::make_shared<QNNASInfo>();
    explicit Shelf(int n)
    {
        ServerObject s;
        const uint8_t mac[6] = {0x00, 0x1b, 0x63, 0x00, 0x00, uint8_t(n)};
        s.setHardwareAddress(mac);
        s.setIPAddress(0x7f000000u | uint32_t(n + 1));
        s.setHostName(QStringLiteral("nas-%1").arg(n));
        server->setServerInformation(s);
        server->addNas(nas);
        // Links the NAS back to its server, so that a share can lead to the appliance's MAC and
        // host name. The orphan volume in the identity test has no such links and does not count
        // as set.
        nas->setParent(server);
    }
    std::shared_ptr<QNVolumeInfo> share(const QString& name, uint32_t total, uint32_t used)
    {
        auto v = std::make_shared<QNVolumeInfo>();
        v->setSharedPath(name);
        v->setVolumeSize(total);
        v->setUsedSize(used);
        nas->addVolume(v);
        return v;
    }
};

TEST(BkupVolumeInfoTest, IdentityMatchesByApplianceMacAndShareName)
{
    Shelf one(1), two(2);
    const auto backup = one.share("backup", 100, 10);
    const QNBkupVolumeInfo chosen(backup.get());
    EXPECT_TRUE(chosen.isSetVolumeInfo());
    EXPECT_TRUE(chosen.isShownBackupActivity());
    EXPECT_EQ(chosen.networkURL(), "smb://nas-1/backup");
    EXPECT_TRUE(chosen.isSameVolumeInfo(*backup));
    // Same name and sizes on another appliance: the MAC alone makes it a different share.
    EXPECT_FALSE(chosen.isSameVolumeInfo(*two.share("backup", 100, 10)));
    // The share name is compared with its case here, unlike in the mounter's requests.
    EXPECT_FALSE(chosen.isSameVolumeInfo(*one.share("Backup", 100, 10)));
    QNVolumeInfo orphan;
    orphan.setSharedPath("backup");
    EXPECT_FALSE(chosen.isSameVolumeInfo(orphan));
    EXPECT_FALSE(QNBkupVolumeInfo(&orphan).isSetVolumeInfo());
    EXPECT_EQ(QNBkupVolumeInfo(nullptr).networkURL(), "smb:///");
    // "%" is escaped as the storage layer writes URLs: its one decoding gives the share back.
    const QString escaped = QNBkupVolumeInfo(one.share("pct%41", 100, 10).get()).networkURL();
    EXPECT_EQ(escaped, "smb://nas-1/pct%2541");
    // Decoding turns %25 back into "%", giving pct%41. Had the name gone in unescaped, the same
    // decoding would have made it "pctA".
    EXPECT_EQ(QUrl::fromPercentEncoding(escaped.toUtf8()), "smb://nas-1/pct%41");
}

TEST_F(TempRootTest, BkupVolumeFileRoundTrip)
{
    const QString folder = tempRoot.path();
    // With no file in the folder, load gives an unset identity whose activity flag is false,
    // whereas one made from a share starts with true.
    QNBkupVolumeInfo missing = QNBkupVolumeInfo::load(folder);
    EXPECT_FALSE(missing.isSetVolumeInfo());
    EXPECT_FALSE(missing.isShownBackupActivity());

    Shelf one(7);
    const auto share = one.share("my share", 100, 10);
    QNBkupVolumeInfo chosen(share.get());
    chosen.setShownBackupActivity(false);
    ASSERT_TRUE(chosen.save(folder));
    const QVariantMap written = chosen.description();
    // QVariantMap keeps its keys sorted, so the expected list is alphabetical and not in the order
    // of writing.
    EXPECT_EQ(written.keys(), (QStringList{"Bkup Eth addr", "Bkup Host name", "Bkup IP addr",
                                           "Bkup Shows activity", "Bkup Volume name"}));
    EXPECT_EQ(written.value("Bkup Eth addr").toByteArray(),
              QByteArray::fromHex("001b63000007"));

    const QNBkupVolumeInfo read = QNBkupVolumeInfo::load(folder);
    EXPECT_TRUE(read.isSameVolumeInfo(*share));
    EXPECT_EQ(read.ipAddress(), "127.0.0.8");
    // The space is written as it is, not as %20.
    EXPECT_EQ(read.networkURL(), "smb://nas-7/my share");
    EXPECT_FALSE(read.isShownBackupActivity());
    EXPECT_EQ(QFileInfo(folder + "/com.torvak.curbkupvol.plist").permissions() & QFile::WriteOther,
              0);
}

TEST(VolumeSizeSortTest, DestinationFirstThenMostFreeSpace)
{
    Shelf one(1);
    const auto chosen = one.share("chosen", 100, 99);
    const auto roomy = one.share("roomy", 1000, 100);
    const auto small = one.share("small", 100, 50);
    // 60 - 10 leaves 50 free, the same as small's 100 - 50, so the two compare equal although
    // their totals differ.
    const auto same = one.share("same", 60, 10);
    // 10 - 20 in 32-bit unsigned arithmetic is 4294967286, which beats roomy's 900.
    const auto wraps = one.share("wraps", 10, 20);
    const QNBkupVolumeInfo context(chosen.get());
    struct Case
    {
        std::shared_ptr<QNVolumeInfo> a, b;
        // With a context, the chosen share comes first even with 1 free against roomy's 900. With
        // null, free space alone decides and the result turns from -1 to 1.
        const QNBkupVolumeInfo* context;
        int result;
    } cases[] = {
        {chosen, roomy, &context, -1},
        {roomy, chosen, &context, 1},
        {chosen, roomy, nullptr, 1},
        {roomy, small, &context, -1},
        {small, roomy, &context, 1},
        {small, same, &context, 0},
        // Used beyond total wraps to a very large free space.
        {wraps, roomy, &context, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(volumeSizeSort(*c.a, *c.b, c.context), c.result)
            << c.a->sharedPath().toStdString() << " vs " << c.b->sharedPath().toStdString();
}

} // namespace
