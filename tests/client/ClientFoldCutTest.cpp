// End to end, the real daemon and zrbackup: a merge or a discard cut at any step loses nothing.
// The daemon is killed (SIGKILL, injected by strace at the K-th rename of a fold) inside the
// start-up merge of a past day's versions and inside a discard, for several K; the next daemon
// finishes the cut fold, a new run completes, and every listed version restores to the source as
// it was when that version was made (bytes, sizes, modes and times). A SIGTERM during a long
// day's merge stops between two folds, and the next merge finishes the day. A set that a cut fold
// damaged before folds left their note is put right and says so.
#include "ClientEndToEnd.h"
#include "WaitUntil.h"

#include <QRegularExpression>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <sys/wait.h>

namespace {

// One item of a tree as a restore must give it back.
struct Item {
    char kind;   // 'f' file, 'd' folder, 'l' link
    QByteArray content;
    qint64 size;
    unsigned mode;
    qint64 mtime;
    bool operator==(const Item& o) const
    {
        return kind == o.kind && content == o.content && size == o.size && mode == o.mode
            && mtime == o.mtime;
    }
};
using FullTree = std::map<std::string, Item>;

std::ostream& operator<<(std::ostream& out, const Item& i)
{
    return out << i.kind << " " << i.size << " bytes, mode " << std::oct << i.mode << std::dec
               << ", time " << i.mtime;
}

// The files and links below dir (folders' times change as a restore fills them; the files say
// what was kept).
void collect(const std::string& dir, const std::string& rel, FullTree& out)
{
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        const std::string key = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        if (S_ISDIR(st.st_mode)) {
            collect(path, key, out);
            continue;
        }
        Item item{'f', {}, qint64(st.st_size), unsigned(st.st_mode & 07777), qint64(st.st_mtime)};
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
            item = {'l', QByteArray(target, int(n > 0 ? n : 0)), 0, 0, 0};
        } else {
            item.content = readTestFile(QString::fromStdString(path));
        }
        out[key] = item;
    }
    ::closedir(d);
}

FullTree fullTreeOf(const QString& dir)
{
    FullTree tree;
    collect(dir.toStdString(), std::string(), tree);
    return tree;
}

void freeList(sGetVerDetails* list, int n)
{
    for (int i = 0; list && i < n; ++i) {
        OS_FreeMemory(list[i].pOptions);
        for (stDiskInfo* d = list[i].pDiskInfo; d;) {
            stDiskInfo* next = d->pNext;
            OS_FreeMemory(d);
            d = next;
        }
    }
    OS_FreeMemory(list);
}

bool straceWorks()
{
    TestProcess p;
    return p.start("/usr/bin/strace", {"-f", "-qq", "-o", "/dev/null", "/bin/true"})
        && p.waitForExit(20000) == 0;
}

// The pid of the first child of pid (the program strace runs); 0 when there is none yet.
qint64 childOf(qint64 pid)
{
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (!children.open(QIODevice::ReadOnly))
        return 0;
    return children.readAll().trimmed().split(' ').value(0).toLongLong();
}

