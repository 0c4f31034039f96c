#pragma once

#include "StatusMenu.h"

#include <QObject>
#include <QPointer>
#include <QVariant>

#include <functional>
#include <optional>

class QAction;
class QMenu;

// Puts a status menu model into a QMenu. A model of the same shape (the same items, separators
// and submenus in the same places) updates the items in place, so an open menu stays open and
// keeps its items; a new shape while the menu is shown waits until it closes.
class StatusMenuView : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(StatusMenuAction action, const QVariant& represented)>;
    using TitleFor = std::function<QString(const QString& key)>;
    using IconFor = std::function<QIcon(const QString& name)>;

    // The menu is not owned.
    StatusMenuView(QMenu* menu, Handler handler, TitleFor titleFor, IconFor iconFor, QObject* parent = nullptr);

    void apply(const StatusMenuModel& model);
    // A new shape waits for the open menu to close.
    bool hasPendingModel() const { return m_pending.has_value(); }

private:
    struct Slot {
        bool separator = false;
        bool hasSubmenu = false;
        qsizetype submenuItems = 0;
        bool operator==(const Slot&) const = default;
    };
    static QList<Slot> shapeOf(const StatusMenuModel& model);
    void rebuild(const StatusMenuModel& model);
    void update(const StatusMenuModel& model);
    void updateAction(QAction* action, const StatusMenuItem& item, bool enabled);
    QAction* newAction(QMenu* menu, const QString& title);

    QPointer<QMenu> m_menu;
    Handler m_handler;
    TitleFor m_titleFor;
    IconFor m_iconFor;
    QList<Slot> m_shape;
    bool m_built = false;
    std::optional<StatusMenuModel> m_pending;
};
