// The backup library binding: record conversions, event routing, the default schedule, loading
// rules, and settings carried through the real library.
#include "OSAL.h" // first: the catalogue's records, shared with the library header
// Has to stand between OSAL.h, which supplies the records, and the headers below, which must see
// the define.
#define QNBKUP_RECORDS_DEFINED 1
#include "QNBkupController.h"

#include "FakeBkup.h"
#include "MainThread.h"
#include "TempRoot.h"
#include "TimeZoneScope.h"

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QThread>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>


namespace {

// The record stores the day first, the helper takes the year first: date(2008, 7, 15) gives {15,
// 7, 2008, 0}. The weekday is 0 unless a test sets it.
sDateofBackup date(int y, int m, int d, int wd = 0) { return {d, m, y, wd}; }
sTimeofBackup hm(int h, int m) { return {h, m, 0, 0}; }

// Dates as the user's locale writes them; the other tests compare with the locale's text.
TEST(BindingConversionTest, DateTextIsTheLocales)
{
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(QNBkupController::dateToString(date(2008, 7, 15), hm(9, 5)), "15.07.08 09:05");
    EXPECT_EQ(QNBkupController::dateToString(date(2037, 12, 31), hm(23, 59)), "31.12.37 23:59");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    EXPECT_EQ(QNBkupController::dateToString(date(2008, 7, 15), hm(9, 5)), "15/07/2008 09:05");
    // A locale whose short form has seconds: the tab's times are to the minute.
    QLocale::setDefault(QLocale::c());
    // The time is 09:05, so ":00" could only come from the seconds of the locale's own format.
    EXPECT_FALSE(QNBkupController::dateToString(date(2008, 7, 15), hm(9, 5)).contains(":00"))
        << QNBkupController::dateToString(date(2008, 7, 15), hm(9, 5)).toStdString();
    EXPECT_TRUE(QNBkupController::dateToString(date(2008, 7, 15), hm(9, 5)).contains("09:05"));
    // The default locale is shared by the whole process, so it is put back for the tests that
    // follow.
    QLocale::setDefault(QLocale::system());
    // No date at all: no text.
    EXPECT_EQ(QNBkupController::dateToString(date(2008, 13, 1), hm(9, 5)), "");
}

// Builds the expected text with the same minuteText() formatting, so the tests using it hold in
// whatever locale they run.
QString july15(int hour = 9, int minute = 5)
{
    return QNBkupController::minuteText(QDateTime(QDate(2008, 7, 15), QTime(hour, minute)));
}

TEST(BindingConversionTest, VersionRecordBecomesDetailsDictionary)
{
    sGetVerDetails v;
    // The record is plain C data, so zeroing it also leaves the disk list pointer null. That gives
    // an empty "Detail Disks Info" list, with the key still present.
    std::memset(&v, 0, sizeof v);
    std::strcpy(v.aVersionName, "Backup-1");
    v.stDate = date(2008, 7, 15);
    v.stTime = hm(9, 5);
    char url[] = "smb://nas/share/Backup-1";
    v.pcURL = url;
    v.iCompleted = 1;
    std::strcpy(v.aComputerName, "Joe's Mac");

    QVariantMap d = QNBkupController::verDetailsToDictionary(v);
    EXPECT_EQ(d["Detail VerName"], "Backup-1");
    EXPECT_EQ(d["Detail LBkup Date"], july15());
    EXPECT_EQ(d["Detail Bkup Path"], "smb://nas/share/Backup-1");
    EXPECT_EQ(d["Detail Bkup Status"], 1);
    EXPECT_EQ(d["Detail PCName"], "Joe's Mac");
    ASSERT_TRUE(d.contains("Detail Disks Info"));
    EXPECT_TRUE(d["Detail Disks Info"].toList().isEmpty());

    // The disks form a linked list, so the second is made first for the other to point at. The
    // result must follow the links, C before D. The size of 5000000000 is above 4294967296 and
    // would be cut off in 32 bits.
    stDiskInfo second{'D', "Data", 5000000000LL, nullptr};
    stDiskInfo first{'C', "Macintosh HD", 42, &second};
    v.pDiskInfo = &first;
    const QVariantList disks = QNBkupController::verDetailsToDictionary(v)["Detail Disks Info"].toList();
    ASSERT_EQ(disks.size(), 2);
    EXPECT_EQ(disks[0].toMap()["Detail Disk Letter"], "C");
    EXPECT_EQ(disks[0].toMap()["Detail Disk Label"], "Macintosh HD");
    EXPECT_EQ(disks[1].toMap()["Detail Disk Size"].toLongLong(), 5000000000LL);
}

TEST(BindingConversionTest, ScheduleHasEndDateOnlyWhenSet)
{
    SchedSettings s;
    std::memset(&s, 0, sizeof s);
    s.stStartDate = date(2008, 7, 15);
    s.stStartTime = hm(9, 5);
    s.iType = 2;
    // An end date with -1 in its fields means that none is set. Comparing the whole map shows that
    // the "End date" key is then missing, not empty.
    s.stEndDate = {-1, -1, -1, -1};
    QVariantMap d = QNBkupController::schedToDictionary(s);
    EXPECT_EQ(d, (QVariantMap{{"Start time", july15()}, {"Type", 2}}));

    s.stEndDate = {31, 12, 2037, 4};
    d = QNBkupController::schedToDictionary(s);
    // The number in parentheses is the record's weekday field, 4 here, passed on as it is.
    EXPECT_EQ(d["End date"], "2037/12/31(4)");
}

TEST(BindingConversionTest, StatusBeforeAnyBackupGivesNothing)
{
    LastBkupStatus st;
    std::memset(&st, 0, sizeof st);
    // 1 January 1900 stands for "no backup yet". With status 0 as well there is nothing to tell,
    // so the dictionary is empty instead of showing that date.
    st.stLastBkupDate = date(1900, 1, 1);
    EXPECT_TRUE(QNBkupController::statusToDictionary(st).isEmpty());
    // A run that failed before any backup was made still says how it ended.
    st.iStatus = 2;
    // Only the error is given: the placeholder date must not turn up as "Last Backup".
    EXPECT_EQ(QNBkupController::statusToDictionary(st), (QVariantMap{{"Last Backup Error", 2}}));

    st.stLastBkupDate = date(2008, 7, 15);
    st.stLastBkupTime = hm(9, 5);
    st.stLastSchedDate = date(2008, 7, 15);
    st.stLastSchedTime = hm(10, 0);
    st.iStatus = 122;
    const QVariantMap d = QNBkupController::statusToDictionary(st);
    EXPECT_EQ(d["Last Backup"], july15());
    EXPECT_EQ(d["Last Sched Backup"], july15(10, 0));
    EXPECT_EQ(d["Last Backup path"], "");
    EXPECT_EQ(d["Last Backup Error"], 122);
}

TEST(BindingConversionTest, OptionsDictionaryBothWays)
{
    struct Case
    {
        const char* name;
        QVariantMap dict;
        bool accepted;
        // Tells apart two cases that both hold no paths. A missing key leaves the exclusion list
        // pointer null, while an empty list gives a valid pointer to a list with nothing but its
        // end mark.
        bool nullList;
        int listSize;
    };
    const QString longPath = "/" + QString(1023, 'a');          // 1024 bytes: fits
    // The limit counts UTF-8 bytes, not characters. This path also has 1024 characters, but é
    // takes two bytes, which makes 1 + 2 * 1023 = 2047.
    const QString tooLong = "/" + QString(1023, QChar(0x00e9)); // 2047 bytes
    const Case cases[] = {
        {"no paths key", {{"App files", 1}}, true, true, 0},
        {"empty paths", {{"Spec folder paths", QStringList()}}, true, false, 0},
        {"two paths", {{"Spec folder paths", QStringList{"/a", "/b"}}}, true, false, 2},
        {"1024 bytes", {{"Spec folder paths", QStringList{longPath}}}, true, false, 1},
        {"over 1024 bytes", {{"Spec folder paths", QStringList{"/a", tooLong}}}, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sUserBackupOptions o;
        // The options record holds bare pointers. The path bytes live in storage and the pointer
        // array in list, so both have to outlive any use of the record.
        std::vector<QByteArray> storage;
        std::vector<char*> list;
        ASSERT_EQ(QNBkupController::dictionaryToOptions(c.dict, o, storage, list), c.accepted);
        // After a refusal the record is not looked at. One path that is too long is enough to
        // refuse the whole dictionary, even next to a good one such as "/a".
        if (!c.accepted)
            continue;
        EXPECT_EQ(o.ppExclusionList == nullptr, c.nullList);
        int n = 0;
        // The list carries no length. It ends at a null pointer, as the library expects, so
        // counting up to it also checks that the end mark is there.
        for (char** p = o.ppExclusionList; p && *p; ++p)
            ++n;
        EXPECT_EQ(n, c.listSize);
    }

    QVariantMap in{{"App files", 1},  {"Sys files", 0},   {"Log files", 1},
                   {"Cache files", 1}, {"Swap files", 0},  {"Recycle bin", 1},
                   {"Discoard old backup", 1}, {"Spec folder", 1},
                   {"Spec folder paths", QStringList{"/Users/joe/Movies", "/Users/joe/Caché"}}};
    sUserBackupOptions o;
    std::vector<QByteArray> storage;
    std::vector<char*> list;
    ASSERT_TRUE(QNBkupController::dictionaryToOptions(in, o, storage, list));
    EXPECT_EQ(o.iDiscardOldVersions, 1);
    EXPECT_EQ(o.iExcludeSystemFiles, 0);
    EXPECT_EQ(o.iUseExclusionList, 1);
    // Going there and back must give the same map, including the odd spelling of "Discoard old
    // backup" and the é in the second path.
    EXPECT_EQ(QNBkupController::optionsToDictionary(o), in);

    o.ppExclusionList = nullptr;
    EXPECT_EQ(QNBkupController::optionsToDictionary(o)["Spec folder paths"].toStringList(),
              QStringList());
}

TEST(BindingConversionTest, DefaultScheduleStartsAnHourOnAcrossMidnight)
{
    // Local times are converted below, so the zone is fixed to keep the result independent of the
    // machine.
    TimeZoneScope tz("Europe/Berlin");
    // 23:30 on Saturday 31 December 2022: the start falls on Sunday 1 January 2023, 00:30.
    const SchedSettings s = QNBkupController::defaultSchedule(localTime(2022, 12, 31, 23, 30, 15));
    EXPECT_EQ(s.stStartDate.iYear, 2023);
    EXPECT_EQ(s.stStartDate.iMonth, 1);
    EXPECT_EQ(s.stStartDate.iDay, 1);
    EXPECT_EQ(s.stStartDate.iWeekDay, 0);
    EXPECT_EQ(s.stStartTime.iHour, 0);
    EXPECT_EQ(s.stStartTime.iMinute, 30);
    EXPECT_EQ(s.stStartTime.iSecond, 15);
    EXPECT_EQ(s.iType, 0);
    // The length is given explicitly because all eight bytes are zero and a plain C string
    // comparison would stop at the first one.
    EXPECT_EQ(std::string(s.aWeekDays, 8), std::string(8, '\0'));
    EXPECT_EQ(s.stEndDate.iDay, 31);
    EXPECT_EQ(s.stEndDate.iMonth, 12);
    EXPECT_EQ(s.stEndDate.iYear, 2037);
    EXPECT_EQ(s.iIntervalFlag, 1);
    EXPECT_EQ(s.iIntervalHours, 1);
}

// ---- routing ----

struct Received
{
    QString method;
    QVariant object;
    bool onMainThread;
};

class BindingRoutingTest : public ::testing::Test
{
protected:
    // The recorder's functions write into this fixture. Without clearing the delegate, an event
    // delivered later would reach an object that is already destroyed.
    void TearDown() override { QNBkupController::setDelegate(nullptr); }

    std::shared_ptr<QNBkupDelegate> recorder()
    {
        auto d = std::make_shared<QNBkupDelegate>();
        // The name is kept as a bare pointer, so rec() must be given string literals, which
        // outlive the delegate.
        auto rec = [this](const char* name) {
            return [this, name](const QVariant& v) {
                received.push_back({name, v, MainThread::isMainThread()});
            };
        };
        // This method takes no argument, so its entry is recorded with an invalid QVariant,
        // matched by {} in the expected list.
        d->backupDiscardOldBackup = [this] {
            received.push_back({"discard", {}, MainThread::isMainThread()});
        };
        d->backupResponse = rec("response");
        d->backupBegan = rec("began");
        d->backupWillFinish = rec("willFinish");
        d->backupDidFinish = rec("didFinish");
        d->backupFailed = rec("failed");
        return d;
    }

    // When this returns, the thread is finished and its events are posted, but not delivered: that
    // needs the main thread's event loop, which runs in MainThread::wait().
    void feedFromThread(const std::vector<std::pair<int, int>>& events)
    {
        std::thread t([&] {
            for (auto [code, value] : events)
                QNBkupController::UiAppCallbackFunc(code, value);
        });
        t.join();
    }

    std::vector<Received> received;
};

TEST_F(BindingRoutingTest, EventsReachTheMainThreadInOrder)
{
    QNBkupController::setDelegate(recorder());
    // Fifteen events go in and thirteen are expected, as 2 and 135 are not routed. Began, response
    // and willFinish pass on the value, such as 42 for {120, 42}. DidFinish and failed pass on the
    // code instead, so {1, 5} arrives as 1.
    feedFromThread({{137, 0}, {120, 42}, {2, 9}, {136, 7}, {122, 0}, {124, 0}, {1, 5},
                    {112, 0}, {0, 0}, {3, 0}, {7, 0}, {104, 0}, {125, 0}, {134, 0}, {135, 0}});
    ASSERT_TRUE(MainThread::wait([&] { return received.size() >= 13; }, 1, 5000));
    const auto failure = [](int code) { return QVariantMap{{"Error", "Error"}, {"Code", code}}; };
    const std::vector<std::pair<QString, QVariant>> expected = {
        {"began", 0},      {"response", 42},  {"willFinish", 7}, {"didFinish", 122},
        {"didFinish", 124}, {"didFinish", 1}, {"discard", {}},   {"failed", failure(0)},
        {"failed", failure(3)}, {"failed", failure(7)}, {"failed", failure(104)}, {"failed", failure(125)},
        // A refused run (a restore holds the lock) ends the tab's wait like a failure.
        {"failed", failure(134)}};
    // The last routed event is here; anything unrouted would have been posted before it.
    MainThread::wait([] { return false; }, 1, 20);
    ASSERT_EQ(received.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(received[i].method, expected[i].first);
        EXPECT_EQ(received[i].object, expected[i].second);
        EXPECT_TRUE(received[i].onMainThread);
    }
}

TEST_F(BindingRoutingTest, NoDelegateOrMissingMethodDropsEvents)
{
    feedFromThread({{137, 0}, {122, 0}, {112, 0}});
    QNBkupController::setDelegate(recorder());
    // Posted while a delegate was set, delivered after it was cleared: dropped.
    feedFromThread({{120, 1}});
    // The event loop has not run since the event was posted, so it is still pending when the
    // delegate goes.
    QNBkupController::setDelegate(nullptr);
    auto partial = std::make_shared<QNBkupDelegate>();
    partial->backupDidFinish = [this](const QVariant& v) {
        received.push_back({"didFinish", v, MainThread::isMainThread()});
    };
    // These are fed while no delegate is set, and must not reach the one set on the next line. Of
    // the second batch only 124 has a method there, so exactly one entry is expected in all.
    feedFromThread({{137, 0}, {112, 0}, {124, 0}});
    QNBkupController::setDelegate(partial);
    feedFromThread({{137, 0}, {112, 0}, {124, 0}});
    ASSERT_TRUE(MainThread::wait([&] { return !received.empty(); }, 1, 5000));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].object, 124);
}

