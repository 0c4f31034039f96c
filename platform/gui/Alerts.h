#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

// Alert panels: a modal question with up to three buttons. Tests preload the next answer so that
// no panel is shown; every panel asked is also recorded for them to read.
class Alerts
{
public:
    // Which button ended the panel.
    enum Answer {
        AlertDefaultReturn = 1,
        AlertAlternateReturn = 0,
        AlertOtherReturn = -1,
    };

    // The panel's icon: the application's own, or the desktop's warning sign for a failure.
    enum class Icon { Application, Warning };

    struct Shown {
        QString title;
        QString message;
        QStringList buttons;
        Icon icon = Icon::Application;
        QString details;
    };

    // Shows the panel (window-modal on parent when given) and returns the button chosen.
    // Empty button titles leave the button out; the default button is always there. A panel
    // dismissed, or asked while the main thread's stack unwinds for a quit, answers as its
    // escape button (the alternate one, else the default).
    // details: a longer text (a list) the panel shows scrolled, on request.
    static int runAlertPanel(const QString& title, const QString& message, const QString& defaultButton,
                             const QString& alternateButton = {}, const QString& otherButton = {},
                             QWidget* parent = nullptr, Icon icon = Icon::Application,
                             const QString& details = {});

    // A question with a way out: yes (default) answers AlertDefaultReturn, no
    // AlertAlternateReturn, and cancel, Escape or the close box AlertOtherReturn. Preset answers
    // apply as to runAlertPanel.
    static int runQuestion(const QString& title, const QString& message, const QString& yesButton,
                           const QString& noButton, const QString& cancelButton,
                           QWidget* parent = nullptr);

    // Closes every panel now shown, as its escape button would (a quit is under way).
    static void dismissOpenPanels();

    // The next panel is answered with answer without being shown.
    static void setNextAnswer(int answer);
    // Every panel is answered with answer without being shown, until cleared with nullopt.
    static void setAutomaticAnswer(std::optional<int> answer);

    // The most recent panels, oldest first (at most kHistory).
    static constexpr int kHistory = 32;
    static QList<Shown> shown();
    static void clearShown();
};
