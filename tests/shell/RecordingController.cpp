/*
 * Traces the library step, runs the server filter, then samples whether the configuration file
 * exists.
 */
#include "RecordingController.h"

#include "Configuration.h"

#include <QFileInfo>

void RecordingController::initiateQNKRNXLibrary()
{
    note("initiateQNKRNXLibrary");
    initiateServerFilter();
    configurationExistedAtLibrary = QFileInfo::exists(Configuration::configurationFilePath());
}
