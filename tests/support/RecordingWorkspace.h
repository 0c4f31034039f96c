#pragma once

#include "Workspace.h"

#include <QList>
#include <QUrl>

// A workspace that opens and starts nothing: it records what it was asked and answers as told.
// Put in place for the life of the object.
class RecordingWorkspace : public Workspace
{
public:
    QList<QUrl> openedURLs;
    QList<QPair<QString, QStringList>> launched;
    bool answer = true;

    RecordingWorkspace() { Workspace::setShared(this); }
    ~RecordingWorkspace() override { Workspace::setShared(nullptr); }

    bool openURL(const QUrl& url) override
    {
        openedURLs.append(url);
        return answer;
    }
    bool openFileAndWait(const QString& path, int) override { return openURL(QUrl::fromLocalFile(path)); }
    bool launchApplication(const QString& path, const QStringList& arguments) override
    {
        launched.append({path, arguments});
        return answer;
    }
    int printerSettingsOpened = 0;
    bool openPrinterSettings() override
    {
        ++printerSettingsOpened;
        return answer;
    }
};