// ---- loading and calling ----

class BindingLibraryTest : public TempRootTest
{
protected:
    // A copy of a library in a folder of its own, with the given modes.
    QString placeLibrary(const char* source, mode_t fileMode, mode_t dirMode)
    {
        const QString dir = tempRoot.path() + "/lib";
        const QString path = dir + "/libZrLocalBackup.so";
        EXPECT_TRUE(QDir().mkpath(dir));
        // QFile::copy() does not overwrite, so the copy left by an earlier case has to be removed
        // first.
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(source, path));
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), fileMode), 0);
        EXPECT_EQ(::chmod(QFile::encodeName(dir).constData(), dirMode), 0);
        return path;
    }
    // The state belongs to the loaded library, so the pointer has to be fetched again after
    // another library is loaded.
    FakeBkupState* fakeState(QNBkupController& c)
    {
        return static_cast<FakeBkupState*>(c.symbol("fakeBkup"));
    }
};

TEST_F(BindingLibraryTest, LoadsOnlyALibraryNobodyElseCanWrite)
{
    tempRoot.setEnv("OMBREL_BACKUP_LIBRARY", tempRoot.path() + "/missing.so");
    EXPECT_EQ(QNBkupController::init(), nullptr);

    struct Case
    {
        mode_t file, dir;
        bool loads;
    };
    // The modes add write permission for the group and for others, first on the file and then on
    // its folder. Each one alone must be enough to refuse the library.
    for (const Case c : {Case{0644, 0755, true}, Case{0664, 0755, false}, Case{0646, 0755, false},
                         Case{0644, 0775, false}, Case{0644, 0757, false}}) {
        SCOPED_TRACE(testing::Message() << std::oct << c.file << " " << c.dir);
        tempRoot.setEnv("OMBREL_BACKUP_LIBRARY", placeLibrary(FAKEBKUP_FULL_PATH, c.file, c.dir));
        auto controller = QNBkupController::init();
        EXPECT_EQ(controller != nullptr, c.loads);
        if (controller) {
            // The answer shows that the library is not merely opened: a call gets through to it.
            EXPECT_EQ(controller->schedulerState(), 5);
        }
        ::chmod(QFile::encodeName(tempRoot.path() + "/lib").constData(), 0755);
    }
    // Every folder above counts: one that others may write lets them rename the library's folder
    // away and put another in its place, unless it is sticky.
    tempRoot.setEnv("OMBREL_BACKUP_LIBRARY", placeLibrary(FAKEBKUP_FULL_PATH, 0644, 0755));
    const QByteArray above = QFile::encodeName(tempRoot.path());
    struct stat was {};
    ASSERT_EQ(::stat(above.constData(), &was), 0);
    // The file field is unused here. Modes 0777 and 0775 are refused, but 01777 is accepted,
    // because in a sticky folder other users cannot rename what they do not own.
    for (const Case c : {Case{0, 0777, false}, Case{0, 0775, false}, Case{0, 01777, true}}) {
        SCOPED_TRACE(testing::Message() << "above: " << std::oct << c.dir);
        ASSERT_EQ(::chmod(above.constData(), c.dir), 0);
        EXPECT_EQ(QNBkupController::init() != nullptr, c.loads);
    }
    // The mask strips the file type bits from st_mode. With the old mode back, the link case below
    // can fail only because of the file's own 0664.
    ASSERT_EQ(::chmod(above.constData(), was.st_mode & 07777), 0);
    // A link to a group-writable file is judged by the file.
    const QString lib = placeLibrary(FAKEBKUP_FULL_PATH, 0664, 0755);
    const QString link = tempRoot.path() + "/link.so";
    ASSERT_TRUE(QFile::link(lib, link));
    tempRoot.setEnv("OMBREL_BACKUP_LIBRARY", link);
    EXPECT_EQ(QNBkupController::init(), nullptr);
}

