#include "QNBackupListView.h"

#include "ReclaimImages.h"
#include "ReclaimRules.h"
#include "Strings.h"

#include <QHeaderView>
#include <QIcon>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyledItemDelegate>

namespace {

constexpr int kRowHeight = 52;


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
            drawBlankMessage(p, r);
            p->restore();
            return;
        }
        drawBackgroundRow(p, r, option.state & QStyle::State_Selected);
        const QVariantMap row = m_view->dataArray().value(index.row()).toMap();
        const QVariantMap version = row.value(ReclaimRules::kVersion).toMap();
        const QVariantMap disk = row.value(ReclaimRules::kDisk).toMap();
        p->setOpacity(0.9);
        ReclaimImages::image("Device").paint(p, QRect(r.x() + 8, r.y() + 4, 44, 44));
        p->setOpacity(1.0);
        QFont bold = p->font();
        bold.setPointSize(12);
        bold.setBold(true);
        QFont plain = bold;
        plain.setBold(false);
        const int x = r.x() + 69;
        const int w = r.width() - 69;
        auto line = [&](int dy, const QFont& font, const QString& text) {
            p->setFont(font);
            const QString cut = QFontMetrics(font).elidedText(text, Qt::ElideRight, w);
            p->drawText(QRect(x, r.y() + 1 + dy, w, 16), Qt::AlignLeft | Qt::AlignVCenter, cut);
        };
        p->setPen(Qt::black);
        line(0, bold, Strings::format(Strings::localized(QStringLiteral("LABEL_BACKUP_00")),
                                      {version.value(QStringLiteral("Detail PCName"))}));
        line(16, bold, Strings::format(Strings::localized(QStringLiteral("LABEL_BACKUP_01")),
                                       {disk.value(QStringLiteral("Detail Disk Label"))}));
        line(32, plain,
             Strings::format(Strings::localized(QStringLiteral("LABEL_BACKUP_02")),
                             {ReclaimRules::toByteFromatWith64bit(
                                  disk.value(QStringLiteral("Detail Disk Size")).toLongLong()),
                              version.value(QStringLiteral("Detail LBkup Date"))}));
        p->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        return {300, kRowHeight};
    }

private:
    static void drawBlankMessage(QPainter* p, const QRect& r)
    {
        QFont f = p->font();
        f.setPointSize(14);
        p->setFont(f);
        p->setPen(Qt::black);
        p->drawText(r.adjusted(8, 30, -8, 30), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                    Strings::localized(QStringLiteral("LABEL_BACKUP_NONE")));
    }

    static void drawBackgroundRow(QPainter* p, const QRect& r, bool selected)
    {
        if (!selected) {
            p->setRenderHint(QPainter::Antialiasing, false);
            p->setPen(QColor::fromRgbF(0.8f, 0.8f, 0.8f, 1.0f));
            p->drawLine(r.bottomLeft(), r.bottomRight());
            return;
        }
        // 26 bands from white towards a pale blue-grey.
        const double band = r.height() / 26.0;
        double red = 1.0, green = 1.0;
        for (int i = 0; i < 26; ++i) {
            const QRectF b(r.x(), r.y() + i * band, r.width(), band + 0.5);
            p->fillRect(b, QColor::fromRgbF(float(red), float(green), float(green), 0.97f));
            red -= 0.011463047;
            green -= 0.007239819;
        }
    }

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
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    setFocusPolicy(Qt::NoFocus);
    setEditTriggers(NoEditTriggers);
    reloadData();
}

QString QNBackupListView::toByteFromatWith64bit(qint64 bytes)
{
    return ReclaimRules::toByteFromatWith64bit(bytes);
}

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
        item->setFlags(_blankDisplay ? Qt::ItemIsEnabled : Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        m_model->appendRow(item);
    }
    if (_blankDisplay)
        verticalHeader()->resizeSection(0, 120);
}
