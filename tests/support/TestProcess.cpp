/*
 * Runs one child at a time with its stdout and stderr merged into a pipe, which a reader thread
 * empties into m_output under m_outputMutex. The child's end is collected in reap() alone, which
 * passes it to judgeEnd() once; signal(), waitForExit(), stop() and isRunning() all go through it.
 * The process state has no lock, so calls on one object belong on one thread. start() ends the
 * previous run first, because the reader and the buffer are used again.
 */
#include "TestProcess.h"

#include "SanitizerReports.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

TestProcess::~TestProcess()
{
    stop();
    joinReader();
}

void TestProcess::joinReader()
{
    // The reader ends at end of file, or when told to once the child is gone, since a grandchild
    // may hold the pipe open for longer.
    m_stopReader = true;
    if (m_reader.joinable())
        m_reader.join();
    // Cleared for the next start(), whose reader would otherwise quit at its first idle poll.
    m_stopReader = false;
}

void TestProcess::finishReading()
{
    // The child is gone, so all it wrote is in the pipe: read to end of file before anyone looks
    // at the output. A grandchild may hold the pipe open, hence the bound.
    if (!m_reader.joinable())
        return;
    QElapsedTimer t;
    t.start();
    while (!m_readerDone && t.elapsed() < 2000)
        ::usleep(1000);
    joinReader();
}

void TestProcess::setEnv(const QString& name, const QString& value)
{
    m_env.insert(name, value);
}

bool TestProcess::start(const QString& program, const QStringList& args, int)
{
    stop();
    joinReader();
    {
        std::lock_guard<std::mutex> lock(m_outputMutex);
        m_output.clear();
    }
    m_exited = false;
    m_status = 0;
    // A signal sent to the previous run must not excuse the end of this one.
    m_sentSignals = 0;
    m_program = QFileInfo(program).fileName();

    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child except as its descriptors 1 and 2, where
    // dup2 clears the flag. A stray copy of the write end would keep the reader from seeing end of
    // file.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;

    // The stores own the strings that argv and envp point into, so they are filled first and must
    // outlive the spawn.
    std::vector<QByteArray> argStore, envStore;
    argStore.push_back(program.toLocal8Bit());
    for (const QString& a : args)
        argStore.push_back(a.toLocal8Bit());
    for (const QString& e : m_env.toStringList())
        envStore.push_back(e.toLocal8Bit());
    std::vector<char*> argv, envp;
    for (QByteArray& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (QByteArray& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A child inherits the signal mask of the thread that spawns it. With SIGTERM blocked there,
    // stop() would have to wait out its grace time and kill.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    // argv[0] is used as the path as it stands; posix_spawn() does not search PATH.
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return false;
    }
    m_pid = pid;
    const int fd = fds[0];
    m_readerDone = false;
    m_reader = std::thread([this, fd] {
        char buf[8192];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // Wakes at least every 100 ms to look at m_stopReader. The flag counts only when
            // nothing is ready, so waiting output is read first.
            const int ready = ::poll(&p, 1, 100);
            if (ready <= 0) {
                if (m_stopReader)
                    break;
                continue;
            }
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(m_outputMutex);
                m_output.append(buf, n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        ::close(fd);
        m_readerDone = true;
    });
    return true;
}

bool TestProcess::reap(bool block)
{
    // Once collected, the pid may be given to another process, so it is not waited for again.
    if (m_pid <= 0 || m_exited)
        return m_exited;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == m_pid) {
        m_exited = true;
        m_status = status;
        judgeEnd();
    }
    return m_exited;
}

void TestProcess::judgeEnd()
{
    if (WIFSIGNALED(m_status)) {
        const int sig = WTERMSIG(m_status);
        // SIGTERM, number 15, is bit 1 << 15. Signal 64 has no bit in the mask, so an end by it is
        // reported.
        if (sig < 64 && ((m_sentSignals | m_expectedSignals) & (quint64(1) << sig)))
            return;
        ADD_FAILURE() << m_program.toStdString() << " (pid " << m_pid << ") ended by signal " << sig << " ("
                      << ::strsignal(sig) << "), which the test did not send; its last output:\n"
                      << output().right(16000).constData();
    } else if (WIFEXITED(m_status) && SanitizerReports::sanitized()
               && WEXITSTATUS(m_status) == SanitizerReports::kChildExitCode) {
        // Only a sanitized build reads this status as a verdict; elsewhere it is an ordinary exit
        // code.
        ADD_FAILURE() << m_program.toStdString() << " (pid " << m_pid << ") exited with the sanitizers' status "
                      << SanitizerReports::kChildExitCode << ": its sanitizer found an error";
    }
}

bool TestProcess::signal(int sig)
{
    // Reaping first means a child that has already crashed is judged before the new signal could
    // excuse it.
    if (m_pid <= 0 || reap(false))
        return false;
    if (sig > 0 && sig < 64)
        m_sentSignals |= quint64(1) << sig;
    return ::kill(m_pid, sig) == 0;
}

void TestProcess::expectSignal(int sig)
{
    if (sig > 0 && sig < 64)
        m_expectedSignals |= quint64(1) << sig;
}

bool TestProcess::waitForOutput(const QString& text, int boundMs)
{
    const QByteArray needle = text.toUtf8();
    // The search covers all output since start(), so text printed before this call counts too.
    return waitUntil([&] { return output().contains(needle); }, boundMs);
}

bool TestProcess::waitUntil(const std::function<bool()>& predicate, int boundMs)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        // Checked before the time, so the predicate runs at least once even with a bound of 0.
        if (predicate())
            return true;
        if (t.elapsed() >= boundMs)
            return false;
        ::usleep(20000);
    }
}

int TestProcess::waitForExit(int boundMs)
{
    if (m_pid <= 0)
        return -1;
    QElapsedTimer t;
    t.start();
    while (!reap(false)) {
        if (t.elapsed() >= boundMs)
            return -1;
        ::usleep(20000);
    }
    // Whoever sees the exit code can then rely on the output, unless a grandchild kept the pipe
    // open past the bound.
    finishReading();
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

void TestProcess::stop(int graceMs)
{
    if (m_pid <= 0)
        return;
    if (!reap(false)) {
        signal(SIGTERM);
        // waitForExit() gives -1 both for a timeout and for a child that SIGTERM ended; m_exited
        // tells them apart, so SIGKILL goes only to one still running. The blocking reap is
        // bounded in practice, as SIGKILL cannot be caught.
        if (waitForExit(graceMs) == -1 && !m_exited) {
            signal(SIGKILL);
            reap(true);
        }
    }
    finishReading();
}

bool TestProcess::isRunning()
{
    return m_pid > 0 && !reap(false);
}

QByteArray TestProcess::output()
{
    std::lock_guard<std::mutex> lock(m_outputMutex);
    // A deep copy: a shared one would be released on this thread while the reader appends.
    return QByteArray(m_output.constData(), m_output.size());
}
