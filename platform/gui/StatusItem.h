#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

#include <optional>

class QMenu;
class QSystemTrayIcon;

// The status-bar item: a tray icon with a menu. Where the desktop has no tray the item does not
// show, and the caller keeps its main window on screen instead.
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

    // Shows the item when a tray exists. False when it cannot show.
    bool show();
    void hide();
    bool isVisible() const;

signals:
    void activated();

private:
    QSystemTrayIcon* m_tray = nullptr;
    QMenu* m_menu = nullptr;
    bool m_enabled = true;
    bool m_shown = false;
};