class ClientFoldCutTest : public ClientEndToEndTest
{
protected:
    void SetUp() override
    {
        ClientEndToEndTest::SetUp();
        if (!straceWorks())
            GTEST_SKIP() << "strace cannot trace here (ptrace is not allowed)";
    }
    void TearDown() override
    {
        daemon.stop(20000);
        EXPECT_FALSE(daemon.output().contains("Sanitizer")) << daemon.output().constData();
    }
    void startDaemon(const QStringList& straceArgs = {})
    {
        if (straceArgs.isEmpty()) {
            ASSERT_TRUE(daemon.start(QStringLiteral(BACKUPD_PATH)));
        } else {
            QStringList args{"-f", "-qq", "-o", "/dev/null"};
            daemon.expectSignal(SIGKILL);   // strace ends as the daemon it kills
            ASSERT_TRUE(daemon.start("/usr/bin/strace", args + straceArgs
                                                            + QStringList{BACKUPD_PATH}));
        }
    }
    void waitUntilServing()
    {
        ASSERT_TRUE(daemon.waitUntil([&] { return loopbackTcpAccepts(port); }, 20000))
            << daemon.output().constData();
    }
    void setDestination()
    {
        char url[OS_PATH_SIZE];
        ASSERT_EQ(OS_GetURLFromPath(qPrintable(dest), url), 0);
        ASSERT_EQ(zrbackup({"setdest", QString::fromUtf8(url)}), 0) << output.toStdString();
    }
    int status() const
    {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("status (\\d+):")).match(output);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    }
    static void nextSecond()
    {
        const time_t t = time(nullptr);
        while (time(nullptr) == t)
            usleep(20000);
    }
    // Waits until the daemon says it is idle (a merge that has folded may still be copying the
    // catalogue).
    void waitIdle()
    {
        ASSERT_TRUE(waitUntil(
            [&] { return zrbackup({"state"}) == 0 && output.startsWith("state 5 "); }, 60000))
            << output.toStdString() << daemon.output().constData();
    }
    std::string setFolder() const { return dest.toStdString() + "/Local Backup/" + kMac; }
    std::string journal() const { return setFolder() + "/.FoldJournal.mac"; }

    // Backs up; the version made and the source as it was are remembered.
    void backUp(const QStringList& more = {})
    {
        const size_t had = listed().size();
        nextSecond();
        ASSERT_EQ(zrbackup(QStringList{"backup"} + more), 0) << output.toStdString();
        ASSERT_EQ(status(), 1) << output.toStdString();
        // The list and its count are two files: read them once both name the new version.
        std::vector<std::string> urls;
        ASSERT_TRUE(waitUntil([&] { return (urls = listed()).size() == had + 1; }, 20000));
        lastMade = urls.back();
        made[lastMade] = fullTreeOf(source);
    }
    // A run changes `count` files of the source and adds one, all with times of their own.
    void change(int run, int count)
    {
        for (int k = 0; k < count; ++k) {
            const int f = (run * 3 + k) % kFiles;
            write(QStringLiteral("docs/%1/f%2.txt").arg(f % 4).arg(f),
                  QByteArray(200 + run * 10 + k, char('a' + run % 26)),
                  1500000000 + run * 1000 + k);
        }
        write(QStringLiteral("new/n%1.txt").arg(run), QByteArray(50 + run, 'n'),
              1500000000 + run * 1000 + 999);
    }
    void initialSource()
    {
        for (int f = 0; f < kFiles; ++f)
            write(QStringLiteral("docs/%1/f%2.txt").arg(f % 4).arg(f), QByteArray(100 + f, 'x'),
                  1500000000 + f);
        ASSERT_TRUE(QFile::link("docs/0/f0.txt", source + "/link"));
    }

    std::vector<std::string> listed()
    {
        std::vector<std::string> out;
        sGetVerDetails* list = nullptr;
        int n = 0;
        if (OS_GetVersionList(nullptr, 0, &list, &n) == 0)
            for (int i = 0; i < n; ++i)
                out.emplace_back(list[i].pcURL ? list[i].pcURL : "");
        freeList(list, n);
        return out;
    }
    // The source a version was made from; a failure naming it when the test made no such version.
    FullTree madeFrom(const std::string& url)
    {
        auto it = made.find(url);
        if (it == made.end()) {
            std::string known;
            for (const auto& [u, tree] : made)
                known += "\n  " + u;
            ADD_FAILURE() << "no version " << url << " was made; made:" << known;
            return {};
        }
        return it->second;
    }
    std::vector<std::string> listedNames()
    {
        std::vector<std::string> out;
        sGetVerDetails* list = nullptr;
        int n = 0;
        if (OS_GetVersionList(nullptr, 0, &list, &n) == 0)
            for (int i = 0; i < n; ++i)
                out.emplace_back(list[i].aVersionName);
        freeList(list, n);
        return out;
    }

    // Moves the dates of versions 1 to last back by days, so that the start-up merge finds a
    // past day; the next daemon merges at start.
    void ageVersions(int days, int last)
    {
        sGetVerDetails* list = nullptr;
        int n = 0;
        ASSERT_EQ(OS_GetVersionList(nullptr, 0, &list, &n), 0);
        ASSERT_TRUE(QFile::remove(QString::fromStdString(std::string(aDBXMLFilePath_g)
                                                         + OS_VERSION_LIST_FILE)));
        for (int i = 0; i < n; ++i) {
            if (i > 0 && i <= last) {
                struct tm t {};
                t.tm_mday = list[i].stDate.iDay - days;
                t.tm_mon = list[i].stDate.iMonth - 1;
                t.tm_year = list[i].stDate.iYear - 1900;
                t.tm_hour = list[i].stTime.iHour;
                t.tm_min = list[i].stTime.iMinute;
                t.tm_sec = list[i].stTime.iSecond;
                t.tm_isdst = -1;
                const time_t at = mktime(&t);
                localtime_r(&at, &t);
                list[i].stDate = {t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_wday};
                list[i].stTime = {t.tm_hour, t.tm_min, t.tm_sec, -1};
            }
            ASSERT_EQ(OS_SetVersionList(&list[i]), 0);
        }
        freeList(list, n);
        ASSERT_EQ(OS_SetLastMergeTime(-1), 0);
    }

    // What a version made by the merge of versions first..last restores: the newest copy of
    // every file any of them held.
    FullTree mergedTree(const std::vector<std::string>& folded)
    {
        FullTree tree;
        for (const std::string& url : folded)
            for (const auto& [path, item] : madeFrom(url))
                tree[path] = item;
        return tree;
    }

    // Every listed version restores to what it was made from.
    void expectEveryVersionWhole(const std::map<std::string, FullTree>& want, const char* what)
    {
        const auto urls = listed();
        ASSERT_EQ(urls.size(), want.size()) << what;
        int n = 0;
        for (const std::string& url : urls) {
            auto it = want.find(url);
            ASSERT_NE(it, want.end()) << what << ": unexpected version " << url;
            const QString target = tempRoot.path() + QStringLiteral("/restored-%1").arg(++restores);
            ASSERT_TRUE(QDir().mkpath(target));
            ASSERT_EQ(zrbackup({"restore", QString::fromStdString(url), "Data", target}), 0)
                << what << " " << url << ": " << output.toStdString();
            const FullTree got = fullTreeOf(target);
            for (const auto& [path, item] : it->second) {
                auto g = got.find(path);
                if (g == got.end())
                    ADD_FAILURE() << what << " " << url << ": not restored: " << path;
                else
                    EXPECT_EQ(g->second, item) << what << " " << url << ": " << path;
            }
            for (const auto& [path, item] : got)
                EXPECT_TRUE(it->second.count(path))
                    << what << " " << url << ": restored but not in the source: " << path;
            ++n;
        }
        EXPECT_EQ(n, int(want.size()));
    }

    // Copies of the destination and the catalogue, so that every K starts from the same set.
    void saveState()
    {
        saved = tempRoot.path() + "/saved";
        ASSERT_TRUE(QDir().mkpath(saved));
        ASSERT_EQ(cpA({dest, saved + "/dest"}), 0);
        ASSERT_EQ(cpA({QString::fromUtf8(aDBXMLFilePath_g), saved + "/catalogue"}), 0);
    }
    void loadState()
    {
        ASSERT_TRUE(QDir(dest).removeRecursively());
        ASSERT_TRUE(QDir(QString::fromUtf8(aDBXMLFilePath_g)).removeRecursively());
        ASSERT_EQ(cpA({saved + "/dest", dest}), 0);
        ASSERT_EQ(cpA({saved + "/catalogue", QString::fromUtf8(aDBXMLFilePath_g)}), 0);
    }
    static int cpA(const QStringList& fromTo)
    {
        TestProcess cp;
        if (!cp.start("/bin/cp", QStringList{"-a", "-T"} + fromTo))
            return -1;
        return cp.waitForExit(60000);
    }

    // Stops a daemon started under strace: the stop goes to the daemon itself (strace would
    // only let go of it).
    void stopTraced()
    {
        const qint64 pid = childOf(daemon.pid());
        if (pid > 0)
            ::kill(pid_t(pid), SIGTERM);
        EXPECT_EQ(daemon.waitForExit(60000), 0) << daemon.output().constData();
    }
    // Waits until the daemon started under strace is killed by the injected signal, or its
    // merge has ended untouched and it is idle (it made fewer calls); true when it was killed.
    bool killedByInjection()
    {
        EXPECT_TRUE(daemon.waitUntil(
            [&] {
                if (!daemon.isRunning())
                    return true;
                // The merge's last rename is the daily version's (between the folds and that
                // rename the list holds three versions too).
                const auto names = listedNames();
                return names.size() == 3 && names[1].back() == 'D'
                    && !QFile::exists(QString::fromStdString(journal()))
                    && zrbackup({"state"}) == 0 && output.startsWith("state 5 ");
            },
            60000));
        return !daemon.isRunning();
    }

    // A past day's three versions merged at start by a daemon killed at the K-th call of
    // syscall, for each K; *pKilled receives the largest K that killed it.
    void mergeKilledAt(const char* syscall, const std::vector<int>& ks, int* pKilled);

    static constexpr int kFiles = 24;
    std::map<std::string, FullTree> made;   // URL of a version -> the source it was made from
    std::string lastMade;                    // URL of the version backUp made last
    QString saved;
    int restores = 0;
};

} // namespace

