// Script files run with /bin/sh, and the queue that runs script jobs one after another.
#include "QNAppleScriptThread.h"
#include "ScriptRunner.h"

#include "LogCapture.h"
#include "TempRoot.h"
#include "WaitUntil.h"
#include "OtherUsers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Several checks below lean on readTestFile giving an empty array for a file that is not there:
// ran() before a job has written, and the /proc poll once a process is gone.
bool writeTestFile(const QString& path, const QByteArray& bytes);
QByteArray readTestFile(const QString& path);

namespace {

// gtest builds a new fixture for each test, so each starts with its own folder, its own copy of
// job.sh and no "ran" file left by another test.
class ScriptJobTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with an
        // empty folder path.
        ASSERT_TRUE(m_dir.isValid());
        ::chmod(QFile::encodeName(m_dir.path()).constData(), 0700);
        // Written once: a running shell reads its file as it goes.
        m_job = script(QStringLiteral("job.sh"), "echo \"$1\" >> \"$2\"\n"
                                                 "if [ -n \"$3\" ]; then\n"
                                                 "  while [ ! -e \"$3\" ]; do sleep 0.01; done\n"
                                                 "fi\n");
    }

    QString path(const QString& name) const { return m_dir.path() + QLatin1Char('/') + name; }

    // A script file (mode 0700) holding body.
    QString script(const QString& name, const QByteArray& body, mode_t mode = 0700)
    {
        // The mode is set by chmod after the write because chmod, unlike the mode given at
        // creation, is not cut down by the umask. The refusal cases need 0766 and 0770 exactly as
        // written.
        const QString p = path(name);
        // EXPECT rather than ASSERT: ASSERT returns without a value, which does not compile in a
        // function returning QString.
        EXPECT_TRUE(writeTestFile(p, body));
        ::chmod(QFile::encodeName(p).constData(), mode);
        return p;
    }

    // A job appending its name to "ran", then waiting for the file gate when one is named.
    std::unique_ptr<ScriptRunner> job(const QString& name, const QString& gate = {})
    {
        // The arguments are $1 the name, $2 the "ran" file and $3 the gate. Without a gate $3 is
        // an empty string, so the script's -n test fails and the job ends right after its echo.
        return std::make_unique<ScriptRunner>(m_job, QStringList{name, path(QStringLiteral("ran")), gate});
    }

    QStringList ran() const
    {
        // "one\ntwo\n" gives two entries: skipping empty parts drops the piece after the last
        // newline, and makes a missing or empty file an empty list.
        return QString::fromUtf8(readTestFile(path(QStringLiteral("ran")))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    static bool pumpUntil(const std::function<bool()>& pred, int boundMs = 10000)
    {
        return waitUntil(
            [&] {
                // Calls queued to an object of the main thread are delivered only when that thread
                // handles events, so they are handled before each look at pred.
                QCoreApplication::processEvents();
                return pred();
            },
            boundMs);
    }

    QTemporaryDir m_dir;
    QString m_job;
};

// What sources were told, from any thread.
struct Told {
    // Guards calls while actions may still run. The tests read calls without it only after the
    // last expected action has been counted.
    std::mutex mutex;
    std::vector<std::pair<QString, std::optional<ScriptError>>> calls;

    QNAppleScript::Action action(const QString& name)
    {
        // The name is copied but the Told is held by pointer, so it must outlive any runner that
        // may still call the action. The tests declare it before the runner, which destroys it
        // afterwards.
        return [this, name](const std::optional<ScriptError>& e) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.emplace_back(name, e);
        };
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
};

TEST_F(ScriptJobTest, OutsideTextArrivesAsArgumentsOnly)
{
    const QString out = path(QStringLiteral("out"));
    // The cd makes a stray touch land in the folder that is checked below. The final cat copies
    // standard input to out, so the script ends only if its input ends, and anything found there
    // would spoil the comparison.
    const QString p = script(QStringLiteral("args.sh"), "cd '" + QFile::encodeName(m_dir.path()) + "'\n"
                                                         "printf '%s|' \"$@\" > out\n"
                                                         "cat >> out\n");
    const QString hostile = QStringLiteral("$(touch x); `touch y` && touch z");
    ScriptRunner runner(p, {hostile, QStringLiteral("two words"), QStringLiteral("-c")});
    EXPECT_FALSE(runner.execute().has_value());
    // printf repeats its format for each argument, so three arguments give three pieces each
    // closed by a bar. "two words" staying in one piece shows no splitting, and "-c" arriving
    // shows the shell did not take it as its own option.
    EXPECT_EQ(QString::fromUtf8(readTestFile(out)), hostile + QStringLiteral("|two words|-c|"));
    for (const char* f : {"x", "y", "z"})
        EXPECT_FALSE(QFile::exists(path(QLatin1String(f)))) << f;
}

TEST_F(ScriptJobTest, FailuresGiveTheirRecord)
{
    // Exit status with its error output, bounded, and a script a signal ends.
    ScriptRunner failing(script(QStringLiteral("fail.sh"), "echo boom >&2\nexit 3\n"));
    auto e = failing.execute();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, ScriptError::Failed);
    EXPECT_EQ(e->exitStatus, 3);
    EXPECT_EQ(e->errorOutput, QByteArray("boom\n"));

    // 300000 bytes of "a" go to the error output, and the record must hold exactly kMaxErrorOutput
    // of them. The exit status 1 must still arrive, so reaching the limit may not turn into
    // another kind of failure.
    ScriptRunner chatty(script(QStringLiteral("chatty.sh"), "head -c 300000 /dev/zero | tr '\\0' a >&2\nexit 1\n"));
    e = chatty.execute();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->exitStatus, 1);
    EXPECT_EQ(e->errorOutput, QByteArray(ScriptRunner::kMaxErrorOutput, 'a'));

    // $$ is the shell's own process id, and SIGKILL cannot be caught, so the script ends with no
    // exit status. The record then carries the signal, and -1 as exitStatus.
    ScriptRunner killed(script(QStringLiteral("killed.sh"), "kill -KILL $$\n"));
    e = killed.execute();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, ScriptError::Signalled);
    EXPECT_EQ(e->signal, SIGKILL);
    EXPECT_EQ(e->exitStatus, -1);
}

