// End-to-end backups: a real daemon backs a generated volume up to a folder destination,
// driven by raw messages, and every version is checked file by file against the source.
#include "DaemonTestUtil.h"
#include "WaitUntil.h"

#include "OSAL.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include <unistd.h>

namespace {

constexpr const char* MAC_TEXT = "00-1B-63-84-45-E6";
constexpr int RUN_MS = 60000;

class DaemonBackupTest : public TempRootTest
{
protected:
    DaemonProcess daemon;

    void TearDown() override { EXPECT_EQ(daemon.stopAndReport(), ""); }
    QString source;       // the volume's folder
    QString dest;
    std::string macFolder;

    void SetUp() override
    {
        source = tempRoot.path() + "/disk";
        dest = tempRoot.path() + "/dest";
        ASSERT_TRUE(QDir().mkpath(source));
        ASSERT_TRUE(QDir().mkpath(dest));
        ASSERT_TRUE(QDir().mkpath(tempRoot.resolve("/Volumes")));
        ASSERT_TRUE(QFile::link(source, tempRoot.resolve("/Volumes/Data")));
        ASSERT_TRUE(prepareCatalogue(true, time(nullptr)));
        char url[OS_PATH_SIZE];
        ASSERT_EQ(OS_GetURLFromPath(qPrintable(dest), url), 0);
        ASSERT_EQ(OS_SetDestinationPath(url), 0);
        macFolder = dest.toStdString() + "/Local Backup/" + MAC_TEXT;
        daemon.setEnv("OMBREL_INTERFACES",
                      "eth0,10.0.0.2,255.255.255.0,10.0.0.255,00:1b:63:84:45:e6");
        daemon.setEnv("OMBREL_BOOT_VOLUME_NAME", "Macintosh HD");
    }

    void write(const QString& rel, const QByteArray& bytes)
    {
        ASSERT_TRUE(writeTestFile(source + "/" + rel, bytes));
    }

    // The source as a restore should give it back: path below the volumes folder -> content.
    RestoreView sourceView()
    {
        RestoreView view;
        std::function<void(const QString&, const QString&)> walk = [&](const QString& dir,
                                                                        const QString& rel) {
            for (const QFileInfo& fi :
                 QDir(dir).entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden
                                           | QDir::NoDotAndDotDot)) {
                const QString r = rel + "/" + fi.fileName();
                if (fi.isDir())
                    walk(fi.filePath(), r);
                else
                    view[("Data" + r).toStdString()] = readTestFile(fi.filePath()).toStdString();
            }
        };
        walk(source, QString());
        return view;
    }

    // Waits until the wall clock has passed the current second, so that what is written before
    // and what a run sees after differ in time.
    static void nextSecond()
    {
        const time_t t = time(nullptr);
        while (time(nullptr) == t)
            usleep(20000);
    }

    // Sends 101 and collects every notice up to the run's 122.
    std::vector<WireMsg> backUp(BkupMsgClient& c)
    {
        EXPECT_TRUE(c.send(101));
        const size_t from = c.seen().size();
        const bool ended = c.waitFor(122, RUN_MS);
        EXPECT_TRUE(ended) << daemon.process().output().constData();
        // The end goes out before the run has copied the catalogue to the destination: wait
        // until the daemon is idle before touching the destination.
        EXPECT_TRUE(waitIdle());
        return std::vector<WireMsg>(c.seen().begin() + static_cast<long>(from), c.seen().end());
    }

    // One file, the daemon, a connection and a first version made through it.
    void startWithOneVersion(BkupMsgClient& c)
    {
        write("a.txt", "a");
        ASSERT_TRUE(daemon.start(tempRoot));
        ASSERT_TRUE(c.connectTo(daemon.port()));
        backUp(c);
        ASSERT_EQ(lastBackupStatus(), 1);
    }

    // The daemon will run with the fault shim loaded (its settings are the test's to give).
    void useFaultShim()
    {
        daemon.setEnv("LD_PRELOAD", FAULT_SHIM);
        QByteArray asan = qgetenv("ASAN_OPTIONS");
        daemon.setEnv("ASAN_OPTIONS", QString::fromUtf8(asan) + " verify_asan_link_order=0");
    }

    // The daemon's first look at the destination (of a run or a merge) waits while the returned
    // file is there.
    QString holdAtTheDestination(const char* name)
    {
        const QString holdFile = tempRoot.path() + "/" + name;
        EXPECT_TRUE(writeTestFile(holdFile, "held"));
        useFaultShim();
        daemon.setEnv("OMBREL_SHIM_HOLD_PATH", dest);
        daemon.setEnv("OMBREL_SHIM_HOLD_FILE", holdFile);
        return holdFile;
    }

    // Waits until no run exists any more, its last step (the catalogue copy) included: the
    // restore lock is granted (5) only then. It is given back (123) before this returns; the
    // state query after it shows the daemon has read the 123.
    bool waitIdle()
    {
        return waitUntil([&] {
            BkupMsgClient q;
            if (!q.connectTo(daemon.port()) || !q.send(102))
                return false;
            const auto granted = q.next(15000);
            if (!granted || granted->id != 5)
                return false;
            if (!q.send(123) || !q.send(103))
                return false;
            const auto state = q.next(5000);
            return state.has_value();
        }, RUN_MS);
    }