// Three versions of a past day: the start-up merge folds them into one daily version. Killed at
// the K-th rename (moves of both folds, then the daily version's rename) and started again, the
// daemon finishes the cut merge; the next run completes and every version restores whole.
void ClientFoldCutTest::mergeKilledAt(const char* syscall, const std::vector<int>& ks,
                                      int* pKilled)
{
    initialSource();
    startDaemon();
    waitUntilServing();
    setDestination();
    ASSERT_NO_FATAL_FAILURE(backUp());
    for (int run = 1; run <= 4; ++run) {
        change(run, 6);
        ASSERT_NO_FATAL_FAILURE(backUp());
    }
    daemon.stop(20000);
    const auto before = listed();
    ASSERT_EQ(before.size(), 5u);
    ageVersions(3, 3);   // versions 1 to 3 are of a past day, the last one of today
    ASSERT_NO_FATAL_FAILURE(saveState());
    const std::vector<std::string> day(before.begin() + 1, before.begin() + 4);

    // A new run may take a folded version's folder name again: every K starts from the set's
    // own sources.
    const std::map<std::string, FullTree> sources = made;
    for (int k : ks) {
        SCOPED_TRACE(std::string("kill at ") + syscall + " " + std::to_string(k));
        made = sources;
        ASSERT_NO_FATAL_FAILURE(loadState());
        startDaemon({"-e", QStringLiteral("trace=%1").arg(syscall), "-e",
                     QStringLiteral("inject=%1:signal=SIGKILL:when=%2").arg(syscall).arg(k)});
        const bool killed = killedByInjection();
        if (killed) {
            *pKilled = std::max(*pKilled, k);
            // Cut inside a fold or the daily version's rename: the note says which.
            if (std::strcmp(syscall, "renameat2") == 0) {
                EXPECT_TRUE(QFile::exists(QString::fromStdString(journal())));
            }
        } else {
            // K is past the last rename: the merge ended untouched.
            waitIdle();
            stopTraced();
        }
        // The next daemon finishes what was cut, then merges what is left of the day.
        startDaemon();
        waitUntilServing();
        ASSERT_TRUE(daemon.waitUntil([&] { return listedNames().size() == 3; }, 60000))
            << daemon.output().constData();
        waitIdle();
        EXPECT_FALSE(QFile::exists(QString::fromStdString(journal())));
        EXPECT_FALSE(daemon.output().contains("Could not move")) << daemon.output().constData();
        EXPECT_FALSE(daemon.output().contains("failed (")) << daemon.output().constData();
        const std::string daily = listedNames()[1];
        EXPECT_EQ(daily.back(), 'D') << daily << "\n" << daemon.output().constData();

        std::map<std::string, FullTree> want;
        want[before[0]] = madeFrom(before[0]);
        want[listed()[1]] = mergedTree(day);
        want[before[4]] = madeFrom(before[4]);
        change(10 + k, 2);
        ASSERT_NO_FATAL_FAILURE(backUp());
        want[lastMade] = madeFrom(lastMade);
        expectEveryVersionWhole(want, "after the merge");
        // Only the listed versions' folders are left in the set.
        EXPECT_EQ(QDir(QString::fromStdString(setFolder()))
                      .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                      .size(),
                  4);
        daemon.stop(20000);
    }
}

