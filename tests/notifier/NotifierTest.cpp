/*
 * Tests the desktop launcher written for a disk and the notifier program it starts. The launcher's
 * text carries the disk's dictionary; opening it runs the notifier with the launcher's path, and
 * the notifier posts a distributed notification that the fixture's observer collects in received.
 * The plain test checks the text alone, while the fixture's tests run the real program and are
 * skipped without a session bus. Messages can arrive after the program has exited, so tests wait
 * for them before reading received.
 */
#include "DiskLauncher.h"
#include "DistributedNotificationCenter.h"
#include "MainThread.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

QVariantMap diskInfo()
{
    return {{"VD ControlCenter Bundle ID", "com.torvak.OmbrelControlCenter"},
            {"VD ControlCenter PID", qlonglong(4242)},
            {"Device Name", "Portable Disk"},
            {"PID", qlonglong(5734)},
            {"VID", qlonglong(2385)},
            {"Hardware Address", "00:1d:73:00:00:03"},
            {"Location", "H1M0"}};
}

class NotifierTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        if (!DistributedNotificationCenter::defaultCenter().isConnected())
            GTEST_SKIP() << "no session bus";
        DistributedNotificationCenter::defaultCenter().addObserver(
            this, QString::fromLatin1(DiskLauncher::kLaunchedNotification),
            [this](const Notification& n) { received.append(n.userInfo); });
    }
    // GoogleTest runs this after a skipped SetUp too, when no observer was added.
    void TearDown() override { DistributedNotificationCenter::defaultCenter().removeObserver(this); }

    // Runs the notifier as a desktop runs the launcher: its Exec with %k expanded, no shell.
    int open(const QString& launcher, const QString& asArgument = QString())
    {
        const auto text = DiskLauncher::readBounded(launcher);
        // A launcher that cannot be read still starts the notifier, with the path of the missing
        // file, as the Missing.desktop case needs.
        QStringList args = text ? DiskLauncher::execArguments(*text) : QStringList{DISK_HERALD, "%k"};
        EXPECT_EQ(args.size(), 2);
        const QString program = args.takeFirst();
        // %k is replaced inside an argument already split off, so a path with a space, such as
        // Portable Disk.desktop, stays one argument.
        for (QString& a : args)
            a.replace("%k", asArgument.isEmpty() ? launcher : asArgument);
        TestProcess p;
        EXPECT_TRUE(p.start(program, args));
        return p.waitForExit(20000);
    }
    // The count is the total since the test began, not since the last open, because received is
    // never cleared.
    bool waitForMessages(int count)
    {
        return MainThread::wait([&] { return received.size() >= count; }, 20, 20000);
    }

    QList<QVariantMap> received;
};

} // namespace

