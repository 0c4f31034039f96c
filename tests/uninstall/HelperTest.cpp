// The privileged side: steps, the gate, the clean-up and the files it refuses.
#include "UninstallFixture.h"

#include "LogCapture.h"
#include "PropertyList.h"
#include "UninstallHelper.h"

#include <QDir>
#include <QVariantMap>

using namespace UninstallResult;

namespace {

// Calls UninstallHelper directly, without the engine or a window, and compares its result codes
// with what is left on disk. Each test writes the script, the receipt and the files first, because
// load reads the first two and later steps work from what it read. A step number then picks the
// script line to run, and a path is removed only if it is clean, listed in the receipt and not
// reached through a link. Cases that share a root put back or rebuild what the one before changed.
const QString kStopper = QStringLiteral("/Applications/Uninstaller.app");

} // namespace

class HelperTest : public UninstallFixture
{
protected:
    // Loads a helper over the laid-out tree.
    std::unique_ptr<UninstallHelper> loadHelper(bool legacy = false)
    {
        // With legacy set, step numbers pick from the LEGACY_ lines instead of the COMMAND_ ones.
        auto h = std::make_unique<UninstallHelper>(installRoot(), legacy);
        QString error;
        // Not an ASSERT: gtest's fatal checks return without a value, which a function returning a
        // pointer cannot do.
        EXPECT_TRUE(h->load(&error)) << error.toStdString();
        return h;
    }
};

