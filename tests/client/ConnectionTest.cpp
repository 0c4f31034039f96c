// The daemon connection: events, reconnection, control messages, the state query, the
// settings that tell the daemon, and the restore lock policy, against a fake daemon.
#include "ClientTestUtil.h"
#include "WaitUntil.h"

#include "FakeClock.h"
#include "TimeZoneScope.h"

#include <chrono>
#include <latch>
#include <memory>
#include <condition_variable>
#include <mutex>

#include <sys/stat.h>

using namespace clienttest;

namespace {

// Collects the (code, value) events that the library reports, so the tests can check them against
// what a fake daemon sent or did. The library calls a plain function, which reaches the one
// process-wide store, appends under the mutex and wakes waiters. A test normally connects through
// the fixture, provokes the library by an API call or a daemon record, waits for the matching
// event or message id, and only then reads the outcome. Ids sent by the library are compared as
// lists cut at a 999 marker. Because the store outlives each test, it is emptied before every test
// body.
struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<int, int>> seen;

    // The callback signature carries only code and value, with no object pointer, so the callback
    // has to find its store through this function-local static.
    static Events& get()
    {
        static Events e;
        return e;
    }
    static void callback(int code, int value)
    {
        Events& e = get();
        std::lock_guard<std::mutex> lock(e.mutex);
        e.seen.emplace_back(code, value);
        e.cv.notify_all();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.clear();
    }
    // Waits until the n-th event with this code has arrived.
    bool waitFor(int code, int n = 1, int boundMs = 5000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate counts again from the start of the list at each wake-up, so events that
        // arrived before the call count too. With n = 2 after a connect, the 135 from that connect
        // is the first of the two unless clear() ran in between. On timeout the result is false.
        return cv.wait_for(lock, std::chrono::milliseconds(boundMs), [&] {
            int k = 0;
            for (auto& [c, v] : seen)
                k += c == code ? 1 : 0;
            return k >= n;
        });
    }
    // Returns a copy made under the lock, so the caller can inspect or shorten it while the
    // callback goes on appending.
    std::vector<std::pair<int, int>> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
};

class ConnectionTest : public ClientTest
{
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        // The store is shared by all tests in the process; without this, a 135 left by an earlier
        // test would satisfy the next wait at once.
        Events::get().clear();
    }
    // Brings up the daemon first and the library second, then returns only when both sides agree:
    // the library has reported 135 and the daemon has counted a connection. Tests that use it
    // therefore start with exactly one 135 in the event store unless they clear it.
    void connect()
    {
        ASSERT_TRUE(daemon.start());
        // Setters wait for the answer to a 103 on the same connection.
        daemon.autoReply(103, 5);
        ASSERT_NE(QNBkup_SDKInit(&Events::callback, nullptr, nullptr), nullptr);
        ASSERT_TRUE(Events::get().waitFor(135));
        ASSERT_TRUE(daemon.waitForConnections(1));
    }
    // Everything the library sent before this point has arrived once the marker has.
    void settle()
    {
        // 999 serves purely as a marker. Messages on one connection arrive in order, so once it is
        // received, whatever was sent earlier on that connection has been recorded too.
        ASSERT_EQ(QNBkup_SendMsg(999), 0);
        ASSERT_TRUE(daemon.waitForReceived(999));
    }
    // Call settle() first. The list is cut at the first 999, so anything sent after the marker is
    // dropped; if no marker is present, find returns the end and the whole list comes back. It
    // reaches back to the start of the daemon's record, not to the previous check.
    std::vector<int32_t> sentBeforeMarker()
    {
        std::vector<int32_t> ids = daemon.received();
        ids.erase(std::find(ids.begin(), ids.end(), 999), ids.end());
        return ids;
    }
    // Starts a restore of one file that stops at its first progress call until release opens.
    void startHeldRestore(BackupFixture& backup, const std::string& target, std::latch& release)
    {
        const std::string v1 = backup.addVersion("v1", {StoredFile{"Data/docs/a", "a"}});
        makeFolders(target);
        // Shared, since the hook outlives this call.
        auto started = std::make_shared<std::latch>(1);
        // Limits the hold to the first progress call at 0 percent. A second one would count
        // started below zero, which a latch does not allow.
        auto held = std::make_shared<bool>(false);
        RestoreRecorder::instance().hook = [started, held, &release](int code, int percent) {
            if (code == QNBKUP_RESTORE_PROGRESS && percent == 0 && !*held) {
                *held = true;
                started->count_down();
                release.wait();
            }
        };
        ASSERT_EQ(QNBkup_RestoreFromVersion(nullptr, 0, v1.c_str(), "Data/docs", target.c_str(),
                                            &RestoreRecorder::callback, 0),
                  0);
        // Without this wait the caller could close the connection before the restore had got as
        // far as its first progress call.
        started->wait();
    }
    // Stores the destination through the OS_ call, which sends nothing, so the id lists that tests
    // compare hold no 109 for it.
    void setDestinationAndOptions()
    {
        ASSERT_EQ(OS_SetDestinationPath("file://localhost/Volumes/Backup"), 0);
    }

    // Constructed idle: it listens only after start(), so a test can first observe the library
    // with no daemon there.
    FakeDaemon daemon;
};

