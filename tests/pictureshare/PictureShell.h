#pragma once

#include "QNListController.h"
#include "QNListControllerDelegate.h"

#include <QList>
#include <QWidget>

// Plays the control center's shell for the picture share tab: leave to open a window is given
// while none is open, and an open window makes the tab ignore its other actions.
struct PictureShell : QNListControllerDelegate {
    QNListController* tab = nullptr;
    QList<QWidget*> open;
    QString cfgFileDirectoryPath() const override { return {}; }
    bool shouldOpenSubwindow(QNListController*) override { return open.isEmpty(); }
    void willOpenSubwindow(QWidget* w) override
    {
        open << w;
        tab->disableAllActionButton();
        tab->setIgnoreAction(true);
    }
    void didOpenSubwindow(QWidget*) override {}
    void didCloseSubwindow(QWidget* w) override
    {
        open.removeAll(w);
        tab->setIgnoreAction(false);
        tab->updateActionButtonEnabled();
    }
};