    // A daily schedule whose first run is seconds from now; *at receives that time.
    void scheduleDailyIn(int seconds, struct tm* at = nullptr)
    {
        const time_t start = time(nullptr) + seconds;
        struct tm t {};
        localtime_r(&start, &t);
        SchedSettings sched{};
        sched.stStartDate = {t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_wday};
        sched.stStartTime = {t.tm_hour, t.tm_min, t.tm_sec, 0};
        sched.iType = 1;   // daily
        sched.stEndDate = {-1, -1, -1, -1};
        ASSERT_EQ(OS_SetCurrentScheduleSettings(&sched), 0);
        if (at)
            *at = t;
    }

    std::map<std::string, char> marks(const std::string& version)
    {
        std::map<std::string, char> out;
        OSLinkedList* list = nullptr;
        const std::string tx = macFolder + "/" + version + "/" + OS_TRANSACTION_FILE;
        if (OS_GetInfoFromTransactionXml(tx.c_str(), nullptr, &list) == 0 && list)
            for (TransactionEntry* e = list->pFirst; e; e = e->pNext)
                out[e->aMarkAndPath + 1] = e->aMarkAndPath[0];
        OS_FreeMemory(list);
        return out;
    }
};

} // namespace

TEST_F(DaemonBackupTest, FullThenIncrementalBackupRestoreTheSource)
{
    write("notes.txt", "first notes");
    write("Documents/report.doc", QByteArray(3 * 1048576 + 17, 'r'));
    write("Documents/deep/System/kept.txt", "a System folder inside a volume is kept");
    write("Documents/old.txt", "to be deleted");
    // Dot-names are users' data; only the desktop's own items are left out.
    write(".hidden", "kept");
    write(".config/app/settings.ini", "kept too");
    write("Pictures/.cache/x", "never listed");
    write(".Trash-1000/files/gone.txt", "never listed");
    ASSERT_TRUE(QFile::link("notes.txt", source + "/Documents/link-to-notes"));
    nextSecond();
    ASSERT_TRUE(daemon.start(tempRoot));
    BkupMsgClient c;
    ASSERT_TRUE(c.connectTo(daemon.port()));

    const std::vector<WireMsg> first = backUp(c);
    ASSERT_EQ(lastBackupStatus(), 1) << daemon.process().output().constData();
    // 137 on acceptance and again as the walk begins, progress from 0 to 100, 136, the final
    // 120 with the bytes copied, then 122.
    ASSERT_GE(first.size(), 6u);
    EXPECT_EQ(first[0].id, 137);
    EXPECT_EQ(first[1].id, 137);
    EXPECT_EQ(first[2].id, 120);
    EXPECT_EQ(first[2].value, 0);
    int lastPercent = 0;
    size_t i = 3;
    for (; i < first.size() && first[i].id == 120; ++i) {
        EXPECT_GE(first[i].value, lastPercent);
        lastPercent = first[i].value;
    }
    EXPECT_EQ(lastPercent, 100);
    ASSERT_EQ(first.size(), i + 3);
    EXPECT_EQ(first[i].id, 136);
    EXPECT_EQ(first[i + 1].id, 120);
    EXPECT_EQ(first[i + 1].value, 100);
    EXPECT_EQ(first[i + 1].count, first[i + 1].total);
    EXPECT_GT(first[i + 1].total, 3 * 1048576);
    EXPECT_EQ(first[i + 2].id, 122);

    auto names = versionNames();
    ASSERT_EQ(names.size(), 1u);
    RestoreView expected = sourceView();
    expected.erase("Data/Pictures/.cache/x");
    expected.erase("Data/.Trash-1000/files/gone.txt");
    expected.erase("Data/Documents/link-to-notes");
    RestoreView got = restoreVersion(macFolder, names[0]);
    EXPECT_EQ(got["Data/.hidden"], "kept");
    EXPECT_EQ(got["Data/.config/app/settings.ini"], "kept too");
    ASSERT_TRUE(got.count("Data/Documents/link-to-notes"));
    got.erase("Data/Documents/link-to-notes");
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(QFileInfo(QString::fromStdString(macFolder + "/" + names[0]
                                                 + "/Data/Documents/link-to-notes"))
                    .isSymLink());
    // The catalogue travels with the backups; the run is no longer in progress.
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(macFolder + "/" + OS_VERSION_LIST_FILE)));
    sGetVerDetails* discards = nullptr;
    int discardCount = -1;
    ASSERT_EQ(OS_GetDiscardVersionList(nullptr, 0, &discards, &discardCount), 0);
    OS_FreeMemory(discards);
    EXPECT_EQ(discardCount, 0);

    // Changes: one edited, one new, one deleted; the rest untouched.
    nextSecond();
    write("notes.txt", "second notes");
    write("Pictures/new.png", "new picture");
    ASSERT_TRUE(QFile::remove(source + "/Documents/old.txt"));
    nextSecond();
    const std::vector<WireMsg> second = backUp(c);
    ASSERT_EQ(lastBackupStatus(), 1);
    EXPECT_EQ(second.back().id, 122);
    names = versionNames();
    ASSERT_EQ(names.size(), 2u);
    const auto m = marks(names[1]);
    EXPECT_EQ(m.at("Data/notes.txt"), '+');
    EXPECT_EQ(m.at("Data/Pictures/new.png"), '+');
    EXPECT_EQ(m.at("Data/Documents/report.doc"), '-');
    EXPECT_EQ(m.at("Data/Documents/link-to-notes"), '=');
    EXPECT_FALSE(m.count("Data/Documents/old.txt"));
    // Only what changed was copied.
    EXPECT_FALSE(QFileInfo::exists(
        QString::fromStdString(macFolder + "/" + names[1] + "/Data/Documents/report.doc")));
    expected = sourceView();
    expected.erase("Data/Pictures/.cache/x");
    expected.erase("Data/.Trash-1000/files/gone.txt");
    expected.erase("Data/Documents/link-to-notes");
    got = restoreVersion(macFolder, names[1]);
    got.erase("Data/Documents/link-to-notes");
    EXPECT_EQ(got, expected);
    // The first version still restores what it held.
    EXPECT_EQ(restoreVersion(macFolder, names[0]).at("Data/notes.txt"), "first notes");
    EXPECT_EQ(restoreVersion(macFolder, names[0]).at("Data/Documents/old.txt"), "to be deleted");
}