TEST_F(ConnectionTest, DeliversDaemonRecordsAsTheEventTableSays)
{
    connect();
    struct Case {
        int32_t id, value;
        // The event expected for the record, or nullopt where the callback must stay silent.
        // Values are not passed through for every id: 137 with 5 arrives as 0, and 136 with 7
        // arrives as 100.
        std::optional<std::pair<int, int>> event;
        // Expected restore-possible flag, read after the trailing 104 as well. The rows run in
        // order on one connection: 122 raises the flag to 1 and the 104 behind it must leave it
        // there, then 6 brings it back to 0.
        int possibleAfter;
    };
    const Case cases[] = {
        {137, 5, std::pair{137, 0}, 0},   {137, 1, std::pair{137, 1}, 0},
        {-1, 0, std::pair{QNBKUP_EVENT_BACKUP_REFUSED, 0}, 0},
        {120, 42, std::pair{120, 42}, 0},
        {136, 7, std::pair{136, 100}, 0}, {122, 3, std::pair{122, 3}, 1},
        {6, 9, std::pair{6, 0}, 0},       {124, 9, std::pair{124, 0}, 1},
        {112, 2, std::pair{112, 2}, 0},   {131, 1, std::pair{131, 1}, 0},
        {5, 0, std::nullopt, 0},          {126, 0, std::nullopt, 0},
        {104, 8, std::pair{104, 0}, 0},   {134, 4, std::pair{134, 4}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Events::get().clear();
        ASSERT_TRUE(daemon.sendToLast(c.id, c.value));
        // A following record proves the one under test has been handled.
        ASSERT_TRUE(daemon.sendToLast(104, 0));
        // When the record under test is itself a 104, the first such event belongs to it and the
        // second to the marker, so two are needed.
        ASSERT_TRUE(Events::get().waitFor(104, c.id == 104 ? 2 : 1));
        auto seen = Events::get().snapshot();
        // Drops the marker's own event, which is the last one; what remains was caused by the
        // record under test.
        seen.pop_back();
        if (c.event) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0], *c.event);
        } else {
            EXPECT_TRUE(seen.empty());
        }
        EXPECT_EQ(SCD_ISRestorePossible_g.load(), c.possibleAfter);
    }
}

TEST_F(ConnectionTest, ReconnectsAfterCloseAndAfterRestartNotice)
{
    connect();
    // The daemon closes: 7, then a new connection at once and 135 again.
    daemon.closeLast();
    ASSERT_TRUE(Events::get().waitFor(7));
    // The count includes the 135 from connect(), since the store has not been cleared, so the
    // second one is the reconnection.
    ASSERT_TRUE(Events::get().waitFor(135, 2));
    ASSERT_TRUE(daemon.waitForConnections(2));
    EXPECT_EQ(SCD_ISRestorePossible_g.load(), 1);

    // 139: no event; a reconnection about a second later.
    Events::get().clear();
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon.sendToLast(139));
    ASSERT_TRUE(daemon.waitForConnections(3, 10000));
    ASSERT_TRUE(Events::get().waitFor(135));
    const auto waited = std::chrono::steady_clock::now() - before;
    // The nominal pause is a second; the lower bound leaves 100 ms of slack and still tells it
    // from the immediate reconnection that follows a plain close.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    auto seen = Events::get().snapshot();
    // Exactly one event: the 135 of the new connection. A 7 here would mean the restart notice had
    // been reported like a lost connection.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, 135);

    // After shutdown no event arrives and nothing reconnects.
    EXPECT_EQ(QNBkup_SDKUnInit(), 0);
    Events::get().clear();
    // Stopping the daemon would give a library that is still connected a reason to report 7, so
    // the empty list shows that shutdown ended the connection handling first.
    daemon.stop();
    EXPECT_TRUE(Events::get().snapshot().empty());
    EXPECT_EQ(iSockFd_g.load(), -1);
}

