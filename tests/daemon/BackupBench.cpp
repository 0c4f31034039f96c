// backup_bench: times backupd against cp -a and rsync -a on one generated tree.
//   backup_bench BACKUPD [--work DIR] [--large-mib N] [--small N] [--keep]
// Generates N MiB in 128 MiB files plus the small files, then times: cp -a (full), rsync -a
// (full, unchanged, 1% changed), backupd (full, unchanged incremental, 1% changed incremental)
// and the client library's restore of the newest version into an empty folder against cp -a of
// the full version's folder, and prints each figure with its ratio, for backupd with and
// without the run's fixed wait; then the daemon's start-up merge of the set and the cost of the
// place check merges and runs make. Run by hand (bench/backup/run), never by ctest.
#include "BkupMsgClient.h"
#include "OSAL.h"
#include "QNBkup_Internal.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reads the steady clock, so a difference of two calls stays right even if the wall clock is set
// in between.
double now_s()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The fixed seed gives the same sizes and contents for the same arguments on every run. It must
// not be zero: the shifts and xors below would then return zero for ever.
uint64_t g_state = 88172645463325252ULL;
uint64_t next_random()
{
    g_state ^= g_state << 13;
    g_state ^= g_state >> 7;
    g_state ^= g_state << 17;
    return g_state;
}

// Fills the file with pseudo-random words, drawn afresh for each 1 MiB block. False when open, a
// write or close fails, and a partly written file then stays behind.
bool write_file(const std::string& path, size_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::vector<uint64_t> block(1 << 17);   // 1 MiB
    size_t left = size;
    while (left > 0) {
        for (uint64_t& w : block)
            w = next_random();
        // The last write is cut to what is left: a 300-byte file draws a whole block but writes
        // 300 bytes. A short write counts as a failure.
        const size_t n = left < block.size() * 8 ? left : block.size() * 8;
        if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
            close(fd);
            return false;
        }
        left -= n;
    }
    return close(fd) == 0;
}