// One script with a line for each outcome. Every step runs on the same helper and in order, so no
// step may use a file that another one needs.
TEST_F(HelperTest, StepTable)
{
    // A shell given this name would run "touch x"; the checks further down look for x where it
    // could have landed.
    const QString evil = QStringLiteral("/opt/a $(touch x) b");
    writeScript({
        {"COMMAND_01", "NORMAL_DEL;/bin/rm;-rf;/Applications/Listed.app"},
        {"COMMAND_02", "NORMAL_DEL;/bin/record;/opt/missing"},
        {"COMMAND_03", "NORMAL_DEL;/bin/rm;-f;/opt/unlisted"},
        {"COMMAND_04", "NORMAL_DEL;/bin/rm;-f;/opt/linked/file"},
        {"COMMAND_05", "NORMAL_DEL;/bin/true;/opt/kept"},
        {"COMMAND_06", "NORMAL_COM;/bin/false"},
        {"COMMAND_07", "NORMAL_COM;/bin/true"},
        {"COMMAND_08", "NORMAL_DEL;/bin/rm;-f;" + evil},
        {"COMMAND_09", "NORMAL_DEL;/bin/rmw;-f;/opt/tool-refused"},
        {"COMMAND_10", "NORMAL_DEL;bin/rm;/opt/relative-tool"},
        {"COMMAND_11", "A_VERY_LONG_TYPE_NAME;/bin/true"},
        {"COMMAND_12", "OTHER;/bin/false"},
        {"COMMAND_13", "NORMAL_DEL;/bin/rm;-f;/opt/../opt/kept"},
        {"COMMAND_14", "NORMAL_COM;/bin/record;one;/opt/arg"},
        {"COMMAND_15", "SCRIPT_COM;/bin/sh;x"},
    });
    // /opt/unlisted is left out on purpose: step 3 has a good tool and an existing file, and is
    // refused for the missing line alone.
    writeManifest({"/Applications/Listed.app", "/Applications/Listed.app/Contents", "/opt/missing", "/opt/linked/file",
                   "/opt/kept", evil, "/opt/tool-refused", "/opt/relative-tool"});
    makeFile("/Applications/Listed.app/Contents/Info.plist");
    makeFile("/Applications/Listed.app/Contents/unlisted-inside"); // goes with its listed folder
    makeFile("/opt/unlisted");
    makeFile("/opt/real/file");
    // The receipt lists /opt/linked/file, which really lies in /opt/real. Step 4 is refused
    // because a folder on the way is a link.
    ASSERT_TRUE(QFile::link(at("/opt/real"), at("/opt/linked")));
    makeFile("/opt/kept");
    makeFile(evil);
    makeFile("/opt/tool-refused");
    makeFile("/opt/relative-tool");
    // A working rm that is then made writable by all, so step 9 fails over the tool's mode and not
    // its behaviour.
    installTool("/bin/rmw", "/bin/rm");
    ::chmod(QFile::encodeName(at("/bin/rmw")).constData(), 0777);
    // The tool finds the root by cutting "/bin/record" off its own path, and adds one line to the
    // log for each call.
    writeTool("/bin/record", "echo \"$@\" >> \"${0%/bin/record}/record.log\"");

    auto helper = loadHelper();
    struct Expect {
        int step;
        int code;
    };
    // A removal is judged by whether the path is gone: in step 5 /bin/true succeeds but leaves the
    // file, so the result is RemoveError. Step 13 is refused although "/opt/../opt/kept" would
    // come to a listed path. Step 15 is refused because script steps belong to the unprivileged
    // side. For a type the helper does not know, as in 11 and 12, the tool's exit status decides
    // between Deleted and OtherError.
    const Expect table[] = {
        {1, Deleted},      {2, NotFile},     {3, OtherError}, {4, OtherError}, {5, RemoveError},
        {6, OtherError},   {7, Ok},          {8, Deleted},    {9, OtherError}, {10, OtherError},
        {11, Deleted},     {12, OtherError}, {13, OtherError}, {14, Ok},       {15, OtherError},
        {16, MissingStep},
    };
    for (const Expect& e : table) {
        SCOPED_TRACE(e.step);
        EXPECT_EQ(helper->runStep(e.step), e.code);
    }
    EXPECT_FALSE(exists("/Applications/Listed.app"));
    EXPECT_TRUE(exists("/opt/unlisted"));
    EXPECT_TRUE(exists("/opt/real/file"));
    EXPECT_TRUE(exists("/opt/kept"));
    EXPECT_FALSE(exists(evil));
    EXPECT_TRUE(exists("/opt/tool-refused"));
    EXPECT_TRUE(exists("/opt/relative-tool"));
    // Nothing ran for the missing path; the arguments went as one vector, path resolved.
    EXPECT_EQ(readTestFile(at("/record.log")), "one " + at("/opt/arg").toUtf8() + "\n");
    // No shell saw the file name.
    EXPECT_FALSE(QFileInfo::exists(at("/x")));
    EXPECT_FALSE(QFileInfo::exists(QDir::currentPath() + QStringLiteral("/x")));
    EXPECT_FALSE(QFileInfo::exists(at("/opt/x")));

    // The reply is the result code in decimal; 2 is Ok, as step 7 gave in the table.
    EXPECT_EQ(helper->serve("STEP 7\n"), "2");
    EXPECT_EQ(helper->serve("STEP 99\n"), QByteArray::number(MissingStep));
    // A number past the end is a missing step, while a negative one or an unknown request is an
    // error.
    EXPECT_EQ(helper->serve("STEP -3\n"), QByteArray::number(OtherError));
    EXPECT_EQ(helper->serve("rm -rf /\n"), QByteArray::number(OtherError));
}

TEST_F(HelperTest, LegacySeries)
{
    // Both series have a number 1, so a wrong choice would delete /opt/new instead of /opt/old.
    writeScript({{"COMMAND_01", "NORMAL_DEL;/bin/rm;/opt/new"}, {"LEGACY_01", "NORMAL_DEL;/bin/rm;/opt/old"}});
    writeManifest({"/opt/new", "/opt/old"});
    makeFile("/opt/new");
    makeFile("/opt/old");
    auto helper = loadHelper(true);
    EXPECT_EQ(helper->runStep(1), Deleted);
    EXPECT_TRUE(exists("/opt/new"));
    EXPECT_FALSE(exists("/opt/old"));
}