TEST_F(ScriptJobTest, ScriptsOthersCanWriteAreRefused)
{
    const QByteArray body = "touch \"$1\"\n";
    const QString marker = path(QStringLiteral("marker"));
    // This folder is opened to everyone while ok.sh inside it keeps mode 0700, so in that case
    // only the folder can be the reason for the refusal.
    QDir().mkpath(path(QStringLiteral("open")));
    ::chmod(QFile::encodeName(path(QStringLiteral("open"))).constData(), 0777);
    struct Case {
        const char* what;
        QString file;
    } cases[] = {
        {"file writable by others", script(QStringLiteral("open.sh"), body, 0766)},
        {"file writable by its group", script(QStringLiteral("group.sh"), body, 0770)},
        {"folder writable by others", script(QStringLiteral("open/ok.sh"), body)},
        {"no such file", path(QStringLiteral("none.sh"))},
    };
    for (const Case& c : cases) {
        ScriptRunner runner(c.file, {marker});
        const auto e = runner.execute();
        ASSERT_TRUE(e.has_value()) << c.what;
        EXPECT_EQ(e->kind, ScriptError::Refused) << c.what;
        EXPECT_TRUE(e->message.contains(c.file)) << c.what;
        // An error alone would not show that the script was held back; the missing marker shows
        // that its body did not run.
        EXPECT_FALSE(QFile::exists(marker)) << c.what;
    }
}

