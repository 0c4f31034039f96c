// Timeline: lists the stored versions of one file or folder and restores the chosen one.
#include "Controller.h"
#include "TimelineBkupController.h"
#include "TimelineRules.h"
#include "VersionTableModel.h"

#include "Log.h"
#include "SignalWatcher.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

// Reads the options, builds the application and its controller, and runs the event loop; a
// termination request, the controller's own request and the closing of the last window all end in
// the same quit.
int main(int argc, char** argv)
{
    // The library starts this program with the item's path as its only argument, so options
    // come first ("--screenshot FILE PATH") or from OMBREL_TIMELINE_SCREENSHOT.
    QString screenshot = qEnvironmentVariable("OMBREL_TIMELINE_SCREENSHOT");
    // Collected before QApplication is built, because its constructor removes from argv the
    // options Qt knows.
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        // Options count only before the first plain argument: in "/a --help" both words are
        // arguments. A "--screenshot" with nothing after it is also kept as an argument.
        if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc && arguments.isEmpty()) {
            screenshot = QString::fromLocal8Bit(argv[++i]);
            continue;
        }
        // Answered before QApplication exists, so help works without a display.
        if (std::strcmp(argv[i], "--help") == 0 && arguments.isEmpty()) {
            std::printf("Usage: Timeline [--screenshot FILE] [PATH]\n"
                        "Lists the backed-up versions of the file or folder PATH.\n");
            return 0;
        }
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    const std::optional<QString> filePath = TimelineRules::filePathFromArguments(arguments);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Timeline"));
    SignalWatcher signals_;
    Controller controller(TimelineBkupController::init(), filePath);
    // An asked-for end stops a restore and unmounts, as a quit does.
    QObject::connect(&signals_, &SignalWatcher::terminationRequested, &app, &QApplication::quit);
    QObject::connect(&controller, &Controller::quitRequested, &app, &QApplication::quit);
    QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
    // aboutToQuit is the common point of the quit routes, so the controller's clean-up hangs on it
    // and runs while the controller still exists.
    QObject::connect(&app, &QApplication::aboutToQuit, &controller,
                     [&controller] { controller.applicationWillTerminate(); });
    controller.awakeFromNib();
    controller.applicationDidFinishLaunching();

    if (!screenshot.isEmpty()) {
        QObject::connect(&controller, &Controller::historyLoaded, &app, [&controller, screenshot] {
            // The delay gives the event loop time to lay out and paint the loaded list before the
            // grab; with the controller as context, the call is dropped if it is destroyed first.
            QTimer::singleShot(100, &controller, [&controller, screenshot] {
                if (!controller.mainWindow()->grab().save(screenshot, "PNG")) {
                    Log::write(QStringLiteral("Cannot save the window to %1").arg(screenshot));
                    return;
                }
                std::printf("Window saved to %s (pid %lld)\n", qPrintable(screenshot),
                            static_cast<long long>(::getpid()));
                if (controller.mountMyself())
                    std::printf("Mounted %s\n", qPrintable(controller.mountedPath()));
                const VersionTableModel* model = controller.versionModel();
                for (int r = 0; r < model->rowCount(); ++r)
                    std::printf("Listed version %s\n",
                                qPrintable(model->versionAt(r).value(TimelineRules::kNasPath).toString()));
                // The program keeps running after this, and output to a pipe or file is buffered,
                // so a reader could otherwise wait until exit for these lines.
                std::fflush(stdout);
            });
        });
    }
    return app.exec();
}
