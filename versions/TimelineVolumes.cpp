#include "TimelineVolumes.h"

#include "Clock.h"
#include "Log.h"
#include "ShareMounter.h"

#include <QUrl>

#include <cerrno>

namespace {

// Room of the destination path buffer, its ending zero included.
constexpr int kMountedPathBytes = 1024;

} // namespace

TimelineVolumes::TimelineVolumes(ShareMounter* mounter) : m_mounter(mounter) {}

ShareMounter& TimelineVolumes::mounter() const
{
    return m_mounter ? *m_mounter : ShareMounter::shared();
}

bool TimelineVolumes::checkMountedPath(const QString& destinationURL)
{
    const QUrl url(destinationURL, QUrl::TolerantMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme.compare(QLatin1String("smb"), Qt::CaseInsensitive) != 0 &&
                           scheme.compare(QLatin1String("cifs"), Qt::CaseInsensitive) != 0))
        return false;
    const QString host = url.host();
    // Components of the decoded path: the share first, then the folders below it.
    const QStringList parts = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (host.isEmpty() || parts.isEmpty())
        return false;
    const QString& share = parts.first();

    QString volume = mounter().findMountedPath(share, host, host);
    if (volume.isEmpty()) {
        if (m_mountMyself)
            return false;
        // The backup share, with its own credential, as the backup daemon mounts it.
        if (!mounter().mountBackupShare(host, share))
            return false;
        m_mountMyself = true;
        volume = mounter().findMountedPath(share, host, host);
        if (volume.isEmpty())
            return false;
    }
    QString path = volume;
    for (int i = 1; i < parts.size(); ++i)
        path += QLatin1Char('/') + parts[i];
    if (path.toUtf8().size() >= kMountedPathBytes) {
        Log::write(QStringLiteral("Backup destination path too long: %1").arg(path));
        return false;
    }
    m_volume = volume;
    m_mountedPath = path;
    return true;
}

bool TimelineVolumes::unmountIfMine()
{
    if (!m_mountMyself || m_volume.isEmpty())
        return true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0)
            Clock::current().sleepMs(1);
        errno = 0;
        if (mounter().unmount(m_volume)) {
            m_mountMyself = false;
            return true;
        }
    }
    Log::write(QStringLiteral("UnmoutVolume Failed %1").arg(errno));
    return false;
}
