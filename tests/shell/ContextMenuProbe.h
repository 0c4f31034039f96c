#pragma once

#include <QContextMenuEvent>

// A widget that counts the context menus it would have shown.
template <typename Base>
class ContextMenuProbe : public Base
{
public:
    int menus = 0;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override
    {
        ++menus;
        event->accept();
    }
};
