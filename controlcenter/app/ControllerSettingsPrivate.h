#pragma once

#include "Controller.h"
#include "SettingWindow.h"

#include <QPointer>

// The settings and broadcast-address windows, made at the first use.
struct Controller::SettingWindows {
    QPointer<SettingWindow> setting;
    QPointer<OptionWindow> option;
    ~SettingWindows();
};
