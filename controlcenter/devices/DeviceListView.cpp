/*
 * Draws the device list as rows of two text lines with icons, or as a single row with a message
 * when there are no entries to show. The model holds the entries and the blank type; the cell
 * turns them into a layout of rectangles, texts and images, and paint only draws that layout. The
 * view sets the row height after each model reset and resize, and turns menu choices into signals.
 * Names of remote hosts come from a cache filled on pool threads, which triggers a repaint once a
 * name is known.
 */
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

// The least height of a row; larger fonts push rowHeight above it.
constexpr int kRowHeight = 60;
// Room above and below the two lines of a row, and between them.
constexpr qreal kRowMargin = 4;
constexpr qreal kLineGap = 2;

qreal lineHeight(const QFont& font)
{
    // Rounded up so that a fractional font height doesn't cut off the bottom of a line.
    return std::ceil(QFontMetricsF(font).height());
}

QColor colourOf(const QNTextAttributes& attr)
{
    return attr.foregroundColor.value_or(QNFontAttr::systemBlack());
}

// The two lines of a row, centred in the frame: their tops and heights.
struct Lines {
    qreal y1, h1, y2, h2;
};

// The first line holds both bold and normal text, so it takes the taller of the two. With a frame
// 60 high and lines of 18 and 16, the top is (60 - 18 - 2 - 16) / 2 = 12 and the second line
// starts at 32. When the text doesn't fit, the top stays at the margin and the lines run
// downwards.
Lines rowLines(const QRectF& frame, const QFont& bold, const QFont& normal)
{
    const qreal h1 = std::max(lineHeight(bold), lineHeight(normal));
    const qreal h2 = lineHeight(normal);
    const qreal top = frame.y() + std::max(kRowMargin, std::floor((frame.height() - h1 - kLineGap - h2) / 2));
    return {top, h1, top + h1 + kLineGap, h2};
}

bool hasImage(const QString& name)
{
    // The layouts ask this before they reserve room, so an image that can't be loaded leaves no
    // gap.
    return !QNCommonWidgets::imageNamed(name).isNull();
}

} // namespace

// --- model

void DeviceListModel::setEntries(const QList<DeviceListEntry>& entries, int blankType)
{
    // The reset drops the view's selection, so callers follow it with adjustSelectedRow. Both
    // members are set before endResetModel because the modelReset handler measures the row from
    // them.
    beginResetModel();
    m_entries = entries;
    m_blankType = blankType;
    endResetModel();
}

int DeviceListModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    // The blank row is counted but has no entry behind it, so code that indexes the entries must
    // check blankDisplay first, as data does.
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
            return DeviceListRules::shownName(d->displayName());
        return volumeOf(e)->label();
    }
    // The base delegate's sizeHint returns this value as it stands, so an entry row reports a
    // width of -1; the blank row has no such value and is measured from its text.
    if (role == Qt::SizeHintRole)
        return QSize(-1, int(DeviceListCell::rowHeight()));
    return {};
}

// --- host names

HostNameCache& HostNameCache::instance()
{
    // Never destroyed: a lookup may still be running on the pool when the process exits.
    static HostNameCache* cache = new HostNameCache;
    return *cache;
}

// Answers at once and never waits for the lookup: the name if it is known, otherwise the address
// as text. A row painted three times during one lookup starts a single pool job, because the
// address stays in m_pending until the result is stored.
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
        // Runs outside the lock, so a slow lookup doesn't hold up a paint that asks for another
        // name.
        const QString name = QNCommon::getHostNameByIpAddress(address, false);
        {
            std::lock_guard lock(m_lock);
            // A failed lookup is stored too, as the address text, so later paints don't try it
            // again. Storing the name and clearing the pending mark under one lock leaves no
            // moment when the address is in neither set, which would start a second lookup.
            m_names.insert(address, name.isEmpty() ? QNCommon::stringWithIpAddress(address) : name);
            m_pending.remove(address);
        }
        // Emitted on the pool thread, after the lock is released, so a directly connected receiver
        // can call nameFor.
        emit nameResolved();
    });
    return QNCommon::stringWithIpAddress(address);
}

