// Posts one distributed notification with a nested dictionary, for the cross-process test.
#include "DistributedNotificationCenter.h"

#include <QCoreApplication>
#include <QTimer>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString name = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("TestNote");
    QVariantMap inner{{QStringLiteral("Vendor"), 1452}, {QStringLiteral("Flag"), true}};
    QVariantMap info{
        {QStringLiteral("Path"), QStringLiteral("/Volumes/Disk \u00e9")},
        {QStringLiteral("Count"), 42},
        {QStringLiteral("Bytes"), QByteArray("\x01\x02\x00\x03", 4)},
        {QStringLiteral("Inner"), inner},
        {QStringLiteral("List"), QVariantList{QStringLiteral("a"), 7}},
    };
    if (!DistributedNotificationCenter::defaultCenter().post(name, info))
        return 1;
    // Let the bus take the message before the connection goes.
    QTimer::singleShot(200, &app, &QCoreApplication::quit);
    return app.exec();
}
