// The pausable copier, the whole-item copier and the folder walker.
#include "CatalogueTestUtil.h"
#include "OS_OpenFolder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

using namespace cattest;

namespace {

std::mutex g_progressMutex;
std::vector<int32_t> g_progress;
std::atomic<int> g_chunks{0};
// When set, the first progress call waits until another thread queues for this copy's gate.
std::atomic<OsCopyFile*> g_holdFirstChunkFor{nullptr};

bool gateHasWaiter(OsCopyFile* copy)
{
    pthread_mutex_lock(&copy->stLock.mutex);
    bool waiting = copy->stLock.ulNextTicket > copy->stLock.ulNowServing + 1;
    pthread_mutex_unlock(&copy->stLock.mutex);
    return waiting;
}

bool waitFor(const std::function<bool()>& pred, int boundMs = 5000);

void recordProgress(int32_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(g_progressMutex);
        g_progress.push_back(bytes);
    }
    if (++g_chunks == 1) {
        if (OsCopyFile* copy = g_holdFirstChunkFor.exchange(nullptr))
            waitFor([copy] { return gateHasWaiter(copy); });
    }
}

// Joins a thread however the test leaves its scope.
struct Joiner {
    std::thread& t;
    ~Joiner()
    {
        if (t.joinable())
            t.join();
    }
};

std::vector<int32_t> progress()
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    return g_progress;
}

bool waitFor(const std::function<bool()>& pred, int boundMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + (i * 7 + i / 4096) % 26);
    return s;
}

class CopierTest : public CatalogueTest
{
protected:
    void SetUp() override
    {
        CatalogueTest::SetUp();
        dir = root + "/work";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        copy = std::make_unique<OsCopyFile>();
        ASSERT_EQ(OS_CreateMutex(&copy->stLock), 0);
        copy->pcBuffer = static_cast<char*>(OS_AllocMemoryByType(OS_COPY_CHUNK + 1, 0, 1));
        copy->pfnProgress = recordProgress;
        std::lock_guard<std::mutex> lock(g_progressMutex);
        g_progress.clear();
        g_chunks = 0;
    }
    void TearDown() override
    {
        OS_FreeMemory(copy->pcBuffer);
        OS_DestroyMutex(&copy->stLock);
    }

    // Fills the block for src -> dst, with the source's status.
    void prepare(const std::string& src, const std::string& dst, int pausable = 1)
    {
        std::strcpy(copy->aSrcPath, src.c_str());
        std::strcpy(copy->aDestPath, dst.c_str());
        ASSERT_EQ(lstat(src.c_str(), &copy->stSrcStat), 0);
        copy->iPausable = pausable;
        copy->iAbort = 0;
        std::lock_guard<std::mutex> lock(g_progressMutex);
        g_progress.clear();
        g_chunks = 0;
    }

    // Whether a thread waits for the copy block's gate.
    bool gateHasWaiter() { return ::gateHasWaiter(copy.get()); }

    bool gateHeld()
    {
        pthread_mutex_lock(&copy->stLock.mutex);
        bool held = copy->stLock.iHeld != 0;
        pthread_mutex_unlock(&copy->stLock.mutex);
        return held;
    }

    std::string dir;
    std::unique_ptr<OsCopyFile> copy;
};

TEST_F(CopierTest, CopiesInChunksWithProgress)
{
    struct Case {
        size_t size;
        std::vector<int32_t> calls;
    } cases[] = {
        {2 * 1048576, {1048576, 1048576}},
        {100, {100}},
        {0, {}},
        {1048576 + 1, {1048576, 1}},
    };
    for (int pausable : {1, 0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.size);
            const std::string src = dir + "/src", dst = dir + "/dst";
            writeFile(src, pattern(c.size));
            chmod(src.c_str(), 0640);
            unlink(dst.c_str());
            prepare(src, dst, pausable);
            EXPECT_EQ(OS_CopyFile(copy.get()), 0);
            EXPECT_EQ(progress(), c.calls);
            EXPECT_EQ(readFile(dst), readFile(src));
            struct stat st;
            ASSERT_EQ(stat(dst.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640u);
            EXPECT_FALSE(gateHeld());
        }
    }
}

