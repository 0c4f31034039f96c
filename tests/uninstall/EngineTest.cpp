// The window-side worker: unprivileged scripts, the run's sequence and its stop.
#include "UninstallFixture.h"

#include "FakeClock.h"
#include "MainThread.h"
#include "UninstallEngine.h"
#include "UninstallHelper.h"

#include "WaitUntil.h"

#include <atomic>
#include <mutex>

#include <sys/stat.h>

using namespace UninstallResult;

// Runs UninstallEngine over a laid-out root, with the request function given to its constructor
// standing in for the privileged side. That function answers nothing, gives a fixed reply, or
// hands the line to a real UninstallHelper in the same process. The script and receipt have to be
// on disk before the helper and the UninstallScript load them. Signals are gathered through a
// context object on the test's thread, and what the engine's thread writes is read after
// stopAndJoin.
class EngineTest : public UninstallFixture
{
protected:
    void SetUp() override
    {
        UninstallFixture::SetUp();
        makeFile("/Applications/Uninstaller.app/Contents/Resources/ok.sh", "exit 0\n");
        makeFile("/Applications/Uninstaller.app/Contents/Resources/fail.sh", "exit 1\n");
        // Writes through $HOME, so where the file turns up shows which home folder the script was
        // given.
        makeFile("/Applications/Uninstaller.app/Contents/Resources/touch.sh", "echo ran > \"$HOME/ran\"\n");
        // A script that would succeed if it were run: an error for its path can only come from the
        // path being refused.
        makeFile("/outside.sh", "exit 0\n");
    }
};

