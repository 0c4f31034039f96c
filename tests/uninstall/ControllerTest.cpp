// The windows: start checks, rights, the run, and the finish buttons.
#include "ControllerFixture.h"

#include "TestProcess.h"
#include "UninstallEngine.h"

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "WaitUntil.h"
#include "OtherUsers.h"

// Drives the uninstaller's windows through a whole session in a private root: start checks, the
// rights request, the run by the helper, the finish page and its buttons. SetUp lays out a small
// installation, a script of five commands and a receipt. A test may replace any of these, but does
// so before the controller starts its run. Results are read back from the widgets, the recorded
// alerts, the restart counter and the files left in the root. The two tests outside the fixture
// work as a pair of processes: one starts a program, the other lists it under another user id.
class ControllerTest : public ControllerFixture
{
protected:
    // Several tests call this again between rounds. It puts back the files that the previous round
    // removed, so whatever a round changes among them must be changed after this call.
    void SetUp() override
    {
        ControllerFixture::SetUp();
        layOutBundle();
        // The five commands cover the outcomes a run can report here: 01 and 05 delete something,
        // 02 succeeds and leaves no result line, 03 names a path that does not exist, and 04 fails
        // without a path to name. That makes four result lines out of five commands.
        writeScript({
            {"IDENTIFIER", "com.torvak.OmbrelControlCenter"},
            {"LAUNCHED_CHECK_01", "OmbrelControlCenter.app"},
            {"COMMAND_01", "NORMAL_DEL;/bin/rm;-rf;/Applications/OmbrelControlCenter.app"},
            {"COMMAND_02", "NORMAL_COM;/bin/true"},
            {"COMMAND_03", "NORMAL_DEL;/bin/rm;-f;/opt/Ombrel/missing"},
            {"COMMAND_04", "NORMAL_COM;/bin/false"},
            {"COMMAND_05", "NORMAL_DEL;/bin/rm;-f;/opt/Ombrel/backupd"},
            {"OEM_FOLDER_01", "/opt/Ombrel"},
        });
        // The receipt lists /opt/Ombrel/missing although no file is made for it. Command 03
        // therefore meets a listed path that is already gone.
        writeManifest({"/Applications/OmbrelControlCenter.app", "/opt/Ombrel", "/opt/Ombrel/backupd",
                       "/opt/Ombrel/missing"});
        makeFile("/Applications/OmbrelControlCenter.app/Contents/Info.plist");
        makeFile("/opt/Ombrel/backupd");
        // Once command 05 has deleted backupd, this is what remains in the folder named by
        // OEM_FOLDER_01. The folder must still go at the end of a run.
        makeFile("/opt/Ombrel/.DS_Store");
    }

    FakeClock clock;
    // Refers to clock, so it has to be declared after it: members are built in order of
    // declaration and destroyed in reverse. Runs under this clock reach the finish page without a
    // test advancing the time.
    FakeClock::Scope clockScope{clock};
};

