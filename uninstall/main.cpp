// The uninstaller: removes what this software installed, with administrator rights.
#include "Controller.h"
#include "Workspace.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Uninstaller"));
    Workspace::setApplicationIdentity(QStringLiteral("com.torvak.Uninstaller"), QStringLiteral("ombrel-uninstaller"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Removes the Ombrel software from this computer."));
    parser.addHelpOption();
    const QCommandLineOption legacy(QStringLiteral("legacy"), QStringLiteral("Run the legacy steps of the script."));
    parser.addOption(legacy);
    // Handles --help and unknown options by ending the program here, before a controller exists.
    parser.process(app);

    Controller::Options options;
    options.mode = Privileges::modeFromEnvironment();
    options.legacy = parser.isSet(legacy);
    Controller controller(options);
    // Queued, so that a quit requested before exec() runs waits for the event loop; a direct
    // quit() at that point would have no effect.
    QObject::connect(&controller, &Controller::quitRequested, &app, &QApplication::quit, Qt::QueuedConnection);
    controller.awakeFromNib();
    bool launched = false;
    // Fires once the event loop runs. The lambda writes to launched by reference, which outlives
    // exec().
    QTimer::singleShot(0, &controller, [&] { launched = controller.applicationDidFinishLaunching(); });
    const int rc = app.exec();
    // A launch that failed exits with 1, even when the loop itself ended with 0.
    return launched ? rc : 1;
}
