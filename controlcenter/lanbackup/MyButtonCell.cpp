/*
 * Draws a folder row by hand and turns clicks and key presses on it into check changes in the
 * model. paint lets the style draw just the row's background, then places the check image, the
 * folder icon and the elided name from left to right. checkRect gives paint and editorEvent the
 * same box, so the area that reacts is the one drawn. A click spans two events: the press stores
 * the row in _mouseDown, and the release toggles when it lands in that row's box.
 */
#include "MyButtonCell.h"

#include "FileSystemModel.h"
#include "QNCommonWidgets.h"

#include <QApplication>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

namespace {

constexpr int kRowHeight = 20;

QIcon checkImage(int state)
{
    // Loaded at the first call, not at program start, since pixmaps need a running application.
    // The order has to match the index computed below: 0 unchecked, 1 checked, 2 mixed.
    static const QIcon images[3] = {QNCommonWidgets::imageNamed(QStringLiteral("uncheckedCell")),
                                    QNCommonWidgets::imageNamed(QStringLiteral("checkedCell")),
                                    QNCommonWidgets::imageNamed(QStringLiteral("mixedCell"))};
    return images[state == Qt::Checked ? 1 : state == Qt::PartiallyChecked ? 2 : 0];
}

QIcon folderIcon(const QString& path)
{
    static QFileIconProvider provider;
    const QIcon icon = provider.icon(QFileInfo(path));
    return icon.isNull() ? QApplication::style()->standardIcon(QStyle::SP_DirIcon) : icon;
}

} // namespace

MyButtonCell::MyButtonCell(QObject* parent) : QStyledItemDelegate(parent)
{
}

QRect MyButtonCell::checkRect(const QRect& cell)
{
    // For a 20 pixel row the box is 19 by 19; (20 - 19) / 2 is 0 in integers, so it starts at the
    // row's top edge.
    const int size = cell.height() - 1;
    return QRect(cell.x(), cell.y() + (cell.height() - size) / 2, size, size);
}

QSize MyButtonCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QString name = index.data(Qt::DisplayRole).toString();
    // Has to agree with the offsets in paint: box 19, gap 3, icon 19 and gap 4 put the name at 45,
    // and 2 * 20 + 6 = 46 leaves one pixel over.
    return QSize(2 * kRowHeight + 6 + option.fontMetrics.horizontalAdvance(name), kRowHeight);
}

void MyButtonCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    // The selection background, without the default check box, icon or text.
    const QString name = opt.text;
    opt.features &= ~(QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay |
                      QStyleOptionViewItem::HasDecoration);
    opt.text.clear();
    opt.icon = QIcon();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);

    const QRect box = checkRect(option.rect);
    const int state = index.data(Qt::CheckStateRole).toInt();
    const QIcon image = checkImage(state);
    if (!image.isNull()) {
        image.paint(painter, box);
    } else {
        // Without an image the style's own check box stands in, and it alone shows the pressed
        // look.
        QStyleOptionButton check;
        check.rect = box.adjusted(2, 2, -2, -2);
        check.state = QStyle::State_Enabled |
                      (state == Qt::Checked            ? QStyle::State_On
                       : state == Qt::PartiallyChecked ? QStyle::State_NoChange
                                                       : QStyle::State_Off);
        if (_mouseDown.isValid() && _mouseDown == index)
            check.state |= QStyle::State_Sunken;
        style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &check, painter, opt.widget);
    }

    const QString path = index.data(FileSystemModel::FilePathRole).toString();
    // A row without a path ends here with its check mark alone.
    if (path.isEmpty())
        return;
    const int size = option.rect.height() - 1;
    QRect rest = option.rect.adjusted(box.width() + 3, 0, 0, 0);
    folderIcon(path).paint(painter, QRect(rest.x(), box.y(), size, size));
    rest.setLeft(rest.x() + size + 4);
    // The view paints many rows with one painter, so the pen must be put back for the next row.
    painter->save();
    painter->setPen(opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                         : QPalette::Text));
    painter->drawText(rest, Qt::AlignVCenter | Qt::AlignLeft,
                      opt.fontMetrics.elidedText(name, Qt::ElideMiddle, rest.width()));
    painter->restore();
}

bool MyButtonCell::editorEvent(QEvent* event, QAbstractItemModel* model,
                               const QStyleOptionViewItem& option, const QModelIndex& index)
{
    auto* tree = qobject_cast<FileSystemModel*>(model);
    if (!tree)
        return false;
    const auto toggle = [&] {
        tree->setItemStatus(index, 1 - tree->itemForIndex(index)->status());
    };
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    // Qt sends the second press of a fast pair as a double click; taking it as a press lets both
    // clicks toggle.
    case QEvent::MouseButtonDblClick: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton || !checkRect(option.rect).contains(mouse->position().toPoint()))
            return false;
        _mouseDown = index;
        return true;
    }
    case QEvent::MouseButtonRelease: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // Must be worked out before _mouseDown is cleared. A row removed since the press leaves
        // the persistent index invalid, so nothing is toggled.
        const bool inside = _mouseDown.isValid() && _mouseDown == index &&
                            checkRect(option.rect).contains(mouse->position().toPoint());
        const bool tracked = _mouseDown.isValid();
        _mouseDown = QPersistentModelIndex();
        if (inside)
            toggle();
        // A release that follows a press in a box is consumed even when the mouse has left that
        // box.
        return tracked;
    }
    case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Space && key != Qt::Key_Select)
            return false;
        toggle();
        return true;
    }
    default:
        return false;
    }
}
