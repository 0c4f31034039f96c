/*
 * Builds the tab's dialogs: the upload schedule, the error and limit-error windows, and the list
 * of logged errors. They hold widgets and no job data; the owner fills them through methods such
 * as showSingle, setError and setEntries and reads the choices back from the public widget
 * members. Closing goes through the shared base class, which lets a handler set by the owner
 * decide. Object names are set on the windows and many of their controls, so these can be found by
 * name.
 */
#include "PictureShareWindows.h"

#include "PictureShareCommon.h"
#include "PictureShareLog.h"
#include "QNCommonWidgets.h"
#include "ScreenFit.h"
#include "PictureShareUi.h"
#include "Strings.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>

using PictureShareUi::picture;

namespace {

QComboBox* combo(QWidget* parent, const QStringList& items, const char* name)
{
    auto* box = new QComboBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->addItems(items);
    // Shows the whole list without scrolling. A box filled later keeps this limit until it is set
    // again, as setTime does.
    box->setMaxVisibleItems(items.size());
    return box;
}

QStringList hourItems()
{
    QStringList out;
    // Item index is the hour minus 1, and single digits are padded with a space: index 0 is " 1",
    // index 11 is "12".
    for (int h = 1; h <= 12; ++h)
        out << QString::asprintf("%2d", h);
    return out;
}

QRadioButton* radio(QButtonGroup* group, int id, const QString& text, const char* name)
{
    // Made without a parent; the window or page takes it over when it is added to its layout.
    auto* b = new QRadioButton(text);
    b->setObjectName(QString::fromLatin1(name));
    group->addButton(b, id);
    return b;
}

QHBoxLayout* timeRow(QWidget* parent, QComboBox** hour, QComboBox** minute, QComboBox** ampm, const char* prefix)
{
    // Held as a QByteArray so that + joins the prefix and the suffix; combo copies the name before
    // the temporary goes away.
    const QByteArray p(prefix);
    *hour = combo(parent, hourItems(), (p + "Hour").constData());
    *minute = combo(parent, {QStringLiteral("00"), QStringLiteral("30")}, (p + "Minute").constData());
    *ampm = combo(parent, {QStringLiteral("AM"), QStringLiteral("PM")}, (p + "AMPM").constData());
    auto* row = new QHBoxLayout;
    row->setContentsMargins(24, 0, 0, 0);
    row->addWidget(*hour);
    row->addWidget(new QLabel(QStringLiteral(":"), parent));
    row->addWidget(*minute);
    row->addWidget(*ampm);
    row->addStretch();
    return row;
}

QLabel* linkLabel(QWidget* parent, const QString& text, const QString& value)
{
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::RichText);
    // Only the visible text is escaped. The value goes into the href as it is, so it must hold no
    // quotes or markup; it comes back unchanged in linkActivated.
    l->setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(value, text.toHtmlEscaped()));
    l->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    return l;
}

} // namespace

PictureShareDialog::PictureShareDialog(QWidget* parent) : QDialog(parent)
{
    ScreenFit::keepOnScreen(this);
}

void PictureShareDialog::reject()
{
    // QDialog's own reject would hide the window without asking the handler. Going through close()
    // makes Escape take the same path as the close box.
    close();
}

void PictureShareDialog::closeEvent(QCloseEvent* event)
{
    // The handler runs the window's own action, which hides it; that hide comes back here.
    if (m_routing || !m_closeHandler) {
        QDialog::closeEvent(event);
        return;
    }
    // Set only around the handler call, so a close event raised from inside it goes to QDialog
    // instead of calling the handler again.
    m_routing = true;
    // The answer decides the event: true accepts the close, false refuses it. The handler must not
    // delete the window on the spot, because the next line still writes to it; deleteLater is
    // fine.
    const bool close = m_closeHandler(this);
    m_routing = false;
    if (close)
        event->accept();
    else
        event->ignore();
}

