/* Test shim loaded into backupd with LD_PRELOAD: makes chosen folder creations and file copies
 * of the daemon fail with a chosen errno, a chosen number of times.
 *
 *   OMBREL_SHIM_MKDIR_MATCH / _ERROR / _FLAG: a mkdir of a path containing MATCH fails.
 *   OMBREL_SHIM_COPY_MATCH / _ERROR / _FLAG / _STEP: a copy whose target path contains MATCH
 *     fails when its target is created (STEP "open") or at its first write after one byte of it
 *     has reached the target (STEP "write"). A target made by name in an open folder counts
 *     with the folder's path.
 *
 *   OMBREL_SHIM_OPENDIR_MATCH / _ERROR / _FLAG: an opendir of a path containing MATCH fails (a
 *     folder the daemon may not read, also when it runs as root).
 *   OMBREL_SHIM_HOLD_PATH / _FILE: a stat of exactly PATH waits while the file FILE exists, so
 *     a test can keep the daemon inside a step (a merge that has begun) for as long as it needs.
 *   OMBREL_SHIM_REWRITE_MATCH / _SOURCE / _FLAG: when a copy writes its first bytes into a
 *     target whose path contains MATCH, one byte is appended to the file SOURCE first (a writer
 *     rewriting the file while the daemon copies it), while FLAG says so. With
 *     OMBREL_SHIM_REWRITE_DELETE set, SOURCE (paths joined by ':') is deleted instead.
 *
 * FLAG names a file holding how many failures are left ("1" when empty); each failure takes one
 * and the file goes with the last, so a test arms a fault by writing the file. ERROR is an errno
 * number (ENOSPC when unset). Every injected failure and every later matching target creation
 * is written to stderr as "fault-shim: <what> <path> <errno> <monotonic ms>" (errno 0 when it
 * went through), so a test can see the retries and the waits between them. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static long now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void note(const char* what, const char* path, int error)
{
    char line[1400];
    int n = snprintf(line, sizeof line, "fault-shim: %s %s %d %ld\n", what, path ? path : "-",
                     error, now_ms());
    if (n > 0)
        (void)!syscall(SYS_write, 2, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1));
}

/* Takes one failure from the flag file; 1 when one was taken. Raw system calls: the shim's own
 * file work must not come back into the shim. */
static int take_failure(const char* flag)
{
    if (!flag || !*flag)
        return 0;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, flag, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[16] = {0};
    long got = syscall(SYS_read, fd, buf, sizeof buf - 1);
    int left = got > 0 ? atoi(buf) : 1;
    if (left <= 1) {
        syscall(SYS_close, fd);
        syscall(SYS_unlinkat, AT_FDCWD, flag, 0);
        return left >= 1 || got <= 0;
    }
    char text[16];
    int n = snprintf(text, sizeof text, "%d", left - 1);
    syscall(SYS_ftruncate, fd, 0);
    syscall(SYS_pwrite64, fd, text, (size_t)n, 0);
    syscall(SYS_close, fd);
    return 1;
}

static int chosen_error(const char* name)
{
    const char* value = getenv(name);
    return value && *value ? atoi(value) : ENOSPC;
}

static int matches(const char* path, const char* matchName)
{
    const char* match = getenv(matchName);
    return path && match && *match && strstr(path, match) != NULL;
}

static int copy_step_is(const char* step)
{
    const char* value = getenv("OMBREL_SHIM_COPY_STEP");
    return value && strcmp(value, step) == 0;
}

int mkdir(const char* path, mode_t mode)
{
    int (*real)(const char*, mode_t) = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "mkdir");
    if (matches(path, "OMBREL_SHIM_MKDIR_MATCH") && take_failure(getenv("OMBREL_SHIM_MKDIR_FLAG"))) {
        const int e = chosen_error("OMBREL_SHIM_MKDIR_ERROR");
        note("mkdir", path, e);
        errno = e;
        return -1;
    }
    return real(path, mode);
}

