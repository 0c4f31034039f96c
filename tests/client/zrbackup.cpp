// zrbackup: a small command-line client of the backup client library, which it loads at run
// time and drives through its exported functions, as the front-ends do. Run "zrbackup --help".
//
// Output for scripts: events are printed as "event CODE VALUE: words", restore callbacks as
// "restore CODE PERCENT FILE: words", a run's result as "status CODE: words". Exit status 0 on
// success, 1 when the daemon or the library reported a failure, 2 for a usage error.
#include "QNBkup.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ZRBACKUP_DEFAULT_LIBRARY
#define ZRBACKUP_DEFAULT_LIBRARY "/usr/local/lib/libZrLocalBackup.so"
#endif

namespace {

void* g_library = nullptr;

template <typename F>
F lookup(const char* name)
{
    void* symbol = dlsym(g_library, name);
    if (!symbol) {
        std::fprintf(stderr, "zrbackup: %s is missing from the library\n", name);
        std::exit(2);
    }
    return reinterpret_cast<F>(symbol);
}
#define QN(name) lookup<decltype(&name)>(#name)

// ---------------------------------------------------------------------------------------------
// What the codes mean, in one place.
// ---------------------------------------------------------------------------------------------

struct Meaning {
    int code;
    const char* words;
};

const char* wordsFor(const Meaning* table, size_t n, int code)
{
    for (size_t i = 0; i < n; ++i)
        if (table[i].code == code)
            return table[i].words;
    return "an unknown code";
}
#define WORDS(table, code) wordsFor(table, sizeof table / sizeof table[0], code)

// Results of a backup run, as the catalogue's last-backup status keeps them.
const Meaning kStatus[] = {
    {1, "the backup completed"},
    {125, "the backup completed, but some files could not be copied"},
    {104, "the backup was stopped"},
    {0, "nothing was backed up (no volume to walk, or the run failed before copying)"},
    {128, "the version's file list could not be written"},
    {113, "an old version could not be discarded to make room"},
    {117, "the destination is full and old versions were kept"},
    {2, "the destination could not be reached"},
    {127, "the destination could not be used"},
    {129, "this computer's network address (MAC) could not be read"},
    {130, "the previous version's file list could not be read"},
};

const Meaning kEvents[] = {
    {QNBKUP_EVENT_RECEIVE_FAILED, "the connection to the daemon failed"},
    {QNBKUP_EVENT_MERGE_STARTED, "old versions are being merged"},
    {QNBKUP_EVENT_DAEMON_CLOSED, "the daemon closed the connection"},
    {QNBKUP_EVENT_BACKUP_ABORTED, "the backup is stopping"},
    {QNBKUP_EVENT_DEST_FULL, "the destination is full"},
    {QNBKUP_EVENT_PROGRESS, "per cent done"},
    {QNBKUP_EVENT_BACKUP_ENDED, "the backup ended"},
    {QNBKUP_EVENT_MERGE_ENDED, "the merge ended"},
    {QNBKUP_EVENT_PAUSED, "the backup is paused"},
    {QNBKUP_EVENT_RESTORE_HELD, "refused: a restore is running"},
    {QNBKUP_EVENT_CONNECTED, "connected to the daemon"},
    {QNBKUP_EVENT_COPY_DONE, "copying done"},
    {QNBKUP_EVENT_BACKUP_STARTED, "the backup started"},
    {1, "the backup completed"},
    {3, "the destination is full"},
    {125, "the backup completed with errors"},
};

const Meaning kRestore[] = {
    {QNBKUP_RESTORE_DONE, "every file was restored"},
    {QNBKUP_RESTORE_LOST, "the backup or the target went away"},
    {QNBKUP_RESTORE_DISK_FULL, "the target is full"},
    {QNBKUP_RESTORE_STOPPED, "the restore was stopped"},
    {QNBKUP_RESTORE_PARTIAL, "some files could not be restored"},
    {QNBKUP_RESTORE_PROGRESS, "per cent done"},
    {QNBKUP_RESTORE_BAD_TARGET, "the target folder is missing or its path is too long"},
    {QNBKUP_RESTORE_BUSY, "another restore is running"},
    {QNBKUP_RESTORE_NO_LIST, "the version, or the folder in it, could not be found"},
    {QNBKUP_RESTORE_REFUSED, "refused: the daemon is busy with a backup or a merge"},
};

const Meaning kStates[] = {
    {QNBKUP_STATE_BACKING_UP, "a backup is running"},
    {QNBKUP_STATE_IDLE, "idle"},
    {QNBKUP_STATE_MERGING, "old versions are being merged"},
    {QNBKUP_STATE_UNREACHABLE, "the daemon is not running or does not answer"},
    {-1, "the daemon gave no usable answer"},
};

// ---------------------------------------------------------------------------------------------

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<int> g_events;
int g_restoreEnd = -1;

int timeoutMs()
{
    const char* env = std::getenv("ZRBACKUP_TIMEOUT_MS");
    return env && std::atoi(env) > 0 ? std::atoi(env) : 120000;
}

void onEvent(int code, int value)
{
    std::printf("event %d %d: %s\n", code, value, WORDS(kEvents, code));
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(code);
    g_cv.notify_all();
}

void onRestore(int code, int percent, const char* file, int64_t)
{
    std::printf("restore %d %d %s: %s\n", code, percent, file && *file ? file : "-",
                WORDS(kRestore, code));
    std::fflush(stdout);
    if (code == QNBKUP_RESTORE_PROGRESS || code == QNBKUP_RESTORE_BUSY)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_restoreEnd = code;
    g_cv.notify_all();
}

// Waits until one of the codes has arrived after position from; the code, or -1 after the
// time-out.
int waitEvent(std::initializer_list<int> codes, size_t from = 0)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    int found = -1;
    g_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs()), [&] {
        for (size_t i = from; i < g_events.size(); ++i)
            for (int code : codes)
                if (g_events[i] == code) {
                    found = code;
                    return true;
                }
        return false;
    });
    return found;
}

