#include "TimelineVolumes.h"

#include "Clock.h"
#include "DestinationURL.h"
#include "Log.h"
#include "ShareMounter.h"
#include "ShareUse.h"

#include <QDir>
#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Room of the destination path buffer, its ending zero included.
constexpr int kMountedPathBytes = 1024;

// Whether the backup sets folder of a local destination holds a set this user may not open
// (the daemon keeps each set root's alone).
bool holdsUnreadableSet(const QString& destination)
{
    const QDir sets(destination + QStringLiteral("/Local Backup"));
    for (const QString& name : sets.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QByteArray path = QFile::encodeName(sets.filePath(name));
        const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
        else if (errno == EACCES || errno == EPERM)
            return true;
    }
    return false;
}

} // namespace

TimelineVolumes::TimelineVolumes(ShareMounter* mounter) : m_mounter(mounter) {}

TimelineVolumes::~TimelineVolumes() = default;

ShareMounter& TimelineVolumes::mounter() const
{
    return m_mounter ? *m_mounter : ShareMounter::shared();
}

bool TimelineVolumes::checkMountedPath(const QString& destinationURL)
{
    // Read as the storage layer writes it: a share named "bak#1" or "pct%41" is that share.
    const DestinationURL::Parts url = DestinationURL::parse(destinationURL);
    m_failure = Failure::NotAShare;
    m_host = url.host;
    m_share = url.components.value(0);
    // The catalogue keeps a local folder as "file://localhost/...".
    if (url.scheme.compare(QLatin1String("file"), Qt::CaseInsensitive) == 0 &&
        (m_host.isEmpty() || m_host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)) {
        // The browser reads shares; a local disk's set it cannot read is worth saying, not
        // passing over as an item without versions.
        const QString local = QLatin1Char('/') + url.components.join(QLatin1Char('/'));
        if (!holdsUnreadableSet(local))
            return false;
        m_failure = Failure::AdminOnly;
        m_host = local;
        // Read through a view of the set that the helper makes after an administrator's
        // consent; shared with this user's other browsers and wizards as a share's mount is.
        if (!m_use || !m_use->isHeld()) {
            m_use = std::make_unique<ShareUse>(QStringLiteral("file://localhost") + local);
            m_use->hold();
        }
        // One view per browser: a second look keeps the one it holds.
        const QString view = m_mountMyself && !m_volume.isEmpty() ? m_volume : mounter().mountBackupView();
        if (view.isEmpty())
            return false;
        m_mountMyself = true;
        m_use->markMountedByUs();
        // The library's paths of the set's versions lead into the view.
        m_volume = view;
        m_mountedPath = local;
        m_failure = Failure::None;
        return true;
    }
    if (!DestinationURL::isShareScheme(url.scheme) || m_host.isEmpty() || m_share.isEmpty())
        return false;
    const QString& host = m_host;
    const QString& share = m_share;

    // One of the share's users from now on, before looking: a last user giving the mount back
    // meanwhile is waited for.
    const QString key = QStringLiteral("smb://%1/%2").arg(host, share);
    if (!m_use || !m_use->isHeld()) {
        m_use = std::make_unique<ShareUse>(key);
        m_use->hold();
    }
    QString volume = mounter().findMountedPath(share, host, host);
    if (volume.isEmpty()) {
        m_failure = Failure::Unreachable;
        if (m_mountMyself)
            return false;
        // The backup share, with its own credential, as the backup daemon mounts it.
        errno = 0;
        if (!mounter().mountBackupShare(host, share)) {
            const int error = errno;
            // A share that is not there fails as a missing program would: only when nothing
            // here can mount is the prompt or the program to blame.
            m_failure = error == EPERM || error == EACCES             ? Failure::Refused
                      : error == ENOENT && !mounter().canMountShares() ? Failure::Unavailable
                                                                      : Failure::Unreachable;
            return false;
        }
        m_mountMyself = true;
        m_use->markMountedByUs();
        volume = mounter().findMountedPath(share, host, host);
        if (volume.isEmpty())
            return false;
    }
    QString path = volume;
    for (int i = 1; i < url.components.size(); ++i)
        path += QLatin1Char('/') + url.components[i];
    if (path.toUtf8().size() >= kMountedPathBytes) {
        Log::write(QStringLiteral("Backup destination path too long: %1").arg(path));
        m_failure = Failure::PathTooLong;
        return false;
    }
    m_volume = volume;
    m_mountedPath = path;
    m_failure = Failure::None;
    return true;
}

bool TimelineVolumes::unmountIfMine()
{
    if (m_volume.isEmpty()) {
        m_use.reset();
        return true;
    }
    bool giveBack = m_mountMyself;
    if (m_use && m_use->isHeld())
        giveBack = m_use->isLastOfOurs();
    if (!giveBack) {
        // Another browser or wizard still reads from it, or it is not one of ours.
        m_use.reset();
        m_mountMyself = false;
        return true;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0)
            Clock::current().sleepMs(1);
        errno = 0;
        if (mounter().unmount(m_volume)) {
            if (m_use)
                m_use->mountGivenBack();
            m_use.reset();
            m_mountMyself = false;
            return true;
        }
    }
    const int error = errno;
    m_use.reset();
    Log::write(QStringLiteral("UnmoutVolume Failed %1").arg(error));
    return false;
}
