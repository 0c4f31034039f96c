#include "DeviceListView.h"

#include "NotificationCenter.h"
#include "QNCommon.h"
#include "QNCommonWidgets.h"
#include "QNFontAttr.h"
#include "QNTextMeasure.h"
#include "QNVolumeInfo.h"
#include "Strings.h"

#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QSignalBlocker>
#include <QThreadPool>

#include <algorithm>
#include <cmath>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

constexpr int kRowHeight = 60;

void drawText(QPainter* p, const QRectF& r, const QString& text, const QNTextAttributes& attr, int flags = 0)
{
    p->save();
    p->setFont(attr.font);
    p->setPen(attr.foregroundColor.value_or(QNFontAttr::systemBlack()));
    p->drawText(r, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | flags, text);
    p->restore();
}

void drawIcon(QPainter* p, const QString& name, const QRectF& r, qreal opacity = 1.0)
{
    const QIcon icon = QNCommonWidgets::imageNamed(name);
    if (icon.isNull())
        return;
    p->save();
    p->setOpacity(opacity);
    p->drawPixmap(r.toRect(), icon.pixmap(r.size().toSize()));
    p->restore();
}

} // namespace

// --- model

void DeviceListModel::setEntries(const QList<DeviceListEntry>& entries, int blankType)
{
    beginResetModel();
    m_entries = entries;
    m_blankType = blankType;
    endResetModel();
}

int DeviceListModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    return blankDisplay() ? 1 : int(m_entries.size());
}

int DeviceListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 1; }

QVariant DeviceListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    if (blankDisplay()) {
        if (role == Qt::DisplayRole)
            return DeviceListCell::blankText(m_blankType);
        return {};
    }
    const DeviceListEntry& e = m_entries.at(index.row());
    if (role == Qt::DisplayRole) {
        if (auto d = deviceOf(e))
            return d->displayName();
        return volumeOf(e)->label();
    }
    if (role == Qt::SizeHintRole)
        return QSize(-1, kRowHeight);
    return {};
}

// --- host names

HostNameCache& HostNameCache::instance()
{
    static HostNameCache cache;
    return cache;
}

QString HostNameCache::nameFor(uint32_t address)
{
    {
        std::lock_guard lock(m_lock);
        auto it = m_names.constFind(address);
        if (it != m_names.constEnd())
            return *it;
        if (m_pending.contains(address))
            return QNCommon::stringWithIpAddress(address);
        m_pending.insert(address);
    }
    // The reverse lookup may block for seconds: never on the main thread.
    QThreadPool::globalInstance()->start([this, address] {
        const QString name = QNCommon::getHostNameByIpAddress(address, false);
        {
            std::lock_guard lock(m_lock);
            m_names.insert(address, name.isEmpty() ? QNCommon::stringWithIpAddress(address) : name);
            m_pending.remove(address);
        }
        emit nameResolved();
    });
    return QNCommon::stringWithIpAddress(address);
}

// --- cell

QSize DeviceListCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The table's geometry decides: the selected row may be taller, the blank row fits its text.
    const auto* view = qobject_cast<const QNRowResizableTableView*>(parent());
    const qreal h = view ? view->geometry().heightOfRow(index.row()) : kRowHeight;
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), int(std::ceil(h)));
}

QRectF DeviceListCell::blankTextRect(const QRectF& frame, int type, bool image)
{
    const qreal cx = frame.x() + frame.width() * 0.5;
    const qreal top = frame.y() + 16;
    if (type == 0) {
        const qreal x = image ? cx - 200 + 52 : cx - 200;
        return QRectF(x, image ? top + 12 : top, 400 - (x - (cx - 200)), frame.height());
    }
    const qreal w = frame.width() - 60;
    return QRectF(cx - w / 2, top, w, frame.height());
}

QString DeviceListCell::blankText(int type) { return loc(type == 0 ? "LABEL_SRV_NOTFOUND" : "LABEL_NOTFOUND"); }

qreal DeviceListCell::blankRowHeight(int type, qreal width)
{
    // The row grows until the wrapped text (and the image) fits, with the top margin below too.
    const bool image = type == 0 && !QNCommonWidgets::imageNamed(QStringLiteral("QM_Missing.icns")).isNull();
    const QRectF text = blankTextRect(QRectF(0, 0, width, kRowHeight), type, image);
    const QFontMetricsF fm(QNFontAttr::blankFontAttributes().font);
    const QRectF used = fm.boundingRect(QRectF(text.x(), text.y(), text.width(), 1e6),
                                        Qt::AlignHCenter | Qt::TextWordWrap, blankText(type));
    qreal bottom = text.y() + used.height();
    if (image)
        bottom = std::max(bottom, 16.0 + 48);
    return std::max<qreal>(kRowHeight, std::ceil(bottom + 16));
}

void DeviceListCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto* model = qobject_cast<const DeviceListModel*>(index.model());
    if (!model)
        return;
    const QRectF frame = option.rect;
    painter->save();
    painter->setClipRect(frame);
    if (model->blankDisplay()) {
        drawBlank(painter, frame, model->blankType());
    } else if (index.row() < model->entries().size()) {
        const DeviceListEntry& e = model->entries().at(index.row());
        if (auto d = deviceOf(e))
            drawDevice(painter, frame, *d);
        else if (auto v = volumeOf(e))
            drawVolume(painter, frame, *v);
    }
    painter->restore();
}

void DeviceListCell::drawBlank(QPainter* p, const QRectF& frame, int type) const
{
    const QNTextAttributes attr = QNFontAttr::blankFontAttributes();
    p->save();
    p->setFont(attr.font);
    p->setPen(attr.foregroundColor.value_or(QNFontAttr::systemBlack()));
    const bool image = type == 0 && !QNCommonWidgets::imageNamed(QStringLiteral("QM_Missing.icns")).isNull();
    if (image)
        drawIcon(p, QStringLiteral("QM_Missing.icns"), QRectF(frame.x() + frame.width() * 0.5 - 200, frame.y() + 16, 48, 48));
    p->drawText(blankTextRect(frame, type, image), Qt::AlignHCenter | Qt::TextWordWrap, blankText(type));
    p->restore();
}

void DeviceListCell::drawDevice(QPainter* p, const QRectF& frame, const DeviceObject& device) const
{
    const qreal x = frame.x(), y = frame.y(), w = frame.width(), h = frame.height();
    const QString iconName = DeviceListView::getDeviceIconFromDevice(device);
    const bool hasIcon = !QNCommonWidgets::imageNamed(iconName).isNull();
    drawIcon(p, iconName, QRectF(x + 12, y + (h - 48) / 2, 48, 48));
    const qreal tx = x + 12 + (hasIcon ? 48 : 0) + 8;
    const qreal y1 = y + 16 - 8;
    const qreal tw = w - (tx - x);

    const QNTextAttributes bold = QNFontAttr::boldFontAttributesHighlight();
    const QNTextAttributes normal = QNFontAttr::normalFontAttributesHighlight();
    QString name = device.displayName();
    DeviceListRules::truncateTail(name, tw * 0.6, 0,
                                  [&](const QString& s) { return QNTextMeasure::width(s, bold.font); });
    drawText(p, QRectF(tx, y1, tw, 20), name, bold);
    const qreal nameWidth = QNTextMeasure::width(name, bold.font);
    drawText(p, QRectF(tx + nameWidth, y1, tw - nameWidth, 20),
             QStringLiteral("   ") + Strings::localized(DeviceListRules::deviceTypeKey(device.deviceType())), normal);

    const qreal y2 = y1 + 20;
    const DeviceListRules::StatusLine line = DeviceListRules::deviceStatusLine(device);
    QString text = Strings::localized(line.textKey);
    if (line.textKey == QLatin1String("STATUS_OTHER"))
        text = Strings::format(text, {HostNameCache::instance().nameFor(line.holderAddress)});
    drawIcon(p, line.icon, QRectF(tx, y2 + 2, 12, 12));
    const qreal sx = tx + 12 + 4;
    drawText(p, QRectF(sx, y2, w - (sx - x), 16), text, normal);
}

void DeviceListCell::drawVolume(QPainter* p, const QRectF& frame, const QNVolumeInfo& volume) const
{
    const qreal x = frame.x(), y = frame.y(), w = frame.width(), h = frame.height();
    const bool available = DeviceListRules::volumeAvailable(volume);
    const bool hasIcon = !QNCommonWidgets::imageNamed(QStringLiteral("Storage.ico")).isNull();
    drawIcon(p, QStringLiteral("Storage.ico"), QRectF(x + 12, y + (h - 48) / 2, 48, 48), available ? 1.0 : 0.6);
    const qreal tx = x + 12 + (hasIcon ? 48 : 0) + 8;
    const qreal y1 = y + 8;
    const qreal tw = w - (tx - x);
    const QNTextAttributes bold =
        available ? QNFontAttr::boldFontAttributesHighlight() : QNFontAttr::boldFontAttributesDisabled();
    const QNTextAttributes normal =
        available ? QNFontAttr::normalFontAttributesHighlight() : QNFontAttr::normalFontAttributesDisabled();

    const QString label = volume.label() + QStringLiteral("  ");
    QString rest = QStringLiteral("(%1/%2)  %3").arg(volume.serverHostName(), volume.sharedPath(), loc("TYPE_STORAGE"));
    const qreal labelWidth = QNTextMeasure::width(label, bold.font);
    DeviceListRules::truncateTail(rest, tw - labelWidth, 100,
                                  [&](const QString& s) { return QNTextMeasure::width(s, normal.font); });
    drawText(p, QRectF(tx, y1, tw, 20), label, bold);
    drawText(p, QRectF(tx + labelWidth, y1, tw - labelWidth, 20), rest, normal);

    const qreal y2 = y1 + 20;
    const QString table = QStringLiteral("Lanbackup");
    QString size, status, icon;
    if (available) {
        size = Strings::format(Strings::text(table, QStringLiteral("LANBACKUP_SPACE")),
                               {QNCommon::stringWithUnit(DeviceListRules::volumeFreeSize(volume)),
                                QNCommon::stringWithUnit(volume.volumeSize())});
        status = loc("STATUS_MOUNT");
        icon = QStringLiteral("OK.ico");
    } else {
        size = Strings::format(Strings::text(table, QStringLiteral("LANBACKUP_SPACE_UNMOUNTED")),
                               {QNCommon::stringWithUnit(volume.volumeSize())});
        status = loc("STATUS_UNMOUNT");
        icon = QStringLiteral("Information.ico");
    }
    drawIcon(p, icon, QRectF(tx, y2 + 2, 12, 12));
    drawText(p, QRectF(tx + 16, y2, w - (tx - x) - 8, 16), QStringLiteral("%1 - %2").arg(status, size), normal);
}