TEST_F(ScriptJobTest, EveryFolderAboveTheScriptIsJudgedAndTheJudgedFileRuns)
{
    const QByteArray body = "touch \"$1\"\n";
    const QString marker = path(QStringLiteral("marker"));
    // A folder of one's own inside one that others may write, or that another user owns: they
    // could rename it and put their own in its place.
    struct Case {
        // The sticky case may run because in a sticky folder an entry can be renamed or removed
        // only by its owner, the folder's owner or root. Others can add files beside "mine" but
        // cannot swap it.
        const char* what;
        mode_t mode;
        uid_t owner;
        bool runs;
    } cases[] = {
        {"parent writable by all", 0777, ::getuid(), false},
        {"parent writable by its group", 0775, ::getuid(), false},
        {"parent writable by all, sticky", 01777, ::getuid(), true},
        {"parent of another user", 0755, 65534, false},
        {"parent closed", 0755, ::getuid(), true},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.owner != ::getuid() && !canActAsOtherUsers())
            continue; // only the machine's root can give a folder away
        // Each case gets a parent of its own, p0, p1 and so on, so the mode or owner set for one
        // does not affect the next.
        const QString parent = path(QStringLiteral("p%1").arg(n++));
        const QString script = parent + QStringLiteral("/mine/run.sh");
        ASSERT_TRUE(writeTestFile(script, body));
        ::chmod(QFile::encodeName(script).constData(), 0700);
        ::chmod(QFile::encodeName(parent + "/mine").constData(), 0700);
        ::chmod(QFile::encodeName(parent).constData(), c.mode);
        // A group of -1 leaves the group as it is. For the cases owned by the current user the
        // call changes no owner.
        ASSERT_EQ(::chown(QFile::encodeName(parent).constData(), c.owner, gid_t(-1)), 0);
        ScriptRunner runner(script, {marker});
        const auto e = runner.execute();
        EXPECT_EQ(!e.has_value(), c.runs) << c.what << ": " << (e ? e->message.toStdString() : "");
        EXPECT_EQ(QFile::exists(marker), c.runs) << c.what;
        if (e) {
            EXPECT_EQ(e->kind, ScriptError::Refused) << c.what;
            // The message must name the folder at fault, here the parent, and not merely the
            // script or the "mine" folder, which are both closed.
            EXPECT_TRUE(e->message.contains(parent + QStringLiteral(": "))) << e->message.toStdString();
        }
        // A marker left by a case that runs, such as the sticky one, would make the following
        // refused case look as if its script had run.
        QFile::remove(marker);
    }

    // The folder renamed between the check and the start, another script put in its place: the
    // script that was judged is the one that runs.
    const QString folder = path(QStringLiteral("swap"));
    ASSERT_TRUE(writeTestFile(folder + "/run.sh", "echo judged > \"$1\"\n"));
    ::chmod(QFile::encodeName(folder + "/run.sh").constData(), 0700);
    // The hook is called after the check has passed and before the start. Looking the path up
    // again at the start would find the new file and write "planted", so the start has to hold on
    // to what was checked.
    ScriptRunner::testSetAfterCheck([&] {
        QDir().rename(folder, folder + ".old");
        writeTestFile(folder + "/run.sh", "echo planted > \"$1\"\n");
    });
    ScriptRunner swapped(folder + "/run.sh", {marker});
    const auto e = swapped.execute();
    // The hook is static and its lambda refers to locals of this test, so it is cleared before
    // they go out of scope; a later runner would otherwise call it.
    ScriptRunner::testSetAfterCheck(nullptr);
    // The streamed text is evaluated only when the expectation fails, which is exactly when e
    // holds an error to read.
    EXPECT_FALSE(e.has_value()) << e->message.toStdString();
    EXPECT_EQ(readTestFile(marker), "judged\n");
}

TEST_F(ScriptJobTest, TerminateEndsAHungScriptAndWhatItStarted)
{
    const QString pidFile = path(QStringLiteral("child"));
    // The sleep is a separate process in the background, and the shell waits for it. Ending only
    // the shell would leave it running for its 300 seconds, so terminate has to reach it as well.
    ScriptRunner runner(script(QStringLiteral("hang.sh"), "sleep 300 &\necho $! > \"$1\"\nwait\n"), {pidFile});
    std::optional<ScriptError> e;
    // execute blocks until the script ends, so it runs in its own thread. e is written there and
    // read here only after the join.
    std::thread t([&] { e = runner.execute(); });
    // The newline is the last thing echo writes, so waiting for it keeps a half-written process id
    // from being read.
    ASSERT_TRUE(waitUntil([&] { return readTestFile(pidFile).endsWith('\n'); }));
    const pid_t child = readTestFile(pidFile).trimmed().toInt();
    runner.terminate();
    t.join();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, ScriptError::Stopped);
    // The sleep it started is gone too (or a zombie waiting for init).
    EXPECT_TRUE(waitUntil([&] {
        // In this file the state follows the command name in parentheses, as in "123 (sleep) Z 1",
        // so ") Z " matches a zombie. An empty read means that the process is gone.
        const QByteArray stat = readTestFile(QStringLiteral("/proc/%1/stat").arg(child));
        return stat.isEmpty() || stat.contains(") Z ");
    }));
    // Once terminated, it never runs again.
    EXPECT_EQ(runner.execute()->kind, ScriptError::Stopped);
}

