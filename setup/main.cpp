// The setup wizard: finds a new appliance, gives it an address, and saves and restarts it.
#include "AppController.h"
#include "Workspace.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

// Builds the application and one controller, then hands control to the event loop. If awakeFromNib
// returns false, the process ends with 1 before that loop starts.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Firstrun"));
    Workspace::setApplicationIdentity(QStringLiteral("com.torvak.Firstrun"), QStringLiteral("ombrel-setup"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Sets up a new Ombrel appliance on this network."));
    parser.addHelpOption();
    parser.process(app);

    SetupWizard::AppController controller;
    QObject::connect(&controller, &SetupWizard::AppController::quitRequested, &app, &QApplication::quit,
                     Qt::QueuedConnection);
    if (!controller.awakeFromNib())
        return 1;
    // A zero delay defers this call until app.exec() is processing events, so launch work starts
    // with a running loop.
    QTimer::singleShot(0, &controller, [&] { controller.applicationDidFinishLaunching(); });
    return app.exec();
}