// --- view

DeviceListView::DeviceListView(QWidget* parent) : QNRowResizableTableView(parent), m_model(new DeviceListModel(this))
{
    setModel(m_model);
    setItemDelegate(new DeviceListCell(this));
    setUniformRowHeight(kRowHeight);
    setHeaderHidden(true);
    setRootIsDecorated(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] { updateRowHeight(); });
    connect(&HostNameCache::instance(), &HostNameCache::nameResolved, this,
            [this] { viewport()->update(); }, Qt::QueuedConnection);
}

void DeviceListView::updateRowHeight()
{
    const qreal h = m_model->blankDisplay() ? DeviceListCell::blankRowHeight(m_model->blankType(), viewport()->width())
                                            : qreal(kRowHeight);
    if (h != uniformRowHeight())
        setUniformRowHeight(h);
}

void DeviceListView::resizeEvent(QResizeEvent* event)
{
    QNRowResizableTableView::resizeEvent(event);
    updateRowHeight();
}

QString DeviceListView::getDeviceIconFromDevice(const DeviceObject& device)
{
    return DeviceListRules::deviceIconName(device.deviceType());
}

QString DeviceListView::getHostNameByDeviceConnectedIp(const DeviceObject& device)
{
    return QNCommon::getHostNameByIpAddress(device.connectedIp(),
                                            device.connectStatus() == DeviceObject::kStatusConnectedHere);
}

QList<int> DeviceListView::selectedRows() const
{
    QList<int> rows;
    if (!selectionModel() || m_model->blankDisplay())
        return rows;
    for (const QModelIndex& i : selectionModel()->selectedRows())
        rows.append(i.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

void DeviceListView::adjustSelectedRow()
{
    QSignalBlocker block(selectionModel());
    selectionModel()->clearSelection();
    const auto& entries = m_model->entries();
    if (m_model->blankDisplay())
        return;
    for (int i = 0; i < entries.size(); ++i) {
        if (DeviceListRules::isEntrySelected(entries[i])) {
            const QModelIndex index = m_model->index(i, 0);
            selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
        }
    }
}

QMenu* DeviceListView::makeContextMenu(const QPoint& pos)
{
    if (!m_contextMenuEnabled)
        return nullptr;
    const QModelIndex under = indexAt(pos);
    if (under.isValid() && !m_model->blankDisplay())
        selectionModel()->setCurrentIndex(under, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    else
        selectionModel()->clearSelection();
    const QList<int> rows = selectedRows();
    const int selected = rows.isEmpty() ? -1 : selectedRow();
    const DeviceListRules::ActionFlags flags = DeviceListRules::menuFlags(
        m_model->entries(), [&](int i) { return rows.contains(i); }, selected, m_model->blankDisplay());

    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("DeviceListMenu"));
    auto add = [&](const char* key, bool enabled, void (DeviceListView::*signal)()) {
        QAction* a = menu->addAction(loc(key));
        a->setEnabled(enabled);
        connect(a, &QAction::triggered, this, signal);
    };
    add("MENU_CONNECT", flags.connect, &DeviceListView::connectFromMenu);
    add("MENU_DISCONNECT", flags.disconnect, &DeviceListView::disconnectFromMenu);
    menu->addSeparator();
    add("MENU_REQUEST", flags.request, &DeviceListView::requestUseFromMenu);
    menu->addSeparator();
    add("MENU_REFRESH", true, &DeviceListView::refreshFromMenu);
    menu->addSeparator();
    add("MENU_PROPERTY", flags.properties, &DeviceListView::devicePropertiesFromMenu);
    return menu;
}

void DeviceListView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = makeContextMenu(viewport()->mapFrom(this, event->pos()));
    if (!menu)
        return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void DeviceListView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return && event->text() == QLatin1String("\r"))
        NotificationCenter::defaultCenter().post(QStringLiteral("DeviceListEnterKeyDown"),
                                                 QVariant::fromValue(static_cast<QObject*>(this)));
    QNRowResizableTableView::keyPressEvent(event);
}
