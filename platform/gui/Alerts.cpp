#include "Alerts.h"

#include "MainThread.h"
#include "ScreenFit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QIcon>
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

int Alerts::runAlertPanel(const QString& title, const QString& message, const QString& defaultButton,
                          const QString& alternateButton, const QString& otherButton, QWidget* parent)
{
    std::optional<int> preset;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        QStringList buttons{defaultButton};
        if (!alternateButton.isEmpty())
            buttons.append(alternateButton);
        if (!otherButton.isEmpty())
            buttons.append(otherButton);
        s.shown.append({title, message, buttons});
        while (s.shown.size() > kHistory)
            s.shown.removeFirst();
        if (s.next) {
            preset = s.next;
            s.next.reset();
        } else if (s.automatic) {
            preset = s.automatic;
        }
    }
    if (preset)
        return *preset;
    // A quit unwinds the main thread's stack: nobody is there to answer, as if cancelled.
    const int cancelled = alternateButton.isEmpty() ? AlertDefaultReturn : AlertAlternateReturn;
    if (MainThread::unwinding())
        return cancelled;

    QMessageBox box(parent);
    ScreenFit::keepOnScreen(&box);
    box.setWindowTitle(title);
    // The title is the window's; the panel says the message once, as plain text the user may
    // select (an address, a file name).
    box.setTextFormat(Qt::PlainText);
    box.setText(message.isEmpty() ? title : message);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The application's own icon, as the desktop's alert panels show it; a standard one without.
    const QIcon appIcon = QApplication::windowIcon();
    if (appIcon.isNull()) {
        box.setIcon(QMessageBox::Information);
    } else {
        const int side = box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box);
        box.setIconPixmap(appIcon.pixmap(QSize(side, side), box.devicePixelRatioF()));
    }
    if (parent)
        box.setWindowModality(Qt::WindowModal);
    QPushButton* def = box.addButton(defaultButton, QMessageBox::AcceptRole);
    QPushButton* alt = alternateButton.isEmpty() ? nullptr : box.addButton(alternateButton, QMessageBox::RejectRole);
    QPushButton* other = otherButton.isEmpty() ? nullptr : box.addButton(otherButton, QMessageBox::ActionRole);
    box.setDefaultButton(def);
    if (alt)
        box.setEscapeButton(alt);
    openPanels().append(&box);
    box.exec();
    openPanels().removeAll(&box);
    QAbstractButton* clicked = box.clickedButton();
    if (!clicked)
        return cancelled; // closed by dismissOpenPanels()
    if (alt && clicked == alt)
        return AlertAlternateReturn;
    if (other && clicked == other)
        return AlertOtherReturn;
    return AlertDefaultReturn;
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
