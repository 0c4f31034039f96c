#include "StatusItem.h"

#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <atomic>

namespace {
// -1 none, 0 unavailable, 1 available.
std::atomic<int> g_override{-1};
// How often a shown item looks whether a tray came or went.
constexpr int kWatchMs = 1000;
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
    // Every refresh pass says so again: handing the tray the menu anew could close it.
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    m_tray->setContextMenu(enabled ? m_menu : nullptr);
}

bool StatusItem::show()
{
    m_shown = true;
    m_available = isAvailable();
    // Shown without a tray, Qt puts the icon in the tray that appears later.
    m_tray->show();
    if (!m_watch) {
        m_watch = new QTimer(this);
        m_watch->setInterval(kWatchMs);
        connect(m_watch, &QTimer::timeout, this, &StatusItem::checkAvailability);
    }
    m_watch->start();
    return m_available;
}

void StatusItem::hide()
{
    m_shown = false;
    if (m_watch)
        m_watch->stop();
    m_tray->hide();
}

bool StatusItem::isVisible() const
{
    return m_shown && m_available;
}

QRect StatusItem::geometry() const
{
    return isVisible() ? m_tray->geometry() : QRect();
}

void StatusItem::checkAvailability()
{
    if (!m_shown)
        return;
    const bool available = isAvailable();
    if (available == m_available)
        return;
    m_available = available;
    emit availabilityChanged(available);
}

void StatusItem::showMessage(const QString& title, const QString& text)
{
    emit messageShown(title, text);
    if (isVisible())
        m_tray->showMessage(title, text, m_tray->icon());
}
