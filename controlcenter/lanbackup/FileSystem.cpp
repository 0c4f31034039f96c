/*
 * Builds the tree of folders below the volumes root and tells which mounted file system holds a
 * path. newRootItem rereads the mount table and makes the root, children() then lists one folder
 * at a time, and isSkipFile decides, through the shared FileSystemVolumes, what is listed.
 * volumeOf answers from a copy of the mount table kept per thread and reread once it is more than
 * two seconds old. Marks live in the nodes: a new child copies its parent's, and checkedFile
 * gathers the checked paths.
 */
#include "FileSystem.h"

#include "NameOrder.h"
#include "OSAL.h"
#include "SystemPaths.h"
#include "Volumes.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace {

// Null stands for the built-in instance. The object is not owned, so it must outlive its time
// here.
const FileSystemVolumes* g_volumes = nullptr;

bool pathIsUnder(const QString& path, const QString& mountPoint)
{
    // The root needs its own case: adding a slash to it would give "//", which no canonical path
    // starts with.
    if (mountPoint == QLatin1String("/"))
        return path.startsWith(QLatin1Char('/'));
    // The slash keeps "/mnt/ab" from counting as a path under "/mnt/a".
    return path == mountPoint || path.startsWith(mountPoint + QLatin1Char('/'));
}

// The mount table and the removable flags, read once for a burst of questions: listing one
// folder asks about every entry.
struct MountSnapshot
{
    QElapsedTimer age;
    QList<MountEntry> entries;
    // Keyed by mount point and filled as volumeOf asks.
    QHash<QString, bool> removable;
};

// Each thread has its own copy, so no lock is needed. A later call may refill it, so pointers into
// entries must not be kept across calls.
MountSnapshot& snapshot(bool fresh = false)
{
    static thread_local MountSnapshot s;
    if (fresh || !s.age.isValid() || s.age.elapsed() > 2000) {
        s.entries = Volumes::mountTable();
        // Another disk may now be mounted at the same place, so the flags go with the old table.
        s.removable.clear();
        s.age.start();
    }
    return s;
}

// Calls f(name) for each entry of folder in the file system's order until f returns false.
template <typename F> void forEachEntry(const QString& folder, F f)
{
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return;
    while (dirent* e = ::readdir(dir)) {
        const QString name = QFile::decodeName(e->d_name);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        if (!f(name))
            break;
    }
    ::closedir(dir);
}

} // namespace

VolumeFacts FileSystemVolumes::volumeOf(const QString& path) const
{
    VolumeFacts facts;
    // Empty for a path that does not exist or a link that leads nowhere; known then stays false.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty())
        return facts;
    MountSnapshot& s = snapshot();
    const MountEntry* best = nullptr;
    // The longest mount point wins: for "/media/a/x" with "/", "/media" and "/media/a" mounted, it
    // is "/media/a". Of two entries with the same mount point, >= takes the later one.
    for (const MountEntry& entry : s.entries)
        if (pathIsUnder(canonical, entry.mountPoint) &&
            (!best || entry.mountPoint.size() >= best->mountPoint.size()))
            best = &entry;
    if (!best)
        return facts;
    facts.known = true;
    facts.mountPoint = best->mountPoint;
    facts.mountSource = best->source;
    const QUrl url = Volumes::volumeURL(path);
    facts.urlHost = url.isValid() ? url.host() : QString();
    // The removable question is put once per mount point and snapshot, however many paths of that
    // volume are asked about.
    auto it = s.removable.constFind(best->mountPoint);
    if (it == s.removable.constEnd())
        it = s.removable.insert(best->mountPoint,
                                OS_IsRemovableVolume(QFile::encodeName(canonical).constData()) == 1);
    facts.removable = *it;
    // From the mount table, never asking the file system itself (a share may not answer).
    facts.readOnly = best->superOptions.split(QLatin1Char(',')).contains(QLatin1String("ro"));
    return facts;
}

bool FileSystemVolumes::isBackedUpVolume(const QString& entry) const
{
    return OS_IsBackedUpVolume(QFile::encodeName(entry).constData()) == 1;
}

bool FileSystemVolumes::isBackupFileSystem(const QString& path) const
{
    return OS_IsBackupFileSystem(QFile::encodeName(path).constData()) == 1;
}

const FileSystemVolumes& FileSystemVolumes::shared()
{
    static const FileSystemVolumes mountTable;
    return g_volumes ? *g_volumes : mountTable;
}

void FileSystemVolumes::setShared(const FileSystemVolumes* volumes)
{
    g_volumes = volumes;
}

// Copying the mark here is what carries a check to folders listed only after their parent was
// checked.
FileSystem::FileSystem(const QString& path, FileSystem* parent)
    : m_path(path), m_parent(parent), m_status(parent ? parent->m_status : 0)
{
}

std::unique_ptr<FileSystem> FileSystem::newRootItem()
{
    // Forced, so that a disk attached within the last two seconds is not missed.
    snapshot(true);
    return std::make_unique<FileSystem>(SystemPaths::volumesRoot(), nullptr);
}

const QString& FileSystem::rootPath() const
{
    const FileSystem* node = this;
    while (node->m_parent)
        node = node->m_parent;
    return node->m_path;
}

