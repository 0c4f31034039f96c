/*
 * Builds the dialog that shows a request, its waiting state or its outcome, and turns button
 * clicks into signals. The constructor lays out empty widgets, setFixedTexts gives them their
 * wording, and the small setters change single texts as an exchange moves on.
 * setRequestUseWindowButton picks the captions and stores the mode, which the click handler later
 * reads to choose a signal. The window takes no decision itself: its owner reacts to the signals
 * and hides it.
 */
#include "RequestUseWindow.h"

#include "QNCommonWidgets.h"
#include "QNFontAttr.h"
#include "ScreenFit.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

RequestUseWindow::RequestUseWindow(QWidget* parent) : QDialog(parent)
{
    ScreenFit::keepOnScreen(this);
    setWindowFlag(Qt::Window);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setFixedSize(440, 210);

    m_icon = new QLabel(this);
    m_icon->setFixedSize(48, 48);
    m_icon->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    m_topText = new QLabel(this);
    m_topText->setFont(QNFontAttr::helvetica(true, 13.0));
    m_topText->setWordWrap(true);

    m_hostLabel = new QLabel(this);
    m_host = new QLabel(this);
    m_deviceLabel = new QLabel(this);
    m_device = new QLabel(this);
    // Only the two values can be selected with the mouse, so that a user can copy them; the
    // captions beside them stay plain.
    for (QLabel* value : {m_host, m_device}) {
        value->setFont(QNFontAttr::helvetica(true, 12.0));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    m_bottomText = new QLabel(this);
    m_bottomText->setWordWrap(true);
    m_bottomText->setMinimumHeight(34);
    m_bottomText->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    m_yes = new QPushButton(this);
    m_no = new QPushButton(this);
    m_yes->setDefault(true);
    // One button serves three purposes, so the mode is read at the click and not when connecting.
    // Mode 0 emits cancelClicked and mode 2 closeClicked. Mode 1 takes the default branch; it is
    // also the initial mode, so a window whose mode is never set emits yesClicked.
    connect(m_yes, &QPushButton::clicked, this, [this] {
        switch (m_mode) {
        case kModeWaiting:
            emit cancelClicked();
            break;
        case kModeOver:
            emit closeClicked();
            break;
        default:
            emit yesClicked();
            break;
        }
    });
    connect(m_no, &QPushButton::clicked, this, [this] { emit noClicked(); });

    auto* details = new QGridLayout;
    details->setHorizontalSpacing(10);
    details->addWidget(m_hostLabel, 0, 0, Qt::AlignRight);
    details->addWidget(m_host, 0, 1);
    details->addWidget(m_deviceLabel, 1, 0, Qt::AlignRight);
    details->addWidget(m_device, 1, 1);
    details->setColumnStretch(1, 1);

    auto* buttons = new QHBoxLayout;
    // The stretch takes up the room of a hidden No button, which keeps the other button at its
    // edge of the row.
    buttons->addStretch(1);
    buttons->addWidget(m_no);
    buttons->addWidget(m_yes);

    auto* text = new QVBoxLayout;
    text->addWidget(m_topText);
    text->addLayout(details);
    text->addWidget(m_bottomText, 1);

    auto* top = new QHBoxLayout;
    top->addWidget(m_icon, 0, Qt::AlignTop);
    top->addLayout(text, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 14);
    layout->addLayout(top, 1);
    layout->addLayout(buttons);
}

void RequestUseWindow::setFixedTexts(const QString& title, const QString& topText, const QString& hostLabel,
                                     const QString& deviceLabel, const QString& bottomText, const QString& yes,
                                     const QString& no, const QString& iconName)
{
    setWindowTitle(title);
    m_topText->setText(topText);
    m_hostLabel->setText(hostLabel);
    m_deviceLabel->setText(deviceLabel);
    m_bottomText->setText(bottomText);
    m_yes->setText(yes);
    m_no->setText(no);
    m_icon->setPixmap(QNCommonWidgets::imageNamed(iconName).pixmap(48, 48));
}

void RequestUseWindow::setHostLabel(const QString& text)
{
    m_hostLabel->setText(text);
}

void RequestUseWindow::setHost(const QString& text)
{
    m_host->setText(text);
}

void RequestUseWindow::setDevice(const QString& text)
{
    m_device->setText(text);
}

void RequestUseWindow::setBottomText(const QString& text)
{
    m_bottomText->setText(text);
}

QString RequestUseWindow::hostLabel() const
{
    return m_hostLabel->text();
}

QString RequestUseWindow::host() const
{
    return m_host->text();
}

QString RequestUseWindow::device() const
{
    return m_device->text();
}

QString RequestUseWindow::bottomText() const
{
    return m_bottomText->text();
}

// Just one of the three captions is used per call, the one for the chosen mode. The No button
// keeps its text from setFixedTexts and is only shown or hidden.
void RequestUseWindow::setRequestUseWindowButton(int mode, const QString& cancel, const QString& yes,
                                                 const QString& close)
{
    switch (mode) {
    case kModeWaiting:
        m_yes->setText(cancel);
        m_yes->show();
        m_no->hide();
        break;
    case kModeAsked:
        m_yes->setText(yes);
        m_yes->show();
        m_no->show();
        break;
    case kModeOver:
        m_yes->setText(close);
        m_yes->show();
        m_no->hide();
        break;
    // With both buttons hidden and closing ignored, the user cannot dismiss the window in this
    // mode; the code that owns it has to hide it or set another mode.
    case kModeAccepted:
        m_yes->hide();
        m_no->hide();
        break;
    default:
        return;
    }
    // Stored only after a known mode was applied, so the signal sent by a click matches the
    // caption on show.
    m_mode = mode;
}

// Ignoring the event leaves the window visible, and the empty reject() does the same for Escape.
void RequestUseWindow::closeEvent(QCloseEvent* event)
{
    // Closed by the controller with hide(); the close box does nothing.
    event->ignore();
}
