// The control center: the application delegate does the work; this file wires the program to it.
#include "Controller.h"
#include "Log.h"
#include "LoginItems.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "QNCommonWidgets.h"
#include "QNSmallViews.h"
#include "SignalWatcher.h"
#include "SingleInstance.h"
#include "SystemPaths.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>
#include <utility>

namespace {
// What must be given back when the process ends without a quit.
Controller* g_controllerAtExit = nullptr;
QByteArray g_instanceSocketAtExit;

// The X platform plugin ends the process with exit() when the X server goes away ("The X11
// connection broke"), from inside the event loop, without a quit. exit() then destroys the
// program's statics while its threads still run, so the release comes first and the process ends
// without that tear-down.
[[noreturn]] void releaseAndEnd(int status)
{
    Controller* controller = std::exchange(g_controllerAtExit, nullptr);
    if (!g_instanceSocketAtExit.isEmpty())
        ::unlink(g_instanceSocketAtExit.constData());
    controller->releaseForExit();
    std::fflush(nullptr);
    ::_exit(status);
}
} // namespace

// Found before the C library's exit() by every call from a shared library (the X platform plugin's
// among them); the program's own end, a return from main, does not come here.
extern "C" void exit(int status) noexcept
{
    if (g_controllerAtExit && MainThread::isMainThread())
        releaseAndEnd(status);
    using Exit = void (*)(int);
    static const auto next = reinterpret_cast<Exit>(::dlsym(RTLD_NEXT, "exit"));
    next(status);
    __builtin_unreachable();
}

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
    QApplication::setDesktopFileName(QStringLiteral("com.torvak.OmbrelControlCenter"));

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
    g_instanceSocketAtExit = QFile::encodeName(instance.socketPath());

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
    return status;
}
