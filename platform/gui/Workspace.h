#pragma once

#include <QIcon>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// The desktop's workspace: opening a URL with its default application, starting an application,
// a file's icon, and the running applications. One shared instance; tests put a recording one in
// its place.
class Workspace
{
public:
    struct RunningApplication {
        QString bundlePath; // ".../X.app"
        QString bundleIdentifier;
    };

    virtual ~Workspace() = default;

    // The running applications of this user: each process whose executable lies inside an
    // "X.app" bundle, with the identifier from its Info.plist.
    static QList<RunningApplication> runningApplications();
    // Replaces the list read from /proc (tests); nullopt goes back to /proc.
    static void setRunningApplicationsForTesting(std::optional<QList<RunningApplication>> apps);

    // The instance in use.
    static Workspace& shared();
    // Puts workspace in place (not owned); nullptr puts the desktop's back.
    static void setShared(Workspace* workspace);

    // True when the desktop took the URL.
    virtual bool openURL(const QUrl& url);
    // Starts the program (a bundle's executable, or the file itself) without a shell, detached.
    // Refused for a file that others than its owner may write.
    virtual bool launchApplication(const QString& path, const QStringList& arguments = {});
    virtual QIcon iconForFile(const QString& path);
};
