// End to end, the real daemon and zrbackup: a failed run never blocks the next, a stop never
// loses the newest version, every file is backed up or named, each destination's versions stand
// on their own, and a failed restore changes nothing. One case each:
//
//   failed runs that did not fit          FailedRunsNeverBlockTheNext         (small tmpfs)
//   discarded versions, still too big     DiscardThatStillDidNotFitSaysSo     (small tmpfs)
//   status file emptied / deleted         StatusFileEmptiedOrDeletedIsRebuilt
//   set folder deleted by hand            SetFolderDeletedByHandIsNamedAndCanStartAfresh
//   version folders no list names         UnlistedVersionFoldersAreAdoptedOrRemoved
//   SIGTERM right after a run, mid-run    SigtermKeepsTheNewestVersion, SigtermStopsARunSafely
//   emptied list, new catalogue           EmptiedListAndNewCatalogueListTheSetAtOnce
//   1,200- and 4,000-byte paths           LongPathsAreBackedUpAndRestored
//   a file rewritten while copied         FileRewrittenWhileCopiedIsCopiedAgainOrNamed
//   files and folders deleted while copied FilesDeletedDuringTheRunAreLeftOutWithoutError
//   a file dated in the future            FutureDatedFileIsNotStoredAgain
//   /run and runtime file systems         RuntimeFileSystemsAreLeftOut,
//                                         RuntimeTmpfsVolumeIsLeftOut              (tmpfs)
//   A -> B -> A, restored from A alone    EachDestinationsVersionsStandOnTheirOwn
//   a small tmpfs restore target          FailedRestoreChangesNothing               (tmpfs)
//   a target not writable, read-only, ...  RestoreTargetFailuresSayWhy        (read-only: tmpfs)
//   a restore killed as it puts items in   KilledRestoreLeavesNoStagingFolder          (strace)
//   files that start with a hole           HoleFirstFilesCrossFileSystemsBothWays       (tmpfs)
//   a user's restore from a local set      UserRestoresFromALocalSetThroughAViewAfterConsent
//                                                                    (root, strace, set-user-ID)
//
// Restores are compared with the source by bytes and metadata (sizes, modes, times, links,
// folders).
#include "ClientEndToEnd.h"
#include "MountInfo.h"
#include "OS_ShareMounter.h"
#include "WaitUntil.h"

#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <array>
#include <functional>

#include <dirent.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

namespace {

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

// One item of a tree as a restore must give it back.
struct Item {
    char kind;            // 'f' file, 'd' folder, 'l' link
    QByteArray content;   // a file's bytes, a link's target
    qint64 size;
    unsigned mode;
    qint64 mtime;
    bool operator==(const Item& o) const
    {
        return kind == o.kind && content == o.content && size == o.size && mode == o.mode &&
               mtime == o.mtime;
    }
};
using FullTree = std::map<std::string, Item>;

std::ostream& operator<<(std::ostream& out, const Item& i)
{
    return out << i.kind << " " << i.size << " bytes, mode " << std::oct << i.mode << std::dec
               << ", time " << i.mtime;
}

// Every item below dir by its relative path, read with *at calls (paths of any length);
// names in skip are left out at the top.
void collect(int dirFd, const std::string& rel, FullTree& out,
             const std::vector<std::string>& skip = {})
{
    const int fd = ::dup(dirFd);
    DIR* dir = ::fdopendir(fd);
    ASSERT_NE(dir, nullptr);
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." ||
            std::find(skip.begin(), skip.end(), name) != skip.end())
            continue;
        const std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        ASSERT_EQ(::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << path;
        Item item{'f', {}, qint64(st.st_size), unsigned(st.st_mode & 07777), qint64(st.st_mtime)};
        if (S_ISDIR(st.st_mode)) {
            item.kind = 'd';
            item.size = 0;
            const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(sub, 0) << path;
            collect(sub, path, out);
            ::close(sub);
        } else if (S_ISLNK(st.st_mode)) {
            item.kind = 'l';
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(dirFd, name.c_str(), target, sizeof target);
            item.content = QByteArray(target, int(n > 0 ? n : 0));
            item.mode = 0;
            item.mtime = 0;
        } else {
            const int f = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(f, 0) << path;
            char buf[65536];
            ssize_t n;
            while ((n = ::read(f, buf, sizeof buf)) > 0)
                item.content.append(buf, int(n));
            ::close(f);
        }
        out[path] = item;
    }
    ::closedir(dir);
}

FullTree fullTreeOf(const QString& dir, const std::vector<std::string>& skip = {})
{
    FullTree tree;
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << dir.toStdString();
    if (fd >= 0) {
        collect(fd, std::string(), tree, skip);
        ::close(fd);
    }
    return tree;
}

// Makes the folders of rel below base one step at a time (a path longer than one system call
// takes) and writes the file at its end; its time is set.
bool writeDeep(const std::string& base, const std::string& rel, const QByteArray& bytes,
               time_t mtime)
{
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t pos = 0;
    while (fd >= 0) {
        const size_t slash = rel.find('/', pos);
        if (slash == std::string::npos)
            break;
        const std::string part = rel.substr(pos, slash - pos);
        ::mkdirat(fd, part.c_str(), 0755);
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        pos = slash + 1;
    }
    if (fd < 0)
        return false;
    const std::string name = rel.substr(pos);
    const int f = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = f >= 0 && ::write(f, bytes.constData(), size_t(bytes.size())) == bytes.size();
    if (f >= 0) {
        const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ok = ::futimens(f, times) == 0 && ok;
        ::close(f);
    }
    ::close(fd);
    return ok;
}

// A folder path of about length bytes in all: components of 200 characters below base.
std::string deepRelative(const std::string& base, size_t length, const std::string& file)
{
    std::string rel;
    char letter = 'a';
    while (base.size() + 1 + rel.size() + 201 + file.size() < length) {
        rel += std::string(200, letter) + "/";
        letter = letter == 'z' ? 'a' : char(letter + 1);
    }
    const size_t left = length - base.size() - 1 - rel.size() - file.size() - 1;
    if (left > 0)
        rel += std::string(left, 'q') + "/";
    return rel + file;
}

// The lines of a log without the long paths that would bury them.
std::string shortLines(const QByteArray& log)
{
    std::string out;
    for (const QByteArray& line : log.split('\n'))
        out += (line.size() < 400 ? line : line.left(200) + " ... " + line.right(150))
                   .toStdString() + "\n";
    return out;
}

