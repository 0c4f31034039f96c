// Starting the root helper: through pkexec (a stub here) or directly; refusals and failures.
#include "ChildProcess.h"
#include "Privileges.h"
#include "TempRoot.h"

#include <QFile>

#include <QElapsedTimer>

#include <cerrno>
#include <sys/stat.h>

// Runs Privileges and ChildProcess against small shell scripts written into a temporary folder, so
// that no real authentication takes place. script() makes those programs, and echoHelper() builds
// the one that speaks the helper's protocol: a READY line first, then one answer for each request.
// The tests start a helper, exchange lines with it and compare the start result, the status and
// the reason text. The others check which files isTrustedFile() accepts and how a child process
// that finishes, cannot start or takes too long is reported.
class PrivilegesTest : public TempRootTest
{
protected:
    // Puts the body under a #!/bin/sh line and makes the file executable, so the returned path can
    // be started like a program. RefusalsAndFailures relies on a second call with the same name
    // replacing the earlier script.
    QString script(const QString& name, const QByteArray& body)
    {
        const QString p = tempRoot.path() + "/" + name;
        // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that
        // returns void.
        EXPECT_TRUE(writeTestFile(p, "#!/bin/sh\n" + body + "\n"));
        ::chmod(QFile::encodeName(p).constData(), 0755);
        return p;
    }
    // A helper that reports ready and echoes each request.
    QString echoHelper()
    {
        // The loop ends when the helper's input closes, as read then fails. Plain read also trims
        // blanks at both ends and treats backslashes specially, so requests sent to this helper
        // should have neither.
        return script("helper", "echo READY\nwhile read l; do echo \"got $l\"; done");
    }
};

TEST_F(PrivilegesTest, DirectRunnerTalksToTheHelperLineByLine)
{
    Privileges p(Privileges::Mode::Direct);
    int status = -1;
    ASSERT_EQ(p.start(echoHelper(), {}, &status), Privileges::Started);
    // start() has already taken the READY line, so the first request gets the first echoed line.
    EXPECT_EQ(p.request("STEP 1"), std::optional<QByteArray>("got STEP 1"));
    EXPECT_EQ(p.request("CLEANUP"), std::optional<QByteArray>("got CLEANUP"));
    p.stop();
    // After stop() a request gives no value at all, which is different from an empty answer.
    EXPECT_FALSE(p.request("STEP 2").has_value());
}

TEST_F(PrivilegesTest, PkexecGetsTheHelperAndItsArguments)
{
    const QString log = tempRoot.path() + "/pkexec.log";
    // Logs each argument on a line of its own, then lets exec put the helper in the stub's place,
    // so the helper inherits the same input and output.
    const QString stub = script("pkexec", "printf '%s\\n' \"$@\" > '" + log.toUtf8() + "'\nexec \"$@\"");
    const QString helper = echoHelper();
    Privileges p(Privileges::Mode::Pkexec, stub);
    ASSERT_EQ(p.start(helper, {QStringLiteral("--legacy")}), Privileges::Started);
    // The whole log is compared, so any option added before the helper's path would fail here.
    EXPECT_EQ(readTestFile(log), helper.toUtf8() + "\n--legacy\n");
    EXPECT_EQ(p.request("STEP 3"), std::optional<QByteArray>("got STEP 3"));
}

