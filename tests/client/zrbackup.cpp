// zrbackup: a small command-line client of the backup client library, which it loads at run
// time and drives through its exported functions, as the front-ends do. Run "zrbackup --help".
//
// Output for scripts: events are printed as "event CODE VALUE: words", restore callbacks as
// "restore CODE PERCENT FILE: words", a run's result as "status CODE: words". Exit statuses are
// listed in the usage text (kExit).
// The storage layer gives the URL of a path; its records are the ones the library hands out.
#include "OSAL.h"
#define QNBKUP_RECORDS_DEFINED 1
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

#include <grp.h>
#include <pwd.h>

#ifndef ZRBACKUP_DEFAULT_LIBRARY
#define ZRBACKUP_DEFAULT_LIBRARY "/usr/local/lib/libZrLocalBackup.so"
#endif

namespace {

// Exit statuses.
enum {
    kExitDone = 0,       // done: the backup completed, every file was restored
    kExitFailed = 1,     // the daemon or the library reported a failure
    kExitUsage = 2,      // a usage error, or the library could not be loaded
    kExitPartial = 3,    // done, but not everything: some files were not backed up / restored
};

void* g_library = nullptr;

template <typename F>
F lookup(const char* name)
{
    void* symbol = dlsym(g_library, name);
    if (!symbol) {
        std::fprintf(stderr, "zrbackup: %s is missing from the library\n", name);
        std::exit(kExitUsage);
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
    {117, "the destination is full"},
    {2, "the destination could not be reached"},
    {127, "the destination could not be used"},
    {129, "this computer's network address (MAC) could not be read"},
    {130, "the previous version's file list could not be read"},
    {132, "no version list could be read"},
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
    {QNBKUP_EVENT_BACKUP_REFUSED, "refused: a backup is already running"},
    {1, "the backup completed"},
    {3, "the destination is full"},
    {125, "the backup completed with errors"},
};

// The restore codes' words are the library's own.
const char* restoreWords(int code)
{
    const char* words = QN(QNBkup_GetRestoreResultText)(code);
    return words ? words : "an unknown code";
}

const Meaning kStates[] = {
    {QNBKUP_STATE_BACKING_UP, "a backup is running"},
    {QNBKUP_STATE_IDLE, "idle"},
    {QNBKUP_STATE_MERGING, "old versions are being merged"},
    {QNBKUP_STATE_UNREACHABLE, "the daemon is not running or does not answer"},
    {QNBKUP_STATE_PORT_TAKEN, "something else holds the daemon's port"},
    {-1, "the daemon gave no usable answer"},
};

// ---------------------------------------------------------------------------------------------

struct Event {
    int code;
    int value;
};

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<Event> g_events;
int g_restoreEnd = -1;
int64_t g_restoreFailed = 0;
// The answer given at once to the disk-full question (115 keep, 114 discard).
int g_onFull = 115;

int timeoutMs()
{
    const char* env = std::getenv("ZRBACKUP_TIMEOUT_MS");
    return env && std::atoi(env) > 0 ? std::atoi(env) : 120000;
}

void onEvent(int code, int value)
{
    std::printf("event %d %d: %s\n", code, value, WORDS(kEvents, code));
    // Nobody is there to ask: the question is answered at once, as --on-full says.
    if (code == QNBKUP_EVENT_DEST_FULL) {
        std::printf("answered: %s old versions\n", g_onFull == 114 ? "discard" : "keep");
        QN(QNBkup_SendMsg)(g_onFull);
    }
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back({code, value});
    g_cv.notify_all();
}

void onRestore(int code, int percent, const char* file, int64_t seconds)
{
    std::printf("restore %d %d %s: %s\n", code, percent, file && *file ? file : "-",
                restoreWords(code));
    if (code == QNBKUP_RESTORE_PARTIAL)
        std::printf("%lld items could not be restored\n", static_cast<long long>(seconds));
    std::fflush(stdout);
    if (code == QNBKUP_RESTORE_PROGRESS || code == QNBKUP_RESTORE_BUSY)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_restoreEnd = code;
    g_restoreFailed = seconds;
    g_cv.notify_all();
}

// Waits until an event matching one of the codes (value -1: any value) has arrived after
// position from; its position, or -1 after the time-out.
long waitEvent(std::initializer_list<Event> codes, size_t from = 0)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    long found = -1;
    g_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs()), [&] {
        for (size_t i = from; i < g_events.size(); ++i)
            for (const Event& e : codes)
                if (g_events[i].code == e.code && (e.value == -1 || g_events[i].value == e.value)) {
                    found = long(i);
                    return true;
                }
        return false;
    });
    return found;
}

