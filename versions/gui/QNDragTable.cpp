/*
 * Turns mouse presses and moves on a single-selection table into row selection and file drags. The
 * press handler asks the installed callback for the row's source and keeps it with the press
 * position; the move handler uses both to start one drag, and a release clears the source. A
 * non-empty m_dragSource is the only sign that a drag may still begin. setController must have run
 * before a press can arm a drag.
 */
#include "QNDragTable.h"

#include "Strings.h"

#include <QApplication>
#include <QDrag>
#include <QHeaderView>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>

namespace {

std::function<void(const QList<QUrl>&)>& dragObserver()
{
    static std::function<void(const QList<QUrl>&)> observer;
    return observer;
}

} // namespace

QNDragTable::QNDragTable(QWidget* parent) : QTableView(parent)
{
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(false); // the drag is started here, from the first column only
    verticalHeader()->hide();
    setShowGrid(false);
    setAlternatingRowColors(true);
}

void QNDragTable::setController(FileInfoAtRow fileInfo,
                                std::function<void(const QString&)> dropFolderIn)
{
    _controller = std::move(fileInfo);
    m_dropFolderIn = std::move(dropFolderIn);
}

void QNDragTable::initTableView()
{
    if (!model())
        return;
    // The identifier is read under Qt::UserRole and not from the shown title, so running this
    // again does not build on an already localized text; SIZE gives the key COLUMN_SIZE.
    for (int c = 0; c < model()->columnCount(); ++c) {
        const QString id = model()->headerData(c, Qt::Horizontal, Qt::UserRole).toString();
        model()->setHeaderData(c, Qt::Horizontal, Strings::localized(QStringLiteral("COLUMN_") + id));
    }
}

void QNDragTable::dropFolderIn(const QString& folder)
{
    if (m_dropFolderIn)
        m_dropFolderIn(folder);
}

void QNDragTable::setDragObserver(std::function<void(const QList<QUrl>&)> observer)
{
    dragObserver() = std::move(observer);
}

void QNDragTable::mousePressEvent(QMouseEvent* event)
{
    // Cleared first, so that every early return below leaves no drag armed from an earlier press.
    m_dragSource.clear();
    const QPoint pos = event->position().toPoint();
    _currentRow = rowAt(pos.y());
    if (_currentRow < 0) {
        clearSelection();
        return;
    }
    selectRow(_currentRow);
    if (event->button() != Qt::LeftButton || columnAt(pos.x()) != 0 || !_controller)
        return;
    bool isDir = false;
    const QString source = _controller(_currentRow, &isDir);
    if (source.isEmpty() || isDir)
        return;
    m_dragSource = source;
    m_pressPos = pos;
}

void QNDragTable::mouseMoveEvent(QMouseEvent* event)
{
    if (m_dragSource.isEmpty() || !(event->buttons() & Qt::LeftButton))
        return;
    if ((event->position().toPoint() - m_pressPos).manhattanLength() <
        QApplication::startDragDistance())
        return;
    const QList<QUrl> urls{QUrl::fromLocalFile(m_dragSource)};
    // Emptied before the drag runs, so later moves of the same press cannot start a second one.
    m_dragSource.clear();
    if (dragObserver()) {
        dragObserver()(urls);
        return;
    }
    auto* mime = new QMimeData;
    mime->setUrls(urls);
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    // The image: the row's name cell, as the table draws it.
    const QRect cell = visualRect(model()->index(_currentRow, 0));
    if (cell.isValid()) {
        // visualRect gives viewport coordinates, hence the grab from viewport() and not from the
        // table, whose header would shift the cell.
        QPixmap image = viewport()->grab(cell);
        drag->setPixmap(image);
        drag->setHotSpot(QPoint(image.width() / 2, image.height() / 2));
    }
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

void QNDragTable::mouseReleaseEvent(QMouseEvent* event)
{
    m_dragSource.clear();
    QTableView::mouseReleaseEvent(event);
}