// The exit status of the shell command, or -1 when the shell could not be started or was ended by
// a signal.
int run(const std::string& command)
{
    const int r = std::system(command.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// The sync comes before the clock starts, so that data still unwritten from an earlier step is not
// charged to this command. A failing command is reported on stderr, but its time is returned all
// the same.
double timed(const std::string& command)
{
    run("sync");
    const double t = now_s();
    if (run(command) != 0)
        std::fprintf(stderr, "failed: %s\n", command.c_str());
    return now_s() - t;
}

// Sends 101 and waits for the run's 122; the seconds it took, or -1.
double timed_backup(BkupMsgClient& client)
{
    run("sync");
    const double t = now_s();
    if (!client.send(101))
        return -1;
    for (;;) {
        // The hour's bound applies to each record, not to the whole run. Records with other ids
        // are dropped and the wait goes on.
        auto m = client.next(3600000);
        if (!m)
            return -1;
        if (m->id == 122)
            return now_s() - t;
    }
}

// Passes the end of a restore from the callback to the thread waiting in timed_restore; a code of
// -1 means that no end has been reported yet.
struct RestoreEnd {
    std::mutex lock;
    std::condition_variable changed;
    int code = -1;
} g_restore;

void restore_callback(int code, int, const char*, int64_t)
{
    // Progress does not wake the waiter; any other code, success or failure, is taken as the end.
    if (code == QNBKUP_RESTORE_PROGRESS)
        return;
    std::lock_guard<std::mutex> hold(g_restore.lock);
    g_restore.code = code;
    g_restore.changed.notify_all();
}

// Restores the volume "Data" of the version into target; the seconds it took, or -1.
double timed_restore(const std::string& versionURL, const std::string& target, int* code)
{
    run("sync");
    // Cleared before the restore starts, since the callback may report the end before this
    // function gets to its wait.
    g_restore.code = -1;
    const double t = now_s();
    if (QNBkup_RestoreFromVersion(nullptr, 1, versionURL.c_str(), "Data", target.c_str(),
                                  &restore_callback, 0) != 0)
        return -1;
    std::unique_lock<std::mutex> hold(g_restore.lock);
    // Testing the code first handles an end reported before the wait began, and wake-ups without
    // cause. There is no time limit here.
    g_restore.changed.wait(hold, [] { return g_restore.code != -1; });
    *code = g_restore.code;
    return now_s() - t;
}

// The URLs of the catalogue's versions, oldest first.
std::vector<std::string> version_urls()
{
    std::vector<std::string> urls;
    sGetVerDetails* versions = nullptr;
    int count = 0;
    if (OS_GetVersionList(nullptr, 0, &versions, &count) == 0 && versions) {
        for (int i = 0; i < count; ++i)
            if (versions[i].pcURL)
                urls.emplace_back(versions[i].pcURL);
        // The strings were copied into urls above, so the list can go.
        OS_FreeMemory(versions);
    }
    return urls;
}

// The status the catalogue holds for the last backup, read straight after each run because the
// next one may replace it. It is -100 when it cannot be read, which main counts as not completed.
int last_status()
{
    LastBkupStatus* status = nullptr;
    int code = -100;
    if (OS_GetLastBkupStatus(&status) == 0 && status)
        code = status->iStatus;
    OS_FreeMemory(status);
    return code;
}

} // namespace

// Returns 2 without arguments, 1 when preparation fails or a backup or the restore does not
// complete, and otherwise 0. The times and targets are only printed and do not affect the result.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: backup_bench BACKUPD [--work DIR] [--large-mib N] [--small N] "
                             "[--keep]\n");
        return 2;
    }
    const std::string backupd = argv[1];
    std::string work;
    long largeMiB = 1024;
    long small = 50000;
    bool keep = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--work" && i + 1 < argc)
            work = argv[++i];
        else if (a == "--large-mib" && i + 1 < argc)
            largeMiB = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--small" && i + 1 < argc)
            small = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--keep")
            keep = true;
    }
    if (work.empty()) {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/var/tmp/backup-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            return 1;
        work = tmpl;
    }
    // Without rsync its figures stay at -1 and the report leaves out the comparison.
    const bool haveRsync = run("command -v rsync >/dev/null 2>&1") == 0;
    const std::string src = work + "/src/Data";
    const std::string root = work + "/root";
    const std::string dest = work + "/dest";
    run("mkdir -p '" + src + "' '" + root + "/Volumes' '" + dest + "'");
    // The source appears under the root as the volume "Data", the name timed_restore asks for.
    symlink(src.c_str(), (root + "/Volumes/Data").c_str());

    std::printf("generating %ld MiB in large files and %ld small files in %s\n", largeMiB, small,
                work.c_str());
    for (long i = 0; i * 128 < largeMiB; ++i) {
        // The last file takes the remainder: 300 MiB gives files of 128, 128 and 44 MiB.
        const long mib = largeMiB - i * 128 < 128 ? largeMiB - i * 128 : 128;
        if (!write_file(src + "/large" + std::to_string(i) + ".bin", size_t(mib) << 20))
            return 1;
    }
    std::vector<std::string> smallFiles;
    for (long i = 0; i < small; ++i) {
        // A hundred files to a folder: file 250 becomes small/d2/f250.txt. Folders are made when
        // their first file comes up.
        const std::string dir = src + "/small/d" + std::to_string(i / 100);
        if (i % 100 == 0) {
            mkdir((src + "/small").c_str(), 0755);
            mkdir(dir.c_str(), 0755);
        }
        smallFiles.push_back(dir + "/f" + std::to_string(i) + ".txt");
        // Sizes run from 100 to 8099 bytes.
        if (!write_file(smallFiles.back(), 100 + next_random() % 8000))
            return 1;
    }
    // Reads the tree once so that, as far as memory allows, it is cached and the first timed copy
    // does not alone pay for cold reads.
    run("cat '" + src + "'/large*.bin > /dev/null; find '" + src + "' -type f -exec cat {} + > /dev/null");
    sleep(1);   // the tree's times lie in an earlier second than the first backup

    // Set before the fork, so both this process and the daemon have it; the port, tag and
    // interfaces are set in the child only.
    setenv("OMBREL_ROOT", root.c_str(), 1);
    char folder[OS_PATH_SIZE];
    char url[OS_PATH_SIZE];
    // The chain stops at the first call that fails. The last merge is dated now here, and set to
    // -1 later, before the start that times the merge.
    if (OS_InitXMLPath() != 0 || OS_GetWindowsDirectory(folder, sizeof folder) != 0
        || OS_InitDB(nullptr, 0) != 0 || OS_SetBackupEnabled(1) != 0
        || OS_SetLastMergeTime(time(nullptr)) != 0 || OS_GetURLFromPath(dest.c_str(), url) != 0
        || OS_SetDestinationPath(url) != 0) {
        std::fprintf(stderr, "catalogue could not be prepared\n");
        return 1;
    }

    const int port = freeLoopbackPort();
    // Used for both daemon starts, with the same port and, through getppid, the same tag. If exec
    // fails, _exit ends the child without flushing output buffers copied from the parent.
    auto startDaemon = [&] {
        const pid_t child = fork();
        if (child == 0) {
            setenv("OMBREL_BACKUP_PORT", std::to_string(port).c_str(), 1);
            setenv("OMBREL_BACKUP_SEMAPHORE_TAG", ("bench" + std::to_string(getppid())).c_str(), 1);
            setenv("OMBREL_INTERFACES", "eth0,10.0.0.2,255.255.255.0,10.0.0.255,02:00:00:00:00:01", 1);
            execl(backupd.c_str(), backupd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return child;
    };
    pid_t pid = startDaemon();
    BkupMsgClient client;
    // Connecting retries for up to ten seconds while the daemon comes up; a failed exec also ends
    // here, as a connection that never succeeds.
    if (pid < 0 || !client.connectTo(port, 10000)) {
        std::fprintf(stderr, "backupd did not start\n");
        return 1;
    }

    const double cpFull = timed("cp -a '" + src + "' '" + work + "/cp-copy'");
    double rsFull = -1, rsSame = -1, rsChanged = -1;
    if (haveRsync) {
        // The first pass fills an empty folder, the second finds nothing to copy and so times the
        // comparison alone.
        rsFull = timed("rsync -a '" + src + "/' '" + work + "/rsync-copy/'");
        rsSame = timed("rsync -a '" + src + "/' '" + work + "/rsync-copy/'");
    }
    const double bkFull = timed_backup(client);
    const int fullStatus = last_status();
    sleep(1);
    const double bkSame = timed_backup(client);
    const int sameStatus = last_status();

    // 1% of the files change.
    sleep(1);
    // Rewrites every hundredth small file, 500 of 50000. The large files stay as they are, so the
    // 1% is by count, not by bytes.
    for (size_t i = 0; i < smallFiles.size(); i += 100)
        write_file(smallFiles[i], 100 + next_random() % 8000);
    if (haveRsync)
        rsChanged = timed("rsync -a '" + src + "/' '" + work + "/rsync-copy/'");
    sleep(1);
    const double bkChanged = timed_backup(client);
    const int changedStatus = last_status();

    // Restore of the newest version against cp -a of the version folder holding the full tree.
    const std::vector<std::string> urls = version_urls();
    double cpStored = -1, rsRestore = -1;
    int restoreCode = -1;
    // Three runs should leave three versions, the full one first and the newest last. With fewer,
    // restoreCode stays -1 and the bench returns 1.
    if (urls.size() >= 3) {
        char fullFolder[OS_PATH_SIZE];
        int mounted = 0;
        if (OS_GetPathFromURL(urls.front().c_str(), fullFolder, &mounted) == 0) {
            std::string folder = fullFolder;
            // Trailing spaces are cut because inside the quotes of the shell command they would be
            // part of the folder's name.
            while (!folder.empty() && folder.back() == ' ')
                folder.pop_back();
            cpStored = timed("cp -a '" + folder + "' '" + work + "/cp-stored'");
            run("mkdir -p '" + work + "/restored'");
            rsRestore = timed_restore(urls.back(), work + "/restored", &restoreCode);
        }
    }

    // The figures with and without the run's fixed one-second wait.
    const double wait = 1.0;
    // A ratio below 1 means the first figure is the faster: 2 s against 4 s prints 0.50.
    auto line = [](const char* what, const char* variant, double ours, double ref,
                   const char* refName, const char* target) {
        std::printf("%-30s %-9s %8.2fs %8.2fs %7.2f   (%s%s)\n", what, variant, ours, ref,
                    ours / ref, refName, target);
    };
    // Prints two lines, the second with the wait taken off: 3 s against 4 s gives 0.75, then 0.50.
    // The target stands on the second line only.
    auto pair = [&](const char* what, double ours, double ref, const char* refName,
                    const char* target) {
        line(what, "", ours, ref, refName, "");
        line(what, "no wait", ours - wait, ref, refName, target);
    };
    std::printf("\n%-30s %-9s %9s %9s %7s\n", "", "", "ours", "reference", "ratio");
    pair("full backup", bkFull, cpFull, "cp -a", "; target <= 1.0");
    if (haveRsync) {
        pair("full backup", bkFull, rsFull, "rsync -a", "");
        pair("incremental, nothing changed", bkSame, rsSame, "rsync -a", "; target <= 0.7");
        pair("incremental, 1% changed", bkChanged, rsChanged, "rsync -a", "; target <= 0.8");
    } else {
        std::printf("%-30s %-9s %8.2fs %9s\n", "incremental, nothing changed", "", bkSame,
                    "(no rsync)");
        std::printf("%-30s %-9s %8.2fs %9s\n", "incremental, 1% changed", "", bkChanged,
                    "(no rsync)");
    }
    line("restore of the newest", "", rsRestore, cpStored, "cp -a of the full version folder",
         "; target <= 1.0");
    std::printf("run results: %d %d %d (1 = completed); restore %d (%d = done)\n", fullStatus,
                sameStatus, changedStatus, restoreCode, QNBKUP_RESTORE_DONE);
    std::printf("\"no wait\" takes the run's fixed one-second wait before it names its version "
                "off the backupd figure; the restore has no such wait\n");

    QNBkup_SDKUnInit();   // joins the restore's thread

    // The start-up merge of the set the runs made, from a fresh start of the daemon, and the
    // place check a merge makes before it changes the set (and before each fold, twice).
    kill(pid, SIGTERM);
    // The old daemon must be gone before the next one starts on the same port.
    waitpid(pid, nullptr, 0);
    client.close();
    double merge = -1;
    // The time runs from before the fork to record 124, and stays -1 if that does not come within
    // ten minutes.
    if (OS_SetLastMergeTime(-1) == 0) {
        const double t = now_s();
        pid = startDaemon();
        BkupMsgClient watcher;
        if (pid > 0 && watcher.connectTo(port, 10000) && watcher.waitFor(124, 600000))
            merge = now_s() - t;
    }
    double check = -1;
    char* mac = nullptr;
    if (OS_GetMacAddressFromDB(&mac) == 0 && mac) {
        const std::string set = dest + "/Local Backup/" + mac;
        constexpr int kChecks = 1000;
        char why[OS_PATH_SIZE];
        const double t = now_s();
        int refused = 0;
        for (int i = 0; i < kChecks; ++i)
            refused += OS_CheckWritePlace(set.c_str(), why, sizeof why) != 0;
        // One refusal voids the average; otherwise 0.05 s for the 1000 checks gives 50 us each.
        check = refused ? -1 : (now_s() - t) / kChecks;
    }
    OS_FreeMemory(mac);
    std::printf("\nstart-up merge of the set (%zu versions, daemon start included) %8.2fs\n",
                urls.size(), merge);
    std::printf("place check of the set: %.1f us each (a merge makes 2, and 2 more per fold)\n",
                check * 1e6);
    std::fflush(stdout);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // Removes the whole work folder, also one given with --work, so nothing else should be kept in
    // it.
    if (!keep)
        run("rm -rf '" + work + "'");
    return (fullStatus == 1 && sameStatus == 1 && changedStatus == 1
            && restoreCode == QNBKUP_RESTORE_DONE)
               ? 0
               : 1;
}
