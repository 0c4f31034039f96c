/*
 * Creates, recognizes, renames and deletes launcher files in one Desktop folder, mostly through
 * plain POSIX calls. Deleting or renaming an existing launcher first goes through ownLauncherInfo,
 * which checks folder, file type, Exec line and bundle identifier, and hands back the dictionary
 * that a rewrite needs. A new launcher takes two calls: freeLauncherPath proposes a path and
 * writeLauncher claims it with an exclusive create, so a name taken in between makes the write
 * fail. The trust handler is the one piece of state shared by all objects, and a mutex guards it.
 */
#include "VDLauncherFiles.h"

#include "ChildProcess.h"
#include "DiskLauncher.h"
#include "Log.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex g_trustMutex;
std::function<void(const QString&)> g_trust;

void markTrusted(const QString& path)
{
    // Copied under the lock and called after its release, so a slow handler, or one that calls
    // setTrustHandler itself, cannot block on g_trustMutex.
    std::function<void(const QString&)> handler;
    {
        std::lock_guard<std::mutex> lock(g_trustMutex);
        handler = g_trust;
    }
    if (handler) {
        handler(path);
        return;
    }
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty())
        return;
    // The mark is a convenience: a desktop without it asks the user once.
    ChildProcess::run(gio, {QStringLiteral("set"), path, QStringLiteral("metadata::trusted"), QStringLiteral("true")},
                      std::nullopt, 3000);
}

// Loops because write may take only part of the bytes: of 1000 bytes with 600 taken, the second
// call starts at offset 600 with 400 to go. An interrupted call is repeated; another error or no
// progress gives false, and the partial file is the caller's to deal with.
bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

// The folder is cleaned because renameLauncher compares a path built from it, as text, with a
// cleaned one; a trailing slash would make equal paths differ.
VDLauncherFiles::VDLauncherFiles(QString desktop, QString bundleId, QString notifier)
    : m_desktop(QDir::cleanPath(desktop))
    , m_bundleId(std::move(bundleId))
    , m_notifier(std::move(notifier))
{
}

void VDLauncherFiles::setTrustHandler(std::function<void(const QString& path)> handler)
{
    std::lock_guard<std::mutex> lock(g_trustMutex);
    g_trust = std::move(handler);
}

// Only ENOENT counts as free. lstat does not follow links, so even a dangling link occupies its
// name. With a base of "Disk" and both "Disk.desktop" and "Disk 2.desktop" present, n = 3 gives
// "Disk 3.desktop".
QString VDLauncherFiles::freeLauncherPath(const QString& displayName) const
{
    const QString base = DiskLauncher::safeFileName(displayName);
    for (int n = 1; n <= kMaxNumber; ++n) {
        const QString name = n == 1 ? base : QStringLiteral("%1 %2").arg(base).arg(n);
        const QString path = m_desktop + QLatin1Char('/') + name + QLatin1String(kSuffix);
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 && errno == ENOENT)
            return path;
    }
    return {};
}

bool VDLauncherFiles::writeLauncher(const QString& path, const QString& name, const QVariantMap& storageInfo) const
{
    if (!directlyInDesktop(path))
        return false;
    // The mode stays 0600 while the content is incomplete; fchmod sets 0755 after the last byte,
    // which also makes the final mode independent of the umask.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        Log::write(QStringLiteral("Cannot create the Desktop item %1").arg(path));
        return false;
    }
    const bool ok = writeAll(fd, DiskLauncher::make(name, m_notifier, storageInfo)) && ::fchmod(fd, 0755) == 0
        && ::fsync(fd) == 0;
    ::close(fd);
    // A partial file would keep the name occupied, so it is removed again.
    if (!ok) {
        ::unlink(QFile::encodeName(path).constData());
        Log::write(QStringLiteral("Cannot write the Desktop item %1").arg(path));
        return false;
    }
    markTrusted(path);
    return true;
}