int eventAt(long position)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return position < 0 ? -1 : g_events[size_t(position)].code;
}

// Whether this user may control a daemon run by root: root, or a member of the control group.
// *later: the group database lists the user, but this login does not have the group yet.
bool inControlGroup(bool* later)
{
    *later = false;
    if (geteuid() == 0)
        return true;
    const char* name = std::getenv("OMBREL_BACKUP_GROUP");
    const group* g = getgrnam(name && *name ? name : "ombrel");
    if (!g)
        return false;
    const gid_t wanted = g->gr_gid;
    if (getegid() == wanted)
        return true;
    const int groups = getgroups(0, nullptr);
    std::vector<gid_t> mine(static_cast<size_t>(groups > 0 ? groups : 0));
    if (!mine.empty() && getgroups(int(mine.size()), mine.data()) >= 0)
        for (gid_t gid : mine)
            if (gid == wanted)
                return true;
    if (const passwd* pw = getpwuid(geteuid())) {
        int count = 64;
        std::vector<gid_t> listed(static_cast<size_t>(count));
        if (getgrouplist(pw->pw_name, pw->pw_gid, listed.data(), &count) < 0) {
            listed.resize(size_t(count));
            getgrouplist(pw->pw_name, pw->pw_gid, listed.data(), &count);
        }
        for (int i = 0; i < count && i < int(listed.size()); ++i)
            if (listed[size_t(i)] == wanted)
                *later = true;
    }
    return false;
}

// Says why the daemon refused this user and how a user is let in.
void explainRefusal(bool later)
{
    const char* group = std::getenv("OMBREL_BACKUP_GROUP");
    const char* name = group && *group ? group : "ombrel";
    std::fprintf(stderr,
                 "zrbackup: the backup daemon refused this user: only root and the members of "
                 "the group %s may control it\n",
                 name);
    if (later)
        std::fputs("(this user was added to it: log in again to apply the new group)\n", stderr);
    else
        std::fprintf(stderr,
                     "(an administrator adds a user with \"usermod -aG %s USER\"; the user then "
                     "logs in again)\n",
                     name);
}

size_t eventCount()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_events.size();
}

// Whether an event with the code has arrived after position from.
bool eventSince(int code, size_t from)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (size_t i = from; i < g_events.size(); ++i)
        if (g_events[i].code == code)
            return true;
    return false;
}

// The daemon's port answered, but not from the daemon: whose program holds it.
void explainPortTaken()
{
    const char* port = std::getenv("OMBREL_BACKUP_PORT");
    std::fprintf(stderr,
                 "zrbackup: something else holds the backup daemon's port (127.0.0.1 port %s): a "
                 "program of user %d, not the daemon; it is not talked to\n",
                 port ? port : "52693", QN(QNBkup_GetPortHolder)());
}

