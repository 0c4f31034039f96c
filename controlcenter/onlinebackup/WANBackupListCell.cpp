/*
 * Lays out, paints and populates the rows of the job table. For each row drawn, paint fetches the
 * job row from the model, measures its link and button, and has layoutRow compute every position
 * and text. It draws the folder icon, error mark and status text itself, then place moves the
 * row's live widgets to match. Widgets therefore follow their row only when it is painted, and
 * hideAll clears those whose rows are no longer drawn.
 */
#include "WANBackupListCell.h"

#include "Clock.h"
#include "QNCells.h"
#include "QNCommon.h"
#include "QNCommonWidgets.h"
#include "QNLinkButton.h"
#include "WANBackupCommon.h"
#include "WANBackupJob.h"
#include "WANBackupJobRow.h"

#include <QCheckBox>
#include <QFileIconProvider>
#include <QPainter>
#include <QPushButton>

#include <algorithm>
#include <cmath>

namespace {

// Takes the left edge but the vertical centre: c 25 and h 16 give a top of 17.
QRectF centred(qreal left, qreal c, qreal w, qreal h)
{
    return QRectF(left, c - h / 2, w, h);
}

QRect pixels(const QRectF& r)
{
    // Rounds outwards to whole pixels, so a fractional rectangle is never cut short.
    return r.toAlignedRect();
}

WANBackupJobRow* rowOf(const QModelIndex& index)
{
    // An invalid index yields an empty variant and so a null row, which callers test for.
    return static_cast<WANBackupJobRow*>(index.data(WANBackupJobModel::RowRole).value<void*>());
}

QIcon errorImage()
{
    QIcon icon = QNCommonWidgets::imageNamed(QStringLiteral("Err.ico"));
    if (!icon.isNull())
        return icon;
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(210, 40, 30));
    p.drawEllipse(QRectF(1, 1, 22, 22));
    p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(12, 6), QPointF(12, 13));
    p.drawPoint(QPointF(12, 18));
    return QIcon(pm);
}

} // namespace

WANBackupListCell::WANBackupListCell(QAbstractItemView* view) : QStyledItemDelegate(view), m_view(view) {}

bool WANBackupListCell::canBrowseButtonEnabled(uint32_t status)
{
    return status != 1 && status != 3;
}

QString WANBackupListCell::shortPath(const QString& path)
{
    QString p = path;
    // Trailing slashes go first, or the last component would be empty: "/Web/photos/" becomes
    // ".../photos". The size test leaves a lone "/" standing, which gives ".../".
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return QStringLiteral(".../") + p.section(QLatin1Char('/'), -1);
}

WANRowLayout::Widths WANBackupListCell::measuredWidths(WANBackupJobRow* row)
{
    // The defaults of 78 act as minimums, and also stand in for a widget that is gone.
    WANRowLayout::Widths widths;
    // The link sizes itself to its title; the button gets at least its own size.
    if (QNLinkButton* link = row->uploadButton())
        widths.upload = std::max<qreal>(widths.upload, link->minimumWidth());
    if (QPushButton* remove = row->removeButton())
        widths.remove = std::max<qreal>(widths.remove, remove->sizeHint().width());
    return widths;
}

