/*
 * Carries menu models into the live actions of a QMenu and reports the chosen one to the handler.
 * Each model is reduced to its shape, which decides whether the existing actions are refreshed,
 * the model is parked until the menu has hidden, or the menu is rebuilt. An action carries its
 * meaning in properties and data that every refresh rewrites, so a rebuild only has to make blank
 * actions.
 */
#include "StatusMenuView.h"

#include <QAction>
#include <QMenu>
#include <QTimer>

namespace {

const char kActionProperty[] = "statusMenuAction";
const char kIconProperty[] = "statusMenuIcon";

} // namespace

StatusMenuView::StatusMenuView(QMenu* menu, Handler handler, TitleFor titleFor, IconFor iconFor, QObject* parent)
    : QObject(parent), m_menu(menu), m_handler(std::move(handler)), m_titleFor(std::move(titleFor)),
      m_iconFor(std::move(iconFor))
{
    // The item chosen is carried out after the menu hid: the new shape comes after it.
    connect(m_menu, &QMenu::aboutToHide, this, [this] {
        QTimer::singleShot(0, this, [this] {
            // The menu may be open again by now; the model then stays parked for the next hide. It
            // is moved out of m_pending first because apply() resets m_pending, which would
            // destroy the model it is still reading.
            if (m_pending && m_menu && !m_menu->isVisible())
                apply(*std::exchange(m_pending, std::nullopt));
        });
    });
}

QList<StatusMenuView::Slot> StatusMenuView::shapeOf(const StatusMenuModel& model)
{
    // Titles, actions and icons are left out: an entry with three subitems gives {false, true, 3}
    // whichever device it stands for, so swapping one device for another needs no rebuild.
    QList<Slot> shape;
    for (const StatusMenuItem& item : model.items)
        shape.append({item.separator, item.hasSubmenu, item.submenu.size()});
    return shape;
}

void StatusMenuView::apply(const StatusMenuModel& model)
{
    if (!m_menu)
        return;
    const QList<Slot> shape = shapeOf(model);
    // Without m_built, a first model with no items would match the initial empty m_shape and pass
    // for one already built.
    if (m_built && shape == m_shape) {
        // This model is newer than a parked one, which would otherwise replace it at the next
        // hide.
        m_pending.reset();
        update(model);
        return;
    }
    if (m_menu->isVisible()) {
        m_pending = model;
        return;
    }
    m_pending.reset();
    rebuild(model);
    m_shape = shape;
    m_built = true;
}

QAction* StatusMenuView::newAction(QMenu* menu, const QString& title)
{
    QAction* action = menu->addAction(title);
    // One connection for the action's life: what it does is read when it is chosen.
    connect(action, &QAction::triggered, this, [this, action] {
        const auto what = StatusMenuAction(action->property(kActionProperty).toInt());
        if (what != StatusMenuAction::None && m_handler)
            m_handler(what, action->data());
    });
    return action;
}

void StatusMenuView::rebuild(const StatusMenuModel& model)
{
    // This deletes the actions the menu owns, so apply() comes here only while the menu is hidden.
    m_menu->clear();
    for (const StatusMenuItem& item : model.items) {
        if (item.separator) {
            m_menu->addSeparator();
            continue;
        }
        if (item.hasSubmenu) {
            QMenu* sub = m_menu->addMenu(QString());
            for (qsizetype i = 0; i < item.submenu.size(); ++i)
                newAction(sub, QString());
        } else {
            newAction(m_menu, QString());
        }
    }
    update(model);
}

void StatusMenuView::update(const StatusMenuModel& model)
{
    // Items and actions are paired by position. Separators are actions too, so they are skipped
    // but still counted.
    const QList<QAction*> actions = m_menu->actions();
    for (qsizetype i = 0; i < model.items.size() && i < actions.size(); ++i) {
        const StatusMenuItem& item = model.items[i];
        if (item.separator)
            continue;
        QAction* action = actions[i];
        if (item.hasSubmenu) {
            // An entry with a submenu has action None itself, so its own flag decides whether it
            // opens.
            updateAction(action, item, !item.disabled);
            const QList<QAction*> subActions = action->menu()->actions();
            for (qsizetype j = 0; j < item.submenu.size() && j < subActions.size(); ++j)
                updateAction(subActions[j], item.submenu[j], item.submenu[j].action != StatusMenuAction::None);
        } else {
            updateAction(action, item, item.action != StatusMenuAction::None);
        }
    }
}

void StatusMenuView::updateAction(QAction* action, const StatusMenuItem& item, bool enabled)
{
    const QString title = item.titleKey.isEmpty() ? plainMenuTitle(item.title) : m_titleFor(item.titleKey);
    if (action->text() != title)
        action->setText(title);
    action->setProperty(kActionProperty, int(item.action));
    // An item that stands for no entry has its data emptied, so no earlier entry's id stays
    // behind.
    action->setData(item.represented ? QVariant::fromValue(*item.represented) : QVariant());
    if (action->isEnabled() != enabled)
        action->setEnabled(enabled);
    const QKeySequence shortcut(item.shortcut);
    if (action->shortcut() != shortcut)
        action->setShortcut(shortcut);
    // A QIcon does not tell which name it came from, so the name is kept beside it and m_iconFor
    // is called only when the name changes.
    if (action->property(kIconProperty).toString() != item.icon) {
        action->setProperty(kIconProperty, item.icon);
        action->setIcon(item.icon.isEmpty() || !m_iconFor ? QIcon() : m_iconFor(item.icon));
    }
}
