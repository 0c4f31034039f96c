/*
 * Paints a picture share job as a table row and lays real buttons, links and a check box over it.
 * Painting drives the work: the job comes from the model index, rowLayout computes the rectangles,
 * paint draws icons and texts into them, and place then moves and shows the controls by the same
 * layout. The controls are kept in a hash keyed by job; a click is traced back to its job through
 * that hash and leaves as a signal. Removing a job drops its entry, reloading the list hides the
 * controls until the next paint, and a timer repaints the viewport while uploading rows are drawn.
 */
#include "PictureShareListCell.h"

#include "Clock.h"
#include "PictureShareCommon.h"
#include "PictureShareJobModel.h"
#include "PictureShareJobs.h"
#include "QNCommon.h"
#include "PictureShareUi.h"
#include "QNFontAttr.h"
#include "QNLinkButton.h"
#include "QNRowResizableTableView.h"

#include <cmath>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QFileIconProvider>
#include <QGuiApplication>
#include <QPainter>
#include <QPushButton>

namespace {

constexpr int kRowHeight = 50;
constexpr int kMargin = 8;
// What a link button adds to its title's width.
constexpr int kLinkMargin = 8;

PictureShareJob* jobOf(const QModelIndex& index)
{
    // An index without this role gives an empty variant and so a null pointer, which paint checks
    // for.
    return static_cast<PictureShareJob*>(index.data(PictureShareJobModel::JobRole).value<void*>());
}

QString serviceName(int32_t type)
{
    switch (type) {
    case kPictServerFlickr: return QStringLiteral("Flickr");
    case kPictServerPicasa: return QStringLiteral("Picasa Web Albums");
    default: return QStringLiteral("?");
    }
}

QColor serviceColor(int32_t type)
{
    return type == kPictServerFlickr ? QColor(0, 99, 220) : type == kPictServerPicasa ? QColor(72, 160, 60) : Qt::gray;
}

// The highlighted row's band follows the view: light bands on a light base, the desktop's
// highlight on a dark one (QNRowResizableTableView::drawRow).
bool darkBand(const QPalette& view)
{
    // Lightness runs from 0 to 255, so 128 splits the range in half.
    return view.color(QPalette::Base).lightness() < 128;
}

// Text on the highlighted row's band, and its dimmer form.
QColor bandText(const QPalette& view)
{
    return darkBand(view) ? QGuiApplication::palette().color(QPalette::HighlightedText) : QColor(20, 20, 20);
}

QColor bandDimText(const QPalette& view)
{
    const QColor text = bandText(view);
    // Dimming moves the text towards the band: darker(130) divides the brightness by 1.3, while
    // lighter(300) triples it, turning (20, 20, 20) into (60, 60, 60).
    return darkBand(view) ? text.darker(130) : text.lighter(300);
}

// Link titles drawn on the highlighted row's band.
QPalette onBandPalette(const QPalette& view)
{
    // Starts from the default palette and replaces just the title colour, in all three groups, so
    // that a link keeps its band colour when the window loses focus.
    QPalette p;
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        p.setColor(g, QPalette::ButtonText, g == QPalette::Disabled ? bandDimText(view) : bandText(view));
    return p;
}

// A row link's title: live ones in the link colour, which on the highlighted row's light band is
// the system blue and elsewhere the style's own (readable on a dark base and band too).
void setRowLink(QNLinkButton* button, const QString& title, bool live, bool onLightBand)
{
    // A title that is not live gets no colour of its own and no underline here; place sets the
    // button's palette before calling this.
    QNTextAttributes attributes;
    attributes.font = button->font();
    attributes.truncatesTail = true;
    if (live) {
        attributes.foregroundColor =
            onLightBand ? QNFontAttr::systemBlue() : QGuiApplication::palette().color(QPalette::Link);
        attributes.underline = true;
    }
    button->setLinkTitle(title, attributes, live);
}

// One text line cut at the tail to width.
void drawLine(QPainter* p, const QRect& r, const QString& text, const QFont& font, const QColor& color)
{
    p->setFont(font);
    p->setPen(color);
    const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, r.width());
    p->drawText(r, Qt::AlignLeft | Qt::AlignVCenter, shown);
}

} // namespace

