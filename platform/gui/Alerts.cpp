#include "Alerts.h"

#include "MainThread.h"
#include "ScreenFit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStyle>

#include <mutex>

namespace {

struct State {
    std::mutex mutex;
    std::optional<int> next;
    std::optional<int> automatic;
    QList<Alerts::Shown> shown;
};

State& state()
{
    static State s;
    return s;
}

// Panels being shown, innermost last; main thread only.
QList<QPointer<QMessageBox>>& openPanels()
{
    static QList<QPointer<QMessageBox>> panels;
    return panels;
}

} // namespace

namespace {

// Records the panel and returns the answer a test preset for it, if any.
std::optional<int> recordPanel(const QString& title, const QString& message, const QStringList& buttons,
                               Alerts::Icon icon = Alerts::Icon::Application, const QString& details = {})
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.shown.append({title, message, buttons, icon, details});
    while (s.shown.size() > Alerts::kHistory)
        s.shown.removeFirst();
    if (s.next) {
        const std::optional<int> preset = s.next;
        s.next.reset();
        return preset;
    }
    return s.automatic;
}

// The panel as the desktop's alert panels look: the title is the window's, the message is said
// once as plain text the user may select (an address, a file name), beside the application's
// icon (a standard one without).
void prepareBox(QMessageBox& box, const QString& title, const QString& message, QWidget* parent,
                Alerts::Icon icon = Alerts::Icon::Application)
{
    ScreenFit::keepOnScreen(&box);
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setText(message.isEmpty() ? title : message);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A mark above a capital ("Ü", "Å") can reach over the font's ascent: on the first line it
    // would be cut off at the label's top edge. Such a text gets room above it; a selectable
    // text is drawn clipped to its own lines whatever the room, so it is then shown plain.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        const QFontMetrics metrics(label->font());
        const int over = -metrics.boundingRect(box.text()).top() - metrics.ascent();
        if (over > 0) {
            box.setTextInteractionFlags(Qt::NoTextInteraction);
            label->setContentsMargins(0, over + 1, 0, 0);
        }
    }
    const QIcon appIcon = QApplication::windowIcon();
    if (icon == Alerts::Icon::Warning) {
        box.setIcon(QMessageBox::Warning);
    } else if (appIcon.isNull()) {
        box.setIcon(QMessageBox::Information);
    } else {
        const int side = box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box);
        box.setIconPixmap(appIcon.pixmap(QSize(side, side), box.devicePixelRatioF()));
    }
    if (parent)
        box.setWindowModality(Qt::WindowModal);
}

void execBox(QMessageBox& box)
{
    openPanels().append(&box);
    box.exec();
    openPanels().removeAll(&box);
}

} // namespace

int Alerts::runAlertPanel(const QString& title, const QString& message, const QString& defaultButton,
                          const QString& alternateButton, const QString& otherButton, QWidget* parent,
                          Icon icon, const QString& details)
{
    QStringList buttons{defaultButton};
    if (!alternateButton.isEmpty())
        buttons.append(alternateButton);
    if (!otherButton.isEmpty())
        buttons.append(otherButton);
    if (const std::optional<int> preset = recordPanel(title, message, buttons, icon, details))
        return *preset;
    // A quit unwinds the main thread's stack: nobody is there to answer, as if cancelled.
    const int cancelled = alternateButton.isEmpty() ? AlertDefaultReturn : AlertAlternateReturn;
    if (MainThread::unwinding())
        return cancelled;

    QMessageBox box(parent);
    prepareBox(box, title, message, parent, icon);
    if (!details.isEmpty())
        box.setDetailedText(details);
    QPushButton* def = box.addButton(defaultButton, QMessageBox::AcceptRole);
    QPushButton* alt = alternateButton.isEmpty() ? nullptr : box.addButton(alternateButton, QMessageBox::RejectRole);
    QPushButton* other = otherButton.isEmpty() ? nullptr : box.addButton(otherButton, QMessageBox::ActionRole);
    box.setDefaultButton(def);
    if (alt)
        box.setEscapeButton(alt);
    execBox(box);
    QAbstractButton* clicked = box.clickedButton();
    if (!clicked)
        return cancelled; // closed by dismissOpenPanels()
    if (alt && clicked == alt)
        return AlertAlternateReturn;
    if (other && clicked == other)
        return AlertOtherReturn;
    return AlertDefaultReturn;
}

int Alerts::runQuestion(const QString& title, const QString& message, const QString& yesButton,
                        const QString& noButton, const QString& cancelButton, QWidget* parent)
{
    if (const std::optional<int> preset = recordPanel(title, message, {yesButton, noButton, cancelButton}))
        return *preset;
    if (MainThread::unwinding())
        return AlertOtherReturn;

    QMessageBox box(parent);
    prepareBox(box, title, message, parent);
    QPushButton* yes = box.addButton(yesButton, QMessageBox::YesRole);
    QPushButton* no = box.addButton(noButton, QMessageBox::NoRole);
    QPushButton* cancel = box.addButton(cancelButton, QMessageBox::RejectRole);
    box.setDefaultButton(yes);
    // Escape and the close box press Cancel, never No.
    box.setEscapeButton(cancel);
    execBox(box);
    QAbstractButton* clicked = box.clickedButton();
    if (clicked == yes)
        return AlertDefaultReturn;
    if (clicked == no)
        return AlertAlternateReturn;
    return AlertOtherReturn;
}

void Alerts::dismissOpenPanels()
{
    const QList<QPointer<QMessageBox>> panels = openPanels();
    for (const QPointer<QMessageBox>& box : panels)
        if (box)
            box->reject();
}

void Alerts::setNextAnswer(int answer)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.next = answer;
}

void Alerts::setAutomaticAnswer(std::optional<int> answer)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.automatic = answer;
}

QList<Alerts::Shown> Alerts::shown()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.shown;
}

void Alerts::clearShown()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.shown.clear();
}
