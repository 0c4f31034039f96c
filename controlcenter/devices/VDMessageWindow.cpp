/*
 * Builds a small dialog from an icon, a heading and a localized message, and leaves it to the
 * owner to act on the Close button.
 */
#include "VDMessageWindow.h"

#include "QNCommonWidgets.h"
#include "ScreenFit.h"
#include "Strings.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

VDMessageWindow::VDMessageWindow(QWidget* parent)
    : QDialog(parent)
{
    ScreenFit::keepOnScreen(this);
    setWindowTitle(QString());
    auto* icon = new QLabel(this);
    icon->setPixmap(QNCommonWidgets::imageNamed(QStringLiteral("QM.icns")).pixmap(48, 48));
    icon->setAlignment(Qt::AlignTop);
    auto* heading = new QLabel(QStringLiteral("Torvak Ombrel Control Center"), this);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    m_message = new QLabel(Strings::localized(QStringLiteral("MESSAGE_MESSAGE36")), this);
    m_message->setWordWrap(true);
    // A wrapping label can shrink to a narrow, tall column; the minimum width prevents that.
    m_message->setMinimumWidth(320);
    m_close = new QPushButton(Strings::localized(QStringLiteral("BUTTON_CLOSE")), this);
    m_close->setDefault(true);
    // The click is only passed on as a signal and hides nothing itself, so the listener must close
    // the window and can stop its timer along with it.
    connect(m_close, &QPushButton::clicked, this, &VDMessageWindow::closeClicked);

    auto* texts = new QVBoxLayout;
    texts->addWidget(heading);
    texts->addWidget(m_message);
    texts->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(icon);
    top->addLayout(texts, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_close);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);
}

// Showing comes first, since raising and activating act on a visible window. On a window already
// open, show changes nothing and the call just brings it up again.
void VDMessageWindow::orderFront()
{
    show();
    raise();
    activateWindow();
}

QString VDMessageWindow::message() const
{
    return m_message->text();
}
