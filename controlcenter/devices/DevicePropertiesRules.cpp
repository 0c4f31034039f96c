/*
 * Moves property values between a DeviceObject and the plain Values struct, and makes the text
 * decisions that need no widget. valuesOf fills the struct, failedCheck judges what was entered,
 * and writeValues puts the struct back. Nothing here keeps state or takes a lock, so the caller
 * arranges exclusive access to the device.
 */
#include "DevicePropertiesRules.h"

#include "DeviceObject.h"
#include "QNCommon.h"
#include "Strings.h"

namespace DevicePropertiesRules {

Values valuesOf(const DeviceObject& device)
{
    Values v;
    v.displayName = device.displayName();
    v.connectAction = device.connectAction();
    v.illegalDisconnectAction = device.illegalDisconnectAction() != 0;
    v.launchApplication = device.autoApplicationLaunch();
    v.applicationName = device.autoApplicationLaunchPath();
    v.autoDisconnect = device.autoDisconnectWhenAppTerminate();
    return v;
}

void writeValues(const Values& values, DeviceObject& device)
{
    device.setDisplayName(values.displayName);
    if (device.isPrinter()) {
        // The value is -1 when no radio button is checked; outside 0 to 2 the device keeps the
        // action it had.
        if (values.connectAction >= 0 && values.connectAction <= 2)
            device.setConnectAction(values.connectAction);
    } else {
        // This page has two states, so anything but 0 is stored as 1. The illegal-disconnect
        // action is written in this branch alone.
        device.setConnectAction(values.connectAction == 0 ? 0 : 1);
        device.setIllegalDisconnectAction(values.illegalDisconnectAction ? 1 : 0);
    }
    device.setAutoApplicationLaunch(values.launchApplication);
    device.setAutoDisconnectWhenAppTerminate(values.autoDisconnect);
    device.setAutoApplicationLaunchPath(values.applicationName);
}

// The first failure wins, name before applications: bits 7 with an empty name and a missing
// application gives MESSAGE_MESSAGE13.
QString failedCheck(int bits, const QString& name, bool printerLaunch, const QString& printerApp, bool otherLaunch,
                    const QString& otherApp)
{
    if (bits & kCheckGeneral) {
        if (name.isEmpty())
            return QStringLiteral("MESSAGE_MESSAGE13");
        if (QNCommon::isExistSpecialCharacters(name))
            return QStringLiteral("MESSAGE_MESSAGE22");
    }
    if ((bits & kCheckPrinter) && printerLaunch && printerApp.isEmpty())
        return QStringLiteral("MESSAGE_MESSAGE16");
    if ((bits & kCheckOther) && otherLaunch && otherApp.isEmpty())
        return QStringLiteral("MESSAGE_MESSAGE16");
    return QString();
}

QString speedText(const QString& location)
{
    // Only an upper-case first letter counts; an empty location falls through and comes back
    // empty.
    if (location.startsWith(QLatin1Char('H')))
        return Strings::localized(QStringLiteral("DEVICE_SPEED_HI"));
    if (location.startsWith(QLatin1Char('F')))
        return Strings::localized(QStringLiteral("DEVICE_SPEED_FULL"));
    if (location.startsWith(QLatin1Char('L')))
        return Strings::localized(QStringLiteral("DEVICE_SPEED_LOW"));
    return location;
}

QString helpKey(const QString& page)
{
    if (page == QLatin1String("PrnConnection"))
        return QStringLiteral("HELP_P_PRO_CONNECT");
    if (page == QLatin1String("OthConnection"))
        return QStringLiteral("HELP_O_PRO_CONNECT");
    // "General" and any unknown or empty page name end here.
    return QStringLiteral("HELP_P_PRO_GENERAL");
}

} // namespace DevicePropertiesRules
