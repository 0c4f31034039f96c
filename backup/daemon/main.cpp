// backupd: the backup scheduler daemon. Started by the service manager, which starts it again
// whenever it ends (after a failed start-up); the end-of-day restart starts it anew in place.
#include "CM_Globals.h"
#include "CM_Main.h"
#include "OSAL.h"
#include "OS_ShareMounter.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: backupd [--help]\n"
                 "\n"
                 "The backup scheduler daemon of the Ombrel desktop suite. It keeps the backup\n"
                 "schedule, runs backups and merges, and serves the backup client library on\n"
                 "127.0.0.1. It runs in the foreground until its end-of-day restart; the service\n"
                 "manager (the backupd.service system unit) starts it again.\n"
                 "\n"
                 "Settings (environment):\n"
                 "  OMBREL_ROOT           root of the configuration folder and volumes (default /)\n"
                 "  OMBREL_BACKUP_PORT    port to listen on (default %d)\n"
                 "  OMBREL_BACKUP_GROUP   group whose members may control it besides root\n"
                 "                        (default %s)\n"
                 "\n"
                 "Diagnostics go to the system log and to standard error.\n",
                 BKUP_SERVER_PORT, BKUP_CONTROL_GROUP);
}

} // namespace

namespace {

// The end-of-day restart: the daemon starts anew in this process, with the listening socket
// handed over as a socket-activated service receives it, so the port is never free meanwhile.
// Returns only when the new image cannot be started.
void restart_keeping_port(int listenFd, char** argv)
{
    constexpr int kHandedFd = 3;
    if (listenFd != kHandedFd && ::dup2(listenFd, kHandedFd) != kHandedFd)
        return;
    if (listenFd == kHandedFd)
        (void)::fcntl(kHandedFd, F_SETFD, 0);
    char pid[32];
    std::snprintf(pid, sizeof pid, "%ld", long(::getpid()));
    ::setenv("LISTEN_PID", pid, 1);
    ::setenv("LISTEN_FDS", "1", 1);
    std::fflush(nullptr);
    ::execv("/proc/self/exe", argv);
    CM_Diag("The daemon could not start anew in place: %s", std::strerror(errno));
}

} // namespace

int main(int argc, char** argv)
{
    char** const startArgs = argv;
    // Older launchers passed "daemon" first; it means nothing here.
    if (argc > 1 && std::strcmp(argv[1], "daemon") == 0) {
        --argc;
        ++argv;
    }
    if (argc > 1) {
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
            usage(stdout);
            return EXIT_SUCCESS;
        }
        std::fprintf(stderr, "backupd: unknown argument \"%s\"\n\n", argv[1]);
        usage(stderr);
        return 2;
    }
    if (OS_CheckServerPortSetting() != 0) {
        CM_Diag("OMBREL_BACKUP_PORT \"%s\" is not a port number (1-65535)",
                std::getenv("OMBREL_BACKUP_PORT"));
        return EXIT_FAILURE;
    }
    signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT end the daemon cleanly: they are waited for on a thread of its own.
    CM_BlockStopSignals();
    // Its mounts of the backup share take names no user can use up first.
    sharemount::setDaemonMountNames(true);
    const int r = CM_Main();
    if (r == 0 && CM_KeptListener() >= 0)
        restart_keeping_port(CM_KeptListener(), startArgs);
    // The workers are detached and may still be inside a step: end the process without running
    // static destructors under them.
    std::fflush(nullptr);
    _exit(r == 0 ? EXIT_SUCCESS : EXIT_FAILURE);
}
