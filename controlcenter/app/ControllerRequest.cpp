/*
 * Both request-use entry points ignore their argument and report false.
 */
#include "Controller.h"

#include "DeviceObject.h"

bool Controller::requestUseMenuEntry(const StatusMenuEntryId&)
{
    return false;
}

bool Controller::sendRequestUse(const std::shared_ptr<DeviceObject>&)
{
    return false;
}
