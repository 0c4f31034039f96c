/*
 * Starts the share-mount helper, through pkexec or directly, and turns its exit status into an
 * errno value. run() checks the helper file, spawns it with its output on a pipe, reads that pipe
 * to the end and only then waits for the process. available() makes the same file check without
 * starting anything, so callers can ask beforehand.
 */
#include "ShareMountHelper.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sharehelper {

namespace {

// Run as root, so nobody but root or this user may have changed it.
bool trusted(const std::string& path)
{
    struct stat st;
    // Mode 0755 passes; 0775 does not, as 0775 & 022 leaves the group's write bit.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
        && (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 022) == 0
        && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::string helperPath()
{
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("OMBREL_SHARE_MOUNT_HELPER"); env && *env)
        return env;
    return OMBREL_SHARE_MOUNT_HELPER_PATH;
}

bool available()
{
    if (!trusted(helperPath()))
        return false;
    const char* mode = std::getenv("OMBREL_PRIVILEGES");
    return (mode && std::strcmp(mode, "direct") == 0) || ::access("/usr/bin/pkexec", X_OK) == 0;
}

int run(const std::vector<std::string>& args, std::string& out)
{
    out.clear();
    const std::string helper = helperPath();
    if (!trusted(helper)) {
        errno = ENOENT;
        return -1;
    }
    const char* mode = std::getenv("OMBREL_PRIVILEGES");
    const bool direct = mode && std::strcmp(mode, "direct") == 0;
    std::vector<std::string> argv;
    if (!direct)
        argv.push_back("/usr/bin/pkexec");
    argv.push_back(helper);
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers lead into the strings of argv, which must stay unchanged until the spawn.
    std::vector<char*> cargv;
    for (std::string& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        // The spawn reports its error as a return value, so errno has to be set here for the
        // caller.
        errno = rc == ENOENT ? ENOENT : EIO;
        return -1;
    }
    std::string text;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Reading continues after the text is long enough, so that a talkative helper does not
        // block on a full pipe and keep waitpid() waiting.
        if (text.size() < 4096)
            text.append(buf, size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Without a newline find() gives npos and the whole text is taken. out is filled on failure
    // too.
    out = text.substr(0, text.find('\n'));
    // An end by signal becomes -1, which falls through to EIO below.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 0)
        return 0;
    // pkexec answers 126 when the user would not authenticate, 127 when it cannot run.
    errno = code == kExitRefused ? EINVAL
          : code == kExitNotYours || code == 126 ? EPERM
          : code == 127 ? ENOENT
                        : EIO;
    return -1;
}

} // namespace sharehelper