TEST_F(BindingLibraryTest, LoadsTheFileItJudged)
{
    // The link leads to a trusted copy when judged and to one anybody may write when loaded.
    const QString judged = placeLibrary(FAKEBKUP_FULL_PATH, 0644, 0755);
    const QString open = tempRoot.path() + "/open/libZrLocalBackup.so";
    ASSERT_TRUE(QDir().mkpath(tempRoot.path() + "/open"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(FAKEBKUP_FULL_PATH), open));
    ::chmod(QFile::encodeName(tempRoot.path() + "/open").constData(), 0777);
    const QString link = tempRoot.path() + "/current.so";
    ASSERT_TRUE(QFile::link(judged, link));
    tempRoot.setEnv("OMBREL_BACKUP_LIBRARY", link);
    EXPECT_EQ(QNBkupController::trustedLibraryPath(link), judged);
    // The hook runs after the link was resolved and judged, but before the library is loaded.
    // Swapping the link there shows whether loading follows the link a second time.
    QNBkupController::testSetAfterJudging([&] {
        QFile::remove(link);
        QFile::link(open, link);
    });
    auto controller = QNBkupController::init();
    // The hook is static and refers to this test's local variables, so it must be removed before
    // they go out of scope.
    QNBkupController::testSetAfterJudging(nullptr);
    ASSERT_NE(controller, nullptr);
    Dl_info info{};
    // dladdr() names the file that the symbol was really loaded from. It has to be the path that
    // was judged, not the link or its new target.
    ASSERT_NE(::dladdr(controller->symbol("fakeBkup"), &info), 0);
    EXPECT_EQ(QFile::decodeName(info.dli_fname), judged);
}

