#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>
#include <QUrl>

// The desktop's workspace: opening a URL with its default application, starting an application,
// and a file's icon. One shared instance; tests put a recording one in its place.
class Workspace
{
public:
    virtual ~Workspace() = default;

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
