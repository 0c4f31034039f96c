#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>
#include <sys/types.h>

// Administrator rights: one root helper program started through pkexec, alive for the whole
// session, talked to one line at a time over its standard input and output. The direct runner
// starts the same helper without pkexec, as the calling user (tests, the demo).
class Privileges
{
public:
    enum class Mode { Pkexec, Direct };

    // What start() found.
    enum StartResult {
        Started = 0,
        Refused = 1, // the user dismissed the request or was not authorised: no message
        Failed = 2,  // no authentication could take place, or the helper would not start:
                     // *status and *reason say why
    };

    explicit Privileges(Mode mode, const QString& pkexecPath = QStringLiteral("/usr/bin/pkexec"));
    ~Privileges();
    Privileges(const Privileges&) = delete;
    Privileges& operator=(const Privileges&) = delete;

    // The runner the environment asks for: OMBREL_PRIVILEGES=direct gives the direct runner.
    static Mode modeFromEnvironment();

    // Starts helper (an absolute path) with args and waits, without blocking the event loop,
    // until it reports its first line ("READY") or ends. *status receives errno or the exit
    // status on failure, *reason a sentence for the user. pkexec exiting 126 (dismissed), or 127
    // saying "Not authorized", is a refusal; any other 127 (polkit unreachable, no
    // authentication agent) means no authentication took place, and *reason gives pkexec's words.
    StartResult start(const QString& helper, const QStringList& args, int* status = nullptr,
                      QString* reason = nullptr);
    bool isRunning() const { return m_fd >= 0; }

    // Sends one line and returns the helper's one-line answer; nullopt when the helper is gone.
    // Safe from any thread; requests are served one at a time.
    std::optional<QByteArray> request(const QByteArray& line);

    // Closes the helper's input and waits for it to end.
    void stop();

    // Runs tool (an absolute path) with args and env as a child, without a shell, and waits for
    // it. Its output goes to /dev/null. Returns the exit status, or -1 when it could not start
    // or ended by a signal.
    static int runTool(const QString& tool, const QStringList& args, const QStringList& env);

    // True when path and every folder above it, up to and including stopAt (or "/" when path
    // lies outside stopAt), are owned by root or by uid and writable by no one else. Links are
    // followed: the check applies to the file they lead to.
    static bool isTrustedFile(const QString& path, const QString& stopAt, uid_t uid,
                              QString* why = nullptr);

private:
    std::optional<QByteArray> readLine(bool pumpEvents);

    Mode m_mode;
    QString m_pkexec;
    int m_fd = -1;
    pid_t m_pid = -1;
    QByteArray m_buffer;
    std::mutex m_mutex;
};