// Calls runScript directly, with no thread and no loaded steps.
TEST_F(EngineTest, ScriptStepsRunInsideTheBundleOnly)
{
    struct Case {
        const char* line;
        int code;
    };
    // Leaving the bundle, a missing script, a missing tool, a tool without an absolute path and a
    // script that exits 1 all end in the same ScriptError. "../../outside.sh" taken from
    // /Applications/Uninstaller.app is /outside.sh, which SetUp made.
    const Case cases[] = {
        {"SCRIPT_COM;/bin/sh;Contents/Resources/ok.sh", Ok},
        {"SCRIPT_COM;/bin/sh;Contents/Resources/fail.sh", ScriptError},
        {"SCRIPT_COM;/bin/sh;Contents/Resources/missing.sh", ScriptError},
        {"SCRIPT_COM;/bin/sh;../../outside.sh", ScriptError},
        {"SCRIPT_COM;/bin/nosuchtool;Contents/Resources/ok.sh", ScriptError},
        {"SCRIPT_COM;sh;Contents/Resources/ok.sh", ScriptError},
    };
    UninstallScript none;
    // The request function has no answer to give: script steps must get their result without the
    // privileged side.
    UninstallEngine engine(none, installRoot(), bundlePath(), [](const QByteArray&) { return std::nullopt; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ProcessInfo info;
        analysisUninstallScript(QString::fromUtf8(c.line).split(QLatin1Char(';')), &info);
        EXPECT_EQ(engine.runScript(info), c.code);
    }
    ProcessInfo info;
    analysisUninstallScript(QStringLiteral("SCRIPT_COM;/bin/sh;Contents/Resources/touch.sh").split(QLatin1Char(';')), &info);
    EXPECT_EQ(engine.runScript(info), Ok);
    EXPECT_EQ(readTestFile(tempRoot.home() + "/ran"), "ran\n"); // waited for, unprivileged, our HOME
}

TEST_F(EngineTest, RunsTheStepsThenCleansUpAndFinishes)
{
    // The numbers skip COMMAND_06, and the series ends at that gap: COMMAND_07 is not run although
    // its file exists and is listed.
    writeScript({
        {"COMMAND_01", "NORMAL_DEL;/bin/rm;-f;/opt/one"},
        {"COMMAND_02", "NORMAL_COM;/bin/true"},
        {"COMMAND_03", "CHECK_APP;/bin/rm;-f;/opt/two"},
        {"COMMAND_04", "SCRIPT_COM;/bin/sh;Contents/Resources/ok.sh"},
        {"COMMAND_05", "NORMAL_DEL;/bin/rm;-f;/opt/three"},
        {"COMMAND_07", "NORMAL_DEL;/bin/rm;-f;/opt/never"},
        {"OEM_FOLDER_01", "/opt"},
    });
    // /opt/three is neither listed nor made. Its step reports a missing file rather than a
    // refusal, so absence is what counts there.
    writeManifest({"/opt", "/opt/one", "/opt/two", "/opt/never"});
    makeFile("/opt/one");
    makeFile("/opt/two");
    makeFile("/opt/never");

    UninstallHelper helper(installRoot());
    ASSERT_TRUE(helper.load());
    // Engine and helper each load the same script. Only step numbers pass between them, so both
    // must have read the same file.
    UninstallScript script;
    ASSERT_TRUE(script.load(scriptFile()));
    // The request function runs on the engine's thread, so it fills the list under a lock.
    std::mutex m;
    QStringList requests;
    FakeClock clock;
    FakeClock::Scope scope(clock);
    UninstallEngine engine(script, installRoot(), bundlePath(), [&](const QByteArray& line) {
        std::lock_guard<std::mutex> lock(m);
        requests << QString::fromUtf8(line);
        return std::optional<QByteArray>(helper.serve(line));
    });
    QStringList events;
    // Gives the lambdas a receiver on the test's thread. Qt queues signals from another thread to
    // it, so events and finished are touched by one thread and need no lock.
    QObject context;
    QObject::connect(&engine, &UninstallEngine::progressMaximum, &context,
                     [&](int max) { events << QStringLiteral("max %1").arg(max); });
    QObject::connect(&engine, &UninstallEngine::animate, &context, [&] { events << QStringLiteral("animate"); });
    QObject::connect(&engine, &UninstallEngine::result, &context,
                     [&](const QString& path, const QString& word) { events << path + " ----- " + word; });
    bool finished = false;
    QObject::connect(&engine, &UninstallEngine::finished, &context, [&] { finished = true; });
    engine.startUninstallThread();
    // Queued signals arrive in the order they were sent, so once finished is set the earlier
    // results are already in events.
    ASSERT_TRUE(MainThread::wait([&] { return finished; }, 5, 10000));
    // Joining first lets requests be read below without the lock.
    engine.stopAndJoin();

    // A step that removes a path gives a result line; a plain command or script that succeeds
    // gives only "animate". Hence one after step 2 and one after step 4.
    EXPECT_EQ(events, (QStringList{"max 20", "/opt/one ----- Deleted.", "animate", "/opt/two ----- Deleted.",
                                   "animate", "/opt/three ----- Error of Remove.(Not file)"}));
    // Script steps never reach the privileged side; the clean-up comes last.
    EXPECT_EQ(requests, (QStringList{"STEP 1", "STEP 2", "STEP 3", "STEP 5", "CLEANUP"}));
    EXPECT_TRUE(exists("/opt/never"));
    EXPECT_TRUE(exists("/opt")); // still holds the unreached file
    EXPECT_FALSE(engine.isRunning());
}

TEST_F(EngineTest, StopEndsTheRunAfterTheCurrentStep)
{
    writeScript({{"COMMAND_01", "NORMAL_COM;/bin/true"}, {"COMMAND_02", "NORMAL_COM;/bin/true"}});
    UninstallScript script;
    ASSERT_TRUE(script.load(scriptFile()));
    // This clock moves only when the test advances it, which holds the engine at a known point
    // between two steps.
    FakeClock clock(1700000000, false);
    FakeClock::Scope scope(clock);
    // Raised on the engine's thread while the test polls it, hence atomic.
    std::atomic<int> served{0};
    UninstallEngine engine(script, installRoot(), bundlePath(), [&](const QByteArray&) {
        ++served;
        // "2" is the code for Ok as the helper sends it.
        return std::optional<QByteArray>("2");
    });
    engine.startUninstallThread();
    // The engine must already be asleep: an advance made before the sleep begins would not wake
    // it.
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(1000); // prepared; step 1 runs, then its wait
    ASSERT_TRUE(waitUntil([&] { return served.load() == 1; }));
    ASSERT_TRUE(clock.waitForSleepers(1));
    // Asked while the engine sleeps after step 1 and before the clock moves. The other way round,
    // it could wake and ask for step 2 first.
    engine.requestStop();
    clock.advance(1000);
    engine.stopAndJoin();
    EXPECT_FALSE(engine.isRunning());
    // Neither step 2 nor the clean-up was requested after the stop.
    EXPECT_EQ(served.load(), 1);
}

// Two runs over one tree: the first through the engine with a step that fails, the second on a new
// helper that finishes the work.
TEST_F(EngineTest, AFailedStepKeepsTheUninstallerAndAReceiptOfWhatIsLeft)
{
    const QString bundle = UninstallScript::bundleSystemPath();
    const QString receipt = UninstallScript::receiptSystemPath();
    // The menu entry that starts the uninstaller stays with it.
    const QString menuEntry = "/usr/share/applications/" + UninstallScript::menuEntryName();
    // The script; stuckTool removes /opt/stuck or, as /bin/true, leaves it (a failed step).
    const auto script = [&](const QString& stuckTool) {
        writeScript({
            {"COMMAND_01", "NORMAL_DEL;/bin/rm;-f;/opt/one"},
            {"COMMAND_02", "NORMAL_DEL;" + stuckTool + ";-f;/opt/stuck"},
            {"COMMAND_03", "NORMAL_DEL;/bin/rm;-f;/opt/two"},
            {"COMMAND_04", "NORMAL_DEL;/bin/rm;-f;" + menuEntry},
            {"COMMAND_05", "NORMAL_DEL;/bin/rm;-rf;" + bundle},
            {"COMMAND_06", "NORMAL_DEL;/bin/rm;-rf;" + receipt},
            {"OEM_FOLDER_01", "/opt"},
        });
    };
    script(QStringLiteral("/bin/true"));
    const QStringList listed{"/opt",
                             "/opt/one",
                             "/opt/stuck",
                             "/opt/two",
                             menuEntry,
                             bundle,
                             bundle + "/Contents",
                             bundle + "/Contents/Resources",
                             bundle + "/Contents/Resources/UninstScript.strings",
                             receipt,
                             receipt + "/Contents",
                             receipt + "/Contents/Resources",
                             UninstallScript::manifestSystemPath()};
    writeManifest(listed);
    for (const char* f : {"/opt/one", "/opt/stuck", "/opt/two"})
        makeFile(QString::fromLatin1(f));
    makeFile(menuEntry);

    UninstallHelper helper(installRoot());
    ASSERT_TRUE(helper.load());
    UninstallScript steps;
    ASSERT_TRUE(steps.load(scriptFile()));
    std::mutex m;
    QStringList requests;
    FakeClock clock;
    FakeClock::Scope scope(clock);
    UninstallEngine engine(steps, installRoot(), bundlePath(), [&](const QByteArray& line) {
        std::lock_guard<std::mutex> lock(m);
        requests << QString::fromUtf8(line);
        return std::optional<QByteArray>(helper.serve(line));
    });
    QStringList lines;
    QObject context;
    QObject::connect(&engine, &UninstallEngine::result, &context,
                     [&](const QString& path, const QString& word) { lines << path + " ----- " + word; });
    bool finished = false;
    QObject::connect(&engine, &UninstallEngine::finished, &context, [&] { finished = true; });
    engine.startUninstallThread();
    ASSERT_TRUE(MainThread::wait([&] { return finished; }, 5, 10000));
    engine.stopAndJoin();

    EXPECT_TRUE(engine.hasFailed());
    // A failure does not end the run: step 3 still removes its file. From then on the menu entry,
    // the bundle and the receipt are reported as kept.
    EXPECT_EQ(lines, (QStringList{"/opt/one ----- Deleted.", "/opt/stuck ----- Error of Remove.",
                                  "/opt/two ----- Deleted.", menuEntry + " ----- Kept to remove what is left.",
                                  bundle + " ----- Kept to remove what is left.",
                                  receipt + " ----- Kept to remove what is left."}));
    // The kept items are never asked for; the receipt is rewritten after the clean-up.
    EXPECT_EQ(requests, (QStringList{"STEP 1", "STEP 2", "STEP 3", "CLEANUP", "RECEIPT"}));
    // Of the 13 listed paths the two deleted ones go, and the other 11 are written sorted, one to
    // a line. /opt is among them because it still holds /opt/stuck.
    QStringList left = listed;
    left.removeAll(QStringLiteral("/opt/one"));
    left.removeAll(QStringLiteral("/opt/two"));
    left.sort();
    EXPECT_EQ(QString::fromUtf8(readTestFile(manifestFile())), left.join(QLatin1Char('\n')) + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(manifestFile()).constData(), &st), 0);
    // The second run depends on this mode: the helper refuses to load a receipt that group or
    // others can write.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(exists(bundle + "/Contents/Resources/UninstScript.strings"));
    EXPECT_TRUE(exists(menuEntry));

    // The second run, once the item can go, removes the rest and then the uninstaller itself.
    script(QStringLiteral("/bin/rm"));
    // A new helper is needed to read the changed script and the shortened receipt.
    UninstallHelper again(installRoot());
    ASSERT_TRUE(again.load());
    // Steps 1 and 3 find nothing because the first run removed their files. Step 6 removes the
    // folder that holds the receipt, which the helper has already loaded.
    for (int n = 1; n <= 6; ++n)
        EXPECT_EQ(again.runStep(n), n == 1 || n == 3 ? NotFile : Deleted) << n;
    // The one folder is /opt, empty now that /opt/stuck is gone.
    EXPECT_EQ(again.cleanUp(), 1);
    for (const QString& p : listed)
        EXPECT_FALSE(exists(p)) << p.toStdString();
}