size_t eventCount()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_events.size();
}

// Asks the daemon's state: false (with a message) when it does not answer.
bool daemonAnswers()
{
    int state = 0, percent = 0;
    QN(QNBkup_GetSchedularResponse)(103, &state, &percent);
    if (state == QNBKUP_STATE_UNREACHABLE || state == -1) {
        const char* port = std::getenv("OMBREL_BACKUP_PORT");
        std::fprintf(stderr,
                     "zrbackup: the backup daemon does not answer on 127.0.0.1 port %s: start "
                     "backupd first\n",
                     port ? port : "52693");
        return false;
    }
    return true;
}

bool connect()
{
    if (!daemonAnswers())
        return false;
    if (!QN(QNBkup_SDKInit)(&onEvent, nullptr, nullptr)) {
        std::fprintf(stderr, "zrbackup: the library could not start its connection\n");
        return false;
    }
    if (waitEvent({QNBKUP_EVENT_CONNECTED}) < 0) {
        std::fprintf(stderr, "zrbackup: no connection to the daemon\n");
        return false;
    }
    return true;
}

// Settings are stored whether or not the daemon runs; a running one is told on a connection.
bool connectIfRunning()
{
    int state = 0, percent = 0;
    QN(QNBkup_GetSchedularResponse)(103, &state, &percent);
    return state != QNBKUP_STATE_UNREACHABLE && QN(QNBkup_SDKInit)(&onEvent, nullptr, nullptr)
        && waitEvent({QNBKUP_EVENT_CONNECTED}) >= 0;
}

// After a setter: a state query answered on a later connection shows that the daemon has taken
// the earlier one in, so the reload message is read before this process closes it.
void settle(bool connected)
{
    int state = 0, percent = 0;
    if (connected)
        QN(QNBkup_GetSchedularResponse)(103, &state, &percent);
}

void usage(FILE* out)
{
    std::fprintf(out,
        "usage: zrbackup [--library PATH] COMMAND [ARGUMENTS]\n"
        "\n"
        "Drives the backup daemon through the backup client library.\n"
        "\n"
        "commands:\n"
        "  enable | disable        turn backups on or off (a backup needs them on)\n"
        "  setdest FOLDER          back up into FOLDER (a local folder this user can write, or\n"
        "                          a file:// or smb:// URL)\n"
        "  backup                  back up now and wait for the run's end\n"
        "  state                   what the daemon is doing\n"
        "  versions                one line per version: name, tab, URL\n"
        "  restore URL SOURCE TARGET [OTHER_ROOT]\n"
        "                          restore the folder SOURCE of the version URL into the\n"
        "                          folder TARGET; SOURCE starts with the volume's name, as\n"
        "                          in \"Data/Documents\" (with OTHER_ROOT: from a backup disk)\n"
        "  history PATH            the stored copies of a file or folder\n"
        "\n"
        "The library is %s unless --library or OMBREL_BACKUP_LIBRARY names another.\n"
        "OMBREL_BACKUP_PORT names the daemon's port; ZRBACKUP_TIMEOUT_MS bounds every wait\n"
        "(default 120000).\n",
        ZRBACKUP_DEFAULT_LIBRARY);
}