class ClientRecoveryTest : public ClientEndToEndTest
{
protected:
    void TearDown() override
    {
        daemon.stop(20000);
        EXPECT_FALSE(daemon.output().contains("Sanitizer")) << shortLines(daemon.output());
        for (const std::string& m : mounts)
            ::umount2(m.c_str(), MNT_DETACH);
        // Trees deeper than one system call reaches are removed from their open folders.
        for (const std::string& deep : deepTrees)
            OS_RemoveDirectory(deep.c_str());
    }
    void startDaemon()
    {
        ASSERT_TRUE(daemon.start(QStringLiteral(BACKUPD_PATH)));
        ASSERT_TRUE(daemon.waitUntil([&] { return loopbackTcpAccepts(port); }, 10000));
    }
    // The daemon ends on SIGTERM by itself, with status 0.
    void stopDaemonBySigterm()
    {
        daemon.signal(SIGTERM);
        ASSERT_EQ(daemon.waitForExit(60000), 0) << daemon.output().constData();
        EXPECT_TRUE(daemon.output().contains("The daemon stopped")) << daemon.output().constData();
    }
    void useFaultShim()
    {
        daemon.setEnv("LD_PRELOAD", FAULT_SHIM);
        daemon.setEnv("ASAN_OPTIONS",
                      qEnvironmentVariable("ASAN_OPTIONS") + " verify_asan_link_order=0");
    }
    void setDestination(const QString& folder)
    {
        char url[OS_PATH_SIZE];
        ASSERT_EQ(OS_GetURLFromPath(qPrintable(folder), url), 0);
        ASSERT_EQ(zrbackup({"setdest", QString::fromUtf8(url)}), 0) << output.toStdString();
    }
    void setDestination() { setDestination(dest); }
    int backUp(const QStringList& more = {}) { return zrbackup(QStringList{"backup"} + more); }
    int status() const
    {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("status (\\d+):")).match(output);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    }
    int restore(const QString& versionURL, const QString& target,
                const QString& otherRoot = QString())
    {
        EXPECT_TRUE(QDir().mkpath(target));
        QStringList args{"restore", versionURL, "Data", target};
        if (!otherRoot.isEmpty())
            args << otherRoot;
        return zrbackup(args);
    }
    std::string setFolder(const QString& destination) const
    {
        return destination.toStdString() + "/Local Backup/" + kMac;
    }
    std::string setFolder() const { return setFolder(dest); }
    // Backs the source up as the daemon does, the control group given to user 65534's group, and
    // opens the test's folders to her: the one version's URL. The set stays root's alone (0700).
    void backUpASetOnlyRootMayRead(const group* controlGroup, QString& url)
    {
        daemon.setEnv("OMBREL_BACKUP_GROUP", QString::fromUtf8(controlGroup->gr_name));
        startDaemon();
        setDestination();
        nextSecond();
        ASSERT_EQ(backUp(), 0) << output.toStdString();
        const auto urls = listed();
        ASSERT_EQ(urls.size(), 1u);
        url = QString::fromStdString(urls[0]);
        struct stat set;
        ASSERT_EQ(::stat(setFolder().c_str(), &set), 0);
        ASSERT_EQ(set.st_mode & 07777, 0700u);
        ASSERT_EQ(set.st_uid, 0u);
        for (const QString& dir : {tempRoot.path(), tempRoot.root()})
            ::chmod(QFile::encodeName(dir).constData(), 0755);
    }
    std::string versionFolder(const QString& url)
    {
        char path[OS_PATH_SIZE];
        EXPECT_EQ(OS_GetPathFromURL(qPrintable(url), path, nullptr), 0);
        return path;
    }
    std::map<std::string, char> marks(const QString& url)
    {
        std::map<std::string, char> out;
        OSLinkedList* list = nullptr;
        const std::string tx = versionFolder(url) + "/" + OS_TRANSACTION_FILE;
        if (OS_GetInfoFromTransactionXml(tx.c_str(), nullptr, &list) == 0 && list)
            for (TransactionEntry* e = list->pFirst; e; e = e->pNext)
                out[e->aMarkAndPath + 1] = e->aMarkAndPath[0];
        OS_FreeMemory(list);
        return out;
    }
    // The folders in a set folder (versions and leftovers), sorted.
    static QStringList foldersIn(const std::string& set)
    {
        QStringList names = QDir(QString::fromStdString(set)).entryList(QDir::Dirs |
                                                                        QDir::NoDotAndDotDot);
        names.sort();
        return names;
    }
    // The URLs a version list names: the catalogue's, or with a folder the copy kept there.
    std::vector<std::string> listed(const std::string& folder = std::string())
    {
        std::vector<std::string> out;
        if (!folder.empty()) {
            EXPECT_EQ(OS_ChangeMainXMLPath((folder + "/").c_str()), 0);
        }
        sGetVerDetails* list = nullptr;
        int n = 0;
        if (OS_GetVersionList(nullptr, 0, &list, &n) == 0)
            for (int i = 0; i < n; ++i)
                out.emplace_back(list[i].pcURL ? list[i].pcURL : "");
        freeList(list, n);
        if (!folder.empty())
            OS_ResetMainXMLPath();
        return out;
    }
    std::string catalogueFile(const char* name) const
    {
        return std::string(aDBXMLFilePath_g) + name;
    }
    // A tmpfs of size MiB at path (root only); false when it cannot be mounted.
    bool mountTmpfs(const QString& path, int mib)
    {
        if (!QDir().mkpath(path))
            return false;
        const std::string options = "size=" + std::to_string(mib) + "m,mode=0755";
        if (::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, options.c_str()) != 0)
            return false;
        mounts.push_back(QFile::encodeName(path).toStdString());
        return true;
    }
    static void nextSecond()
    {
        const time_t t = time(nullptr);
        while (time(nullptr) == t)
            usleep(20000);
    }
    // The restored tree is the source's (the names in ownItems are the target's own, left out).
    void expectSameTree(const QString& restored, const std::vector<std::string>& ownItems = {})
    {
        const FullTree want = fullTreeOf(source);
        const FullTree got = fullTreeOf(restored, ownItems);
        for (const auto& [path, item] : want) {
            auto it = got.find(path);
            if (it == got.end()) {
                ADD_FAILURE() << "not restored: " << path.substr(0, 300);
                continue;
            }
            EXPECT_EQ(it->second, item) << path.substr(0, 300);
        }
        for (const auto& [path, item] : got)
            EXPECT_TRUE(want.count(path)) << "restored but not in the source: "
                                          << path.substr(0, 300);
    }

    // zrbackup started through wrapper (a program and its arguments, which end with "--").
    int zrbackupThrough(const QStringList& wrapper, const QStringList& args,
                        const QMap<QString, QString>& env = {})
    {
        TestProcess p;
        setEnv(p);
        for (auto it = env.begin(); it != env.end(); ++it)
            p.setEnv(it.key(), it.value());
        if (wrapper.contains(QStringLiteral("strace")))
            p.expectSignal(SIGKILL);   // strace ends as the program it kills
        const QString program = QStandardPaths::findExecutable(wrapper.front());
        if (program.isEmpty() || !p.start(program, wrapper.mid(1) + QStringList{ZRBACKUP_PATH} + args))
            return -100;
        const int code = p.waitForExit(kRunMs + 10000);
        output = QString::fromLocal8Bit(p.output());
        return code;
    }

    std::vector<std::string> mounts;
    std::vector<std::string> deepTrees;
};

// Two runs that do not fit end 117 and leave one partial folder between them (never two); once
// the source fits, the next run completes, answered "keep" as every run without a client is.
TEST_F(ClientRecoveryTest, FailedRunsNeverBlockTheNext)
{
    const QString small = tempRoot.path() + "/small-disk";
    if (!mountTmpfs(small, 20))
        GTEST_SKIP() << "needs to mount a tmpfs (root)";
    for (int i = 0; i < 24; ++i)
        write(QStringLiteral("big/f%1.bin").arg(i), QByteArray(1048576, char('a' + i)),
              1500000000 + i);
    startDaemon();
    setDestination(small);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        nextSecond();
        EXPECT_EQ(backUp(), 1) << output.toStdString();
        EXPECT_EQ(status(), 117) << output.toStdString();
        EXPECT_TRUE(output.contains("it holds no old version to discard"))
            << output.toStdString();
        EXPECT_FALSE(output.contains("old versions were kept")) << output.toStdString();
        // The earlier run's folder went before this one asked anything.
        EXPECT_EQ(foldersIn(setFolder(small)).size(), 1) << foldersIn(setFolder(small)).join(" ").toStdString();
    }
    EXPECT_TRUE(listed().empty());
    for (int i = 16; i < 24; ++i)
        ASSERT_TRUE(QFile::remove(source + QStringLiteral("/big/f%1.bin").arg(i)));
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString() << daemon.output().constData();
    EXPECT_EQ(status(), 1);
    EXPECT_TRUE(daemon.output().contains("runs that did not complete"))
        << daemon.output().constData();
    const auto urls = listed();
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(foldersIn(setFolder(small)).size(), 1);
    const QString target = tempRoot.path() + "/restored";
    ASSERT_EQ(restore(QString::fromStdString(urls[0]), target), 0) << output.toStdString();
    expectSameTree(target);
}

