/*
 * Runs tables of literal inputs through the field rules and compares the results. The tests follow
 * the life of an edit: whether a text suits its character type, how an unsuitable edit is trimmed
 * or undone, how a backward deletion strips an accent, and what the address and spin formatters
 * answer to a proposed text. The cases share no state, so they can run in any order. The streamed
 * text after an expectation names the failing row.
 */
#include "QNFieldRules.h"

#include <gtest/gtest.h>

using namespace QNFieldRules;

TEST(FieldRules, CharacterClasses)
{
    // The character set defaults to empty, so rows of the other types can leave it out.
    struct Case {
        uint32_t type;
        QString text;
        bool valid;
        QString characters = {};
    };
    // An octet must be written in its plain form: "05", "+1" and "1 " fail although a lenient
    // number parser would read them, and 255 passes where 256 does not. An empty character set
    // puts no limit on the text, and the unknown type 99 accepts what it is given.
    const Case cases[] = {
        {kAny, QStringLiteral("¥ anything"), true},
        {kASCII, QStringLiteral("plain ~"), true},
        {kASCII, QStringLiteral("é"), false},
        {kHex, QStringLiteral("09afAF"), true},
        {kHex, QStringLiteral("0g"), false},
        {kDecimal, QStringLiteral("0123"), true},
        {kDecimal, QStringLiteral("1.2"), false},
        {kOctet, QStringLiteral("0"), true},
        {kOctet, QStringLiteral("255"), true},
        {kOctet, QStringLiteral("256"), false},
        {kOctet, QStringLiteral("05"), false},
        {kOctet, QStringLiteral(""), false},
        {kOctet, QStringLiteral("+1"), false},
        {kOctet, QStringLiteral("1 "), false},
        {kCharacterSet, QStringLiteral("abc"), true, QStringLiteral("abc")},
        {kCharacterSet, QStringLiteral("abd"), false, QStringLiteral("abc")},
        {kCharacterSet, QStringLiteral("anything"), true, QString()},
        {99, QStringLiteral("¥"), true},
        // The empty text is valid for every type but the octet.
        {kHex, QString(), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(checkEntryCharType(c.type, c.text, c.characters), c.valid) << c.type << " " << c.text.toStdString();
}

TEST(FieldRules, TrimmingAnEdit)
{
    // In the limits, the middle number is the greatest length, and 0 means no limit: 64 cuts
    // seventy characters to 64, while the rows with 0 keep their length.
    struct Case {
        FieldLimits limits;
        QString text;
        int cursor;
        QString expected;
        int expectedCursor;
        QString previous = {};
    };
    const QString seventy(70, u'x');
    // Trimming works backward from the cursor until the text is valid. "12a4" with the cursor at 4
    // loses the 4, is still invalid as "12a", then loses the a and ends as "12" with the cursor at
    // 2. An accented letter gives up its accent first, so the ASCII field keeps "cafe"; the yen
    // sign has no such simpler form and goes altogether.
    const Case cases[] = {
        {{kOctet, 0, {}}, QStringLiteral("100"), 3, QStringLiteral("100"), 3},
        {{kOctet, 0, {}}, QStringLiteral("256"), 3, QStringLiteral("25"), 2},
        {{kOctet, 0, {}}, QStringLiteral("05"), 2, QStringLiteral("0"), 1},
        {{kOctet, 0, {}}, QStringLiteral("12."), 3, QStringLiteral("12"), 2},
        // An octet emptied stays empty, though empty is not valid.
        {{kOctet, 0, {}}, QStringLiteral("a"), 1, QString(), 0},
        {{kASCII, 0, {}}, QStringLiteral("caf\u00e9"), 4, QStringLiteral("cafe"), 4},
        {{kASCII, 0, {}}, QStringLiteral("\u00a5"), 1, QString(), 0},
        {{kDecimal, 0, {}}, QStringLiteral("12a4"), 4, QStringLiteral("12"), 2},
        {{kAny, 64, {}}, seventy, 70, QString(64, u'x'), 64},
        {{kCharacterSet, 0, QString()}, QStringLiteral("any!"), 4, QStringLiteral("any!"), 4},
        {{kCharacterSet, 0, QStringLiteral("ab")}, QStringLiteral("abc"), 3, QStringLiteral("ab"), 2},
        // A character outside the basic plane goes whole.
        {{kASCII, 0, {}}, QStringLiteral("a\U0001F600"), 3, QStringLiteral("a"), 1},
        // Deleting backward from the middle keeps what follows the insertion point.
        {{kDecimal, 0, {}}, QStringLiteral("1x2"), 2, QStringLiteral("12"), 1},
    };
    for (const Case& c : cases) {
        // The previous text is empty in these rows, so an octet trimmed to nothing looks the same
        // as one restored. The restored flag tells the two apart.
        const TrimResult r = trimEdit(c.text, c.cursor, c.limits, c.previous, 0);
        EXPECT_EQ(r.text, c.expected) << c.text.toStdString();
        EXPECT_EQ(r.cursor, c.expectedCursor) << c.text.toStdString();
        EXPECT_FALSE(r.restored) << c.text.toStdString();
    }
}

TEST(FieldRules, AnEditThatCannotBeTrimmedIsUndone)
{
    // "100" whose leading 1 is deleted: "00" with the caret at the start, nothing before it.
    const TrimResult r = trimEdit(QStringLiteral("00"), 0, {kOctet, 0, {}}, QStringLiteral("100"), 1);
    // "00" is no octet because of its leading zero, and with the cursor at 0 there is no character
    // before it to remove. The previous text and the previous cursor, 1, come back together.
    EXPECT_TRUE(r.restored);
    EXPECT_EQ(r.text, "100");
    EXPECT_EQ(r.cursor, 1);
}

TEST(FieldRules, BackwardDeletionDecomposes)
{
    // The first call turns the last letter into a plain e: the length stays 3 and so does the
    // cursor. The second call finds nothing to decompose and removes the e.
    QString text = QStringLiteral("\u00e9t\u00e9");
    int cursor = 3;
    ASSERT_TRUE(deleteBackwardByDecomposing(text, cursor));
    EXPECT_EQ(text, QStringLiteral("\u00e9te"));
    EXPECT_EQ(cursor, 3);
    ASSERT_TRUE(deleteBackwardByDecomposing(text, cursor));
    EXPECT_EQ(text, QStringLiteral("\u00e9t"));
    // At the start of the text there is nothing to delete: the call answers false and leaves the
    // text alone.
    cursor = 0;
    EXPECT_FALSE(deleteBackwardByDecomposing(text, cursor));
    EXPECT_EQ(text, QStringLiteral("\u00e9t"));
}

TEST(FieldRules, AddressFormatter)
{
    struct Case {
        QString proposed;
        bool accept;
        bool tab;
        QString replacement = {};
    };
    // A third digit asks for the move to the next field, and so does a dot after one or two
    // digits, though the dot itself is refused. A lone dot does not move on. The twenty-digit row
    // is 2^64 + 1, which would wrap to 1 in 64 bits and pass as a small number.
    const Case cases[] = {
        {QString(), true, false},
        {QStringLiteral("."), false, false},
        {QStringLiteral("3"), true, false},
        {QStringLiteral("3."), false, true},
        {QStringLiteral("a"), false, false},
        {QStringLiteral("12"), true, false},
        {QStringLiteral("123"), true, true},
        {QStringLiteral("12."), false, true},
        {QStringLiteral("12a"), false, false},
        {QStringLiteral("300"), false, false, QStringLiteral("255")},
        {QStringLiteral("255"), true, true},
        // Twenty digits are far above 255, not a wrapped-around small number.
        {QStringLiteral("18446744073709551617"), false, false, QStringLiteral("255")},
        {QStringLiteral("-300"), true, true},
    };
    for (const Case& c : cases) {
        const Verdict v = ipFormatterVerdict(c.proposed);
        // An empty replacement in a row means that none is expected. When there is one, the accept
        // flag is not compared.
        EXPECT_EQ(v.hasReplacement ? v.replacement : QString(), c.replacement) << c.proposed.toStdString();
        if (!v.hasReplacement) {
            EXPECT_EQ(v.accept, c.accept) << c.proposed.toStdString();
        }
        EXPECT_EQ(v.tab, c.tab) << c.proposed.toStdString();
    }
}

TEST(FieldRules, SpinFormatter)
{
    // Two characters are the limit, so "123" is refused. A letter is refused too, while "-" and
    // "/", which come before "0" in ASCII, pass.
    const std::pair<QString, bool> cases[] = {
        {QString(), true},          {QStringLiteral("12"), true}, {QStringLiteral("7"), true},
        {QStringLiteral("123"), false}, {QStringLiteral("1a"), false}, {QStringLiteral("-/"), true},
    };
    for (const auto& [text, accept] : cases) {
        const Verdict v = spinFormatterVerdict(text);
        EXPECT_EQ(v.accept, accept) << text.toStdString();
        // Unlike the address formatter, a full spin field does not ask for the focus to move on.
        EXPECT_FALSE(v.tab);
    }
}