TEST_F(ScriptJobTest, JobsRunInOrderAndTheirSourcesAreTold)
{
    Told told;
    QObject source;
    auto gone = std::make_unique<QObject>();
    QNAppleScriptThread runner;
    runner.setAppleScriptJob(QNAppleScript(job(QStringLiteral("one")), &source, told.action(QStringLiteral("one"))));
    runner.setAppleScriptJob(QNAppleScript(
        std::make_unique<ScriptRunner>(script(QStringLiteral("fail.sh"), "echo \"$1\" >> \"$2\"\nexit 7\n"),
                                       QStringList{QStringLiteral("two"), path(QStringLiteral("ran"))}),
        &source, told.action(QStringLiteral("two"))));
    runner.setAppleScriptJob(QNAppleScript(job(QStringLiteral("three"))));
    runner.setAppleScriptJob(QNAppleScript(job(QStringLiteral("four")), gone.get(), told.action(QStringLiteral("four"))));
    // The source is deleted before the worker starts, so job four surely ends after its source is
    // gone. The job must still run, and only its action is dropped.
    gone.reset();
    runner.setAppleScriptJob(QNAppleScript(job(QStringLiteral("five")), &source, told.action(QStringLiteral("five"))));
    runner.startAppleScriptThread();
    // Three actions are expected from five jobs: one, two and five. As five is last in the queue,
    // its action also means that the other jobs are over, including two, whose exit status 7 must
    // not stop the queue.
    ASSERT_TRUE(pumpUntil([&] { return told.size() == 3; }));
    EXPECT_EQ(ran(), (QStringList{"one", "two", "three", "four", "five"}));
    // Sources in the main thread are told there; the job without a source and the one whose
    // source is gone told nobody.
    ASSERT_EQ(told.calls.size(), 3u);
    EXPECT_EQ(told.calls[0].first, "one");
    EXPECT_FALSE(told.calls[0].second.has_value());
    EXPECT_EQ(told.calls[1].first, "two");
    ASSERT_TRUE(told.calls[1].second.has_value());
    EXPECT_EQ(told.calls[1].second->exitStatus, 7);
    EXPECT_EQ(told.calls[2].first, "five");
}

TEST_F(ScriptJobTest, AnActionQueuesTheNextJobWithoutHanging)
{
    QNAppleScriptThread runner;
    runner.startAppleScriptThread();
    runner.startAppleScriptThread();
    ASSERT_TRUE(waitUntil([&] { return runner.threadIsRunning(); }));
    QThread* worker = runner.workerThread();
    ASSERT_NE(worker, nullptr);

    // A source living in the worker's thread is told there, directly, as the job ends.
    QObject source;
    source.moveToThread(worker);
    std::mutex mutex;
    std::vector<QThread*> threads;
    auto record = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(QThread::currentThread());
    };
    // The first action refers to this lambda and hands it to the second job from the worker's
    // thread, so it is declared first and must live until both have run.
    auto second = [&](const std::optional<ScriptError>&) { record(); };
    runner.setAppleScriptJob(QNAppleScript(job(QStringLiteral("first")), &source, [&](const std::optional<ScriptError>&) {
        record();
        // This call is made by the worker itself while it is still inside an action. If the
        // queue's lock were held while actions run, the worker would wait for itself here.
        runner.setAppleScriptJob(QNAppleScript(job(QStringLiteral("second")), &source, second));
    }));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return threads.size() == 2;
    }));
    EXPECT_EQ(ran(), (QStringList{"first", "second"}));
    // Two starts, one worker.
    EXPECT_EQ(threads[0], worker);
    EXPECT_EQ(threads[1], worker);
    EXPECT_EQ(runner.workerThread(), worker);
    // The locals declared after the runner are destroyed before it, and the actions refer to them.
    // Ending the worker first keeps it from using them, or source's thread, after that.
    runner.killAppleScriptThread();
}