TEST_F(ConnectionTest, KeepsTryingWhileTheDaemonIsDown)
{
    // Initialisation succeeds with no daemon running; the connection is made later, in the
    // background.
    ASSERT_NE(QNBkup_SDKInit(&Events::callback, nullptr, nullptr), nullptr);
    EXPECT_EQ(QNBkup_BkupStop(), -1); // not connected: the send fails
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(Events::get().waitFor(135, 1, 10000));
}

TEST_F(ConnectionTest, ControlCallsSendTheirIds)
{
    connect();
    EXPECT_EQ(QNBkup_BkupStart(), QNBKUP_NO_DESTINATION); // nothing sent
    // A stored destination of "0" counts as none, so the start is refused just as it was before
    // anything was stored.
    ASSERT_EQ(OS_SetDestinationPath("0"), 0);
    EXPECT_EQ(QNBkup_BkupStart(), QNBKUP_NO_DESTINATION);
    EXPECT_EQ(QNBkup_BkupStop(), 0);
    EXPECT_EQ(QNBkup_BkupPause(), 0);
    EXPECT_EQ(QNBkup_BkupResume(), 0);
    EXPECT_EQ(QNBkup_SendMsg(115), 0);
    setDestinationAndOptions();
    EXPECT_EQ(QNBkup_BkupRestart(), 0);
    EXPECT_EQ(QNBkup_BkupStart(), 0);
    settle();
    // The first four ids come from stop, pause, resume and the raw 115. Restart and the last start
    // together account for 105, 104, 101, 101. The two refused starts left no trace.
    EXPECT_EQ(sentBeforeMarker(), (std::vector<int32_t>{104, 105, 106, 115, 105, 104, 101, 101}));
}

TEST_F(ConnectionTest, StateQuery)
{
    int state = 0, percent = -1;
    // No daemon.
    EXPECT_EQ(QNBkup_GetSchedularResponse(103, &state, &percent), -1);
    EXPECT_EQ(state, QNBKUP_STATE_UNREACHABLE);
    // Both output pointers may be null; the call still reports the failure through its result.
    EXPECT_EQ(QNBkup_GetSchedularResponse(103, nullptr, nullptr), -1);

    ASSERT_TRUE(daemon.start());
    struct Case {
        int32_t reply, value;
        int state, percent, possible;
    };
    for (const Case& c : {Case{4, 50, 4, 50, 0}, Case{5, 0, 5, -1, 1}, Case{6, 0, 6, -1, 0},
                          Case{126, 0, -1, -1, 0}}) {
        SCOPED_TRACE(c.reply);
        daemon.autoReply(103, c.reply, c.value);
        // Both outputs are reset for each row, so a value left from the previous reply cannot pass
        // for a new one. For 126 the state must change from 0 to -1 although the call itself
        // returns 0: an answer came, but it names no state.
        state = 0;
        percent = -1;
        EXPECT_EQ(QNBkup_GetSchedularResponse(103, &state, &percent), 0);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(percent, c.percent);
        EXPECT_EQ(SCD_ISRestorePossible_g.load(), c.possible);
    }
}

// The notice carries 120 and 10, the reply 4 and 30, so the final values show which record the
// query took as its answer.
TEST_F(ConnectionTest, StateQuerySkipsNoticesBeforeItsReply)
{
    ASSERT_TRUE(daemon.start());
    // A notice sent at accept time reaches the short connection before the reply.
    daemon.autoReply(103, 4, 30);
    std::thread notifier([&] {
        if (daemon.waitForConnections(1))
            daemon.sendToLast(120, 10);
    });
    int state = 0, percent = 0;
    EXPECT_EQ(QNBkup_GetSchedularResponse(103, &state, &percent), 0);
    // The checks before the join are EXPECT, not ASSERT: leaving the test early with the thread
    // still joinable would terminate the process.
    notifier.join();
    EXPECT_EQ(state, 4);
    EXPECT_EQ(percent, 30);
}