// Columns run from the left up to the status, and from the right edge for remove and upload. For a
// frame 800 wide at x 0, with a 16 wide icon and widths of 78, the path starts at 36, browse at
// 180, the spinner or error mark at 336 and the status text at 356; upload starts at 632 and
// remove at 718.
WANRowLayout WANBackupListCell::layoutRow(const QRectF& frame, const WANBackupJob& job, bool highlighted, time_t now,
                                          qreal folderIconWidth, WANRowLayout::Widths widths)
{
    WANRowLayout l;
    const qreal x = frame.left(), w = frame.width(), c = frame.top() + frame.height() / 2;
    const uint32_t status = job.status();
    const bool uploading = status == 3;
    const QNTextAttributes jobFont = job.isEnabled() ? QNFontAttr::enabledJobFontAttribute() : QNFontAttr::disabledJobFontAttribute();

    l.checkbox = {true, !uploading, centred(x, c, 16, 16)};
    l.checked = job.isEnabled();

    // Without an icon the rectangle stays null, which paint takes as nothing to draw, and the path
    // moves left into its place.
    if (folderIconWidth > 0)
        l.folderIcon = QRectF(x + 20, c + 8 - 16, 16, 16);
    const qreal pathLeft = x + 20 + folderIconWidth;
    l.pathLink = {true, true, centred(pathLeft, c, 0.16 * w, 16)};
    l.pathTitle = shortPath(job.path());
    // The path is clickable only in the highlighted row of an enabled, idle job; an enabled job
    // that is not highlighted keeps the blue without the underline.
    if (job.isEnabled() && !uploading) {
        l.pathIsLink = highlighted;
        l.pathAttributes = highlighted ? QNFontAttr::enabledJobBlueColorAndUnderlineFontAttribute(true)
                                       : QNFontAttr::enabledJobBlueColorFontAttribute(true);
    } else {
        l.pathAttributes = jobFont;
    }

    const qreal browseLeft = pathLeft + 0.16 * w + 16;
    l.browse = {highlighted, job.isEnabled() && canBrowseButtonEnabled(status), centred(browseLeft, c, 108, 20)};

    const qreal s = browseLeft + 0.16 * w + 28;
    // From the right edge: the remove button, then the upload link, each as wide as its text.
    const qreal removeLeft = x + w - 4 - widths.remove;
    const qreal uploadLeft = removeLeft - 8 - widths.upload;
    // The status ends before the upload link's column begins, however narrow the row.
    const qreal statusRight = uploadLeft - 4;
    l.statusRect = centred(s + 20, c, std::clamp<qreal>(statusRight - 24 - (s + 20), 0, 0.24 * w), 16);
    // The 24 reserves room for the cancel button. At width 500 the text gets 44 instead of 120 and
    // ends at 304, so cancel spans 308 to 332, just where upload starts. The lower bound of 0
    // prevents a negative width.
    l.statusAttributes = jobFont;
    if (uploading) {
        l.spinner = {true, true, centred(s, c, 16, 16)};
        l.statusText = QStringLiteral("Uploading new files");
        l.cancel = {true, true, centred(l.statusRect.right() + 4, c, 24, 24)};
    } else if (status == 0) {
        // The clamp keeps the clock within 32 bits before the subtraction. A last update equal to
        // or later than now counts as 1 second ago, so the unsigned difference cannot wrap.
        const int64_t nowSeconds = std::clamp<int64_t>(int64_t(now), 0, 4294967295LL);
        const uint32_t since = job.lastUpdate() < nowSeconds ? uint32_t(nowSeconds - job.lastUpdate()) : 1;
        l.statusText = WANBackupCommon::stringOfStatus(0, QNCommon::stringWithTimeInterval(since));
    } else if (status == 1 || status == 4 || status == 5) {
        l.statusText = WANBackupCommon::stringOfStatus(status);
    } else {
        // Every status not handled above lands here, 2 included, and gets the error mark.
        l.errorImage = true;
        // The mark's bottom is at c + 8, level with the bottom of the 16 high status text.
        l.errorImageRect = QRectF(s, c + 8 - 12, 12, 12);
        l.statusText = WANBackupCommon::stringOfStatus(status);
    }

    l.upload = {!WANBackupCommon::isPreparingUpload(status), true, centred(uploadLeft, c, widths.upload, 20)};
    l.remove = {highlighted && !uploading, true, centred(removeLeft, c, widths.remove, 20)};
    return l;
}

