#include "FirstBackupDisk.h"

#include "OSAL.h"

#include "Bundle.h"
#include "Log.h"
#include "PropertyList.h"
#include "SystemPaths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QVariantMap>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace FirstBackupDisk {

namespace {

const QString kHostKey = QStringLiteral("Bkup Host address");
const QString kShareKey = QStringLiteral("Bkup Volume name");
const QString kTokenKey = QStringLiteral("Bkup Token");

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

// One entry of a bundle: its path inside, its kind (d folder, f file, l link, o anything else),
// a link's target and a file's size.
struct BundleEntry {
    std::string path;
    char kind;
    std::string target;
    uintmax_t size = 0;
    bool operator==(const BundleEntry&) const = default;
};

// The bundle's entries in name order, links not followed; false when it cannot be read whole.
bool listBundle(const fs::path& bundle, std::vector<BundleEntry>& out)
{
    std::error_code ec, entryError;
    fs::recursive_directory_iterator it(bundle, ec);
    for (const fs::recursive_directory_iterator end; !ec && !entryError && it != end; it.increment(ec)) {
        BundleEntry e{it->path().lexically_relative(bundle).string(), 'o', {}};
        const fs::file_status st = it->symlink_status(entryError);
        if (fs::is_symlink(st)) {
            e.kind = 'l';
            e.target = fs::read_symlink(it->path(), entryError).string();
        } else if (fs::is_directory(st)) {
            e.kind = 'd';
        } else if (fs::is_regular_file(st)) {
            e.kind = 'f';
            e.size = it->file_size(entryError);
        }
        out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(), [](const BundleEntry& a, const BundleEntry& b) { return a.path < b.path; });
    return !ec && !entryError;
}

// SHA-256 of a regular file, opened without following a link; empty when it cannot be read.
QByteArray fileDigest(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            hash.addData(QByteArrayView(buf, n));
    }
    ::close(fd);
    return n == 0 ? hash.result() : QByteArray();
}

// The user's own state folder: made private, and used only when nobody else may write it.
bool ensurePrivateFolder(const QString& folder)
{
    if (!QDir().mkpath(folder))
        return false;
    const QByteArray path = QFile::encodeName(folder);
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    return (st.st_mode & 077) == 0 || ::chmod(path.constData(), st.st_mode & 0700) == 0;
}

// The marker's keyed digest: HMAC-SHA256 under the flow's token of this computer's marker name
// and the appliance and share as compared (ASCII case aside), in hexadecimal.
QString markerDigest(const QString& token, const uint8_t* mac, const QString& hostName, const QString& share)
{
    // ASCII letters alone are lowered, as the daemon, which writes the marker too, does.
    const QByteArray data = (markerFileName(mac) + QLatin1Char('\n')).toUtf8() + hostName.toUtf8().toLower() +
                            '\n' + share.toUtf8().toLower();
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(data, token.toLatin1(), QCryptographicHash::Sha256).toHex());
}

bool isToken(const QByteArray& text)
{
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Compared in full whatever differs, so that the time taken tells nothing.
bool sameDigest(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

QString markerFileName(const uint8_t* mac)
{
    return QString::asprintf("%02x%02x%02x%02x%02x%02x.plist", mac[0], mac[1], mac[2], mac[3],
                             mac[4], mac[5]);
}

QString tokenPath()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty())
        state = SystemPaths::homeFolder() + QStringLiteral("/.local/state");
    return QDir::cleanPath(state) + QStringLiteral("/ombrel/FirstBackupToken");
}

QString newMarkerToken()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

bool rememberToken(const QString& token)
{
    const QByteArray path = QFile::encodeName(tokenPath());
    if (!isToken(token.toLatin1()) || !ensurePrivateFolder(QFileInfo(tokenPath()).path()))
        return false;
    // Made anew, so that nothing of another owner or with wider modes stays in its place.
    if (::unlink(path.constData()) != 0 && errno != ENOENT)
        return false;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const QByteArray text = token.toLatin1() + '\n';
    const bool ok = ::write(fd, text.constData(), size_t(text.size())) == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok)
        ::unlink(path.constData());
    return ok;
}

