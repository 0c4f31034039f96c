/*
 * Paints two kinds of item-view cells and a hover button by hand, over a background or frame drawn
 * by the widget's style. The cell painters take a filled copy of the view's option, draw the
 * background, then place icon and text with static rectangle helpers that depend on nothing but
 * their arguments. The button-like cell also handles the mouse: editorEvent remembers the pressed
 * row, painting dims that row's state image, and a release on the same row writes the new check
 * state to the model. The tool button keeps its normal icon aside from mouse entry to mouse exit.
 */
#include "QNCells.h"

#include "QNCommonWidgets.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionToolButton>
#include <QStylePainter>

namespace {
constexpr int kIconSide = 16;
constexpr int kIconInset = 4;
// The icon column of 20 points and 6 points of gap.
constexpr int kTextInset = 26;
constexpr int kTitleGap = 4;

// The row's own decoration wins, but a decoration that is missing, of another type or a null icon
// falls back to the cell's icon. The result can still be null, so callers test it before painting.
QIcon decorationOr(const QModelIndex& index, const QIcon& fallback)
{
    const QVariant v = index.data(Qt::DecorationRole);
    if (v.canConvert<QIcon>()) {
        const QIcon icon = v.value<QIcon>();
        if (!icon.isNull())
            return icon;
    }
    return fallback;
}

void drawBackground(QPainter* painter, const QStyleOptionViewItem& option)
{
    // An option may come without a widget; the application's style then stands in for the
    // widget's.
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &option, painter, widget);
}

QColor textColour(const QStyleOptionViewItem& option)
{
    // The Inactive group is not used, so text in a window without focus keeps its active colours.
    const QPalette::ColorGroup group = option.state & QStyle::State_Enabled ? QPalette::Active : QPalette::Disabled;
    return option.palette.color(group, option.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                              : QPalette::Text);
}
} // namespace

// ---------------------------------------------------------------------------------------------

QNIconedCell::QNIconedCell(QObject* parent) : QStyledItemDelegate(parent) {}

// For a row at y 40 that is 24 high, the icon's top is 40 + (24 - 16) / 2 = 44.
QRect QNIconedCell::iconRect(const QRect& cell)
{
    // Centred on the row, as the text beside it is.
    return QRect(cell.x() + kIconInset, cell.y() + (cell.height() - kIconSide) / 2, kIconSide, kIconSide);
}

QRect QNIconedCell::textRect(const QRect& cell)
{
    // The width shrinks by the inset, so the right edge stays the cell's: a cell 100 wide leaves
    // 74 for the text.
    return QRect(cell.x() + kTextInset, cell.y(), cell.width() - kTextInset, cell.height());
}

void QNIconedCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The option is const and carries no row data yet; initStyleOption fills the copy with the
    // row's font, palette and state, which the steps below read.
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    drawBackground(painter, opt);
    const QIcon icon = decorationOr(index, _icon);
    if (!icon.isNull())
        icon.paint(painter, iconRect(opt.rect));
    // The view uses one painter for many cells, so font and pen are put back at the end.
    painter->save();
    painter->setFont(opt.font);
    painter->setPen(textColour(opt));
    const QRect tr = textRect(opt.rect);
    const QString text = opt.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, tr.width());
    painter->drawText(tr, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    painter->restore();
}

// ---------------------------------------------------------------------------------------------

QNIconButtonCell::QNIconButtonCell(QObject* parent) : QStyledItemDelegate(parent) {}

void QNIconButtonCell::setTitle(const QString& title, const QIcon& icon)
{
    m_title = title;
    _icon = icon;
}

void QNIconButtonCell::setIconWithName(const QString& bundleImageName)
{
    _icon = QNCommonWidgets::imageNamed(bundleImageName);
}

QRect QNIconButtonCell::stateImageRect(const QRect& cell)
{
    // The image covers 2 to 18 points from the left; titleRect relies on this.
    return QRect(cell.x() + 2, cell.y() + (cell.height() - kIconSide) / 2, kIconSide, kIconSide);
}

QRect QNIconButtonCell::titleRect(const QRect& cell, bool hasStateImage)
{
    // With a state image the title starts at 16 + 6 = 22, which leaves 4 points after the image.
    // Without one it starts at 2. The right margin is 2 either way.
    const int left = hasStateImage ? kIconSide + 6 : 2;
    return cell.adjusted(left, 0, -2, 0);
}

QRect QNIconButtonCell::iconRect(const QRect& title, const QSize& iconSize)
{
    return QRect(title.x(), title.y() + (title.height() - iconSize.height()) / 2, iconSize.width(), iconSize.height());
}

QRect QNIconButtonCell::textRect(const QRect& title, const QSize& iconSize)
{
    // Without an icon the size is (0, 0), so the text still keeps the 4 points of gap; with one it
    // starts 16 + 4 = 20 points into the title.
    const int shift = iconSize.width() + kTitleGap;
    return QRect(title.x() + shift, title.y(), title.width() - shift, title.height());
}