QString FileSystem::filename() const
{
    return m_path.mid(m_path.lastIndexOf(QLatin1Char('/')) + 1);
}

void FileSystem::setStatus(int status)
{
    m_status = std::clamp(status, -1, 1);
}

void FileSystem::setChildrenStatus(int status)
{
    // Reaches loaded nodes only; the others take their mark from the parent when they are listed.
    for (const auto& child : m_children) {
        child->setStatus(status);
        child->setChildrenStatus(status);
    }
}

QStringList FileSystem::checkedFile() const
{
    // A checked folder stands for all below it, so its descendants are not named as well.
    if (m_status == 1)
        return {m_path};
    QStringList out;
    for (const auto& child : m_children)
        out += child->checkedFile();
    return out;
}

const std::vector<std::unique_ptr<FileSystem>>& FileSystem::children()
{
    if (m_loaded)
        return m_children;
    // Set before the folder test, so a path that is not a folder is not asked again. A loaded list
    // is never reread; seeing new folders takes a new root.
    m_loaded = true;
    if (!QFileInfo(m_path).isDir())
        return m_children;
    const QString& root = rootPath();
    QStringList names;
    forEachEntry(m_path, [&](const QString& name) {
        if (!isSkipFile(name, m_path, root))
            names.append(name);
        return true;
    });
    // The file system's own order means nothing to a reader here: list by name.
    std::sort(names.begin(), names.end(), NameOrder::lessThan);
    // Nodes are held by pointer, so their addresses stay the same while the vector grows; child
    // nodes and model indexes rely on that.
    for (const QString& name : names)
        m_children.push_back(std::make_unique<FileSystem>(m_path + QLatin1Char('/') + name, this));
    return m_children;
}

bool FileSystem::isExistChildren()
{
    if (m_loaded)
        return !m_children.empty();
    bool found = false;
    const QString& root = rootPath();
    // Stops at the first entry that would be listed and leaves m_loaded alone, so children() still
    // does its full listing later.
    forEachEntry(m_path, [&](const QString& name) {
        found = !isSkipFile(name, m_path, root);
        return !found;
    });
    return found;
}

FileSystem* FileSystem::childAtIndex(int index)
{
    const auto& list = children();
    // The sign is tested before the cast, which would turn -1 into a huge index.
    return index >= 0 && size_t(index) < list.size() ? list[size_t(index)].get() : nullptr;
}

int FileSystem::indexOfChild(const FileSystem* child) const
{
    // Searches only what is already loaded and lists nothing.
    for (size_t i = 0; i < m_children.size(); ++i)
        if (m_children[i].get() == child)
            return int(i);
    return -1;
}

bool FileSystem::isSkipFile(const QString& name, const QString& dir, const QString& rootPath)
{
    if (name.startsWith(QLatin1Char('.')))
        return true;
    const QString path = dir + QLatin1Char('/') + name;
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    // An entry that vanished since the folder was read is left out.
    if (::lstat(native.constData(), &st) != 0)
        return true;
    // Directly under the root the volume rule decides alone. It must come before the folder test
    // below, which would drop volumes that appear as links.
    if (dir == rootPath)
        return !FileSystemVolumes::shared().isBackedUpVolume(path);
    // Inside a volume the walk follows no link: a link is nothing to leave out.
    if (!S_ISDIR(st.st_mode) || OS_IsFilePackage(native.constData()) == 1)
        return true;
    // A folder may itself be the mount point of another file system, so this is asked for each
    // one.
    return !FileSystemVolumes::shared().isBackupFileSystem(path);
}

bool FileSystem::isLocalDiskVolume(const QString& entry)
{
    const QByteArray native = QFile::encodeName(entry);
    struct stat st;
    if (::lstat(native.constData(), &st) != 0)
        return false;
    const bool link = S_ISLNK(st.st_mode);
    if (!link && !S_ISDIR(st.st_mode))
        return false;
    if (!link && OS_IsFilePackage(native.constData()) == 1)
        return false;
    // Links are followed here, so for a link the facts describe the volume it leads to.
    const VolumeFacts facts = FileSystemVolumes::shared().volumeOf(entry);
    if (link) {
        // With a disk mounted at "/media/d", a link to "/media/d" passes, while a link to
        // "/media/d/sub" fails because its mount point differs from its target.
        const QString target = QFileInfo(entry).canonicalFilePath();
        // The boot volume's entry links to "/"; an attached disk's entry links to where the
        // disk is mounted.
        if (target != QLatin1String("/") && !(facts.known && facts.mountPoint == target))
            return false;
    }
    // A plain folder of the boot volume, or anything not on a disk device.
    if (!facts.known || (facts.mountPoint == QLatin1String("/") && !link) ||
        !facts.mountSource.startsWith(QLatin1String("/dev/")))
        return false;
    // An empty host does not match either, so a volume without a usable URL is refused.
    return facts.urlHost.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 &&
           !facts.removable;
}

bool FileSystem::isOnLocalDisk(const QString& path)
{
    // Takes a path at any depth and, unlike isLocalDiskVolume, does not look at the kind of entry
    // or the mount source. A path that does not exist gives false.
    const VolumeFacts facts = FileSystemVolumes::shared().volumeOf(path);
    return facts.known && facts.urlHost.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 &&
           !facts.removable;
}
