#include "Workspace.h"

#include "Bundle.h"
#include "Log.h"

#include <QDesktopServices>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QProcess>

#include <atomic>

namespace {
std::atomic<Workspace*> g_shared{nullptr};
} // namespace

Workspace& Workspace::shared()
{
    static Workspace desktop;
    Workspace* w = g_shared.load();
    return w ? *w : desktop;
}

void Workspace::setShared(Workspace* workspace)
{
    g_shared.store(workspace);
}

bool Workspace::openURL(const QUrl& url)
{
    if (!url.isValid())
        return false;
    return QDesktopServices::openUrl(url);
}

bool Workspace::launchApplication(const QString& path, const QStringList& arguments)
{
    const Bundle bundle(path);
    const QString program = bundle.isValid() ? bundle.executablePath() : path;
    const QFileInfo info(program);
    if (!info.isFile() || !info.isExecutable())
        return false;
    if (info.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther)) {
        Log::write(QStringLiteral("Not starting %1: others may write it").arg(program));
        return false;
    }
    return QProcess::startDetached(program, arguments);
}

QIcon Workspace::iconForFile(const QString& path)
{
    static QFileIconProvider provider;
    return provider.icon(QFileInfo(path));
}
