// Reclaim: restores a whole backup of this computer from the backup disk it lies on.
#include "Controller.h"
#include "ReclaimBkupController.h"

#include "Bundle.h"
#include "Log.h"
#include "Workspace.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

namespace {

// The program's own file, whatever argv[0] says.
QString ownExecutable()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? QString::fromLocal8Bit(buf, int(n)) : QString();
}

} // namespace

int main(int argc, char** argv)
{
    // The wizard runs from a backup disk: Qt takes its plugins from the system only, never from
    // the folder beside the program (its qt.conf is built in for the same reason).
    QCoreApplication::setLibraryPaths({QLibraryInfo::path(QLibraryInfo::PluginsPath)});
    ::unsetenv("QT_PLUGIN_PATH");
    ::unsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Reclaim"));

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("Save a picture of the window to <file> once the backups are listed."),
                                        QStringLiteral("file"));
    parser.addOption(screenshot);
    parser.process(app);

    const QString executable = ownExecutable();
    const QString bundlePath = Bundle::bundlePathContaining(executable);
    if (!bundlePath.isEmpty())
        Bundle::setMainPath(bundlePath);
    Workspace::setApplicationIdentity(QStringLiteral("com.torvak.Reclaim"), QStringLiteral("ombrel-reclaim"));
    Controller controller(ReclaimBkupController::init(executable),
                          bundlePath.isEmpty() ? QFileInfo(executable).path() : bundlePath);
    QObject::connect(&controller, &Controller::quitRequested, &app, &QApplication::quit);
    controller.awakeFromNib();
    controller.mainWindow()->show();

    if (parser.isSet(screenshot)) {
        const QString file = parser.value(screenshot);
        auto saved = std::make_shared<bool>(false);
        auto save = [&controller, file, saved] {
            if (*saved)
                return;
            *saved = true;
            if (controller.mainWindow()->grab().save(file, "PNG")) {
                std::printf("Window saved to %s\n", qPrintable(file));
                for (const QVariant& row : controller.backupSets())
                    std::printf("Listed backup of %s\n",
                                qPrintable(row.toMap().value(QStringLiteral("DiskInfo of Mac ID")).toString()));
            } else {
                Log::write(QStringLiteral("Cannot save the window to %1").arg(file));
            }
            std::fflush(stdout);
        };
        QObject::connect(&controller, &Controller::backupSetsReloaded, &app, [&controller, save] {
            if (controller.discoveryDone())
                QTimer::singleShot(100, save);
        });
        // Nothing found: the blank page is the picture.
        QTimer::singleShot(5000, &app, save);
    }
    return app.exec();
}