TEST_F(BindingLibraryTest, CallsGoToTheLibraryAndMissingSymbolsFail)
{
    tempRoot.setEnv("OMBREL_BACKUP_LIBRARY", QStringLiteral(FAKEBKUP_FULL_PATH));
    auto c = QNBkupController::init();
    ASSERT_NE(c, nullptr);
    FakeBkupState* fake = fakeState(*c);
    ASSERT_NE(fake, nullptr);

    c->setDiscardOldBackups(true);
    EXPECT_EQ(fake->lastMsg, 114);
    c->setDiscardOldBackups(false);
    EXPECT_EQ(fake->lastMsg, 115);

    struct StateCase
    {
        int rc, state, percent, wantState, wantPercent;
    };
    // The percentage counts only in state 4: state 5 with 37 gives 0. State 7 is unknown and
    // becomes -1. When the call itself fails, as with -1 or 133, the state is -1 and the caller's
    // percentage is not touched, so it keeps its 99.
    for (const StateCase s : {StateCase{0, 4, 37, 4, 37}, StateCase{0, 5, 37, 5, 0},
                              StateCase{0, 6, 0, 6, 0}, StateCase{0, 7, 0, -1, 0},
                              StateCase{0, -1, 0, -1, 0}, StateCase{-1, 5, 0, -1, 99},
                              StateCase{133, 5, 0, -1, 99}}) {
        fake->responseRc = s.rc;
        fake->responseState = s.state;
        fake->responsePercent = s.percent;
        int percent = 99;
        EXPECT_EQ(c->getSchResponse(&percent), s.wantState);
        EXPECT_EQ(percent, s.wantPercent);
    }
    EXPECT_EQ(c->getSchResponse(nullptr), -1);

    fake->nextTime = -1;
    // Even when the library has no next time to give, whatever it handed out must go back through
    // its own free function, exactly once.
    const int freesBefore = fake->freeCalls;
    EXPECT_TRUE(c->getNextBackup().isEmpty());
    EXPECT_EQ(fake->freeCalls, freesBefore + 1);
    {
        TimeZoneScope tz("UTC");
        fake->nextTime = localTime(2008, 7, 15, 9, 5);
        EXPECT_EQ(c->getNextBackup(), july15());
    }
    // Functions the stand-in lacks: the failure result.
    EXPECT_FALSE(c->startBackup());
    EXPECT_FALSE(c->isBackupEnabled());
    EXPECT_TRUE(c->getBackupStatus().isEmpty());
    EXPECT_TRUE(c->getDestinationPath().isNull());
    c.reset();

    tempRoot.setEnv("OMBREL_BACKUP_LIBRARY", QStringLiteral(FAKEBKUP_PARTIAL_PATH));
    c = QNBkupController::init();
    ASSERT_NE(c, nullptr);
    fake = fakeState(*c);
    // The counter is read before the call, so that any use of the schedule function by
    // getNextBackup() would show.
    const int schedCalls = fake->schedCalls;
    // Without the next-time function nothing else is called either.
    EXPECT_TRUE(c->getNextBackup().isEmpty());
    EXPECT_EQ(fake->schedCalls, schedCalls);
}