qreal QNIconButtonCell::stateImageOpacity(const QModelIndex& index) const
{
    // The validity test matters because an unset m_pressed would compare equal to an invalid
    // index.
    return m_pressed.isValid() && m_pressed == index ? kHighlightOpacity : 1.0;
}

void QNIconButtonCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    drawBackground(painter, opt);
    const QVariant state = index.data(Qt::CheckStateRole);
    QIcon stateImage;
    // A row without a check state shows the normal image. A partially checked row matches neither
    // branch below and gets no state image.
    if (state.isValid()) {
        const auto s = state.value<Qt::CheckState>();
        if (s == Qt::Checked)
            stateImage = m_alternateImage;
        else if (s == Qt::Unchecked)
            stateImage = m_image;
    } else {
        stateImage = m_image;
    }
    painter->save();
    if (!stateImage.isNull()) {
        painter->setOpacity(stateImageOpacity(index));
        stateImage.paint(painter, stateImageRect(opt.rect));
        // Back to full opacity before the icon and title, so that a press dims the state image
        // alone.
        painter->setOpacity(1.0);
    }
    // Space is reserved when either image is set, not when this row draws one, so titles line up
    // across checked, unchecked and partially checked rows.
    const QRect title = titleRect(opt.rect, !m_image.isNull() || !m_alternateImage.isNull());
    const QIcon icon = decorationOr(index, _icon);
    const QSize iconSize = icon.isNull() ? QSize(0, 0) : QSize(kIconSide, kIconSide);
    if (!icon.isNull())
        icon.paint(painter, iconRect(title, iconSize));
    QString text = index.data(Qt::DisplayRole).toString();
    // The cell's title stands in for rows whose model gives an empty text.
    if (text.isEmpty())
        text = m_title;
    painter->setFont(opt.font);
    painter->setPen(textColour(opt));
    const QRect tr = textRect(title, iconSize);
    painter->drawText(tr, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      opt.fontMetrics.elidedText(text, Qt::ElideRight, tr.width()));
    painter->restore();
}

QSize QNIconButtonCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    // Leaves at least 2 points above and below the 16-point images, so rows are 20 or higher.
    s.setHeight(std::max(s.height(), kIconSide + 4));
    return s;
}

bool QNIconButtonCell::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                   const QModelIndex& index)
{
    Q_UNUSED(option);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        // Kept as a persistent index, so it follows the row if rows are inserted or moved before
        // the release, and becomes invalid if the row is removed. Returning false leaves the press
        // to the view, for selection.
        m_pressed = index;
        return false;
    case QEvent::MouseButtonRelease: {
        // Compared before the reset on the next line. The reset happens for any release that
        // arrives here, so a press on one row and a release on another toggles nothing and ends
        // the dimming.
        const bool wasPressed = m_pressed.isValid() && m_pressed == index;
        m_pressed = QPersistentModelIndex();
        if (wasPressed && (index.flags() & Qt::ItemIsUserCheckable)) {
            // Anything but Checked counts as off, so a partially checked row becomes checked.
            const bool on = index.data(Qt::CheckStateRole).value<Qt::CheckState>() == Qt::Checked;
            model->setData(index, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------

QNButtonCellWithMEntered::QNButtonCellWithMEntered(QWidget* parent) : QToolButton(parent)
{
    // The border only while the mouse is inside.
    setAutoRaise(true);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
}

QRect QNButtonCellWithMEntered::imageFrame(const QRect& frame) const
{
    // A frame at (10, 6) moves to (9, 5) while the button is down. With an alternate image the
    // swap shows the press, and the image stays in place.
    if (isDown() && m_alternateImage.isNull())
        return frame.translated(-1, -1);
    return frame;
}

void QNButtonCellWithMEntered::enterEvent(QEnterEvent* event)
{
    m_inside = true;
    if (!_mEnterImage.isNull()) {
        // The current icon must be saved before setIcon replaces it; leaveEvent has no other
        // source for it.
        _mNormalImage = icon();
        setIcon(_mEnterImage);
    }
    QToolButton::enterEvent(event);
}

void QNButtonCellWithMEntered::leaveEvent(QEvent* event)
{
    m_inside = false;
    if (!_mNormalImage.isNull()) {
        setIcon(_mNormalImage);
        // Cleared so that a later leave without a swap does not bring back an outdated icon.
        _mNormalImage = QIcon();
    }
    QToolButton::leaveEvent(event);
}

void QNButtonCellWithMEntered::paintEvent(QPaintEvent*)
{
    QStylePainter p(this);
    QStyleOptionToolButton opt;
    initStyleOption(&opt);
    // The image is picked before the option's icon is emptied. The style then draws just the
    // frame, and the image goes on top where imageFrame puts it, without the style's own pressed
    // shift.
    const QIcon image = isDown() && !m_alternateImage.isNull() ? m_alternateImage : opt.icon;
    opt.icon = QIcon();
    opt.text.clear();
    p.drawComplexControl(QStyle::CC_ToolButton, opt);
    const QSize is = iconSize();
    const QRect frame((width() - is.width()) / 2, (height() - is.height()) / 2, is.width(), is.height());
    image.paint(&p, imageFrame(frame), Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
}