TEST_F(ConnectionTest, SettersWriteTheCatalogueAndTellTheDaemon)
{
    connect();
    char* url = nullptr;
    struct DestCase {
        const char* given;
        const char* stored;
    };
    // Just one trailing slash is removed, so "Backup//" is stored as "Backup/" and a path without
    // a slash stays as given.
    for (const DestCase& c : {DestCase{"smb://hub/Backup/", "smb://hub/Backup"},
                              DestCase{"smb://hub/Backup//", "smb://hub/Backup/"},
                              DestCase{"file://localhost/Volumes/Disk", "file://localhost/Volumes/Disk"}}) {
        ASSERT_EQ(QNBkup_SetDestinationPath(c.given), 0);
        ASSERT_EQ(QNBkup_GetDestinationPath(&url), 0);
        EXPECT_STREQ(url, c.stored);
        QNBkup_FreeMemory(url);
    }
    // Empty and null paths are refused before anything is sent; the id list below holds only the
    // three 109s of the accepted paths.
    EXPECT_EQ(QNBkup_SetDestinationPath(""), -1);
    EXPECT_EQ(QNBkup_SetDestinationPath(nullptr), -1);

    sUserBackupOptions options{};
    options.iExcludeCaches = 1;
    options.iUseExclusionList = 1;
    ASSERT_EQ(QNBkup_SetBkupOptions(&options), 0);
    sUserBackupOptions* stored = nullptr;
    ASSERT_EQ(QNBkup_GetPrevBkupOptions(&stored), 0);
    // The setter does not keep this option: 1 was given and 0 is stored, while the cache option
    // beside it survives.
    EXPECT_EQ(stored->iUseExclusionList, 0);
    EXPECT_EQ(stored->iExcludeCaches, 1);
    QNBkup_FreeMemory(stored);

    ASSERT_EQ(QNBkup_SetBackupEnabled(1), 0);
    int enabled = 0;
    ASSERT_EQ(QNBkup_GetBackupEnabled(&enabled), 0);
    EXPECT_EQ(enabled, 1);
    settle();
    // Each setter ends with a round trip, so the daemon has read its message when it returns.
    EXPECT_EQ(sentBeforeMarker(),
              (std::vector<int32_t>{109, 103, 109, 103, 109, 103, 110, 103, 107, 103}));
}

TEST_F(ConnectionTest, ScheduleIsValidatedAndNormalised)
{
    connect();
    daemon.autoReply(103, 5);
    FakeClock clock(1700000000); // 14 November 2023 22:13:20 UTC
    FakeClock::Scope scope(clock);
    // Builds a schedule that starts on 1 November at 9:00, so each row varies only type, weekdays
    // and end. The struct begins zeroed and strncpy pads with zeros, so short weekday strings
    // leave no stray characters.
    auto sched = [](int type, const char* days, sDateofBackup end) {
        SchedSettings s{};
        s.stStartDate = sDateofBackup{1, 11, 2023, 3};
        s.stStartTime = sTimeofBackup{9, 0, 0, 0};
        s.iType = type;
        std::strncpy(s.aWeekDays, days, 7);
        s.stEndDate = end;
        return s;
    };
    // An end date with all fields at -1 means the schedule runs on without end.
    const sDateofBackup noEnd{-1, -1, -1, -1};
    struct Case {
        SchedSettings s;
        int result;
    };
    Case cases[] = {
        {sched(1, "", sDateofBackup{13, 11, 2023, -1}), -1}, // ended yesterday
        {sched(1, "", sDateofBackup{1, 10, 2023, -1}), -1},  // ends before it starts
        {sched(2, "", noEnd), -1},                           // weekly without days
        {sched(2, "19", noEnd), -1},                         // not a weekday digit
        {sched(5, "", noEnd), -1},                           // no such type
        {sched(2, "15", noEnd), 0},
        {sched(1, "", sDateofBackup{30, 11, 2023, -1}), 0},
        // The daemon's rules: weekdays strictly ascending, a real start date.
        {sched(2, "51", noEnd), -1},
        {sched(2, "11", noEnd), -1},
    };
    for (Case& c : cases)
        EXPECT_EQ(QNBkup_SetSchedSettings(&c.s), c.result) << c.s.iType << " " << c.s.aWeekDays;
    // November has 30 days, so the 31st must be refused rather than rolled over to 1 December.
    SchedSettings noSuchDay = sched(1, "", noEnd);
    noSuchDay.stStartDate = sDateofBackup{31, 11, 2023, -1};
    EXPECT_EQ(QNBkup_SetSchedSettings(&noSuchDay), -1);

    // Interval flag 0 with 6 hours is accepted but not stored as given: it reads back as flag 1
    // and 1 hour.
    SchedSettings hourly = sched(0, "", noEnd);
    hourly.iIntervalFlag = 0;
    hourly.iIntervalHours = 6;
    ASSERT_EQ(QNBkup_SetSchedSettings(&hourly), 0);
    SchedSettings* stored = nullptr;
    ASSERT_EQ(QNBkup_GetPrevSchedSettings(&stored), 0);
    EXPECT_EQ(stored->iIntervalFlag, 1);
    EXPECT_EQ(stored->iIntervalHours, 1);
    QNBkup_FreeMemory(stored);
    settle();
    // Only the three accepted schedules reach the daemon, each as 111 followed by the 103 round
    // trip; the rejected ones send nothing.
    EXPECT_EQ(sentBeforeMarker(), (std::vector<int32_t>{111, 103, 111, 103, 111, 103}));

    // The daemon could not take the schedule in: the caller hears of it.
    daemon.autoReply(111, -1);
    SchedSettings daily = sched(1, "", noEnd);
    EXPECT_EQ(QNBkup_SetSchedSettings(&daily), -1);
    // Silence on 111 is not a failure. Only an explicit -1 is, and the 103 that follows is still
    // answered, so the setter returns 0.
    daemon.noReply(111);
    EXPECT_EQ(QNBkup_SetSchedSettings(&daily), 0);
}

