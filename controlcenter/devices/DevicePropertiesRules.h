#pragma once

#include <QString>

class DeviceObject;

// The properties window's values, apart from its widgets: what it shows and what it writes back.
namespace DevicePropertiesRules {

// The checks of the window: 1 the name, 2 the printer page, 4 the other devices' page.
enum Check { kCheckGeneral = 1, kCheckPrinter = 2, kCheckOther = 4 };

struct Values {
    QString displayName;
    // Printer page: 0, 1 or 2 (-1 none checked); other page: automatic on gives 0, off 1.
    int connectAction = 0;
    bool illegalDisconnectAction = false;
    bool launchApplication = false;
    QString applicationName;
    bool autoDisconnect = false;
};

Values valuesOf(const DeviceObject& device);
// Writes values into device as the page of its type holds them.
void writeValues(const Values& values, DeviceObject& device);
// The strings key of the first failed check among bits, or an empty text. printerLaunch and
// otherLaunch are each page's launch switch with its application field.
QString failedCheck(int bits, const QString& name, bool printerLaunch, const QString& printerApp, bool otherLaunch,
                    const QString& otherApp);
// The bus-speed text key of a location ("H…", "F…", "L…"); the location itself otherwise.
QString speedText(const QString& location);
// The help key of a page ("General", "PrnConnection", "OthConnection").
QString helpKey(const QString& page);

} // namespace DevicePropertiesRules
