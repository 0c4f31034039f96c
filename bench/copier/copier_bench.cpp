// Copier benchmark, run by hand (never by ctest): copies one large file and a tree of small
// files with the storage layer's copier and walker, and the same data with cp in the same run,
// and prints the times and their ratio.
//   copier_bench [--large-mib N] [--files N] [--file-kib N] [--rounds N] [--dir FOLDER]
// Defaults are small enough for about a minute; the full sizes are --large-mib 1024 --files 20000.
#include "OSAL.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawnp, so the commands started here run with the benchmark's own environment.
extern char** environ;

namespace {

struct Options {
    long largeMiB = 256;
    long files = 4000;
    long fileKiB = 8;
    int rounds = 3;
    std::string dir;
};

int64_t g_progressBytes = 0;
void onProgress(int32_t bytes)
{
    g_progressBytes += bytes;
}

void die(const char* what)
{
    std::perror(what);
    std::exit(1);
}

// Fills a file with repeatable pseudo-random bytes: the same seed and size give the same content
// in each run. Only one 1 MiB block is generated, and it is written over and over.
void writeData(const std::string& path, size_t size, unsigned seed)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        die(path.c_str());
    std::vector<char> block(1 << 20);
    // The multiplier is odd, so different seeds give different start values modulo 2^32; seed 0
    // starts at 1.
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : block) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a generator modulo 2^32 repeat after short
        // periods.
        c = char(x >> 24);
    }
    for (size_t done = 0; done < size;) {
        size_t n = std::min(block.size(), size - done);
        // A short count ends the run as an error does, so a source file is never left shorter than
        // asked for and then measured.
        if (::write(fd, block.data(), n) != ssize_t(n))
            die("write");
        done += n;
        // After a full write done is a multiple of the block size, so the index is 0 and byte 0
        // flips: neighbouring 1 MiB blocks of a large file differ in that one byte.
        block[done % block.size()] ^= 1;
    }
    ::close(fd);
}