// Asks the daemon's state: false (with a message) when it does not answer.
bool daemonAnswers()
{
    int state = 0, percent = 0;
    QN(QNBkup_GetSchedularResponse)(103, &state, &percent);
    if (state == QNBKUP_STATE_PORT_TAKEN) {
        explainPortTaken();
        return false;
    }
    if (state == QNBKUP_STATE_UNREACHABLE || state == -1) {
        // A daemon that closes the connection at once refuses this user.
        bool later = false;
        if (state == -1 && !inControlGroup(&later)) {
            explainRefusal(later);
            return false;
        }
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
    if (waitEvent({{QNBKUP_EVENT_CONNECTED, -1}}) < 0) {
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
    return state != QNBKUP_STATE_UNREACHABLE && state != QNBKUP_STATE_PORT_TAKEN
        && QN(QNBkup_SDKInit)(&onEvent, nullptr, nullptr)
        && waitEvent({{QNBKUP_EVENT_CONNECTED, -1}}) >= 0;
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
        "  backup [--on-full keep|discard]\n"
        "                          back up now and wait for the run's end; a full\n"
        "                          destination is answered at once: keep the old versions\n"
        "                          (the default; the run ends with status 117) or discard\n"
        "                          them to make room\n"
        "  state                   what the daemon is doing\n"
        "  versions                one line per version: name, tab, URL (then, for a version\n"
        "                          that cannot be restored whole, tab and \"incomplete\")\n"
        "  restore URL SOURCE TARGET [OTHER_ROOT]\n"
        "                          restore the folder SOURCE of the version URL into the\n"
        "                          folder TARGET; SOURCE starts with the volume's name, as\n"
        "                          in \"Data/Documents\" (with OTHER_ROOT: from a backup disk)\n"
        "  history PATH            the stored copies of a file or folder\n"
        "\n"
        "The library is %s unless --library or OMBREL_BACKUP_LIBRARY names another.\n"
        "OMBREL_BACKUP_PORT names the daemon's port; ZRBACKUP_TIMEOUT_MS bounds every wait\n"
        "(default 120000).\n"
        "\n"
        "exit status:\n"
        "  %d  done (the backup completed, every file was restored)\n"
        "  %d  a failure (the daemon refused or could not finish; the reason is printed)\n"
        "  %d  a usage error, or the library could not be loaded\n"
        "  %d  done in part: the backup completed but some files were not copied (status\n"
        "     125), or the restore left some items out (118)\n",
        ZRBACKUP_DEFAULT_LIBRARY, kExitDone, kExitFailed, kExitUsage, kExitPartial);
}

int usageError(const char* what)
{
    std::fprintf(stderr, "zrbackup: %s\n\n", what);
    usage(stderr);
    return kExitUsage;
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
    const size_t scheme = arg.find("://");
    if (scheme != std::string::npos) {
        const size_t end = arg.find('/', scheme + 3);
        if (arg.substr(scheme + 3, end == std::string::npos ? end : end - scheme - 3).find('@')
            != std::string::npos) {
            // Never echoed: it may hold a password.
            std::fputs("zrbackup: a destination URL must not name a user or password (user@host): "
                       "the catalogue that keeps it can be read by every user, and the share's "
                       "credential is a setting of its own\n",
                       stderr);
            return std::string();
        }
    }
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
    }
    if (!isDirectory(local)) {
        std::fprintf(stderr, "zrbackup: %s is not a folder\n", local.c_str());
        return std::string();
    }
    if (url.empty()) {
        // Made as the engine makes every URL from a path: a name holding "%", "#" or a space
        // is escaped, so the daemon finds the same folder again.
        char made[OS_PATH_SIZE];
        if (OS_GetURLFromPath(local.c_str(), made) != 0) {
            std::fprintf(stderr, "zrbackup: no URL can be made for %s\n", local.c_str());
            return std::string();
        }
        url = made;
    }
    if (::access(local.c_str(), W_OK | X_OK) != 0) {
        std::fprintf(stderr, "zrbackup: %s is a folder this user cannot write\n", local.c_str());
        return std::string();
    }
    return url;
}

