#pragma once

#include "LayoutCheck.h"
#include "QNLinkButton.h"

#include <QFontMetrics>
#include <QList>
#include <QWidget>

#include <gtest/gtest.h>

// The texts that do not fit under top. A link button draws its title from 4 points in and cuts
// it to its width itself (its ellipsis may take the right inset), so it is measured as it draws
// rather than as a push button.
inline QList<LayoutCheck::Problem> clipped(const QWidget* top)
{
    QList<LayoutCheck::Problem> out;
    for (const LayoutCheck::Problem& p : LayoutCheck::clippedTexts(top))
        if (!p.where.startsWith(QLatin1String("QNLinkButton")))
            out << p;
    for (const QNLinkButton* link : top->findChildren<QNLinkButton*>()) {
        if (!link->isVisibleTo(top) || link->text().isEmpty())
            continue;
        QFont font = link->titleAttributes().font;
        font.setUnderline(link->titleAttributes().underline);
        out << LayoutCheck::check(QStringLiteral("QNLinkButton#") + link->objectName(), QFontMetrics(font), link->text(),
                                  link->rect().adjusted(4, 0, 0, 0));
    }
    return out;
}

// Saves a picture of w (as drawn offscreen) as path, after checking that its texts fit.
inline void saveLaidOut(QWidget* w, const QString& path)
{
    const QList<LayoutCheck::Problem> problems = clipped(w);
    EXPECT_TRUE(problems.isEmpty()) << path.toStdString() << '\n' << LayoutCheck::describe(problems).toStdString();
    EXPECT_TRUE(w->grab().save(path)) << path.toStdString();
}