// A run answered "discard" that still does not fit once the old versions are folded says so: the
// log names each version folded and where its files went, zrbackup counts the versions that
// went, and the versions left restore whole.
TEST_F(ClientRecoveryTest, DiscardThatStillDidNotFitSaysSo)
{
    const QString small = tempRoot.path() + "/small-disk";
    if (!mountTmpfs(small, 20))
        GTEST_SKIP() << "needs to mount a tmpfs (root)";
    for (int i = 0; i < 4; ++i)
        write(QStringLiteral("f%1.bin").arg(i), QByteArray(2 * 1048576, char('a' + i)),
              1500000000 + i);
    startDaemon();
    setDestination(small);
    // Four versions: the full one, then three that each store f0 anew.
    std::vector<FullTree> states;
    for (int run = 0; run < 4; ++run) {
        if (run > 0)
            write("f0.bin", QByteArray(2 * 1048576, char('k' + run)), 1500001000 + run);
        nextSecond();
        ASSERT_EQ(backUp(), 0) << output.toStdString() << daemon.output().constData();
        states.push_back(fullTreeOf(source));
    }
    const auto four = listed();
    ASSERT_EQ(four.size(), 4u);

    // A file the disk cannot take, whatever goes.
    write("huge.bin", QByteArray(14 * 1048576, 'h'), 1500002000);
    nextSecond();
    const QByteArray logBefore = daemon.output();
    EXPECT_EQ(backUp({"--on-full", "discard"}), 1) << output.toStdString();
    EXPECT_EQ(status(), 117) << output.toStdString();
    EXPECT_TRUE(output.contains("2 old versions were discarded and the backup still did not fit"))
        << output.toStdString();
    EXPECT_FALSE(output.contains("old versions were kept")) << output.toStdString();
    const QByteArray log = daemon.output().mid(logBefore.size());
    for (int i : {1, 2})
        EXPECT_TRUE(log.contains(("Discarded the old version " + four[size_t(i)] +
                                  " to make room: its files now belong to " +
                                  four[size_t(i) + 1]).c_str()))
            << log.constData();
    EXPECT_TRUE(log.contains("2 old versions were discarded and the version still does not fit"))
        << log.constData();
    EXPECT_FALSE(log.contains("the answer was to keep them")) << log.constData();

    // The first and the newest stay, each restoring as its source was.
    const auto left = listed();
    ASSERT_EQ(left, (std::vector<std::string>{four[0], four[3]}));
    ASSERT_TRUE(QFile::remove(source + "/huge.bin"));
    for (size_t v : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(v);
        const QString target = tempRoot.path() + QStringLiteral("/restored-%1").arg(v);
        ASSERT_EQ(restore(QString::fromStdString(left[v]), target), 0) << output.toStdString();
        EXPECT_EQ(fullTreeOf(target), states[v == 0 ? 0 : 3]);
    }
}

// A status file emptied or deleted never turns backups off nor forgets the destination: it is
// rebuilt from the lists and the set's copy, and the rebuild is logged; at start-up and while
// the daemon runs.
TEST_F(ClientRecoveryTest, StatusFileEmptiedOrDeletedIsRebuilt)
{
    write("a.txt", "a", 1500000000);
    startDaemon();
    setDestination();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    char* before = nullptr;
    ASSERT_EQ(OS_GetDestinationPath(&before), 0);
    const std::string destination = before;
    OS_FreeMemory(before);
    const std::string statusFile = catalogueFile(OS_LAST_STATUS_FILE);

    struct Case {
        const char* name;
        bool emptied;
        bool whileRunning;
        const char* logged;
    };
    const Case cases[] = {{"emptied", true, false, "was empty or cut: rebuilt"},
                          {"deleted", false, false, "was missing: rebuilt"},
                          // Rebuilt by whoever reads it first (here the client, in the
                          // system log); the run goes on.
                          {"emptied while running", true, true, nullptr}};
    size_t versions = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.whileRunning)
            stopDaemonBySigterm();
        if (c.emptied) {
            ASSERT_TRUE(writeTestFile(QString::fromStdString(statusFile), QByteArray()));
        } else {
            ASSERT_TRUE(QFile::remove(QString::fromStdString(statusFile)));
        }
        if (!c.whileRunning)
            startDaemon();
        write("a.txt", QByteArray("changed for ") + c.name, 1500000100 + int(versions));
        nextSecond();
        ASSERT_EQ(backUp(), 0) << output.toStdString() << daemon.output().constData();
        EXPECT_EQ(status(), 1);
        if (c.logged) {
            EXPECT_TRUE(daemon.output().contains(c.logged)) << daemon.output().constData();
            EXPECT_TRUE(daemon.output().contains(QByteArray::fromStdString(destination)))
                << daemon.output().constData();
        }
        EXPECT_EQ(listed().size(), ++versions);
        char* now = nullptr;
        ASSERT_EQ(OS_GetDestinationPath(&now), 0);
        EXPECT_EQ(std::string(now), destination);
        OS_FreeMemory(now);
        int enabled = 0;
        ASSERT_EQ(OS_IsBackupEnabled(&enabled), 0);
        EXPECT_EQ(enabled, 1);
    }
}

// A set folder deleted by hand is named as such; choosing that destination again starts a new
// set there.
TEST_F(ClientRecoveryTest, SetFolderDeletedByHandIsNamedAndCanStartAfresh)
{
    write("a.txt", "a", 1500000000);
    startDaemon();
    setDestination();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    ASSERT_TRUE(QDir(QString::fromStdString(setFolder())).removeRecursively());
    nextSecond();
    EXPECT_EQ(backUp(), 1) << output.toStdString();
    EXPECT_EQ(status(), 2);
    EXPECT_TRUE(output.contains("the backup set folder")) << output.toStdString();
    EXPECT_TRUE(output.contains("is missing")) << output.toStdString();
    // The daemon may log it after its answer has reached the client.
    EXPECT_TRUE(daemon.waitForOutput("The backup set folder", 10000)) << daemon.output().constData();
    // Not again and again by itself.
    EXPECT_EQ(backUp(), 1) << output.toStdString();
    EXPECT_EQ(status(), 2);

    setDestination();
    write("b.txt", "b", 1500000100);
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString() << daemon.output().constData();
    const auto urls = listed();
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(foldersIn(setFolder()).size(), 1);
    const QString target = tempRoot.path() + "/restored";
    ASSERT_EQ(restore(QString::fromStdString(urls[0]), target), 0) << output.toStdString();
    expectSameTree(target);

    // A disk that is not mounted leaves an empty mount point: choosing it again starts nothing
    // there.
    const QString away = dest + ".disk";
    ASSERT_TRUE(QDir().rename(dest, away));
    ASSERT_TRUE(QDir().mkpath(dest));
    setDestination();
    nextSecond();
    EXPECT_EQ(backUp(), 1) << output.toStdString();
    EXPECT_EQ(status(), 2);
    EXPECT_TRUE(QDir(dest).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                    .isEmpty());
    EXPECT_EQ(listed(), urls);
    ASSERT_TRUE(QDir().rmdir(dest));
    ASSERT_TRUE(QDir().rename(away, dest));
}

