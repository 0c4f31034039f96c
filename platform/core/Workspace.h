#pragma once

#include <QList>
#include <QString>

#include <optional>

// The running applications of this user, as the desktop's workspace lists them: each process
// whose executable lies inside an "X.app" bundle, with the identifier from its Info.plist.
class Workspace
{
public:
    struct RunningApplication {
        QString bundlePath; // ".../X.app"
        QString bundleIdentifier;
    };

    static QList<RunningApplication> runningApplications();
    // Replaces the list read from /proc (tests); nullopt goes back to /proc.
    static void setRunningApplicationsForTesting(std::optional<QList<RunningApplication>> apps);
};
