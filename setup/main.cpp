// The setup wizard: finds a new appliance, gives it an address, and saves and restarts it.
#include "AppController.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    SetupWizard::AppController controller;
    QObject::connect(&controller, &SetupWizard::AppController::quitRequested, &app, &QApplication::quit,
                     Qt::QueuedConnection);
    if (!controller.awakeFromNib())
        return 1;
    QTimer::singleShot(0, &controller, [&] { controller.applicationDidFinishLaunching(); });
    return app.exec();
}
