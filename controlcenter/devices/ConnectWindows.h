#pragma once

#include <QDialog>
#include <QString>

#include <functional>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

// The small windows around connecting and releasing devices, each a child of the main window.

// Progress while a device connects or is released: an animated bar, one line of text and, for a
// connect, a Cancel button. Not modal; it only shows that work is going on.
class ConnectWindow : public QDialog
{
    Q_OBJECT
public:
    explicit ConnectWindow(QWidget* parent);
    // Shows text, centred over the parent, with the bar running; cancellable shows Cancel.
    void openWithText(const QString& text, bool cancellable = false);
    // Stops the bar and hides the window.
    void closeWindow();
    QString text() const;
    QProgressBar* indicator() const { return m_indicator; }
    QPushButton* cancelButton() const { return m_cancel; }

    // The window belongs to the connect or release it shows: the window manager's close box and
    // Escape cancel a connect (as Cancel does) and leave a release's window open, since closing it
    // would leave the controls off with nothing to say why.
    void reject() override;

signals:
    // Cancel, Escape or the close box on a connect's window. The window stays until the connect
    // has given back what it was given.
    void cancelRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QLabel* m_text;
    QProgressBar* m_indicator;
    QPushButton* m_cancel;
};

// The question before a device is released: Yes / No, with a box to stop asking.
class MessageWindow : public QDialog
{
    Q_OBJECT
public:
    explicit MessageWindow(QWidget* parent);
    // Runs the window modally with text (the last text when empty); true for Yes. The box starts
    // unticked each time. Closed or not shown at all by a quit: false.
    bool ask(const QString& text);
    bool dontAskAgain() const;
    QPushButton* okButton() const { return m_ok; }
    QPushButton* cancelButton() const { return m_cancel; }
    QCheckBox* checkBox() const { return m_check; }
    QString text() const;

private:
    QLabel* m_text;
    QPushButton* m_ok;
    QPushButton* m_cancel;
    QCheckBox* m_check;
};

// Waits, with a Cancel button, until a printer queue for the device exists: found() is asked at
// once and then every second (a timer; the event loop keeps running).
class WaitDriverWindow : public QDialog
{
    Q_OBJECT
public:
    explicit WaitDriverWindow(QWidget* parent);
    // True when found() answered yes, false when the user (or a quit) cancelled.
    bool waitFor(const QString& text, const std::function<bool()>& found);
    QPushButton* cancelButton() const { return m_cancel; }
    QString text() const;

private:
    QLabel* m_title;
    QLabel* m_text;
    QPushButton* m_cancel;
    QTimer* m_timer;
};