TEST_F(DaemonBackupTest, PausedRunStopsAndAddsNoVersion)
{
    write("a.txt", "a");
    // Slower waits, so that the pause arrives while the run is still starting.
    ASSERT_TRUE(daemon.start(tempRoot, 0.5));
    BkupMsgClient c;
    ASSERT_TRUE(c.connectTo(daemon.port()));
    ASSERT_TRUE(c.send(101));
    ASSERT_TRUE(c.send(105));
    ASSERT_TRUE(c.waitFor(131, RUN_MS));
    ASSERT_TRUE(c.send(105));   // already paused: no second 131
    ASSERT_TRUE(c.send(103));
    WireMsg state{};
    ASSERT_TRUE(c.waitFor(4, RUN_MS, &state));
    size_t pauses = 0;
    for (const WireMsg& m : c.seen())
        pauses += m.id == 131;
    EXPECT_EQ(pauses, 1u);
    ASSERT_TRUE(c.send(104));
    ASSERT_TRUE(c.waitFor(122, RUN_MS));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(lastBackupStatus(), 104);
    EXPECT_TRUE(versionNames().empty());
    // The next run is not held up by the stopped one.
    std::vector<WireMsg> next = backUp(c);
    EXPECT_EQ(lastBackupStatus(), 1);
    EXPECT_EQ(versionNames().size(), 1u);
}

TEST_F(DaemonBackupTest, NothingToBackUpAndNoDestination)
{
    ASSERT_TRUE(daemon.start(tempRoot));
    BkupMsgClient c;
    ASSERT_TRUE(c.connectTo(daemon.port()));
    backUp(c);
    EXPECT_EQ(lastBackupStatus(), 0);
    EXPECT_TRUE(daemon.process().waitForOutput("No file to write in transaction file"));
    EXPECT_TRUE(versionNames().empty());

    // A destination that is gone: result 2, nothing created.
    ASSERT_TRUE(QDir(dest).removeRecursively());
    write("a.txt", "a");
    backUp(c);
    EXPECT_EQ(lastBackupStatus(), 2);
    EXPECT_FALSE(QFileInfo::exists(dest));
}

TEST_F(DaemonBackupTest, ScheduledRunStartsOnTimeAndIsRecorded)
{
    write("a.txt", "a");
    struct tm t {};
    ASSERT_NO_FATAL_FAILURE(scheduleDailyIn(3, &t));
    ASSERT_TRUE(daemon.start(tempRoot));
    BkupMsgClient c;
    ASSERT_TRUE(c.connectTo(daemon.port()));
    // No 101: the timer starts the run and its notices reach the connected client.
    ASSERT_TRUE(c.waitFor(137, 20000));
    ASSERT_TRUE(c.waitFor(122, RUN_MS));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(lastBackupStatus(), 1);
    EXPECT_EQ(versionNames().size(), 1u);
    LastBkupStatus* status = nullptr;
    ASSERT_EQ(OS_GetLastBkupStatus(&status), 0);
    EXPECT_EQ(status->stLastSchedDate.iDay, t.tm_mday);
    EXPECT_EQ(status->stLastSchedDate.iMonth, t.tm_mon + 1);
    OS_FreeMemory(status);
}