// Three versions of a past day: the start-up merge folds them into one daily version. Killed at
// the K-th rename (moves of both folds, then the daily version's rename) and started again, the
// daemon finishes the cut merge; the next run completes and every version restores whole.
TEST_F(ClientFoldCutTest, MergeKilledAtAnyRenameLosesNothing)
{
    int killed = 0;
    mergeKilledAt("renameat2", {1, 2, 4, 5, 6, 7, 9, 11, 12, 13, 14, 100}, &killed);
    // The cases reached both folds and the rename.
    EXPECT_GE(killed, 13);
}

// The same, killed as a file of the catalogue, a transaction file or the fold's note is put in
// place (every atomic write ends in a rename): from the start-up's own writes to the merge's.
TEST_F(ClientFoldCutTest, MergeKilledAtAnyListWriteLosesNothing)
{
    std::vector<int> ks;
    for (int k = 1; k <= 31; k += 2)
        ks.push_back(k);
    int killed = 0;
    mergeKilledAt("rename", ks, &killed);
    EXPECT_GE(killed, 15);
}

// A full disk answered "discard": the second discard of the run folds the second version into the
// third. Killed at the K-th move of that fold, the next daemon finishes it, and a run and every
// version restore whole.
TEST_F(ClientFoldCutTest, DiscardKilledAtAnyMoveLosesNothing)
{
    initialSource();
    startDaemon();
    waitUntilServing();
    setDestination();
    ASSERT_NO_FATAL_FAILURE(backUp());
    for (int run = 1; run <= 3; ++run) {
        change(run, 6);
        ASSERT_NO_FATAL_FAILURE(backUp());
    }
    daemon.stop(20000);
    const auto before = listed();
    ASSERT_EQ(before.size(), 4u);
    ASSERT_NO_FATAL_FAILURE(saveState());
    const QString flag = tempRoot.path() + "/full-flag";

    const std::map<std::string, FullTree> sources = made;
    for (int k : {1, 2, 3, 4}) {
        SCOPED_TRACE("kill at move " + std::to_string(k));
        made = sources;
        ASSERT_NO_FATAL_FAILURE(loadState());
        // The copy of the new file meets a full disk twice: the first discard finds no failed run
        // to remove, the second folds.
        change(20 + k, 1);
        ASSERT_TRUE(writeTestFile(flag, "2"));
        daemon.setEnv("LD_PRELOAD", FAULT_SHIM);
        daemon.setEnv("ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS")
                                          + " verify_asan_link_order=0");
        daemon.setEnv("OMBREL_SHIM_COPY_MATCH", QStringLiteral("n%1.txt").arg(20 + k));
        daemon.setEnv("OMBREL_SHIM_COPY_FLAG", flag);
        daemon.setEnv("OMBREL_SHIM_COPY_STEP", "open");
        startDaemon({"-e", "trace=renameat2", "-e",
                     QStringLiteral("inject=renameat2:signal=SIGKILL:when=%1").arg(k)});
        waitUntilServing();
        nextSecond();
        TestProcess client;
        setEnv(client);
        ASSERT_TRUE(client.start(QStringLiteral(ZRBACKUP_PATH), {"backup", "--on-full", "discard"}));
        ASSERT_TRUE(daemon.waitUntil([&] { return !daemon.isRunning(); }, 60000))
            << daemon.output().constData();
        client.stop(5000);
        EXPECT_TRUE(QFile::exists(QString::fromStdString(journal())));

        daemon.setEnv("LD_PRELOAD", "");
        startDaemon();
        EXPECT_TRUE(daemon.waitForOutput("was cut off was finished", 20000))
            << daemon.output().constData();
        waitUntilServing();
        EXPECT_FALSE(QFile::exists(QString::fromStdString(journal())));
        // The second version was folded into the third.
        std::map<std::string, FullTree> want;
        want[before[0]] = madeFrom(before[0]);
        want[before[2]] = madeFrom(before[2]);
        want[before[3]] = madeFrom(before[3]);
        ASSERT_NO_FATAL_FAILURE(backUp());
        want[lastMade] = madeFrom(lastMade);
        expectEveryVersionWhole(want, "after the discard");
        daemon.stop(20000);
    }
}

