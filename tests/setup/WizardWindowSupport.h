#pragma once

#include "Alerts.h"
#include "Bundle.h"
#include "Loopback.h"
#include "NetInterfaceProvider.h"
#include "Strings.h"
#include "TempRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

// No network interface: the wizard's discovery goes to the broadcast target alone.
class NoInterfaces : public NetInterfaceProvider
{
public:
    QList<NetInterfaceState> interfaces() const override { return {}; }
};

// The folder the wizard's bundle sits in for a test: a private one in root, holding a link to
// the built bundle, so that what a test puts beside the wizard (or takes away) never touches the
// build tree.
inline QString wizardBundleFolder(const TempRoot& root)
{
    return root.path() + QStringLiteral("/bundles");
}

// What a test of the wizard's window starts from: the wizard's bundle (in wizardBundleFolder)
// and strings, the loopback network, no alert shown, and a route file in root whose default
// router is 127.0.0.1 (stored little-endian, as the kernel does). Answers the route file's path.
inline QString prepareWizardWindow(const TempRoot& root)
{
    const QString folder = wizardBundleFolder(root);
    EXPECT_TRUE(QDir().mkpath(folder));
    const QString bundle = folder + QStringLiteral("/Firstrun.app");
    if (!QFileInfo(bundle).isSymLink()) {
        EXPECT_TRUE(QFile::link(QStringLiteral(OMBREL_BUNDLE_DIR "/Firstrun.app"), bundle));
    }
    Bundle::setMainPath(bundle);
    Strings::clearCache();
    injectLoopbackNetwork();
    Alerts::clearShown();
    const QString routeFile = root.path() + QStringLiteral("/route");
    EXPECT_TRUE(writeTestFile(routeFile, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                                         "ombrel-test0\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\n"));
    return routeFile;
}
