/*
 * Sizes a button to its title, cuts the title where needed and paints it without the style's
 * button drawing. setLinkTitle does the measuring and stores the attributes that paintEvent later
 * uses. It reads the icon, maximum width and alignment only when called, so set those first. The
 * live flag decides whether the mouse handlers act or pass the event on.
 */
#include "QNLinkButton.h"

#include "QNTextMeasure.h"

#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace {
constexpr qreal kMargin = 8.0;
constexpr qreal kImageGap = 12.0;
// Room kept for the ellipsis while cutting.
constexpr qreal kEllipsisRoom = 8.0;
// Blank space at each side when painting. The two sides together equal kMargin, so the width
// reserved by setLinkTitle matches the width left for the text.
constexpr int kInset = 4;
} // namespace

QNLinkButton::QNLinkButton(QWidget* parent) : QPushButton(parent)
{
    setFlat(true);
    // Clicking the button leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    m_attributes.font = font();
}

void QNLinkButton::setLinkTitle(const QString& title, bool link)
{
    QNTextAttributes attributes;
    attributes.font = font();
    attributes.truncatesTail = true;
    if (link) {
        attributes.foregroundColor = QNFontAttr::systemBlue();
        attributes.underline = true;
    }
    setLinkTitle(title, attributes, link);
}

void QNLinkButton::setLinkTitle(const QString& title, const QNTextAttributes& attributes, bool link)
{
    m_attributes = attributes;
    // The maximum limits the title alone; icon and margin come on top. A title 200 wide with the
    // default maximum and a 16-wide icon gives 128 + 16 + 12 + 8 = 164.
    qreal w = std::min(QNTextMeasure::width(title, attributes.font), _maxWidth);
    if (!icon().isNull())
        w += iconSize().width() + kImageGap;
    // Rounded up, so that a title of fractional width is not cut for lack of part of a pixel.
    const int newWidth = int(std::ceil(w + kMargin));
    // Read before setFixedWidth changes it. A right-aligned button at x 100, 80 wide, that shrinks
    // to 60 moves to x 120 and still ends at 180.
    const QRect old = geometry();
    int x = old.x();
    if (m_alignment & Qt::AlignRight)
        x = old.x() + old.width() - newWidth;
    setFixedWidth(newWidth);
    move(x, old.y());

    // The image's room is kept blank, so that the ellipsis is not drawn past the edge.
    const qreal blank = icon().isNull() ? 0 : iconSize().width() + kImageGap;
    QString shown = title;
    lineBreakByTruncationTail(shown, newWidth, kMargin, blank, attributes.font);
    setText(shown);
    setEnableCursorRect(link);
    update();
}

bool QNLinkButton::lineBreakByTruncationTail(QString& s, qreal frameWidth, qreal margin, qreal blank, const QFont& font)
{
    qreal d = QNTextMeasure::width(s, font) + margin;
    if (d <= frameWidth - blank)
        return false;
    int k = 3;
    while (d + kEllipsisRoom > frameWidth - blank) {
        // Stops before a chop that would empty the string, even if the rest is still too wide.
        if (k >= s.size())
            break;
        s.chop(k);
        d = QNTextMeasure::width(s, font) + margin;
        k = 1;
    }
    s += QStringLiteral("...");
    return true;
}

void QNLinkButton::setEnableCursorRect(bool enable)
{
    _enableCursorRect = enable;
    if (enable)
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
}

QSize QNLinkButton::sizeHint() const
{
    // The width is the one setLinkTitle fixed; only the height comes from the push button.
    return QSize(width(), QPushButton::sizeHint().height());
}

void QNLinkButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QRect r = rect().adjusted(kInset, 0, -kInset, 0);
    if (!icon().isNull()) {
        const QSize is = iconSize();
        const QRect ir(r.x(), r.y() + (r.height() - is.height()) / 2, is.width(), is.height());
        icon().paint(&p, ir, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
        // QRect::right() is the last column inside the rectangle, hence the + 1. A 16-wide icon at
        // x 4 ends at 19, and the text starts at 32.
        r.setLeft(ir.right() + 1 + int(kImageGap));
    }
    QFont f = m_attributes.font;
    f.setUnderline(m_attributes.underline);
    p.setFont(f);
    QColor colour = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText);
    // A disabled button ignores the attributes' colour and keeps the palette's disabled one.
    if (m_attributes.foregroundColor && isEnabled())
        colour = *m_attributes.foregroundColor;
    if (isDown())
        colour = colour.darker(150);
    p.setPen(colour);
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

void QNLinkButton::mousePressEvent(QMouseEvent* event)
{
    if (!_enableCursorRect) {
        // An ignored mouse event goes on to the parent widget; the base class would have accepted
        // it.
        event->ignore();
        return;
    }
    QPushButton::mousePressEvent(event);
}

void QNLinkButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (!_enableCursorRect) {
        event->ignore();
        return;
    }
    QPushButton::mouseReleaseEvent(event);
}

void QNLinkButton::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (!_enableCursorRect) {
        event->ignore();
        return;
    }
    QPushButton::mouseDoubleClickEvent(event);
}
