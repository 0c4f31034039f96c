#pragma once

#include "QNCommon.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <span>

namespace SetupWizard {

// One linked run of a marked-up text: where its text stands in the plain text and its link.
struct LinkRun {
    qsizetype start = 0;
    qsizetype length = 0;
    QString link;
};

// The shared helpers plus the wizard's own: bounded byte conversions of entered texts, paths
// relative to the wizard's bundle, and marked-up texts with links. The window-side helpers
// (bars, links in text views, opening help pages) are QNCommonGui's.
class QNCommon : public ::QNCommon
{
public:
    // Two hexadecimal digits per byte, the first the high half; a character that is no digit
    // counts as 0. Writes length/2 bytes, at most maxlen − 1 and at most buffer's size; no
    // terminator. The number written.
    static int HexBytes(std::span<uint8_t> buffer, const QString& string, int maxlen);
    // The text's ASCII bytes, at most maxlen − 1 (and what buffer holds), then a NUL. A text that
    // is not pure ASCII copies nothing (an empty text is written). The number of text bytes.
    static int ASCIIString(std::span<char> buffer, const QString& string, int maxlen);
    // The main bundle's path, one component removed for each leading "..", then the rest.
    static QString getFullPathFromRelativePath(const QString& relativePath);
    // "<a href='v'>t</a>" and "<a>t</a>" (without regard to case) become t; each run's first
    // occurrence in the plain text (again without regard to case) is linked to v, or to t itself.
    // Empty runs disappear without a link.
    static QString parseStringWithLink(const QString& marked, QList<LinkRun>* runs);
};

} // namespace SetupWizard