// SIGTERM while a long day's merge folds: the daemon stops between two folds (in time, with no
// fold left cut), and the next merge finishes the day; every version restores whole.
TEST_F(ClientFoldCutTest, SigtermDuringALongMergeStopsBetweenFolds)
{
    initialSource();
    startDaemon();
    waitUntilServing();
    setDestination();
    ASSERT_NO_FATAL_FAILURE(backUp());
    for (int run = 1; run <= 6; ++run) {
        change(run, 8);
        ASSERT_NO_FATAL_FAILURE(backUp());
    }
    daemon.stop(20000);
    const auto before = listed();
    ASSERT_EQ(before.size(), 7u);
    ageVersions(3, 6);
    const std::vector<std::string> day(before.begin() + 1, before.end());

    // Every rename of the merge takes 0.2 s: a fold takes seconds.
    startDaemon({"-e", "trace=renameat2", "-e", "inject=renameat2:delay_enter=200000"});
    ASSERT_TRUE(daemon.waitUntil([&] { return QFile::exists(QString::fromStdString(journal())); },
                                 60000));
    const qint64 backupd = childOf(daemon.pid());
    ASSERT_GT(backupd, 0);
    ::kill(pid_t(backupd), SIGTERM);
    ASSERT_EQ(daemon.waitForExit(60000), 0) << daemon.output().constData();
    EXPECT_TRUE(daemon.output().contains("The daemon stopped")) << daemon.output().constData();
    EXPECT_FALSE(daemon.output().contains("did not reach a safe point"));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(journal())));
    // Stopped inside the day: some of its versions are folded, not all.
    const auto names = listedNames();
    EXPECT_GT(names.size(), 2u);
    EXPECT_LT(names.size(), before.size());
    for (const std::string& n : names)
        EXPECT_NE(n.back(), 'D') << n;

    startDaemon();
    waitUntilServing();
    ASSERT_TRUE(daemon.waitUntil([&] { return listedNames().size() == 2; }, 60000))
        << daemon.output().constData();
    EXPECT_FALSE(daemon.output().contains("cut off")) << daemon.output().constData();
    waitIdle();
    std::map<std::string, FullTree> want;
    want[before[0]] = madeFrom(before[0]);
    want[listed()[1]] = mergedTree(day);
    expectEveryVersionWhole(want, "after the stop and the next merge");
}

