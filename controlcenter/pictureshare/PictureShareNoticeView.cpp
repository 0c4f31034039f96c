/*
 * Paints the message that stands in for an empty job table and, for notice 2, a link that is drawn
 * text rather than a child widget. setNotice and resizeEvent both call layoutLink, which works out
 * where the link goes. Painting, the pointer shape and click detection then share that one
 * rectangle, so the link is live exactly where it is drawn.
 */
#include "PictureShareNoticeView.h"

#include "QNCommonWidgets.h"
#include "PictureShareUi.h"
#include "Strings.h"

#include <QMouseEvent>
#include <QPainter>

using PictureShareUi::picture;

namespace {

constexpr int kTop = 30;

} // namespace

PictureShareNoticeView::PictureShareNoticeView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("PictureShareNotice"));
    // Without tracking, move events arrive only while a button is held, and the hand would not
    // appear on hover.
    setMouseTracking(true);
}

void PictureShareNoticeView::setNotice(int notice)
{
    m_notice = notice;
    layoutLink();
    update();
}

void PictureShareNoticeView::layoutLink()
{
    // Cleared first, so notices without a link leave an empty rectangle, which contains no point
    // and so turns off both the hand and the click.
    m_trackRect = QRect();
    if (m_notice != 2)
        return;
    // The add-a-job link sits centred 4 points under the notice text.
    const QRect textArea(20, kTop, std::max(0, width() - 40), height());
    // The area, flags and text must match those paintEvent uses for notice 2, or the link drifts
    // away from the wrapped text above it.
    const QRect text = fontMetrics().boundingRect(textArea, Qt::AlignHCenter | Qt::TextWordWrap, picture("PICTURE_ADD_SHARE"));
    const QString link = picture("PICTURE_SHARE_LINK");
    const int w = fontMetrics().horizontalAdvance(link);
    // Centred on the view: at width 400, a link 100 wide starts at x 150.
    m_trackRect = QRect(width() / 2 - w / 2, text.bottom() + 4, w, fontMetrics().height());
}

void PictureShareNoticeView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutLink();
}

void PictureShareNoticeView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Base));
    p.setPen(palette().color(QPalette::Text));
    const int cx = width() / 2;
    if (m_notice == 1) {
        const QIcon missing = QNCommonWidgets::imageNamed(QStringLiteral("QM_Missing.icns"));
        missing.paint(&p, QRect(cx - 200, kTop, 48, 48));
        // The text starts 8 points right of the 48-point icon. In a view 600 wide, the icon is at
        // x 100, the text at 156, and its width is 424, which leaves a margin of 20.
        p.drawText(QRect(cx - 144, kTop + 12, std::max(0, width() - (cx - 144) - 20), height()),
                   Qt::AlignLeft | Qt::TextWordWrap, picture("PICTURE_NOTICE_NO_APPLIANCE"));
    } else if (m_notice == 2 || m_notice == 3) {
        const QString text = picture(m_notice == 2 ? "PICTURE_ADD_SHARE" : "PICTURE_NOTICE_NO_SHARE");
        p.drawText(QRect(20, kTop, std::max(0, width() - 40), height()), Qt::AlignHCenter | Qt::TextWordWrap, text);
        if (m_notice == 2) {
            QFont f = font();
            f.setUnderline(true);
            p.setFont(f);
            p.setPen(QColor(0, 70, 200));
            p.drawText(m_trackRect, Qt::AlignCenter, picture("PICTURE_SHARE_LINK"));
        }
    }
}

void PictureShareNoticeView::mouseMoveEvent(QMouseEvent* event)
{
    if (m_trackRect.contains(event->position().toPoint()))
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
    QWidget::mouseMoveEvent(event);
}

void PictureShareNoticeView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_trackRect.contains(event->position().toPoint())) {
        emit linkClicked(QStringLiteral("PSAddJob"));
        return;
    }
    QWidget::mousePressEvent(event);
}