// A refused start shows one alert, asks to quit once and never shows the main window. GoogleTest
// runs SetUp before this body and TearDown after it, and the rounds add pairs of their own, so
// both have to stand being repeated.
TEST_F(ControllerTest, StartChecks)
{
    struct Case {
        const char* name;
        std::function<void()> setUp;
        const char* message;
    };
    const QList<Case> cases = {
        {"step 01 path missing",
         [this] { QDir(at("/Applications/OmbrelControlCenter.app")).removeRecursively(); },
         "The Ombrel software is not installed on this computer."},
        {"no receipt", [this] { QFile::remove(manifestFile()); }, "The Ombrel software is not installed on this computer."},
        {"control center running",
         [this] {
             // Both the path, placed under the test root, and the identifier match the installed
             // program. The second loop changes one of the two at a time and expects the start to
             // go ahead.
             Workspace::setRunningApplicationsForTesting(QList<Workspace::RunningApplication>{
                 {at("/Applications/OmbrelControlCenter.app"), QStringLiteral("com.torvak.OmbrelControlCenter")}});
         },
         "The Ombrel Control Center is running. Quit it, then open the uninstaller again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Comes after SetUp, which would undo it, and before the controller runs its checks.
        c.setUp();
        Controller controller(direct());
        QSignalSpy quit(&controller, &Controller::quitRequested);
        controller.awakeFromNib();
        EXPECT_FALSE(controller.applicationDidFinishLaunching());
        EXPECT_EQ(quit.count(), 1);
        // An ASSERT, because first() below must not be called on an empty list. The count starts
        // from zero in each round, since SetUp clears the recorded alerts.
        ASSERT_EQ(Alerts::shown().size(), 1);
        EXPECT_EQ(Alerts::shown().first().title, QStringLiteral("Ombrel Uninstaller"));
        EXPECT_EQ(Alerts::shown().first().message, QString::fromUtf8(c.message));
        EXPECT_FALSE(controller.MainWindow()->isVisible());
        TearDown();
    }
    // Another identifier, or a copy of another installation (a build tree, another root): not
    // this installation's program.
    makeFile("/opt/x/OmbrelControlCenter.app/Contents/Info.plist");
    // The first pair has the right path with a foreign identifier, the second the right identifier
    // at a foreign path. Neither may stop the uninstaller from starting.
    for (const auto& [path, identifier] : {std::pair{at("/Applications/OmbrelControlCenter.app"), "org.example.other"},
                                           std::pair{at("/opt/x/OmbrelControlCenter.app"), "com.torvak.OmbrelControlCenter"}}) {
        SCOPED_TRACE(path.toStdString());
        SetUp();
        Workspace::setRunningApplicationsForTesting(
            QList<Workspace::RunningApplication>{{path, QString::fromLatin1(identifier)}});
        Controller controller(direct());
        controller.awakeFromNib();
        EXPECT_TRUE(controller.applicationDidFinishLaunching());
        EXPECT_TRUE(Alerts::shown().isEmpty());
        TearDown();
    }
}

// Follows one run from Yes to Finish, including a failed step, with the real helper program. The
// restart goes to the fixture's recorder, which counts the request.
TEST_F(ControllerTest, RunWithTheHelperThenFinishRestartsOnce)
{
    Controller controller(direct());
    QSignalSpy quit(&controller, &Controller::quitRequested);
    controller.awakeFromNib();
    ASSERT_TRUE(controller.applicationDidFinishLaunching());
    ASSERT_TRUE(controller.MainWindow()->isVisible());
    EXPECT_EQ(controller.MainYesButtonItem()->text(), QStringLiteral("Yes"));
    screenshot(controller.MainWindow(), QStringLiteral("uninstall-confirm.png"));

    QTest::mouseClick(controller.MainYesButtonItem(), Qt::LeftButton);
    ASSERT_TRUE(controller.UninstWindow()->isVisible());
    EXPECT_FALSE(controller.MainWindow()->isVisible());
    // Stays disabled while the run is going on, so that Finish cannot be pressed early. It is
    // checked again as enabled after the finish page appears.
    EXPECT_FALSE(controller.UninstScreenNextButtonItem()->isEnabled());
    ASSERT_TRUE(waitForFinish(controller));

    // The lines belong to commands 01, 03, 04 and 05, in that order; 02 succeeded and adds none.
    // The third line starts with a blank because /bin/false comes without a path, which is why the
    // list of left items names the command itself.
    const QString expected = QStringLiteral(
        "/Applications/OmbrelControlCenter.app ----- Deleted.\n"
        "/opt/Ombrel/missing ----- Error of Remove.(Not file)\n"
        " ----- Other error.\n"
        "/opt/Ombrel/backupd ----- Deleted.\n");
    EXPECT_EQ(controller.UninstResultField()->toPlainText(), expected);
    EXPECT_EQ(controller.UninstScreen2ResultField()->toPlainText(), expected);
    EXPECT_EQ(controller.UninstProgressItem()->maximum(), 20);
    EXPECT_EQ(controller.UninstProgressItem()->value(), 20); // four lines, never past the end
    EXPECT_FALSE(exists("/Applications/OmbrelControlCenter.app"));
    EXPECT_FALSE(exists("/opt/Ombrel")); // emptied, its .DS_Store aside
    EXPECT_TRUE(controller.UninstScreenNextButtonItem()->isEnabled());
    EXPECT_TRUE(controller.UninstScreenCancelButtonItem()->isEnabled());
    // A step failed: the headline says so and names it (a missing path is nothing left behind).
    EXPECT_EQ(controller.UninstScreen2Title()->text(), QStringLiteral("Some items could not be removed"));
    // Two of the four lines report an error, but the missing path does not count as left, so the
    // list holds one entry.
    EXPECT_EQ(controller.notRemoved(), QStringList{QStringLiteral("/bin/false")});
    EXPECT_EQ(controller.UninstScreen2LeftField()->toPlainText(), QStringLiteral("/bin/false"));
    EXPECT_TRUE(controller.UninstScreen2RetryField()->text().contains(
        QLatin1String("/Applications/Uninstaller.app/Contents/MacOS/Uninstaller")))
        << controller.UninstScreen2RetryField()->text().toStdString();

    // A long line wraps instead of running off to the side.
    controller.UninstScreen2ResultField()->appendPlainText(QStringLiteral("/opt/") + QString(30, QLatin1Char('x')) + QStringLiteral("/")
                                                           + QString(120, QLatin1Char('y')) + QStringLiteral(" ----- Error of Remove."));
    // screenshot() measures visible widgets and skips the others, so each page has to be brought
    // to the front before its picture is taken. The long line added above is measured with the
    // second page: its 120 letters in a row offer no space to wrap at, and the field may still not
    // scroll sideways.
    controller.UninstScreenTab()->setCurrentIndex(0);
    screenshot(controller.UninstWindow(), QStringLiteral("uninstall-run.png"));
    controller.UninstScreenTab()->setCurrentIndex(1);
    screenshot(controller.UninstWindow(), QStringLiteral("uninstall-finish.png"));

    // Restart is off unless ticked.
    EXPECT_FALSE(controller.UninstRestartNow()->isChecked());
    controller.UninstRestartNow()->setChecked(true);
    QTest::mouseClick(controller.UninstScreenNextButtonItem(), Qt::LeftButton);
    // Exactly one request for one click, with the box ticked. CancelAndReturnNeverRestart covers a
    // ticked box with Cancel and an unticked one with Finish.
    EXPECT_EQ(restarter.calls, 1);
    EXPECT_GE(quit.count(), 1);
}

// The fixture's script without its failing command. The missing path of command 03 stays in, to
// show that it does not turn the headline into a failure.
TEST_F(ControllerTest, AWholeRunSaysTheSoftwareIsRemoved)
{
    writeScript({{"COMMAND_01", "NORMAL_DEL;/bin/rm;-rf;/Applications/OmbrelControlCenter.app"},
                 {"COMMAND_02", "NORMAL_COM;/bin/true"},
                 {"COMMAND_03", "NORMAL_DEL;/bin/rm;-f;/opt/Ombrel/missing"}});
    Controller controller(direct());
    runToFinish(controller);
    EXPECT_EQ(controller.UninstScreen2Title()->text(), QStringLiteral("The Ombrel software has been removed"));
    EXPECT_EQ(controller.UninstScreen2TextField()->text(), QStringLiteral("Results:"));
    EXPECT_TRUE(controller.notRemoved().isEmpty());
    // A widget is also invisible when its page or window is. The run has ended on the finish page,
    // so these two checks are about the fields being hidden there.
    EXPECT_FALSE(controller.UninstScreen2LeftField()->isVisible());
    EXPECT_FALSE(controller.UninstScreen2RetryField()->isVisible());
}

TEST_F(ControllerTest, InAPrivateRootARestartIsOnlyRecorded)
{
    // Never a real restart from here: no system bus to reach, whatever happens.
    tempRoot.setEnv("DBUS_SYSTEM_BUS_ADDRESS", QStringLiteral("unix:path=") + tempRoot.path() + QStringLiteral("/no-bus"));
    tempRoot.setEnv("OMBREL_ROOT", root());
    tempRoot.setEnv("OMBREL_PRIVILEGES", QStringLiteral("direct"));
    // Takes away the recorder that SetUp installed, so that the choice made for a private root is
    // what answers the click. The variables above are set first, before a controller exists.
    Restarter::setCurrent(nullptr);
    Controller controller(direct());
    runToFinish(controller);
    controller.UninstRestartNow()->setChecked(true);
    QTest::mouseClick(controller.UninstScreenNextButtonItem(), Qt::LeftButton);
    // The request ends up as a line in a file. Comparing the whole content also shows that it was
    // written once.
    EXPECT_EQ(readTestFile(Restarter::standInRecord(root())), QByteArray("restart\n"));
    // The slash matters: with a root of /tmp/a, a record in /tmp/ab/ would pass a bare prefix
    // comparison but fails this one.
    EXPECT_TRUE(Restarter::standInRecord(root()).startsWith(root() + QLatin1Char('/')));
}

TEST_F(ControllerTest, CancelAndReturnNeverRestart)
{
    // Pass 0 ticks the box and cancels; pass 1 leaves it unticked and presses Return on Finish.
    // Both must ask to quit once and restart nothing. The restart counter is not reset between
    // passes, so a restart in the first would show in the second too.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        SetUp();
        Controller controller(direct());
        QSignalSpy quit(&controller, &Controller::quitRequested);
        runToFinish(controller);
        // An ASSERT that fails inside runToFinish leaves that helper but not this test, so the
        // test has to look for the failure itself before it goes on.
        if (HasFatalFailure())
            return;
        if (pass == 0) {
            controller.UninstRestartNow()->setChecked(true);
            QTest::mouseClick(controller.UninstScreenCancelButtonItem(), Qt::LeftButton);
        } else {
            // As it stands: Return on the finish page presses Finish, which restarts nothing.
            EXPECT_TRUE(controller.UninstScreenNextButtonItem()->isDefault());
            controller.UninstWindow()->activateWindow();
            QTest::keyClick(controller.UninstScreenNextButtonItem(), Qt::Key_Return);
        }
        EXPECT_EQ(restarter.calls, 0);
        EXPECT_EQ(quit.count(), 1);
        TearDown();
    }
}