TEST_F(DaemonBackupTest, VersionFolderDeletedByHandMakesTheNextRunFull)
{
    write("f.txt", "one");
    write("g.txt", "steady");
    nextSecond();
    ASSERT_TRUE(daemon.start(tempRoot));
    BkupMsgClient c;
    ASSERT_TRUE(c.connectTo(daemon.port()));
    backUp(c);
    nextSecond();
    write("f.txt", "two");   // its only copy goes into the second version
    nextSecond();
    backUp(c);
    nextSecond();
    backUp(c);               // the third holds f.txt as unchanged
    auto names = versionNames();
    ASSERT_EQ(names.size(), 3u);
    ASSERT_EQ(marks(names[2]).at("Data/f.txt"), '-');
    ASSERT_TRUE(QDir(QString::fromStdString(macFolder + "/" + names[1])).removeRecursively());

    nextSecond();
    backUp(c);
    EXPECT_EQ(lastBackupStatus(), 1);
    names = versionNames();
    ASSERT_EQ(names.size(), 3u);   // the deleted one left the list
    const auto m = marks(names[2]);
    EXPECT_EQ(m.at("Data/f.txt"), '+');
    EXPECT_EQ(m.at("Data/g.txt"), '+');
    EXPECT_EQ(restoreVersion(macFolder, names[2]).at("Data/f.txt"), "two");
    // Once whole again, runs are incremental.
    nextSecond();
    backUp(c);
    names = versionNames();
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(marks(names[3]).at("Data/f.txt"), '-');
}

// A notice after every chunk, all of them before the copy's end: 2,000 files of one chunk each,
// so the percentage reaches 1 at the 20th and each later file sends one 120.
TEST_F(DaemonBackupTest, EveryChunkGetsItsNoticeInOrder)
{
    for (int i = 0; i < 2000; ++i)
        write(QString("d%1/f%2").arg(i / 100).arg(i), QByteArray(100, 'x'));
    nextSecond();
    ASSERT_TRUE(daemon.start(tempRoot));
    BkupMsgClient c;
    ASSERT_TRUE(c.connectTo(daemon.port()));
    const std::vector<WireMsg> notices = backUp(c);
    ASSERT_EQ(lastBackupStatus(), 1);
    size_t progress = 0, i = 0;
    while (i < notices.size() && notices[i].id != 120)
        ++i;
    ASSERT_LT(i, notices.size());
    EXPECT_EQ(notices[i].value, 0);   // the walk's end
    int last = 0;
    for (++i; i < notices.size() && notices[i].id == 120; ++i, ++progress) {
        ASSERT_GE(notices[i].value, last);
        last = notices[i].value;
        EXPECT_EQ(notices[i].total, 200000);
        EXPECT_EQ(notices[i].count, 200000 - int64_t(notices[i].value) * 2000);
    }
    EXPECT_EQ(progress, 1981u);
    EXPECT_EQ(last, 100);
    ASSERT_EQ(notices.size(), i + 3);
    EXPECT_EQ(notices[i].id, 136);
    EXPECT_EQ(notices[i + 1].id, 120);
    EXPECT_EQ(notices[i + 2].id, 122);
}

// The newest version's list is read beside the walk: damaged, the run copies every file (and
// the next one is incremental again); readable, only what changed.
TEST_F(DaemonBackupTest, DamagedPreviousListMakesTheRunCopyEverything)
{
    for (int i = 0; i < 1500; ++i)   // more than one of the reader's pauses
        write(QString("many/f%1.txt").arg(i), QByteArray::number(i));
    write("g.txt", "steady");
    nextSecond();
    ASSERT_TRUE(daemon.start(tempRoot));
    BkupMsgClient c;
    ASSERT_TRUE(c.connectTo(daemon.port()));
    backUp(c);
    auto names = versionNames();
    ASSERT_EQ(names.size(), 1u);
    QFile list(QString::fromStdString(macFolder + "/" + names[0] + "/" + OS_TRANSACTION_FILE));
    ASSERT_TRUE(list.open(QIODevice::Append));
    list.write("0*0*2*+x\n");
    list.close();

    nextSecond();
    backUp(c);
    EXPECT_EQ(lastBackupStatus(), 1);
    names = versionNames();
    ASSERT_EQ(names.size(), 2u);
    auto m = marks(names[1]);
    EXPECT_EQ(m.size(), 1501u);
    for (const auto& [path, mark] : m)
        ASSERT_EQ(mark, '+') << path;
    EXPECT_EQ(restoreVersion(macFolder, names[1]).at("Data/many/f1499.txt"), "1499");

    nextSecond();
    write("g.txt", "changed");
    nextSecond();
    backUp(c);
    names = versionNames();
    ASSERT_EQ(names.size(), 3u);
    m = marks(names[2]);
    EXPECT_EQ(m.at("Data/g.txt"), '+');
    EXPECT_EQ(m.at("Data/many/f7.txt"), '-');
    EXPECT_EQ(std::count_if(m.begin(), m.end(), [](const auto& e) { return e.second == '+'; }),
              1);
}

TEST_F(DaemonBackupTest, RunReadsItsDestinationFromTheCatalogueWhenItStarts)
{
    BkupMsgClient c;
    ASSERT_NO_FATAL_FAILURE(startWithOneVersion(c));
    // Changed in the catalogue, with no reload message: the run still goes there.
    const QString other = tempRoot.path() + "/other";
    ASSERT_TRUE(QDir().mkpath(other));
    char url[OS_PATH_SIZE];
    ASSERT_EQ(OS_GetURLFromPath(qPrintable(other), url), 0);
    ASSERT_EQ(OS_SetDestinationPath(url), 0);
    nextSecond();
    backUp(c);
    EXPECT_EQ(lastBackupStatus(), 1);
    EXPECT_EQ(QDir(other + "/Local Backup/" + MAC_TEXT).entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                  .size(),
              1);
    // Backup turned off in the catalogue: a back-up-now does nothing.
    ASSERT_EQ(OS_SetBackupEnabled(0), 0);
    ASSERT_TRUE(c.send(101));
    ASSERT_TRUE(c.send(103));
    ASSERT_TRUE(c.waitFor(5, RUN_MS));
    EXPECT_EQ(versionNames().size(), 2u);
}