int usageError(const char* what)
{
    std::fprintf(stderr, "zrbackup: %s\n\n", what);
    usage(stderr);
    return 2;
}

bool isDirectory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string percentDecoded(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1])
            && std::isxdigit(text[i + 2])) {
            out.push_back(char(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The destination URL of a folder or URL argument; "" (with a message) when it is a local
// folder this user cannot write.
std::string destinationOf(const std::string& arg)
{
    std::string local;
    std::string url;
    if (arg.compare(0, 7, "file://") == 0) {
        const size_t slash = arg.find('/', 7);
        local = slash == std::string::npos ? std::string("/") : percentDecoded(arg.substr(slash));
        url = arg;
    } else if (arg.find("://") != std::string::npos) {
        return arg;   // a share: the daemon mounts it when it runs
    } else {
        char* real = ::realpath(arg.c_str(), nullptr);
        local = real ? real : arg;
        std::free(real);
        url = "file://localhost" + local;
    }
    if (!isDirectory(local)) {
        std::fprintf(stderr, "zrbackup: %s is not a folder\n", local.c_str());
        return std::string();
    }
    if (::access(local.c_str(), W_OK | X_OK) != 0) {
        std::fprintf(stderr, "zrbackup: %s is a folder this user cannot write\n", local.c_str());
        return std::string();
    }
    return url;
}

int backup()
{
    int enabled = 0;
    if (QN(QNBkup_GetBackupEnabled)(&enabled) == 0 && !enabled) {
        std::fprintf(stderr, "zrbackup: backups are turned off: run \"zrbackup enable\" first\n");
        return 1;
    }
    if (!connect())
        return 1;
    const size_t from = eventCount();
    const int r = QN(QNBkup_BkupStart)();
    if (r == QNBKUP_NO_DESTINATION) {
        std::fprintf(stderr, "zrbackup: no destination is set: run \"zrbackup setdest FOLDER\" "
                             "first\n");
        return 1;
    }
    if (r != 0) {
        std::fprintf(stderr, "zrbackup: the request could not be sent to the daemon\n");
        return 1;
    }
    const int end = waitEvent({QNBKUP_EVENT_BACKUP_ENDED, QNBKUP_EVENT_DAEMON_CLOSED,
                               QNBKUP_EVENT_RECEIVE_FAILED, QNBKUP_EVENT_RESTORE_HELD},
                              from);
    if (end == QNBKUP_EVENT_RESTORE_HELD) {
        std::fprintf(stderr, "zrbackup: the backup was refused: a restore is running\n");
        return 1;
    }
    if (end == QNBKUP_EVENT_DAEMON_CLOSED || end == QNBKUP_EVENT_RECEIVE_FAILED) {
        std::fprintf(stderr, "zrbackup: the daemon went away during the backup; the run did "
                             "not finish\n");
        return 1;
    }
    if (end < 0) {
        std::fprintf(stderr, "zrbackup: the backup did not end within %d ms\n", timeoutMs());
        return 1;
    }
    LastBkupStatus* status = nullptr;
    if (QN(QNBkup_GetBkupStatus)(&status) != 0) {
        std::fprintf(stderr, "zrbackup: the result could not be read from the catalogue\n");
        return 1;
    }
    std::printf("status %d: %s\n", status->iStatus, WORDS(kStatus, status->iStatus));
    const bool ok = status->iStatus == 1 || status->iStatus == 125;
    QN(QNBkup_FreeMemory)(status);
    return ok ? 0 : 1;
}

int restore(int argc, char** argv)
{
    if (!connect())
        return 1;
    const char* otherRoot = argc == 5 ? argv[4] : nullptr;
    const int r = QN(QNBkup_RestoreFromVersion)(otherRoot, 0, argv[1], argv[2], argv[3],
                                                &onRestore, otherRoot ? 1 : 0);
    if (r != 0) {
        std::fprintf(stderr, "zrbackup: the restore did not start (%d: %s)\n", r,
                     r == QNBKUP_RESTORE_REFUSED ? WORDS(kRestore, r) : "a bad argument");
        return 1;
    }
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs()),
                       [] { return g_restoreEnd >= 0; })) {
        std::fprintf(stderr, "zrbackup: the restore did not end within %d ms\n", timeoutMs());
        return 1;
    }
    return g_restoreEnd == QNBKUP_RESTORE_DONE ? 0 : 1;
}