PictureShareListCell::PictureShareListCell(PictureShareJobs* jobs, QAbstractItemView* view)
    : QStyledItemDelegate(view)
    , m_jobs(jobs)
    , m_view(view)
{
    connect(jobs, &PictureShareJobs::jobRemoved, this, &PictureShareListCell::takeOff);
    connect(jobs, &PictureShareJobs::listReloaded, this, &PictureShareListCell::hideAll);
    // Eight phases of 100 ms make one turn of the spinner in 0.8 seconds.
    m_spin.setInterval(100);
    connect(&m_spin, &QTimer::timeout, this, &PictureShareListCell::turnSpinner);
}

void PictureShareListCell::turnSpinner()
{
    // Stops once a pass draws no uploading row.
    if (!m_spinnerDrawn) {
        m_spin.stop();
        return;
    }
    // Cleared before the repaint is requested: update() only schedules it, and paint sets the flag
    // again if it meets an uploading row. If none was drawn by the next tick, the timer stops
    // there, and a later paint of such a row starts it again.
    m_spinnerDrawn = false;
    m_phase = (m_phase + 1) % 8;
    m_view->viewport()->update();
}

QString PictureShareListCell::shortPath(const QString& path)
{
    // The wizard and the folder dialog write folders with a final slash: the folder's name is the
    // component before it.
    QString trimmed = path;
    // "/Photos/2024/" becomes "/Photos/2024" and ends up as ".../2024". The size check keeps a
    // lone "/" from being cut to nothing; it gives ".../".
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    const int slash = trimmed.lastIndexOf(QLatin1Char('/'));
    // A bare name without any slash is returned as it is, without the ".../" prefix.
    if (slash < 0)
        return trimmed;
    return QStringLiteral(".../") + trimmed.mid(slash + 1);
}

QString PictureShareListCell::statusText(const PictureShareJob& job, time_t now)
{
    // The value of now counts for status 0 alone, so callers that know the job is uploading or in
    // error pass 0.
    const uint32_t status = job.status();
    if (status == 0) {
        // Subtracted as signed 64-bit numbers and raised to at least 1 before the cast: a last
        // update 5 seconds ahead gives -5, which as uint32_t would read as 4294967291 seconds.
        const int64_t since = int64_t(now) - int64_t(job.lastUpdate());
        return PictureShareCommon::stringOfStatus(0, QNCommon::stringWithTimeInterval(uint32_t(std::max<int64_t>(1, since))));
    }
    // Shows progress such as "3/10". While the total is still 0, the general text for status 3 is
    // used instead.
    if (status == 3 && job.numOfToDoFiles() > 0)
        return QStringLiteral("%1/%2").arg(job.numOfDoneFiles()).arg(job.numOfToDoFiles());
    if (status <= 5)
        return PictureShareCommon::stringOfStatus(status);
    // Statuses above 5 are errors, whose title can depend on the service. A null title means there
    // is none, and the general status text takes its place.
    const QString title = PictureShareCommon::errorTitleOfStatus(status, uint8_t(job.serverType()));
    return title.isNull() ? PictureShareCommon::stringOfStatus(status) : title;
}

const PictureShareListCell::RowWidgets* PictureShareListCell::widgetsOf(const PictureShareJob* job) const
{
    // The result points into the hash, so it must not be kept across a paint or a job removal,
    // which can insert or erase entries.
    auto it = m_widgets.constFind(job);
    return it == m_widgets.constEnd() ? nullptr : &it.value();
}

// Walks the rows and compares addresses; the cast serves that comparison and the sender is not
// used as a widget. The keys are stored as const pointers, hence the const_cast on the way out.
PictureShareJob* PictureShareListCell::jobOfSender(const QObject* sender) const
{
    if (!sender)
        return nullptr;
    for (auto it = m_widgets.cbegin(); it != m_widgets.cend(); ++it) {
        const RowWidgets& w = it.value();
        if (controlsOf(w).contains(static_cast<QWidget*>(const_cast<QObject*>(sender))))
            return const_cast<PictureShareJob*>(it.key());
    }
    return nullptr;
}