// --- cell

QSize DeviceListCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The table's geometry decides: the selected row may be taller, the blank row fits its text.
    const auto* view = qobject_cast<const QNRowResizableTableView*>(parent());
    // With a parent of another class the plain row height is used.
    const qreal h = view ? view->geometry().heightOfRow(index.row()) : rowHeight();
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), int(std::ceil(h)));
}

qreal DeviceListCell::rowHeight()
{
    // Bold and normal lines of 18 and 16 need 18 + 2 + 16 + 8 = 44, so the row stays at 60; lines
    // of 30 and 28 need 68, and the row grows to that.
    const qreal text = std::max(lineHeight(QNFontAttr::boldFontAttributesHighlight().font),
                                lineHeight(QNFontAttr::normalFontAttributesHighlight().font))
        + kLineGap + lineHeight(QNFontAttr::normalFontAttributesHighlight().font);
    return std::max<qreal>(kRowHeight, std::ceil(text + 2 * kRowMargin));
}

QRectF DeviceListCell::blankTextRect(const QRectF& frame, int type, bool image)
{
    const qreal cx = frame.x() + frame.width() * 0.5;
    const qreal top = frame.y() + 16;
    // Type 0 uses a block 400 wide, centred in the frame. In a frame 600 wide at 0 the text spans
    // 100 to 500; with the image it starts at 152, after 48 for the image and a gap of 4, and
    // still ends at 500. The heights subtract the top offset, so the rectangle ends at the frame's
    // bottom.
    if (type == 0) {
        const qreal x = image ? cx - 200 + 52 : cx - 200;
        return QRectF(x, image ? top + 12 : top, 400 - (x - (cx - 200)), frame.height() - (image ? 28 : 16));
    }
    // Other types leave 30 free on each side.
    const qreal w = frame.width() - 60;
    return QRectF(cx - w / 2, top, w, frame.height() - 16);
}

QString DeviceListCell::blankText(int type) { return loc(type == 0 ? "LABEL_SRV_NOTFOUND" : "LABEL_NOTFOUND"); }

qreal DeviceListCell::blankRowHeight(int type, qreal width)
{
    // The row grows until the wrapped text (and the image) fits, with the top margin below too.
    const bool image = type == 0 && hasImage(QStringLiteral("QM_Missing.icns"));
    // Only the position and width of this rectangle are used; the height passed in doesn't affect
    // the result.
    const QRectF text = blankTextRect(QRectF(0, 0, width, kRowHeight), type, image);
    const QFontMetricsF fm(QNFontAttr::blankFontAttributes().font);
    // Must use the same font, width and wrap flags as layoutBlank, or the row won't fit the text
    // that is drawn.
    const QRectF used = fm.boundingRect(QRectF(text.x(), text.y(), text.width(), 1e6),
                                        Qt::AlignHCenter | Qt::TextWordWrap, blankText(type));
    qreal bottom = text.y() + used.height();
    // The image ends at 64. One line of 14 beside it ends at 28 + 14 = 42, so the image decides
    // and the row becomes 64 + 16 = 80.
    if (image)
        bottom = std::max(bottom, 16.0 + 48);
    return std::max<qreal>(kRowHeight, std::ceil(bottom + 16));
}

DeviceListCellLayout DeviceListCell::layout(const DeviceListModel& model, int row, const QRectF& frame)
{
    // Checked before the row number, because the blank row 0 has no entry. A row out of range, or
    // an entry that is neither device nor volume, gives an empty layout and paints nothing.
    if (model.blankDisplay())
        return layoutBlank(frame, model.blankType());
    if (row < 0 || row >= model.entries().size())
        return {};
    const DeviceListEntry& e = model.entries().at(row);
    if (auto d = deviceOf(e))
        return layoutDevice(frame, *d);
    if (auto v = volumeOf(e))
        return layoutVolume(frame, *v);
    return {};
}