// The library shows the time the daemon's timer will use: calendar days across daylight
// saving, and no time at all for a start date that does not exist.
TEST_F(ConnectionTest, NextBackupTimeFollowsTheDaemonsRules)
{
    // Must come before the first OS_LocalTime call, because that call turns the local date into
    // seconds by the zone in force.
    TimeZoneScope zone("Europe/Berlin");
    // Sunday 31 March 2024, 08:00 local: the clocks went forward at 02:00.
    FakeClock clock(OS_LocalTime(2024, 3, 31, 8, 0, 0));
    FakeClock::Scope scope(clock);
    LastBkupStatus status{};
    status.stLastBkupDate = sDateofBackup{-1, -1, -1, -1};
    status.stLastBkupTime = sTimeofBackup{-1, -1, -1, -1};
    // The last scheduled run was on 30 March at 9:00, still in winter time. Adding 24 hours would
    // give 10:00 on the 31st, as that day has only 23 hours; the expected answer stays at 9:00
    // local.
    status.stLastSchedDate = sDateofBackup{30, 3, 2024, -1};
    status.stLastSchedTime = sTimeofBackup{9, 0, 0, 0};
    char url[] = "0";
    status.pcLastVersionURL = url;
    ASSERT_EQ(Write_AllBkup_DestPath_LastBkupStatus(0, nullptr, &status, 0, 0, -1, nullptr,
                                                    STATUS_RECORD),
              0);
    SchedSettings daily{};
    daily.stStartDate = sDateofBackup{1, 3, 2024, -1};
    daily.stStartTime = sTimeofBackup{9, 0, 0, 0};
    daily.iType = 1;
    daily.stEndDate = sDateofBackup{-1, -1, -1, -1};
    EXPECT_EQ(QNBkup_GetNextBkupTime(&daily), int64_t(OS_LocalTime(2024, 3, 31, 9, 0, 0)));

    SchedSettings noSuchDay = daily;
    noSuchDay.stStartDate = sDateofBackup{30, 2, 2024, -1};
    EXPECT_EQ(QNBkup_GetNextBkupTime(&noSuchDay), -1);
    SchedSettings unsorted = daily;
    unsorted.iType = 2;
    // Weekday digits must ascend here as in the setter, so "51" yields no time at all instead of
    // being sorted.
    std::strncpy(unsorted.aWeekDays, "51", 7);
    EXPECT_EQ(QNBkup_GetNextBkupTime(&unsorted), -1);
}

TEST_F(ConnectionTest, ReplaceDestinationWaitsForAnIdleDaemon)
{
    connect();
    ASSERT_EQ(QNBkup_SetDestinationPath("smb://hub/Old"), 0);
    ASSERT_TRUE(daemon.sendToLast(137));
    // Waiting for the event is enough only because the library updates its state before the
    // callback runs; the replace call comes right after.
    ASSERT_TRUE(Events::get().waitFor(137));
    EXPECT_EQ(QNBkup_ReplaceDestinationPath("smb://hub/New"), QNBKUP_NOT_IDLE);
    ASSERT_TRUE(daemon.sendToLast(122));
    ASSERT_TRUE(Events::get().waitFor(122));
    // The trailing slash is dropped here as in the plain setter, and 122 has made the daemon idle,
    // so the move now goes through.
    EXPECT_EQ(QNBkup_ReplaceDestinationPath("smb://hub/New/"), 0);
    char* url = nullptr;
    ASSERT_EQ(QNBkup_GetDestinationPath(&url), 0);
    EXPECT_STREQ(url, "smb://hub/New");
    QNBkup_FreeMemory(url);
}