// Returns the job's entry, creating its eight controls if there is none. The reference is into the
// hash and holds until the next insert or erase, so rowLayout and place each look it up anew.
// Painting is const, which is why the hash is mutable and why the signals need a non-const this.
PictureShareListCell::RowWidgets& PictureShareListCell::widgetsFor(PictureShareJob* job) const
{
    auto it = m_widgets.find(job);
    if (it != m_widgets.end())
        return it.value();
    // Made here, on the main thread, the first time the job is drawn.
    auto* self = const_cast<PictureShareListCell*>(this);
    QWidget* port = m_view->viewport();
    RowWidgets w;
    w.enableCheck = new QCheckBox(port);
    w.enableCheck->setObjectName(QStringLiteral("enableCheck"));
    // Listens to clicked, not toggled: place calls setChecked on each paint, and that must not
    // count as the user switching the job. The lambda looks the job up at click time instead of
    // capturing it, so a job whose entry is gone emits nothing.
    connect(w.enableCheck, &QCheckBox::clicked, self, [self] {
        if (PictureShareJob* j = self->jobOfSender(self->sender()))
            emit self->enableJob(j);
    });
    w.cancelButton = new QPushButton(tr("Cancel"), port);
    w.cancelButton->setObjectName(QStringLiteral("cancelButton"));
    connect(w.cancelButton, &QPushButton::clicked, self, [self] {
        if (PictureShareJob* j = self->jobOfSender(self->sender()))
            emit self->cancelJob(j);
    });
    w.uploadLink = new QNLinkButton(port);
    w.uploadLink->setObjectName(QStringLiteral("uploadLink"));
    // The title is set here already because rowLayout measures this link before place gives it its
    // styled title.
    w.uploadLink->setLinkTitle(PictureShareUi::picture("BUTTON_UPLOAD"), true);
    connect(w.uploadLink, &QPushButton::clicked, self, [self] {
        if (PictureShareJob* j = self->jobOfSender(self->sender()))
            emit self->uploadNow(j);
    });
    w.errorLink = new QNLinkButton(port);
    w.errorLink->setObjectName(QStringLiteral("errorLink"));
    connect(w.errorLink, &QPushButton::clicked, self, [self] {
        if (PictureShareJob* j = self->jobOfSender(self->sender()))
            emit self->showErrorLog(j);
    });
    w.removeButton = new QPushButton(tr("Remove"), port);
    w.removeButton->setObjectName(QStringLiteral("removeButton"));
    connect(w.removeButton, &QPushButton::clicked, self, [self] {
        if (PictureShareJob* j = self->jobOfSender(self->sender()))
            emit self->removeJob(j);
    });
    // The three settings links differ only in name and signal. The inner lambda takes the signal
    // by value since it outlives this function, while the outer one may use references.
    auto link = [&](QPointer<QNLinkButton>* button, const char* name, void (PictureShareListCell::*signal)(PictureShareJob*)) {
        *button = new QNLinkButton(port);
        (*button)->setObjectName(QString::fromLatin1(name));
        connect(*button, &QPushButton::clicked, self, [self, signal] {
            if (PictureShareJob* j = self->jobOfSender(self->sender()))
                emit(self->*signal)(j);
        });
    };
    link(&w.pathLink, "pathLink", &PictureShareListCell::editPath);
    link(&w.extInfo1Link, "extInfo1Link", &PictureShareListCell::editUser);
    link(&w.extInfo2Link, "extInfo2Link", &PictureShareListCell::editExtra);
    // Hidden explicitly, since Qt would otherwise show new children along with their parent; place
    // decides what becomes visible.
    for (QWidget* c : controlsOf(w))
        c->hide();
    return *m_widgets.insert(job, w);
}

// A job that was not drawn yet has no entry and needs nothing. The job serves as a key here and is
// not dereferenced. The entry has to go as well: keys are bare addresses, and a new job allocated
// at the same address would otherwise find an entry with null controls.
void PictureShareListCell::takeOff(PictureShareJob* job)
{
    auto it = m_widgets.find(job);
    if (it == m_widgets.end())
        return;
    for (QWidget* c : controlsOf(it.value()))
        delete c;
    m_widgets.erase(it);
}

