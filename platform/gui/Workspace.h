#pragma once

#include <QIcon>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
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

    // The running applications of every user: each process whose executable lies inside an
    // "X.app" bundle, with the identifier from its Info.plist. Where another user's executable
    // cannot be read, the absolute path its process was started by stands for it.
    static QList<RunningApplication> runningApplications();
    // The absolute program path in a /proc/PID folder's command line, else empty.
    static QString startedAs(const QString& procDir);
    // Replaces the list read from /proc (tests); nullopt goes back to /proc.
    static void setRunningApplicationsForTesting(std::optional<QList<RunningApplication>> apps);

    // The instance in use.
    static Workspace& shared();
    // Puts workspace in place (not owned); nullptr puts the desktop's back.
    static void setShared(Workspace* workspace);

    // True when the desktop took the URL.
    virtual bool openURL(const QUrl& url);
    // Opens a local file with the desktop's program for it, through xdg-open, waiting up to
    // boundMs for xdg-open's answer (openURL's true says only that xdg-open started). True when it
    // ended well, or still runs at the bound (its program is up); false when it failed (no
    // program for the file, among others) or could not start.
    virtual bool openFileAndWait(const QString& path, int boundMs);
    // Starts the program (a bundle's executable, or the file itself) without a shell, detached.
    // Refused for a file that others than its owner may write.
    virtual bool launchApplication(const QString& path, const QStringList& arguments = {});
    virtual QIcon iconForFile(const QString& path);

    // --- programs a device names by their file name (the last path component of what is stored)
    // The program file for name: "Name.app" in the Applications folder, else an executable of
    // that name on PATH, else "Name.app" for a plain name. Empty when none exists.
    static QString resolveApplicationName(const QString& name);
    // Starts the program named by exec (no shell), when neither it nor its folder can be written
    // by others than its owner; its end is reported to the terminate handler with name.
    virtual bool launchApplicationByName(const QString& name);
    // Whether a process of this user runs a program of that file name (its executable, or the
    // script an interpreter runs).
    virtual bool isApplicationRunning(const QString& name);
    // Told, on the main thread, the name of a program started by launchApplicationByName once its
    // process has ended.
    static void setApplicationTerminatedHandler(std::function<void(const QString& name)> handler);
    // Opens the desktop's printer settings: system-config-printer, else the print server's page.
    virtual bool openPrinterSettings();

    // Ties the program's windows to its menu entry: the entry's file name (without ".desktop"),
    // and as window icon the theme's icon of the entry's Icon name, else the bundle's drawing
    // "<iconName>.svg".
    static void setApplicationIdentity(const QString& desktopFileName, const QString& iconName);
};
