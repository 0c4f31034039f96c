// zrbackup: a small command-line client of the backup client library, which it loads by path
// and drives through its exported functions, as the front-ends do.
//
//   zrbackup LIBRARY setdest URL           store the destination and tell the daemon
//   zrbackup LIBRARY backup                back up now and wait for the run's end
//   zrbackup LIBRARY state                 the daemon's state
//   zrbackup LIBRARY versions              one line per version: name, tab, URL
//   zrbackup LIBRARY restore URL SOURCE TARGET [OTHER_ROOT]
//                                          restore a version's folder (mode 1 with OTHER_ROOT)
//   zrbackup LIBRARY history PATH          the version folders that store an item
//
// Events are printed as "event CODE VALUE", restore callbacks as "restore CODE PERCENT FILE".
// ZRBACKUP_TIMEOUT_MS bounds every wait (default 120000). Exit status 0 on success.
#include "QNBkup.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>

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
    std::printf("event %d %d\n", code, value);
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(code);
    g_cv.notify_all();
}

void onRestore(int code, int percent, const char* file, int64_t)
{
    std::printf("restore %d %d %s\n", code, percent, file ? file : "-");
    std::fflush(stdout);
    if (code == QNBKUP_RESTORE_PROGRESS || code == QNBKUP_RESTORE_BUSY)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_restoreEnd = code;
    g_cv.notify_all();
}

// Waits until an event with this code has arrived after position from.
bool waitEvent(int code, size_t from = 0)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs()), [&] {
        for (size_t i = from; i < g_events.size(); ++i)
            if (g_events[i] == code)
                return true;
        return false;
    });
}

size_t eventCount()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_events.size();
}

bool connect()
{
    if (!QN(QNBkup_SDKInit)(&onEvent, nullptr, nullptr)) {
        std::fprintf(stderr, "zrbackup: the library did not start\n");
        return false;
    }
    if (!waitEvent(QNBKUP_EVENT_CONNECTED)) {
        std::fprintf(stderr, "zrbackup: no connection to the daemon\n");
        return false;
    }
    return true;
}

int usage()
{
    std::fprintf(stderr, "usage: zrbackup LIBRARY setdest|backup|state|versions|restore|history ...\n");
    return 2;
}

int run(int argc, char** argv)
{
    const std::string cmd = argv[2];
    if (cmd == "setdest" && argc == 4) {
        if (!connect())
            return 1;
        return QN(QNBkup_SetDestinationPath)(argv[3]) == 0 ? 0 : 1;
    }
    if (cmd == "backup" && argc == 3) {
        if (!connect())
            return 1;
        const size_t from = eventCount();
        int r = QN(QNBkup_BkupStart)();
        if (r != 0) {
            std::fprintf(stderr, "zrbackup: the backup did not start (%d)\n", r);
            return 1;
        }
        if (!waitEvent(QNBKUP_EVENT_BACKUP_ENDED, from)) {
            std::fprintf(stderr, "zrbackup: the backup did not end in time\n");
            return 1;
        }
        LastBkupStatus* status = nullptr;
        if (QN(QNBkup_GetBkupStatus)(&status) != 0)
            return 1;
        std::printf("status %d\n", status->iStatus);
        const bool ok = status->iStatus == 1 || status->iStatus == 125;
        QN(QNBkup_FreeMemory)(status);
        return ok ? 0 : 1;
    }
    if (cmd == "state" && argc == 3) {
        int state = 0, percent = 0;
        int r = QN(QNBkup_GetSchedularResponse)(103, &state, &percent);
        std::printf("state %d %d\n", state, percent);
        return r == 0 ? 0 : 1;
    }
    if (cmd == "versions" && argc == 3) {
        QN(QNBkup_InitXMLPath)();
        sGetVerDetails* versions = nullptr;
        int count = 0;
        if (QN(QNBkup_GetRestoreVerList)(0, &versions, &count) != 0)
            return 1;
        for (int i = 0; i < count; ++i)
            std::printf("%s\t%s\n", versions[i].aVersionName, versions[i].pcURL ? versions[i].pcURL : "");
        QN(QNBkup_FreeVersionList)(versions, count);
        return 0;
    }
    if (cmd == "restore" && (argc == 6 || argc == 7)) {
        if (!connect())
            return 1;
        const char* otherRoot = argc == 7 ? argv[6] : nullptr;
        int r = QN(QNBkup_RestoreFromVersion)(otherRoot, 0, argv[3], argv[4], argv[5], &onRestore,
                                              otherRoot ? 1 : 0);
        if (r != 0) {
            std::fprintf(stderr, "zrbackup: the restore did not start (%d)\n", r);
            return 1;
        }
        std::unique_lock<std::mutex> lock(g_mutex);
        if (!g_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs()),
                           [] { return g_restoreEnd >= 0; })) {
            std::fprintf(stderr, "zrbackup: the restore did not end in time\n");
            return 1;
        }
        return g_restoreEnd == QNBKUP_RESTORE_DONE ? 0 : 1;
    }
    if (cmd == "history" && argc == 4) {
        QN(QNBkup_InitXMLPath)();
        std::string path = argv[3];
        HistoryVerContext* ctx = nullptr;
        if (QN(QNBkup_GetHistoryVerList)(path.data(), &ctx) != 0)
            return 1;
        while (QN(QNBkup_GetHistoryVerList)(path.data(), &ctx) == 0) {
        }
        for (int i = 0; i < ctx->iEntryCount; ++i)
            std::printf("%s\t%lld\n", ctx->pEntries[i].aPath,
                        static_cast<long long>(ctx->pEntries[i].llSize));
        QN(QNBkup_FreeMemory)(ctx);
        return 0;
    }
    return usage();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    g_library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!g_library) {
        std::fprintf(stderr, "zrbackup: %s\n", dlerror());
        return 2;
    }
    int status = run(argc, argv);
    // The library's threads end here; the library itself stays mapped until exit, as in the
    // front-ends (unmapping it would also drop what sanitizer runtimes keep inside it).
    QN(QNBkup_SDKUnInit)();
    return status;
}
