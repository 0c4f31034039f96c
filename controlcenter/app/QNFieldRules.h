#pragma once

#include <QString>

#include <cstdint>

// The character classes and the trimming that the input fields apply on every user edit, and the
// verdicts of the formatters. Pure functions, shared by the fields of the control center and of
// the setup wizard.
namespace QNFieldRules {

enum FieldType : uint32_t {
    kAny = 0,
    kASCII = 1,
    kHex = 2,
    kDecimal = 3,
    // One address octet, 0 to 255 in its shortest form; the empty text is invalid.
    kOctet = 4,
    // Only the characters of the field's character set; anything when the set is empty.
    kCharacterSet = 5,
};

// Whether text is valid for the field type.
bool checkEntryCharType(uint32_t type, const QString& text, const QString& characters = {});

struct FieldLimits {
    uint32_t type = kAny;
    uint32_t maxLength = 0; // UTF-16 units; 0 = no limit
    QString characters;
};

struct TrimResult {
    QString text;
    int cursor = 0;
    // Nothing was left to delete before the insertion point while the text was still invalid:
    // the text from before the edit was put back.
    bool restored = false;
};

// Deletes backward from cursor, one character at a time (a composed character loses its last
// component, "é" becoming "e"), until text is valid and within the limit or empty. When nothing
// is left before the cursor and the text is still invalid, returns previousText with
// previousCursor instead.
TrimResult trimEdit(const QString& text, int cursor, const FieldLimits& limits, const QString& previousText,
                    int previousCursor);

// One backward deletion at cursor; false when nothing precedes it.
bool deleteBackwardByDecomposing(QString& text, int& cursor);

// A formatter's answer to a proposed text.
struct Verdict {
    bool accept = true;
    // When set, the text that replaces the proposed one.
    QString replacement;
    bool hasReplacement = false;
    // A Tab key is to be posted, moving the focus on.
    bool tab = false;
};

Verdict ipFormatterVerdict(const QString& proposed);
Verdict spinFormatterVerdict(const QString& proposed);

// The leading integer of text (after white space and an optional sign), saturating: any number
// that does not fit counts as above 255. True when it is greater than 255.
bool leadingIntegerAbove255(const QString& text);

} // namespace QNFieldRules