TEST_F(CopierTest, CopiesAcrossFileSystems)
{
    // Another file system: the kernel cannot move the data, the buffer carries it.
    struct stat shm;
    if (stat("/dev/shm", &shm) != 0 || !S_ISDIR(shm.st_mode))
        GTEST_SKIP() << "no /dev/shm";
    char templ[] = "/dev/shm/copier_test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string src = std::string(templ) + "/src", dst = dir + "/dst";
    writeFile(src, pattern(2 * 1048576 + 5));
    prepare(src, dst);
    EXPECT_EQ(OS_CopyFile(copy.get()), 0);
    EXPECT_EQ(progress(), (std::vector<int32_t>{1048576, 1048576, 5}));
    EXPECT_EQ(readFile(dst), readFile(src));
    unlink(src.c_str());
    rmdir(templ);
}

// A sparse file keeps its holes, on the same file system and across two, and its bytes; the
// holes count as copied in the progress.
TEST_F(CopierTest, SparseFilesKeepTheirHoles)
{
    std::vector<std::string> folders{dir};
    char templ[] = "/dev/shm/copier_sparse.XXXXXX";
    struct stat shm;
    if (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && mkdtemp(templ))
        folders.push_back(templ);
    const int64_t size = 48 * 1048576 + 7;
    for (const std::string& from : folders) {
        SCOPED_TRACE(from);
        const std::string src = from + "/sparse", dst = dir + "/sparse-copy";
        unlink(dst.c_str());
        {
            const int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
            ASSERT_EQ(pwrite(fd, "middle", 6, 20 * 1048576 + 3), 6);
            ASSERT_EQ(ftruncate(fd, size), 0);   // ends in a hole
            close(fd);
        }
        struct stat in;
        ASSERT_EQ(stat(src.c_str(), &in), 0);
        if (in.st_blocks * 512 >= size)
            GTEST_SKIP() << "this file system keeps no holes";
        prepare(src, dst);
        EXPECT_EQ(OS_CopyFile(copy.get()), 0);
        struct stat out;
        ASSERT_EQ(stat(dst.c_str(), &out), 0);
        EXPECT_EQ(out.st_size, size);
        EXPECT_LE(out.st_blocks, in.st_blocks + 64) << "holes were filled";
        EXPECT_EQ(readFile(dst), readFile(src));
        int64_t reported = 0;
        for (int32_t n : progress())
            reported += n;
        EXPECT_EQ(reported, size);
        unlink(src.c_str());
    }
    if (folders.size() > 1)
        rmdir(templ);
}

TEST_F(CopierTest, ReplacesAnExistingTargetWhole)
{
    const std::string src = dir + "/src", dst = dir + "/dst";
    writeFile(src, "short");
    writeFile(dst, std::string(5000, 'x'));
    prepare(src, dst);
    ASSERT_EQ(OS_CopyFile(copy.get()), 0);
    EXPECT_EQ(readFile(dst), "short");

    // A target that is a link is replaced, not written through.
    const std::string outside = dir + "/outside";
    writeFile(outside, "keep me");
    unlink(dst.c_str());
    ASSERT_EQ(symlink(outside.c_str(), dst.c_str()), 0);
    prepare(src, dst);
    ASSERT_EQ(OS_CopyFile(copy.get()), 0);
    EXPECT_EQ(readFile(dst), "short");
    EXPECT_EQ(readFile(outside), "keep me");

    // Copying a file onto itself keeps it.
    prepare(src, src);
    ASSERT_EQ(OS_CopyFile(copy.get()), 0);
    EXPECT_EQ(readFile(src), "short");
    std::vector<std::string> left;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
        if (e->d_name[0] == '.' && std::strlen(e->d_name) > 2)
            left.push_back(e->d_name);
    closedir(d);
    EXPECT_TRUE(left.empty());
}

