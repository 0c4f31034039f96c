// The whole uninstall over a real install: the project installed into a temporary root, the
// windows driven through Yes and Finish, the real helper on the direct runner.
#include "ControllerFixture.h"
#include "TestProcess.h"

#include <QDirIterator>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QTest>

class EndToEndTest : public ControllerFixture
{
protected:
    // Installs the built project with DESTDIR set to the test's root; never without it.
    void installInto()
    {
        ASSERT_TRUE(root().startsWith(tempRoot.path()));
        ASSERT_NE(QDir::cleanPath(root()), QStringLiteral("/"));
        // posix_spawn, not fork: ThreadSanitizer keeps seeing this process's synchronisation.
        TestProcess p;
        p.setEnv(QStringLiteral("DESTDIR"), root());
        const QString cmake = QStandardPaths::findExecutable(QStringLiteral("cmake"));
        ASSERT_FALSE(cmake.isEmpty());
        ASSERT_TRUE(p.start(cmake, {QStringLiteral("--install"), QStringLiteral(OMBREL_BUILD_DIR)}));
        ASSERT_EQ(p.waitForExit(180000), 0) << p.output().toStdString();
    }

    // Every name under the root, folders with their mode: what an install and an uninstall
    // must leave as they found it.
    QStringList tree() const
    {
        QStringList out;
        QDirIterator it(root(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo fi = it.nextFileInfo();
            QString line = fi.filePath().mid(root().size());
            if (fi.isDir() && !fi.isSymLink())
                line += QStringLiteral("/ %1").arg(int(fi.permissions()), 0, 16);
            out << line;
        }
        out.sort();
        return out;
    }
    // Folders a system has before anything is installed, each with a file of its own.
    void layOutSystemFolders()
    {
        makeFile("/usr/share/polkit-1/actions/org.example.other.policy");
        makeFile("/usr/local/bin/other-tool");
    }

    // A systemctl that answers as the real one does: "--now" and "stop" need systemd as the
    // running init (a "run/systemd/system" folder in the root), "disable" needs the unit's file,
    // and "stop" a unit systemd has loaded (none here). Every call goes to log, one line each.
    void writeSystemctl(const QString& log)
    {
        writeTool("/bin/systemctl", R"(r="${0%/bin/systemctl}"
echo "$@" >> ')" + log.toUtf8() + R"('
cmd= now= unit=
for a; do
    case "$a" in
    --now) now=1 ;;
    -*) ;;
    disable|enable|stop|start) cmd=$a ;;
    *) unit=$a ;;
    esac
done
if [ -n "$now" ] || [ "$cmd" = stop ] || [ "$cmd" = start ]; then
    if [ ! -d "$r/run/systemd/system" ]; then
        echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
        echo "Failed to connect to bus: Host is down" >&2
        exit 1
    fi
fi
case "$cmd" in
disable|enable)
    for d in /etc/systemd/system /usr/local/lib/systemd/system /usr/lib/systemd/system /lib/systemd/system; do
        [ -e "$r$d/$unit" ] && exit 0
    done
    echo "Failed to $cmd unit: Unit file $unit does not exist." >&2
    exit 1 ;;
stop)
    echo "Failed to stop $unit: Unit $unit not loaded." >&2
    exit 5 ;;
