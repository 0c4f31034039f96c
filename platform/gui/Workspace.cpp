#include "Workspace.h"

#include "Bundle.h"
#include "Log.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QSet>

#include <atomic>

#include <sys/stat.h>
#include <unistd.h>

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

// Running applications

namespace {

QMutex g_appsMutex;
std::optional<QList<Workspace::RunningApplication>> g_injected;

} // namespace

QList<Workspace::RunningApplication> Workspace::runningApplications()
{
    {
        QMutexLocker lock(&g_appsMutex);
        if (g_injected)
            return *g_injected;
    }
    QList<RunningApplication> apps;
    QSet<QString> seen;
    const uid_t me = ::getuid();
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        bool ok = false;
        pid.toInt(&ok);
        if (!ok)
            continue;
        const QString dir = QStringLiteral("/proc/") + pid;
        struct stat st{};
        if (::stat(QFile::encodeName(dir).constData(), &st) != 0 || st.st_uid != me)
            continue;
        const QString exe = QFile::symLinkTarget(dir + QStringLiteral("/exe"));
        if (exe.isEmpty())
            continue;
        const QString bundlePath = Bundle::bundlePathContaining(exe);
        if (bundlePath.isEmpty() || seen.contains(bundlePath))
            continue;
        seen.insert(bundlePath);
        apps.append({bundlePath, Bundle(bundlePath).identifier()});
    }
    return apps;
}

void Workspace::setRunningApplicationsForTesting(std::optional<QList<RunningApplication>> apps)
{
    QMutexLocker lock(&g_appsMutex);
    g_injected = std::move(apps);
}
