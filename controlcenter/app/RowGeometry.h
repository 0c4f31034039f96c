#pragma once

#include <QRectF>

// Row geometry of a table whose selected row is taller by a fixed amount: row i is H + E high
// when it is the selected row S, H otherwise, stacked from y = 0 with no spacing. Every answer
// walks the rows from the top; lists are short.
class RowGeometry
{
public:
    struct Range {
        int location = 0;
        int length = 0;
        bool operator==(const Range&) const = default;
    };

    RowGeometry(qreal rowHeight, qreal expandHeight, int selectedRow, int rowCount)
        : m_h(rowHeight), m_e(expandHeight), m_s(selectedRow), m_n(rowCount)
    {
    }

    qreal heightOfRow(int row) const { return row == m_s ? m_h + m_e : m_h; }
    qreal topOfRow(int row) const;

    // Full width of bounds, top(r), h(r); no upper bound check. A negative row gives the null rect.
    QRectF rectOfRow(int row, const QRectF& bounds) const;
    // The platform's cell frame with y replaced by top(r); zero past the last row.
    QRectF frameOfCell(int column, int row, const QRectF& platformFrame) const;
    // The first row whose span [top, top + h] holds y, so a border goes to the upper row; -1 if none.
    int rowAtPoint(qreal y) const;
    // The rows a rectangle from y down rectHeight touches.
    Range rowsInRect(qreal y, qreal rectHeight) const;

private:
    qreal m_h;
    qreal m_e;
    int m_s;
    int m_n;
};
