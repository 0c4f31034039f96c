/*
 * Builds a folder tree piece by piece: a node reads its directory the first time its children are
 * counted or fetched, and keeps the result. A node that cannot be listed is marked as a leaf,
 * which also counts as listed, so the disk is not asked again. Paths are not stored whole but
 * joined by walking up the parents, once with the own names for file access and once with the
 * shown names for display.
 */
#include "FileSystemItem.h"

#include "NameOrder.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

// The skip option is copied from the parent at this moment, so it must be set on a folder before
// its children are listed.
FileSystemItem::FileSystemItem(const QString& path, FileSystemItem* parent, const QString& alternatePath)
    : m_alternatePath(alternatePath), m_parent(parent), m_skipOption(parent ? parent->m_skipOption : 0)
{
    if (!parent) {
        m_relativePath = path;
    } else {
        QString p = path;
        // Trailing slashes would leave an empty last component: "/home/docs/" is cut to
        // "/home/docs" and gives "docs".
        while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
            p.chop(1);
        m_relativePath = p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
    }
}

namespace {
QString appendComponent(const QString& base, const QString& component)
{
    // Keeps the root from doubling its slash: "/" and "usr" give "/usr".
    if (base.endsWith(QLatin1Char('/')))
        return base + component;
    return base + QLatin1Char('/') + component;
}
} // namespace

QString FileSystemItem::fullPath() const
{
    return m_parent ? appendComponent(m_parent->fullPath(), m_relativePath) : m_relativePath;
}

QString FileSystemItem::fullPathWithAlternatePath() const
{
    return m_parent ? appendComponent(m_parent->fullPathWithAlternatePath(), shownName()) : shownName();
}

void FileSystemItem::setChildren(std::vector<std::unique_ptr<FileSystemItem>> children)
{
    // Clears an earlier failed listing, which would otherwise still make numberOfChildren return
    // -1.
    m_leaf = false;
    m_children = std::move(children);
}

int FileSystemItem::numberOfChildren()
{
    listChildren();
    return m_leaf ? -1 : int(m_children->size());
}

FileSystemItem* FileSystemItem::childAtIndex(int index)
{
    // The count comes first because it triggers the listing. A leaf counts -1, so every index is
    // refused before m_children is read.
    if (numberOfChildren() <= index || index < 0)
        return nullptr;
    return (*m_children)[size_t(index)].get();
}

int FileSystemItem::indexOfChild(const FileSystemItem* child) const
{
    if (!m_children)
        return -1;
    for (size_t i = 0; i < m_children->size(); ++i)
        if ((*m_children)[i].get() == child)
            return int(i);
    return -1;
}

bool FileSystemItem::namesInOrder(const QString& a, const QString& b)
{
    return NameOrder::lessThan(a, b);
}

void FileSystemItem::listChildren()
{
    if (isListed())
        return;
    const QString path = fullPath();
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // stat follows symbolic links, so a link to a folder can be opened like the folder itself.
    DIR* dir = ::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) ? ::opendir(native.constData()) : nullptr;
    if (!dir) {
        m_leaf = true;
        return;
    }
    std::vector<std::unique_ptr<FileSystemItem>> children;
    while (const dirent* e = ::readdir(dir)) {
        const QString name = QFile::decodeName(e->d_name);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        if ((m_skipOption & kNoDotNames) && name.startsWith(QLatin1Char('.')))
            continue;
        if (m_skipOption & kFoldersOnly) {
            struct stat child {};
            const QByteArray childPath = QFile::encodeName(appendComponent(path, name));
            // Only entries known not to be folders are dropped; one whose stat fails stays in the
            // list.
            if (::stat(childPath.constData(), &child) == 0 && !S_ISDIR(child.st_mode))
                continue;
        }
        children.push_back(std::make_unique<FileSystemItem>(name, this));
    }
    ::closedir(dir);
    // readdir gives no useful order, so the children are sorted once here and their indexes then
    // stay fixed.
    std::sort(children.begin(), children.end(),
              [](const auto& a, const auto& b) { return namesInOrder(a->relativePath(), b->relativePath()); });
    m_children = std::move(children);
}
