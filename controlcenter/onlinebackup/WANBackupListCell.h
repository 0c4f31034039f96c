#pragma once

#include "QNFontAttr.h"
#include "QNRowResizableTableView.h"

#include <QRectF>
#include <QStyledItemDelegate>

#include <ctime>

class WANBackupJob;
class WANBackupJobRow;

// Where each part of one job row goes, from the row's frame, the job and whether the row is the
// highlighted one: a pure function, so the layout is tested without pixels.
struct WANRowLayout {
    struct Item {
        bool visible = false;
        bool enabled = false;
        QRectF rect;
    };
    Item checkbox;
    bool checked = false;
    QRectF folderIcon;
    Item pathLink;
    QString pathTitle;
    bool pathIsLink = false;
    QNTextAttributes pathAttributes;
    Item browse;
    Item spinner;
    Item cancel;
    QRectF statusRect;
    QString statusText;
    QNTextAttributes statusAttributes;
    bool errorImage = false;
    QRectF errorImageRect;
    Item upload;
    Item remove;

    // The widths the "upload now" link and the remove button need, as measured from their texts.
    struct Widths {
        qreal upload = 78;
        qreal remove = 78;
    };
};

// Draws one job row of the online backup table and places the job's own widgets on the table's
// viewport, following layoutRow.
class WANBackupListCell : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit WANBackupListCell(QAbstractItemView* view);

    // now: wall-clock seconds; folderIconWidth 0 when there is no folder icon; widths: what the
    // row's link and button need.
    static WANRowLayout layoutRow(const QRectF& frame, const WANBackupJob& job, bool highlighted, time_t now,
                                  qreal folderIconWidth = 16, WANRowLayout::Widths widths = {});
    // What a row's upload link and remove button need.
    static WANRowLayout::Widths measuredWidths(WANBackupJobRow* row);
    // NO while not uploaded yet (1) or uploading (3).
    static bool canBrowseButtonEnabled(uint32_t status);
    // ".../" and the last component of a job's folder.
    static QString shortPath(const QString& path);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Applies a layout to a row's widgets on viewport.
    static void place(WANBackupJobRow* row, const WANRowLayout& layout, QWidget* viewport);
    // Hides every placed widget; the next paint shows those of the rows drawn.
    void hideAll();

private:
    QAbstractItemView* m_view;
};

// The job table: a row-resizable table over the controller's shown jobs.
class WANBackupListView : public QNRowResizableTableView
{
    Q_OBJECT
public:
    explicit WANBackupListView(QWidget* parent = nullptr, qreal expandHeight = 30);
    // The controller's list, referenced, not owned.
    void setJobList(const QList<WANBackupJobRow*>* list) { _jobList = list; }
    const QList<WANBackupJobRow*>* jobList() const { return _jobList; }

private:
    const QList<WANBackupJobRow*>* _jobList = nullptr;
};
