#pragma once

#include "RowGeometry.h"

#include <QTreeView>

// A flat table whose selected row is taller by expandHeight and drawn with a gradient; every
// other row has a grey line along its bottom. There is no highlight colour: the gradient is the
// only selection mark.
class QNRowResizableTableView : public QTreeView
{
    Q_OBJECT
public:
    explicit QNRowResizableTableView(QWidget* parent = nullptr, qreal expandHeight = 0);

    static constexpr int kBands = 20;

    void setExpandHeight(qreal height);
    qreal expandHeight() const { return m_expandHeight; }
    // Stored only; the geometry always follows the current selection.
    void setSelectedRow(int row) { m_selectedRow = row; }
    int storedSelectedRow() const { return m_selectedRow; }

    // The uniform row height H.
    void setUniformRowHeight(qreal height);
    qreal uniformRowHeight() const { return m_rowHeight; }

    // The selected row the geometry uses: the current row when it is selected, else the last
    // selected row, else -1.
    int selectedRow() const;
    int numberOfRows() const;
    RowGeometry geometry() const;

    QRectF rectOfRow(int row) const;
    int rowAtPoint(const QPointF& point) const;
    RowGeometry::Range rowsInRect(const QRectF& rect) const;
    // Any change of selection moves the rows below it, so the whole table is redrawn.
    void setNeedsDisplayInRect(const QRect& rect);

    // Colour of gradient band k (0 at the top).
    static QColor bandColor(int k);
    static QColor separatorColor();

protected:
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    void relayout();

    int m_selectedRow = -1;
    qreal m_expandHeight = 0;
    qreal m_rowHeight = 17;
};