esac
exit 0)");
    }
    // systemd as the running init, as the stand-in sees it.
    void systemdRuns() { ASSERT_TRUE(QDir().mkpath(at("/run/systemd/system"))); }

    QStringList manifest() const
    {
        return QString::fromUtf8(readTestFile(manifestFile())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The one listed path ending with suffix.
    QString listed(const QString& suffix) const
    {
        for (const QString& p : manifest()) {
            if (p.endsWith(suffix))
                return p;
        }
        return {};
    }
};

TEST_F(EndToEndTest, InstallWritesTheReceiptOfEverythingItInstalled)
{
    layOutSystemFolders();
    installInto();
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(manifestFile()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const QStringList lines = manifest();
    for (const char* p : {"/Applications", "/Applications/Uninstaller.app", "/Applications/Uninstaller.app/Contents/MacOS",
                          "/Applications/Uninstaller.app/Contents/Resources/UninstScript.strings",
                          "/Applications/OmbrelControlCenter.app", "/Library/Receipts/OmbrelCC_app.pkg",
                          "/Library/Receipts/OmbrelCC_app.pkg/Contents/Resources/InstalledFiles"})
        EXPECT_TRUE(lines.contains(QString::fromLatin1(p))) << p;
    EXPECT_FALSE(listed(QStringLiteral("/sbin/backupd")).isEmpty());
    for (const QString& p : lines) {
        EXPECT_TRUE(InstallRoot::isCleanSystemPath(p)) << p.toStdString();
        EXPECT_TRUE(exists(p)) << p.toStdString();
    }
    // Folders the install made are ours, those the system had are not.
    const QString scripts = QFileInfo(listed(QStringLiteral("/nautilus-scripts/Backed-up Versions"))).path();
    ASSERT_FALSE(scripts.isEmpty());
    for (const QString& p : {QStringLiteral("/Library"), QStringLiteral("/Library/Receipts"),
                             QStringLiteral("/Library/Contextual Menu Items"), scripts, QFileInfo(scripts).path(),
                             QFileInfo(listed(QStringLiteral("/sbin/backupd"))).path()})
        EXPECT_TRUE(lines.contains(p)) << p.toStdString();
    for (const char* p : {"/usr", "/usr/share", "/usr/share/polkit-1", "/usr/share/polkit-1/actions", "/usr/local",
                          "/usr/local/bin"})
        EXPECT_FALSE(lines.contains(QString::fromLatin1(p))) << p;
}

TEST_F(EndToEndTest, AfterTheUninstallTheTreeIsAsBeforeTheInstall)
{
    layOutSystemFolders();
    // The system's tools in the root; systemctl notes its call outside the root.
    writeSystemctl(tempRoot.path() + "/systemctl.log");
    systemdRuns();
    const QStringList before = tree();
    installInto();
    ASSERT_NE(tree(), before);
    useBundle();

    FakeClock clock;
    FakeClock::Scope clockScope(clock);
    Controller controller(direct());
    ASSERT_NO_FATAL_FAILURE(runToFinish(controller));
    const QString log = controller.UninstResultField()->toPlainText();
    EXPECT_FALSE(log.contains("Error")) << log.toStdString();
    EXPECT_FALSE(log.contains("Other error.")) << log.toStdString();
    EXPECT_EQ(controller.UninstScreen2Title()->text(), QStringLiteral("The Ombrel software has been removed"));
    EXPECT_EQ(readTestFile(tempRoot.path() + "/systemctl.log"), "disable --now backupd.service\n");
    QTest::mouseClick(controller.UninstScreenNextButtonItem(), Qt::LeftButton);
    EXPECT_EQ(restarter.calls, 0);
    EXPECT_EQ(tree(), before);
}

TEST_F(EndToEndTest, RemovesTheInstalledTreeButWhatAGateKeeps)
{
    installInto();
    // The system's tools in the root; systemctl records what it was asked.
    writeSystemctl(at("/systemctl.log"));
    systemdRuns();
    QDir().mkpath(at("/Applications/OmbrelDeviceServer.app/Contents"));
    const QString sharedLib = listed(QStringLiteral("/libZrLocalBackup.so"));
    const QString daemon = listed(QStringLiteral("/sbin/backupd"));
    ASSERT_FALSE(sharedLib.isEmpty());
    ASSERT_FALSE(daemon.isEmpty());
    const QString unlisted = QFileInfo(sharedLib).path() + "/other.so";
    makeFile(unlisted);
    makeFile("/Library/Preferences/Torvak/settings.plist");
    // The suite's secrets (the share credentials made at the first mounts, the photo and storage
    // services' settings): listed nowhere, and removed all the same.
    const QStringList credentials{
        QStringLiteral("/Library/Preferences/Torvak/BackupShareCredential"),
        QStringLiteral("/Library/Preferences/Torvak/ApplianceShareCredential"),
        QStringLiteral("/Library/Preferences/Torvak/OmbrelControlCenter/com.torvak.photoservices.plist"),
        QStringLiteral("/Library/Preferences/Torvak/OmbrelControlCenter/com.torvak.onlinestorage.plist")};
    for (const QString& c : credentials)
        makeFile(c);
    const QString autostart = tempRoot.home() + "/.config/autostart/";
    ASSERT_TRUE(writeTestFile(autostart + "com.torvak.OmbrelControlCenter.desktop", "[Desktop Entry]\n"));
    ASSERT_TRUE(writeTestFile(autostart + "other.desktop", "[Desktop Entry]\n"));
    ASSERT_TRUE(writeTestFile(tempRoot.path() + "/outside/keep.txt", "keep"));
    const QStringList before = manifest();
    useBundle();

    FakeClock clock;
    FakeClock::Scope clockScope(clock);
    Controller controller(direct());
    QSignalSpy quit(&controller, &Controller::quitRequested);
    ASSERT_NO_FATAL_FAILURE(runToFinish(controller));
    const QString log = controller.UninstResultField()->toPlainText();
    controller.UninstRestartNow()->setChecked(true);
    QTest::mouseClick(controller.UninstScreenNextButtonItem(), Qt::LeftButton);
    EXPECT_EQ(restarter.calls, 1);
    EXPECT_EQ(quit.count(), 1);

    EXPECT_TRUE(log.contains("/Applications/OmbrelControlCenter.app ----- Deleted.\n")) << log.toStdString();
    EXPECT_TRUE(log.contains(daemon + " ----- Deleted.\n")) << log.toStdString();
    EXPECT_TRUE(log.contains(sharedLib + " ----- Use other applications.\n")) << log.toStdString();
    EXPECT_FALSE(log.contains("Error")) << log.toStdString();
    EXPECT_FALSE(log.contains("Other error.")) << log.toStdString();
    EXPECT_EQ(readTestFile(at("/systemctl.log")), "disable --now backupd.service\n");

    // What the gate keeps stays, with the folders above it; so do folders that still hold files.
    QStringList kept{sharedLib, QStringLiteral("/Applications"), QStringLiteral("/Library")};
    for (QString dir = QFileInfo(sharedLib).path(); dir != QLatin1String("/"); dir = QFileInfo(dir).path())
        kept << dir;
    for (const QString& p : before) {
        if (kept.contains(p))
            EXPECT_TRUE(exists(p)) << p.toStdString();
        else
            EXPECT_FALSE(exists(p)) << p.toStdString();
    }
    EXPECT_TRUE(exists(unlisted));
    EXPECT_TRUE(exists("/Library/Preferences/Torvak/settings.plist"));
    for (const QString& c : credentials)
        EXPECT_FALSE(exists(c)) << c.toStdString();
    EXPECT_TRUE(exists("/Applications/OmbrelDeviceServer.app/Contents"));
    EXPECT_FALSE(QFileInfo::exists(autostart + "com.torvak.OmbrelControlCenter.desktop"));
    EXPECT_TRUE(QFileInfo::exists(autostart + "other.desktop"));
    EXPECT_EQ(readTestFile(tempRoot.path() + "/outside/keep.txt"), "keep");
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral(OMBREL_BUNDLE_DIR "/Uninstaller.app/Contents/MacOS/UninstallHelper")));
}

