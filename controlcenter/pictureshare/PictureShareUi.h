#pragma once

#include "Strings.h"

#include <QButtonGroup>
#include <QColor>
#include <QLabel>
#include <QPalette>
#include <QRadioButton>
#include <QStackedWidget>
#include <QString>

// Small pieces the tab's windows are built from.
namespace PictureShareUi {

// A text of the "Picture" strings table.
inline QString picture(const char* key)
{
    return Strings::text(QStringLiteral("Picture"), QString::fromLatin1(key));
}

// A page of a stacked widget, named like the item it stands for.
inline QWidget* page(QStackedWidget* stack, const char* name)
{
    auto* w = new QWidget;
    w->setObjectName(QString::fromLatin1(name));
    stack->addWidget(w);
    return w;
}

// A radio button of a group whose id is the value it stands for.
inline QRadioButton* radio(QButtonGroup* group, int id, const QString& text)
{
    auto* b = new QRadioButton(text);
    group->addButton(b, id);
    return b;
}

// A line that says what was refused, in a red that reads on the window's background, light or
// dark.
inline void makeErrorLine(QLabel* label)
{
    QPalette p = label->palette();
    const bool dark = p.color(QPalette::Window).lightness() < 128;
    const QColor red = dark ? QColor(0xff, 0x8a, 0x80) : QColor(0xb0, 0x00, 0x00);
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive})
        p.setColor(g, QPalette::WindowText, red);
    label->setPalette(p);
}

} // namespace PictureShareUi
