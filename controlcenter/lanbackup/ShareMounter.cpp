/*
 * Finds, mounts and unmounts SMB shares through the sharemount functions, converting strings and
 * file names on the way. A search for a mounted share goes through the volumes folder first and
 * then asks QNCommon about mounts elsewhere. Callers reach the current mounter through shared(),
 * which setShared can point at another object.
 */
#include "ShareMounter.h"

#include "OS_ShareMounter.h"
#include "QNCommon.h"
#include "SystemPaths.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <atomic>

namespace {

std::atomic<ShareMounter*> g_shared{nullptr};

bool sameShare(const QUrl& url, const QString& share, const QString& address,
               const QString& hostName)
{
    if (!url.isValid() || url.scheme().compare(QLatin1String("smb"), Qt::CaseInsensitive) != 0)
        return false;
    const QString host = url.host();
    const bool hostMatches =
        (!address.isEmpty() && host.compare(address, Qt::CaseInsensitive) == 0) ||
        (!hostName.isEmpty() && host.compare(hostName, Qt::CaseInsensitive) == 0);
    if (!hostMatches)
        return false;
    // The last path part is cut out while still encoded, so an escaped slash inside a share name
    // does not split it: "/My%20Share/" loses its end slash and gives "My Share".
    QByteArray text = url.toEncoded();
    while (text.endsWith('/'))
        text.chop(1);
    const QString last = QUrl::fromPercentEncoding(text.mid(text.lastIndexOf('/') + 1));
    return last.compare(share, Qt::CaseInsensitive) == 0;
}

} // namespace

QString ShareMounter::findMountedPath(const QString& share, const QString& address,
                                      const QString& hostName)
{
    const QDir root(SystemPaths::volumesRoot());
    const QStringList entries =
        root.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : entries) {
        const QString path = root.filePath(name);
        const std::string url = sharemount::shareURLOf(QFile::encodeName(path).toStdString());
        if (!url.empty() &&
            sameShare(QUrl(QString::fromStdString(url), QUrl::StrictMode), share, address, hostName))
            return path;
    }
    // Shares mounted elsewhere (by the desktop, say) count as well.
    return QNCommon::findMountedPath(share, address, hostName);
}

bool ShareMounter::mount(const QString& address, const QString& hostName, const QString& share)
{
    // The mount point is dropped; a caller that needs it asks findMountedPath. The host name goes
    // first here, the reverse of this method's own order.
    std::string mountPath;
    return sharemount::mountShareAt(hostName.toStdString(), address.toStdString(),
                                    share.toStdString(), mountPath) == 0;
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

// The pointer is not owned, so null must be set before the object dies; null brings back the
// fallback.
void ShareMounter::setShared(ShareMounter* mounter)
{
    g_shared.store(mounter);
}
