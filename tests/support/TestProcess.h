#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

// A program started by an end-to-end test: started, waited for until ready, always stopped.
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
    // Waits for the program to exit by itself; returns its exit code, or -1 after boundMs.
    int waitForExit(int boundMs = 10000);

    // SIGTERM, then SIGKILL after graceMs. Safe to call twice.
    void stop(int graceMs = 5000);
    bool isRunning() const;
    QByteArray output();
    qint64 pid() const;

private:
    void drain();

    QProcess m_process;
    QProcessEnvironment m_env = QProcessEnvironment::systemEnvironment();
    QByteArray m_output;
};