// A CHECK_APP step is held back while a device application or a driver receipt still needs the
// shared file.
TEST_F(HelperTest, GateTable)
{
    struct GateCase {
        const char* name;
        std::function<void()> setUp;
        // True where the CHECK_APP step is expected to remove its file.
        bool runs;
    };
    // Takes a QVariant so that the same key can be written as a number or as text.
    auto receipt = [this](const QString& pkg, const QVariant& value) {
        QDir().mkpath(at(pkg + "/Contents/Resources"));
        ASSERT_TRUE(PropertyList::write(at(pkg + "/Contents/Resources/QNKRNX.plist"),
                                        QVariantMap{{QStringLiteral("QNKRNX Driver Using"), value}}));
    };
    // The link to nowhere counts as present, so the application's path is checked without
    // following it. Receipts are found at any depth tried here, but not through a link. The text
    // "1" holds the file just as the integer does.
    const QList<GateCase> cases = {
        {"nothing holds it", [] {}, true},
        {"device application present", [this] { QDir().mkpath(at("/Applications/Device.app")); }, false},
        {"dangling link as device application",
         [this] {
             QDir().mkpath(at("/Applications"));
             QFile::link(at("/nowhere"), at("/Applications/Device.app"));
         },
         false},
        {"receipt with integer 1", [&] { receipt("/Library/Receipts/Drv.pkg", qint64(1)); }, false},
        {"receipt with integer 0", [&] { receipt("/Library/Receipts/Drv.pkg", qint64(0)); }, true},
        {"receipt with text 1", [&] { receipt("/Library/Receipts/Drv.pkg", QStringLiteral("1")); }, false},
        {"receipt nested deeper", [&] { receipt("/Library/Receipts/Vendor/Sub/Drv.pkg", qint64(1)); }, false},
        {"receipt behind a link is not followed",
         [&] {
             receipt("/elsewhere/Drv.pkg", qint64(1));
             QDir().mkpath(at("/Library/Receipts"));
             QFile::link(at("/elsewhere/Drv.pkg"), at("/Library/Receipts/Drv.pkg"));
         },
         true},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // What one case leaves would hold the gate in the next. The script and receipt lie under
        // these folders too, so they are written again afterwards.
        QDir(at("/Applications")).removeRecursively();
        QDir(at("/Library")).removeRecursively();
        QDir(at("/elsewhere")).removeRecursively();
        writeScript({{"COMMAND_01", "CHECK_APP;/bin/rm;-f;/opt/shared.so"},
                     {"COMMAND_02", "NORMAL_DEL;/bin/rm;-f;/opt/own.so"},
                     {"DEVICEAPP_01", "/Applications/Device.app"}});
        writeManifest({"/opt/shared.so", "/opt/own.so"});
        makeFile("/opt/shared.so");
        makeFile("/opt/own.so");
        c.setUp();
        // Loaded after setUp, so the helper meets the tree exactly as the case describes it.
        auto helper = loadHelper();
        EXPECT_EQ(helper->runStep(1), c.runs ? Deleted : InUse);
        EXPECT_EQ(exists("/opt/shared.so"), !c.runs);
        EXPECT_EQ(helper->runStep(2), Deleted); // the gate holds CHECK_APP steps only
    }
}

// Each OEM_FOLDER is a different reason to remove a folder or leave it.
TEST_F(HelperTest, CleanUpTable)
{
    writeScript({{"COMMAND_01", "NORMAL_COM;/bin/true"},
                 {"OEM_FOLDER_01", "/opt/empty"},
                 {"OEM_FOLDER_02", "/opt/dsstore"},
                 {"OEM_FOLDER_03", "/opt/full"},
                 {"OEM_FOLDER_04", "/opt/unlisted"},
                 {"OEM_FOLDER_05", "/opt/link"},
                 {"OEM_FOLDER_06", "/opt/missing"},
                 {"OEM_FOLDER_07", "/opt/hidden"}});
    // /opt/unlisted is missing here: it is empty and the script names it, yet it must stay.
    writeManifest({"/opt/empty", "/opt/dsstore", "/opt/full", "/opt/link", "/opt/missing", "/opt/hidden"});
    QDir().mkpath(at("/opt/empty"));
    // A lone .DS_Store does not make a folder count as full; it goes with the folder.
    makeFile("/opt/dsstore/.DS_Store");
    // Beside a real file the .DS_Store must survive too, so nothing is deleted before the folder
    // is known to hold nothing else.
    makeFile("/opt/full/.DS_Store");
    makeFile("/opt/full/notes.txt");
    QDir().mkpath(at("/opt/unlisted"));
    QDir().mkpath(at("/opt/target"));
    // The link leads to an empty folder; neither the link nor its target may go.
    QFile::link(at("/opt/target"), at("/opt/link"));
    makeFile("/opt/hidden/.keep");

    auto helper = loadHelper();
    // The two are /opt/empty and /opt/dsstore.
    EXPECT_EQ(helper->cleanUp(), 2);
    EXPECT_FALSE(exists("/opt/empty"));
    EXPECT_FALSE(exists("/opt/dsstore"));
    EXPECT_TRUE(exists("/opt/full/notes.txt"));
    EXPECT_TRUE(exists("/opt/full/.DS_Store"));
    EXPECT_TRUE(exists("/opt/unlisted"));
    EXPECT_TRUE(exists("/opt/link"));
    EXPECT_TRUE(exists("/opt/target"));
    EXPECT_TRUE(exists("/opt/hidden/.keep"));
    // Over the wire the clean-up answers with its count. This second pass finds nothing more to
    // remove.
    EXPECT_EQ(helper->serve("CLEANUP"), "0");
}