TEST_F(DaemonBackupTest, BrokenVersionListRecordStopsNoBackup)
{
    BkupMsgClient c;
    ASSERT_NO_FATAL_FAILURE(startWithOneVersion(c));
    const std::string list = catalogueFolder() + OS_VERSION_LIST_FILE;
    const QString listFile = QString::fromStdString(list);
    ASSERT_TRUE(writeTestFile(listFile, readTestFile(listFile) + "2*v9*broken\n"));
    nextSecond();
    backUp(c);
    EXPECT_EQ(lastBackupStatus(), 1);
    EXPECT_EQ(versionNames().size(), 2u);

    // No list in the catalogue: the destination's copy stands in.
    ASSERT_TRUE(QFile::remove(listFile));
    nextSecond();
    backUp(c);
    EXPECT_EQ(lastBackupStatus(), 1);
    EXPECT_EQ(versionNames().size(), 3u);

    // No list anywhere: the set's folders give the history back (each finished version's
    // transaction file says so).
    ASSERT_TRUE(QFile::remove(listFile));
    ASSERT_TRUE(QFile::remove(QString::fromStdString(macFolder + "/" + OS_VERSION_LIST_FILE)));
    nextSecond();
    backUp(c);
    EXPECT_EQ(lastBackupStatus(), 1);
    EXPECT_EQ(versionNames().size(), 4u);

    // No list that reads anywhere: a failure of its own, never "nothing to back up".
    ASSERT_TRUE(writeTestFile(listFile, "nothing here reads as a record\n"));
    ASSERT_TRUE(QFile::remove(QString::fromStdString(macFolder + "/" + OS_VERSION_LIST_FILE)));
    nextSecond();
    backUp(c);
    EXPECT_EQ(lastBackupStatus(), 132);
}

// A scheduled time that falls while a merge runs is not lost: the run starts and waits for the
// merge (here the start-up merge, held at its first look at the destination).
TEST_F(DaemonBackupTest, ScheduledRunDuringAMergeWaitsForIt)
{
    write("a.txt", "a");
    ASSERT_TRUE(prepareCatalogue(true, -1));   // never merged: a merge at start-up
    char url[OS_PATH_SIZE];
    ASSERT_EQ(OS_GetURLFromPath(qPrintable(dest), url), 0);
    ASSERT_EQ(OS_SetDestinationPath(url), 0);
    ASSERT_NO_FATAL_FAILURE(scheduleDailyIn(2));

    const QString holdFile = holdAtTheDestination("hold-merge");
    ASSERT_TRUE(daemon.start(tempRoot));
    ASSERT_TRUE(daemon.process().waitForOutput("fault-shim: hold", 10000));
    // At its time the run starts, behind the merge, which still holds: the state says a backup
    // runs (4), not a merge (6).
    EXPECT_TRUE(waitUntil([&] {
        BkupMsgClient q;
        if (!q.connectTo(daemon.port()) || !q.send(103))
            return false;
        const auto reply = q.next(1000);
        return reply && reply->id == 4;
    }, 20000)) << daemon.process().output().constData();
    EXPECT_EQ(versionNames().size(), 0u);
    ASSERT_TRUE(QFile::remove(holdFile));
    ASSERT_TRUE(waitIdle()) << daemon.process().output().constData();
    EXPECT_EQ(lastBackupStatus(), 1);
    EXPECT_EQ(versionNames().size(), 1u);
}

// Two clients and a listener: every connection hears the run, the one that asked for it knows
// its own start, a refused request is answered, and nobody is left without the run's end.
TEST_F(DaemonBackupTest, EveryClientHearsTheRunItsStarterToo)
{
    write("a.txt", "a");
    const QString holdFile = holdAtTheDestination("hold-run");
    ASSERT_TRUE(daemon.start(tempRoot));
    BkupMsgClient listener, starter, other;
    ASSERT_TRUE(listener.connectTo(daemon.port()));
    ASSERT_TRUE(starter.connectTo(daemon.port()));
    ASSERT_TRUE(starter.send(101));
    WireMsg started{};
    ASSERT_TRUE(starter.waitFor(137, RUN_MS, &started));
    EXPECT_EQ(started.value, 1);
    ASSERT_TRUE(daemon.process().waitForOutput("fault-shim: hold", 20000));
    // Connected later, and refused: told so on its own connection.
    ASSERT_TRUE(other.connectTo(daemon.port()));
    ASSERT_TRUE(other.send(101));
    ASSERT_TRUE(other.waitFor(-1, RUN_MS)) << daemon.process().output().constData();
    ASSERT_TRUE(QFile::remove(holdFile));
    for (BkupMsgClient* c : {&starter, &listener, &other})
        EXPECT_TRUE(c->waitFor(122, RUN_MS)) << daemon.process().output().constData();
    for (const WireMsg& m : listener.seen()) {
        if (m.id == 137) {
            EXPECT_EQ(m.value, 0);
        }
    }
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(lastBackupStatus(), 1);
}