DeviceListCellLayout DeviceListCell::layoutBlank(const QRectF& frame, int type)
{
    DeviceListCellLayout out;
    const QNTextAttributes attr = QNFontAttr::blankFontAttributes();
    // The same test as in blankRowHeight; the two must agree, or the text would sit in a row
    // measured for another arrangement.
    const bool image = type == 0 && hasImage(QStringLiteral("QM_Missing.icns"));
    if (image)
        out.images.append({QRectF(frame.x() + frame.width() * 0.5 - 200, frame.y() + 16, 48, 48),
                           QStringLiteral("QM_Missing.icns")});
    out.texts.append({blankTextRect(frame, type, image), blankText(type), attr.font, colourOf(attr),
                      Qt::AlignHCenter | Qt::TextWordWrap});
    return out;
}

DeviceListCellLayout DeviceListCell::layoutDevice(const QRectF& frame, const DeviceObject& device)
{
    DeviceListCellLayout out;
    const qreal x = frame.x(), y = frame.y(), w = frame.width(), h = frame.height();
    const QString iconName = DeviceListView::getDeviceIconFromDevice(device);
    const bool icon = hasImage(iconName);
    if (icon)
        out.images.append({QRectF(x + 12, y + std::floor((h - 48) / 2), 48, 48), iconName});
    // Text starts 68 from the left edge with an icon (12 + 48 + 8) and 20 without; tw is what
    // remains up to the right edge.
    const qreal tx = x + 12 + (icon ? 48 : 0) + 8;
    const qreal tw = w - (tx - x);

    const QNTextAttributes bold = QNFontAttr::boldFontAttributesHighlight();
    const QNTextAttributes normal = QNFontAttr::normalFontAttributesHighlight();
    const Lines lines = rowLines(frame, bold.font, normal.font);
    // The name may take at most 60% of the text width, so that the type and the appliance keep
    // some room. In a row 500 wide with an icon that is 432 * 0.6 = 259.2.
    QString name = DeviceListRules::shownName(device.displayName());
    DeviceListRules::truncateTail(name, tw * 0.6, 0,
                                  [&](const QString& s) { return QNTextMeasure::width(s, bold.font); });
    // Measured after the cut, since the rest of the line starts where the shortened name ends.
    const qreal nameWidth = std::ceil(QNTextMeasure::width(name, bold.font));
    out.texts.append({QRectF(tx, lines.y1, nameWidth + 1, lines.h1), name, bold.font, colourOf(bold)});
    // The type, and the appliance (the "Hub" column) the way a share row names its own.
    QString rest = QStringLiteral("   ") + Strings::localized(DeviceListRules::deviceTypeKey(device.deviceType()));
    const QString hub = device.serverHostName().isEmpty() ? QNCommon::stringWithIpAddress(device.serverIpAddress())
                                                          : device.serverHostName();
    // A server address of 0 suppresses the appliance even if a host name is set.
    if (!hub.isEmpty() && device.serverIpAddress() != 0)
        rest += QStringLiteral("  (%1)").arg(hub);
    DeviceListRules::truncateTail(rest, tw - nameWidth, 0,
                                  [&](const QString& s) { return QNTextMeasure::width(s, normal.font); });
    out.texts.append({QRectF(tx + nameWidth, lines.y1, tw - nameWidth, lines.h1), rest, normal.font, colourOf(normal)});

    const DeviceListRules::StatusLine line = DeviceListRules::deviceStatusLine(device);
    QString text = Strings::localized(line.textKey);
    // Only this text takes the holder's name. The first paint may show the bare address; the
    // repaint after nameResolved runs this layout again and picks up the name.
    if (line.textKey == QLatin1String("STATUS_OTHER"))
        text = Strings::format(text, {HostNameCache::instance().nameFor(line.holderAddress)});
    const bool statusIcon = hasImage(line.icon);
    if (statusIcon)
        out.images.append({QRectF(tx, lines.y2 + std::floor((lines.h2 - 12) / 2), 12, 12), line.icon});
    // The text follows the 12 wide icon after a gap of 4, or starts at the icon's place if there
    // is none.
    const qreal sx = statusIcon ? tx + 12 + 4 : tx;
    out.texts.append({QRectF(sx, lines.y2, w - (sx - x), lines.h2), text, normal.font, colourOf(normal)});
    return out;
}