// A kill between making a version's folder and recording it: at start-up a finished one (its
// transaction file says so) joins the history, and an unfinished one goes.
TEST_F(ClientRecoveryTest, UnlistedVersionFoldersAreAdoptedOrRemoved)
{
    write("a.txt", "first", 1500000000);
    startDaemon();
    setDestination();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    write("a.txt", "second, longer", 1500000100);
    write("b.txt", "new", 1500000200);
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    const FullTree atSecond = fullTreeOf(source);
    const auto urls = listed();
    ASSERT_EQ(urls.size(), 2u);
    stopDaemonBySigterm();

    // The second version's record never made it, nor the set's copy of it.
    for (const std::string& folder : {std::string(), setFolder()}) {
        if (!folder.empty()) {
            ASSERT_EQ(OS_ChangeMainXMLPath((folder + "/").c_str()), 0);
        }
        const int marks[] = {0, 1};
        ASSERT_EQ(OS_RemoveAllNodeFromDiscard(0, marks), 0);
        if (!folder.empty())
            OS_ResetMainXMLPath();
    }
    ASSERT_EQ(listed().size(), 1u);
    // A folder made by a run cut off before anything was in it.
    const std::string unfinished = setFolder() + "/01_02_2020_03_04";
    ASSERT_TRUE(writeTestFile(QString::fromStdString(unfinished + "/Data/half.txt"), "half"));

    startDaemon();
    ASSERT_TRUE(daemon.waitForOutput("joined the version list", 20000))
        << daemon.output().constData();
    EXPECT_EQ(listed(), urls);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(unfinished)));
    const QString target = tempRoot.path() + "/restored";
    ASSERT_EQ(restore(QString::fromStdString(urls[1]), target), 0) << output.toStdString();
    EXPECT_EQ(fullTreeOf(target), atSecond);
}

// SIGTERM right after a run: the set's list already names the new version, so a catalogue list
// lost later takes every finished version back, and each restores.
TEST_F(ClientRecoveryTest, SigtermKeepsTheNewestVersion)
{
    write("a.txt", "first", 1500000000);
    startDaemon();
    setDestination();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    write("a.txt", "second", 1500000100);
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    stopDaemonBySigterm();
    const auto urls = listed();
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(listed(setFolder()), urls);

    ASSERT_TRUE(QFile::remove(QString::fromStdString(catalogueFile(OS_VERSION_LIST_FILE))));
    startDaemon();
    EXPECT_EQ(listed(), urls);
    const QString target = tempRoot.path() + "/restored";
    ASSERT_EQ(restore(QString::fromStdString(urls[1]), target), 0) << output.toStdString();
    expectSameTree(target);
}

// SIGTERM in the middle of a run: the run stops at a safe point, every list is written, the
// daemon ends with 0; the next daemon's run completes and leaves no folder of the stopped one.
TEST_F(ClientRecoveryTest, SigtermStopsARunSafely)
{
    write("a.txt", "a", 1500000000);
    startDaemon();
    setDestination();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    daemon.stop(20000);

    const QString holdFile = tempRoot.path() + "/hold-run";
    ASSERT_TRUE(writeTestFile(holdFile, "held"));
    useFaultShim();
    daemon.setEnv("OMBREL_SHIM_HOLD_PATH", dest);
    daemon.setEnv("OMBREL_SHIM_HOLD_FILE", holdFile);
    startDaemon();
    TestProcess client;
    setEnv(client);
    write("b.txt", "b", 1500000100);
    nextSecond();
    ASSERT_TRUE(client.start(QStringLiteral(ZRBACKUP_PATH), {"backup"}));
    ASSERT_TRUE(daemon.waitForOutput("fault-shim: hold", 20000)) << daemon.output().constData();
    daemon.signal(SIGTERM);
    ASSERT_TRUE(daemon.waitForOutput("stops at a safe point", 20000));
    ASSERT_TRUE(QFile::remove(holdFile));
    EXPECT_EQ(daemon.waitForExit(60000), 0) << daemon.output().constData();
    EXPECT_TRUE(daemon.output().contains("The daemon stopped")) << daemon.output().constData();
    client.waitForExit(kRunMs);
    LastBkupStatus* last = nullptr;
    ASSERT_EQ(OS_GetLastBkupStatus(&last), 0);
    EXPECT_EQ(last->iStatus, 104);
    OS_FreeMemory(last);
    EXPECT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed(setFolder()).size(), 1u);

    daemon.setEnv("LD_PRELOAD", "");
    startDaemon();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    EXPECT_EQ(listed().size(), 2u);
    EXPECT_EQ(foldersIn(setFolder()).size(), 2);
}

// An emptied catalogue list, or a new catalogue on the same destination, lists the set's
// versions at once, before any run.
TEST_F(ClientRecoveryTest, EmptiedListAndNewCatalogueListTheSetAtOnce)
{
    write("a.txt", "a", 1500000000);
    startDaemon();
    setDestination();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    write("a.txt", "a2", 1500000100);
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    const auto urls = listed();
    ASSERT_EQ(urls.size(), 2u);
    stopDaemonBySigterm();

    ASSERT_TRUE(writeTestFile(QString::fromStdString(catalogueFile(OS_VERSION_LIST_FILE)), ""));
    startDaemon();
    ASSERT_EQ(zrbackup({"versions"}), 0) << output.toStdString();
    EXPECT_EQ(output.count('\n'), 2) << output.toStdString();
    EXPECT_EQ(listed(), urls);
    stopDaemonBySigterm();

    // A new catalogue: the lists are made afresh and know no destination until one is chosen.
    for (const char* name : {OS_VERSION_LIST_FILE, OS_DISCARD_LIST_FILE, OS_LAST_STATUS_FILE,
                             OS_BACKUP_OPTIONS_FILE, OS_SCHEDULE_FILE})
        QFile::remove(QString::fromStdString(catalogueFile(name)));
    startDaemon();
    ASSERT_EQ(zrbackup({"enable"}), 0) << output.toStdString();
    EXPECT_TRUE(listed().empty());
    setDestination();
    ASSERT_EQ(zrbackup({"versions"}), 0) << output.toStdString();
    EXPECT_EQ(output.count('\n'), 2) << output.toStdString();
    EXPECT_EQ(listed().size(), 2u);
    // The next run goes on from the newest version.
    write("b.txt", "b", 1500000200);
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    const auto now = listed();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(marks(QString::fromStdString(now[2])).at("Data/a.txt"), '-');
}

// Files at a 1,200-byte and a 4,000-byte path (whose stored copy lies deeper than one system
// call reaches) are backed up and restored; one deeper than the system allows is named.
TEST_F(ClientRecoveryTest, LongPathsAreBackedUpAndRestored)
{
    // A destination with a long name of its own, so that the stored copy passes PATH_MAX.
    const QString longDest = tempRoot.path() + "/" + QString(120, QChar('d'));
    ASSERT_TRUE(QDir().mkpath(longDest));
    deepTrees = {source.toStdString(), longDest.toStdString(),
                 (tempRoot.path() + "/r").toStdString()};
    const std::string base = source.toStdString();
    write("short.txt", "short", 1500000000);
    const std::string mid = deepRelative(base, 1200, "mid.txt");
    const std::string deep = deepRelative(base, 4000, "deep.txt");
    ASSERT_TRUE(writeDeep(base, mid, "at 1,200 bytes", 1500000100));
    ASSERT_TRUE(writeDeep(base, deep, QByteArray(70000, 'z'), 1500000200));
    ASSERT_EQ(base.size() + 1 + deep.size(), 4000u);
    startDaemon();
    setDestination(longDest);
    ASSERT_EQ(backUp(), 0) << output.toStdString() << daemon.output().constData();
    EXPECT_EQ(status(), 1);
    const auto urls = listed();
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_GT(versionFolder(QString::fromStdString(urls[0])).size() + 1 + 5 + deep.size(),
              size_t(PATH_MAX));
    const QString target = tempRoot.path() + "/r";
    ASSERT_EQ(restore(QString::fromStdString(urls[0]), target), 0) << output.toStdString();
    expectSameTree(target);

    // Deeper than any system call reaches from the volumes folder: named, and the run says so.
    const std::string tooDeep = deepRelative(base, 4200, "too-deep.txt");
    ASSERT_TRUE(writeDeep(base, tooDeep, "unreachable", 1500000300));
    nextSecond();
    EXPECT_EQ(backUp(), 3) << output.toStdString();
    EXPECT_EQ(status(), 125);
    EXPECT_TRUE(daemon.output().contains("is not backed up: its path is longer"))
        << shortLines(daemon.output());
}