// The appliance's address moves with its share, and only once the move happens.
TEST_F(ConnectionTest, ReplaceDestinationAtKeepsTheAppliancesAddress)
{
    connect();
    ASSERT_EQ(QNBkup_SetDestinationPath("file://localhost/Volumes/Backups"), 0);
    char address[32];
    ASSERT_TRUE(daemon.sendToLast(137));
    ASSERT_TRUE(Events::get().waitFor(137));
    EXPECT_EQ(QNBkup_ReplaceDestinationPathAt("smb://OMBREL-2/backup", "10.9.0.2"), QNBKUP_NOT_IDLE);
    // A share with no recorded address is not an error: the lookup returns 0 and gives an empty
    // string. That makes the empty string the proof that the refused call stored nothing.
    ASSERT_EQ(OS_GetDestinationAddress("OMBREL-2", "backup", address, sizeof address), 0);
    EXPECT_STREQ(address, "");
    ASSERT_TRUE(daemon.sendToLast(122));
    ASSERT_TRUE(Events::get().waitFor(122));
    const struct {
        const char* url;
        const char* address;
        int rc;
    } refused[] = {
        {"smb://OMBREL-2/backup", "not-an-address", -1},
        {"smb://OMBREL-2/backup", "", -1},
        {"smb://OMBREL-2/../backup", "10.9.0.2", QNBKUP_URL_HAS_DOT_STEP},
        {"smb://bob:pw@OMBREL-2/backup", "10.9.0.2", QNBKUP_URL_HAS_CREDENTIALS},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(QNBkup_ReplaceDestinationPathAt(c.url, c.address), c.rc) << c.url << " " << c.address;
        ASSERT_EQ(OS_GetDestinationAddress("OMBREL-2", "backup", address, sizeof address), 0);
        EXPECT_STREQ(address, "") << c.url;
    }
    EXPECT_EQ(QNBkup_ReplaceDestinationPathAt("smb://OMBREL-2/backup/", "10.9.0.2"), 0);
    ASSERT_EQ(OS_GetDestinationAddress("OMBREL-2", "backup", address, sizeof address), 0);
    EXPECT_STREQ(address, "10.9.0.2");
    char* url = nullptr;
    ASSERT_EQ(QNBkup_GetDestinationPath(&url), 0);
    EXPECT_STREQ(url, "smb://OMBREL-2/backup");
    QNBkup_FreeMemory(url);
}

