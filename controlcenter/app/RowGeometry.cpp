/*
 * Finds row positions by adding up heightOfRow() from row 0, so the taller selected row shifts the
 * rows below it.
 */
#include "RowGeometry.h"

qreal RowGeometry::topOfRow(int row) const
{
    qreal top = 0;
    for (int i = 0; i < row; ++i)
        top += heightOfRow(i);
    return top;
}

QRectF RowGeometry::rectOfRow(int row, const QRectF& bounds) const
{
    if (row < 0)
        return QRectF();
    return QRectF(bounds.x(), topOfRow(row), bounds.width(), heightOfRow(row));
}

QRectF RowGeometry::frameOfCell(int column, int row, const QRectF& platformFrame) const
{
    if (column < 0 || row < 0)
        return platformFrame;
    if (row >= m_n)
        return QRectF(0, 0, 0, 0);
    QRectF frame = platformFrame;
    frame.moveTop(topOfRow(row));
    return frame;
}

int RowGeometry::rowAtPoint(qreal y) const
{
    qreal top = 0;
    for (int i = 0; i < m_n; ++i) {
        const qreal h = heightOfRow(i);
        // Both ends count: with rows 20 high, y = 20 gives row 0, the first match.
        if (top <= y && y <= top + h)
            return i;
        top += h;
    }
    return -1;
}

RowGeometry::Range RowGeometry::rowsInRect(qreal y, qreal rectHeight) const
{
    int first = 0;
    qreal bottom = 0;
    for (int i = 0; i < m_n; ++i) {
        bottom += heightOfRow(i);
        if (bottom > y) {
            first = i;
            break;
        }
    }
    bottom = 0;
    for (int j = 0; j < m_n; ++j) {
        bottom += heightOfRow(j);
        // With rows 20 high, y = 20 and height 20 give {1, 1}. A height of 0 there ends at row 0,
        // before first, hence the length 0.
        if (bottom >= y + rectHeight)
            return {first, j >= first ? j - first + 1 : 0};
    }
    return {first, m_n - first};
}
