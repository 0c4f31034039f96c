#include "Controller.h"

void Controller::openSettingWindow(const QString&) {}
