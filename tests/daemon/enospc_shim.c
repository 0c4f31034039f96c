/* Test shim loaded into backupd with LD_PRELOAD: while the file named by
 * OMBREL_SHIM_ENOSPC_FLAG exists, the next mkdir of a path containing OMBREL_SHIM_ENOSPC_MATCH
 * fails with ENOSPC and removes the file, so a test decides which folder creation finds the
 * destination full. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int mkdir(const char* path, mode_t mode)
{
    int (*real)(const char*, mode_t) = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "mkdir");
    const char* match = getenv("OMBREL_SHIM_ENOSPC_MATCH");
    const char* flag = getenv("OMBREL_SHIM_ENOSPC_FLAG");
    if (path && match && *match && flag && *flag && strstr(path, match) && unlink(flag) == 0) {
        errno = ENOSPC;
        return -1;
    }
    return real(path, mode);
}