void PictureShareListCell::hideAll()
{
    // as_const keeps the range-for from detaching the shared hash.
    for (const RowWidgets& w : std::as_const(m_widgets))
        for (QWidget* c : controlsOf(w))
            c->hide();
}

// Collects the controls that still exist. A QPointer turns null when its widget is destroyed, for
// instance together with the viewport, so callers can use the list without checking for null.
QList<QWidget*> PictureShareListCell::controlsOf(const RowWidgets& w)
{
    QList<QWidget*> out;
    for (QWidget* c : std::initializer_list<QWidget*>{w.enableCheck, w.cancelButton, w.uploadLink, w.errorLink,
                                                     w.removeButton, w.pathLink, w.extInfo1Link, w.extInfo2Link})
        if (c)
            out.append(c);
    return out;
}

QSize PictureShareListCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The selected row is taller: the table's geometry decides.
    if (auto* table = qobject_cast<QNRowResizableTableView*>(m_view))
        return QSize(option.rect.width(), int(std::lround(table->geometry().heightOfRow(index.row()))));
    return QSize(option.rect.width(), kRowHeight);
}

// Turns the row rectangle into column positions. For a row 600 wide at x = 0, col is 108, the
// service column starts at 216 and the status column at 324 + 54 = 378. The status decides which
// rectangles of the last column are filled; the others stay null. Creates the job's controls if
// needed, because their size hints enter the result.
PictureShareListCell::RowLayout PictureShareListCell::rowLayout(PictureShareJob* job, const QRect& r, bool highlighted) const
{
    RowWidgets& w = widgetsFor(job);
    RowLayout l;
    const int col = r.width() * 18 / 100;
    // Uses the fixed base height, not r.height(), so the main line stays where it is when the row
    // grows on selection.
    const int midY = r.top() + kRowHeight / 2;
    const uint32_t status = job->status();
    const bool processing = status == 3;
    auto centred = [midY](int x, QSize size) { return QRect(QPoint(x, midY - size.height() / 2), size); };
    // Each column ends where the next begins: nothing runs under its neighbour, whatever the
    // width of the window.
    l.check = QRect(r.left() + kMargin, midY - 10, 20, 20);
    l.icon = QRect(r.left() + 34, midY - 16, 32, 32);
    const int serviceLeft = r.left() + col * 2;
    const int statusLeft = r.left() + col * 3 + col / 2;
    // The right edge is inclusive, as in QRect, which is why widths and left edges below carry a +
    // 1. In the 600 wide row it is 599 - 8 = 591; an upload link 60 wide then starts at 532 and
    // moves the edge for the status to 524.
    int right = r.right() - kMargin;
    if (!PictureShareCommon::isPreparingUpload(status)) {
        l.upload = centred(right - w.uploadLink->sizeHint().width() + 1, w.uploadLink->sizeHint());
        right = l.upload.left() - kMargin;
    }
    // In the 600 wide row this is 216 - 8 - 72 = 136 wide. At 200 the sum would be 72 - 8 - 72 =
    // -8, so it is held at 0 here and in the other columns.
    l.pathText = QRect(r.left() + 72, midY - 18, std::max(0, serviceLeft - kMargin - r.left() - 72), 18);
    l.hostText = l.pathText.translated(0, 18);
    l.badge = QRect(serviceLeft, midY - 10, 20, 20);
    l.serviceText = QRect(serviceLeft + 26, r.top() + 6, std::max(0, statusLeft - kMargin - serviceLeft - 26), 18);
    l.extInfo1 = QRect(serviceLeft + 26, r.top() + 24, l.serviceText.width(), 18);
    // Reaches 60 below the row's top, past the base height of 50; place shows this link on the
    // highlighted row alone, which is taller.
    l.extInfo2 = l.extInfo1.translated(0, 18);
    if (processing) {
        l.statusIcon = QRect(statusLeft, midY - 8, 16, 16);
        const QSize cancel = w.cancelButton->sizeHint();
        l.cancel = centred(right - cancel.width() + 1, cancel);
        l.statusText = QRect(statusLeft + 20, midY - 9, std::max(0, l.cancel.left() - 4 - statusLeft - 20), 18);
    } else if (status > 5) {
        l.statusIcon = QRect(statusLeft, midY - 8, 16, 16);
        // As wide as the rest of the column: the link cuts its title to it.
        l.errorLink = centred(statusLeft + 20, QSize(std::max(0, right - statusLeft - 20 + 1), w.errorLink->sizeHint().height()));
    } else {
        l.statusText = QRect(statusLeft, midY - 9, std::max(0, right - statusLeft + 1), 18);
    }
    if (highlighted) {
        // Measured from the bottom of the actual row, so it follows the taller height of the
        // highlighted row.
        const QSize remove = w.removeButton->sizeHint();
        l.remove = QRect(QPoint(r.right() - kMargin - remove.width() + 1, r.bottom() - 4 - remove.height() + 1), remove);
    }
    return l;
}

