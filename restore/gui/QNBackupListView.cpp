/*
 * Draws a one-column table of backup rows by hand. The view keeps the rows in a list, while its
 * model holds only empty items whose number and flags decide how many rows there are and whether
 * they can be selected. The delegate looks up the text of a row in the view's list by row number,
 * so list and model have to change together; the setters for the list and the blank state rebuild
 * the model for that reason. While the blank state is on, as it is from the start, a single
 * message row stands in for the list.
 */
#include "QNBackupListView.h"

#include "ReclaimImages.h"
#include "ReclaimRules.h"
#include "Strings.h"

#include <QHeaderView>
#include <QPixmap>
#include <QIcon>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyledItemDelegate>

#include <algorithm>

namespace {

// In logical pixels; paint multiplies it by the device pixel ratio where it needs real ones.
constexpr int kIconSize = 44;

// The row's fonts: two bold lines and one plain, 12 points.
QFont rowFont(const QFont& base, bool bold)
{
    QFont f = base;
    f.setPointSize(12);
    f.setBold(bold);
    return f;
}

// Room for the three lines and the disk image, with a margin above and below.
int backupRowHeight(const QFont& base)
{
    const int lines = 2 * QFontMetrics(rowFont(base, true)).lineSpacing() +
                      QFontMetrics(rowFont(base, false)).lineSpacing();
    // The 12 is 6 above and 6 below, and paint starts its first line at the same 6. With three
    // lines of 18 the row is 54 + 12 = 66 high.
    return std::max(kIconSize, lines) + 12;
}


class BackupRowDelegate : public QStyledItemDelegate
{
public:
    explicit BackupRowDelegate(QNBackupListView* view) : QStyledItemDelegate(view), m_view(view) {}