// Files reached by name in folders kept open land where their paths say, also when a folder
// was replaced after it was opened (the copier then looks up the whole path) and when the
// target exists (replaced whole beside it).
TEST_F(CopierTest, CopiesByNameInOpenFolders)
{
    const std::string from = dir + "/from", to = dir + "/to";
    ASSERT_EQ(mkdir(from.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(to.c_str(), 0755), 0);
    OS_OpenFolder srcFolder, destFolder;
    auto copyByName = [&](const std::string& name) {
        const std::string src = from + "/" + name, dst = to + "/" + name;
        prepare(src, dst);
        copy->iSrcDirFd = srcFolder.forPath(src, copy->iSrcNameAt);
        copy->iDestDirFd = destFolder.forPath(dst, copy->iDestNameAt);
        EXPECT_EQ(copy->iSrcNameAt, int32_t(from.size() + 1));
        EXPECT_EQ(copy->iDestNameAt, int32_t(to.size() + 1));
        const int r = OS_CopyFile(copy.get());
        copy->iSrcNameAt = copy->iDestNameAt = 0;
        return r;
    };
    writeFile(from + "/a", pattern(3000));
    writeFile(from + "/b", "bee");
    ASSERT_EQ(copyByName("a"), 0);
    EXPECT_EQ(readFile(to + "/a"), pattern(3000));

    writeFile(to + "/b", std::string(9000, 'x'));
    ASSERT_EQ(copyByName("b"), 0);
    EXPECT_EQ(readFile(to + "/b"), "bee");

    // Both folders removed and made again under the open handles: the copy follows the paths.
    for (const char* name : {"a", "b"}) {
        ASSERT_EQ(unlink((from + "/" + name).c_str()), 0);
        ASSERT_EQ(unlink((to + "/" + name).c_str()), 0);
    }
    for (const std::string& folder : {from, to}) {
        ASSERT_EQ(rmdir(folder.c_str()), 0);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    }
    writeFile(from + "/c", "new c");
    ASSERT_EQ(copyByName("c"), 0);
    EXPECT_EQ(readFile(to + "/c"), "new c");
}

TEST_F(CopierTest, FailuresReportTheSizeAndNeverSucceed)
{
    const std::string src = dir + "/src";
    writeFile(src, pattern(3000));
    // The target's folder is missing.
    prepare(src, dir + "/missing/dst");
    EXPECT_EQ(OS_CopyFile(copy.get()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(progress(), std::vector<int32_t>{3000});

    // The source went away after it was listed.
    prepare(src, dir + "/dst");
    const std::string gone = dir + "/gone";
    ASSERT_EQ(rename(src.c_str(), gone.c_str()), 0);
    EXPECT_EQ(OS_CopyFile(copy.get()), -1);
    EXPECT_EQ(progress(), std::vector<int32_t>{3000});
    EXPECT_FALSE(exists(dir + "/dst"));
    ASSERT_EQ(rename(gone.c_str(), src.c_str()), 0);

    // A size beyond 32 bits is reported in pieces that add up.
    const std::string big = dir + "/big";
    int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(ftruncate(fd, 5LL << 30), 0);
    close(fd);
    prepare(big, dir + "/missing/big");
    EXPECT_EQ(OS_CopyFile(copy.get()), -1);
    int64_t sum = 0;
    for (int32_t p : progress()) {
        EXPECT_GT(p, 0);
        sum += p;
    }
    EXPECT_EQ(sum, 5LL << 30);
    EXPECT_FALSE(gateHeld());
}

// Runs work in a child process as an unprivileged user, so that permissions apply; its exit
// code, or 77 when privileges cannot be dropped here.
int runUnprivileged(const std::function<int()>& work)
{
    pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0) {
            struct passwd* nobody = getpwnam("nobody");
            if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
                _exit(77);
        }
        _exit(work());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(CopierTest, TargetPermissions)
{
    const std::string src = dir + "/src", ro = dir + "/ro";
    writeFile(src, "data");
    chmod(src.c_str(), 0644);
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    writeFile(ro + "/locked", "old");
    chmod((ro + "/locked").c_str(), 0644);
    writeFile(ro + "/open", "older contents");
    chmod((ro + "/open").c_str(), 0666);
    const std::string top = tempRoot.path().toStdString();
    for (std::string p = dir; p.size() >= top.size(); p = p.substr(0, p.rfind('/')))
        chmod(p.c_str(), 0755);

    // A target that cannot be written is a failure (never "done"), and the old file stays.
    prepare(src, ro + "/locked", 0);
    int code = runUnprivileged([&] {
        int r = OS_CopyFile(copy.get());
        return r == -1 && errno == EACCES && progress() == std::vector<int32_t>{4} ? 0 : 1;
    });
    if (code == 77)
        GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(readFile(ro + "/locked"), "old");

    // A writable file in a folder that cannot take new files has no place for its new copy:
    // the copy fails and the file stays whole (a copy written in place and then stopped or
    // failed would leave it cut).
    prepare(src, ro + "/open", 0);
    EXPECT_EQ(runUnprivileged([&] { return OS_CopyFile(copy.get()) == -1 ? 0 : 1; }), 0);
    EXPECT_EQ(readFile(ro + "/open"), "older contents");
}

TEST_F(CopierTest, HeldGatePausesAndAbortStops)
{
    const std::string src = dir + "/src", dst = dir + "/dst";
    writeFile(src, pattern(4 * 1048576 + 10));
    prepare(src, dst);

    // Held before the start: nothing moves until it is released.
    ASSERT_EQ(OS_AcquireMutex(&copy->stLock), 0);
    std::atomic<int> result{99};
    g_holdFirstChunkFor = copy.get();
    std::thread t([&] { result = OS_CopyFile(copy.get()); });
    Joiner joiner{t};
    ASSERT_TRUE(waitFor([&] { return gateHasWaiter(); }));
    EXPECT_EQ(g_chunks.load(), 0);
    ASSERT_EQ(OS_ReleaseMutex(&copy->stLock), 0);

    // Taken during the first chunk: the copy waits at its next step.
    ASSERT_TRUE(waitFor([] { return g_chunks.load() >= 1; }));
    ASSERT_EQ(OS_AcquireMutex(&copy->stLock), 0);
    ASSERT_TRUE(waitFor([&] { return gateHasWaiter(); }));
    EXPECT_EQ(g_chunks.load(), 1);
    EXPECT_EQ(result, 99);
    ASSERT_EQ(OS_ReleaseMutex(&copy->stLock), 0);
    t.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(readFile(dst), readFile(src));

    // A stop while the gate is held ends the copy at its next check with the gate free and no
    // partial target left.
    unlink(dst.c_str());
    prepare(src, dst);
    ASSERT_EQ(OS_AcquireMutex(&copy->stLock), 0);
    std::thread t2([&] { result = OS_CopyFile(copy.get()); });
    Joiner joiner2{t2};
    ASSERT_TRUE(waitFor([&] { return gateHasWaiter(); }));
    copy->iAbort = OS_ABORT_VALUE;
    ASSERT_EQ(OS_ReleaseMutex(&copy->stLock), 0);
    t2.join();
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(gateHeld());
    EXPECT_FALSE(exists(dst));
}

TEST_F(CopierTest, LinksAndWholeItems)
{
    // The chunked copier writes a link's own text.
    const std::string link = dir + "/link";
    ASSERT_EQ(symlink("target/of/link", link.c_str()), 0);
    prepare(link, dir + "/linktext");
    ASSERT_EQ(OS_CopyFile(copy.get()), 0);
    EXPECT_EQ(readFile(dir + "/linktext"), "target/of/link");

    // The whole-item copier keeps links, folders, modes and times, and replaces the target.
    const std::string pkg = dir + "/X.app";
    ASSERT_EQ(system(("mkdir -p '" + pkg + "/Contents/MacOS'").c_str()), 0);
    writeFile(pkg + "/Contents/MacOS/X", "binary");
    chmod((pkg + "/Contents/MacOS/X").c_str(), 0755);
    ASSERT_EQ(symlink("Contents/MacOS/X", (pkg + "/Current").c_str()), 0);
    ASSERT_EQ(mkfifo((pkg + "/fifo").c_str(), 0600), 0);
    struct timespec times[2] = {{1204367400, 0}, {1204367400, 0}};
    utimensat(AT_FDCWD, (pkg + "/Contents/MacOS/X").c_str(), times, 0);
    const std::string out = dir + "/copy.app";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    writeFile(out + "/stale", "old");

    prepare(pkg, out);
    copy->stSrcStat.st_size = 4242;
    ASSERT_EQ(OS_CopyFileSYMLink(copy.get()), 0);
    EXPECT_EQ(progress(), std::vector<int32_t>{4242});
    EXPECT_FALSE(exists(out + "/stale"));
    EXPECT_EQ(readFile(out + "/Contents/MacOS/X"), "binary");
    char text[256] = {};
    ASSERT_GT(readlink((out + "/Current").c_str(), text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "Contents/MacOS/X");
    struct stat st;
    ASSERT_EQ(stat((out + "/Contents/MacOS/X").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(st.st_mtime, 1204367400);

    // A link copied whole stays a link; a missing source fails but still reports its size.
    prepare(link, dir + "/link2");
    ASSERT_EQ(OS_CopyFileSYMLink(copy.get()), 0);
    ASSERT_EQ(lstat((dir + "/link2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    prepare(link, dir + "/link3");
    std::strcpy(copy->aSrcPath, (dir + "/nothing").c_str());
    EXPECT_EQ(OS_CopyFileSYMLink(copy.get()), -1);
    EXPECT_EQ(progress().size(), 1u);
}

class WalkerTest : public CatalogueTest
{
protected:
    void SetUp() override
    {
        CatalogueTest::SetUp();
        walk = std::make_unique<OSFindFileData>();
        ASSERT_EQ(OS_CreateMutex(&walk->stLock), 0);
    }
    void TearDown() override
    {
        if (walk->pDir)
            closedir(walk->pDir);
        OS_DestroyMutex(&walk->stLock);
    }

    // Every entry of folder with its type and size, in name order.
    std::map<std::string, std::pair<int, int64_t>> list(const std::string& folder)
    {
        std::map<std::string, std::pair<int, int64_t>> out;
        folderPath = folder;
        walk->pcFolderPath = folderPath.data();
        walk->pDir = nullptr;
        while (OS_FindFile(walk.get()) == 0)
            out[walk->aFileName] = {walk->iType, walk->llSize};
        EXPECT_EQ(walk->pDir, nullptr);
        return out;
    }

    std::unique_ptr<OSFindFileData> walk;
    std::string folderPath;
};

TEST_F(WalkerTest, TypesAndSpecialFiles)
{
    const std::string d = root + "/walk";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    writeFile(d + "/a.txt", "12345");
    ASSERT_EQ(mkfifo((d + "/b.fifo").c_str(), 0600), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Through the folder's descriptor, so the address stays short however long TMPDIR is.
    const int folder = open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const std::string sock = "/proc/self/fd/" + std::to_string(folder) + "/c.sock";
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(folder);
    writeFile(d + "/d.txt", "1");
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/", (d + "/toRoot").c_str()), 0);
    ASSERT_EQ(symlink(root.c_str(), (d + "/elsewhere").c_str()), 0);
    ASSERT_EQ(symlink("/nothing/here", (d + "/dangling").c_str()), 0);
    ASSERT_EQ(system(("mkdir -p '" + d + "/X.app/Contents/sub'").c_str()), 0);
    writeFile(d + "/X.app/Contents/a", std::string(10, 'a'));
    writeFile(d + "/X.app/Contents/sub/b", std::string(20, 'b'));
    writeFile(d + "/X.app/.hidden", std::string(100, 'h'));
    writeFile(d + "/plain.dir.txt", "");

    // Pipes and sockets are passed over; the rest of the folder is still walked.
    auto entries = list(d + "/");
    close(s);
    std::map<std::string, std::pair<int, int64_t>> expected = {
        {".", {OS_TYPE_FOLDER, entries["."].second}},
        {"..", {OS_TYPE_FOLDER, entries[".."].second}},
        {"a.txt", {OS_TYPE_FILE, 5}},
        {"d.txt", {OS_TYPE_FILE, 1}},
        {"sub", {OS_TYPE_FOLDER, entries["sub"].second}},
        {"toRoot", {OS_TYPE_FILE, 1}},
        {"elsewhere", {OS_TYPE_LINK, int64_t(root.size())}},
        {"dangling", {OS_TYPE_LINK, 13}},
        {"X.app", {OS_TYPE_PACKAGE, 30}},
        {"plain.dir.txt", {OS_TYPE_FILE, 0}},
    };
    EXPECT_EQ(entries, expected);
    // A further call after the end reads no closed stream: it starts the folder again.
    walk->pDir = nullptr;
    EXPECT_EQ(OS_FindFile(walk.get()), 0);
}

// Each of an entry's three times is its own, whether they are equal or not; a folder named
// without its final "/" is walked alike.
TEST_F(WalkerTest, EntryTimesAndFolderWithoutFinalSlash)
{
    const std::string d = root + "/times";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    writeFile(d + "/apart", "1");
    writeFile(d + "/same", "2");
    ASSERT_EQ(symlink(root.c_str(), (d + "/link").c_str()), 0);
    const timespec apart[2] = {{1000000000, 0}, {1200000000, 0}};   // access, modification
    ASSERT_EQ(utimensat(AT_FDCWD, (d + "/apart").c_str(), apart, 0), 0);

    auto asTm = [](time_t t) {
        struct tm out {};
        localtime_r(&t, &out);
        return std::mktime(&out);
    };
    folderPath = d;
    walk->pcFolderPath = folderPath.data();
    walk->pDir = nullptr;
    std::map<std::string, int> seen;
    while (OS_FindFile(walk.get()) == 0) {
        const struct stat& st = walk->stStat;
        seen[walk->aFileName] = walk->iType;
        EXPECT_EQ(std::mktime(&walk->stModTime), asTm(st.st_mtime)) << walk->aFileName;
        EXPECT_EQ(std::mktime(&walk->stChangeTime), asTm(st.st_ctime)) << walk->aFileName;
        EXPECT_EQ(std::mktime(&walk->stAccessTime), asTm(st.st_atime)) << walk->aFileName;
        if (std::string(walk->aFileName) == "apart") {
            EXPECT_EQ(st.st_atime, 1000000000);
            EXPECT_EQ(st.st_mtime, 1200000000);
        }
    }
    EXPECT_EQ(seen["apart"], OS_TYPE_FILE);
    EXPECT_EQ(seen["same"], OS_TYPE_FILE);
    EXPECT_EQ(seen["link"], OS_TYPE_LINK);
}

TEST_F(WalkerTest, BootVolumeEntryAndPassedOverFolders)
{
    tempRoot.setEnv("OMBREL_BOOT_VOLUME_NAME", QStringLiteral("Macintosh HD"));
    ASSERT_EQ(symlink("/", (volumes + "/Macintosh HD").c_str()), 0);
    ASSERT_EQ(symlink("/", (volumes + "/Other").c_str()), 0);
    auto entries = list(volumes + "/");
    EXPECT_EQ(entries["Macintosh HD"].first, OS_TYPE_FOLDER);
    EXPECT_EQ(entries["Other"].first, OS_TYPE_FILE);

    // The top of the boot volume: no pseudo file systems.
    entries = list("/");
    for (const char* pseudo : {"proc", "sys", "dev", "run"})
        EXPECT_EQ(entries.count(pseudo), 0u) << pseudo;
    EXPECT_GT(entries.size(), 2u);
    // The volumes root is never walked into.
    entries = list(root + "/");
    EXPECT_EQ(entries.count("Volumes"), 0u);
    EXPECT_EQ(entries.count("Library"), 1u);
}

TEST_F(WalkerTest, AbortFileInfoAndKindTests)
{
    const std::string f = root + "/file";
    writeFile(f, "abc");
    folderPath = root + "/";
    walk->pcFolderPath = folderPath.data();
    walk->iAbort = OS_ABORT_VALUE;
    EXPECT_EQ(OS_FindFile(walk.get()), -1);
    walk->iAbort = 0;

    std::string path = f;
    walk->pcFolderPath = path.data();
    ASSERT_EQ(OS_GetFileInfo(walk.get()), 0);
    EXPECT_EQ(walk->llSize, 3);
    path = root + "/missing";
    walk->pcFolderPath = path.data();
    EXPECT_EQ(OS_GetFileInfo(walk.get()), -1);

    ASSERT_EQ(mkdir((root + "/Y.bundle").c_str(), 0755), 0);
    EXPECT_EQ(OS_IsFilePackage((root + "/Y.bundle").c_str()), 1);
    EXPECT_EQ(OS_IsFilePackage((root + "/Y.bundle/").c_str()), 1);
    EXPECT_EQ(OS_IsFilePackage(f.c_str()), 0);
    EXPECT_EQ(OS_IsFileAlias(f.c_str()), 0);
    EXPECT_EQ(OS_IsFileAlias((root + "/missing").c_str()), -1);
    tempRoot.setEnv("OMBREL_PACKAGE_EXTENSIONS", QStringLiteral("pages,key"));
    EXPECT_EQ(OS_IsFilePackage((root + "/Y.bundle").c_str()), 0);
}

} // namespace
