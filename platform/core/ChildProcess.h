#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>
#include <vector>

// Short-lived helper programs, started with posix_spawn. QProcess starts its child with vfork
// semantics and runs the child's set-up through the public C library on the parent's memory,
// which ThreadSanitizer takes for the parent thread's own work; posix_spawn keeps that inside
// the C library.
namespace ChildProcess {

// NUL-terminated copies of a list of texts, kept alive for a spawn.
struct CStrings {
    std::vector<QByteArray> bytes;
    std::vector<char*> ptrs;
    explicit CStrings(const QStringList& list);
};

// Waits for pid to end, through EINTR. Its exit status, or -1 when it ended by a signal.
int waitExit(pid_t pid);

// Runs tool (an absolute path) with args as a child, without a shell, its input and output on
// /dev/null. env replaces the environment when given. Waits for it, at most boundMs when that is
// not negative, after which the child is killed. Returns the exit status, or -1 when it could
// not start, ended by a signal or ran past boundMs.
int run(const QString& tool, const QStringList& args, const std::optional<QStringList>& env = std::nullopt,
        int boundMs = -1);

} // namespace ChildProcess