void WANBackupListCell::place(WANBackupJobRow* row, const WANRowLayout& l, QWidget* viewport)
{
    auto show = [viewport](QWidget* w, const WANRowLayout::Item& item) {
        if (!w)
            return;
        if (!item.visible) {
            w->hide();
            return;
        }
        // Changing the parent hides a widget, so it is done only when needed and show comes last.
        if (w->parentWidget() != viewport)
            w->setParent(viewport);
        w->setEnabled(item.enabled);
        w->setGeometry(pixels(item.rect));
        w->show();
    };
    // setChecked emits toggled when the state changes, but not clicked, so painting alone can fire
    // toggled.
    row->enableCheckbox()->setChecked(l.checked);
    show(row->enableCheckbox(), l.checkbox);

    QNLinkButton* path = row->pathLinkButton();
    path->setMaxWidth(l.pathLink.rect.width());
    path->setLinkTitle(l.pathTitle, l.pathAttributes, l.pathIsLink);
    path->setEnableCursorRect(l.pathIsLink);
    show(path, l.pathLink);

    show(row->browseButton(), l.browse);
    WANProgressIndicator* spinner = row->progressIndicator();
    // Starting a running timer restarts its interval, so frequent repaints would hold the spinner
    // still without this test.
    if (l.spinner.visible && !spinner->isAnimating())
        spinner->startAnimation();
    else if (!l.spinner.visible)
        spinner->stopAnimation();
    show(spinner, l.spinner);
    show(row->cancelButton(), l.cancel);
    show(row->uploadButton(), l.upload);
    show(row->removeButton(), l.remove);
}

// A row scrolled out of sight is not painted, so its widgets would stay where they last were. They
// keep their parent here, unlike in removeFromAllSuperviews.
void WANBackupListCell::hideAll()
{
    auto* model = m_view->model();
    if (!model)
        return;
    for (int r = 0; r < model->rowCount(); ++r)
        if (WANBackupJobRow* row = rowOf(model->index(r, 0)))
            for (QWidget* w : std::initializer_list<QWidget*>{row->enableCheckbox(), row->progressIndicator(),
                                                             row->cancelButton(), row->removeButton(),
                                                             row->browseButton(), row->pathLinkButton(),
                                                             row->uploadButton()})
                w->hide();
}

QSize WANBackupListCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Row heights belong to the resizable table; any other view gets 50, the height
    // WANBackupListView starts with.
    if (auto* table = qobject_cast<QNRowResizableTableView*>(m_view))
        return QSize(option.rect.width(), int(std::lround(table->geometry().heightOfRow(index.row()))));
    return QSize(option.rect.width(), 50);
}

void WANBackupListCell::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    WANBackupJobRow* row = rowOf(index);
    if (!row)
        return;
    const bool highlighted = option.state & QStyle::State_Selected;
    // Looked up once, at the first paint, and shared by all rows.
    static const QIcon folder = QFileIconProvider().icon(QFileIconProvider::Folder);
    const WANRowLayout l = layoutRow(QRectF(option.rect), *row->job(), highlighted, Clock::current().wallSeconds(),
                                     folder.isNull() ? 0 : 16, measuredWidths(row));
    // The view uses one painter for all rows, so font and pen are restored afterwards.
    p->save();
    if (!l.folderIcon.isNull())
        folder.paint(p, pixels(l.folderIcon));
    if (l.errorImage)
        errorImage().paint(p, pixels(l.errorImageRect));
    p->setFont(l.statusAttributes.font);
    p->setPen(l.statusAttributes.foregroundColor.value_or(option.palette.color(QPalette::Text)));
    p->drawText(l.statusRect, Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(l.statusAttributes.font).elidedText(l.statusText, Qt::ElideRight, int(l.statusRect.width())));
    p->restore();
    // The viewport is the parent because option.rect is in its coordinates, which lines the
    // widgets up with the painted text.
    place(row, l, m_view->viewport());
}

WANBackupListView::WANBackupListView(QWidget* parent, qreal expandHeight) : QNRowResizableTableView(parent, expandHeight)
{
    setObjectName(QStringLiteral("WANBackupListView"));
    setUniformRowHeight(50);
    setHeaderHidden(true);
    setRootIsDecorated(false);
    setFrameShape(QFrame::NoFrame);
    // With one selected row at most, the browse and remove buttons show in one row at a time.
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
}