TEST_F(HelperTest, RefusesFilesOthersCanWrite)
{
    writeScript({{"COMMAND_01", "NORMAL_COM;/bin/true"}});
    writeManifest({"/opt/x"});
    // The receipt's package name decides what is removed: it is held to the same rule.
    ASSERT_TRUE(writeTestFile(at(UninstallScript::packageSystemPath()), "ombrel-controlcenter\n"));
    struct Case {
        const char* name;
        QString path;
        mode_t mode;
    };
    // Write access for the group alone (0775) or for others alone (0646) is enough to refuse.
    // Folders are held to it as well, since whoever can write to a folder can replace the files in
    // it.
    const Case cases[] = {
        {"script", scriptFile(), 0666},
        {"manifest", manifestFile(), 0646},
        {"package name", at(UninstallScript::packageSystemPath()), 0666},
        {"folder above the script", bundlePath() + "/Contents", 0777},
        {"folder above the manifest", at("/Library/Receipts"), 0775},
    };
    {
        // Shows that the tree loads as laid out, so each refusal below comes from the one mode
        // that was changed.
        UninstallHelper ok(installRoot());
        EXPECT_TRUE(ok.load());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st{};
        // The old mode is kept and put back at the end of the loop, so only one path is wrong at a
        // time.
        ASSERT_EQ(::stat(QFile::encodeName(c.path).constData(), &st), 0);
        ::chmod(QFile::encodeName(c.path).constData(), c.mode);
        UninstallHelper helper(installRoot());
        QString error;
        EXPECT_FALSE(helper.load(&error));
        EXPECT_TRUE(error.contains(QStringLiteral("writable by others"))) << error.toStdString();
        ::chmod(QFile::encodeName(c.path).constData(), st.st_mode & 07777);
    }
    // Without a receipt the load fails; it is not taken as an empty list.
    QFile::remove(manifestFile());
    UninstallHelper noManifest(installRoot());
    EXPECT_FALSE(noManifest.load());
}

TEST_F(HelperTest, PathsThatLeaveTheRootAreRefused)
{
    // Only a whole part equal to "." or ".." is refused, so "/opt/..." and "/opt/.x" are ordinary
    // names. Empty parts, a trailing slash and the bare root are refused as well.
    const struct {
        const char* path;
        bool clean;
    } paths[] = {
        {"/opt/kept", true},     {"/a b/c", true},     {"/", false},        {"", false},
        {"opt/kept", false},     {"/../victim", false}, {"/..", false},      {"/.", false},
        {"/opt/../x", false},    {"/opt/./x", false},   {"/opt//x", false},  {"/opt/", false},
        {"/opt/..", false},      {"//opt", false},      {"/opt/...", true},  {"/opt/.x", true},
    };
    for (const auto& p : paths)
        EXPECT_EQ(InstallRoot::isCleanSystemPath(QString::fromUtf8(p.path)), p.clean) << p.path;

    // A receipt line and a step naming a folder beside the root: the line is dropped with a log
    // line, the step refused, the folder left.
    const QString victim = tempRoot.path() + QStringLiteral("/victim");
    ASSERT_TRUE(writeTestFile(victim + "/file", "x"));
    writeScript({{"COMMAND_01", "NORMAL_DEL;/bin/rm;-rf;/../victim"},
                 {"COMMAND_02", "NORMAL_DEL;/bin/rm;-rf;/opt/../../victim"}});
    // The receipt names the same paths as the steps, so the test also shows that listing a path
    // does not make it removable.
    writeManifest({"/../victim", "/opt/../../victim", "/opt/kept"});
    makeFile("/opt/kept");
    // Has to exist before the helper loads, because the dropped lines are logged during the load.
    LogCapture log;
    auto helper = loadHelper();
    EXPECT_TRUE(log.contains(QStringLiteral("receipt line dropped, not a clean path: /../victim")));
    EXPECT_TRUE(log.contains(QStringLiteral("receipt line dropped, not a clean path: /opt/../../victim")));
    EXPECT_FALSE(helper->isListed(QStringLiteral("/../victim")));
    // A bad line is dropped by itself: the load succeeds and the good line after it still counts.
    EXPECT_TRUE(helper->isListed(QStringLiteral("/opt/kept")));
    EXPECT_EQ(helper->runStep(1), OtherError);
    EXPECT_EQ(helper->runStep(2), OtherError);
    EXPECT_TRUE(QFileInfo::exists(victim + "/file"));
}