// Builds both forms once, as pages of one stack. showSingle and showMulti later choose the page
// and set its controls, so one of them should run before the window is shown.
PictureShareOptionWindow::PictureShareOptionWindow(QWidget* parent) : PictureShareDialog(parent)
{
    setObjectName(QStringLiteral("EditOptionWindow"));
    setWindowTitle(picture("PICTURE_PSO_TITLE"));
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(picture("PICTURE_OPTION_00"), this);
    heading->setObjectName(QStringLiteral("EditOptionTitle"));
    heading->setWordWrap(true);
    layout->addWidget(heading);
    silentNote = new QLabel(this);
    silentNote->setObjectName(QStringLiteral("EditOptionSilent"));
    silentNote->setWordWrap(true);
    silentNote->hide();
    layout->addWidget(silentNote);

    tab = new QStackedWidget(this);
    tab->setObjectName(QStringLiteral("EditOptionTab"));
    auto* single = new QWidget;
    single->setObjectName(QStringLiteral("PSSingleOption"));
    auto* sl = new QVBoxLayout(single);
    singleSelect = new QButtonGroup(this);
    // These ids are stored option values, so any time is 1 here, although it is 0 in the multi
    // form, whose ids are row numbers. The two groups' checked ids cannot be compared.
    sl->addWidget(radio(singleSelect, 1, picture("PICTURE_ANYTIME"), "EditOptionSingleAnytime"));
    sl->addWidget(radio(singleSelect, 0, picture("PICTURE_SETTIME"), "EditOptionSingleNewTime"));
    sl->addLayout(timeRow(single, &singleHour, &singleMinute, &singleAMPM, "EditOptionSingle"));
    sl->addStretch();
    tab->addWidget(single);

    auto* multi = new QWidget;
    multi->setObjectName(QStringLiteral("PSMultiOption"));
    auto* ml = new QVBoxLayout(multi);
    multiSelect = new QButtonGroup(this);
    ml->addWidget(radio(multiSelect, 0, picture("PICTURE_ANYTIME"), "EditOptionMultiAnytime"));
    ml->addWidget(radio(multiSelect, 1, picture("PICTURE_CHOICETIME"), "EditOptionMultiSameTime"));
    // Starts empty. The owner adds the times in use before calling showMulti, which looks at the
    // count.
    multiTimes = combo(multi, {}, "EditOptionMultiTimes");
    auto* timesRow = new QHBoxLayout;
    timesRow->setContentsMargins(24, 0, 0, 0);
    timesRow->addWidget(multiTimes);
    timesRow->addStretch();
    ml->addLayout(timesRow);
    ml->addWidget(radio(multiSelect, 2, picture("PICTURE_SETTIME"), "EditOptionMultiNewTime"));
    ml->addLayout(timeRow(multi, &multiHour, &multiMinute, &multiAMPM, "EditOptionMulti"));
    ml->addStretch();
    tab->addWidget(multi);
    layout->addWidget(tab);

    auto* buttons = new QDialogButtonBox(this);
    okButton = buttons->addButton(picture("BUTTON_OK"), QDialogButtonBox::AcceptRole);
    okButton->setObjectName(QStringLiteral("EditOptionOK"));
    // Return presses OK.
    okButton->setDefault(true);
    cancelButton = buttons->addButton(picture("BUTTON_CANCEL"), QDialogButtonBox::RejectRole);
    cancelButton->setObjectName(QStringLiteral("EditOptionCancel"));
    layout->addWidget(buttons);
    resize(380, 260);
}

void PictureShareOptionWindow::setSilent(const QStringList& names)
{
    silentNote->setText(names.isEmpty() ? QString()
                                        : Strings::format(picture("PICTURE_OPTION_SILENT"), {names.join(QStringLiteral(", "))}));
    // Hiding the label, not just emptying it, also gives its space in the layout back.
    silentNote->setVisible(!names.isEmpty());
}

bool PictureShareOptionWindow::isMultiForm() const
{
    return tab->currentIndex() == 1;
}

void PictureShareOptionWindow::setTime(QComboBox* hour, QComboBox* minute, QComboBox* ampm, int hour24, int minute24)
{
    // The 24-hour value is split over two boxes: the hour item here and AM or PM at the end.
    // Midnight, hour 0, shows as 12 AM.
    hour->setCurrentIndex(PictureShareSchedule::hourItem(hour24));
    // The box offers the half hours, and the time's own minute when it is another: a schedule set
    // elsewhere opens as it is, and OK without a change keeps it.
    for (int i = minute->count() - 1; i >= 0; --i)
        if (minute->itemText(i) != QLatin1String("00") && minute->itemText(i) != QLatin1String("30"))
            minute->removeItem(i);
    // Two digits, to match the item texts: minute 5 is looked up as "05".
    const QString text = QString::asprintf("%02d", minute24);
    // Inserted in order: 15 goes to index 1, giving 00, 15, 30, and 45 goes to index 2, giving 00,
    // 30, 45. The loop above has removed any minute left by an earlier call, so the box never
    // holds more than three items.
    if (minute->findText(text) < 0)
        minute->insertItem(minute24 < 30 ? 1 : 2, text);
    // combo() fixed the limit at two rows, so a third item would otherwise need scrolling.
    minute->setMaxVisibleItems(minute->count());
    minute->setCurrentIndex(minute->findText(text));
    ampm->setCurrentIndex(PictureShareSchedule::ampmItem(hour24));
}

