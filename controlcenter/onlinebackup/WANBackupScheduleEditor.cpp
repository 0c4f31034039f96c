/*
 * Builds the schedule dialog and turns its controls back into an update option, hour and minute.
 * The constructor gathers the distinct times from the answers, picks the page from them, fills
 * both pages and presets their controls. The page is fixed from then on, and the accessors and
 * chosen() use it to select the matching button group and time lists. Nothing is sent from here:
 * the caller reads chosen() after the dialog closes.
 */
#include "WANBackupScheduleEditor.h"

#include "WANBackupPaths.h"
#include "ScreenFit.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

using namespace WANBackupPaths;

WANBackupScheduleEditor::WANBackupScheduleEditor(const QList<Answer>& answers, QWidget* parent)
    : QDialog(parent), m_answers(answers)
{
    ScreenFit::keepOnScreen(this);
    setObjectName(QStringLiteral("WBOptionWindow"));
    setWindowTitle(QStringLiteral("Options"));
    setWindowModality(Qt::WindowModal);
    // Points into m_answers, not into the caller's list, so it stays valid while the constructor
    // runs.
    const WANBackupOption* first = nullptr;
    for (const Answer& a : m_answers) {
        if (!hasTime(a.option))
            continue;
        if (!first)
            first = &a.option;
        // Duplicates are judged by the displayed text, which knows only half hours: 14:10 and
        // 14:45 both show as "02:00 PM" and give one entry.
        const QString t = timeText(a.option.updateHour(), a.option.updateMinute());
        if (!m_times.contains(t))
            m_times << t;
    }
    // Several appliances with at least one time choose among them; otherwise one choice for all.
    m_page = m_answers.size() >= 2 && !m_times.isEmpty() ? 1 : 0;

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Upload new files."), this));
    m_pages = new QStackedWidget(this);

    // Both pages are built whichever is shown, so both slots of the hour, minute and AM/PM arrays
    // are filled before the presets below use them. The stack takes ownership of each page when it
    // is added.
    auto* single = new QWidget;
    single->setObjectName(QStringLiteral("WBSingleOption"));
    auto* singleLayout = new QVBoxLayout(single);
    m_singleGroup = new QButtonGroup(single);
    auto* anyTime = new QRadioButton(QStringLiteral("Anytime new files are available"), single);
    auto* atTime = new QRadioButton(QStringLiteral("At a new time:"), single);
    // The button ids are the mode values that chosen() gets back from checkedId(), so they must
    // stay in step with the enum.
    m_singleGroup->addButton(anyTime, kAnyTime);
    m_singleGroup->addButton(atTime, kAtTime);
    singleLayout->addWidget(anyTime);
    singleLayout->addWidget(atTime);
    singleLayout->addWidget(timeRow(0));
    m_pages->addWidget(single);

    auto* multi = new QWidget;
    multi->setObjectName(QStringLiteral("WBMultiOption"));
    auto* multiLayout = new QVBoxLayout(multi);
    m_multiGroup = new QButtonGroup(multi);
    auto* multiAny = new QRadioButton(QStringLiteral("Anytime new files are available"), multi);
    auto* same = new QRadioButton(QStringLiteral("At the same time each day:"), multi);
    auto* fresh = new QRadioButton(QStringLiteral("At a new time:"), multi);
    m_multiGroup->addButton(multiAny, kAnyTime);
    m_multiGroup->addButton(same, kSameTime);
    m_multiGroup->addButton(fresh, kAtTime);
    m_sameTime = new QComboBox(multi);
    m_sameTime->addItems(m_times);
    multiLayout->addWidget(multiAny);
    multiLayout->addWidget(same);
    multiLayout->addWidget(m_sameTime);
    multiLayout->addWidget(fresh);
    multiLayout->addWidget(timeRow(1));
    m_pages->addWidget(multi);
    m_pages->setCurrentIndex(m_page);
    layout->addWidget(m_pages);

    // The single page starts from the one appliance's schedule.
    const WANBackupOption* shown = m_page == 0 && m_answers.size() == 1 ? &m_answers.first().option : first;
    // A single answer may lack a usable time; the lists then keep the 12:00 AM set by timeRow.
    if (shown && hasTime(*shown)) {
        const TimeIndices t = indicesFromTime(shown->updateHour(), shown->updateMinute());
        // Both rows get the same preset, although only the row on the current page is read later.
        for (int p = 0; p < 2; ++p) {
            m_hour[p]->setCurrentIndex(t.hour);
            m_minute[p]->setCurrentIndex(t.minute);
            m_ampm[p]->setCurrentIndex(t.ampm);
        }
    }
    // On the single page "any time" is checked when the one appliance uses it, or when there is no
    // schedule to show: no answers, or several without a time. One appliance set to a fixed time
    // gets "At a new time", even if its stored time is out of range.
    const bool anyChosen = m_page == 0 && m_answers.size() == 1 && m_answers.first().option.updateOption() == kAnyTime;
    if (m_page == 0)
        (anyChosen || !shown ? anyTime : atTime)->setChecked(true);
    else
        same->setChecked(true);

    // Text buttons, as in every other dialog (the standard ones carry the style's icons).
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

QWidget* WANBackupScheduleEditor::timeRow(int page)
{
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(24, 0, 0, 0);
    m_hour[page] = new QComboBox(row);
    // Label i sits at index i - 1, the offset that TimeIndices and hourFromIndices rely on.
    for (int i = 1; i <= 12; ++i)
        m_hour[page]->addItem(QString::asprintf("%02d", i));
    m_minute[page] = new QComboBox(row);
    m_minute[page]->addItems({QStringLiteral("00"), QStringLiteral("30")});
    m_ampm[page] = new QComboBox(row);
    m_ampm[page]->addItems({QStringLiteral("AM"), QStringLiteral("PM")});
    // Index 11 is "12"; with the other lists at their first item a new row reads 12:00 AM.
    m_hour[page]->setCurrentIndex(11);
    h->addWidget(m_hour[page]);
    h->addWidget(new QLabel(QStringLiteral(":"), row));
    h->addWidget(m_minute[page]);
    h->addWidget(m_ampm[page]);
    h->addStretch();
    return row;
}

// The page is identified by the object name given in the constructor, "WBSingleOption" or
// "WBMultiOption".
QString WANBackupScheduleEditor::currentPage() const { return m_pages->currentWidget()->objectName(); }

bool WANBackupScheduleEditor::chosen(uint8_t* option, uint8_t* hour, uint8_t* minute) const
{
    // The constructor checks one button in the visible page's group, so an id is there to read.
    const int mode = modeGroup()->checkedId();
    // Any time on the multi page carries 00:00; on the single page the time its lists show.
    if (mode == kAnyTime && m_page == 1) {
        *option = 1;
        *hour = 0;
        *minute = 0;
        return true;
    }
    *option = mode == kAnyTime ? 1 : 0;
    // kSameTime exists only in this dialog: the option has already been set to 0, and the time
    // comes from parsing the selected text. "02:30 PM" gives 14 and 30.
    if (mode == kSameTime)
        return parseTimeText(m_sameTime->currentText(), hour, minute);
    // Reached for a new time, and for any time on the single page. Indices 1, 1 and 1 give 14:30.
    const TimeIndices t{hourBox()->currentIndex(), minuteBox()->currentIndex(), ampmBox()->currentIndex()};
    *hour = hourFromIndices(t);
    *minute = minuteFromIndices(t);
    return true;
}
