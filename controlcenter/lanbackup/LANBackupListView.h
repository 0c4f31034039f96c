#pragma once

#include "QNRowResizableTableView.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>

#include <memory>

class QNVolumeInfo;

// The shares of the list page, a main-thread copy of the last rebuild's order. With no share,
// one empty row carries the blank message.
class LANBackupListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    static constexpr int VolumeRole = Qt::UserRole + 1;
    static constexpr int BlankRole = Qt::UserRole + 2;

    // blankMessage: 0 no appliance found, 1 no share found (used when volumes is empty).
    void setVolumes(const QList<std::shared_ptr<QNVolumeInfo>>& volumes, int blankMessage);
    const QList<std::shared_ptr<QNVolumeInfo>>& volumes() const { return m_volumes; }
    int blankMessage() const { return m_volumes.isEmpty() ? m_blank : -1; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<std::shared_ptr<QNVolumeInfo>> m_volumes;
    int m_blank = 0;
};

// The share list (column "lbvollist", rows 60 high).
class LANBackupListView : public QNRowResizableTableView
{
    Q_OBJECT
public:
    explicit LANBackupListView(QWidget* parent = nullptr);
    void setBlankDisplay(bool blank, int messageType);
    bool blankDisplay() const { return _blankDisplay; }
    int blankMessage() const { return _blankMessage; }

protected:
    // The blank row is the message alone: no gradient, no separator.
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override;

private:
    bool _blankDisplay = false;
    int _blankMessage = -1;
};

// Draws one share: icon (dimmed when not shared), "label  (host/share)" shortened to fit, and
// the space line; or the blank message in the one empty row.
class LANBackupListCell : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    static void drawBlankDisplay(QPainter* painter, int messageType, const QRect& rect);
};
