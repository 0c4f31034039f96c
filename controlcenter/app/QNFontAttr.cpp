#include "QNFontAttr.h"

namespace {

QNTextAttributes make(bool bold, std::optional<QColor> colour, bool truncates = false)
{
    QNTextAttributes a;
    a.font = QNFontAttr::helvetica(bold);
    a.foregroundColor = colour;
    a.truncatesTail = truncates;
    return a;
}

} // namespace

QColor QNFontAttr::grey299()
{
    return QColor::fromRgbF(0.299f, 0.299f, 0.299f, 1.0f);
}

QColor QNFontAttr::systemGrey()
{
    return QColor::fromRgbF(0.5f, 0.5f, 0.5f, 1.0f);
}

QColor QNFontAttr::systemBlack()
{
    return QColor::fromRgbF(0.0f, 0.0f, 0.0f, 1.0f);
}

QColor QNFontAttr::systemBlue()
{
    return QColor::fromRgbF(0.0f, 0.0f, 1.0f, 1.0f);
}

QColor QNFontAttr::disabledControlText()
{
    return QColor::fromRgbF(0.0f, 0.0f, 0.0f, 0.25f);
}

QColor QNFontAttr::isodevOrange()
{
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
