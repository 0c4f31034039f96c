#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <optional>

// Why one script run did not succeed.
struct ScriptError {
    enum Kind {
        Refused,    // the script file is missing, or it or a folder above it is not safe
        NotStarted, // the shell could not be started
        Failed,     // the script exited with a status other than 0
        Signalled,  // a signal ended it
        Stopped,    // terminate() ended it, or came before it started
    };
    Kind kind = Failed;
    int exitStatus = -1;    // the status it exited with, else -1
    int signal = 0;         // the signal that ended it, else 0
    QString message;        // one readable sentence
    QByteArray errorOutput; // the first kMaxErrorOutput bytes it wrote to its error output
};

// Runs one script file with /bin/sh. Outside text reaches the script only as its positional
// parameters, never as script text. Its input is /dev/null and its output is discarded; it runs
// in a process group of its own, so that terminate() also ends what it started. A script file,
// or the folder holding it, owned or writable by anyone but root or this user is refused, and so
// is one below a folder that others own, or may write without its sticky bit. The shell reads
// the descriptor that was judged ("/bin/sh /dev/fd/N", so $0 is that name), never the path again.
class ScriptRunner
{
public:
    static constexpr int kMaxErrorOutput = 4096;

    explicit ScriptRunner(QString scriptPath, QStringList arguments = {});
    ~ScriptRunner();
    ScriptRunner(const ScriptRunner&) = delete;
    ScriptRunner& operator=(const ScriptRunner&) = delete;

    const QString& scriptPath() const { return m_scriptPath; }
    const QStringList& arguments() const { return m_arguments; }

    // Runs the script and waits for it to end: nullopt when it exited with status 0.
    std::optional<ScriptError> execute();

    // From any thread: ends the run under way (TERM to its process group, KILL a second later),
    // or makes the next run end before it starts.
    void terminate();

    // Test seam: called between the check of the script and its start.
    static void testSetAfterCheck(std::function<void()> hook);

private:
    QString m_scriptPath;
    QStringList m_arguments;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    std::atomic<bool> m_terminated{false};
    static std::function<void()> s_afterCheck;
};