// Parent folders are compared in canonical form, so a Desktop reached through a link still
// matches, while the file itself is not resolved and need not exist yet. Cleaning comes first:
// "/home/u/Desktop/../x.desktop" becomes "/home/u/x.desktop" and is refused. A missing Desktop has
// an empty canonical path and matches nothing.
bool VDLauncherFiles::directlyInDesktop(const QString& path) const
{
    if (path.isEmpty() || !QFileInfo(path).isAbsolute())
        return false;
    const QString clean = QDir::cleanPath(path);
    const QFileInfo info(clean);
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    const QString desktop = QFileInfo(m_desktop).canonicalFilePath();
    return !desktop.isEmpty() && parent == desktop && info.fileName().endsWith(QLatin1String(kSuffix))
        && info.fileName().size() > qsizetype(std::strlen(kSuffix));
}

std::optional<QVariantMap> VDLauncherFiles::ownLauncherInfo(const QString& path) const
{
    if (!directlyInDesktop(path))
        return std::nullopt;
    const QString clean = QDir::cleanPath(path);
    struct stat st;
    if (::lstat(QFile::encodeName(clean).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    const auto text = DiskLauncher::readBounded(clean);
    if (!text)
        return std::nullopt;
    // The arguments must be exactly the notifier and "%k"; one more argument, or a fixed path in
    // place of "%k", makes it somebody else's file.
    const QStringList exec = DiskLauncher::execArguments(*text);
    if (exec.size() != 2 || exec.first() != m_notifier || exec.at(1) != QLatin1String("%k"))
        return std::nullopt;
    const auto info = DiskLauncher::storageInfo(*text);
    if (!info || info->value(QStringLiteral("VD ControlCenter Bundle ID")).toString() != m_bundleId)
        return std::nullopt;
    return info;
}

bool VDLauncherFiles::deleteLauncher(const QString& path) const
{
    if (!isOwnLauncher(path)) {
        Log::write(QStringLiteral("Not a Desktop item of ours, kept: %1").arg(path));
        return false;
    }
    return ::unlink(QFile::encodeName(QDir::cleanPath(path)).constData()) == 0;
}

// The process id in the dictionary is not looked at, so a launcher written by this run would go
// too: call this before the first writeLauncher.
int VDLauncherFiles::removeEarlierLaunchers() const
{
    int removed = 0;
    const QStringList names = QDir(m_desktop).entryList({QStringLiteral("*") + QLatin1String(kSuffix)}, QDir::Files | QDir::System);
    for (const QString& name : names) {
        const QString path = m_desktop + QLatin1Char('/') + name;
        if (isOwnLauncher(path) && ::unlink(QFile::encodeName(path).constData()) == 0) {
            Log::write(QStringLiteral("Desktop item of an earlier run removed: %1").arg(path));
            ++removed;
        }
    }
    return removed;
}

std::optional<VDLauncherFiles::Identity> VDLauncherFiles::identity(const QString& path)
{
    struct stat st;
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return Identity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

std::optional<QString> VDLauncherFiles::launcherName(const QString& path)
{
    const auto text = DiskLauncher::readBounded(path);
    if (!text)
        return std::nullopt;
    return DiskLauncher::entryValue(*text, QStringLiteral("Name"));
}

QString VDLauncherFiles::renameLauncher(const QString& path, const QString& newName) const
{
    // Read before the file is touched, because the rewrite at the end rebuilds the whole content
    // from this dictionary.
    const auto info = ownLauncherInfo(path);
    if (!info)
        return {};
    const QString from = QDir::cleanPath(path);
    const QString to = m_desktop + QLatin1Char('/') + DiskLauncher::safeFileName(newName) + QLatin1String(kSuffix);
    if (to != from) {
        const QByteArray a = QFile::encodeName(from);
        const QByteArray b = QFile::encodeName(to);
        if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) != 0) {
            // File systems without the flag: a hard link cannot replace either.
            if (errno != EINVAL || ::link(a.constData(), b.constData()) != 0)
                return {};
            ::unlink(a.constData());
        }
    }
    // Rewritten in place: the file keeps its identity, and its watcher with it.
    const int fd = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    // Any move is already done here, so the new path is returned even if the rewrite cannot start;
    // an empty result would leave the caller with a path where nothing is left.
    if (fd < 0)
        return to;
    writeAll(fd, DiskLauncher::make(newName, m_notifier, *info));
    ::close(fd);
    return to;
}
