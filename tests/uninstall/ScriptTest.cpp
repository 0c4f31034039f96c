// Parsing of script lines and the progress maximum.
#include "ProcessInfo.h"
#include "TempRoot.h"
#include "UninstallScript.h"

#include <gtest/gtest.h>

namespace {

// Checks how the uninstall script is read. analysisUninstallScript() fills a ProcessInfo from the
// fields of one line split at semicolons, while UninstallScript turns a table of numbered keys
// into steps, launched checks and a progress maximum. The table tests call setTable() first and
// then switch the script with setLegacy() or usePackage(), after which step() answers for the new
// state. The remaining tests cover the result texts and the package name read from a receipt.
struct ParseCase {
    const char* name;
    QString line;
    const char* type;
    const char* tool;
    const char* option;
    const char* path;
};

} // namespace

TEST(ProcessInfoTest, ParsesFieldsWithTheirLimits)
{
    // These lengths include the leading slash: 31 characters for the tool, 511 and 512 for the
    // paths on either side of the limit.
    const QString tool31 = QStringLiteral("/") + QString(30, QLatin1Char('t'));
    const QString abs511 = QStringLiteral("/") + QString(510, QLatin1Char('p'));
    const QString abs512 = QStringLiteral("/") + QString(511, QLatin1Char('p'));
    // After the type and the tool, a field that begins with a slash becomes the path and another
    // one the option, a later field replacing an earlier one of its kind. Only two such fields
    // count: in "a;/b;c;/d" the option stays a and the path /b. A type of 16 characters becomes
    // ERROR, while an overlong tool or path becomes empty.
    const ParseCase cases[] = {
        {"four fields", QStringLiteral("NORMAL_DEL;/bin/rm;-rf;/Applications/X.app"), "NORMAL_DEL", "/bin/rm", "-rf",
         "/Applications/X.app"},
        {"six fields keep two arguments", QStringLiteral("NORMAL_COM;/bin/t;a;/b;c;/d"), "NORMAL_COM", "/bin/t", "a", "/b"},
        {"15-character type", QStringLiteral("ABCDEFGHIJKLMNO;/bin/t"), "ABCDEFGHIJKLMNO", "/bin/t", "", ""},
        {"16-character type", QStringLiteral("ABCDEFGHIJKLMNOP;/bin/t"), "ERROR", "/bin/t", "", ""},
        {"31-character tool", QStringLiteral("NORMAL_COM;") + tool31, "NORMAL_COM", "", "", ""},
        {"32-character tool", QStringLiteral("NORMAL_COM;") + tool31 + QStringLiteral("x"), "NORMAL_COM", "", "", ""},
        {"relative then absolute", QStringLiteral("T;/x;rel;/abs"), "T", "/x", "rel", "/abs"},
        {"absolute then relative", QStringLiteral("T;/x;/abs;rel"), "T", "/x", "rel", "/abs"},
        {"the later absolute wins", QStringLiteral("T;/x;/first;/second"), "T", "/x", "", "/second"},
        {"the later relative wins", QStringLiteral("T;/x;one;two"), "T", "/x", "two", ""},
        {"an overlong argument is empty", QStringLiteral("T;/x;") + abs512, "T", "/x", "", ""},
        {"only a type", QStringLiteral("NORMAL_COM"), "NORMAL_COM", "", "", ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessInfo info;
        analysisUninstallScript(c.line.split(QLatin1Char(';')), &info);
        EXPECT_STREQ(info.type, c.type);
        EXPECT_STREQ(info.option, c.option);
        EXPECT_STREQ(info.path, c.path);
        // The expected tool of this row is a QString built at run time, which the table's const
        // char* column does not hold. The row is therefore picked out by its name, and its empty
        // tool entry is not used.
        if (std::string(c.name) == "31-character tool")
            EXPECT_EQ(info.toolText(), tool31);
        else
            EXPECT_STREQ(info.tool, c.tool);
    }
    ProcessInfo longest;
    analysisUninstallScript({QStringLiteral("T"), QStringLiteral("/x"), abs511}, &longest);
    EXPECT_EQ(longest.pathText(), abs511);
}

TEST(UninstallScriptTest, ProgressMaximumCountsRemovalsAndStepsEndAtTheFirstMissingKey)
{
    UninstallScript script;
    script.setTable({
        {QStringLiteral("COMMAND_01"), QStringLiteral("NORMAL_COM;/bin/true")},
        {QStringLiteral("COMMAND_02"), QStringLiteral("NORMAL_DEL;/bin/rm;/a")},
        {QStringLiteral("COMMAND_03"), QStringLiteral("SCRIPT_COM;/bin/sh;x")},
        {QStringLiteral("COMMAND_04"), QStringLiteral("CHECK_APP;/bin/rm;/b")},
        {QStringLiteral("COMMAND_05"), QStringLiteral("NORMAL_DEL;/bin/rm;/c")},
        {QStringLiteral("COMMAND_07"), QStringLiteral("NORMAL_DEL;/bin/rm;/after-the-gap")},
        {QStringLiteral("LEGACY_01"), QStringLiteral("NORMAL_DEL;/bin/rm;/legacy")},
        // A key whose value is the key itself counts as missing.
        {QStringLiteral("LAUNCHED_CHECK_01"), QStringLiteral("A.app")},
        {QStringLiteral("LAUNCHED_CHECK_02"), QStringLiteral("LAUNCHED_CHECK_02")},
        {QStringLiteral("LAUNCHED_CHECK_03"), QStringLiteral("C.app")},
    });
    // Three removals stand before the gap at COMMAND_06: 02, 04 and 05. The values fit ten for
    // each removal after the first, so 2 x 10 = 20 here and 0 for the single legacy removal below.
    EXPECT_EQ(script.progressMaximum(), 20);
    EXPECT_TRUE(script.step(5).has_value());
    // Numbering must be unbroken: a loop that stops at the first empty step never gets to
    // COMMAND_07.
    EXPECT_FALSE(script.step(6).has_value());
    // The list ends at entry 02, so C.app under 03 is left out although its own value is good.
    EXPECT_EQ(script.launchedChecks(), QStringList{QStringLiteral("A.app")});

    script.setLegacy(true);
    // The same step number now reads LEGACY_01 instead of COMMAND_01.
    EXPECT_EQ(script.step(1)->pathText(), QStringLiteral("/legacy"));
    EXPECT_FALSE(script.step(2).has_value());
    EXPECT_EQ(script.progressMaximum(), 0);
}

TEST(UninstallScriptTest, ResultWords)
{
    using namespace UninstallResult;
    // The texts are compared exactly, down to the punctuation: the one for ScriptError has no full
    // stop.
    EXPECT_EQ(word(Deleted), QStringLiteral("Deleted."));
    EXPECT_EQ(word(InUse), QStringLiteral("Use other applications."));
    EXPECT_EQ(word(ScriptError), QStringLiteral("Error of Script"));
    EXPECT_EQ(word(NotFile), QStringLiteral("Error of Remove.(Not file)"));
    EXPECT_EQ(word(RemoveError), QStringLiteral("Error of Remove."));
    EXPECT_EQ(word(OtherError), QStringLiteral("Other error."));
    EXPECT_EQ(word(127), QStringLiteral("Other error."));
}

TEST(UninstallScriptTest, APackageInstallKeepsTheCommandsAndRemovesThePackageInstead)
{
    UninstallScript script;
    script.setTable({
        {QStringLiteral("COMMAND_01"), QStringLiteral("NORMAL_COM;/bin/sh;/Applications/Uninstaller.app/Contents/Resources/Stop")},
        {QStringLiteral("COMMAND_02"), QStringLiteral("SCRIPT_COM;/bin/sh;Contents/Resources/RemoveLoginItem")},
        {QStringLiteral("COMMAND_03"), QStringLiteral("NORMAL_DEL;/bin/rm;-rf;/Applications/X.app")},
        {QStringLiteral("COMMAND_04"), QStringLiteral("CHECK_APP;/bin/rm;-f;/usr/lib/libX.so")},
        {QStringLiteral("COMMAND_05"), QStringLiteral("NORMAL_COM;/bin/true")},
        {QStringLiteral("COMMAND_07"), QStringLiteral("NORMAL_DEL;/bin/rm;/after/the/gap")},
        {QStringLiteral("OEM_FOLDER_01"), QStringLiteral("/Applications")},
    });
    // Of the five steps before the gap, the NORMAL_DEL and CHECK_APP ones drop out, the other
    // three move up in their old order, and the package removal follows as step 4. COMMAND_07 does
    // not come back, as it lay behind the missing COMMAND_06.
    script.usePackage(QStringLiteral("ombrel-controlcenter"));
    const QStringList expected = {
        QStringLiteral("NORMAL_COM|/bin/sh||/Applications/Uninstaller.app/Contents/Resources/Stop"),
        QStringLiteral("SCRIPT_COM|/bin/sh|Contents/Resources/RemoveLoginItem|"),
        QStringLiteral("NORMAL_COM|/bin/true||"),
        QStringLiteral("PACKAGE_DEL|/usr/bin/dpkg|ombrel-controlcenter|"),
    };
    QStringList steps;
    // Steps count from 1, and the optional itself ends the loop. An empty option shows up as two
    // bars side by side.
    for (int n = 1; const auto info = script.step(n); ++n)
        steps << info->typeText() + '|' + info->toolText() + '|' + info->optionText() + '|' + info->pathText();
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(script.progressMaximum(), 0); // one removal
    EXPECT_EQ(script.oemFolders(), QStringList{QStringLiteral("/Applications")});
    // A series the script does not have gets no package step.
    script.setLegacy(true);
    EXPECT_FALSE(script.step(1));
}

TEST(UninstallScriptTest, ReceiptPackageNames)
{
    TempRoot root;
    const QString file = root.path() + QStringLiteral("/Package");
    // A missing file gives an empty name, which is still a value. Unusable content gives no value,
    // so a caller can tell the two apart.
    EXPECT_EQ(UninstallScript::readPackageName(file), QString()); // none: not a package install
    struct Case {
        QByteArray content;
        std::optional<QString> name;
    };
    // One newline at the end is dropped, but one inside the text makes the name unusable. The name
    // becomes an argument of dpkg, where a leading "--" would be read as an option.
    const Case cases[] = {
        {"ombrel-controlcenter\n", QStringLiteral("ombrel-controlcenter")},
        {"lib+x.y-2", QStringLiteral("lib+x.y-2")},
        {"", std::nullopt},
        {"--force-all", std::nullopt},
        {"Ombrel", std::nullopt},
        {"a b", std::nullopt},
        {"x;rm -rf /", std::nullopt},
        {"one\ntwo", std::nullopt},
        {QByteArray(300, 'a'), std::nullopt},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters to keep the row of 300 letters from filling the trace.
        SCOPED_TRACE(c.content.left(40).toStdString());
        ASSERT_TRUE(writeTestFile(file, c.content));
        EXPECT_EQ(UninstallScript::readPackageName(file), c.name);
    }
}