// A step that fails keeps the uninstaller and its receipt, which then lists what is left; once
// the cause is gone, a second run removes the rest and leaves the tree as it was.
TEST_F(EndToEndTest, APartlyFailedRunKeepsTheUninstallerAndASecondRunRemovesTheRest)
{
    layOutSystemFolders();
    writeSystemctl(tempRoot.path() + "/systemctl.log");
    systemdRuns();
    const QStringList before = tree();
    installInto();
    const QString menuEntry = listed("/applications/" + UninstallScript::menuEntryName());
    ASSERT_FALSE(menuEntry.isEmpty());
    const QString daemon = listed(QStringLiteral("/sbin/backupd"));
    ASSERT_FALSE(daemon.isEmpty());
    // A folder where the daemon was: "rm -f" leaves it, whoever runs it.
    ASSERT_TRUE(QFile::remove(at(daemon)));
    makeFile(daemon + "/in-the-way");
    useBundle();

    FakeClock clock;
    FakeClock::Scope clockScope(clock);
    {
        Controller controller(direct());
        ASSERT_NO_FATAL_FAILURE(runToFinish(controller));
        EXPECT_EQ(controller.UninstScreen2Title()->text(), QStringLiteral("Some items could not be removed"));
        EXPECT_EQ(controller.notRemoved(), QStringList{daemon});
        EXPECT_EQ(controller.UninstScreen2LeftField()->toPlainText(), daemon);
        const QString log = controller.UninstResultField()->toPlainText();
        EXPECT_TRUE(log.contains(daemon + " ----- Error of Remove.\n")) << log.toStdString();
        EXPECT_TRUE(log.contains("/Applications/Uninstaller.app ----- Kept to remove what is left.\n"))
            << log.toStdString();
        EXPECT_TRUE(log.contains(menuEntry + " ----- Kept to remove what is left.\n")) << log.toStdString();
        // It is there, and so is the menu entry the page sends the person to.
        EXPECT_TRUE(controller.UninstScreen2RetryField()->text().contains(
            QLatin1String("open the uninstaller again (Ombrel Uninstaller in the menu, or ")))
            << controller.UninstScreen2RetryField()->text().toStdString();
        QTest::mouseClick(controller.UninstScreenNextButtonItem(), Qt::LeftButton);
    }
    EXPECT_TRUE(exists(menuEntry));
    EXPECT_FALSE(exists("/Applications/OmbrelControlCenter.app"));
    EXPECT_TRUE(exists("/Applications/Uninstaller.app/Contents/MacOS/Uninstaller"));
    const QStringList left = manifest();
    EXPECT_TRUE(left.contains(daemon));
    EXPECT_TRUE(left.contains(QStringLiteral("/Applications/Uninstaller.app/Contents/Resources/UninstScript.strings")));
    EXPECT_TRUE(left.contains(UninstallScript::manifestSystemPath()));
    EXPECT_FALSE(left.contains(QStringLiteral("/Applications/OmbrelControlCenter.app")));
    for (const QString& p : left)
        EXPECT_TRUE(exists(p)) << p.toStdString();

    // The cause dealt with, the same uninstaller runs again. The first run removed the daemon's
    // unit file: systemctl now refuses to disable it, and that leaves nothing to do.
    ASSERT_TRUE(QDir(at(daemon)).removeRecursively());
    makeFile(daemon);
    Strings::clearCache();
    ASSERT_TRUE(QFile::remove(tempRoot.path() + "/systemctl.log"));
    {
        Controller controller(direct());
        ASSERT_NO_FATAL_FAILURE(runToFinish(controller));
        const QString log = controller.UninstResultField()->toPlainText();
        EXPECT_TRUE(controller.notRemoved().isEmpty()) << log.toStdString();
        EXPECT_EQ(controller.UninstScreen2Title()->text(), QStringLiteral("The Ombrel software has been removed"));
        EXPECT_TRUE(log.contains(daemon + " ----- Deleted.\n")) << log.toStdString();
        QTest::mouseClick(controller.UninstScreenNextButtonItem(), Qt::LeftButton);
    }
    EXPECT_EQ(readTestFile(tempRoot.path() + "/systemctl.log"), "disable --now backupd.service\nstop backupd.service\n");
    EXPECT_EQ(tree(), before);
}

// Where systemd is not the running init (a container, a chroot) the daemon cannot be stopped
// through it; disabling works offline, and the run ends whole.
TEST_F(EndToEndTest, WithoutSystemdAsInitTheDaemonIsDisabledOffline)
{
    layOutSystemFolders();
    writeSystemctl(tempRoot.path() + "/systemctl.log");
    const QStringList before = tree();
    installInto();
    useBundle();

    FakeClock clock;
    FakeClock::Scope clockScope(clock);
    Controller controller(direct());
    ASSERT_NO_FATAL_FAILURE(runToFinish(controller));
    EXPECT_TRUE(controller.notRemoved().isEmpty()) << controller.UninstResultField()->toPlainText().toStdString();
    EXPECT_EQ(controller.UninstScreen2Title()->text(), QStringLiteral("The Ombrel software has been removed"));
    EXPECT_EQ(readTestFile(tempRoot.path() + "/systemctl.log"), "disable backupd.service\n");
    QTest::mouseClick(controller.UninstScreenNextButtonItem(), Qt::LeftButton);
    EXPECT_EQ(tree(), before);
}