// Binding to port 0 lets the system pick a free port, and getsockname() tells which. The socket is
// closed again, so nothing listens there when the caller uses the number.
int unusedPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST_F(BindingLibraryTest, SettingsRoundTripThroughTheRealLibrary)
{
    tempRoot.setEnv("OMBREL_BACKUP_LIBRARY", QStringLiteral(ZRLOCALBACKUP_PATH));
    // With nobody listening on this port no running daemon can take part in the test, which is why
    // getSchResponse() gives -1 at the end.
    tempRoot.setEnv("OMBREL_BACKUP_PORT", QString::number(unusedPort()));
    // The catalogue as the daemon leaves it at its first start.
    ASSERT_EQ(OS_InitXMLPath(), 0);
    ASSERT_EQ(OS_InitDB(), 0);
    auto c = QNBkupController::init();
    ASSERT_NE(c, nullptr);

    // A destination that was never set is a null string, which callers can tell from an empty one.
    EXPECT_TRUE(c->getDestinationPath().isNull());
    c->setDestinationPath("smb://nas/share");
    EXPECT_EQ(c->getDestinationPath(), "smb://nas/share");

    c->setBackupEnabled(true);
    EXPECT_TRUE(c->isBackupEnabled());
    c->setBackupEnabled(false);
    EXPECT_FALSE(c->isBackupEnabled());

    const QVariantMap options{{"App files", 1},  {"Sys files", 1},  {"Log files", 0},
                              {"Cache files", 1}, {"Swap files", 1}, {"Recycle bin", 0},
                              {"Discoard old backup", 1}, {"Spec folder", 1},
                              {"Spec folder paths", QStringList{"/home/joe/Movies"}}};
    ASSERT_TRUE(c->setBackupOptions(options));
    EXPECT_EQ(c->getBackupOptions(), options);
    // An over-long exclusion is refused and nothing is stored.
    QVariantMap tooLong = options;
    // 1101 bytes exceed the 1024 allowed. "Log files" is changed as well, so that storing only the
    // valid part of the map would show in the comparison.
    tooLong["Spec folder paths"] = QStringList{"/" + QString(1100, 'x')};
    tooLong["Log files"] = 1;
    EXPECT_FALSE(c->setBackupOptions(tooLong));
    EXPECT_EQ(c->getBackupOptions(), options);

    const QVariantMap before = c->getPrevSchedSettings();
    // An empty map is an error and leaves the stored schedule alone. Calling without an argument
    // is something else: it stores the default one, of type 0 and ending on 31 December 2037.
    EXPECT_FALSE(c->setScheduleSettings(QVariantMap()));
    EXPECT_EQ(c->getPrevSchedSettings(), before);
    ASSERT_TRUE(c->setScheduleSettings());
    const QVariantMap sched = c->getPrevSchedSettings();
    EXPECT_EQ(sched["Type"], 0);
    EXPECT_TRUE(sched["End date"].toString().startsWith("2037/12/31(")) << qPrintable(sched["End date"].toString());
    c->setBackupEnabled(true);
    EXPECT_FALSE(c->getNextBackup().isEmpty());

    EXPECT_TRUE(c->getBackupStatus().isEmpty());
    EXPECT_EQ(c->getSchResponse(nullptr), -1);
}

} // namespace
