/*
 * Implements three dialogs around connecting a device. ConnectWindow is shown without blocking:
 * its owner opens it, listens for cancelRequested and closes it. MessageWindow and
 * WaitDriverWindow instead block in exec() and return the outcome as a bool; the latter polls a
 * caller's condition while it waits.
 */
#include "ConnectWindows.h"

#include "Clock.h"
#include "MainThread.h"
#include "ScreenFit.h"
#include "Strings.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QString appTitle()
{
    return QStringLiteral("Torvak Ombrel Control Center");
}

QLabel* iconLabel(QWidget* parent)
{
    auto* icon = new QLabel(parent);
    QIcon image = QApplication::windowIcon();
    if (image.isNull())
        image = parent->style()->standardIcon(QStyle::SP_MessageBoxInformation);
    icon->setPixmap(image.pixmap(48, 48));
    icon->setAlignment(Qt::AlignTop);
    return icon;
}

// Sizes the window first, because the centre depends on its final size. For a parent at 100,100 of
// 800x600 and a window of 400x200, the centres 499,399 and 199,99 give the position 300,300.
// Without a visible parent the position is left alone.
void centreOver(QWidget* window)
{
    window->adjustSize();
    if (QWidget* parent = window->parentWidget(); parent && parent->isVisible())
        window->move(parent->geometry().center() - window->rect().center());
}

} // namespace

// --- ConnectWindow

ConnectWindow::ConnectWindow(QWidget* parent) : QDialog(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    ScreenFit::keepOnScreen(this);
    setObjectName(QStringLiteral("ConnectWindow"));
    setWindowTitle(appTitle());
    m_text = new QLabel(this);
    // Plain text keeps a name that contains markup characters from being rendered as rich text.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setMinimumWidth(320);
    m_indicator = new QProgressBar(this);
    m_indicator->setTextVisible(false);
    // A 0 to 1 range is a bar at rest; openWithText switches it to the busy form.
    m_indicator->setRange(0, 1);
    m_cancel = new QPushButton(Strings::localized(QStringLiteral("BUTTON_CANCEL")), this);
    // Otherwise Enter in the dialog could press Cancel.
    m_cancel->setAutoDefault(false);
    m_cancel->hide();
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        // Once: the connect takes a moment to give back what it was given.
        m_cancel->setEnabled(false);
        emit cancelRequested();
    });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    auto* column = new QVBoxLayout;
    column->addWidget(m_text);
    column->addWidget(m_indicator);
    column->addLayout(buttons);
    auto* row = new QHBoxLayout(this);
    row->addWidget(iconLabel(this));
    row->addLayout(column, 1);
}

// Returns at once, so the caller must end the display with closeWindow(). It may be called again
// while open to change the text.
void ConnectWindow::openWithText(const QString& text, bool cancellable)
{
    m_text->setText(text);
    m_cancel->setVisible(cancellable);
    // Needed on each opening, since a click in an earlier round left the button disabled.
    m_cancel->setEnabled(cancellable);
    adjustSize();
    m_indicator->setRange(0, 0); // indeterminate: it animates
    centreOver(this);
    show();
    raise();
    activateWindow();
}

void ConnectWindow::closeWindow()
{
    m_indicator->setRange(0, 1);
    hide();
}

QString ConnectWindow::text() const
{
    return m_text->text();
}

// Escape arrives here. The base class would hide the dialog; this only passes the wish on through
// the button, so it is emitted once at most per opening and the window stays until closeWindow().
void ConnectWindow::reject()
{
    if (m_cancel->isVisible() && m_cancel->isEnabled())
        m_cancel->click();
}

void ConnectWindow::closeEvent(QCloseEvent* event)
{
    // Ignoring the event keeps the window open while the cancel request is handled.
    event->ignore();
    reject();
}

// --- MessageWindow

MessageWindow::MessageWindow(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    ScreenFit::keepOnScreen(this);
    setObjectName(QStringLiteral("MessageWindow"));
    setWindowTitle(appTitle());
    setWindowModality(Qt::ApplicationModal);
    m_text = new QLabel(this);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setMinimumWidth(340);
    m_check = new QCheckBox(Strings::localized(QStringLiteral("LABEL_OFFMESSAGE")), this);
    m_ok = new QPushButton(Strings::localized(QStringLiteral("BUTTON_YES")), this);
    m_cancel = new QPushButton(Strings::localized(QStringLiteral("BUTTON_NO")), this);
    m_ok->setDefault(true);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_check);
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_ok);
    auto* column = new QVBoxLayout;
    column->addWidget(m_text, 1);
    column->addSpacing(12);
    column->addLayout(buttons);
    auto* row = new QHBoxLayout(this);
    row->addWidget(iconLabel(this));
    row->addLayout(column, 1);
}

// Blocks until answered; only Yes gives true, while No and Escape give false. An empty text keeps
// the one set before.
bool MessageWindow::ask(const QString& text)
{
    // A quit unwinds the stack: nobody is there to answer.
    if (MainThread::unwinding())
        return false;
    if (!text.isEmpty())
        m_text->setText(text);
    // The window can be reused, so a tick from the last question must not carry over into this
    // one.
    m_check->setChecked(false);
    centreOver(this);
    return exec() == QDialog::Accepted;
}

// Independent of the button pressed: a tick counts with No as well. It is valid from the end of
// ask() until the next call.
bool MessageWindow::dontAskAgain() const
{
    return m_check->isChecked();
}

QString MessageWindow::text() const
{
    return m_text->text();
}

// --- WaitDriverWindow

WaitDriverWindow::WaitDriverWindow(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint)
{
    ScreenFit::keepOnScreen(this);
    setObjectName(QStringLiteral("WaitDriverWindow"));
    setWindowTitle(QString());
    setWindowModality(Qt::ApplicationModal);
    m_title = new QLabel(appTitle(), this);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    m_text = new QLabel(this);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setMinimumWidth(360);
    m_cancel = new QPushButton(Strings::localized(QStringLiteral("BUTTON_CANCEL")), this);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    m_timer = new QTimer(this);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    auto* column = new QVBoxLayout;
    column->addWidget(m_title);
    column->addWidget(m_text, 1);
    column->addSpacing(12);
    column->addLayout(buttons);
    auto* row = new QHBoxLayout(this);
    row->addWidget(iconLabel(this));
    row->addLayout(column, 1);
}

// Returns true as soon as found() does, or false when the user cancels. An empty text keeps the
// previous one.
bool WaitDriverWindow::waitFor(const QString& text, const std::function<bool()>& found)
{
    if (!text.isEmpty())
        m_text->setText(text);
    // Asked before the quit test and before any window appears, so a condition already met gives
    // true without a flicker.
    if (found())
        return true;
    if (MainThread::unwinding())
        return false;
    // Capturing found by reference works because exec() below does not return before the wait is
    // over. It runs on the dialog's thread, so a slow found() freezes the window.
    auto check = connect(m_timer, &QTimer::timeout, this, [this, &found] {
        if (found())
            accept();
    });
    m_timer->start(int(Clock::scaled(1000)));
    centreOver(this);
    const bool yes = exec() == QDialog::Accepted;
    m_timer->stop();
    // m_timer outlives this call; a connection left behind would call a found that no longer
    // exists during the next wait.
    disconnect(check);
    return yes;
}

QString WaitDriverWindow::text() const
{
    return m_text->text();
}