// The minute is read from the item's text, not its index, because an inserted minute shifts the
// indexes: 30 is at index 1 in the plain box but at 2 once 15 is in it.
void PictureShareOptionWindow::timeOf(const QComboBox* hour, const QComboBox* minute, const QComboBox* ampm,
                                      uint8_t* hour24, uint8_t* minute24)
{
    *hour24 = uint8_t(PictureShareSchedule::hourOfItems(hour->currentIndex(), ampm->currentIndex()));
    *minute24 = uint8_t(minute->currentText().toInt());
}

void PictureShareOptionWindow::showSingle(bool scheduled, uint8_t option, int hour24, int minute)
{
    if (scheduled) {
        // button() gives null for an option other than 0 or 1; the choice then stays as it was,
        // while the time is still set.
        if (QAbstractButton* b = singleSelect->button(option))
            b->setChecked(true);
        setTime(singleHour, singleMinute, singleAMPM, hour24, minute);
    } else {
        // Puts the defaults back explicitly, because the window may still hold the values of an
        // earlier showing.
        singleSelect->button(1)->setChecked(true);
        setTime(singleHour, singleMinute, singleAMPM, 0, 0);
    }
    tab->setCurrentIndex(0);
}

void PictureShareOptionWindow::showMulti()
{
    // With no time in use there is nothing to pick, so the row is disabled. The times must already
    // be in the box when this runs.
    multiSelect->button(1)->setEnabled(multiTimes->count() > 0);
    // The group is exclusive, so checking this row clears whichever one was chosen before.
    multiSelect->button(0)->setChecked(true);
    // Index -1 means no current item, the only valid choice for an empty box.
    multiTimes->setCurrentIndex(multiTimes->count() > 0 ? 0 : -1);
    setTime(multiHour, multiMinute, multiAMPM, 0, 0);
    tab->setCurrentIndex(1);
}