// A set damaged by a fold cut before folds left their note (a copy moved into the next version,
// no list saying so): the next daemon puts the copy back where the lists say and logs it, and
// every version restores whole.
TEST_F(ClientFoldCutTest, CopiesACutFoldLeftOutOfPlaceArePutBack)
{
    initialSource();
    startDaemon();
    waitUntilServing();
    setDestination();
    ASSERT_NO_FATAL_FAILURE(backUp());
    for (int run = 1; run <= 2; ++run) {
        change(run, 6);
        ASSERT_NO_FATAL_FAILURE(backUp());
    }
    daemon.stop(20000);
    const auto urls = listed();
    ASSERT_EQ(urls.size(), 3u);
    // What the old fold left: two of the second version's copies in the third's folder.
    char second[OS_PATH_SIZE], third[OS_PATH_SIZE];
    ASSERT_EQ(OS_GetPathFromURL(urls[1].c_str(), second, nullptr), 0);
    ASSERT_EQ(OS_GetPathFromURL(urls[2].c_str(), third, nullptr), 0);
    int moved = 0;
    for (const char* rel : {"Data/docs/3/f3.txt", "Data/docs/0/f4.txt"}) {
        const std::string from = std::string(second) + "/" + rel;
        const std::string to = std::string(third) + "/" + rel;
        if (QFile::exists(QString::fromStdString(from)) && !QFile::exists(QString::fromStdString(to))) {
            ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from;
            ++moved;
        }
    }
    ASSERT_EQ(moved, 2);

    startDaemon();
    waitUntilServing();
    EXPECT_TRUE(daemon.waitForOutput("it was put back", 20000)) << daemon.output().constData();
    std::map<std::string, FullTree> want;
    for (const std::string& url : urls)
        want[url] = madeFrom(url);
    expectEveryVersionWhole(want, "after the repair");
}