TEST_F(ConnectionTest, NextBackupTime)
{
    // Wednesday 15 November 2023 12:00 UTC.
    const time_t now = 1700049600;
    FakeClock clock(now);
    FakeClock::Scope scope(clock);
    // Takes calendar numbers as written and shifts them to what struct tm expects: years from
    // 1900, months from 0. timegm reads them as UTC, so the expected times are UTC.
    auto at = [](int y, int mo, int d, int h, int mi) {
        struct tm t{};
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        return int64_t(timegm(&t));
    };
    // Writes the last scheduled run into the stored status, which the next-time calculation reads.
    // A negative day stands for "never ran", and then the time fields are set to -1 as well.
    auto lastRun = [](int y, int mo, int d, int h) {
        LastBkupStatus status{};
        status.stLastBkupDate = sDateofBackup{-1, -1, -1, -1};
        status.stLastBkupTime = sTimeofBackup{-1, -1, -1, -1};
        status.stLastSchedDate = sDateofBackup{d, mo, y, -1};
        status.stLastSchedTime = sTimeofBackup{h, 0, 0, 0};
        if (d < 0)
            status.stLastSchedTime = sTimeofBackup{-1, -1, -1, -1};
        char url[] = "0";
        status.pcLastVersionURL = url;
        ASSERT_EQ(Write_AllBkup_DestPath_LastBkupStatus(0, nullptr, &status, 0, 0, -1, nullptr,
                                                        STATUS_RECORD),
                  0);
    };
    struct Case {
        const char* what;
        int type;
        const char* days;
        sDateofBackup start;
        int hours;
        int lastY, lastMo, lastD, lastH;
        sDateofBackup end;
        int64_t expected;
    };
    const sDateofBackup noEnd{-1, -1, -1, -1};
    // Now is Wednesday 12:00 and runs are at 9:00, so today's daily slot has passed and the answer
    // is the 16th. In the hourly row, 9:00 plus one-hour steps reaches 12:00, which equals now and
    // still counts. In the last row the next run would be the 16th, past the end on the 15th,
    // hence -1.
    const Case cases[] = {
        {"daily, start ahead", 1, "", {20, 11, 2023, -1}, 0, -1, -1, -1, -1, noEnd,
         at(2023, 11, 20, 9, 0)},
        {"daily, ran yesterday 9:00", 1, "", {8, 11, 2023, -1}, 0, 2023, 11, 14, 9, noEnd,
         at(2023, 11, 16, 9, 0)},
        {"daily, never ran", 1, "", {8, 11, 2023, -1}, 0, -1, -1, -1, -1, noEnd,
         at(2023, 11, 16, 9, 0)},
        {"weekly Mon+Fri, ran Friday", 2, "15", {1, 11, 2023, -1}, 0, 2023, 11, 10, 9, noEnd,
         at(2023, 11, 17, 9, 0)},
        {"weekly Mon+Fri, ran Saturday", 2, "15", {1, 11, 2023, -1}, 0, 2023, 11, 4, 9, noEnd,
         at(2023, 11, 17, 9, 0)},
        {"every 0 hours counts as 1", 0, "", {15, 11, 2023, -1}, 0, 2023, 11, 15, 9, noEnd,
         at(2023, 11, 15, 12, 0)},
        {"once, passed, never ran", 4, "", {1, 11, 2023, -1}, 0, -1, -1, -1, -1, noEnd, -1},
        {"ended yesterday", 1, "", {1, 11, 2023, -1}, 0, -1, -1, -1, -1, {14, 11, 2023, -1}, -1},
        {"next after the end", 1, "", {1, 11, 2023, -1}, 0, 2023, 11, 15, 9, {15, 11, 2023, -1},
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lastRun(c.lastY, c.lastMo, c.lastD, c.lastH);
        SchedSettings s{};
        s.stStartDate = c.start;
        s.stStartTime = sTimeofBackup{9, 0, 0, 0};
        s.iType = c.type;
        std::strncpy(s.aWeekDays, c.days, 7);
        s.stEndDate = c.end;
        s.iIntervalFlag = 1;
        s.iIntervalHours = c.hours;
        EXPECT_EQ(QNBkup_GetNextBkupTime(&s), c.expected);
    }

    // Monthly from the 31st: after 31 January comes the last day of February.
    clock.setWallSeconds(at(2024, 2, 1, 0, 0));
    lastRun(2024, 1, 31, 9);
    SchedSettings monthly{};
    monthly.stStartDate = sDateofBackup{31, 12, 2023, -1};
    monthly.stStartTime = sTimeofBackup{9, 0, 0, 0};
    monthly.iType = 3;
    monthly.stEndDate = noEnd;
    EXPECT_EQ(QNBkup_GetNextBkupTime(&monthly), at(2024, 2, 29, 9, 0));
}

TEST_F(ConnectionTest, RestoreLockIsReleasedOnlyByItsHolder)
{
    connect();
    // Shutting down without a restore of ours sends no 123: it would free another process's.
    EXPECT_EQ(QNBkup_SDKUnInit(), 0);
    ASSERT_NE(QNBkup_SDKInit(&Events::callback, nullptr, nullptr), nullptr);
    ASSERT_TRUE(daemon.waitForConnections(2));
    ASSERT_TRUE(Events::get().waitFor(135, 2));
    settle();
    for (int32_t id : daemon.received())
        EXPECT_NE(id, 123);

    // A refused lock: the restore ends with 4 and restores nothing.
    daemon.autoReply(102, 4);
    const std::string target = root + "/target";
    makeFolders(target);
    EXPECT_EQ(QNBkup_RestoreFromVersion(nullptr, 0, "file://localhost/x/Local Backup/M/v1",
                                        "Root/Users", target.c_str(),
                                        &RestoreRecorder::callback, 0),
              0);
    EXPECT_EQ(RestoreRecorder::instance().waitForEnd(), QNBKUP_RESTORE_REFUSED);
    EXPECT_EQ(RestoreRecorder::instance().codes(), std::vector<int>{QNBKUP_RESTORE_REFUSED});
    // The end code may reach the recorder before this flag has settled, so the test polls until it
    // reads 1 before starting another restore.
    EXPECT_TRUE(waitUntil([] { return SCD_RestoreIs_Running_g.load() == 1; }));
    // Clears the recorded end, otherwise the next waitForEnd could return with the refusal from
    // this restore.
    RestoreRecorder::instance().reset();

    // Granted: the restore runs (here it finds no version) and gives the lock back at its end.
    daemon.autoReply(102, 5);
    EXPECT_EQ(QNBkup_RestoreFromVersion(nullptr, 0, "file://localhost/x/Local Backup/M/v1",
                                        "Root/Users", target.c_str(),
                                        &RestoreRecorder::callback, 0),
              0);
    EXPECT_EQ(RestoreRecorder::instance().waitForEnd(), QNBKUP_RESTORE_NO_LIST);
    ASSERT_TRUE(daemon.waitForReceived(123));
    auto ids = daemon.received();
    // Both restores asked for the lock, but only the granted one gave it back; a refused restore
    // has nothing to release.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 102), 2);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 123), 1);
}

// The windows start restores on their main thread: the start never waits for the daemon's
// answer to the lock request; the restore thread does.
TEST_F(ConnectionTest, RestoreStartReturnsBeforeTheLockIsAnswered)
{
    connect();
    daemon.noReply(102);
    const std::string target = root + "/target";
    makeFolders(target);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(QNBkup_RestoreFromVersion(nullptr, 0, "file://localhost/x/Local Backup/M/v1",
                                        "Root/Users", target.c_str(),
                                        &RestoreRecorder::callback, 0),
              0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    ASSERT_TRUE(daemon.waitForReceived(102));
    EXPECT_TRUE(RestoreRecorder::instance().codes().empty()); // still waiting for the lock
    // Sends the grant by hand. The waiting restore thread goes on, finds no version list and
    // releases the lock with 123.
    ASSERT_TRUE(daemon.sendToLast(5));
    EXPECT_EQ(RestoreRecorder::instance().waitForEnd(), QNBKUP_RESTORE_NO_LIST);
    EXPECT_TRUE(daemon.waitForReceived(123));
}

TEST_F(ConnectionTest, RestoreTakesTheLockAgainAfterAReconnection)
{
    connect();
    daemon.autoReply(102, 5);
    BackupFixture backup(volumes + "/Backup");
    const std::string target = root + "/target";
    std::latch release(1);
    startHeldRestore(backup, target, release);
    // The daemon frees the lock with the connection; the library asks for it again.
    daemon.closeLast();
    ASSERT_TRUE(daemon.waitForConnections(2));
    ASSERT_TRUE(Events::get().waitFor(135, 2));
    // The restore is still held in its callback here, so the lock is being asked for again on
    // behalf of a restore that is running.
    settle();
    release.count_down();
    EXPECT_EQ(RestoreRecorder::instance().waitForEnd(), QNBKUP_RESTORE_DONE);
    ASSERT_TRUE(daemon.waitForReceived(123));
    auto ids = daemon.received();
    // One request at the start and one after the reconnection.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 102), 2);
    EXPECT_EQ(readFile(target + "/a"), "a");
}

TEST_F(ConnectionTest, ALockGrantedAfterTheRestoreEndedIsHandedBack)
{
    connect();
    daemon.autoReply(102, 5);
    BackupFixture backup(volumes + "/Backup");
    const std::string target = root + "/target";
    std::latch release(1);
    startHeldRestore(backup, target, release);
    // The lock is asked for again after a reconnection, but the grant comes only after the end.
    daemon.noReply(102);
    daemon.closeLast();
    ASSERT_TRUE(daemon.waitForConnections(2));
    settle();
    release.count_down();
    EXPECT_EQ(RestoreRecorder::instance().waitForEnd(), QNBKUP_RESTORE_DONE);
    auto ids = daemon.received();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 102), 2);
    // The first lock went with the closed connection and the second was never granted, so the end
    // of the restore sends no release.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 123), 0);
    // The grant now arrives with no restore to use it. The library must answer with 123, or the
    // daemon would go on holding the lock for nobody.
    ASSERT_TRUE(daemon.sendToLast(5));
    EXPECT_TRUE(daemon.waitForReceived(123));
}