    void paint(QPainter* p, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        const QRect r = option.rect;
        p->save();
        if (m_view->blankDisplay()) {
            drawBlankMessage(p, r, option.palette.color(QPalette::Text), m_view->blankMessage());
            p->restore();
            return;
        }
        drawBackgroundRow(p, r, option.state & QStyle::State_Selected);
        // A row number beyond the list or a missing key yields empty maps and values, so such a
        // row is drawn with empty fields instead of failing.
        const QVariantMap row = m_view->dataArray().value(index.row()).toMap();
        const QVariantMap version = row.value(ReclaimRules::kVersion).toMap();
        const QVariantMap disk = row.value(ReclaimRules::kDisk).toMap();
        // The disk image at its full size, whatever sizes the icon theme holds.
        const int top = r.y() + (r.height() - kIconSize) / 2;
        const qreal dpr = p->device() ? p->device()->devicePixelRatioF() : 1.0;
        QPixmap image = ReclaimImages::image("Device").pixmap(QSize(kIconSize, kIconSize), dpr);
        // A theme may return a smaller picture than asked for. At a ratio of 2 the image needs 88
        // real pixels, so a 48-pixel one is scaled up, then marked with the ratio so that it still
        // counts as 44 logical ones.
        if (image.width() < int(kIconSize * dpr)) {
            image = image.scaled(QSize(kIconSize, kIconSize) * dpr, Qt::KeepAspectRatio,
                                 Qt::SmoothTransformation);
            image.setDevicePixelRatio(dpr);
        }
        p->setOpacity(0.9);
        p->drawPixmap(QRect(r.x() + 8, top, kIconSize, kIconSize), image);
        p->setOpacity(1.0);
        // Both fonts are derived before the first line is drawn, because line() changes the
        // painter's font.
        const QFont bold = rowFont(p->font(), true);
        const QFont plain = rowFont(p->font(), false);
        const int x = r.x() + kIconSize + 20;
        const int w = r.width() - (kIconSize + 20) - 4;
        int y = r.y() + 6;
        // Draws one line cut with an ellipsis to the width w, then moves y down by that font's
        // spacing, so the order of the calls is the order on screen.
        auto line = [&](const QFont& font, const QString& text) {
            p->setFont(font);
            const QFontMetrics m(font);
            const QString cut = m.elidedText(text, Qt::ElideRight, w);
            p->drawText(QRect(x, y, w, m.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, cut);
            y += m.lineSpacing();
        };
        p->setPen(option.palette.color(QPalette::Text));
        // The selected row's background is pale whatever the palette, so a light text colour from
        // a dark theme would be unreadable on it.
        if (option.state & QStyle::State_Selected)
            p->setPen(Qt::black);
        line(bold, Strings::format(Strings::localized(QStringLiteral("LABEL_BACKUP_00")),
                                   {version.value(QStringLiteral("Detail PCName"))}));
        line(bold, Strings::format(Strings::localized(QStringLiteral("LABEL_BACKUP_01")),
                                   {disk.value(QStringLiteral("Detail Disk Label"))}));
        line(plain, Strings::format(Strings::localized(QStringLiteral("LABEL_BACKUP_02")),
                                    {ReclaimRules::toByteFromatWith64bit(
                                         disk.value(QStringLiteral("Detail Disk Size")).toLongLong()),
                                     version.value(QStringLiteral("Detail LBkup Date"))}));
        p->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        return {300, backupRowHeight(option.font)};
    }

private:
    static void drawBlankMessage(QPainter* p, const QRect& r, const QColor& color, const QString& text)
    {
        QFont f = p->font();
        f.setPointSize(14);
        p->setFont(f);
        p->setPen(color);
        p->drawText(r.adjusted(8, 30, -8, 30), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                    text);
    }

    static void drawBackgroundRow(QPainter* p, const QRect& r, bool selected)
    {
        if (!selected) {
            // Without antialiasing the separator stays a sharp line instead of spreading over two
            // pixel rows.
            p->setRenderHint(QPainter::Antialiasing, false);
            p->setPen(QColor::fromRgbF(0.8f, 0.8f, 0.8f, 1.0f));
            p->drawLine(r.bottomLeft(), r.bottomRight());
            return;
        }
        // 26 bands from white towards a pale blue-grey.
        const double band = r.height() / 26.0;
        double red = 1.0, green = 1.0;
        for (int i = 0; i < 26; ++i) {
            // Each band is half a pixel taller than its share, so neighbours overlap and no gap
            // shows when the height does not divide by 26. The last band, after 25 steps, has red
            // at about 0.71 and green and blue at about 0.82.
            const QRectF b(r.x(), r.y() + i * band, r.width(), band + 0.5);
            p->fillRect(b, QColor::fromRgbF(float(red), float(green), float(green), 0.97f));
            red -= 0.011463047;
            green -= 0.007239819;
        }
    }

    // Also the delegate's QObject parent, so the view outlives the delegate in normal use.
    QNBackupListView* m_view;
};

} // namespace

QNBackupListView::QNBackupListView(QWidget* parent)
    : QTableView(parent), m_model(new QStandardItemModel(this))
{
    setModel(m_model);
    setItemDelegate(new BackupRowDelegate(this));
    setSelectionBehavior(SelectRows);
    setSelectionMode(SingleSelection);
    setShowGrid(false);
    horizontalHeader()->hide();
    horizontalHeader()->setStretchLastSection(true);
    verticalHeader()->hide();
    // Rows take this default height, which comes from the same function as the delegate's
    // sizeHint.
    verticalHeader()->setDefaultSectionSize(backupRowHeight(font()));
    setFocusPolicy(Qt::NoFocus);
    setEditTriggers(NoEditTriggers);
    reloadData();
}

QString QNBackupListView::toByteFromatWith64bit(qint64 bytes)
{
    return ReclaimRules::toByteFromatWith64bit(bytes);
}

// Leaves the blank state as it is: new rows show only once setBlankDisplay(false) has been called,
// before or after this. The rebuild drops the selection.
void QNBackupListView::setDataArray(const QVariantList& rows)
{
    _array = rows;
    reloadData();
}

void QNBackupListView::setBlankDisplay(bool blank)
{
    _blankDisplay = blank;
    reloadData();
}

void QNBackupListView::setBlankMessage(const QString& text)
{
    if (text == _blankMessage)
        return;
    _blankMessage = text;
    // The text is fetched while painting and the number of rows stays the same, so a repaint is
    // enough.
    viewport()->update();
}

QString QNBackupListView::blankMessage() const
{
    return _blankMessage.isEmpty() ? Strings::localized(QStringLiteral("LABEL_BACKUP_NONE")) : _blankMessage;
}

int QNBackupListView::selectedRow() const
{
    if (_blankDisplay || !selectionModel())
        return -1;
    const auto rows = selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void QNBackupListView::reloadData()
{
    m_model->clear();
    m_model->setColumnCount(1);
    const int n = _blankDisplay ? 1 : int(_array.size());
    for (int i = 0; i < n; ++i) {
        auto* item = new QStandardItem;
        // The message row is enabled but not selectable, so a click on it cannot pass for choosing
        // a backup.
        item->setFlags(_blankDisplay ? Qt::ItemIsEnabled : Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        m_model->appendRow(item);
    }
    // The message is wrapped and starts 30 below the top, so its row gets a height of its own.
    if (_blankDisplay)
        verticalHeader()->resizeSection(0, 120);
}