// A file rewritten while it is copied is copied again from its new state; one that keeps
// changing keeps its last good copy, and the run ends 125 naming it.
TEST_F(ClientRecoveryTest, FileRewrittenWhileCopiedIsCopiedAgainOrNamed)
{
    write("steady.txt", "steady", 1500000000);
    write("busy.log", QByteArray(300000, 'b'), 1500000100);
    const QString flag = tempRoot.path() + "/rewrite-now";
    useFaultShim();
    daemon.setEnv("OMBREL_SHIM_REWRITE_MATCH", "/Data/busy.log");
    daemon.setEnv("OMBREL_SHIM_REWRITE_SOURCE", source + "/busy.log");
    daemon.setEnv("OMBREL_SHIM_REWRITE_FLAG", flag);
    ASSERT_TRUE(writeTestFile(flag, "1"));
    startDaemon();
    setDestination();
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString() << daemon.output().constData();
    EXPECT_EQ(status(), 1);
    EXPECT_TRUE(daemon.output().contains("fault-shim: rewrite")) << daemon.output().constData();
    auto urls = listed();
    ASSERT_EQ(urls.size(), 1u);
    // The stored copy is the file as it is now, with its time.
    const QString first = tempRoot.path() + "/first";
    ASSERT_EQ(restore(QString::fromStdString(urls[0]), first), 0) << output.toStdString();
    expectSameTree(first);
    EXPECT_EQ(QFileInfo(first + "/busy.log").size(), 300001);
    const FullTree atFirst = fullTreeOf(source);

    // Changed, then rewritten at every copy: the first version's copy stays.
    write("busy.log", QByteArray(200000, 'c'), 1500000200);
    ASSERT_TRUE(writeTestFile(flag, "50"));
    nextSecond();
    EXPECT_EQ(backUp(), 3) << output.toStdString() << daemon.output().constData();
    EXPECT_EQ(status(), 125);
    EXPECT_TRUE(daemon.output().contains(
        (tempRoot.resolve("/Volumes/Data/busy.log") + " kept changing while it was copied")
            .toUtf8()))
        << daemon.output().constData();
    urls = listed();
    ASSERT_EQ(urls.size(), 2u);
    const QString second = tempRoot.path() + "/second";
    ASSERT_EQ(restore(QString::fromStdString(urls[1]), second), 0) << output.toStdString();
    EXPECT_EQ(fullTreeOf(second), atFirst);
}

// Files deleted while the run copies them (one being read, one not reached yet, a whole folder)
// are simply not in the version: the run completes with 1, names no error, and the version
// restores as the source now is (a deleted folder that the walk saw comes back empty).
TEST_F(ClientRecoveryTest, FilesDeletedDuringTheRunAreLeftOutWithoutError)
{
    struct Case {
        const char* what;
        QString match;          // the copy whose first write deletes
        QStringList deleted;    // relative to the source, folders ending in "/"
        QStringList files;      // made first
        QStringList said;       // when the log says each went
    };
    const Case cases[] = {
        {"a file deleted while it is read", "/Data/one.bin", {"one.bin"}, {"one.bin"},
         {"while"}},
        {"a folder deleted with its files, one of them not reached yet", "/Data/gone/",
         {"gone/deep/a.bin", "gone/deep/b.bin", "gone/deep/", "gone/"},
         {"gone/deep/a.bin", "gone/deep/b.bin"}, {"while", "before"}},
    };
    useFaultShim();
    daemon.setEnv("OMBREL_SHIM_REWRITE_DELETE", "1");
    const QString flag = tempRoot.path() + "/delete-now";
    write("steady.txt", "steady", 1500000000);
    startDaemon();
    setDestination();
    size_t versions = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString& f : c.files)
            write(f, QByteArray(100000, 'g'), 1500000100 + qint64(versions));
        QStringList paths;
        for (const QString& d : c.deleted)
            paths << source + "/" + d;
        stopDaemonBySigterm();
        daemon.setEnv("OMBREL_SHIM_REWRITE_MATCH", c.match);
        daemon.setEnv("OMBREL_SHIM_REWRITE_SOURCE", paths.join(':'));
        daemon.setEnv("OMBREL_SHIM_REWRITE_FLAG", flag);
        ASSERT_TRUE(writeTestFile(flag, "1"));
        startDaemon();
        nextSecond();
        const QByteArray logBefore = daemon.output();
        EXPECT_EQ(backUp(), 0) << output.toStdString() << daemon.output().constData();
        EXPECT_EQ(status(), 1) << output.toStdString();
        const QByteArray log = daemon.output().mid(logBefore.size());
        EXPECT_TRUE(log.contains("fault-shim: delete")) << log.constData();
        for (const QString& when : c.said)
            EXPECT_TRUE(log.contains(("was deleted " + when + " it was copied: it is not in the "
                                      "version").toUtf8()))
                << log.constData();
        EXPECT_FALSE(log.contains("kept changing")) << log.constData();
        EXPECT_FALSE(log.contains("is not backed up")) << log.constData();
        EXPECT_FALSE(log.contains("failed")) << log.constData();
        for (const QString& f : c.files)
            EXPECT_FALSE(QFileInfo::exists(source + "/" + f));
        const auto urls = listed();
        ASSERT_EQ(urls.size(), ++versions);
        const auto m = marks(QString::fromStdString(urls.back()));
        for (const QString& f : c.files)
            EXPECT_FALSE(m.count("Data/" + f.toStdString())) << f.toStdString();
        EXPECT_TRUE(m.count("Data/steady.txt"));
        const QString target = tempRoot.path() + QStringLiteral("/restored-%1").arg(versions);
        ASSERT_EQ(restore(QString::fromStdString(urls.back()), target), 0) << output.toStdString();
        // A folder the walk saw comes back, empty.
        expectSameTree(target, {"gone"});
        EXPECT_EQ(treeOf(target + "/gone"), Tree());
    }
}

// A file whose size and times are as the newest version recorded is unchanged, also when its
// time lies in the future (a camera whose clock ran ahead).
TEST_F(ClientRecoveryTest, FutureDatedFileIsNotStoredAgain)
{
    const qint64 ahead = qint64(time(nullptr)) + 365 * 24 * 3600;
    write("camera/photo.jpg", QByteArray(5000, 'p'), ahead);
    write("notes.txt", "v1", 1500000000);
    startDaemon();
    setDestination();
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    write("notes.txt", "v2", 1500000100);
    for (int run = 0; run < 2; ++run) {
        nextSecond();
        ASSERT_EQ(backUp(), 0) << output.toStdString();
    }
    const auto urls = listed();
    ASSERT_EQ(urls.size(), 3u);
    EXPECT_EQ(marks(QString::fromStdString(urls[0])).at("Data/camera/photo.jpg"), '+');
    EXPECT_EQ(marks(QString::fromStdString(urls[1])).at("Data/camera/photo.jpg"), '-');
    EXPECT_EQ(marks(QString::fromStdString(urls[2])).at("Data/camera/photo.jpg"), '-');
    EXPECT_EQ(marks(QString::fromStdString(urls[1])).at("Data/notes.txt"), '+');
    const QString target = tempRoot.path() + "/restored";
    ASSERT_EQ(restore(QString::fromStdString(urls[2]), target), 0) << output.toStdString();
    expectSameTree(target);
}