// The run's end goes out once the set's own lists on the destination hold the new version (a
// stop right after the end never leaves them a version short), and before the unmount: the
// client may act on the share at once. A 101 right after the end waits for the run's last step
// rather than being refused.
TEST_F(DaemonBackupTest, RunEndIsSentOnceTheSetsListIsWritten)
{
    write("a.txt", "a");
    const QString holdFile = tempRoot.path() + "/hold-copy";
    ASSERT_TRUE(writeTestFile(holdFile, "held"));
    useFaultShim();
    daemon.setEnv("OMBREL_SHIM_HOLD_PATH", QString::fromStdString(macFolder + "/"));
    daemon.setEnv("OMBREL_SHIM_HOLD_FILE", holdFile);
    ASSERT_TRUE(daemon.start(tempRoot));
    BkupMsgClient c;
    ASSERT_TRUE(c.connectTo(daemon.port()));
    ASSERT_TRUE(c.send(101));
    ASSERT_TRUE(daemon.process().waitForOutput("fault-shim: hold", RUN_MS))
        << daemon.process().output().constData();
    // Held before the set's list is written: the run is not over for the clients yet.
    EXPECT_FALSE(c.waitFor(122, 1000));
    const QString setList = QString::fromStdString(macFolder + "/" + OS_VERSION_LIST_FILE);
    EXPECT_FALSE(QFileInfo::exists(setList));

    ASSERT_TRUE(QFile::remove(holdFile));
    ASSERT_TRUE(c.waitFor(122, RUN_MS)) << daemon.process().output().constData();
    // At the end the set's own list names the new version.
    const auto names = versionNames();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(readTestFile(setList).indexOf(QByteArray::fromStdString(names[0])), -1);
    EXPECT_EQ(lastBackupStatus(), 1);
    ASSERT_TRUE(c.send(101));              // waits for the last step, then runs
    ASSERT_TRUE(c.waitFor(137, RUN_MS));
    ASSERT_TRUE(c.waitFor(122, RUN_MS)) << daemon.process().output().constData();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(versionNames().size(), 2u);
}

// A path of more than 1,024 bytes is backed up like any other, its folders too.
TEST_F(DaemonBackupTest, EntryLongerThanOneKilobyteIsBackedUp)
{
    write("short.txt", "s");
    QString deep;
    for (int i = 0; i < 5; ++i)
        deep += QString(200, QChar('a' + i)) + "/";
    write(deep + "long.txt", "deep enough");
    ASSERT_TRUE(daemon.start(tempRoot));
    BkupMsgClient c;
    ASSERT_TRUE(c.connectTo(daemon.port()));
    backUp(c);
    EXPECT_EQ(lastBackupStatus(), 1) << daemon.process().output().constData();
    const auto names = versionNames();
    ASSERT_EQ(names.size(), 1u);
    const auto m = marks(names[0]);
    EXPECT_TRUE(m.count("Data/short.txt"));
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(restoreVersion(macFolder, names[0]).at(("Data/" + deep + "long.txt").toStdString()),
              "deep enough");
}

namespace {

class DaemonDiskFullTest : public DaemonBackupTest
{
protected:
    QString flag;

    void SetUp() override
    {
        DaemonBackupTest::SetUp();
        flag = tempRoot.path() + "/full-now";
        useFaultShim();
        daemon.setEnv("OMBREL_SHIM_MKDIR_FLAG", flag);
        daemon.setEnv("OMBREL_SHIM_MKDIR_MATCH", QString(MAC_TEXT) + "/");
        write("a.txt", "a");
    }
    // The next version folder the daemon makes finds the destination full.
    void fillUp() { ASSERT_TRUE(writeTestFile(flag, "1")); }
    static bool asked(const std::vector<WireMsg>& notices)
    {
        for (const WireMsg& m : notices)
            if (m.id == 112)
                return true;
        return false;
    }
};

} // namespace

TEST_F(DaemonDiskFullTest, FullRunWithNothingToDiscardStopsWithoutAsking)
{
    fillUp();
    ASSERT_TRUE(daemon.start(tempRoot));
    BkupMsgClient c;
    ASSERT_TRUE(c.connectTo(daemon.port()));
    EXPECT_FALSE(asked(backUp(c)));
    EXPECT_EQ(lastBackupStatus(), 117);
    EXPECT_TRUE(versionNames().empty());
}