// Brings the job's controls in line with its present state. It runs at the end of each paint of
// the row, so everything that an earlier paint may have set differently, visibility and palette
// included, is set again.
void PictureShareListCell::place(PictureShareJob* job, const RowLayout& l, bool highlighted) const
{
    RowWidgets& w = widgetsFor(job);
    const uint32_t status = job->status();
    const bool processing = status == 3;

    w.enableCheck->setChecked(job->isEnabled());
    w.enableCheck->setEnabled(!processing);
    w.enableCheck->setGeometry(l.check);
    w.enableCheck->show();

    w.cancelButton->setVisible(processing);
    if (processing)
        w.cancelButton->setGeometry(l.cancel);

    const bool error = status > 5;
    w.errorLink->setVisible(error);
    if (error) {
        // Live only where the log can be read: the highlighted row of an enabled job in error.
        const bool live = highlighted && job->isEnabled() && (status & 0x10);
        // The button adds kLinkMargin to its title's width, so the title gets that much less: in a
        // rectangle 150 wide it may take 142.
        w.errorLink->setMaxWidth(l.errorLink.width() - kLinkMargin);
        // The widget outlives the highlight, so a row that lost it needs the default palette back.
        w.errorLink->setPalette(highlighted ? onBandPalette(m_view->palette()) : QPalette());
        setRowLink(w.errorLink, statusText(*job, 0), live, highlighted && !darkBand(m_view->palette()));
        w.errorLink->setGeometry(l.errorLink);
    }

    // rowLayout leaves this rectangle null for a job that is preparing an upload; the null value
    // is the sign to hide the link.
    const bool uploadable = !l.upload.isNull();
    w.uploadLink->setVisible(uploadable);
    if (uploadable) {
        w.uploadLink->setPalette(highlighted ? onBandPalette(m_view->palette()) : QPalette());
        setRowLink(w.uploadLink, PictureShareUi::picture("BUTTON_UPLOAD"), job->isEnabled(),
                   highlighted && !darkBand(m_view->palette()));
        w.uploadLink->setGeometry(l.upload);
    }

    // The job's folder, account and tags or album open their edit dialogs from the highlighted row.
    const bool account = job->serverType() == kPictServerFlickr || job->serverType() == kPictServerPicasa;
    const QString second = job->serverType() == kPictServerPicasa ? job->albumName() : job->tags();
    struct Link {
        QNLinkButton* button;
        QString title;
        QRect rect;
        bool shown;
    } links[] = {
        {w.pathLink, shortPath(job->path()), QRect(l.pathText.left(), l.pathText.top() - 2, l.pathText.width(), 20), highlighted},
        {w.extInfo1Link, job->userName(), l.extInfo1, highlighted && account},
        {w.extInfo2Link, second.isEmpty() ? QStringLiteral("-") : second, l.extInfo2, highlighted && account},
    };
    // A job that is uploading keeps its settings until the upload ends.
    const bool editable = job->isEnabled() && !processing;
    const QPalette onBand = onBandPalette(m_view->palette());
    const bool lightBand = !darkBand(m_view->palette());
    for (const Link& link : links) {
        // Links that are not shown are skipped with their old title and palette, which are
        // refreshed before they appear again.
        link.button->setVisible(link.shown);
        if (!link.shown)
            continue;
        link.button->setPalette(onBand);
        link.button->setMaxWidth(link.rect.width() - kLinkMargin);
        setRowLink(link.button, link.title, editable, lightBand);
        // The size hint is read after the title and maximum width are set, since it depends on
        // both. Taking the smaller width keeps a short title from reacting to clicks in the empty
        // part of its column.
        link.button->setGeometry(QRect(link.rect.topLeft(),
                                       QSize(std::min(link.button->sizeHint().width(), link.rect.width()), link.rect.height())));
    }

    w.removeButton->setVisible(highlighted);
    // An uploading job has to be cancelled or finish before it can be removed.
    w.removeButton->setEnabled(!processing);
    if (highlighted)
        w.removeButton->setGeometry(l.remove);
}

