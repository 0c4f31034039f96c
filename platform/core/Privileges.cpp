/*
 * Runs one helper process and exchanges single lines with it over a socket pair that serves as the
 * helper's standard input and output. start() spawns it and waits for its first line, request()
 * then sends a line and reads one back, and stop() closes the socket and collects the process.
 * readLine() serves both waits and keeps surplus bytes in a member buffer for the next call. The
 * path check at the end stands apart and uses none of this state.
 */
#include "Privileges.h"

#include "ChildProcess.h"
#include "MainThread.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Longest answer line accepted from the helper.
constexpr int kMaxLine = 4096;

} // namespace

extern "C" char** environ;

Privileges::Privileges(Mode mode, const QString& pkexecPath) : m_mode(mode), m_pkexec(pkexecPath) {}

Privileges::~Privileges()
{
    stop();
}

Privileges::Mode Privileges::modeFromEnvironment()
{
    return qgetenv("OMBREL_PRIVILEGES") == "direct" ? Mode::Direct : Mode::Pkexec;
}

Privileges::StartResult Privileges::start(const QString& helper, const QStringList& args, int* status,
                                          QString* reason)
{
    int dummy = 0;
    QString ignored;
    if (!status)
        status = &dummy;
    if (!reason)
        reason = &ignored;
    *status = 0;
    reason->clear();
    stop();

    QStringList argv;
    QString program;
    if (m_mode == Mode::Pkexec) {
        if (::access(QFile::encodeName(m_pkexec).constData(), X_OK) != 0) {
            *status = errno;
            *reason = QStringLiteral("No authentication took place: %1 is not installed (%2).")
                          .arg(m_pkexec, QString::fromLocal8Bit(std::strerror(*status)));
            return Failed;
        }
        program = m_pkexec;
        argv << m_pkexec;
    } else {
        program = helper;
    }
    argv << helper << args;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        *status = errno;
        *reason = QStringLiteral("No authentication took place: %1.").arg(QString::fromLocal8Bit(std::strerror(*status)));
        return Failed;
    }
    // pkexec says on its error output why it could not authenticate. A file rather than a pipe:
    // the helper inherits it and must never block on it.
    const int errFd = m_mode == Mode::Pkexec ? ::memfd_create("pkexec-errors", MFD_CLOEXEC) : -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both ends are close-on-exec, but a duplicate made by dup2 is not, so the helper keeps the
    // socket only as its descriptors 0 and 1.
    posix_spawn_file_actions_adddup2(&fa, sv[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, sv[1], STDOUT_FILENO);
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, errFd, STDERR_FILENO);
    ChildProcess::CStrings cargv(argv);
    pid_t pid = -1;
    const QByteArray prog = QFile::encodeName(program);
    const int rc = posix_spawn(&pid, prog.constData(), &fa, nullptr, cargv.ptrs.data(), environ);
    // The parent must drop its copy of the helper's end, or the helper's exit would not show as
    // end of file in readLine().
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        if (errFd >= 0)
            ::close(errFd);
        *status = rc;
        *reason = QStringLiteral("No authentication took place: %1 could not be started (%2).")
                      .arg(program, QString::fromLocal8Bit(std::strerror(rc)));
        return Failed;
    }
    m_fd = sv[0];
    m_pid = pid;
    // Bytes left from an earlier helper must not pass for this one's first line.
    m_buffer.clear();

    // The authentication dialog may take a while: keep the windows alive meanwhile.
    const std::optional<QByteArray> first = readLine(true);
    if (first && *first == "READY") {
        if (errFd >= 0)
            ::close(errFd);
        return Started;
    }

    ::close(m_fd);
    m_fd = -1;
    // The socket is closed before this wait so that a helper still reading its input meets end of
    // file and can exit.
    const int code = ChildProcess::waitExit(m_pid);
    m_pid = -1;
    QByteArray errors;
    if (errFd >= 0) {
        char buf[1024];
        // Writing moved the offset that the child shares with errFd, so the read names position 0
        // itself.
        const ssize_t n = ::pread(errFd, buf, sizeof buf, 0);
        if (n > 0)
            errors = QByteArray(buf, n);
        ::close(errFd);
    }
    *status = code;
    if (m_mode == Mode::Pkexec && (code == 126 || code == 127)) {
        if (code == 126 || errors.contains("Not authorized"))
            return Refused;
        const QByteArray said = errors.trimmed().split('\n').value(0).trimmed();
        *reason = QStringLiteral("No authentication took place: the system's authentication service could "
                                 "not be asked for administrator rights (%1).")
                      .arg(said.isEmpty() ? QStringLiteral("pkexec ended with status %1").arg(code)
                                          : QString::fromUtf8(said));
        return Failed;
    }
    *reason = QStringLiteral("The helper that works with administrator rights stopped before it was ready "
                             "(status %1).")
                  .arg(code);
    return Failed;
}

