// The uninstaller: removes what this software installed, with administrator rights.
#include "Controller.h"

#include <QApplication>
#include <QTimer>

#include <cstring>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    Controller::Options options;
    options.mode = Privileges::modeFromEnvironment();
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--legacy"))
            options.legacy = true;
    }
    Controller controller(options);
    QObject::connect(&controller, &Controller::quitRequested, &app, &QApplication::quit, Qt::QueuedConnection);
    controller.awakeFromNib();
    bool launched = false;
    QTimer::singleShot(0, &controller, [&] { launched = controller.applicationDidFinishLaunching(); });
    const int rc = app.exec();
    return launched ? rc : 1;
}