DeviceListCellLayout DeviceListCell::layoutVolume(const QRectF& frame, const QNVolumeInfo& volume)
{
    DeviceListCellLayout out;
    const qreal x = frame.x(), y = frame.y(), w = frame.width(), h = frame.height();
    const bool available = DeviceListRules::volumeAvailable(volume);
    const bool icon = hasImage(QStringLiteral("Storage.ico"));
    // An unavailable volume is shown dimmed: the icon at 0.6 opacity and both fonts in their
    // disabled variants.
    if (icon)
        out.images.append({QRectF(x + 12, y + std::floor((h - 48) / 2), 48, 48), QStringLiteral("Storage.ico"),
                           available ? 1.0 : 0.6});
    const qreal tx = x + 12 + (icon ? 48 : 0) + 8;
    const qreal tw = w - (tx - x);
    const QNTextAttributes bold =
        available ? QNFontAttr::boldFontAttributesHighlight() : QNFontAttr::boldFontAttributesDisabled();
    const QNTextAttributes normal =
        available ? QNFontAttr::normalFontAttributesHighlight() : QNFontAttr::normalFontAttributesDisabled();
    const Lines lines = rowLines(frame, bold.font, normal.font);

    const QString label = volume.label() + QStringLiteral("  ");
    QString rest = QStringLiteral("(%1/%2)  %3").arg(volume.serverHostName(), volume.sharedPath(), loc("TYPE_STORAGE"));
    // The label is never shortened here; only the server, path and type after it are cut to the
    // width that is left.
    const qreal labelWidth = std::ceil(QNTextMeasure::width(label, bold.font));
    DeviceListRules::truncateTail(rest, tw - labelWidth, 100,
                                  [&](const QString& s) { return QNTextMeasure::width(s, normal.font); });
    out.texts.append({QRectF(tx, lines.y1, labelWidth + 1, lines.h1), label, bold.font, colourOf(bold)});
    out.texts.append({QRectF(tx + labelWidth, lines.y1, tw - labelWidth, lines.h1), rest, normal.font, colourOf(normal)});

    const QString table = QStringLiteral("Lanbackup");
    QString size, status, statusIcon;
    // An available volume shows free and total space, in that order; an unavailable one shows only
    // the total, with a format string that takes one value.
    if (available) {
        size = Strings::format(Strings::text(table, QStringLiteral("LANBACKUP_SPACE")),
                               {QNCommon::stringWithUnit(DeviceListRules::volumeFreeSize(volume)),
                                QNCommon::stringWithUnit(volume.volumeSize())});
        status = loc("STATUS_MOUNT");
        statusIcon = QStringLiteral("OK.ico");
    } else {
        size = Strings::format(Strings::text(table, QStringLiteral("LANBACKUP_SPACE_UNMOUNTED")),
                               {QNCommon::stringWithUnit(volume.volumeSize())});
        status = loc("STATUS_UNMOUNT");
        statusIcon = QStringLiteral("Information.ico");
    }
    const bool hasStatusIcon = hasImage(statusIcon);
    if (hasStatusIcon)
        out.images.append({QRectF(tx, lines.y2 + std::floor((lines.h2 - 12) / 2), 12, 12), statusIcon});
    const qreal sx = hasStatusIcon ? tx + 16 : tx;
    out.texts.append({QRectF(sx, lines.y2, w - (sx - x) - (hasStatusIcon ? 8 : 0), lines.h2),
                      QStringLiteral("%1 - %2").arg(status, size), normal.font, colourOf(normal)});
    return out;
}

void DeviceListCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The layout needs the entries themselves, so an index from another model class, such as a
    // proxy, draws nothing.
    const auto* model = qobject_cast<const DeviceListModel*>(index.model());
    if (!model)
        return;
    const DeviceListCellLayout cell = layout(*model, index.row(), QRectF(option.rect));
    painter->save();
    // Long or tall text can reach beyond the row; the clip keeps it off the neighbouring rows.
    painter->setClipRect(option.rect);
    for (const DeviceListCellLayout::Image& image : cell.images) {
        painter->setOpacity(image.opacity);
        const QRect r(qRound(image.rect.x()), qRound(image.rect.y()), qRound(image.rect.width()),
                      qRound(image.rect.height()));
        QNCommonWidgets::imageNamed(image.name).paint(painter, r);
    }
    // Without this, the opacity of the last image would carry over to the texts.
    painter->setOpacity(1.0);
    for (const DeviceListCellLayout::Text& text : cell.texts) {
        painter->setFont(text.font);
        painter->setPen(text.colour);
        // Entry texts carry no flags and are drawn on one line from the left; the blank text
        // brings its own centring and wrapping. AlignTop fits both, as the layout has already
        // placed the rectangles vertically.
        const int flags = text.flags ? text.flags : Qt::AlignLeft | Qt::TextSingleLine;
        painter->drawText(text.rect, Qt::AlignTop | flags, text.text);
    }
    painter->restore();
}

// --- view

DeviceListView::DeviceListView(QWidget* parent) : QNRowResizableTableView(parent), m_model(new DeviceListModel(this))
{
    // Setting the model also creates the selection model, which the rest of this class and
    // DeviceListTab's constructor rely on.
    setModel(m_model);
    setItemDelegate(new DeviceListCell(this));
    setUniformRowHeight(DeviceListCell::rowHeight());
    setHeaderHidden(true);
    setRootIsDecorated(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] { updateRowHeight(); });
    // The signal comes from a pool thread; the queued connection moves the repaint to the view's
    // own thread.
    connect(&HostNameCache::instance(), &HostNameCache::nameResolved, this,
            [this] { viewport()->update(); }, Qt::QueuedConnection);
}

void DeviceListView::updateRowHeight()
{
    // The message wraps, so its height depends on the viewport's width, which is why a resize runs
    // this too. Entry rows don't depend on the width, and the check below then skips the setter.
    const qreal h = m_model->blankDisplay() ? DeviceListCell::blankRowHeight(m_model->blankType(), viewport()->width())
                                            : DeviceListCell::rowHeight();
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
    // Goes straight to the lookup and not through HostNameCache, so the caller has to allow for a
    // call that may block.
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
    // The selection model promises no order, and callers match these rows against the list from
    // top to bottom.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void DeviceListView::adjustSelectedRow()
{
    // Restoring the selection isn't a change by the user, so nobody is told; a caller that keeps
    // its own copy of the selection has to update it afterwards.
    QSignalBlocker block(selectionModel());
    selectionModel()->clearSelection();
    const auto& entries = m_model->entries();
    if (m_model->blankDisplay())
        return;
    for (int i = 0; i < entries.size(); ++i) {
        if (DeviceListRules::isEntrySelected(entries[i])) {
            const QModelIndex index = m_model->index(i, 0);
            selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            // NoUpdate moves only the current row, where keyboard moves start, and leaves the
            // selection just made as it is.
            selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
        }
    }
}

// Returns null while the menu is turned off. Otherwise the menu is a child of the view, and a
// caller that wants it gone sooner has to see to that itself.
QMenu* DeviceListView::makeContextMenu(const QPoint& pos)
{
    if (!m_contextMenuEnabled)
        return nullptr;
    const QModelIndex under = indexAt(pos);
    // The row under the pointer is selected before the flags are worked out, so the menu acts on
    // the row that was clicked; a click beside the rows clears the selection. Signals aren't
    // blocked here, so listeners know the new selection before an item is chosen.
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
    // Refresh needs no selection, so it is offered on an empty list too.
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
    // popup returns while the menu is still open, so the menu has to delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void DeviceListView::keyPressEvent(QKeyEvent* event)
{
    // Matches the main Return key only, as the keypad's Enter has a key code of its own. The view
    // is sent along so a receiver can tell which list it came from, and the base class still gets
    // the key afterwards.
    if (event->key() == Qt::Key_Return && event->text() == QLatin1String("\r"))
        NotificationCenter::defaultCenter().post(QStringLiteral("DeviceListEnterKeyDown"),
                                                 QVariant::fromValue(static_cast<QObject*>(this)));
    QNRowResizableTableView::keyPressEvent(event);
}