// Runs a command without a shell, so spaces in paths need no quoting. The arguments come by value
// because argv needs writable strings that live until the spawn. Returns the exit code, or -1 when
// a signal ended the command.
int run(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        die("posix_spawnp");
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void removeTree(const std::string& path)
{
    run({"rm", "-rf", path});
}

// The sync comes before the first time stamp, so data left dirty by earlier steps is not written
// back at the expense of this one. What work itself leaves in the page cache is not flushed before
// the end stamp, for cp and the copier alike.
double seconds(const std::function<void()>& work)
{
    ::sync();
    auto start = std::chrono::steady_clock::now();
    work();
    auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(end - start).count();
}

// The unique_ptr frees only the block: the buffer and the mutex are released by hand at the end of
// main.
std::unique_ptr<OsCopyFile> newCopyBlock()
{
    auto copy = std::make_unique<OsCopyFile>();
    OS_CreateMutex(&copy->stLock);
    copy->pcBuffer = static_cast<char*>(OS_AllocMemoryByType(OS_COPY_CHUNK + 1, MEM_TYPE_PLAIN, 1));
    copy->pfnProgress = onProgress;
    copy->iPausable = 1; // as the daemon copies
    return copy;
}

// One block serves all copies, so the paths, the source's stat and the abort value are set anew
// for each file. A failed lstat counts as a failed copy.
bool copyOne(OsCopyFile* copy, const std::string& src, const std::string& dst)
{
    std::snprintf(copy->aSrcPath, sizeof copy->aSrcPath, "%s", src.c_str());
    std::snprintf(copy->aDestPath, sizeof copy->aDestPath, "%s", dst.c_str());
    if (::lstat(copy->aSrcPath, &copy->stSrcStat) != 0)
        return false;
    copy->iAbort = 0;
    return OS_CopyFile(copy) == 0;
}

// Walks src with the walker and copies every file into dst, creating folders as it goes.
long copyTree(OsCopyFile* copy, const std::string& src, const std::string& dst)
{
    if (::mkdir(dst.c_str(), 0755) != 0 && errno != EEXIST)
        die(dst.c_str());
    auto walk = std::make_unique<OSFindFileData>();
    OS_CreateMutex(&walk->stLock);
    // OS_FindFile reads pcFolderPath through the pointer, so this string must stay alive and
    // unchanged until the walk ends.
    std::string folder = src + "/";
    walk->pcFolderPath = folder.data();
    // A null pDir makes the first OS_FindFile open the folder. The walker closes the stream and
    // clears the pointer again when it reaches the end.
    walk->pDir = nullptr;
    long copied = 0;
    std::vector<std::string> subfolders;
    while (OS_FindFile(walk.get()) == 0) {
        // The walker also returns "." and ".." as folders; without this test the recursion would
        // enter the same folder again and climb to its parent.
        if (walk->aFileName[0] == '.')
            continue;
        const std::string from = src + "/" + walk->aFileName;
        const std::string to = dst + "/" + walk->aFileName;
        // Packages and links match neither branch and are not copied. The tree built in main holds
        // only plain folders and files.
        if (walk->iType == OS_TYPE_FOLDER)
            subfolders.push_back(walk->aFileName);
        else if (walk->iType == OS_TYPE_FILE && copyOne(copy, from, to))
            ++copied;
    }
    OS_DestroyMutex(&walk->stLock);
    // Subfolders are copied after this folder's walk has ended, so only one folder stream is open
    // at a time, however deep the tree is.
    for (const std::string& sub : subfolders)
        copied += copyTree(copy, src + "/" + sub, dst + "/" + sub);
    return copied;
}

// The fastest round is the one least disturbed by other load. The list must not be empty, which
// the minimum of one round ensures.
double best(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--large-mib")
            o.largeMiB = std::atol(argv[i + 1]);
        else if (a == "--files")
            o.files = std::atol(argv[i + 1]);
        else if (a == "--file-kib")
            o.fileKiB = std::atol(argv[i + 1]);
        else if (a == "--rounds")
            o.rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--dir")
            o.dir = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    // A folder given with --dir must exist already, since only the files and folders inside it are
    // created. Otherwise mkdtemp replaces the X characters in templ, which then holds the real
    // name.
    if (o.dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp && *tmp ? tmp : "/var/tmp";
        std::string templ = base + "/copier_bench.XXXXXX";
        if (!mkdtemp(templ.data()))
            die("mkdtemp");
        o.dir = templ;
    }
    std::printf("copier benchmark in %s: %ld MiB file, %ld files of %ld KiB, best of %d\n",
                o.dir.c_str(), o.largeMiB, o.files, o.fileKiB, o.rounds);

    const std::string large = o.dir + "/large.bin";
    writeData(large, size_t(o.largeMiB) << 20, 1);
    const std::string tree = o.dir + "/tree";
    ::mkdir(tree.c_str(), 0755);
    for (long i = 0; i < o.files; ++i) {
        // Files are spread 200 to a folder: file 399 goes to d1, and file 400 creates d2 before it
        // is written.
        std::string sub = tree + "/d" + std::to_string(i / 200);
        if (i % 200 == 0)
            ::mkdir(sub.c_str(), 0755);
        // The remainder varies the sizes: with 8 KiB, file 0 has 8192 bytes, file 976 has 9168 and
        // file 977 has 8192 again.
        writeData(sub + "/f" + std::to_string(i), size_t(o.fileKiB) * 1024 + size_t(i % 977),
                  unsigned(i));
    }
    {
        // Both sides start from a warm cache.
        int fd = ::open(large.c_str(), O_RDONLY);
        std::vector<char> buf(1 << 20);
        while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
        }
        if (fd >= 0)
            ::close(fd);
    }

    auto copy = newCopyBlock();
    std::vector<double> copierLarge, cpLarge, copierTree, cpTree;
    for (int r = 0; r < o.rounds; ++r) {
        const std::string out1 = o.dir + "/out-copier.bin", out2 = o.dir + "/out-cp.bin";
        ::unlink(out1.c_str());
        ::unlink(out2.c_str());
        cpLarge.push_back(seconds([&] { run({"cp", large, out2}); }));
        copierLarge.push_back(seconds([&] {
            if (!copyOne(copy.get(), large, out1))
                die("OS_CopyFile");
        }));
        const std::string t1 = o.dir + "/tree-copier", t2 = o.dir + "/tree-cp";
        // Both targets must be gone before the copies: cp -r into an existing t2 would create
        // t2/tree instead of filling t2. The removal stays outside the timed part.
        removeTree(t1);
        removeTree(t2);
        cpTree.push_back(seconds([&] { run({"cp", "-r", tree, t2}); }));
        long n = 0;
        copierTree.push_back(seconds([&] { n = copyTree(copy.get(), tree, t1); }));
        // Each source file is a regular file that the walker returns, so a lower count means that
        // a copy failed, and its time would not be comparable.
        if (n != o.files) {
            std::fprintf(stderr, "copied %ld of %ld files\n", n, o.files);
            return 1;
        }
        // The copier's output is compared after timing, and any status but 0, including -1, fails
        // the run.
        if (run({"cmp", "-s", large, out1}) != 0 || run({"diff", "-r", "-q", tree, t1}) != 0) {
            std::fprintf(stderr, "copies differ from their sources\n");
            return 1;
        }
    }
    // Ratios compare the best rounds, which need not be the same round: 0.55 s against 0.50 s
    // gives 1.10. The targets are only printed and do not change the exit code.
    const double rl = best(copierLarge) / best(cpLarge), rt = best(copierTree) / best(cpTree);
    std::printf("large file : copier %7.3f s   cp %7.3f s   ratio %.2f (target <= 1.10)\n",
                best(copierLarge), best(cpLarge), rl);
    std::printf("small files: copier %7.3f s   cp %7.3f s   ratio %.2f (target <= 1.25)\n",
                best(copierTree), best(cpTree), rt);
    OS_FreeMemory(copy->pcBuffer);
    OS_DestroyMutex(&copy->stLock);
    removeTree(o.dir);
    return 0;
}