// Draws the row's texts and icons, then hands the same layout to place so that controls and
// drawing line up.
void PictureShareListCell::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    PictureShareJob* job = jobOf(index);
    // Returns before rowLayout, which would otherwise create controls again for a job that takeOff
    // has already cleared.
    if (!job || job->isRemoved())
        return;
    const bool highlighted = option.state & QStyle::State_Selected;
    const RowLayout l = rowLayout(job, option.rect, highlighted);
    QFont font = option.font;
    QFont bold = font;
    bold.setBold(true);
    QFont small = font;
    small.setPointSizeF(font.pointSizeF() * 0.9);
    // On the highlighted row's band, texts in the band's own text colour.
    const QColor text = highlighted ? bandText(m_view->palette()) : option.palette.color(QPalette::Text);
    const QColor dim = highlighted ? bandDimText(m_view->palette()) : option.palette.color(QPalette::PlaceholderText);

    // The view uses this painter for other rows too, so pen, brush, font and render hints are
    // restored at the end.
    p->save();
    // Folder and path.
    static const QIcon folder = QFileIconProvider().icon(QFileIconProvider::Folder);
    folder.paint(p, l.icon);
    if (!highlighted) // the highlighted row shows the folder as its link
        drawLine(p, l.pathText, shortPath(job->path()), bold, text);
    drawLine(p, l.hostText, job->serverHostName(), small, dim);

    // Service, and the account on the highlighted row (its links).
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(Qt::NoPen);
    p->setBrush(serviceColor(job->serverType()));
    p->drawRoundedRect(l.badge, 4, 4);
    p->setPen(Qt::white);
    p->setFont(bold);
    // The badge carries the first letter of the service name: "F", "P" or "?".
    p->drawText(l.badge, Qt::AlignCenter, serviceName(job->serverType()).left(1));
    drawLine(p, l.serviceText, serviceName(job->serverType()), font, text);

    // Status.
    const uint32_t status = job->status();
    if (status > 5) {
        p->setPen(Qt::NoPen);
        p->setBrush(QColor(210, 40, 30));
        p->drawEllipse(l.statusIcon);
        p->setPen(Qt::white);
        p->setFont(bold);
        p->drawText(l.statusIcon, Qt::AlignCenter, QStringLiteral("!"));
    } else if (status == 3) {
        // Spinner: a ring of ticks, the newest darkest, turning one tick per timer step.
        m_spinnerDrawn = true;
        // Calling start() on a running timer would begin its interval anew, and frequent repaints
        // could then hold the spinner still.
        if (!m_spin.isActive())
            m_spin.start();
        p->save();
        // The origin moves to the icon's centre, so each tick is the same short line from radius 4
        // to 7, turned by 45 degrees. Opacity climbs from 40 for the first tick to 40 + 7 * 25 =
        // 215 for the last; m_phase shifts the whole ring by one tick per step.
        p->translate(l.statusIcon.center());
        p->rotate(45 * m_phase);
        for (int i = 0; i < 8; ++i) {
            QColor tick = text;
            tick.setAlpha(40 + i * 25);
            p->setPen(QPen(tick, 2, Qt::SolidLine, Qt::RoundCap));
            p->drawLine(QPointF(0, -4), QPointF(0, -7));
            p->rotate(45);
        }
        p->restore();
        drawLine(p, l.statusText, statusText(*job, 0), font, text);
    } else {
        // The remaining statuses are 0 to 5 without 3; the current time is what "uploaded ... ago"
        // is counted from.
        const time_t now = Clock::current().wallSeconds();
        drawLine(p, l.statusText, statusText(*job, now), font, job->isEnabled() ? text : dim);
    }
    p->restore();

    place(job, l, highlighted);
}
