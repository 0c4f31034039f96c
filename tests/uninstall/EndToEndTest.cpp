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
    writeTool("/bin/systemctl", "echo \"$@\" >> \"" + tempRoot.path().toUtf8() + "/systemctl.log\"");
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
    writeTool("/bin/systemctl", "echo \"$@\" >> \"${0%/bin/systemctl}/systemctl.log\"");
    QDir().mkpath(at("/Applications/OmbrelDeviceServer.app/Contents"));
    const QString sharedLib = listed(QStringLiteral("/libZrLocalBackup.so"));
    const QString daemon = listed(QStringLiteral("/sbin/backupd"));
    ASSERT_FALSE(sharedLib.isEmpty());
    ASSERT_FALSE(daemon.isEmpty());
    const QString unlisted = QFileInfo(sharedLib).path() + "/other.so";
    makeFile(unlisted);
    makeFile("/Library/Preferences/Torvak/settings.plist");
    // The share credentials, made at the first mounts: listed nowhere, and removed all the same.
    const QStringList credentials{QStringLiteral("/Library/Preferences/Torvak/BackupShareCredential"),
                                  QStringLiteral("/Library/Preferences/Torvak/ApplianceShareCredential")};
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
    writeTool("/bin/systemctl", "exit 0");
    const QStringList before = tree();
    installInto();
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
        QTest::mouseClick(controller.UninstScreenNextButtonItem(), Qt::LeftButton);
    }
    EXPECT_FALSE(exists("/Applications/OmbrelControlCenter.app"));
    EXPECT_TRUE(exists("/Applications/Uninstaller.app/Contents/MacOS/Uninstaller"));
    const QStringList left = manifest();
    EXPECT_TRUE(left.contains(daemon));
    EXPECT_TRUE(left.contains(QStringLiteral("/Applications/Uninstaller.app/Contents/Resources/UninstScript.strings")));
    EXPECT_TRUE(left.contains(UninstallScript::manifestSystemPath()));
    EXPECT_FALSE(left.contains(QStringLiteral("/Applications/OmbrelControlCenter.app")));
    for (const QString& p : left)
        EXPECT_TRUE(exists(p)) << p.toStdString();

    // The cause dealt with, the same uninstaller runs again.
    ASSERT_TRUE(QDir(at(daemon)).removeRecursively());
    makeFile(daemon);
    Strings::clearCache();
    {
        Controller controller(direct());
        ASSERT_NO_FATAL_FAILURE(runToFinish(controller));
        const QString log = controller.UninstResultField()->toPlainText();
        EXPECT_TRUE(controller.notRemoved().isEmpty()) << log.toStdString();
        EXPECT_EQ(controller.UninstScreen2Title()->text(), QStringLiteral("The Ombrel software has been removed"));
        EXPECT_TRUE(log.contains(daemon + " ----- Deleted.\n")) << log.toStdString();
        QTest::mouseClick(controller.UninstScreenNextButtonItem(), Qt::LeftButton);
    }
    EXPECT_EQ(tree(), before);
}
