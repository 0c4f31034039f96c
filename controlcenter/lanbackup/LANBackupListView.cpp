/*
 * Shows the shares as rows of a list, or one message when there are none. The model hands the cell
 * two roles: BlankRole, which is 0 or more only while the list is empty, and VolumeRole, a bare
 * pointer to the share. The cell reads BlankRole first, then draws either the message over the
 * whole view or one share's icon, name and space line. The view keeps a blank flag of its own, set
 * through setBlankDisplay() apart from the model.
 */
#include "LANBackupListView.h"

#include "LANBackupRules.h"
#include "QNFontAttr.h"
#include "QNVolumeInfo.h"
#include "Strings.h"
#include "QNCommonWidgets.h"

#include <QFontMetricsF>
#include <QHeaderView>
#include <QPainter>

namespace {

constexpr int kRowHeight = 60;

QIcon image(const char* name)
{
    return QNCommonWidgets::imageNamed(QLatin1String(name));
}

// Leaves the painter's font and pen changed, so both callers wrap it in save() and restore().
// Attributes without a colour draw in black.
void applyAttributes(QPainter* painter, const QNTextAttributes& attr)
{
    painter->setFont(attr.font);
    painter->setPen(attr.foregroundColor.value_or(QColor(Qt::black)));
}

} // namespace

void LANBackupListModel::setVolumes(const QList<std::shared_ptr<QNVolumeInfo>>& volumes,
                                    int blankMessage)
{
    // The row count can jump between the one blank row and the real rows, so both fields change
    // inside one model reset, which makes attached views drop their old indexes.
    beginResetModel();
    m_volumes = volumes;
    m_blank = blankMessage;
    endResetModel();
}

int LANBackupListModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    return m_volumes.isEmpty() ? 1 : int(m_volumes.size());
}

QVariant LANBackupListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    // Answered before the range check, because the blank row 0 has no share behind it and would
    // otherwise return nothing.
    if (role == BlankRole)
        return blankMessage();
    if (m_volumes.isEmpty() || index.row() >= m_volumes.size())
        return {};
    const auto& v = m_volumes[index.row()];
    // The pointer owns nothing: it stays good while m_volumes holds the share, so it must not be
    // kept past the next setVolumes().
    if (role == VolumeRole)
        return QVariant::fromValue(static_cast<void*>(v.get()));
    if (role == Qt::DisplayRole)
        return QStringLiteral("%1  (%2/%3)").arg(v->label(), v->serverHostName(), v->sharedPath());
    return {};
}

LANBackupListView::LANBackupListView(QWidget* parent) : QNRowResizableTableView(parent)
{
    setObjectName(QStringLiteral("LANBackupListView"));
    setUniformRowHeight(kRowHeight);
    setExpandHeight(0);
    setHeaderHidden(true);
    setRootIsDecorated(false);
}

void LANBackupListView::setBlankDisplay(bool blank, int messageType)
{
    _blankDisplay = blank;
    _blankMessage = messageType;
    viewport()->update();
}

void LANBackupListView::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const
{
    if (_blankDisplay) {
        itemDelegate()->paint(painter, option, index);
        return;
    }
    QNRowResizableTableView::drawRow(painter, option, index);
}

void LANBackupListCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const
{
    const int blank = index.data(LANBackupListModel::BlankRole).toInt();
    if (blank >= 0) {
        // The one empty row carries the message over the whole list.
        const QWidget* view = option.widget;
        drawBlankDisplay(painter, blank, view ? view->rect() : option.rect);
        return;
    }
    const auto* v = static_cast<const QNVolumeInfo*>(
        index.data(LANBackupListModel::VolumeRole).value<void*>());
    if (!v)
        return;
    painter->save();
    const QRect r = option.rect;
    // A share whose name cannot be used is shown as one that cannot be chosen, saying why.
    const bool usable = LANBackupRules::isUsableShareName(v->sharedPath());
    const bool on = v->status() != 0 && usable;
    painter->setOpacity(on ? 1.0 : 0.6);
    // In a row 60 high starting at 0, center().y() is 29: the icon covers 13 to 44, the first line
    // starts at 9 and the space line at 33.
    const QRect iconRect(r.left() + 4, r.center().y() - 16, 32, 32);
    image("Storage.ico").paint(painter, iconRect);
    painter->setOpacity(1.0);

    const QNTextAttributes bold = on ? QNFontAttr::boldFontAttributesHighlight()
                                     : QNFontAttr::boldFontAttributesDisabled();
    const QNTextAttributes normal = on ? QNFontAttr::normalFontAttributesHighlight()
                                       : QNFontAttr::normalFontAttributesDisabled();
    const int x = iconRect.right() + 8;
    const QString head = QStringLiteral("%1  ").arg(v->label());
    const QString tail = QStringLiteral("(%1/%2)").arg(v->serverHostName(), v->sharedPath());
    const QFontMetricsF boldMetrics(bold.font), normalMetrics(normal.font);
    // Width of the first line, its head in bold and the rest in normal weight.
    auto width = [&](const QString& s) {
        const QString h = s.left(head.size());
        return boldMetrics.horizontalAdvance(h) + normalMetrics.horizontalAdvance(s.mid(head.size()));
    };
    bool shortened = false;
    // The space passed is counted from x, not from the row's edge. In a row from 0 to 399, x is
    // 43, so 356 is passed and the margin of 100 leaves 256 for the text; the dots of a shortened
    // line go into that margin.
    const QString line = LANBackupRules::truncateTail(head + tail, width, r.right() - x, 100, 0,
                                                      &shortened);
    // Split again at the same place, since the cut may have gone past it: the dots then fill up
    // the head and are drawn in bold that far.
    const QString lineHead = line.left(head.size());
    const QString lineTail = line.mid(lineHead.size());
    const int top = r.center().y() - 20;
    applyAttributes(painter, bold);
    painter->drawText(QRectF(x, top, r.width(), r.height() / 2.0), Qt::AlignLeft | Qt::AlignTop,
                      lineHead);
    applyAttributes(painter, normal);
    painter->drawText(QRectF(x + boldMetrics.horizontalAdvance(lineHead), top, r.width(),
                             r.height() / 2.0),
                      Qt::AlignLeft | Qt::AlignTop, lineTail);
    painter->drawText(QRectF(x, r.center().y() + 4, r.width(), r.height() / 2.0),
                      Qt::AlignLeft | Qt::AlignTop,
                      usable ? LANBackupRules::spaceText(*v, false) : LANBackupRules::unusableNameText());
    painter->restore();
}

QSize LANBackupListCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    return {QStyledItemDelegate::sizeHint(option, index).width(), kRowHeight};
}

void LANBackupListCell::drawBlankDisplay(QPainter* painter, int messageType, const QRect& rect)
{
    if (messageType < 0)
        return;
    painter->save();
    const QNTextAttributes attr = QNFontAttr::blankFontAttributes();
    applyAttributes(painter, attr);
    // Centres a box 380 wide: in a rect 600 wide it starts 110 from the left. In a rect narrower
    // than 380 the offset turns negative and the box overhangs both sides.
    const QRect box(rect.left() + (rect.width() - 380) / 2, rect.top() + 30, 380, rect.height());
    const int flags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap;
    if (messageType == 0) {
        image("QM_Missing.icns").paint(painter, QRect(box.left(), box.top(), 48, 48));
        painter->drawText(box.adjusted(48 + 6, 12, 0, 0), flags,
                          Strings::localized(QStringLiteral("LABEL_SRV_NOTFOUND")));
    } else {
        painter->drawText(box, flags, LANBackupRules::text("LANBACKUP_NONE"));
    }
    painter->restore();
}