TEST_F(PrivilegesTest, RefusalsAndFailures)
{
    struct Case {
        const char* name;
        QByteArray body;
        Privileges::StartResult result;
        int status;
        const char* reason;
    };
    // Status 127 alone does not settle the result: with "Not authorized" on the error output it is
    // Refused, with another message or none it is Failed. A refusal leaves the reason empty. A
    // failure to authenticate quotes the message, or the status if there was none.
    const Case cases[] = {
        {"dismissed", "echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
         Privileges::Refused, 126, ""},
        {"not authorised",
         "printf 'Error executing command as another user: Not authorized\n\nThis incident has been "
         "reported.\n' >&2; exit 127",
         Privileges::Refused, 127, ""},
        // pkexec cannot reach polkit, or finds no agent: nobody was asked, and the user is told.
        {"no polkit", "echo 'Error getting authority: Error initializing authority: Could not connect: "
                      "No such file or directory' >&2; exit 127",
         Privileges::Failed, 127,
         "No authentication took place: the system's authentication service could not be asked for "
         "administrator rights (Error getting authority: Error initializing authority: Could not connect: No "
         "such file or directory)."},
        {"no agent", "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
         Privileges::Failed, 127,
         "No authentication took place: the system's authentication service could not be asked for "
         "administrator rights (Error executing command as another user: No authentication agent found.)."},
        {"silent 127", "exit 127", Privileges::Failed, 127,
         "No authentication took place: the system's authentication service could not be asked for "
         "administrator rights (pkexec ended with status 127)."},
        {"helper refused to start", "exit 1", Privileges::Failed, 1,
         "The helper that works with administrator rights stopped before it was ready (status 1)."},
        {"helper answered nonsense", "echo HELLO; exit 0", Privileges::Failed, 0,
         "The helper that works with administrator rights stopped before it was ready (status 0)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Privileges p(Privileges::Mode::Pkexec, script("pkexec", c.body));
        int status = -1;
        // Starts with a text so that the refused cases prove start() clears an old reason.
        QString reason = QStringLiteral("stale");
        EXPECT_EQ(p.start(echoHelper(), {}, &status, &reason), c.result);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(reason, QString::fromUtf8(c.reason));
        EXPECT_FALSE(p.isRunning());
    }
    Privileges missing(Privileges::Mode::Pkexec, tempRoot.path() + "/no-pkexec");
    int status = 0;
    QString reason;
    EXPECT_EQ(missing.start(echoHelper(), {}, &status, &reason), Privileges::Failed);
    // The program never ran and has no exit status, so status carries the errno value instead.
    EXPECT_EQ(status, ENOENT);
    EXPECT_EQ(reason, "No authentication took place: " + tempRoot.path() +
                          "/no-pkexec is not installed (No such file or directory).");
    // The direct runner never takes 126 or 127 for a refusal.
    Privileges direct(Privileges::Mode::Direct);
    EXPECT_EQ(direct.start(script("h126", "exit 126"), {}, &status), Privileges::Failed);
    EXPECT_EQ(status, 126);
}

TEST_F(PrivilegesTest, TrustedFiles)
{
    // Modes are changed one at a time from a state where all are 0755, so each refusal has a
    // single cause. The expected owner is the test's own user, to whom the files it creates
    // belong.
    const QString base = tempRoot.root();
    ASSERT_TRUE(writeTestFile(base + "/bin/tool", "x"));
    ::chmod(QFile::encodeName(base).constData(), 0755);
    ::chmod(QFile::encodeName(base + "/bin").constData(), 0755);
    ::chmod(QFile::encodeName(base + "/bin/tool").constData(), 0755);
    EXPECT_TRUE(Privileges::isTrustedFile(base + "/bin/tool", base, ::getuid()));
    EXPECT_FALSE(Privileges::isTrustedFile(base + "/bin/none", base, ::getuid()));
    ::chmod(QFile::encodeName(base + "/bin/tool").constData(), 0757);
    EXPECT_FALSE(Privileges::isTrustedFile(base + "/bin/tool", base, ::getuid()));
    ::chmod(QFile::encodeName(base + "/bin/tool").constData(), 0755);
    ::chmod(QFile::encodeName(base + "/bin").constData(), 0775);
    // The file is back at 0755, but its folder is writable by the group, whose members could put
    // another file in its place.
    EXPECT_FALSE(Privileges::isTrustedFile(base + "/bin/tool", base, ::getuid()));
    ::chmod(QFile::encodeName(base + "/bin").constData(), 0755);
    // A link is judged by what it leads to: here a file outside the root, below a folder all
    // may write.
    ASSERT_TRUE(writeTestFile(tempRoot.path() + "/open/tool", "x"));
    ::chmod(QFile::encodeName(tempRoot.path() + "/open").constData(), 0777);
    ASSERT_TRUE(QFile::link(tempRoot.path() + "/open/tool", base + "/bin/linked"));
    EXPECT_FALSE(Privileges::isTrustedFile(base + "/bin/linked", base, ::getuid()));
    // The system's own tools pass.
    EXPECT_TRUE(Privileges::isTrustedFile(QStringLiteral("/bin/sh"), QStringLiteral("/"), ::getuid()));
}

TEST_F(PrivilegesTest, RunToolWaitsAndGivesTheStatus)
{
    EXPECT_EQ(Privileges::runTool(script("three", "exit 3"), {}, {}), 3);
    // Exit statuses lie between 0 and 255, so -1 cannot be mistaken for one.
    EXPECT_EQ(Privileges::runTool(tempRoot.path() + "/none", {}, {}), -1);
    const QString out = tempRoot.path() + "/args";
    // The third argument gives the child its OUT variable. No shell reads the arguments on the
    // way: "a b" stays one argument and "$(c)" is not expanded.
    EXPECT_EQ(Privileges::runTool(script("args", "printf '%s|' \"$@\" > \"$OUT\""), {"a b", "$(c)"},
                                  {"OUT=" + out}),
              0);
    EXPECT_EQ(readTestFile(out), "a b|$(c)|");
}

// A bounded run ends a child that outlives the bound, and keeps the caller's environment when
// given none.
TEST_F(PrivilegesTest, BoundedRunKillsAChildThatTakesTooLong)
{
    // With exec the sleeping program takes over the shell's process, so ending the child leaves no
    // sleep behind.
    const QString slow = script("slow", "exec sleep 30");
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(ChildProcess::run(slow, {}, std::nullopt, 200), -1);
    // Well above the bound of 200 ms to allow for a busy machine, yet far below the 30 seconds the
    // child would need.
    EXPECT_LT(timer.elapsed(), 5000);

    qputenv("OMBREL_CHILD_TEST", "inherited");
    const QString out = tempRoot.path() + "/env";
    EXPECT_EQ(ChildProcess::run(script("env", "printf %s \"$OMBREL_CHILD_TEST\" > \"$1\"; exit 4"), {out},
                                std::nullopt, 10000),
              4);
    qunsetenv("OMBREL_CHILD_TEST");
    EXPECT_EQ(readTestFile(out), "inherited");
}
