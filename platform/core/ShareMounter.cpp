/*
 * Translates between the Qt types of the programs and the plain strings of the storage layer,
 * which does the mounting, unmounting and searching. Paths go through QFile's encoding and share
 * and host names through UTF-8, in both cases without any check here. The methods are virtual, and
 * shared() hands out either an installed replacement or one default instance.
 */
#include "ShareMounter.h"

#include "MountInfo.h"
#include "MountedShare.h"
#include "OS_ShareMounter.h"
#include "ShareMountHelper.h"
#include "SystemPaths.h"
#include "Volumes.h"

#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<ShareMounter*> g_shared{nullptr};

} // namespace

QString ShareMounter::findMountedPath(const QString& share, const QString& address,
                                      const QString& hostName)
{
    // The mount table is read and converted on each call, so the answer reflects the mounts of
    // this moment.
    std::vector<mountinfo::Mount> mounts;
    for (const MountEntry& m : Volumes::mountTable())
        mounts.push_back({QFile::encodeName(m.mountPoint).toStdString(), m.fsType.toStdString(),
                          QFile::encodeName(m.source).toStdString(), m.superOptions.toStdString(),
                          m.options.toStdString()});
    // The host name goes before the address here, the other way round from this method's own
    // parameters.
    const std::string found = mountinfo::findMountedShare(
        QFile::encodeName(SystemPaths::volumesRoot()).toStdString(), hostName.toStdString(),
        address.toStdString(), share.toStdString(), mounts, unsigned(::geteuid()),
        mountinfo::MountPlaces::Anywhere);
    return found.empty() ? QString() : QFile::decodeName(found.c_str());
}

bool ShareMounter::mount(const QString& address, const QString& hostName, const QString& share)
{
    // The storage layer reports where it mounted the share; only success is passed on, and
    // findMountedPath() can look the place up.
    std::string mountPath;
    return sharemount::mountShareAt(hostName.toStdString(), address.toStdString(),
                                    share.toStdString(), mountPath) == 0;
}

bool ShareMounter::mountBackupShare(const QString& hostName, const QString& share)
{
    std::string mountPath;
    return sharemount::mountShare(hostName.toStdString(), share.toStdString(), mountPath) == 0;
}

bool ShareMounter::canMountShares()
{
    // The order matters: share folders need no privileges, an ordinary user depends on the helper,
    // and only root gets as far as looking for mount.cifs.
    if (!mountinfo::shareFoldersRoot().empty())
        return true;
    if (::geteuid() != 0)
        return sharehelper::available();
    // When set, this variable decides alone: if it names something that cannot be executed, the
    // system folders are not tried.
    if (const char* other = std::getenv("OMBREL_MOUNT_CIFS"); other && *other)
        return QFileInfo(QFile::decodeName(other)).isExecutable();
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
        if (QFileInfo(QFile::decodeName(dir) + QStringLiteral("/mount.cifs")).isExecutable())
            return true;
    return false;
}

QString ShareMounter::mountBackupView()
{
    std::string path;
    return sharemount::mountBackupView(path) == 0 ? QFile::decodeName(path.c_str()) : QString();
}

bool ShareMounter::unmount(const QString& path)
{
    return sharemount::unmountVolume(QFile::encodeName(path).toStdString()) == 0;
}

ShareMounter& ShareMounter::shared()
{
    static ShareMounter fallback;
    ShareMounter* m = g_shared.load();
    return m ? *m : fallback;
}

void ShareMounter::setShared(ShareMounter* mounter)
{
    // The pointer is stored without taking ownership, so the mounter must outlive its use through
    // shared().
    g_shared.store(mounter);
}