// The boot volume's /run, /proc, /sys and /dev are never walked.
TEST_F(ClientRecoveryTest, RuntimeFileSystemsAreLeftOut)
{
    // A boot volume of the test's own: its entry is named as the boot volume.
    const QString boot = tempRoot.path() + "/bootdisk";
    for (const char* rel : {"run/user/1000/session-token", "proc/1/environ", "sys/kernel/x",
                            "dev/shm/cache", "home/user/notes.txt"})
        ASSERT_TRUE(writeTestFile(boot + "/" + rel, "x"));
    ASSERT_TRUE(QFile::link(boot, tempRoot.resolve("/Volumes/Macintosh HD")));
    write("a.txt", "a", 1500000000);
    startDaemon();
    setDestination();
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString() << daemon.output().constData();
    const auto urls = listed();
    ASSERT_EQ(urls.size(), 1u);
    const auto m = marks(QString::fromStdString(urls[0]));
    EXPECT_TRUE(m.count("Macintosh HD/home/user/notes.txt"));
    EXPECT_TRUE(m.count("Data/a.txt"));
    for (const auto& [path, mark] : m) {
        for (const char* top : {"Macintosh HD/run/", "Macintosh HD/proc/", "Macintosh HD/sys/", "Macintosh HD/dev/"})
            EXPECT_NE(path.rfind(top, 0), 0u) << path;
    }
}

// A volume that is a runtime file system (a tmpfs below /run) is never walked.
TEST_F(ClientRecoveryTest, RuntimeTmpfsVolumeIsLeftOut)
{
    const QString runtime = QStringLiteral("/run/ombrel-test-%1").arg(::getpid());
    if (!mountTmpfs(runtime, 1)) {
        const int err = errno;
        QDir().rmdir(runtime);
        GTEST_SKIP() << "needs to mount a tmpfs at " << runtime.toStdString() << " (root): " << std::strerror(err);
    }
    ASSERT_TRUE(writeTestFile(runtime + "/credential-cache", "secret"));
    ASSERT_TRUE(QFile::link(runtime, tempRoot.resolve("/Volumes/Runtime")));
    write("a.txt", "a", 1500000000);
    startDaemon();
    setDestination();
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString() << daemon.output().constData();
    const auto urls = listed();
    ASSERT_EQ(urls.size(), 1u);
    const auto m = marks(QString::fromStdString(urls[0]));
    EXPECT_TRUE(m.count("Data/a.txt"));
    for (const auto& [path, mark] : m)
        EXPECT_NE(path.rfind("Runtime/", 0), 0u) << path;
    ::umount2(runtime.toUtf8().constData(), MNT_DETACH);
    mounts.pop_back();
    QDir().rmdir(runtime);
}

// A -> B -> A: the run back to A is based on A's own newest version, A's set list names A's
// versions alone, and A's newest version restores from A alone (no catalogue at all).
TEST_F(ClientRecoveryTest, EachDestinationsVersionsStandOnTheirOwn)
{
    const QString other = tempRoot.path() + "/other";
    ASSERT_TRUE(QDir().mkpath(other));
    for (int i = 0; i < 30; ++i)
        write(QStringLiteral("docs/f%1.txt").arg(i), QByteArray::number(i), 1500000000 + i);
    startDaemon();
    setDestination();
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    setDestination(other);
    for (int run = 0; run < 2; ++run) {
        write(QStringLiteral("docs/on-b-%1.txt").arg(run), "b", 1500001000 + run);
        nextSecond();
        ASSERT_EQ(backUp(), 0) << output.toStdString();
    }
    setDestination();
    write("docs/back-on-a.txt", "a again", 1500002000);
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    const auto all = listed();
    ASSERT_EQ(all.size(), 4u);
    const std::string newestOnA = all[3];
    // Incremental against A's first version, not B's newest: what B's runs stored is stored
    // again on A.
    const auto m = marks(QString::fromStdString(newestOnA));
    EXPECT_EQ(m.at("Data/docs/f7.txt"), '-');
    EXPECT_EQ(m.at("Data/docs/on-b-0.txt"), '+');
    EXPECT_EQ(m.at("Data/docs/back-on-a.txt"), '+');
    // A's set list names A's two versions alone.
    const auto onA = listed(setFolder());
    EXPECT_EQ(onA, (std::vector<std::string>{all[0], all[3]}));
    stopDaemonBySigterm();

    // The lost computer: no catalogue, only the disk A.
    ASSERT_TRUE(QDir(QString::fromStdString(aDBXMLFilePath_g)).removeRecursively());
    startDaemon();
    // A new catalogue has never merged: the daemon merges at start, and refuses a restore
    // meanwhile.
    ASSERT_TRUE(waitUntil([&] { return zrbackup({"state"}) == 0 && output.startsWith("state 5 "); },
                          kRunMs))
        << output.toStdString();
    const QString target = tempRoot.path() + "/reclaimed";
    // Without a catalogue the daemon begins with a merge, and refuses a restore until it ends.
    int restored = -1;
    daemon.waitUntil([&] {
        restored = restore(QString::fromStdString(newestOnA), target, dest);
        return !output.contains("busy with a backup or a merge");
    }, 60000);
    ASSERT_EQ(restored, 0) << output.toStdString();
    expectSameTree(target);
}

// A restore onto a disk that fills part-way changes nothing of the target: the existing items,
// their modes and times stay exactly as they were, and no staging folder is left. A restore that
// fits replaces the version's items and keeps the user's own.
TEST_F(ClientRecoveryTest, FailedRestoreChangesNothing)
{
    const QString small = tempRoot.path() + "/small-target";
    if (!mountTmpfs(small, 6))
        GTEST_SKIP() << "needs to mount a tmpfs (root)";
    for (int i = 0; i < 8; ++i)
        write(QStringLiteral("f%1.bin").arg(i), QByteArray(1048576, char('a' + i)), 1500000000 + i);
    write("sub/inner.txt", "inner", 1500000100);
    ::chmod(QFile::encodeName(source + "/sub").constData(), 0750);
    // Enough files that the restore copies with helpers beside its thread.
    for (int i = 0; i < 400; ++i)
        write(QStringLiteral("many/d%1/f%2.txt").arg(i % 20).arg(i), QByteArray::number(i),
              1500000200 + i);
    startDaemon();
    setDestination();
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    const auto urls = listed();
    ASSERT_EQ(urls.size(), 1u);

    // The target holds a newer state of some items, and the user's own files.
    const QString target = small + "/folder";
    ASSERT_TRUE(writeTestFile(target + "/f0.bin", "newer f0"));
    ASSERT_TRUE(writeTestFile(target + "/sub/inner.txt", "newer inner"));
    ASSERT_TRUE(writeTestFile(target + "/mine.txt", "the user's own"));
    ::chmod(QFile::encodeName(target + "/sub").constData(), 0700);
    const FullTree before = fullTreeOf(target);
    EXPECT_EQ(restore(QString::fromStdString(urls[0]), target), 1) << output.toStdString();
    EXPECT_TRUE(output.contains("restore 11 ")) << output.toStdString();
    EXPECT_EQ(fullTreeOf(target), before);

    // Room enough: the version's items replace the target's, the user's own file stays.
    ASSERT_TRUE(QFile::remove(target + "/mine.txt"));
    ::umount2(QFile::encodeName(small).constData(), MNT_DETACH);
    mounts.pop_back();
    ASSERT_TRUE(mountTmpfs(small, 40));
    ASSERT_TRUE(writeTestFile(target + "/f0.bin", "newer f0"));
    ASSERT_TRUE(writeTestFile(target + "/mine.txt", "the user's own"));
    ASSERT_EQ(restore(QString::fromStdString(urls[0]), target), 0) << output.toStdString();
    EXPECT_EQ(readTestFile(target + "/mine.txt"), "the user's own");
    expectSameTree(target, {"mine.txt"});
}

