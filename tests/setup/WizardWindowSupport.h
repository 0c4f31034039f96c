#pragma once

#include "Alerts.h"
#include "Bundle.h"
#include "Loopback.h"
#include "NetInterfaceProvider.h"
#include "Strings.h"
#include "TempRoot.h"

#include <QString>

// No network interface: the wizard's discovery goes to the broadcast target alone.
class NoInterfaces : public NetInterfaceProvider
{
public:
    QList<NetInterfaceState> interfaces() const override { return {}; }
};

// What a test of the wizard's window starts from: the wizard's bundle and strings, the loopback
// network, no alert shown, and a route file in root whose default router is 127.0.0.1 (stored
// little-endian, as the kernel does). Answers the route file's path.
inline QString prepareWizardWindow(const TempRoot& root)
{
    Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/Firstrun.app"));
    Strings::clearCache();
    injectLoopbackNetwork();
    Alerts::clearShown();
    const QString routeFile = root.path() + QStringLiteral("/route");
    EXPECT_TRUE(writeTestFile(routeFile, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                                         "ombrel-test0\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\n"));
    return routeFile;
}
