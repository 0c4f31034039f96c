#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <sys/types.h>

// A program started by an end-to-end test: started, waited for until ready, always stopped.
// Spawned with posix_spawn rather than fork, so ThreadSanitizer keeps seeing the test's own
// synchronisation after a child has been started.
// The program's end is judged as it is seen: ended by a signal it was not sent through this
// object (a crash, an abort), or with the sanitizers' exit status, fails the running test, naming
// the program. Its sanitizer reports go to the test program's report folder (SanitizerReports).
class TestProcess
{
public:
    TestProcess() = default;
    ~TestProcess();
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;

    // Adds or replaces an environment variable for the next start (the test's own is inherited).
    void setEnv(const QString& name, const QString& value);
    bool start(const QString& program, const QStringList& args = {}, int startMs = 10000);

    // Waits until the merged stdout and stderr contain text. False after boundMs.
    bool waitForOutput(const QString& text, int boundMs = 10000);
    // Waits until predicate() holds, checking every 20 ms. False after boundMs.
    bool waitUntil(const std::function<bool()>& predicate, int boundMs = 10000);
    // Waits for the program to exit by itself; returns its exit code, or -1 after boundMs or
    // when it was killed by a signal.
    int waitForExit(int boundMs = 10000);

    // SIGTERM, then SIGKILL after graceMs. Safe to call twice.
    void stop(int graceMs = 5000);
    // Sends sig to the program; its end by that signal is then expected.
    bool signal(int sig);
    // The program's end by sig is expected, in this and later runs, though the test does not
    // send it (a fault the test injects, such as strace's kill at a chosen call).
    void expectSignal(int sig);
    bool isRunning();
    QByteArray output();
    qint64 pid() const { return m_pid; }

private:
    bool reap(bool block);
    void judgeEnd();
    void joinReader();
    void finishReading();

    QProcessEnvironment m_env = QProcessEnvironment::systemEnvironment();
    // A reader thread empties the pipe at once, so a chatty child never blocks on its log.
    std::mutex m_outputMutex;
    QByteArray m_output;
    std::thread m_reader;
    std::atomic<bool> m_stopReader{false};
    std::atomic<bool> m_readerDone{false};
    QString m_program;
    // Signals sent through this object, as a mask of 1 << signal number.
    quint64 m_sentSignals = 0;
    // Signals the program may end by in any of its runs (expectSignal).
    quint64 m_expectedSignals = 0;
    pid_t m_pid = -1;
    bool m_exited = false;
    int m_status = 0;
};