TEST_F(ConnectionTest, VersionBrowserGetsThePathAsItsOnlyArgument)
{
    const std::string stub = tempRoot.path().toStdString() + "/Timeline";
    const std::string out = tempRoot.path().toStdString() + "/argv.txt";
    // The stub records its argument count and first argument. It writes to a temporary name and
    // renames it, so the output file never appears half written to the polling test.
    writeFile(stub, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$ARGV_OUT.tmp\"\n"
                    "mv \"$ARGV_OUT.tmp\" \"$ARGV_OUT\"\n");
    ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);
    tempRoot.setEnv("OMBREL_VERSION_BROWSER", QString::fromStdString(stub));
    tempRoot.setEnv("ARGV_OUT", QString::fromStdString(out));
    // Quotes, spaces, $( ) and a semicolon would be split or altered if the path went through a
    // shell; it has to arrive unchanged as one argument.
    const std::string path = volumes + "/Data/it's a \"quoted\" $(name); x";
    ASSERT_EQ(QNBkup_InvokeWq(path.c_str()), 0);
    // The call returns without waiting for the program, so the test polls for its output. If none
    // appears in ten seconds, the comparison below fails.
    waitUntil([&] { return exists(out); }, 10000);
    EXPECT_EQ(readFile(out), "1\n" + path + "\n");
    EXPECT_EQ(QNBkup_InvokeWq(nullptr), -1);
}

} // namespace