TEST_F(ScriptJobTest, RemoveAllJobsDropsTheQueueOnceTheRunningJobEnds)
{
    LogCapture log;
    const QString gate = path(QStringLiteral("gate"));
    QNAppleScriptThread runner;
    runner.startAppleScriptThread();
    runner.setAppleScriptJob(QNAppleScript(job(QStringLiteral("running"), gate)));
    // Once the name is in "ran", this job has left the queue and is held by its gate, so a, b and
    // c are certain to be still queued when the reset comes.
    ASSERT_TRUE(waitUntil([&] { return ran() == QStringList{"running"}; }));
    for (const char* name : {"a", "b", "c"})
        runner.setAppleScriptJob(QNAppleScript(job(QLatin1String(name))));

    // The gate opens only once the reset is asked for: removeAllJobs waits for the running job.
    std::thread opener([&] {
        // removeAllJobs blocks the main thread, so another thread has to open the gate. It waits
        // for the log line because an earlier opening could let the worker start job a before the
        // reset.
        waitUntil([&] { return log.contains(QStringLiteral("AppleScript:SetReset")); });
        writeTestFile(gate, "open");
    });
    runner.removeAllJobs();
    opener.join();
    EXPECT_EQ(log.lines(), (QStringList{"AppleScript:SetReset", "AppleScript:Reseted"}));

    // Nothing queued is left: the next job is the next to run.
    runner.setAppleScriptJob(QNAppleScript(job(QStringLiteral("after"))));
    ASSERT_TRUE(waitUntil([&] { return ran().size() == 2; }));
    EXPECT_EQ(ran(), (QStringList{"running", "after"}));
}

TEST_F(ScriptJobTest, RemoveAllJobsWithoutAWorkerEmptiesAtOnce)
{
    LogCapture log;
    QNAppleScriptThread runner;
    for (const char* name : {"a", "b", "c"})
        runner.setAppleScriptJob(QNAppleScript(job(QLatin1String(name))));
    runner.removeAllJobs();
    runner.setAppleScriptJob(QNAppleScript(job(QStringLiteral("after"))));
    runner.startAppleScriptThread();
    ASSERT_TRUE(waitUntil([&] { return !ran().isEmpty(); }));
    // Jobs run in order, so a leftover a, b or c would have written its name before "after".
    EXPECT_EQ(ran(), QStringList{"after"});
    // With no worker there is no running job to wait for, so the two reset lines of the previous
    // test must not appear.
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(ScriptJobTest, KillEndsAHungJobAndAStartGoesOn)
{
    Told told;
    QNAppleScriptThread runner;
    runner.startAppleScriptThread();
    QObject source;
    source.moveToThread(runner.workerThread());
    // The gate file "never" is not created by anything, so this job loops until it is killed.
    runner.setAppleScriptJob(QNAppleScript(job(QStringLiteral("hung"), path(QStringLiteral("never"))), &source,
                                           told.action(QStringLiteral("hung"))));
    runner.setAppleScriptJob(QNAppleScript(job(QStringLiteral("next"))));
    ASSERT_TRUE(waitUntil([&] { return ran() == QStringList{"hung"}; }));
    runner.killAppleScriptThread();
    EXPECT_FALSE(runner.threadIsRunning());
    // Checked without waiting: killAppleScriptThread may return only after the stopped job's
    // action has run in the worker's thread.
    ASSERT_EQ(told.size(), 1u);
    ASSERT_TRUE(told.calls[0].second.has_value());
    EXPECT_EQ(told.calls[0].second->kind, ScriptError::Stopped);
    // The job still queued waits for the next start.
    EXPECT_EQ(ran(), QStringList{"hung"});
    runner.startAppleScriptThread();
    ASSERT_TRUE(waitUntil([&] { return ran().size() == 2; }));
    // "hung" appears once, so the killed job is not put back in the queue and the new start goes
    // on with the one behind it.
    EXPECT_EQ(ran(), (QStringList{"hung", "next"}));
}

} // namespace
