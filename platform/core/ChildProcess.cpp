#include "ChildProcess.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" char** environ;

namespace ChildProcess {

CStrings::CStrings(const QStringList& list)
{
    for (const QString& s : list)
        bytes.push_back(s.toUtf8());
    for (QByteArray& b : bytes)
        ptrs.push_back(b.data());
    ptrs.push_back(nullptr);
}

namespace {

int exitCode(int st)
{
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Reaps pid if it has ended: true with its exit status (as waitExit) in *code.
bool reaped(pid_t pid, int* code)
{
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            *code = exitCode(st);
            return true;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            *code = -1; // not ours to wait for any more
            return true;
        }
        return false;
    }
}

} // namespace

int waitExit(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return exitCode(st);
}

int run(const QString& tool, const QStringList& args, const std::optional<QStringList>& env, int boundMs)
{
    QStringList argv;
    argv << tool << args;
    CStrings cargv(argv);
    std::optional<CStrings> cenv;
    if (env)
        cenv.emplace(*env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const QByteArray prog = QFile::encodeName(tool);
    const int rc = posix_spawn(&pid, prog.constData(), &fa, nullptr, cargv.ptrs.data(),
                               cenv ? cenv->ptrs.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    if (boundMs < 0)
        return waitExit(pid);

    // Polled: a child's end wakes nothing here, and the waits are short. The bound is kept by
    // the clock, not by counting sleeps, which a loaded machine stretches.
    constexpr int kPollMs = 10;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    int code = -1;
    while (!reaped(pid, &code)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            waitExit(pid);
            return -1;
        }
        const timespec pause{0, kPollMs * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return code;
}

} // namespace ChildProcess