// The limit flag picks between two windows that share one layout. The plain one leaves matrix and
// saveButton null, and isLimitWindow relies on that, so matrix must not be created for it.
PictureShareErrorWindow::PictureShareErrorWindow(bool limit, QWidget* parent) : PictureShareDialog(parent)
{
    setObjectName(limit ? QStringLiteral("LimitErrorWindow") : QStringLiteral("ErrorWindow"));
    setWindowTitle(picture("PICTURE_EN_TITLE"));
    auto* layout = new QGridLayout(this);
    auto* icon = new QLabel(this);
    icon->setPixmap(QNCommonWidgets::imageNamed(QStringLiteral("Err.ico")).pixmap(32, 32));
    // Spans the three text rows, so the icon stays at the top left beside the date, title and
    // comment.
    layout->addWidget(icon, 0, 0, 3, 1, Qt::AlignTop);
    date = new QLabel(this);
    title = new QLabel(this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->setWordWrap(true);
    comment = new QLabel(this);
    comment->setWordWrap(true);
    layout->addWidget(date, 0, 1);
    layout->addWidget(title, 1, 1);
    layout->addWidget(comment, 2, 1);
    // Next free grid row. In the limit window the choices take rows 3 and 4, the link 5 and the
    // buttons 6; in the plain one the link takes 3 and the buttons 4.
    int row = 3;
    if (limit) {
        matrix = new QButtonGroup(this);
        auto* newer = radio(matrix, kUploadNewer, picture("PICTURE_ENOTIFY_01"), "LimitErrorNewer");
        auto* older = radio(matrix, kUploadOlder, picture("PICTURE_ENOTIFY_02"), "LimitErrorOlder");
        newer->setParent(this);
        older->setParent(this);
        // Only the starting choice; the owner checks the other button when the job's upload option
        // says so.
        newer->setChecked(true);
        layout->addWidget(newer, row++, 1);
        layout->addWidget(older, row++, 1);
    }
    // Each form has its own link value, so a receiver of linkClicked can tell which window asked
    // for the list.
    logListLink = linkLabel(this, picture("PICTURE_ENOTIFY_03"), limit ? QStringLiteral("PSShowErrList2") : QStringLiteral("PSShowErrList"));
    logListLink->setObjectName(limit ? QStringLiteral("LimitErrorLogListLink") : QStringLiteral("ErrorLogListLink"));
    connect(logListLink, &QLabel::linkActivated, this, &PictureShareErrorWindow::linkClicked);
    layout->addWidget(logListLink, row++, 1);
    auto* buttons = new QDialogButtonBox(this);
    if (limit) {
        // The apply role keeps Save apart from Close: pressing it does not make the button box
        // emit accepted() or rejected().
        saveButton = buttons->addButton(picture("BUTTON_SAVE"), QDialogButtonBox::ApplyRole);
        saveButton->setObjectName(QStringLiteral("LimitErrorSave"));
    }
    okButton = buttons->addButton(picture("BUTTON_CLOSE"), QDialogButtonBox::AcceptRole);
    okButton->setObjectName(limit ? QStringLiteral("LimitErrorOK") : QStringLiteral("ErrorOK"));
    okButton->setDefault(true);
    // Placed in the row after the link and across both columns, so the buttons also run under the
    // icon.
    layout->addWidget(buttons, row, 0, 1, 2);
    layout->setColumnStretch(1, 1);
    resize(440, limit ? 260 : 200);
}

void PictureShareErrorWindow::setError(const QString& dateText, const QString& titleText, const QString& commentText)
{
    date->setText(dateText);
    title->setText(titleText);
    comment->setText(commentText);
}

// The link label is left as it is; only the buttons and choices change state.
void PictureShareErrorWindow::setControlsEnabled(bool enabled)
{
    okButton->setEnabled(enabled);
    // Null in the plain error window, as is matrix below.
    if (saveButton)
        saveButton->setEnabled(enabled);
    if (matrix)
        for (QAbstractButton* b : matrix->buttons())
            b->setEnabled(enabled);
}

PictureShareErrorListWindow::PictureShareErrorListWindow(QWidget* parent) : PictureShareDialog(parent)
{
    setObjectName(QStringLiteral("ErrorListWindow"));
    setWindowTitle(picture("PICTURE_EL_TITLE"));
    // A child of its error window: it stays above it and goes with it.
    setWindowFlag(Qt::Tool);
    auto* layout = new QVBoxLayout(this);
    table = new QTableWidget(0, 4, this);
    table->setObjectName(QStringLiteral("ErrorList"));
    table->setHorizontalHeaderLabels({picture("PICTURE_ELCOLUMN_00"), picture("PICTURE_ELCOLUMN_01"),
                                      picture("PICTURE_ELCOLUMN_02"), picture("PICTURE_ELCOLUMN_03")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->verticalHeader()->hide();
    // Headers take clicks and show an arrow, but the table's own sorting is not turned on, so a
    // click alone moves no rows. New orders have to come in through setEntries.
    table->horizontalHeader()->setSectionsClickable(true);
    table->horizontalHeader()->setSortIndicatorShown(true);
    table->horizontalHeader()->setStretchLastSection(true);
    table->setWordWrap(false);
    // The first three columns take 490 of the window's 640 points at first; the last one stretches
    // over what remains.
    table->setColumnWidth(0, 260);
    table->setColumnWidth(1, 110);
    table->setColumnWidth(2, 120);
    layout->addWidget(table);
    auto* buttons = new QDialogButtonBox(this);
    okButton = buttons->addButton(picture("BUTTON_CLOSE"), QDialogButtonBox::AcceptRole);
    okButton->setObjectName(QStringLiteral("ErrorListOK"));
    layout->addWidget(buttons);
    resize(640, 300);
}

// Replaces the whole content. Row r shows entry r, which holds because the table does not sort
// itself; with sorting on, rows could move while they are being filled.
void PictureShareErrorListWindow::setEntries(const QVariantList& entries)
{
    // Loaded at the first call and shared by all later ones.
    static const QIcon err = QNCommonWidgets::imageNamed(QStringLiteral("Err.ico"));
    // Drops surplus rows from a longer earlier list; an empty list clears the table.
    table->setRowCount(int(entries.size()));
    for (int r = 0; r < entries.size(); ++r) {
        const QVariantMap e = entries.at(r).toMap();
        for (int c = 0; c < 4; ++c) {
            auto* item = new QTableWidgetItem(PictureShareLog::cellText(e, c));
            if (c == 0)
                item->setIcon(err);
            // The table takes ownership of the item and deletes the one it replaces, so refilling
            // does not leak.
            table->setItem(r, c, item);
        }
    }
}
