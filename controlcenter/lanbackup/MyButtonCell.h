#pragma once

#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

// The folder picker's row: a check image, the folder's icon and its name. A click inside the
// check image sets the mark to 1 minus the row's status, so a mixed row becomes checked.
class MyButtonCell : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit MyButtonCell(QObject* parent = nullptr);

    // The check image's rectangle within a row's cell.
    static QRect checkRect(const QRect& cell);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    // The row whose check image the mouse went down in.
    QPersistentModelIndex _mouseDown;
};