DIR* opendir(const char* path)
{
    DIR* (*real)(const char*) = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
    if (matches(path, "OMBREL_SHIM_OPENDIR_MATCH")
        && take_failure(getenv("OMBREL_SHIM_OPENDIR_FLAG"))) {
        const int e = chosen_error("OMBREL_SHIM_OPENDIR_ERROR");
        note("opendir", path, e);
        errno = e;
        return NULL;
    }
    return real(path);
}

/* The target of a copy armed to fail at its first write; -1 when none. */
static _Atomic int armed_fd = -1;
/* The target of a copy whose source is rewritten at its first write; -1 when none. */
static _Atomic int rewrite_fd = -1;

/* Appends one byte to the source named by OMBREL_SHIM_REWRITE_SOURCE (raw system calls). */
static void rewrite_source(int fd)
{
    int expected = fd;
    if (fd < 0 || !atomic_compare_exchange_strong(&rewrite_fd, &expected, -1)
        || !take_failure(getenv("OMBREL_SHIM_REWRITE_FLAG")))
        return;
    const char* source = getenv("OMBREL_SHIM_REWRITE_SOURCE");
    if (!source || !*source)
        return;
    const char* remove = getenv("OMBREL_SHIM_REWRITE_DELETE");
    if (remove && *remove) {
        /* SOURCE: paths joined by ':', each deleted in turn (a folder, ending in '/', once it
         * is empty). */
        char path[1100];
        for (const char* p = source; *p;) {
            const char* end = strchr(p, ':');
            const size_t n = end ? (size_t)(end - p) : strlen(p);
            if (n > 0 && n < sizeof path) {
                memcpy(path, p, n);
                path[n] = '\0';
                const int folder = path[n - 1] == '/';
                (void)!syscall(SYS_unlinkat, AT_FDCWD, path, folder ? AT_REMOVEDIR : 0);
                note("delete", path, 0);
            }
            p += n + (end ? 1 : 0);
        }
        return;
    }
    const int src = (int)syscall(SYS_openat, AT_FDCWD, source, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (src < 0)
        return;
    (void)!syscall(SYS_write, src, "x", 1);
    syscall(SYS_close, src);
    note("rewrite", source, 0);
}

/* A creation of a target (shown as path) that matches: fails it or notes it. really_open makes
 * the file when it goes through. */
static int create_common(const char* path, int flags, int (*really_open)(const void*), const void* arg)
{
    if ((flags & O_CREAT) && matches(path, "OMBREL_SHIM_REWRITE_MATCH")) {
        const int fd = really_open(arg);
        if (fd >= 0)
            rewrite_fd = fd;
        return fd;
    }
    if (!(flags & O_CREAT) || !matches(path, "OMBREL_SHIM_COPY_MATCH"))
        return really_open(arg);
    if (copy_step_is("open") && take_failure(getenv("OMBREL_SHIM_COPY_FLAG"))) {
        const int e = chosen_error("OMBREL_SHIM_COPY_ERROR");
        note("open", path, e);
        errno = e;
        return -1;
    }
    const int fd = really_open(arg);
    if (fd >= 0) {
        note("open", path, 0);
        if (copy_step_is("write"))
            armed_fd = fd;
    }
    return fd;
}

struct OpenCall {
    const char* symbol;
    int at;                /* openat() rather than open() */
    int dir;
    const char* path;
    int flags;
    mode_t mode;
};

static int really_open(const void* arg)
{
    const struct OpenCall* c = (const struct OpenCall*)arg;
    if (!c->at) {
        int (*real)(const char*, int, ...) =
            (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, c->symbol);
        return real(c->path, c->flags, c->mode);
    }
    int (*real)(int, const char*, int, ...) =
        (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, c->symbol);
    return real(c->dir, c->path, c->flags, c->mode);
}

static int open_common(const char* symbol, const char* path, int flags, mode_t mode)
{
    const struct OpenCall call = {symbol, 0, AT_FDCWD, path, flags, mode};
    return create_common(path, flags, really_open, &call);
}

/* A name inside an open folder is matched as the folder's path and the name. */
static int openat_common(const char* symbol, int dir, const char* name, int flags, mode_t mode)
{
    const struct OpenCall call = {symbol, 1, dir, name, flags, mode};
    char full[4200];
    if (!(flags & O_CREAT) || !name || name[0] == '/' || dir == AT_FDCWD)
        return create_common(name, flags, really_open, &call);
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    long n = syscall(SYS_readlinkat, AT_FDCWD, link, full, sizeof full - 1);
    if (n < 0 || (size_t)n + strlen(name) + 2 > sizeof full)
        return create_common(name, flags, really_open, &call);
    full[n] = '\0';
    strcat(full, "/");
    strcat(full, name);
    return create_common(full, flags, really_open, &call);
}

/* The mode argument that open() and openat() take only when they may create a file. */
#define OPEN_MODE_ARG(flags, mode)                                   \
    mode_t mode = 0;                                                 \
    if (((flags) & O_CREAT) || ((flags) & O_TMPFILE) == O_TMPFILE) { \
        va_list args;                                                \
        va_start(args, flags);                                       \
        mode = (mode_t)va_arg(args, int);                            \
        va_end(args);                                                \
    }

int open(const char* path, int flags, ...)
{
    OPEN_MODE_ARG(flags, mode);
    return open_common("open", path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    OPEN_MODE_ARG(flags, mode);
    return open_common("open64", path, flags, mode);
}

int openat(int dir, const char* name, int flags, ...)
{
    OPEN_MODE_ARG(flags, mode);
    return openat_common("openat", dir, name, flags, mode);
}

int openat64(int dir, const char* name, int flags, ...)
{
    OPEN_MODE_ARG(flags, mode);
    return openat_common("openat64", dir, name, flags, mode);
}

/* One byte goes through first, so that the failed copy leaves a partial target behind. */
static int fail_write(int fd)
{
    int expected = fd;
    if (fd < 0 || !atomic_compare_exchange_strong(&armed_fd, &expected, -1)
        || !take_failure(getenv("OMBREL_SHIM_COPY_FLAG")))
        return 0;
    (void)!syscall(SYS_write, fd, "x", 1);
    const int e = chosen_error("OMBREL_SHIM_COPY_ERROR");
    note("write", "-", e);
    errno = e;
    return 1;
}

ssize_t write(int fd, const void* data, size_t len)
{
    ssize_t (*real)(int, const void*, size_t) =
        (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    rewrite_source(fd);
    if (fail_write(fd))
        return -1;
    return real(fd, data, len);
}

ssize_t copy_file_range(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t len,
                        unsigned int flags)
{
    ssize_t (*real)(int, loff_t*, int, loff_t*, size_t, unsigned int) =
        (ssize_t(*)(int, loff_t*, int, loff_t*, size_t, unsigned int))dlsym(RTLD_NEXT,
                                                                            "copy_file_range");
    rewrite_source(out);
    if (fail_write(out))
        return -1;
    return real(in, inOffset, out, outOffset, len, flags);
}

int close(int fd)
{
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
    int expected = fd;
    atomic_compare_exchange_strong(&armed_fd, &expected, -1);
    expected = fd;
    atomic_compare_exchange_strong(&rewrite_fd, &expected, -1);
    return real(fd);
}

static void hold_at(const char* path)
{
    const char* want = getenv("OMBREL_SHIM_HOLD_PATH");
    const char* file = getenv("OMBREL_SHIM_HOLD_FILE");
    if (!path || !want || !*want || !file || !*file || strcmp(path, want) != 0)
        return;
    note("hold", path, 0);
    const struct timespec step = {0, 20 * 1000 * 1000};
    while (syscall(SYS_faccessat, AT_FDCWD, file, F_OK) == 0)
        nanosleep(&step, NULL);
}

int stat(const char* path, struct stat* st)
{
    int (*real)(const char*, struct stat*) =
        (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "stat");
    hold_at(path);
    return real(path, st);
}

/* Programs built with large-file names call this one. */
int stat64(const char* path, struct stat64* st)
{
    int (*real)(const char*, struct stat64*) =
        (int (*)(const char*, struct stat64*))dlsym(RTLD_NEXT, "stat64");
    hold_at(path);
    return real(path, st);
}