// argv[0] is the command.
int run(int argc, char** argv)
{
    const std::string cmd = argv[0];
    if ((cmd == "enable" || cmd == "disable") && argc == 1) {
        // Without a daemon the setting is still stored; the daemon reads it when it starts.
        const bool connected = connectIfRunning();
        if (QN(QNBkup_SetBackupEnabled)(cmd == "enable" ? 1 : 0) != 0) {
            std::fprintf(stderr, "zrbackup: the setting could not be stored (is the daemon "
                                 "running? it makes the configuration folder)\n");
            return 1;
        }
        settle(connected);
        return 0;
    }
    if (cmd == "setdest" && argc == 2) {
        const std::string url = destinationOf(argv[1]);
        if (url.empty())
            return 1;
        const bool connected = connectIfRunning();
        if (QN(QNBkup_SetDestinationPath)(url.c_str()) != 0) {
            std::fprintf(stderr, "zrbackup: the destination could not be stored (is the daemon "
                                 "running? it makes the configuration folder)\n");
            return 1;
        }
        settle(connected);
        std::printf("destination %s\n", url.c_str());
        return 0;
    }
    if (cmd == "backup" && argc == 1)
        return backup();
    if (cmd == "state" && argc == 1) {
        int state = 0, percent = 0;
        const int r = QN(QNBkup_GetSchedularResponse)(103, &state, &percent);
        std::printf("state %d %d: %s\n", state, percent, WORDS(kStates, state));
        return r == 0 ? 0 : 1;
    }
    if (cmd == "versions" && argc == 1) {
        sGetVerDetails* versions = nullptr;
        int count = 0;
        if (QN(QNBkup_GetRestoreVerList)(0, &versions, &count) != 0) {
            std::fprintf(stderr, "zrbackup: the version list could not be read\n");
            return 1;
        }
        for (int i = 0; i < count; ++i)
            std::printf("%s\t%s\n", versions[i].aVersionName,
                        versions[i].pcURL ? versions[i].pcURL : "");
        QN(QNBkup_FreeVersionList)(versions, count);
        return 0;
    }
    if (cmd == "restore" && (argc == 4 || argc == 5))
        return restore(argc, argv);
    if (cmd == "history" && argc == 2) {
        std::string path = argv[1];
        HistoryVerContext* ctx = nullptr;
        if (QN(QNBkup_GetHistoryVerList)(path.data(), &ctx) != 0) {
            std::fprintf(stderr, "zrbackup: %s has no stored copies\n", path.c_str());
            return 1;
        }
        while (QN(QNBkup_GetHistoryVerList)(path.data(), &ctx) == 0) {
        }
        for (int i = 0; i < ctx->iEntryCount; ++i)
            std::printf("%s\t%lld\n", ctx->pEntries[i].aPath,
                        static_cast<long long>(ctx->pEntries[i].llSize));
        QN(QNBkup_FreeMemory)(ctx);
        return 0;
    }
    return usageError(("unknown command or wrong arguments: " + cmd).c_str());
}

} // namespace

int main(int argc, char** argv)
{
    std::string library;
    if (const char* env = std::getenv("OMBREL_BACKUP_LIBRARY"); env && *env)
        library = env;
    int first = 1;
    while (first < argc && argv[first][0] == '-') {
        const std::string opt = argv[first];
        if (opt == "--help" || opt == "-h") {
            usage(stdout);
            return 0;
        }
        if (opt == "--library" && first + 1 < argc) {
            library = argv[first + 1];
            first += 2;
            continue;
        }
        return usageError(("unknown option " + opt).c_str());
    }
    if (first >= argc)
        return usageError("no command given");
    if (library.empty())
        library = ZRBACKUP_DEFAULT_LIBRARY;
    g_library = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!g_library) {
        std::fprintf(stderr, "zrbackup: the backup library could not be loaded: %s\n"
                             "(name it with --library PATH or OMBREL_BACKUP_LIBRARY)\n",
                     dlerror());
        return 2;
    }
    QN(QNBkup_InitXMLPath)();
    int status = run(argc - first, argv + first);
    // The library's threads end here; the library itself stays mapped until exit, as in the
    // front-ends (unmapping it would also drop what sanitizer runtimes keep inside it).
    QN(QNBkup_SDKUnInit)();
    std::fflush(stdout);
    return status;
}