// A small shell script stands in for pkexec and plays each way the request for rights can fail. In
// each case the confirmation window must stay, the run window must not appear and nothing may be
// deleted.
TEST_F(ControllerTest, RightsRefusedOrUnavailable)
{
    struct Case {
        const char* name;
        QByteArray pkexec; // empty: no pkexec at all
        const char* alert; // what the alert says; none: no alert
    };
    // The exit status alone does not decide whether an alert is due: "not authorised" and "no
    // polkit" both end with 127, and what they write to standard error tells them apart. A refusal
    // by the user or the policy stays silent, while a service that cannot be asked, or a helper
    // that ends early, is explained.
    const Case cases[] = {
        {"dismissed", "echo 'Error executing command as another user: Request dismissed' >&2; exit 126", nullptr},
        {"not authorised", "echo 'Error executing command as another user: Not authorized' >&2; exit 127", nullptr},
        {"no polkit",
         "echo 'Error getting authority: Error initializing authority: Could not connect: No such file or "
         "directory' >&2; exit 127",
         "No authentication took place: the system's authentication service could not be asked for "
         "administrator rights (Error getting authority: Error initializing authority: Could not connect: No "
         "such file or directory)."},
        {"helper refused", "exit 1", "stopped before it was ready (status 1)"},
        {"no pkexec", "", "No authentication took place: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Alerts::clearShown();
        Controller::Options o;
        o.mode = Privileges::Mode::Pkexec;
        o.pkexecPath = tempRoot.path() + "/pkexec";
        // Removes the script of the previous case. Without this the last case, which writes none,
        // would find the one before it.
        QFile::remove(o.pkexecPath);
        if (!c.pkexec.isEmpty()) {
            writeTestFile(o.pkexecPath, "#!/bin/sh\n" + c.pkexec + "\n");
            ::chmod(QFile::encodeName(o.pkexecPath).constData(), 0755);
        }
        Controller controller(o);
        controller.awakeFromNib();
        ASSERT_TRUE(controller.applicationDidFinishLaunching());
        QTest::mouseClick(controller.MainYesButtonItem(), Qt::LeftButton);
        // Checked straight after the click without waiting: the answer about the rights has
        // arrived by the time the click returns.
        EXPECT_TRUE(controller.MainWindow()->isVisible());
        EXPECT_FALSE(controller.UninstWindow()->isVisible());
        if (c.alert) {
            ASSERT_EQ(Alerts::shown().size(), 1);
            EXPECT_EQ(Alerts::shown().first().title, QStringLiteral("Administrator rights unavailable"));
            // Compares a part of the message, since the last case gives just the opening words and
            // leaves the reason after the colon open.
            EXPECT_TRUE(Alerts::shown().first().message.contains(QString::fromUtf8(c.alert)))
                << Alerts::shown().first().message.toStdString();
            EXPECT_EQ(Alerts::shown().first().buttons, QStringList{QStringLiteral("OK")});
        } else {
            EXPECT_TRUE(Alerts::shown().isEmpty());
        }
        // Proves that the refused run touched nothing. The loop also depends on it, because it
        // does not call SetUp between cases and the start checks need the application in place.
        EXPECT_TRUE(exists("/Applications/OmbrelControlCenter.app"));
    }
}

TEST_F(ControllerTest, ClosingTheWindowMidRunStopsTheHelper)
{
    // The false gives a clock that this test moves by hand, in place of the fixture's, so the run
    // can be held still between two steps.
    FakeClock manual(1700000000, false);
    FakeClock::Scope scope(manual);
    // Held by pointer so that the test can destroy the controller at a chosen moment and look at
    // the files afterwards.
    auto controller = std::make_unique<Controller>(direct());
    QSignalSpy quit(controller.get(), &Controller::quitRequested);
    controller->awakeFromNib();
    ASSERT_TRUE(controller->applicationDidFinishLaunching());
    QTest::mouseClick(controller->MainYesButtonItem(), Qt::LeftButton);
    // Waits until the worker sleeps on the clock, so that the advance meets a sleeper to wake.
    ASSERT_TRUE(manual.waitForSleepers(1));
    manual.advance(1000); // prepared; step 1 runs
    ASSERT_TRUE(waitUntil([&] { return !exists("/Applications/OmbrelControlCenter.app"); }));
    // The deleted folder shows that step 1 has taken effect; a new sleeper shows that the worker
    // has moved on to the pause after it. The window is thus closed between two steps.
    ASSERT_TRUE(manual.waitForSleepers(1));
    controller->UninstWindow()->close();
    EXPECT_EQ(quit.count(), 1);
    // The order counts: the stop is requested while the worker still sleeps, then the clock wakes
    // it to notice. Destroying the controller joins the worker, which would otherwise wait for a
    // time that nobody advances.
    controller->engine()->requestStop();
    manual.advance(1000);
    controller.reset(); // joins the worker, closes the helper's input, waits for it
    // The effect of step 1 remains, while backupd, which step 5 would delete, is still there: the
    // run ended in between.
    EXPECT_FALSE(exists("/Applications/OmbrelControlCenter.app"));
    EXPECT_TRUE(exists("/opt/Ombrel/backupd"));
}

// The receipt names a package: after Yes the window runs the commands, then asks the package
// manager (through the helper) to remove the package, and writes its result line.
TEST_F(ControllerTest, APackageInstallIsRemovedThroughThePackageManager)
{
    // The file ends with a newline, but the name appears without it in the result line and in the
    // call to dpkg.
    ASSERT_TRUE(writeTestFile(at(UninstallScript::packageSystemPath()), "ombrel-controlcenter\n"));
    writeTool("/usr/bin/dpkg", "echo \"$*\" >> \"${0%/usr/bin/dpkg}/dpkg.log\"");
    Controller controller(direct());
    ASSERT_NO_FATAL_FAILURE(runToFinish(controller));
    // The deleting commands of the script leave no lines here: the failing command reports as
    // usual and the package gets one line of its own.
    EXPECT_EQ(controller.UninstResultField()->toPlainText(),
              QStringLiteral(" ----- Other error.\nombrel-controlcenter ----- Deleted.\n"));
    // The log is appended to, so an exact match also shows that dpkg was called once.
    EXPECT_EQ(readTestFile(at("/dpkg.log")), "--remove ombrel-controlcenter\n");
    EXPECT_TRUE(exists("/Applications/OmbrelControlCenter.app/Contents/Info.plist"));
    EXPECT_EQ(controller.notRemoved(), QStringList{QStringLiteral("/bin/false")});
}

// After a failed step the finish page says only what is true of the uninstaller afterwards: kept
// whole (with or without the menu entry that starts it), gone with the package, or gone.
TEST_F(ControllerTest, TheFinishPageSaysWhereTheUninstallerIs)
{
    const QString menuEntry = "/usr/share/applications/" + UninstallScript::menuEntryName();
    const QString program = UninstallScript::bundleSystemPath() + "/Contents/MacOS/Uninstaller";
    struct Case {
        const char* name;
        std::function<void()> setUp;
        QString leftTitle;
        QString left;
        QString retry;
    };
    // The title depends on whether the uninstaller survives. If it does, the items are listed and
    // the user is told to open it again; if not, the list has to serve as commands to run by hand.
    const QString keptTitle = QStringLiteral("These items of the Ombrel software are left or could not be handled:");
    const QString handTitle = QStringLiteral(
        "These items of the Ombrel software are left or could not be handled. To finish, run these commands in a "
        "terminal:");
    const QList<Case> cases = {
        {"kept, with its menu entry",
         [&] {
             // SetUp makes no menu entry, so this case adds the file and its line in the receipt.
             // The next case changes nothing and expects the same hint without the menu.
             makeFile(menuEntry);
             writeManifest({"/Applications/OmbrelControlCenter.app", "/opt/Ombrel", "/opt/Ombrel/backupd", menuEntry});
         },
         keptTitle, "/bin/false",
         "The uninstaller and its receipt were kept to remove them. Quit what still uses them, or free what keeps "
         "them, then open the uninstaller again (Ombrel Uninstaller in the menu, or " + program + ")."},
        {"kept, its menu entry gone", [] {}, keptTitle, "/bin/false",
         "The uninstaller and its receipt were kept to remove them. Quit what still uses them, or free what keeps "
         "them, then open the uninstaller again (" + program + ")."},
        {"a file of the bundle gone",
         [&] {
             // Command 03 runs /bin/true in place of a deletion, so it succeeds while its file
             // stays and has to be reported as left. Command 04 deletes the uninstaller's own
             // program, which brings up the commands to run by hand. The apostrophe tests their
             // quoting: it's becomes 'it'\''s', where the quotes close, an escaped apostrophe
             // follows and the quotes open again.
             writeScript({{"COMMAND_01", "NORMAL_DEL;/bin/rm;-rf;/Applications/OmbrelControlCenter.app"},
                          {"COMMAND_02", "NORMAL_COM;/bin/false"},
                          {"COMMAND_03", "NORMAL_DEL;/bin/true;-f;/opt/Ombrel/it's here"},
                          {"COMMAND_04", "NORMAL_DEL;/bin/rm;-f;" + program}});
             makeFile("/opt/Ombrel/it's here");
             writeManifest({"/Applications/OmbrelControlCenter.app", "/opt/Ombrel/it's here", program});
         },
         handTitle, "/bin/false\nsudo rm -rf -- '" + root() + "/opt/Ombrel/it'\\''s here'",
         "The uninstaller itself could not be kept to remove them."},
        {"a package, removed",
         [&] {
             ASSERT_TRUE(writeTestFile(at(UninstallScript::packageSystemPath()), "ombrel-controlcenter\n"));
             // As the package manager does: the uninstaller and the receipt go with the package.
             writeTool("/usr/bin/dpkg", "r=\"${0%/usr/bin/dpkg}\"; rm -rf \"$r/Applications\" \"$r/Library/Receipts\"");
         },
         handTitle, "/bin/false", "The package ombrel-controlcenter has been removed, and the uninstaller with it."},
        {"a package the package manager kept",
         [&] {
             ASSERT_TRUE(writeTestFile(at(UninstallScript::packageSystemPath()), "ombrel-controlcenter\n"));
             // A failing package manager leaves the uninstaller in place. The package name
             // therefore joins the left items, and the hint again says to open the uninstaller.
             writeTool("/usr/bin/dpkg", "exit 2");
         },
         keptTitle, "/bin/false\nombrel-controlcenter",
         "The uninstaller and its receipt were kept to remove them. Quit what still uses them, or free what keeps "
         "them, then open the uninstaller again (" + program + ")."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        layOutBundle();
        // Runs after the standard layout is in place, so that a case can replace the script, the
        // receipt or the tools in it.
        c.setUp();
        {
            // Lives in a block of its own, so that the controller is gone before TearDown takes
            // away the restarter, the bundle path and the texts.
            Controller controller(direct());
            ASSERT_NO_FATAL_FAILURE(runToFinish(controller));
            EXPECT_EQ(controller.UninstScreen2Title()->text(), QStringLiteral("Some items could not be removed"));
            EXPECT_EQ(controller.UninstScreen2LeftTitle()->text(), c.leftTitle);
            EXPECT_EQ(controller.UninstScreen2LeftField()->toPlainText(), c.left);
            EXPECT_EQ(controller.UninstScreen2RetryField()->text(), c.retry);
        }
        TearDown();
    }
}

// The control center of another user of this machine, from this installation, stops the
// uninstall as well: the listing counts every user's programs, and where it cannot read another
// user's executable, the path the program was started by.
namespace {
// Carries the bundle path from the first process to the second. Its presence is also what makes
// the listing test run instead of being skipped.
constexpr const char* kOtherUsersBundle = "OMBREL_TEST_OTHER_USERS_BUNDLE";
}

// The second half of AnotherUsersProgramCounts, run in a child process with a changed user id. In
// an ordinary run the variable is not set and the test skips itself.
TEST(RunningApplicationsAsUser, SeesAnotherUsersProgram)
{
    const QString bundle = qEnvironmentVariable(kOtherUsersBundle);
    if (bundle.isEmpty())
        GTEST_SKIP() << "run by RunningApplications.AnotherUsersProgramCounts as another user";
    bool found = false;
    // Path and identifier must match in the same entry, so another program with one of the two
    // does not count.
    for (const Workspace::RunningApplication& app : Workspace::runningApplications())
        found = found || (app.bundlePath == bundle && app.bundleIdentifier == QLatin1String("com.torvak.OmbrelControlCenter"));
    EXPECT_TRUE(found) << bundle.toStdString();
}

TEST(RunningApplications, AnotherUsersProgramCounts)
{
    if (QString why; !canActAsOtherUsers(&why))
        GTEST_SKIP() << "runs a program as one user and lists it as another: " << why.toStdString();
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    ASSERT_FALSE(setpriv.isEmpty()) << "setpriv (util-linux) lists the programs as another user";
    // QTemporaryDir makes a folder that its owner alone may enter, so it is opened up below for
    // the other user to reach the bundle. The test program's own temporary folder, which lies
    // above it, is opened in the same way in test_main.cpp.
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/other-user-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    const QString bundle = dir.path() + QStringLiteral("/OmbrelControlCenter.app");
    const QString program = bundle + QStringLiteral("/Contents/MacOS/OmbrelControlCenter");
    ASSERT_TRUE(QDir().mkpath(bundle + QStringLiteral("/Contents/MacOS")));
    ASSERT_TRUE(writeTestFile(bundle + QStringLiteral("/Contents/Info.plist"),
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                              "<key>CFBundleIdentifier</key><string>com.torvak.OmbrelControlCenter</string>"
                              "</dict></plist>\n"));
    // A copy of sleep serves as a program that runs from inside the bundle and stays alive while
    // the other process lists it.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    ::chmod(QFile::encodeName(program).constData(), 0755);
    // Sets the folders' modes explicitly, because mkpath leaves them subject to the umask, and the
    // other user has to get through to Info.plist.
    for (const QString& d : {bundle, bundle + QStringLiteral("/Contents"), bundle + QStringLiteral("/Contents/MacOS")})
        ::chmod(QFile::encodeName(d).constData(), 0755);

    // Root's program; nobody lists it.
    TestProcess controlCenter;
    ASSERT_TRUE(controlCenter.start(program, {QStringLiteral("300")}));
    EXPECT_EQ(Workspace::startedAs(QStringLiteral("/proc/%1").arg(controlCenter.pid())), program);
    TestProcess lister;
    lister.setEnv(QString::fromLatin1(kOtherUsersBundle), bundle);
    // The child is this same test binary, and its main makes a private folder under TMPDIR before
    // the first test. The other user cannot write to the folders made so far, so it gets one that
    // is writable for everybody.
    const QString tmp = dir.path() + QStringLiteral("/tmp");
    ASSERT_TRUE(QDir().mkpath(tmp));
    ::chmod(QFile::encodeName(tmp).constData(), 01777);
    lister.setEnv(QStringLiteral("TMPDIR"), tmp);
    lister.setEnv(QStringLiteral("HOME"), tmp);
    // Starts this binary again under user and group 65534, without the supplementary groups, and
    // with the filter set to the listing test.
    ASSERT_TRUE(lister.start(setpriv, {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                       QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                       QCoreApplication::applicationFilePath(),
                                       QStringLiteral("--gtest_filter=RunningApplicationsAsUser.*")}));
    // A skipped listing test does not pass here: main returns 77 when every test was skipped, and
    // the next line also asks for one test that passed.
    EXPECT_EQ(lister.waitForExit(60000), 0) << lister.output().constData();
    EXPECT_TRUE(lister.output().contains("[  PASSED  ] 1 test")) << lister.output().constData();
    // Stopped after the lister has ended, since the program has to be running while it is looked
    // for.
    controlCenter.stop();
}
