/*
 * Holds what one job row consists of: its widgets, their images and spinner, and the flat model
 * that passes rows to the view. The row's constructor makes the widgets hidden and without a
 * parent; WANBackupListCell::place later moves them onto a table's viewport while painting. From
 * then on both the viewport and the row can delete them, which is why the row keeps them in
 * QPointers. The model holds plain row pointers, so a row must outlive its stay in the list given
 * to setRows.
 */
#include "WANBackupJobRow.h"

#include "QNCells.h"
#include "QNCommonWidgets.h"
#include "QNFontAttr.h"
#include "QNLinkButton.h"

#include <QCheckBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include <cmath>

namespace {

// A bundle image, or a small drawing of our own when the bundle has none.
QIcon imageOr(const QString& name, const std::function<void(QPainter&)>& draw)
{
    // The bundle image wins. Otherwise draw runs at once, before the function returns, with
    // coordinates from 0 to 24.
    const QIcon icon = QNCommonWidgets::imageNamed(name);
    if (!icon.isNull())
        return icon;
    QPixmap pm(24, 24);
    // A new pixmap has undefined content, so it is cleared before the first stroke.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
    return QIcon(pm);
}

QIcon cancelImage(const QColor& fill)
{
    return imageOr(QString(), [fill](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawEllipse(QRectF(3, 3, 18, 18));
        p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(8.5, 8.5), QPointF(15.5, 15.5));
        p.drawLine(QPointF(15.5, 8.5), QPointF(8.5, 15.5));
    });
}

} // namespace

WANProgressIndicator::WANProgressIndicator(QWidget* parent) : QWidget(parent), m_timer(new QTimer(this))
{
    m_timer->setInterval(80);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // Twelve steps of 80 ms make one turn in 960 ms.
        m_step = (m_step + 1) % 12;
        update();
    });
}

void WANProgressIndicator::startAnimation()
{
    m_timer->start();
}

void WANProgressIndicator::stopAnimation()
{
    m_timer->stop();
}

bool WANProgressIndicator::isAnimating() const
{
    return m_timer->isActive();
}

void WANProgressIndicator::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half the shorter side keeps the mark round and inside the widget when it is not square.
    const qreal r = std::min(width(), height()) / 2.0;
    p.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < 12; ++i) {
        // Adding 12 keeps the remainder from going negative. With m_step 3, spoke 3 has age 0 and
        // alpha 255, while spoke 2 has age 11 and alpha 57.
        const int age = (i - m_step + 12) % 12;
        p.setPen(QPen(QColor(60, 60, 60, 255 - age * 18), r / 5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.9));
        // The rotation adds up over the loop, so the same upward line gives twelve spokes 30
        // degrees apart.
        p.rotate(30);
    }
}

WANBackupJobRow::WANBackupJobRow(std::shared_ptr<WANBackupJob> job, QObject* parent)
    : QObject(parent)
    , m_job(std::move(job))
{
    _enableChkbox = new QCheckBox;
    _enableChkbox->setObjectName(QStringLiteral("enableCheckbox"));
    _prgInd = new WANProgressIndicator;
    _prgInd->setObjectName(QStringLiteral("progressIndicator"));
    _pathLink = new QLabel;
    _pathLinkButton = new QNLinkButton;
    _pathLinkButton->setObjectName(QStringLiteral("pathLinkButton"));
    _pathLinkButton->setFlat(true);

    _cancelButton = new QNButtonCellWithMEntered;
    _cancelButton->setObjectName(QStringLiteral("cancelButton"));
    _cancelButton->setIcon(imageOr(QStringLiteral("cancel_off.png"), [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(150, 150, 150));
        p.drawEllipse(QRectF(3, 3, 18, 18));
        p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(8.5, 8.5), QPointF(15.5, 15.5));
        p.drawLine(QPointF(15.5, 8.5), QPointF(8.5, 15.5));
    }));
    const QIcon over = QNCommonWidgets::imageNamed(QStringLiteral("cancel_over.png"));
    _cancelButton->setMouseEnteredImage(over.isNull() ? cancelImage(QColor(200, 60, 50)) : over);
    const QIcon down = QNCommonWidgets::imageNamed(QStringLiteral("cancel_down.png"));
    _cancelButton->setAlternateImage(down.isNull() ? cancelImage(QColor(110, 30, 25)) : down);
    _cancelButton->setIconSize(QSize(24, 24));

    _rmButton = new QPushButton(QStringLiteral("remove"));
    _rmButton->setObjectName(QStringLiteral("removeButton"));
    _rmButton->resize(72, 20);
    _browseButton = new QPushButton(QStringLiteral("Browse"));
    _browseButton->setObjectName(QStringLiteral("browseButton"));
    _browseButton->resize(72, 20);

    _uploadButton = new QNLinkButton;
    _uploadButton->setObjectName(QStringLiteral("uploadButton"));
    _uploadButton->setIcon(imageOr(QStringLiteral("Arrow.ico"), [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 110, 220));
        QPolygonF arrow;
        arrow << QPointF(12, 3) << QPointF(20, 12) << QPointF(15, 12) << QPointF(15, 21) << QPointF(9, 21)
              << QPointF(9, 12) << QPointF(4, 12);
        p.drawPolygon(arrow);
    }));
    _uploadButton->setIconSize(QSize(12, 12));
    // The title is set once, here, because measuredWidths reads the link's width before place
    // first shows it.
    _uploadButton->setLinkTitle(QStringLiteral("upload now"), QNFontAttr::enabledJobBlueColorAndUnderlineFontAttribute(false),
                                true);
    // A widget without a parent would open as a window of its own, so all start hidden.
    for (QWidget* w : std::initializer_list<QWidget*>{_enableChkbox, _prgInd, _pathLink, _pathLinkButton, _cancelButton,
                                                     _rmButton, _browseButton, _uploadButton})
        w->hide();
}

// The widgets are not children of the row object, so they are deleted by hand. Those already
// destroyed along with a viewport have null pointers, and deleting null does nothing.
WANBackupJobRow::~WANBackupJobRow()
{
    for (QWidget* w : std::initializer_list<QWidget*>{_enableChkbox, _prgInd, _pathLink, _pathLinkButton, _cancelButton,
                                                     _rmButton, _browseButton, _uploadButton})
        delete w;
}

void WANBackupJobRow::removeFromAllSuperviews()
{
    if (_prgInd)
        _prgInd->stopAnimation();
    for (QWidget* w : std::initializer_list<QWidget*>{_enableChkbox, _prgInd, _pathLink, _pathLinkButton, _cancelButton,
                                                     _rmButton, _browseButton, _uploadButton}) {
        // A widget that was never placed, or is already gone, is left alone. Clearing the parent
        // hands the others back to the row alone, so destroying the old view no longer destroys
        // them.
        if (w && w->parentWidget()) {
            w->hide();
            w->setParent(nullptr);
        }
    }
}

void WANBackupJobModel::setRows(const QList<WANBackupJobRow*>& rows)
{
    // The list changes between the two reset calls, so that views drop their old indexes and
    // selection instead of using them on the new rows.
    beginResetModel();
    m_rows = rows;
    endResetModel();
}

int WANBackupJobModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent means a row is asked for children; a flat table has none.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int WANBackupJobModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 1;
}

QVariant WANBackupJobModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    WANBackupJobRow* row = m_rows[index.row()];
    if (role == RowRole)
        return QVariant::fromValue(static_cast<void*>(row));
    if (role == Qt::DisplayRole)
        return row->job()->jobName();
    return {};
}
