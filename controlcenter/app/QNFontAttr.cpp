/*
 * Builds the fonts, colours and attribute sets for list text. Most sets come from make, which
 * joins an 11-point font to a colour computed from the palette at the moment of the call. Nothing
 * is cached, so a set built before a theme change keeps its old colours until the caller asks for
 * a new one.
 */
#include "QNFontAttr.h"

#include <QGuiApplication>
#include <QPalette>

namespace {

// With no colour given, foregroundColor stays unset and the choice is left to the drawing code.
// Underline and link keep their defaults, so callers add them afterwards.
QNTextAttributes make(bool bold, std::optional<QColor> colour, bool truncates = false)
{
    QNTextAttributes a;
    a.font = QNFontAttr::helvetica(bold);
    a.foregroundColor = colour;
    a.truncatesTail = truncates;
    return a;
}

} // namespace

namespace {

// The colours follow the application's palette, so a dark theme gets light text: the design's
// greys are the text colour mixed into the background by the same share.
QPalette palette()
{
    // Without an application object there is no application palette to ask, so a default one is
    // used.
    return qGuiApp ? QGuiApplication::palette() : QPalette();
}

// Linear mix per channel: 0 gives the text colour, 1 the background, and the result is opaque.
// Black on white at 0.299 gives 0 * 0.701 + 1 * 0.299 = 0.299; white on black gives 0.701.
QColor mix(const QColor& text, const QColor& background, qreal towardsBackground)
{
    const qreal t = towardsBackground;
    return QColor::fromRgbF(float(text.redF() * (1 - t) + background.redF() * t),
                            float(text.greenF() * (1 - t) + background.greenF() * t),
                            float(text.blueF() * (1 - t) + background.blueF() * t), 1.0f);
}

// The Active group is named explicitly, so the colours do not change when the window loses focus.
QColor textOf(const QPalette& p) { return p.color(QPalette::Active, QPalette::Text); }
QColor baseOf(const QPalette& p) { return p.color(QPalette::Active, QPalette::Base); }

} // namespace

QColor QNFontAttr::grey299()
{
    const QPalette p = palette();
    return mix(textOf(p), baseOf(p), 0.299);
}

QColor QNFontAttr::systemGrey()
{
    const QPalette p = palette();
    return mix(textOf(p), baseOf(p), 0.5);
}

QColor QNFontAttr::systemBlack()
{
    return textOf(palette());
}

QColor QNFontAttr::systemBlue()
{
    return palette().color(QPalette::Active, QPalette::Link);
}

QColor QNFontAttr::disabledControlText()
{
    QColor c = textOf(palette());
    // Transparency instead of a mix: whatever lies behind the text shows through, such as a
    // selected row.
    c.setAlphaF(0.25f);
    return c;
}

QColor QNFontAttr::isodevOrange()
{
    // Fixed, not taken from the palette: the same in light and dark themes.
    return QColor::fromRgbF(1.0f, 0.32f, 0.0f, 1.0f);
}

Qt::TextElideMode QNFontAttr::lineBreakByTruncatingTailStyle()
{
    return Qt::ElideRight;
}

QFont QNFontAttr::helvetica(bool bold, qreal pointSize)
{
    QFont f(QStringLiteral("Helvetica"));
    f.setPointSizeF(pointSize);
    f.setBold(bold);
    return f;
}

QNTextAttributes QNFontAttr::blankFontAttributes()
{
    // Built without make, which offers no size: this font has 12 points, and no colour is set.
    QNTextAttributes a;
    a.font = helvetica(false, 12.0);
    return a;
}

QNTextAttributes QNFontAttr::boldFontAttributesHighlight()
{
    return make(true, systemBlack());
}

QNTextAttributes QNFontAttr::boldFontAttributes()
{
    return make(true, grey299());
}

QNTextAttributes QNFontAttr::boldFontAttributesDisabled()
{
    return make(true, systemGrey());
}

QNTextAttributes QNFontAttr::normalFontAttributesHighlight()
{
    return make(false, systemBlack());
}

QNTextAttributes QNFontAttr::normalFontAttributes()
{
    return make(false, grey299());
}

QNTextAttributes QNFontAttr::normalFontAttributesDisabled()
{
    return make(false, systemGrey());
}

QNTextAttributes QNFontAttr::isodevFontAttributes()
{
    return make(false, isodevOrange());
}

QNTextAttributes QNFontAttr::enabledJobFontAttribute()
{
    return make(false, systemBlack(), true);
}

QNTextAttributes QNFontAttr::enabledJobFontAttributeWithLink(const QVariant& link, bool bold)
{
    QNTextAttributes a = make(bold, std::nullopt, true);
    a.link = link;
    return a;
}

QNTextAttributes QNFontAttr::enabledJobBlueColorAndUnderlineFontAttribute(bool bold)
{
    QNTextAttributes a = make(bold, systemBlue(), true);
    a.underline = true;
    return a;
}

QNTextAttributes QNFontAttr::enabledJobBlueColorFontAttribute(bool bold)
{
    return make(bold, systemBlue(), true);
}

QNTextAttributes QNFontAttr::disabledJobFontAttribute()
{
    return make(false, disabledControlText(), true);
}
