/*
 * Exercises the parsing of strings tables, the lookup of a text through a bundle, and printf-like
 * formatting. Parsing fills a hash or reports the line it stopped at; lookup goes from bundle and
 * table name to the value and gives back the key when there is none. Formatting has to cope with
 * missing, surplus and unknown conversions.
 */
#include "Bundle.h"
#include "Strings.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

TEST(StringsTest, ParsesTablesWithCommentsAndEscapes)
{
    // After the C++ escapes are resolved the table still holds \", \n and \U00e9 as escapes for
    // the parser, while \xe4\xb8\xad are the raw UTF-8 bytes of U+4E2D. The last two entries cover
    // an unquoted key and a key without a value, which stands for itself.
    const QByteArray table =
        "/* A comment\n over lines */\n"
        "\"Connect\" = \"Connect\";\n"
        "// line comment\n"
        "\"Quote\" = \"He said \\\"hi\\\"\\n\";\n"
        "\"Unicode\" = \"caf\\U00e9 \xe4\xb8\xad\";\n"
        "Plain = \"word\";\n"
        "\"Self\";\n";
    QHash<QString, QString> out;
    QString error;
    ASSERT_TRUE(Strings::parse(table, &out, &error)) << error.toStdString();
    EXPECT_EQ(out.value(QStringLiteral("Quote")), QStringLiteral("He said \"hi\"\n"));
    EXPECT_EQ(out.value(QStringLiteral("Unicode")), QStringLiteral("caf\u00e9 \u4e2d"));
    EXPECT_EQ(out.value(QStringLiteral("Plain")), QStringLiteral("word"));
    EXPECT_EQ(out.value(QStringLiteral("Self")), QStringLiteral("Self"));
}

TEST(StringsTest, MalformedTablesNameTheLineAndKeepEarlierEntries)
{
    struct Case {
        QByteArray text;
        const char* where;
    } cases[] = {
        {"\"a\" = \"1\";\n\"b\" = \"2\"\n", "line 3"},
        {"\"a\" = \"1\";\n\n\"b\" \"2\";", "line 3"},
        {"\"a\" = \"1\";\n\"b\" = \"unterminated", "line 2"},
        {"\"a\" = \"1\";\n/* open", "line 2"},
        {"\"a\" = \"1\";\n\"b\" = \"\\U12\";", "line 2"},
    };
    for (const Case& c : cases) {
        QHash<QString, QString> out;
        QString error;
        EXPECT_FALSE(Strings::parse(c.text, &out, &error)) << c.text.constData();
        EXPECT_TRUE(error.startsWith(QLatin1String(c.where))) << error.toStdString();
        EXPECT_EQ(out.value(QStringLiteral("a")), QStringLiteral("1"));
    }
}

TEST(StringsTest, LooksUpTablesInTheBundleAndFallsBackToTheKey)
{
    TempRoot root;
    const QString app = root.path() + "/Test.app";
    ASSERT_TRUE(writeTestFile(app + "/Contents/Resources/Localizable.strings", "\"Hello\" = \"Bonjour\";\n"));
    ASSERT_TRUE(writeTestFile(app + "/Contents/Resources/Broken.strings", "\"Hello\" = "));
    Bundle b(app);
    // Drops tables kept from earlier lookups, so the files just written are the ones read.
    Strings::clearCache();
    EXPECT_EQ(Strings::text(b, QStringLiteral("Localizable"), QStringLiteral("Hello")), QStringLiteral("Bonjour"));
    EXPECT_EQ(Strings::text(b, QStringLiteral("Localizable"), QStringLiteral("Missing")), QStringLiteral("Missing"));
    EXPECT_EQ(Strings::text(b, QStringLiteral("NoTable"), QStringLiteral("Hello")), QStringLiteral("Hello"));
    // The file exists but ends after the equals sign, so there is no value to return.
    EXPECT_EQ(Strings::text(b, QStringLiteral("Broken"), QStringLiteral("Hello")), QStringLiteral("Hello"));
    EXPECT_EQ(Strings::text(b, QStringLiteral("../x"), QStringLiteral("Hello")), QStringLiteral("Hello"));
    EXPECT_EQ(Strings::text(Bundle(), QStringLiteral("Localizable"), QStringLiteral("Hello")), QStringLiteral("Hello"));
}

TEST(StringsTest, FormatSubstitutesSafely)
{
    // A missing argument formats as nothing, so {3} gives "3 of ", and surplus ones are dropped.
    // %2$@ picks its argument by position. An unknown conversion stays as written. A null want
    // means that the result is not compared: the huge width just has to return.
    struct Case {
        const char* fmt;
        QVariantList args;
        const char* want;
    } cases[] = {
        {"Could not unmount volume at: %@", {QStringLiteral("/Volumes/A")}, "Could not unmount volume at: /Volumes/A"},
        {"%d of %d", {3, 7}, "3 of 7"},
        {"%d of %d", {3}, "3 of "},
        {"%@", {}, ""},
        {"%d", {1, 2, 3}, "1"},
        {"100%%", {}, "100%"},
        {"%02d:%02d", {5, 7}, "05:07"},
        {"%-4d|", {7}, "7   |"},
        {"%5.1f", {2.26}, "  2.3"},
        {"%x %X", {255, 255}, "ff FF"},
        {"%ld %lu %lld", {-1, 2, 3}, "-1 2 3"},
        {"%2$@ %1$@", {QStringLiteral("a"), QStringLiteral("b")}, "b a"},
        {"trailing %", {}, "trailing %"},
        {"%q odd", {}, "%q odd"},
        {"%999999999d", {1}, nullptr},
    };
    for (const Case& c : cases) {
        const QString got = Strings::format(QString::fromLatin1(c.fmt), c.args);
        if (c.want) {
            EXPECT_EQ(got, QString::fromLatin1(c.want)) << c.fmt;
        }
    }
}
