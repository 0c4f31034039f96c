#pragma once

#include "DeviceListController.h"
#include "DeviceListRules.h"
#include "QNRowResizableTableView.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QStyledItemDelegate>

#include <mutex>

class QMenu;

// The rows the devices table shows: a main-thread copy of the list, or one blank row.
class DeviceListModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    static constexpr int kEntryRole = Qt::UserRole + 1;
    using QAbstractTableModel::QAbstractTableModel;

    // Replaces the rows; blankType -1 shows the entries, 0 or 1 the blank information.
    void setEntries(const QList<DeviceListEntry>& entries, int blankType);
    const QList<DeviceListEntry>& entries() const { return m_entries; }
    int blankType() const { return m_blankType; }
    bool blankDisplay() const { return m_blankType >= 0; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<DeviceListEntry> m_entries;
    int m_blankType = 0;
};

// Names of the computers that hold devices, looked up off the main thread: a row shows the cached
// name, or the dotted address until the lookup has answered.
class HostNameCache : public QObject
{
    Q_OBJECT
public:
    static HostNameCache& instance();
    QString nameFor(uint32_t address);

signals:
    void nameResolved();

private:
    std::mutex m_lock;
    QHash<uint32_t, QString> m_names;
    QSet<uint32_t> m_pending;
};

// What a row draws: images and texts, each in the rectangle it is drawn into. Text rectangles are
// as tall as their font's line, so nothing is clipped at any font size or scale.
struct DeviceListCellLayout {
    struct Image {
        QRectF rect;
        QString name;
        qreal opacity = 1.0;
    };
    struct Text {
        QRectF rect;
        QString text;
        QFont font;
        QColor colour;
        int flags = 0; // Qt::AlignmentFlag and Qt::TextFlag beyond left, top, single line
    };
    QList<Image> images;
    QList<Text> texts;
};

// Draws one entry in two lines, or the blank information.
class DeviceListCell : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // What the row of model at row draws in frame.
    static DeviceListCellLayout layout(const DeviceListModel& model, int row, const QRectF& frame);
    static DeviceListCellLayout layoutDevice(const QRectF& frame, const DeviceObject& device);
    static DeviceListCellLayout layoutVolume(const QRectF& frame, const QNVolumeInfo& volume);
    static DeviceListCellLayout layoutBlank(const QRectF& frame, int type);

    // The height of a row: 60 points, or more when the two lines of text need it.
    static qreal rowHeight();

    // The blank information: its text, where the text goes in a row frame, and the row height
    // that shows all of it at a table width.
    static QString blankText(int type);
    static QRectF blankTextRect(const QRectF& frame, int type, bool image);
    static qreal blankRowHeight(int type, qreal width);
};

// The devices table: rows of 60 points, the context menu, Return as a notification.
class DeviceListView : public QNRowResizableTableView
{
    Q_OBJECT
public:
    explicit DeviceListView(QWidget* parent = nullptr);

    DeviceListModel* deviceModel() const { return m_model; }
    void setContextMenuEnabled(bool enabled) { m_contextMenuEnabled = enabled; }
    bool contextMenuEnabled() const { return m_contextMenuEnabled; }
    // Rebuilds the selection from the entries' selected marks, without selection signals.
    void adjustSelectedRow();
    // Rows of the selected set, ascending.
    QList<int> selectedRows() const;
    // The menu a right click at pos would open (after selecting the row under it); none when off.
    QMenu* makeContextMenu(const QPoint& pos);

    static QString getDeviceIconFromDevice(const DeviceObject& device);
    static QString getHostNameByDeviceConnectedIp(const DeviceObject& device);

signals:
    void connectFromMenu();
    void disconnectFromMenu();
    void requestUseFromMenu();
    void refreshFromMenu();
    void devicePropertiesFromMenu();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void updateRowHeight();

    DeviceListModel* m_model;
    bool m_contextMenuEnabled = true;
};
