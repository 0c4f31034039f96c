// The notifier of a shared disk's Desktop item: tells the control center which disk the opened
// launcher stands for, then quits.
#include "DiskLauncher.h"
#include "DistributedNotificationCenter.h"

#include <QCoreApplication>
#include <QFileInfo>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    // The desktop passes the launcher's own path (%k), as a path or a file: URI.
    const QString launcher = args.size() > 1 ? DiskLauncher::pathFromArgument(args.at(1)) : QString();
    QVariantMap info;
    if (const auto text = DiskLauncher::readBounded(launcher)) {
        if (const auto dict = DiskLauncher::storageInfo(*text)) {
            info = *dict;
            info.insert(QString::fromLatin1(DiskLauncher::kApplicationPathKey), QFileInfo(launcher).absoluteFilePath());
        }
    }
    // Without a readable dictionary the notice carries none, and the control center ignores it.
    DistributedNotificationCenter& center = DistributedNotificationCenter::defaultCenter();
    center.post(QString::fromLatin1(DiskLauncher::kLaunchedNotification), info);
    center.flush();
    return 0;
}
