/*
 * Checks a script file, starts /bin/sh on the descriptor it opened and watches the shell from one
 * poll loop until it can be reaped. execute() blocks in that loop, which wakes for the wake pipe,
 * the child's error output and, where the kernel offers one, a process descriptor. terminate()
 * shares only an atomic flag and the wake pipe with it; the signals themselves are sent by the
 * loop. The wait status, whether the loop signalled and the kept error output then decide the
 * result.
 */
#include "ScriptRunner.h"

#include "TrustedPath.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" char** environ;

namespace {

// Time a terminated script gets between TERM and KILL.
constexpr int kKillGraceMs = 1000;
// Poll interval when the kernel gives no process descriptor to wait on.
constexpr int kFallbackPollMs = 20;

// The steady clock keeps the KILL deadline right when the wall clock is changed.
int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

ScriptError makeError(ScriptError::Kind kind, const QString& message)
{
    ScriptError e;
    e.kind = kind;
    e.message = message;
    return e;
}

// Reads what fd holds now into out, keeping at most ScriptRunner::kMaxErrorOutput bytes.
// False once the writers are gone (or on an error), so the caller stops reading.
bool drain(int fd, QByteArray& out)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // With 4000 bytes kept and 300 read, only 96 more are added. Reading goes on after the
            // limit and drops the rest, since a script writing to a full pipe would block and
            // never end.
            const qsizetype room = ScriptRunner::kMaxErrorOutput - out.size();
            if (room > 0)
                out.append(buf, std::min<qsizetype>(room, n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means the pipe is empty but still has a writer; a read of 0 bytes means the last
        // writer has closed it.
        return n < 0 && errno == EAGAIN;
    }
}

// Opens the script file (links followed) when it and every folder above it are safe; the
// descriptor, or -1 with *why.
int openTrustedScript(const QString& scriptPath, QString* why)
{
    const QString given = QFileInfo(scriptPath).absoluteFilePath();
    char buf[PATH_MAX];
    if (!::realpath(QFile::encodeName(given).constData(), buf)) {
        *why = QStringLiteral("No script file at %1.").arg(given);
        return -1;
    }
    // From here on the path has its links resolved, so the check judges the folders that really
    // hold the file and not those of a link to it.
    const QByteArray real(buf);
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO, which the S_ISREG test then
    // turns down. O_NOFOLLOW fails if the last component has become a link since realpath().
    const int fd = ::open(real.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        *why = QStringLiteral("No script file at %1.").arg(given);
        return -1;
    }
    QByteArray at;
    QString problem = TrustedPath::problem(real, st, ::getuid(), &at);
    // The path must still lead to the file that was opened and judged.
    struct stat now {};
    // Device and inode together identify a file, so a different pair means that the path now leads
    // elsewhere.
    if (problem.isEmpty() &&
        (::stat(real.constData(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
        at = real;
        problem = QStringLiteral("replaced while it was checked");
    }
    if (!problem.isEmpty()) {
        ::close(fd);
        *why = QStringLiteral("The script %1 is not run: %2: %3.").arg(given, QFile::decodeName(at), problem);
        return -1;
    }
    return fd;
}

} // namespace

std::function<void()> ScriptRunner::s_afterCheck;

void ScriptRunner::testSetAfterCheck(std::function<void()> hook)
{
    s_afterCheck = std::move(hook);
}

ScriptRunner::ScriptRunner(QString scriptPath, QStringList arguments)
    : m_scriptPath(std::move(scriptPath)), m_arguments(std::move(arguments))
{
    int fds[2];
    // Both ends are non-blocking: the loop can empty the pipe without hanging, and terminate()
    // cannot block on a full one. If this fails, the descriptors stay -1 and execute() answers
    // NotStarted.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_wakeRead = fds[0];
        m_wakeWrite = fds[1];
    }
}

ScriptRunner::~ScriptRunner()
{
    if (m_wakeRead >= 0)
        ::close(m_wakeRead);
    if (m_wakeWrite >= 0)
        ::close(m_wakeWrite);
}

void ScriptRunner::terminate()
{
    // The flag must be set before the byte is written, so that the loop finds it set when the byte
    // wakes it.
    m_terminated = true;
    if (m_wakeWrite >= 0) {
        const char one = 1;
        // The result can be ignored: when the pipe is full, the bytes already in it wake the loop.
        [[maybe_unused]] const ssize_t n = ::write(m_wakeWrite, &one, 1);
    }
}

std::optional<ScriptError> ScriptRunner::execute()
{
    // The flag is not cleared after a run, so an object that was once terminated starts no further
    // script.
    if (m_terminated)
        return makeError(ScriptError::Stopped, QStringLiteral("The script was stopped before it started."));
    if (m_wakeRead < 0)
        return makeError(ScriptError::NotStarted, QStringLiteral("The script could not be started: no pipe."));

    // The file is judged, then run through the descriptor that was judged: a rename after the
    // check cannot put another script in its place.
    QString why;
    const int scriptFd = openTrustedScript(m_scriptPath, &why);
    if (scriptFd < 0)
        return makeError(ScriptError::Refused, why);
    const QString path = QFileInfo(m_scriptPath).absoluteFilePath();
    if (s_afterCheck)
        s_afterCheck();

    int errPipe[2];
    // The pipe is created blocking, so the script sees ordinary error output; only the read end is
    // made non-blocking, after the start.
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(scriptFd);
        return makeError(ScriptError::NotStarted,
                         QStringLiteral("The script could not be started: %1.").arg(QString::fromLocal8Bit(strerror(err))));
    }

    // With descriptor 7 and the one argument "a b" this gives "/bin/sh", "/dev/fd/7", "a b": the
    // shell receives "a b" whole as $1 and does not split it.
    std::vector<QByteArray> argBytes{QByteArrayLiteral("/bin/sh"), "/dev/fd/" + QByteArray::number(scriptFd)};
    for (const QString& a : m_arguments)
        argBytes.push_back(a.toUtf8());
    // argv points into the buffers of argBytes, which must not change or go away before
    // posix_spawn() returns.
    std::vector<char*> argv;
    for (QByteArray& b : argBytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // A descriptor duplicated onto itself stays open in the child.
    posix_spawn_file_actions_adddup2(&actions, scriptFd, scriptFd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A child inherits blocked and ignored signals. The empty mask and the default actions let
    // TERM end the script whatever this process has set for itself.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 makes the child the leader of a new group whose id is its pid; this is what lets
    // kill(-pid) reach the processes it started as well.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(errPipe[1]);
    ::close(scriptFd);
    // posix_spawn() returns the error number itself, so the message is made from rc and not from
    // errno.
    if (rc != 0) {
        ::close(errPipe[0]);
        return makeError(ScriptError::NotStarted,
                         QStringLiteral("The script could not be started: %1.").arg(QString::fromLocal8Bit(strerror(rc))));
    }
    ::fcntl(errPipe[0], F_SETFL, ::fcntl(errPipe[0], F_GETFL) | O_NONBLOCK);

    // The child stays unreaped until the loop below reaps it, so its process group id cannot
    // be reused while terminate() may still signal it.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int errFd = errPipe[0];
    QByteArray errorOutput;
    int status = 0;
    bool reaped = false;
    bool signalled = false;
    int64_t killAt = -1;
    for (;;) {
        // Reaping is tried before any signal is sent in the same turn, so a child that has ended
        // is never signalled after its pid was given up.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            reaped = true;
            break;
        }
        if (done < 0 && errno != EINTR)
            break; // reaped by someone else: its end cannot be read
        // TERM is sent once, however often terminate() is called; a second one would push the KILL
        // deadline back.
        if (m_terminated && !signalled) {
            ::kill(-pid, SIGTERM);
            signalled = true;
            killAt = nowMs() + kKillGraceMs;
        }
        if (killAt >= 0 && nowMs() >= killAt) {
            ::kill(-pid, SIGKILL);
            // -1 means that no deadline is pending, so KILL is sent once too.
            killAt = -1;
        }
        pollfd fds[3];
        int n = 0;
        fds[n++] = {m_wakeRead, POLLIN, 0};
        if (errFd >= 0)
            fds[n++] = {errFd, POLLIN, 0};
        if (pidFd >= 0)
            fds[n++] = {pidFd, POLLIN, 0};
        // With a process descriptor the end of the child wakes poll(), so it may wait without
        // limit; without one, waitpid() must be tried every 20 ms.
        int timeout = pidFd >= 0 ? -1 : kFallbackPollMs;
        if (killAt >= 0) {
            // With 300 ms left before KILL, the wait is 300 ms with a process descriptor and 20 ms
            // without. A deadline already past gives 0, not a negative value that would wait
            // forever.
            const int left = static_cast<int>(std::max<int64_t>(0, killAt - nowMs()));
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        // When poll() itself fails, this pause keeps the loop from spinning.
        if (::poll(fds, n, timeout) < 0 && errno != EINTR)
            ::poll(nullptr, 0, kFallbackPollMs);
        char sink[64];
        // Unread bytes would make each following poll() return at once.
        while (::read(m_wakeRead, sink, sizeof sink) > 0) {
        }
        if (errFd >= 0 && !drain(errFd, errorOutput)) {
            ::close(errFd);
            // A closed pipe reports a hang-up on each poll(), so it is left out of the set from
            // now on.
            errFd = -1;
        }
    }
    // What it wrote before it ended; whatever it left running may hold the pipe open longer.
    if (errFd >= 0) {
        drain(errFd, errorOutput);
        ::close(errFd);
    }
    if (pidFd >= 0)
        ::close(pidFd);

    // A script that catches TERM and exits with 0 still counts as Stopped, because it may not have
    // finished its work.
    if (reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !signalled)
        return std::nullopt;
    ScriptError e;
    e.errorOutput = errorOutput;
    if (!reaped) {
        e.kind = signalled ? ScriptError::Stopped : ScriptError::Failed;
        e.message = QStringLiteral("The end of the script %1 could not be read.").arg(path);
    } else if (WIFEXITED(status)) {
        e.kind = signalled ? ScriptError::Stopped : ScriptError::Failed;
        e.exitStatus = WEXITSTATUS(status);
        e.message = QStringLiteral("The script %1 ended with status %2.").arg(path).arg(e.exitStatus);
    } else {
        e.kind = signalled ? ScriptError::Stopped : ScriptError::Signalled;
        e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        e.message = QStringLiteral("The script %1 was ended by signal %2.").arg(path).arg(e.signal);
    }
    return e;
}