QString rememberedToken()
{
    const int fd = ::open(QFile::encodeName(tokenPath()).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st {};
    const bool onlyOwner = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                          (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 077) == 0;
    char buf[64];
    const ssize_t n = onlyOwner ? ::read(fd, buf, sizeof buf) : -1;
    ::close(fd);
    const QByteArray text = n > 0 ? QByteArray(buf, n).trimmed() : QByteArray();
    if (!isToken(text)) {
        Log::write(QStringLiteral("The first-backup token at %1 is ignored: %2.")
                       .arg(tokenPath(), onlyOwner ? QStringLiteral("it is malformed")
                                                  : QStringLiteral("another user may own, read or change it")));
        return {};
    }
    return QString::fromLatin1(text);
}

void forgetToken()
{
    QFile::remove(tokenPath());
}

bool writeMarker(const QString& sharePath, const uint8_t* mac, const QString& hostName,
                 const QString& share, const QString& token)
{
    if (sharePath.isEmpty() || !QFileInfo(sharePath).isDir() || token.isEmpty())
        return false;
    // Only a keyed digest goes onto the share: whoever reads it there learns nothing of the token.
    const QVariantMap marker{{kHostKey, hostName}, {kShareKey, share},
                             {kTokenKey, markerDigest(token, mac, hostName, share)}};
    return PropertyList::write(sharePath + QLatin1Char('/') + markerFileName(mac), marker, 0644);
}

bool hasMatchingMarker(const QString& mountPath, const uint8_t* mac, const QString& hostName,
                       const QString& share, const QString& token)
{
    if (mountPath.isEmpty() || token.isEmpty())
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
    const QVariant written = marker.value(kTokenKey);
    const QByteArray expected = markerDigest(token, mac, hostName, share).toLatin1();
    const QByteArray found = written.toString().toLatin1();
    return host.typeId() == QMetaType::QString && name.typeId() == QMetaType::QString &&
           written.typeId() == QMetaType::QString && sameDigest(found, expected) &&
           !hostName.isEmpty() && host.toString().compare(hostName, Qt::CaseInsensitive) == 0 &&
           name.toString().compare(share, Qt::CaseInsensitive) == 0;
}

bool sameBundle(const QString& a, const QString& b)
{
    const fs::path pa = toPath(a), pb = toPath(b);
    std::vector<BundleEntry> ea, eb;
    if (!listBundle(pa, ea) || !listBundle(pb, eb) || ea != eb)
        return false;
    for (const BundleEntry& e : ea) {
        if (e.kind == 'o')
            return false;
        if (e.kind != 'f')
            continue;
        const QByteArray da = fileDigest(pa / e.path);
        if (da.isEmpty() || da != fileDigest(pb / e.path))
            return false;
    }
    return true;
}

QString localVolumeURL(const QString& mountPath)
{
    if (mountPath.isEmpty())
        return {};
    // The storage layer's own form, the one it reads back and keeps in version URLs.
    char url[OS_PATH_SIZE];
    if (OS_GetURLFromPath(QDir::cleanPath(mountPath).toUtf8().constData(), url) != 0)
        return {};
    QString out = QString::fromUtf8(url);
    if (!out.endsWith(QLatin1Char('/')))
        out += QLatin1Char('/');
    return out;
}

bool copyReclaim(const QString& volumePath, const QString& restoreFolder,
                 const QString& sourceBundle)
{
    if (volumePath.isEmpty() || !QFileInfo(volumePath).isDir() || !Bundle(sourceBundle).isValid())
        return false;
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
    if (replacing && sameBundle(QFile::decodeName(target.c_str()), sourceBundle))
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