TEST_F(DaemonDiskFullTest, IncrementalRunAsksAndFollowsTheAnswer)
{
    ASSERT_TRUE(daemon.start(tempRoot));
    BkupMsgClient c;
    ASSERT_TRUE(c.connectTo(daemon.port()));
    backUp(c);
    ASSERT_EQ(lastBackupStatus(), 1);

    // 114: old versions may go; the run makes room and completes.
    fillUp();
    nextSecond();
    ASSERT_TRUE(c.send(101));
    ASSERT_TRUE(c.waitFor(112, RUN_MS));
    ASSERT_TRUE(c.send(114));
    ASSERT_TRUE(c.waitFor(122, RUN_MS));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(lastBackupStatus(), 1);
    EXPECT_EQ(versionNames().size(), 2u);

    // 115: keep them; the run stops with "destination full".
    fillUp();
    nextSecond();
    ASSERT_TRUE(c.send(101));
    ASSERT_TRUE(c.waitFor(112, RUN_MS));
    ASSERT_TRUE(c.send(115));
    ASSERT_TRUE(c.waitFor(122, RUN_MS));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(lastBackupStatus(), 117);

    // The asked client goes away unanswered: the question goes to the other open connection,
    // whose answer decides (with none left it would end as "keep").
    fillUp();
    nextSecond();
    BkupMsgClient other;
    ASSERT_TRUE(other.connectTo(daemon.port()));
    ASSERT_TRUE(other.send(103));
    ASSERT_TRUE(other.waitFor(5, 3000));   // taken in: the 101 below makes c the target
    ASSERT_TRUE(c.send(101));
    ASSERT_TRUE(c.waitFor(112, RUN_MS));
    c.close();
    ASSERT_TRUE(other.waitFor(112, RUN_MS));
    ASSERT_TRUE(other.send(115));
    ASSERT_TRUE(other.waitFor(122, RUN_MS));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(lastBackupStatus(), 117);
    EXPECT_EQ(versionNames().size(), 2u);
}

// A stop (SIGTERM) that comes while the disk-full question is open ends it as "keep", and the
// log says the stop, not a person, ended it.
TEST_F(DaemonDiskFullTest, AStopEndingTheQuestionIsLoggedAsTheStop)
{
    ASSERT_TRUE(daemon.start(tempRoot));
    BkupMsgClient c;
    ASSERT_TRUE(c.connectTo(daemon.port()));
    backUp(c);
    ASSERT_EQ(lastBackupStatus(), 1);
    fillUp();
    nextSecond();
    ASSERT_TRUE(c.send(101));
    ASSERT_TRUE(c.waitFor(112, RUN_MS));
    daemon.process().signal(SIGTERM);
    EXPECT_EQ(daemon.process().waitForExit(RUN_MS), 0);
    const QByteArray log = daemon.process().output();
    EXPECT_TRUE(log.contains("the run was stopped before the question was answered"))
        << log.constData();
    EXPECT_FALSE(log.contains("the answer was to keep them")) << log.constData();
    EXPECT_EQ(lastBackupStatus(), 104);
    EXPECT_EQ(versionNames().size(), 1u);
}

namespace {

// One fault of the destination while a file is copied: where it strikes, which error, how many
// times in a row, and what the run must make of it.
struct CopyFault {
    const char* name;
    const char* step;      // "mkdir" (its folder), "open" (its target) or "write" (its first chunk)
    int error;
    int times;
    int result;            // stored result of the run
    int injected;          // failures the daemon meets before it copies the file or gives up
    bool retried;          // one wait, then one more try
};

void PrintTo(const CopyFault& f, std::ostream* out) { *out << f.name; }

constexpr double TIME_SCALE = 0.01;
constexpr int64_t NETWORK_WAIT_MS = 15000;

struct ShimEvent {
    std::string what;
    int error;
    int64_t ms;
};

class DaemonCopyFaultTest : public DaemonBackupTest, public ::testing::WithParamInterface<CopyFault>
{
protected:
    QString flag;

    void SetUp() override
    {
        DaemonBackupTest::SetUp();
        const CopyFault& f = GetParam();
        flag = tempRoot.path() + "/fault-now";
        const bool atFolder = std::strcmp(f.step, "mkdir") == 0;
        useFaultShim();
        daemon.setEnv("OMBREL_SHIM_MKDIR_MATCH", "/Data/net");
        daemon.setEnv("OMBREL_SHIM_COPY_MATCH", "/Data/net/b.txt");
        daemon.setEnv(atFolder ? "OMBREL_SHIM_MKDIR_ERROR" : "OMBREL_SHIM_COPY_ERROR",
                      QString::number(f.error));
        daemon.setEnv(atFolder ? "OMBREL_SHIM_MKDIR_FLAG" : "OMBREL_SHIM_COPY_FLAG", flag);
        daemon.setEnv("OMBREL_SHIM_COPY_STEP", atFolder ? "none" : f.step);
        write("a.txt", "a");
        write("net/b.txt", QByteArray(300000, 'b'));
        // One failure more than the daemon may meet: what is left shows it gave up in time.
        ASSERT_TRUE(writeTestFile(flag, QByteArray::number(f.times)));
    }

    std::vector<ShimEvent> shimEvents()
    {
        std::vector<ShimEvent> events;
        for (const QByteArray& line : daemon.process().output().split('\n')) {
            if (!line.startsWith("fault-shim: "))
                continue;
            const QList<QByteArray> f = line.split(' ');
            if (f.size() >= 5)
                events.push_back({f[1].toStdString(), f[f.size() - 2].toInt(),
                                  f[f.size() - 1].toLongLong()});
        }
        return events;
    }
};

} // namespace