// Repeats step until a newline is buffered or the stream ends, then cuts that line off without its
// newline. With OK, a newline and NE buffered it returns OK and leaves NE for the next call. An
// unfinished line at end of file gives nullopt.
std::optional<QByteArray> Privileges::readLine(bool pumpEvents)
{
    bool done = false;
    bool eof = false;
    auto step = [&](int timeoutMs) {
        // The buffer is searched before polling, because a whole line may have come with the
        // previous one and no further data would wake poll.
        const int nl = m_buffer.indexOf('\n');
        if (nl >= 0) {
            done = true;
            return;
        }
        pollfd p{m_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno != EINTR) {
            eof = true;
            return;
        }
        if (r <= 0)
            return;
        char buf[512];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n == 0 || (errno != EINTR && errno != EAGAIN))
                eof = true;
            return;
        }
        // Only an unfinished line counts against the limit: 4096 bytes without a newline wait for
        // more, 4097 are treated as end of file.
        m_buffer.append(buf, n);
        if (m_buffer.indexOf('\n') >= 0)
            done = true;
        else if (m_buffer.size() > kMaxLine)
            eof = true;
    };
    if (pumpEvents && MainThread::isMainThread()) {
        MainThread::wait([&] {
            step(0);
            return done || eof;
        }, 20);
    } else {
        while (!done && !eof)
            step(-1);
    }
    if (!done)
        return std::nullopt;
    const int nl = m_buffer.indexOf('\n');
    QByteArray line = m_buffer.left(nl);
    m_buffer.remove(0, nl + 1);
    return line;
}

std::optional<QByteArray> Privileges::request(const QByteArray& line)
{
    // Held until the answer is in, so that answers stay paired with their lines when threads
    // compete. The line itself must hold no newline, or the helper would see two lines.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0)
        return std::nullopt;
    QByteArray out = line;
    out.append('\n');
    qsizetype sent = 0;
    while (sent < out.size()) {
        // MSG_NOSIGNAL: a helper that died must not take this process with it.
        const ssize_t n = ::send(m_fd, out.constData() + sent, size_t(out.size() - sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        sent += n;
    }
    return readLine(false);
}

void Privileges::stop()
{
    // Waits for a request in progress on another thread. Resetting both members makes a second
    // call, such as the destructor's, do nothing.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_pid > 0) {
        ChildProcess::waitExit(m_pid);
        m_pid = -1;
    }
}

int Privileges::runTool(const QString& tool, const QStringList& args, const QStringList& env)
{
    return ChildProcess::run(tool, args, env);
}

bool Privileges::isTrustedFile(const QString& path, const QString& stopAt, uid_t uid, QString* why)
{
    auto fail = [&](const QString& p, const char* reason) {
        if (why)
            *why = p + QStringLiteral(": ") + QLatin1String(reason);
        return false;
    };
    char buf[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), buf))
        return fail(path, "missing");
    const QString real = QFile::decodeName(buf);
    QString stop = QStringLiteral("/");
    if (::realpath(QFile::encodeName(stopAt).constData(), buf))
        stop = QFile::decodeName(buf);
    // The added slash keeps /opt/ab from counting as inside /opt/a. The root is tested by itself
    // because a slash appended to it gives a prefix that no resolved path has.
    const bool inside = stop == QLatin1String("/") || real == stop || real.startsWith(stop + QLatin1Char('/'));
    if (!inside)
        stop = QStringLiteral("/");

    QString cur = real;
    for (;;) {
        struct stat st{};
        if (::stat(QFile::encodeName(cur).constData(), &st) != 0)
            return fail(cur, "cannot be read");
        if (st.st_uid != 0 && st.st_uid != uid)
            return fail(cur, "owned by another user");
        // The sticky bit makes no difference: a folder such as /tmp with mode 1777 is refused too.
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            return fail(cur, "writable by others");
        if (cur == stop || cur == QLatin1String("/"))
            return true;
        // From /opt/a/x this goes to /opt/a, /opt and then /, where the slash at index 0 would
        // otherwise leave an empty name.
        const int slash = cur.lastIndexOf(QLatin1Char('/'));
        cur = slash <= 0 ? QStringLiteral("/") : cur.left(slash);
    }
}
