/*
 * Lays out a message panel in a dock without title bar or dock features, and remembers the main
 * window's width while it is open. open records the width before showing the dock, and close uses
 * it to undo a widening that the drawer caused.
 */
#include "MessageDrawer.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

MessageDrawer::MessageDrawer(QWidget* parent) : QDockWidget(parent)
{
    setObjectName(QStringLiteral("MainWindowDrawer"));
    setFeatures(QDockWidget::NoDockWidgetFeatures);
    setAllowedAreas(Qt::RightDockWidgetArea);
    // No title bar: a drawer, not a tool window.
    setTitleBarWidget(new QWidget(this));

    auto* content = new QWidget(this);
    auto* outer = new QVBoxLayout(content);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* panel = new QFrame(content);
    panel->setObjectName(QStringLiteral("MainWindowDrawerPanel"));
    panel->setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
    panel->setAutoFillBackground(true);
    panel->setBackgroundRole(QPalette::Base);
    // The minimum is on the panel and not on the dock, so the trailing room is added below it
    // instead of being taken out of it.
    panel->setMinimumSize(kMinimumWidth, kMinimumHeight);
    auto* layout = new QVBoxLayout(panel);
    m_text = new QLabel(panel);
    m_text->setObjectName(QStringLiteral("MainWindowDrawerText"));
    // Keeps markup characters in a message, for example in a device name, from being interpreted
    // as rich text.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(m_text, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_ok = new QPushButton(panel);
    m_ok->setObjectName(QStringLiteral("MainWindowDrawerButton"));
    buttons->addWidget(m_ok);
    layout->addLayout(buttons);
    outer->addWidget(panel);
    m_trailing = new QWidget(content);
    outer->addWidget(m_trailing, 1);
    setWidget(content);
    // An explicit hide keeps the dock from appearing together with its parent window; only open()
    // shows it.
    hide();
}

void MessageDrawer::setMessage(const QString& message)
{
    m_text->setText(message);
}

QString MessageDrawer::message() const
{
    return m_text->text();
}

void MessageDrawer::setTrailingOffset(int offset)
{
    // A negative offset counts as 0, so -10 leaves no required room below the panel.
    m_trailingOffset = std::max(0, offset);
    m_trailing->setMinimumHeight(m_trailingOffset);
}

void MessageDrawer::open()
{
    // Without a parent, window() would be the drawer itself, whose width is not to be recorded or
    // restored.
    QWidget* w = parentWidget() ? window() : nullptr;
    // Only the first open records the width; a repeated one would store the width already enlarged
    // for the drawer.
    if (!m_open && w)
        m_widthBefore = w->width();
    m_open = true;
    show();
}

void MessageDrawer::close()
{
    QWidget* w = parentWidget() ? window() : nullptr;
    // A window that had to widen for the drawer sits at the smallest width the drawer allows; one
    // the user widened meanwhile, or maximised, keeps its width.
    const bool widened = m_open && w && !w->isMaximized() && !w->isFullScreen() && m_widthBefore > 0
        && w->width() > m_widthBefore && w->width() <= w->minimumWidth();
    m_open = false;
    hide();
    if (widened) {
        // Makes the layout recompute the minimum width without the drawer, since the old minimum
        // would block the shrink. If the window was 640 wide, grew to 780 and now needs 600, it
        // returns to 640.
        if (QLayout* layout = w->layout())
            layout->activate();
        w->resize(std::max(m_widthBefore, w->minimumWidth()), w->height());
    }
    m_widthBefore = 0;
}