// The local set folders (".../Local Backup/<MAC>") of the current destination's versions, one
// per version, oldest first; shares' versions are left out.
std::vector<std::string> versionFoldersOfDestination()
{
    std::vector<std::string> out;
    char* dest = nullptr;
    if (QN(QNBkup_GetDestinationPath)(&dest) != 0 || !dest)
        return out;
    std::string prefix = dest;
    QN(QNBkup_FreeMemory)(dest);
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    prefix += "/";
    sGetVerDetails* versions = nullptr;
    int count = 0;
    if (QN(QNBkup_GetRestoreVerList)(0, &versions, &count) != 0)
        return out;
    for (int i = 0; i < count; ++i) {
        const std::string url = versions[i].pcURL ? versions[i].pcURL : "";
        if (url.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string path = url;
        if (path.compare(0, 7, "file://") == 0) {
            const size_t slash = path.find('/', 7);
            path = slash == std::string::npos ? std::string() : percentDecoded(path.substr(slash));
        } else {
            path.clear();
        }
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        out.push_back(path.empty() ? url : path.substr(0, path.rfind('/')));
    }
    QN(QNBkup_FreeVersionList)(versions, count);
    return out;
}

int backup()
{
    int enabled = 0;
    if (QN(QNBkup_GetBackupEnabled)(&enabled) == 0 && !enabled) {
        std::fprintf(stderr, "zrbackup: backups are turned off: run \"zrbackup enable\" first\n");
        return kExitFailed;
    }
    if (!connect())
        return kExitFailed;
    const size_t versionsBefore = versionFoldersOfDestination().size();
    const size_t from = eventCount();
    const int r = QN(QNBkup_BkupStart)();
    if (r == QNBKUP_NO_DESTINATION) {
        std::fprintf(stderr, "zrbackup: no destination is set: run \"zrbackup setdest FOLDER\" "
                             "first\n");
        return kExitFailed;
    }
    if (r != 0) {
        std::fprintf(stderr, "zrbackup: the request could not be sent to the daemon\n");
        return kExitFailed;
    }
    // Every client hears every run: this run is the one whose start names this connection, and
    // its end is the first one after that.
    const long started = waitEvent({{QNBKUP_EVENT_BACKUP_STARTED, 1},
                                    {QNBKUP_EVENT_BACKUP_REFUSED, -1},
                                    {QNBKUP_EVENT_RESTORE_HELD, -1},
                                    {QNBKUP_EVENT_DAEMON_CLOSED, -1},
                                    {QNBKUP_EVENT_RECEIVE_FAILED, -1}},
                                   from);
    long end = -1;
    if (eventAt(started) == QNBKUP_EVENT_BACKUP_STARTED)
        end = waitEvent({{QNBKUP_EVENT_BACKUP_ENDED, -1},
                         {QNBKUP_EVENT_DAEMON_CLOSED, -1},
                         {QNBKUP_EVENT_RECEIVE_FAILED, -1}},
                        size_t(started) + 1);
    const int how = eventAt(end >= 0 ? end : started);
    if (how == QNBKUP_EVENT_BACKUP_REFUSED) {
        std::fprintf(stderr, "zrbackup: the backup was refused: another backup is running\n");
        return kExitFailed;
    }
    if (how == QNBKUP_EVENT_RESTORE_HELD) {
        std::fprintf(stderr, "zrbackup: the backup was refused: a restore is running\n");
        return kExitFailed;
    }
    if (how == QNBKUP_EVENT_DAEMON_CLOSED || how == QNBKUP_EVENT_RECEIVE_FAILED) {
        std::fprintf(stderr, "zrbackup: the daemon went away during the backup; the run did "
                             "not finish\n");
        return kExitFailed;
    }
    if (how != QNBKUP_EVENT_BACKUP_ENDED) {
        std::fprintf(stderr, "zrbackup: the backup did not %s within %d ms\n",
                     started < 0 ? "start" : "end", timeoutMs());
        return kExitFailed;
    }
    LastBkupStatus* status = nullptr;
    if (QN(QNBkup_GetBkupStatus)(&status) != 0) {
        std::fprintf(stderr, "zrbackup: the result could not be read from the catalogue\n");
        return kExitFailed;
    }
    const int code = status->iStatus;
    QN(QNBkup_FreeMemory)(status);
    const std::vector<std::string> sets = versionFoldersOfDestination();
    // Worded from what happened: the question answered here and the versions that went.
    const bool askedToDiscard = g_onFull == 114 && eventSince(QNBKUP_EVENT_DEST_FULL, from);
    if (code == 117 && askedToDiscard && sets.size() < versionsBefore)
        std::printf("status %d: %s; %zu old versions were discarded and the backup still did "
                    "not fit\n",
                    code, WORDS(kStatus, code), versionsBefore - sets.size());
    else if (code == 117 && askedToDiscard && !sets.empty())
        std::printf("status %d: %s; too few old versions to discard (the first and the newest "
                    "are kept): the backup does not fit\n",
                    code, WORDS(kStatus, code));
    else if (code == 117)
        std::printf("status %d: %s; %s\n", code, WORDS(kStatus, code),
                    sets.empty() ? "it holds no old version to discard (the backup does not fit)"
                                 : "old versions were kept");
    else
        std::printf("status %d: %s\n", code, WORDS(kStatus, code));
    char reason[2048] = "";
    if (code != 1 && QN(QNBkup_GetLastRunReason)(reason, sizeof reason) == 0 && reason[0])
        std::printf("reason: %s\n", reason);
    // A set folder deleted by hand is not a disk that is away: said so, with the way out.
    if (code == 2 && !sets.empty()) {
        const std::string& set = sets.back();
        const std::string parent = set.substr(0, set.rfind('/'));
        if (!isDirectory(set) && isDirectory(parent))
            std::fprintf(stderr,
                         "zrbackup: the backup set folder %s is missing; choose the destination "
                         "again (zrbackup setdest) to start a new set there\n",
                         set.c_str());
    }
    return code == 1 ? kExitDone : code == 125 ? kExitPartial : kExitFailed;
}

int restore(int argc, char** argv)
{
    if (!connect())
        return kExitFailed;
    const char* otherRoot = argc == 5 ? argv[4] : nullptr;
    const int r = QN(QNBkup_RestoreFromVersion)(otherRoot, 0, argv[1], argv[2], argv[3],
                                                &onRestore, otherRoot ? 1 : 0);
    if (r != 0) {
        std::fprintf(stderr, "zrbackup: the restore did not start (%d: %s)\n", r,
                     r == QNBKUP_RESTORE_REFUSED ? restoreWords(r) : "a bad argument");
        return kExitFailed;
    }
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs()),
                       [] { return g_restoreEnd >= 0; })) {
        std::fprintf(stderr, "zrbackup: the restore did not end within %d ms\n", timeoutMs());
        return kExitFailed;
    }
    return g_restoreEnd == QNBKUP_RESTORE_DONE      ? kExitDone
           : g_restoreEnd == QNBKUP_RESTORE_PARTIAL ? kExitPartial
                                                    : kExitFailed;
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
            return kExitFailed;
        }
        settle(connected);
        return kExitDone;
    }
    if (cmd == "setdest" && argc == 2) {
        const std::string url = destinationOf(argv[1]);
        if (url.empty())
            return kExitFailed;
        const bool connected = connectIfRunning();
        const int stored = QN(QNBkup_SetDestinationPath)(url.c_str());
        if (stored == QNBKUP_URL_HAS_CREDENTIALS) {
            std::fputs("zrbackup: a destination URL must not name a user or password\n", stderr);
            return kExitFailed;
        }
        if (stored == QNBKUP_URL_HAS_DOT_STEP) {
            std::fputs("zrbackup: a destination must not hold a \".\" or \"..\" step\n", stderr);
            return kExitFailed;
        }
        if (stored == QNBKUP_URL_HAS_PORT) {
            std::fputs("zrbackup: a share's URL must not name a port (shares are reached on the "
                       "SMB port)\n", stderr);
            return kExitFailed;
        }
        if (stored != 0) {
            std::fprintf(stderr, "zrbackup: the destination could not be stored (is the daemon "
                                 "running? it makes the configuration folder)\n");
            return kExitFailed;
        }
        settle(connected);
        std::printf("destination %s\n", url.c_str());
        return kExitDone;
    }
    if (cmd == "backup" && argc == 1)
        return backup();
    if (cmd == "backup" && argc == 3 && std::string(argv[1]) == "--on-full") {
        const std::string answer = argv[2];
        if (answer != "keep" && answer != "discard")
            return usageError("--on-full takes keep or discard");
        g_onFull = answer == "discard" ? 114 : 115;
        return backup();
    }
    if (cmd == "state" && argc == 1) {
        int state = 0, percent = 0;
        const int r = QN(QNBkup_GetSchedularResponse)(103, &state, &percent);
        // A daemon that closes the connection at once refuses this user: said so, with the way
        // in, rather than "no usable answer".
        bool later = false;
        if (state == -1 && !inControlGroup(&later)) {
            std::printf("state %d %d: this user may not control the backup daemon\n", state,
                        percent);
            explainRefusal(later);
            return kExitFailed;
        }
        std::printf("state %d %d: %s\n", state, percent, WORDS(kStates, state));
        if (state == QNBKUP_STATE_PORT_TAKEN)
            explainPortTaken();
        return r == 0 ? kExitDone : kExitFailed;
    }
    if (cmd == "versions" && argc == 1) {
        sGetVerDetails* versions = nullptr;
        int count = 0;
        if (QN(QNBkup_GetRestoreVerList)(0, &versions, &count) != 0) {
            std::fprintf(stderr, "zrbackup: the version list could not be read\n");
            return kExitFailed;
        }
        for (int i = 0; i < count; ++i) {
            std::printf("%s\t%s", versions[i].aVersionName,
                        versions[i].pcURL ? versions[i].pcURL : "");
            // Files it lists as unchanged went with a version deleted since: it cannot be
            // restored whole.
            if (versions[i].iCompleted == QNBKUP_VERSION_INCOMPLETE)
                std::printf("\tincomplete: some of its files went with a deleted version");
            std::printf("\n");
        }
        QN(QNBkup_FreeVersionList)(versions, count);
        return kExitDone;
    }
    if (cmd == "restore" && (argc == 4 || argc == 5))
        return restore(argc, argv);
    if (cmd == "history" && argc == 2) {
        std::string path = argv[1];
        HistoryVerContext* ctx = nullptr;
        if (QN(QNBkup_GetHistoryVerList)(path.data(), &ctx) != 0) {
            std::fprintf(stderr, "zrbackup: %s has no stored copies\n", path.c_str());
            return kExitFailed;
        }
        while (QN(QNBkup_GetHistoryVerList)(path.data(), &ctx) == 0) {
        }
        for (int i = 0; i < ctx->iEntryCount; ++i)
            std::printf("%s\t%lld\n", ctx->pEntries[i].aPath,
                        static_cast<long long>(ctx->pEntries[i].llSize));
        QN(QNBkup_FreeMemory)(ctx);
        return kExitDone;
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
            return kExitDone;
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
        return kExitUsage;
    }
    QN(QNBkup_InitXMLPath)();
    int status = run(argc - first, argv + first);
    // The library's threads end here; the library itself stays mapped until exit, as in the
    // front-ends (unmapping it would also drop what sanitizer runtimes keep inside it).
    QN(QNBkup_SDKUnInit)();
    std::fflush(stdout);
    return status;
}
