#include "StatusItem.h"

#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>

#include <atomic>

namespace {
// -1 none, 0 unavailable, 1 available.
std::atomic<int> g_override{-1};
} // namespace

StatusItem::StatusItem(QObject* parent) : QObject(parent)
{
    m_tray = new QSystemTrayIcon(this);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            performClick();
    });
}

StatusItem::~StatusItem() = default;

void StatusItem::performClick()
{
    if (!m_enabled)
        return;
    emit activated();
    // A left click opens the menu as the right click does.
    if (m_menu)
        m_menu->popup(QCursor::pos());
}

bool StatusItem::isAvailable()
{
    const int o = g_override.load();
    if (o >= 0)
        return o == 1;
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void StatusItem::setAvailabilityOverride(std::optional<bool> available)
{
    g_override.store(available ? (*available ? 1 : 0) : -1);
}

void StatusItem::setImage(const QIcon& icon)
{
    m_tray->setIcon(icon);
}

void StatusItem::setToolTip(const QString& text)
{
    m_tray->setToolTip(text);
}

void StatusItem::setMenu(QMenu* menu)
{
    m_menu = menu;
    m_tray->setContextMenu(m_enabled ? menu : nullptr);
}

void StatusItem::setEnabled(bool enabled)
{
    m_enabled = enabled;
    m_tray->setContextMenu(enabled ? m_menu : nullptr);
}

bool StatusItem::show()
{
    if (!isAvailable())
        return false;
    m_shown = true;
    m_tray->show();
    return true;
}

void StatusItem::hide()
{
    m_shown = false;
    m_tray->hide();
}

bool StatusItem::isVisible() const
{
    return m_shown;
}
