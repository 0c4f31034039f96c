// backupd: the backup scheduler daemon. Started by the service manager, which starts it again
// whenever it ends (after the end-of-day restart, or after a failed start-up).
#include "CM_Main.h"
#include "OSAL.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    // Older launchers passed "daemon" first; it means nothing here.
    if (argc > 1 && std::strcmp(argv[1], "daemon") == 0) {
        --argc;
        ++argv;
    }
    signal(SIGPIPE, SIG_IGN);
    const int r = CM_Main();
    // The workers are detached and may still be inside a step: end the process without running
    // static destructors under them.
    std::fflush(nullptr);
    _exit(r == 0 ? EXIT_SUCCESS : EXIT_FAILURE);
}
