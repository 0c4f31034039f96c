#pragma once

#include <QColor>
#include <QFont>
#include <QVariant>

#include <optional>

// Text attributes of a list cell: a font, an optional foreground colour, tail truncation, an
// underline and a link object.
struct QNTextAttributes {
    QFont font;
    std::optional<QColor> foregroundColor;
    bool truncatesTail = false;
    bool underline = false;
    QVariant link;
};

// The text attributes of every list cell. Each call builds a new value.
class QNFontAttr
{
public:
    // Colours the attributes name, taken from the application's palette: "black" is its text
    // colour, the greys are that colour mixed into the background, "blue" is its link colour.
    static QColor grey299();
    static QColor systemGrey();
    static QColor systemBlack();
    static QColor systemBlue();
    static QColor disabledControlText();
    static QColor isodevOrange();

    // Left aligned, truncated at the tail.
    static Qt::TextElideMode lineBreakByTruncatingTailStyle();

    static QNTextAttributes blankFontAttributes();
    static QNTextAttributes boldFontAttributesHighlight();
    static QNTextAttributes boldFontAttributes();
    static QNTextAttributes boldFontAttributesDisabled();
    static QNTextAttributes normalFontAttributesHighlight();
    static QNTextAttributes normalFontAttributes();
    static QNTextAttributes normalFontAttributesDisabled();
    static QNTextAttributes isodevFontAttributes();
    static QNTextAttributes enabledJobFontAttribute();
    static QNTextAttributes enabledJobFontAttributeWithLink(const QVariant& link, bool bold);
    static QNTextAttributes enabledJobBlueColorAndUnderlineFontAttribute(bool bold);
    static QNTextAttributes enabledJobBlueColorFontAttribute(bool bold);
    static QNTextAttributes disabledJobFontAttribute();

    // "Helvetica" or "Helvetica Bold" at the given size; fontconfig picks the nearest face.
    static QFont helvetica(bool bold, qreal pointSize = 11.0);
};
