/*
 * Walks the numeric entries of /proc, keeps the processes owned by the calling user and maps each
 * executable to the bundle around it. An injected list, shared under the mutex, replaces the whole
 * walk.
 */
#include "Workspace.h"

#include "Bundle.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSet>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QMutex g_mutex;
// An engaged but empty list still counts as injected and reports no applications.
std::optional<QList<Workspace::RunningApplication>> g_injected;

} // namespace

QList<Workspace::RunningApplication> Workspace::runningApplications()
{
    {
        // Held only while the injected list is copied, so the /proc walk runs unlocked.
        QMutexLocker lock(&g_mutex);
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
        // A process may end after the listing; its failed stat just skips it.
        if (::stat(QFile::encodeName(dir).constData(), &st) != 0 || st.st_uid != me)
            continue;
        const QString exe = QFile::symLinkTarget(dir + QStringLiteral("/exe"));
        if (exe.isEmpty())
            continue;
        const QString bundlePath = Bundle::bundlePathContaining(exe);
        // Two processes started from one bundle give a single entry.
        if (bundlePath.isEmpty() || seen.contains(bundlePath))
            continue;
        seen.insert(bundlePath);
        apps.append({bundlePath, Bundle(bundlePath).identifier()});
    }
    return apps;
}

void Workspace::setRunningApplicationsForTesting(std::optional<QList<RunningApplication>> apps)
{
    QMutexLocker lock(&g_mutex);
    g_injected = std::move(apps);
}
