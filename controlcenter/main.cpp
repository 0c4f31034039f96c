// The control center: the application delegate does the work; this file wires the program to it.
#include "Controller.h"
#include "Log.h"
#include "LoginItems.h"
#include "MainWindow.h"
#include "QNCommonWidgets.h"
#include "QNSmallViews.h"
#include "SignalWatcher.h"
#include "SingleInstance.h"
#include "SystemPaths.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {
// exit() runs its handlers but not main's destructors; the toolkit calls it when the X server goes
// away, so the handler reaches what must be released through these.
Controller* g_controllerAtExit = nullptr;
SingleInstance* g_instanceAtExit = nullptr;

void releaseAtExit()
{
    if (g_controllerAtExit)
        g_controllerAtExit->releaseForExit();
    if (g_instanceAtExit)
        g_instanceAtExit->close();
}
} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("OmbrelControlCenter"));
    QApplication::setOrganizationName(QStringLiteral("Torvak"));
    // The main window only hides; the application lives on in its status item.
    QApplication::setQuitOnLastWindowClosed(false);
    // No text widget of the application shows a context menu.
    NSTextViewWithLinks::install();
    // Windows and alert panels carry the application's mark.
    QApplication::setWindowIcon(QNCommonWidgets::imageNamed(QStringLiteral("QM.icns")));

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("Save a picture of the main window to <file> once started."),
                                        QStringLiteral("file"));
    const QCommandLineOption delay(QStringLiteral("screenshot-delay"),
                                   QStringLiteral("Milliseconds to wait before the picture (default 2000)."),
                                   QStringLiteral("ms"), QStringLiteral("2000"));
    const QCommandLineOption atLogin(QString::fromLatin1(LoginItemsAE::kStartedAtLoginOption),
                                     QStringLiteral("Started by the login item: the main window may stay hidden."));
    parser.addOption(screenshot);
    parser.addOption(delay);
    parser.addOption(atLogin);
    parser.process(app);

    SingleInstance instance(SystemPaths::root());
    if (!instance.claim("show"))
        return 0;

    Controller controller;
    QObject::connect(&instance, &SingleInstance::messageReceived, &controller,
                     [&controller](const QByteArray&) { controller.applicationShouldHandleReopen(false); });

    SignalWatcher signals_;
    auto endSession = [&controller] {
        controller._workspaceWillPowerOff();
        controller.terminate();
    };
    QObject::connect(&signals_, &SignalWatcher::terminationRequested, &controller, endSession);
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &controller, endSession);

    // Session managers that start the autostart entries say so by this variable; the programs
    // started from here later were not.
    controller.setStartedAtLogin(parser.isSet(atLogin) || qEnvironmentVariableIsSet("DESKTOP_AUTOSTART_ID"));
    qunsetenv("DESKTOP_AUTOSTART_ID");
    controller.awakeFromNib();
    QTimer::singleShot(0, &controller, [&controller] { controller.applicationDidFinishLaunching(); });
    g_controllerAtExit = &controller;
    g_instanceAtExit = &instance;
    std::atexit(releaseAtExit);

    if (parser.isSet(screenshot)) {
        const QString file = parser.value(screenshot);
        QTimer::singleShot(parser.value(delay).toInt(), &controller, [&controller, file] {
            MainWindow* w = controller.mainWindow();
            if (!w)
                return;
            controller.applicationShouldHandleReopen(false);
            if (w->grab().save(file, "PNG"))
                std::printf("Main window saved to %s\n", qPrintable(file));
            else
                Log::write(QStringLiteral("Cannot save the main window to %1").arg(file));
            std::fflush(stdout);
        });
    }
    const int status = app.exec();
    g_controllerAtExit = nullptr;
    g_instanceAtExit = nullptr;
    return status;
}