// A restore whose target cannot take it names the cause: a folder this user may not write, a
// read-only disk, a folder that is missing, a path too long. The target is left as it was.
TEST_F(ClientRecoveryTest, RestoreTargetFailuresSayWhy)
{
    write("a.txt", "a", 1500000000);
    startDaemon();
    setDestination();
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    const auto urls = listed();
    ASSERT_EQ(urls.size(), 1u);
    const QString url = QString::fromStdString(urls[0]);

    const QString locked = tempRoot.path() + "/locked";
    ASSERT_TRUE(QDir().mkpath(locked));
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0555), 0);
    const QString readOnly = tempRoot.path() + "/read-only";
    const bool haveReadOnly =
        mountTmpfs(readOnly, 1) &&
        ::mount("tmpfs", QFile::encodeName(readOnly).constData(), "tmpfs",
                MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    // Root writes anywhere: without its right to pass over permissions it is a plain user.
    const QStringList plainUser =
        ::geteuid() == 0 ? QStringList{"setpriv", "--bounding-set=-dac_override,-dac_read_search",
                                       "--"}
                         : QStringList{"env", "--"};
    struct Case {
        const char* what;
        QString target;
        bool asPlainUser;
        const char* said;
    };
    const Case cases[] = {
        {"no right to write", locked, true, "restore 1001 0 -: you may not write in the target folder"},
        {"read-only disk", readOnly, false,
         "restore 1002 0 -: the target folder is on a read-only disk"},
        {"missing", tempRoot.path() + "/nowhere", false,
         "restore 127 0 -: the target folder is missing or is not a folder"},
        {"path too long", tempRoot.path() + "/" + QString(1100, QChar('t')), false,
         "restore 1003 0 -: the target folder's path is too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.target == readOnly && !haveReadOnly)
            continue;
        const FullTree before = QFileInfo(c.target).isDir() ? fullTreeOf(c.target) : FullTree();
        const QStringList args{"restore", url, "Data", c.target};
        const int exit = c.asPlainUser ? zrbackupThrough(plainUser, args) : zrbackup(args);
        EXPECT_EQ(exit, 1) << output.toStdString();
        EXPECT_TRUE(output.contains(QString::fromUtf8(c.said))) << output.toStdString();
        if (QFileInfo(c.target).isDir()) {
            EXPECT_EQ(fullTreeOf(c.target), before);
        }
    }
    if (!haveReadOnly)
        GTEST_SKIP() << "the read-only row needs to mount a tmpfs (root); the others passed";
}

// The set on a local disk is root's alone (0700): another user's restore from it, by this
// machine's catalogue or by the disk's own, restores nothing and says why, never that an item or
// two failed; the target stays as it was.
TEST_F(ClientRecoveryTest, SetOnlyRootMayReadRestoresNothingAndSaysWhy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to back up as the daemon does and restore as another user";
    const group* nogroup = ::getgrgid(65534);
    if (!nogroup)
        GTEST_SKIP() << "no group 65534 for the unprivileged user to control the daemon with";
    write("a.txt", "a", 1500000000);
    write("sub/b.txt", "b", 1500000001);
    // The unprivileged user may control the daemon; the set still keeps her out.
    QString url;
    ASSERT_NO_FATAL_FAILURE(backUpASetOnlyRootMayRead(nogroup, url));

    // The user reaches her own target and the test's catalogue, nothing more.
    const QString target = tempRoot.path() + "/theirs";
    ASSERT_TRUE(writeTestFile(target + "/mine.txt", "the user's own"));
    for (const QString& path : {target, target + "/mine.txt"})
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    const FullTree before = fullTreeOf(target);
    const QStringList asUser{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    struct Case {
        const char* what;
        QStringList extra;
    };
    for (const Case& c : {Case{"this machine's catalogue", {}}, Case{"the disk's own catalogue", {dest}}}) {
        SCOPED_TRACE(c.what);
        TestProcess p;
        setEnv(p);
        p.setEnv("OMBREL_BACKUP_GROUP", QString::fromUtf8(nogroup->gr_name));
        ASSERT_TRUE(p.start(QStringLiteral("/usr/bin/setpriv"),
                            asUser.mid(1) + QStringList{ZRBACKUP_PATH, "restore", url, "Data", target} +
                                c.extra));
        EXPECT_EQ(p.waitForExit(kRunMs), 1) << p.output().constData();
        const QString said = QString::fromLocal8Bit(p.output());
        EXPECT_TRUE(said.contains(QStringLiteral("restore 1004 0 -: the backup set on this disk can be "
                                                 "read only by an administrator, so nothing was restored")))
            << said.toStdString();
        EXPECT_FALSE(said.contains("could not be restored")) << said.toStdString();
        EXPECT_EQ(fullTreeOf(target), before);
    }
    // Root restores the same version.
    const QString rootTarget = tempRoot.path() + "/root-target";
    ASSERT_EQ(restore(url, rootTarget), 0) << output.toStdString();
    EXPECT_EQ(readTestFile(rootTarget + "/sub/b.txt"), "b");
}

// A person restores her own private files from the set on a local disk, which is root's alone,
// through the read-only view the share-mount helper makes once an administrator consents (the
// consent stood in for by a set-user-ID copy of the helper, as pkexec would run it for her);
// nothing of the view is left mounted. Refused consent restores nothing and says why. A restore
// killed while it holds the view leaves it; the next one reads through it, asking no consent,
// and takes it down.
TEST_F(ClientRecoveryTest, UserRestoresFromALocalSetThroughAViewAfterConsent)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to back up as the daemon does and restore as another user";
    const group* nogroup = ::getgrgid(65534);
    if (!nogroup)
        GTEST_SKIP() << "no group 65534 for the unprivileged user to control the daemon with";
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
        GTEST_SKIP() << "needs strace to kill the restore at a chosen step";
    struct statvfs fs;
    if (::statvfs(QFile::encodeName(tempRoot.path()).constData(), &fs) != 0 || (fs.f_flag & ST_NOSUID))
        GTEST_SKIP() << "the temporary folder's file system ignores set-user-ID programs";
    // Her private files, and folders only she may enter.
    write("a.txt", "a", 1500000000);
    write("sub/b.txt", QByteArray(70000, 'b'), 1500000001);
    for (const auto& [rel, mode] : std::vector<std::pair<QString, unsigned>>{
             {"a.txt", 0600}, {"sub/b.txt", 0640}, {"sub", 0700}}) {
        const QByteArray path = QFile::encodeName(source + "/" + rel);
        ASSERT_EQ(::chown(path.constData(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(path.constData(), mode), 0);
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(source + "/sub").constData(),
                          std::array<timespec, 2>{timespec{1500000002, 0}, timespec{1500000002, 0}}.data(), 0), 0);
    QString url;
    ASSERT_NO_FATAL_FAILURE(backUpASetOnlyRootMayRead(nogroup, url));

    // The consenting helper, in a folder only she may reach; and one whose consent to the view
    // is refused (pkexec's answer then), while unmounting her own needs none.
    const QString consent = tempRoot.path() + "/consent";
    ASSERT_TRUE(QDir().mkpath(consent));
    ASSERT_EQ(::chown(QFile::encodeName(consent).constData(), 0, 65534), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(consent).constData(), 0750), 0);
    const QString grants = consent + "/ombrel-share-mount";
    ASSERT_TRUE(QFile::copy(QStringLiteral(SHARE_MOUNT_HELPER), grants));
    ASSERT_EQ(::chown(QFile::encodeName(grants).constData(), 0, 0), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(grants).constData(), 04755), 0);
    const QString refuses = consent + "/refuses";
    ASSERT_TRUE(writeTestFile(refuses, "#!/bin/sh\n[ \"$1\" = backup ] && exit 126\nexec \"" + grants.toUtf8() +
                                           "\" \"$@\"\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(refuses).constData(), 0755), 0);

    const QString target = tempRoot.path() + "/theirs";
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_EQ(::chown(QFile::encodeName(target).constData(), 65534, 65534), 0);
    const QStringList asUser{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    const QString group = QString::fromUtf8(nogroup->gr_name);
    const auto helperEnv = [&](const QString& helper) {
        return QMap<QString, QString>{{"OMBREL_PRIVILEGES", "direct"},
                                      {"OMBREL_SHARE_MOUNT_HELPER", helper},
                                      {"OMBREL_BACKUP_GROUP", group}};
    };
    const QString volumesRoot = tempRoot.resolve("/Volumes");
    // Whatever happens, no view stays mounted once the test is over.
    struct ViewSweep {
        ~ViewSweep()
        {
            for (const mountinfo::Mount& m : mountinfo::read())
                if (sharemount::isBackupView(m.fsType, m.source))
                    ::umount2(m.mountPoint.c_str(), MNT_DETACH);
        }
    } sweep;
    const auto viewsLeft = [&] {
        const std::string mounts = readTestFile("/proc/self/mountinfo").toStdString();
        const QStringList folders = QDir(volumesRoot).entryList({QStringLiteral("dest-*")}, QDir::Dirs);
        return (mounts.find(sharemount::kBackupViewSource) != std::string::npos ? QStringList{"mounted"}
                                                                             : QStringList{}) + folders;
    };

    // Refused: nothing restored, and why.
    EXPECT_EQ(zrbackupThrough(asUser, {"restore", url, "Data", target}, helperEnv(refuses)), 1);
    EXPECT_TRUE(output.contains("restore 1004 0 -: the backup set on this disk can be read only by an "
                                "administrator, so nothing was restored")) << output.toStdString();
    EXPECT_TRUE(QDir(target).isEmpty());
    EXPECT_EQ(viewsLeft(), QStringList{});

    // Granted: her files come back, bytes, modes and times, hers; the view goes.
    ASSERT_EQ(zrbackupThrough(asUser, {"restore", url, "Data", target}, helperEnv(grants)), 0)
        << output.toStdString();
    expectSameTree(target);
    struct stat restored;
    ASSERT_EQ(::stat(QFile::encodeName(target + "/sub/b.txt").constData(), &restored), 0);
    EXPECT_EQ(restored.st_uid, 65534u);
    EXPECT_EQ(viewsLeft(), QStringList{});

    // Killed at its first move into the target, the view mounted: it stays, with nobody's use.
    const QString again = tempRoot.path() + "/again";
    ASSERT_TRUE(QDir().mkpath(again));
    ASSERT_EQ(::chown(QFile::encodeName(again).constData(), 65534, 65534), 0);
    // (The helper ends under strace, where a leak check cannot run.)
    QMap<QString, QString> traced = helperEnv(grants);
    traced.insert("ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + " detect_leaks=0");
    zrbackupThrough(QStringList{"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                "inject=rename,renameat,renameat2:signal=SIGKILL:when=1", "--"} + asUser,
                    {"restore", url, "Data", again}, traced);
    EXPECT_FALSE(output.contains("restore 0 ")) << output.toStdString();
    ASSERT_EQ(viewsLeft().size(), 2) << viewsLeft().join(' ').toStdString();
    // The next restore reads through it with consent refused, and takes it down.
    ASSERT_EQ(zrbackupThrough(asUser, {"restore", url, "Data", again}, helperEnv(refuses)), 0)
        << output.toStdString();
    expectSameTree(again);
    EXPECT_EQ(viewsLeft(), QStringList{});
}

// A restore killed (SIGKILL) as it puts its items in place leaves its hidden staging folder; the
// next restore into that folder removes it, keeps the user's own folder of that name, and gives
// back the whole tree.
TEST_F(ClientRecoveryTest, KilledRestoreLeavesNoStagingFolder)
{
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
        GTEST_SKIP() << "needs strace to kill the restore at a chosen step";
    for (int i = 0; i < 40; ++i)
        write(QStringLiteral("f%1.txt").arg(i), QByteArray(5000, char('a' + i % 26)),
              1500000000 + i);
    startDaemon();
    setDestination();
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString();
    const auto urls = listed();
    ASSERT_EQ(urls.size(), 1u);
    const QString url = QString::fromStdString(urls[0]);
    const QString target = tempRoot.path() + "/restored";
    ASSERT_TRUE(writeTestFile(target + "/.restore-mine00/note.txt", "the user's own"));
    auto stagingFolders = [&] {
        return QDir(target).entryList({QStringLiteral(".restore-*")},
                                      QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    };

    // Killed at its first move into the target (K = 1), then at a later one (K = 3).
    for (int k : {1, 3}) {
        SCOPED_TRACE(k);
        const QString inject = QStringLiteral("inject=rename,renameat,renameat2:signal=SIGKILL:when=%1").arg(k);
        zrbackupThrough({"strace", "-f", "-qq", "-o", "/dev/null", "-e", inject, "--"},
                        {"restore", url, "Data", target});
        EXPECT_FALSE(output.contains("restore 9 ")) << output.toStdString();
        EXPECT_EQ(stagingFolders().size(), 2) << stagingFolders().join(" ").toStdString();
    }
    ASSERT_EQ(restore(url, target), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("which a cut restore left")) << output.toStdString();
    EXPECT_EQ(stagingFolders(), QStringList{".restore-mine00"});
    EXPECT_EQ(readTestFile(target + "/.restore-mine00/note.txt"), "the user's own");
    expectSameTree(target, {".restore-mine00"});
}

// Files that start with a hole, on a disk other than the destination's, are backed up, and come
// back to a third disk, holes kept: the copy falls back from the kernel's copy to reading and
// writing wherever the first data lies.
TEST_F(ClientRecoveryTest, HoleFirstFilesCrossFileSystemsBothWays)
{
    if (!mountTmpfs(source, 40))
        GTEST_SKIP() << "needs to mount a tmpfs (root)";
    const QString target = tempRoot.path() + "/ram-target";
    ASSERT_TRUE(mountTmpfs(target, 40));
    struct Sparse {
        const char* name;
        off_t dataAt;       // where the only data lies
        off_t size;
    };
    const Sparse files[] = {
        {"hole-first.img", 2 * 1048576 + 100, 3 * 1048576},
        {"hole-first-small.img", 8192, 12288},
        {"hole-first-then-end.img", 5 * 1048576, 5 * 1048576 + 4096},
        {"all-hole.img", -1, 4 * 1048576},
    };
    for (const Sparse& f : files) {
        const std::string path = (source + "/" + f.name).toStdString();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, f.size), 0);
        if (f.dataAt >= 0) {
            const std::string data(4096, 'd');
            ASSERT_EQ(::pwrite(fd, data.data(), data.size(), f.dataAt), ssize_t(data.size()));
        }
        ::close(fd);
        const struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    write("plain.txt", "plain", 1500000100);
    startDaemon();
    setDestination();
    nextSecond();
    ASSERT_EQ(backUp(), 0) << output.toStdString() << daemon.output().constData();
    EXPECT_EQ(status(), 1);
    const auto urls = listed();
    ASSERT_EQ(urls.size(), 1u);
    const std::string stored = versionFolder(QString::fromStdString(urls[0])) + "/Data/";
    ASSERT_EQ(restore(QString::fromStdString(urls[0]), target), 0) << output.toStdString();
    expectSameTree(target);
    // The copies on the destination and the restored files take no room for their holes.
    for (const Sparse& f : files) {
        SCOPED_TRACE(f.name);
        for (const std::string& copy : {stored + f.name, (target + "/" + f.name).toStdString()}) {
            struct stat st;
            ASSERT_EQ(::stat(copy.c_str(), &st), 0) << copy;
            EXPECT_EQ(st.st_size, f.size);
            EXPECT_LE(int64_t(st.st_blocks) * 512, 64 * 1024) << copy;
        }
    }
}

} // namespace
