#pragma once

#include <QIcon>
#include <QObject>
#include <QRect>
#include <QString>

#include <optional>

class QMenu;
class QTimer;
class QSystemTrayIcon;

// The status-bar item: a tray icon with a menu. Shown, it waits for a tray when there is none (a
// tray often starts after the program) and says when one appears or goes; while there is none the
// caller keeps its main window on screen instead.
class StatusItem : public QObject
{
    Q_OBJECT
public:
    explicit StatusItem(QObject* parent = nullptr);
    ~StatusItem() override;

    // Whether a tray exists to show the item in.
    static bool isAvailable();
    // Tests decide availability; nullopt asks the desktop again.
    static void setAvailabilityOverride(std::optional<bool> available);

    void setImage(const QIcon& icon);
    void setToolTip(const QString& text);
    // The menu is not owned.
    void setMenu(QMenu* menu);
    QMenu* menu() const { return m_menu; }
    // Disabled, the item opens no menu.
    void setEnabled(bool enabled);
    bool isEnabled() const { return m_enabled; }
    // A left click on the item: the menu opens (when enabled).
    void performClick();

    // Shows the item, now or once a tray appears. False while no tray is there.
    bool show();
    void hide();
    // Shown and in a tray now.
    bool isVisible() const;
    // Where the tray shows the item, in screen coordinates (empty while it is not shown).
    QRect geometry() const;
    // Looks whether a tray came or went (a timer does so every second while the item is shown).
    void checkAvailability();

    // A message from the item, shown by the desktop as a notification.
    void showMessage(const QString& title, const QString& text);

signals:
    void activated();
    // A tray appeared (true) or went away (false) while the item is shown.
    void availabilityChanged(bool available);
    void messageShown(const QString& title, const QString& text);

private:
    QSystemTrayIcon* m_tray = nullptr;
    QMenu* m_menu = nullptr;
    QTimer* m_watch = nullptr;
    bool m_enabled = true;
    bool m_shown = false;
    bool m_available = false;
};