// An install the package manager owns: the removals become one removal of the receipt's
// package by the package manager's tool, with its status as the result.
TEST_F(HelperTest, APackageInstallIsRemovedByThePackageManager)
{
    writeScript({
        {"COMMAND_01", "NORMAL_COM;/bin/true"},
        {"COMMAND_02", "NORMAL_DEL;/bin/rm;-rf;/Applications/Listed.app"},
        {"COMMAND_03", "NORMAL_DEL;/bin/rm;-f;/usr/sbin/backupd"},
    });
    // The receipt lists neither path from the script: the package name decides here, not the list.
    writeManifest({"/Library/Receipts/OmbrelCC_app.pkg"});
    makeFile("/Applications/Listed.app/Contents/Info.plist");
    makeFile("/usr/sbin/backupd");
    ASSERT_TRUE(writeTestFile(at(UninstallScript::packageSystemPath()), "ombrel-controlcenter\n"));
    // The package manager's tool notes its arguments; "fail" in the root makes it fail.
    writeTool("/usr/bin/dpkg", "r=${0%/usr/bin/dpkg}; echo \"$*\" >> \"$r/dpkg.log\"; [ ! -e \"$r/fail\" ]");

    auto helper = loadHelper();
    EXPECT_EQ(helper->package(), QStringLiteral("ombrel-controlcenter"));
    EXPECT_EQ(helper->runStep(1), Ok);
    EXPECT_EQ(helper->runStep(2), Deleted);
    // Both NORMAL_DEL lines became step 2, so the three script lines make only two steps.
    EXPECT_EQ(helper->runStep(3), MissingStep);
    EXPECT_EQ(readTestFile(at("/dpkg.log")), "--remove ombrel-controlcenter\n");
    // Nothing was removed by hand: the package manager does that.
    EXPECT_TRUE(exists("/Applications/Listed.app/Contents/Info.plist"));
    EXPECT_TRUE(exists("/usr/sbin/backupd"));

    makeFile("/fail");
    // The tool is run again and logs its arguments before it fails, which gives the second line in
    // the log.
    EXPECT_EQ(helper->runStep(2), RemoveError);

    // A tool others can change is refused.
    ::chmod(QFile::encodeName(at("/usr/bin/dpkg")).constData(), 0777);
    EXPECT_EQ(helper->runStep(2), OtherError);
    // Still two lines: the third call was refused before the tool could start.
    EXPECT_EQ(readTestFile(at("/dpkg.log")), "--remove ombrel-controlcenter\n--remove ombrel-controlcenter\n");

    // A receipt that names no package is refused outright, not read as an install of files.
    for (const QByteArray& bad : {QByteArray("--purge"), QByteArray(""), QByteArray("x y")}) {
        // "--purge" would reach the tool as an option rather than a name, and "x y" is not a
        // single name.
        SCOPED_TRACE(bad.toStdString());
        ASSERT_TRUE(writeTestFile(at(UninstallScript::packageSystemPath()), bad));
        UninstallHelper refused(installRoot());
        QString error;
        EXPECT_FALSE(refused.load(&error));
        EXPECT_TRUE(error.contains(QStringLiteral("names no package"))) << error.toStdString();
    }
}
