#include "RecordingController.h"

#include "Configuration.h"
#include "MainThread.h"

#include <QFileInfo>

void RecordingController::initiateQNKRNXLibrary()
{
    note("initiateQNKRNXLibrary");
    initiateServerFilter();
    configurationExistedAtLibrary = QFileInfo::exists(Configuration::configurationFilePath());
}

void RecordingController::procPrinterDriverAutoSetup(const QVariant& device)
{
    printerQuestions.append(device);
    printerQuestionOnMainThread = MainThread::isMainThread();
    Controller::procPrinterDriverAutoSetup(device);
}