TEST_P(DaemonCopyFaultTest, DestinationFaultWhileCopying)
{
    const CopyFault& f = GetParam();
    ASSERT_TRUE(daemon.start(tempRoot, TIME_SCALE));
    BkupMsgClient c;
    ASSERT_TRUE(c.connectTo(daemon.port()));
    const std::vector<WireMsg> notices = backUp(c);
    // The daemon's stderr is read on its own: wait until the lines of the expected events are in.
    daemon.process().waitUntil([&] {
        const std::vector<ShimEvent> e = shimEvents();
        int failures = 0;
        size_t after = 0;
        for (const ShimEvent& one : e) {
            if (failures > 0)
                ++after;
            failures += one.error != 0;
        }
        return failures >= f.injected && (!f.retried || after >= 1);
    }, 5000);
    const std::string output = daemon.process().output().toStdString();
    ASSERT_EQ(lastBackupStatus(), f.result) << output;

    const std::vector<ShimEvent> events = shimEvents();
    int injected = 0;
    for (const ShimEvent& e : events)
        injected += e.error != 0;
    EXPECT_EQ(injected, f.injected) << output;
    size_t first = 0;
    while (first < events.size() && events[first].error == 0)
        ++first;
    ASSERT_LT(first, events.size()) << output;
    EXPECT_EQ(events[first].error, f.error);
    if (f.retried) {
        // The retry (a second failure, or the target made at last) comes after one whole wait.
        ASSERT_GT(events.size(), first + 1) << output;
        EXPECT_GE(events[first + 1].ms - events[first].ms,
                  std::llround(NETWORK_WAIT_MS * TIME_SCALE))
            << output;
    } else {
        // No retry: the target is never made again.
        EXPECT_EQ(events.size(), first + 1) << output;
    }

    const bool copied = f.result == 1;
    const bool versionAdded = f.result == 1 || f.result == 125;
    const std::vector<std::string> names = versionNames();
    ASSERT_EQ(names.size(), versionAdded ? 1u : 0u);
    sGetVerDetails* discards = nullptr;
    int discardCount = -1;
    ASSERT_EQ(OS_GetDiscardVersionList(nullptr, 0, &discards, &discardCount), 0);
    std::string inProgress = discardCount == 1 && discards[0].pcURL ? discards[0].pcURL : "";
    OS_FreeMemory(discards);

    bool ended = false;   // the copy loop ran to its end (136)
    for (const WireMsg& m : notices)
        ended = ended || m.id == 136;
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().id, 122);

    if (versionAdded) {
        EXPECT_EQ(discardCount, 0);
        EXPECT_TRUE(ended);
        ASSERT_GE(notices.size(), 3u);
        EXPECT_EQ(notices[notices.size() - 2].id, 120);
        EXPECT_EQ(notices[notices.size() - 2].value, 100);
        const std::string version = macFolder + "/" + names[0];
        const auto m = marks(names[0]);
        EXPECT_TRUE(m.count("Data/a.txt"));
        EXPECT_EQ(m.count("Data/net/b.txt"), copied ? 1u : 0u);
        const RestoreView got = restoreVersion(macFolder, names[0]);
        EXPECT_EQ(got.at("Data/a.txt"), "a");
        if (copied) {
            EXPECT_EQ(got.at("Data/net/b.txt"), std::string(300000, 'b'));
        }
        // Nothing partly written stays behind.
        const QStringList left = QDir(QString::fromStdString(version + "/Data/net"))
                                     .entryList(QDir::Files | QDir::Hidden | QDir::System);
        EXPECT_EQ(left, copied ? QStringList{"b.txt"} : QStringList{}) << output;
    } else {
        // The destination is lost: no version, the copy loop never ends as done; the folder
        // and its record in the discard list stay for the cleanup of old versions.
        EXPECT_FALSE(ended);
        ASSERT_EQ(discardCount, 1);
        char path[OS_PATH_SIZE];
        ASSERT_EQ(OS_GetPathFromURL(inProgress.c_str(), path, nullptr), 0);
        EXPECT_TRUE(QFileInfo(QString::fromUtf8(path)).isDir());
        EXPECT_TRUE(daemon.process().waitForOutput("Backup failed"));
    }

    // A later run is not held back by the fault.
    QFile::remove(flag);
    nextSecond();
    write("a.txt", "a2");
    nextSecond();
    backUp(c);
    EXPECT_EQ(lastBackupStatus(), 1) << daemon.process().output().constData();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DaemonCopyFaultTest,
    ::testing::Values(
        CopyFault{"TargetLostOnce", "open", ENXIO, 1, 1, 1, true},
        CopyFault{"TargetLostTwice", "open", ENXIO, 3, 2, 2, true},
        CopyFault{"WriteTimedOutOnce", "write", ETIMEDOUT, 1, 1, 1, true},
        CopyFault{"WriteNotConnectedTwice", "write", ENOTCONN, 3, 2, 2, true},
        CopyFault{"FolderHostDownOnce", "mkdir", EHOSTDOWN, 1, 1, 1, true},
        CopyFault{"FolderHostDownTwice", "mkdir", EHOSTDOWN, 3, 2, 2, true},
        CopyFault{"FileTooLarge", "write", EFBIG, 2, 125, 1, false},
        CopyFault{"FolderRefused", "mkdir", EACCES, 2, 125, 1, false}),
    [](const ::testing::TestParamInfo<CopyFault>& info) { return std::string(info.param.name); });