TEST(DiskLauncherTest, NamesAndExecCannotEscapeTheLauncher)
{
    struct Case {
        QString display, file;
    };
    // Slashes become dashes and leading dots go: ../../.bashrc turns into ..-..-.bashrc, then
    // -..-.bashrc. A name with nothing left becomes Disk.
    for (const Case& c : {Case{"Backup", "Backup"}, Case{"../../.bashrc", "-..-.bashrc"}, Case{".hidden", "hidden"},
                          Case{"a/b", "a-b"}, Case{QString("nul") + QChar(0) + "x", "nul x"}, Case{"...", "Disk"},
                          // Dots and spaces in turns: hidden after one pass, not after all of them.
                          Case{" . .. .hidden", "hidden"}, Case{".. .. .. etc evil", "etc evil"},
                          // Control characters, line breaks and direction overrides never reach a file name.
                          Case{"x\nExec=touch p", "x Exec=touch p"}, Case{"tab\there\x1b[2J", "tab here [2J"},
                          Case{QString("evil") + QChar(0x202E) + "txt.desktop", "evil txt.desktop"},
                          Case{"\t\r\n", "Disk"}, Case{"", "Disk"}})
        EXPECT_EQ(DiskLauncher::safeFileName(c.display), c.file) << c.display.toStdString();
    // The limit counts UTF-8 bytes, not characters: the 300 letters take 600 bytes, and the name
    // itself may keep at most 255 - 3 - 8 = 244.
    EXPECT_LE(DiskLauncher::safeFileName(QString(300, QChar(0x00e9))).toUtf8().size() + 3 + 8, 255);
    // Cut at the limit, never inside a character.
    const QString emoji = DiskLauncher::safeFileName(QString::fromUtf8("\xF0\x9F\x92\xBE").repeated(80));
    EXPECT_FALSE(emoji.back().isHighSurrogate());
    // A lone surrogate half would be replaced on the way to UTF-8, so the round trip would not
    // give the same text.
    EXPECT_EQ(QString::fromUtf8(emoji.toUtf8()), emoji);

    // A name that tries to add a line gives one Name and one Exec, ours.
    const QString notifier = "/opt/Ombrel Control/DiskHerald.app/Contents/MacOS/DiskHerald";
    const QByteArray text = DiskLauncher::make("x\nExec=touch p", notifier, diskInfo());
    EXPECT_EQ(text.count("\nExec="), 1);
    EXPECT_EQ(text.count("\nName="), 1);
    EXPECT_EQ(DiskLauncher::entryValue(text, "Name"), QString("x Exec=touch p"));
    // The notifier's path has a space, so it comes back as one argument only if quoting and
    // splitting agree.
    EXPECT_EQ(DiskLauncher::execArguments(text), (QStringList{notifier, "%k"}));
    // The dictionary round-trips with its types.
    EXPECT_EQ(DiskLauncher::storageInfo(text), diskInfo());
    // Undecodable data gives no value, which a caller can tell from an empty dictionary.
    EXPECT_FALSE(DiskLauncher::storageInfo("[Desktop Entry]\nX-Ombrel-StorageInfo=@@@\n").has_value());
    // A percent sign starts a field code in Exec and is doubled; the dollar sign and the inner
    // quote get a backslash.
    EXPECT_EQ(DiskLauncher::quoteExecArgument("/a/100% $x\"y"), "\"/a/100%% \\$x\\\"y\"");

    // The desktop's own checker takes it (scripts/setup-deps installs it).
    const QString validate = QStandardPaths::findExecutable("desktop-file-validate");
    if (validate.isEmpty())
        GTEST_SKIP() << "desktop-file-validate is not installed";
    TempRoot root;
    const QString path = root.path() + "/x-Exec=touch p.desktop";
    ASSERT_TRUE(writeTestFile(path, text));
    TestProcess check;
    ASSERT_TRUE(check.start(validate, {path}));
    EXPECT_EQ(check.waitForExit(20000), 0) << check.output().constData();
}

TEST_F(NotifierTest, OneMessagePerOpeningWithTheLaunchersCurrentPath)
{
    const QString desktop = tempRoot.home() + "/Desktop";
    ASSERT_TRUE(QDir().mkpath(desktop));
    const QString launcher = desktop + "/Portable Disk.desktop";
    ASSERT_TRUE(writeTestFile(launcher, DiskLauncher::make("Portable Disk", DISK_HERALD, diskInfo())));

    EXPECT_EQ(open(launcher), 0);
    ASSERT_TRUE(waitForMessages(1));
    QVariantMap expected = diskInfo();
    expected.insert("VD Application Path", launcher);
    EXPECT_EQ(received.at(0), expected);

    // Renamed, and opened through a file: URI: the new path; twice, two messages.
    const QString renamed = desktop + "/Photos.desktop";
    ASSERT_TRUE(QFile::rename(launcher, renamed));
    // The rename leaves the text unchanged, so the new path can only come from the argument, here
    // a URI that must be turned into a local path.
    EXPECT_EQ(open(renamed, QUrl::fromLocalFile(renamed).toString()), 0);
    EXPECT_EQ(open(renamed), 0);
    ASSERT_TRUE(waitForMessages(3));
    EXPECT_EQ(received.at(1).value("VD Application Path"), renamed);
    EXPECT_EQ(received.at(2).value("VD Application Path"), renamed);
    // Seven entries of diskInfo plus the path.
    EXPECT_EQ(received.at(1).size(), 8);
}

TEST_F(NotifierTest, WithoutAReadableDictionaryTheMessageCarriesNone)
{
    const QString broken = tempRoot.home() + "/Desktop/Broken.desktop";
    ASSERT_TRUE(writeTestFile(broken, "[Desktop Entry]\nName=Broken\nExec=\"" DISK_HERALD "\" %k\n"));
    EXPECT_EQ(open(broken), 0);
    EXPECT_EQ(open(tempRoot.home() + "/Desktop/Missing.desktop"), 0);
    ASSERT_TRUE(waitForMessages(2));
    // Even the launcher's path is left out, though the notifier was given it.
    EXPECT_TRUE(received.at(0).isEmpty());
    EXPECT_TRUE(received.at(1).isEmpty());
}
