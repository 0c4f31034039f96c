/*
 * Shows a flat table in which the selected row grows and carries a gradient. Everything about
 * heights comes from geometry(), which is built afresh from the row height, the extra height and
 * the present selection, so no row positions are cached here. The delegate passes those heights to
 * the tree view's layout, and drawRow paints the background before the base class draws the cells
 * over it. A change of selection, current row or height must therefore end in relayout(), or the
 * layout keeps the old heights.
 */
#include "QNRowResizableTableView.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>

#include <cmath>

namespace {

// Sizes rows by the table's geometry and paints cells without the selected state.
class RowDelegate : public QStyledItemDelegate
{
public:
    explicit RowDelegate(QNRowResizableTableView* view) : QStyledItemDelegate(view), m_view(view) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        const qreal h = m_view->geometry().heightOfRow(index.row());
        // The geometry works in fractions but a size hint holds whole pixels, so the height is
        // rounded to the nearest one.
        s.setHeight(static_cast<int>(std::lround(h)));
        return s;
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt(option);
        // Without these flags the style draws neither its own highlight nor a focus frame over the
        // gradient.
        opt.state &= ~QStyle::State_Selected;
        opt.state &= ~QStyle::State_HasFocus;
        // Cells keep the uniform height; the extra height of the selected row stays below them.
        opt.rect.setHeight(static_cast<int>(std::lround(m_view->uniformRowHeight())));
        QStyledItemDelegate::paint(painter, opt, index);
    }

private:
    QNRowResizableTableView* m_view;
};

} // namespace

QNRowResizableTableView::QNRowResizableTableView(QWidget* parent, qreal expandHeight)
    : QTreeView(parent), m_expandHeight(expandHeight)
{
    setRootIsDecorated(false);
    setItemsExpandable(false);
    // With uniform heights the tree view would measure one row and use its height for the rest, so
    // the selected row could not be taller.
    setUniformRowHeights(false);
    setIndentation(0);
    setAllColumnsShowFocus(true);
    setItemDelegate(new RowDelegate(this));
    QPalette p = palette();
    // The style may still fill a selected row with the highlight colour. Making it transparent
    // keeps the gradient visible, and selected text takes the normal text colour of the same
    // group.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Highlight, Qt::transparent);
        p.setColor(group, QPalette::HighlightedText, p.color(group, QPalette::Text));
    }
    setPalette(p);
}

void QNRowResizableTableView::setExpandHeight(qreal height)
{
    m_expandHeight = height;
    relayout();
}

void QNRowResizableTableView::setUniformRowHeight(qreal height)
{
    m_rowHeight = height;
    relayout();
}

int QNRowResizableTableView::selectedRow() const
{
    QItemSelectionModel* sm = selectionModel();
    if (!sm)
        return -1;
    const QModelIndex current = sm->currentIndex();
    // The current row can be valid and yet not selected, for instance after it was toggled off, so
    // both are checked.
    if (current.isValid() && sm->isRowSelected(current.row(), current.parent()))
        return current.row();
    // selectedRows() promises no order, so the largest number is taken. With rows 2 and 5 selected
    // and an unselected current row 3, the answer is 5.
    int last = -1;
    for (const QModelIndex& i : sm->selectedRows())
        last = std::max(last, i.row());
    return last;
}

int QNRowResizableTableView::numberOfRows() const
{
    return model() ? model()->rowCount(rootIndex()) : 0;
}

RowGeometry QNRowResizableTableView::geometry() const
{
    return RowGeometry(m_rowHeight, m_expandHeight, selectedRow(), numberOfRows());
}

QRectF QNRowResizableTableView::rectOfRow(int row) const
{
    return geometry().rectOfRow(row, QRectF(viewport()->rect()));
}

int QNRowResizableTableView::rowAtPoint(const QPointF& point) const
{
    return geometry().rowAtPoint(point.y());
}

RowGeometry::Range QNRowResizableTableView::rowsInRect(const QRectF& rect) const
{
    return geometry().rowsInRect(rect.y(), rect.height());
}

void QNRowResizableTableView::setNeedsDisplayInRect(const QRect& rect)
{
    Q_UNUSED(rect);
    viewport()->update();
}

QColor QNRowResizableTableView::bandColor(int k)
{
    // Band 0 is white and each further band is darker, red falling fastest, which gives a
    // blue-green tint. Band 19 has red at about 0.72 and green and blue at about 0.82.
    return QColor::fromRgbF(1.0f - k * 0.014901961f, 1.0f - k * 0.009411764f, 1.0f - k * 0.009411764f, 0.97f);
}

QColor QNRowResizableTableView::separatorColor()
{
    return QColor::fromRgbF(0.8f, 0.8f, 0.8f, 1.0f);
}

void QNRowResizableTableView::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) const
{
    // The width is the viewport's, so the background is not limited to the width of the columns.
    const QRectF r(option.rect.x(), option.rect.y(), viewport()->width(), option.rect.height());
    const bool selected = selectionModel() && selectionModel()->isRowSelected(index.row(), index.parent());
    // On a dark background the light bands would hide the light text: the selection is drawn in
    // the desktop's highlight colour there, darkening downwards as the bands do.
    const QColor base = palette().color(QPalette::Base);
    const bool dark = base.lightness() < 128;
    auto mix = [](const QColor& a, const QColor& b, qreal t) {
        return QColor::fromRgbF(float(a.redF() * (1 - t) + b.redF() * t), float(a.greenF() * (1 - t) + b.greenF() * t),
                                float(a.blueF() * (1 - t) + b.blueF() * t), 1.0f);
    };
    // Keeps the pen and render hint set here from leaking into the base class's drawing of the
    // cells.
    painter->save();
    if (selected) {
        // The band height stays fractional: a row of 50 pixels has bands of 2.5. Each band's top
        // is computed from k, so rounding errors do not add up down the row.
        const qreal band = r.height() / kBands;
        const QColor highlight = QGuiApplication::palette().color(QPalette::Highlight);
        for (int k = 0; k < kBands; ++k) {
            // On a dark base the share of highlight colour falls from 0.55 in the top band to 0.30
            // in the last.
            const QColor c = dark ? mix(base, highlight, 0.55 - 0.25 * k / (kBands - 1)) : bandColor(k);
            painter->fillRect(QRectF(r.x(), r.y() + k * band, r.width(), band), c);
        }
    } else {
        painter->setRenderHint(QPainter::Antialiasing, false);
        painter->setPen(QPen(dark ? mix(base, palette().color(QPalette::Text), 0.18) : separatorColor(), 1));
        // The last pixel line inside the row: a row at y 17 with height 17 gets its line at 33, so
        // the next row does not paint over it.
        const int y = option.rect.y() + option.rect.height() - 1;
        painter->drawLine(QPointF(r.x(), y), QPointF(r.x() + r.width(), y));
    }
    painter->restore();
    QStyleOptionViewItem opt(option);
    opt.state &= ~QStyle::State_Selected;
    QTreeView::drawRow(painter, opt, index);
}

void QNRowResizableTableView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    QTreeView::selectionChanged(selected, deselected);
    relayout();
}

void QNRowResizableTableView::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    // The current row can move between two selected rows without any change of selection, and
    // selectedRow() then gives another answer, so this needs its own relayout.
    QTreeView::currentChanged(current, previous);
    relayout();
}

void QNRowResizableTableView::relayout()
{
    // Row heights come from the delegate, so a new selected row needs a new layout.
    scheduleDelayedItemsLayout();
    viewport()->update();
}
