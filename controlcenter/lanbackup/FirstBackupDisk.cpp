#include "FirstBackupDisk.h"

#include "Bundle.h"
#include "Log.h"
#include "PropertyList.h"
#include "QNCommon.h"

#include <QDir>
#include <QFileInfo>
#include <QVariantMap>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace FirstBackupDisk {

namespace {

const QString kHostKey = QStringLiteral("Bkup Host address");
const QString kShareKey = QStringLiteral("Bkup Volume name");

fs::path toPath(const QString& path)
{
    return fs::path(QFile::encodeName(path).toStdString());
}

// Removes a link found where a folder or bundle should be; the link's target is left alone.
bool removeIfLink(const fs::path& path, fs::file_status& status)
{
    if (!fs::is_symlink(status))
        return true;
    std::error_code ec;
    if (!fs::remove(path, ec) || ec)
        return false;
    status = fs::file_status(fs::file_type::not_found);
    return true;
}

// The copy's version, read only when nothing inside on the way to Info.plist is a link.
uint32_t versionOnVolume(const fs::path& bundle)
{
    std::error_code ec;
    for (const fs::path& p : {bundle / "Contents", bundle / "Contents" / "Info.plist"})
        if (fs::is_symlink(fs::symlink_status(p, ec)))
            return 0;
    return QNCommon::getBundleVersionAtPath(QFile::decodeName(bundle.c_str()));
}

} // namespace

QString markerFileName(const uint8_t* mac)
{
    return QString::asprintf("%02x%02x%02x%02x%02x%02x.plist", mac[0], mac[1], mac[2], mac[3],
                             mac[4], mac[5]);
}

bool writeMarker(const QString& sharePath, const uint8_t* mac, const QString& hostName,
                 const QString& share)
{
    if (sharePath.isEmpty() || !QFileInfo(sharePath).isDir())
        return false;
    const QVariantMap marker{{kHostKey, hostName}, {kShareKey, share}};
    return PropertyList::write(sharePath + QLatin1Char('/') + markerFileName(mac), marker, 0644);
}

bool hasMatchingMarker(const QString& mountPath, const uint8_t* mac, const QString& hostName,
                       const QString& share)
{
    if (mountPath.isEmpty())
        return false;
    const QString path = mountPath + QLatin1Char('/') + markerFileName(mac);
    const QFileInfo info(path);
    if (!info.isFile() || info.isSymLink())
        return false;
    QVariantMap marker;
    if (!PropertyList::readDictionary(path, &marker))
        return false;
    const QVariant host = marker.value(kHostKey);
    const QVariant name = marker.value(kShareKey);
    return host.typeId() == QMetaType::QString && name.typeId() == QMetaType::QString &&
           !hostName.isEmpty() && host.toString().compare(hostName, Qt::CaseInsensitive) == 0 &&
           name.toString().compare(share, Qt::CaseInsensitive) == 0;
}

QString localVolumeURL(const QString& mountPath)
{
    QString path = QDir::cleanPath(mountPath);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return QStringLiteral("file://localhost") + path;
}

bool copyReclaim(const QString& volumePath, const QString& restoreFolder,
                 const QString& sourceBundle)
{
    if (volumePath.isEmpty() || !QFileInfo(volumePath).isDir() || !Bundle(sourceBundle).isValid())
        return false;
    const uint32_t sourceVersion = QNCommon::getBundleVersionAtPath(sourceBundle);
    std::error_code ec;

    fs::path folder = toPath(volumePath);
    for (const QString& part : restoreFolder.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
        folder /= toPath(part);
        fs::file_status status = fs::symlink_status(folder, ec);
        if (!removeIfLink(folder, status))
            return false;
        if (fs::is_directory(status))
            continue;
        if (fs::exists(status) || !fs::create_directory(folder, ec) || ec)
            return false;
    }

    const fs::path target = folder / "Reclaim.app";
    fs::file_status status = fs::symlink_status(target, ec);
    if (!removeIfLink(target, status))
        return false;
    if (fs::exists(status) && !fs::is_directory(status))
        return false;
    const bool replacing = fs::is_directory(status);
    if (replacing && versionOnVolume(target) >= sourceVersion)
        return true;

    // The new copy is made beside the target and takes its place in one step.
    std::string temp = (folder / ".Reclaim.app.XXXXXX").string();
    if (!::mkdtemp(temp.data()))
        return false;
    const fs::path staging(temp);
    fs::copy(toPath(sourceBundle), staging,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (!ec)
        fs::permissions(staging, fs::status(toPath(sourceBundle)).permissions(), ec);
    bool placed = false;
    if (!ec) {
        if (replacing)
            placed = ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(),
                                 RENAME_EXCHANGE) == 0;
        else
            placed = ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(),
                                 RENAME_NOREPLACE) == 0;
    }
    if (!placed)
        Log::write(QStringLiteral("The restore wizard could not be copied to %1.")
                       .arg(QFile::decodeName(target.c_str())));
    // After an exchange the staging name holds the old copy.
    fs::remove_all(staging, ec);
    return placed;
}

} // namespace FirstBackupDisk
