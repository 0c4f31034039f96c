/*
 * Decides what may stand in an entry field, working on plain strings and cursor positions without
 * any widget. One path repairs an edit after the fact: trimEdit checks the text against a type and
 * a length and deletes backward from the cursor until it fits, or restores the previous text. The
 * other judges a proposed text while it is typed and answers with a verdict to accept it, refuse
 * it, replace it or move on to the next field. No state is kept between calls, so the caller
 * supplies the earlier text and cursor.
 */
#include "QNFieldRules.h"

#include <QList>

#include <algorithm>

namespace QNFieldRules {

namespace {

// Empty text passes, so a field can be cleared under the hex, decimal and character-set types.
bool allIn(const QString& text, const QString& allowed)
{
    for (QChar c : text)
        if (!allowed.contains(c))
            return false;
    return true;
}

bool isOctet(const QString& text)
{
    // At most three characters also keeps toInt() far from overflow. Empty text fails here, unlike
    // in the other types.
    if (text.isEmpty() || text.size() > 3)
        return false;
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    // "0" is an octet, "07" and "007" are not.
    if (text.size() > 1 && text.front() == u'0')
        return false;
    return text.toInt() <= 255;
}

} // namespace

bool checkEntryCharType(uint32_t type, const QString& text, const QString& characters)
{
    switch (type) {
    case kASCII:
        for (QChar c : text)
            if (c.unicode() > 127)
                return false;
        return true;
    case kHex:
        return allIn(text, QStringLiteral("1234567890abcdefABCDEF"));
    case kDecimal:
        return allIn(text, QStringLiteral("1234567890"));
    case kOctet:
        return isOctet(text);
    case kCharacterSet:
        // An empty set means no restriction, not that nothing is allowed.
        return characters.isEmpty() || allIn(text, characters);
    default:
        return true;
    }
}

bool deleteBackwardByDecomposing(QString& text, int& cursor)
{
    cursor = std::clamp(cursor, 0, int(text.size()));
    if (cursor == 0)
        return false;
    // A surrogate pair is taken as one character, so no half of it is left behind.
    int start = cursor - 1;
    if (start > 0 && text.at(start).isLowSurrogate() && text.at(start - 1).isHighSurrogate())
        --start;
    const QString character = text.mid(start, cursor - start);
    const QString decomposed = character.normalized(QString::NormalizationForm_D);
    const QList<uint> points = decomposed.toUcs4();
    QString replacement;
    // A composed character loses its last component first: "é" becomes "e" and the cursor stays
    // behind it; a second call removes the "e". A character with a single component is removed
    // whole.
    if (points.size() > 1) {
        // Keep the base with every component but the last, composed again.
        replacement = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), points.size() - 1)
                          .normalized(QString::NormalizationForm_C);
    }
    text.replace(start, cursor - start, replacement);
    cursor = start + int(replacement.size());
    return true;
}

TrimResult trimEdit(const QString& text, int cursor, const FieldLimits& limits, const QString& previousText,
                    int previousCursor)
{
    TrimResult r{text, std::clamp(cursor, 0, int(text.size())), false};
    auto fits = [&] {
        // A limit of 0 means no limit. The length counts UTF-16 units, so a character outside the
        // basic plane counts as two.
        const bool tooLong = limits.maxLength != 0 && uint32_t(r.text.size()) > limits.maxLength;
        return !tooLong && checkEntryCharType(limits.type, r.text, limits.characters);
    };
    // With decimal digits and a limit of 3, "12a4" with the cursor at 3 loses the "a" and fits as
    // "124", cursor at 2. The test for empty text is needed because an empty octet never fits, so
    // the loop would not end there by itself.
    while (!fits() && !r.text.isEmpty()) {
        if (!deleteBackwardByDecomposing(r.text, r.cursor)) {
            // Only characters after the insertion point are left and they are invalid: deleting
            // backward can never end, so the edit is undone instead.
            r.text = previousText;
            r.cursor = std::clamp(previousCursor, 0, int(previousText.size()));
            r.restored = true;
            break;
        }
    }
    return r;
}

bool leadingIntegerAbove255(const QString& text)
{
    int i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    qint64 value = 0;
    for (; i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9'; ++i) {
        value = value * 10 + (text.at(i).unicode() - u'0');
        // Stopping here keeps value below 2560 however long the digits run. A negative number is
        // not above 255, so "-300" gives false.
        if (value > 255)
            return !negative;
    }
    return false;
}

Verdict ipFormatterVerdict(const QString& p)
{
    Verdict v;
    if (p.isEmpty())
        return v;
    // Judges the last character alone, so it expects text that grows at its end, one character at
    // a time.
    const QChar c = p.back();
    const bool digit = c >= u'0' && c <= u'9';
    if (p.size() <= 2) {
        if (c == u'.') {
            v.accept = false;
            // A dot after one digit, as in "5.", moves on to the next field; a lone dot is just
            // refused.
            v.tab = p.size() == 2;
        } else {
            v.accept = digit;
        }
        return v;
    }
    // Must precede the digit test: "256" ends in a digit but is to become "255".
    if (leadingIntegerAbove255(p)) {
        v.accept = false;
        v.replacement = QStringLiteral("255");
        v.hasReplacement = true;
        return v;
    }
    if (digit) {
        // A third digit fills the field, so "192" is kept and the focus moves on.
        v.tab = true;
    } else if (c == u'.') {
        v.accept = false;
        v.tab = true;
    } else {
        v.accept = false;
    }
    return v;
}

Verdict spinFormatterVerdict(const QString& p)
{
    Verdict v;
    if (p.isEmpty())
        return v;
    // Two characters at most: "12" can pass, "123" is refused whatever it ends in.
    if (p.size() > 2) {
        v.accept = false;
        return v;
    }
    v.accept = QStringLiteral("-./0123456789").contains(p.back());
    return v;
}

} // namespace QNFieldRules
