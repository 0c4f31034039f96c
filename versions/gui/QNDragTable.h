#pragma once

#include <QPoint>
#include <QTableView>
#include <QUrl>

#include <functional>

// The version table: a press selects its row; a press in the first column of a file's row that
// then moves starts a drag of the stored copy's file URL (copy only), for the file manager to
// copy. A folder's row is not dragged: only the restore engine rebuilds a folder version.
class QNDragTable : public QTableView
{
    Q_OBJECT
public:
    // Answers the drag questions: the source of the row's version and whether it is a folder;
    // an empty source means nothing to drag.
    using FileInfoAtRow = std::function<QString(int row, bool* isDir)>;

    explicit QNDragTable(QWidget* parent = nullptr);

    void setController(FileInfoAtRow fileInfo, std::function<void(const QString&)> dropFolderIn);
    // Every column's header shows "COLUMN_<identifier>" from the strings table.
    void initTableView();

    int currentRow() const { return _currentRow; }
    // A drop of the row on a folder: a restore into it.
    void dropFolderIn(const QString& folder);

    // Tests: called with the drag's URLs instead of running the drag.
    static void setDragObserver(std::function<void(const QList<QUrl>&)> observer);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    FileInfoAtRow _controller;
    std::function<void(const QString&)> m_dropFolderIn;
    int _currentRow = -1;
    QString m_dragSource; // set while a press may still become a drag
    QPoint m_pressPos;
};
