/*
 * Fills a tree view with the volumes and folders that can be chosen as a target, reading each
 * level from disk only when it is needed. A listed item carries its absolute path and a flag that
 * says whether its children have been read; an unread one holds an empty placeholder child so that
 * the view offers to expand it. Expanding a row and selecting by path both go through
 * loadChildren, which swaps the placeholder for the real folders. What has been read stays until
 * reload starts afresh.
 */
#include "TargetFolderTree.h"

#include "FileSystem.h"
#include "ReclaimImages.h"
#include "SystemPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTreeView>

namespace {

constexpr int kPathRole = Qt::UserRole + 1;
constexpr int kLoadedRole = Qt::UserRole + 2;

// A file system that takes no writes can hold no restore.
bool isReadOnly(const QString& path)
{
    return FileSystemVolumes::shared().volumeOf(path).readOnly;
}

// Volumes a restore may go into: local disks that take writes only; never a network share (the
// backup share among them), removable medium or read-only disk.
bool isSkipVolume(const QFileInfo& info)
{
    return info.fileName().startsWith(QLatin1Char('.')) ||
           !FileSystem::isLocalDiskVolume(info.absoluteFilePath()) || isReadOnly(info.absoluteFilePath());
}

// Folders inside a volume: no hidden ones, no links, nothing mounted from elsewhere, nothing
// read-only mounted there.
bool isSkipFolder(const QFileInfo& info)
{
    return info.fileName().startsWith(QLatin1Char('.')) || info.isSymLink() ||
           !FileSystem::isOnLocalDisk(info.absoluteFilePath()) || isReadOnly(info.absoluteFilePath());
}

} // namespace

TargetFolderTree::TargetFolderTree(QTreeView* view, const QString& column, QObject* parent)
    : QObject(parent), m_view(view), m_model(new QStandardItemModel(this))
{
    m_model->setHorizontalHeaderLabels({column});
    m_view->setModel(m_model);
    m_view->header()->hide();
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(m_view, &QTreeView::expanded, this,
            [this](const QModelIndex& i) { loadChildren(m_model->itemFromIndex(i)); });
    // Connected after setModel, because setModel gives the view a new selection model and a
    // connection to the earlier one would stay silent.
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TargetFolderTree::selectionChanged);
}

void TargetFolderTree::reload()
{
    m_view->clearSelection();
    // Removes the rows only; clear() would take the header label with them.
    m_model->removeRows(0, m_model->rowCount());
    const QDir root(SystemPaths::volumesRoot());
    for (const QFileInfo& info :
         root.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name)) {
        if (isSkipVolume(info))
            continue;
        auto* item = new QStandardItem(ReclaimImages::image("Device"), info.fileName());
        item->setData(info.absoluteFilePath(), kPathRole);
        item->appendRow(new QStandardItem); // placeholder until expanded
        m_model->appendRow(item);
    }
}

void TargetFolderTree::loadChildren(QStandardItem* item)
{
    if (!item || item->data(kLoadedRole).toBool())
        return;
    // Set before the listing, so a folder that turns out empty or unreadable is not read again
    // each time it is expanded.
    item->setData(true, kLoadedRole);
    item->removeRows(0, item->rowCount());
    const QDir dir(item->data(kPathRole).toString());
    for (const QFileInfo& info : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (isSkipFolder(info))
            continue;
        auto* child = new QStandardItem(ReclaimImages::image("Folder"), info.fileName());
        child->setData(info.absoluteFilePath(), kPathRole);
        // Looks one level ahead to decide whether the row can be expanded. The look ahead does not
        // apply isSkipFolder, so a folder holding nothing but links to folders gets a placeholder
        // and then expands to nothing.
        if (!QDir(info.absoluteFilePath()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty())
            child->appendRow(new QStandardItem);
        else
            child->setData(true, kLoadedRole);
        item->appendRow(child);
    }
}

QString TargetFolderTree::selectedPath() const
{
    const auto rows = m_view->selectionModel()->selectedRows();
    return rows.isEmpty() ? QString() : rows.first().data(kPathRole).toString();
}

QString TargetFolderTree::selectedDiskName() const
{
    const auto rows = m_view->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return {};
    QModelIndex i = rows.first();
    // Climbs to the top-level row, whose text is the volume's name.
    while (i.parent().isValid())
        i = i.parent();
    return i.data(Qt::DisplayRole).toString();
}

// Walks the path one part at a time, reading each level before searching it. For "disk/a/b" below
// the volumes root it finds disk, reads disk and finds a, then reads a and finds b. A failure part
// way keeps the selection but leaves the rows expanded so far open.
bool TargetFolderTree::select(const QString& path)
{
    QStandardItem* parent = m_model->invisibleRootItem();
    // The closing slash keeps out a sibling folder whose name merely begins like the root's.
    const QString root = SystemPaths::volumesRoot() + QLatin1Char('/');
    if (!path.startsWith(root))
        return false;
    QString walked = SystemPaths::volumesRoot();
    QStandardItem* found = nullptr;
    for (const QString& part : path.mid(root.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        walked += QLatin1Char('/') + part;
        if (found)
            loadChildren(found);
        found = nullptr;
        for (int i = 0; i < parent->rowCount(); ++i)
            if (parent->child(i)->data(kPathRole).toString() == walked)
                found = parent->child(i);
        if (!found)
            return false;
        // Top-level items have no parent item, so there is nothing to expand for a volume.
        if (found->parent())
            m_view->expand(found->parent()->index());
        parent = found;
    }
    // Reached without a match when the path is the root and a slash, which has no parts.
    if (!found)
        return false;
    m_view->selectionModel()->select(found->index(), QItemSelectionModel::ClearAndSelect |
                                                         QItemSelectionModel::Rows);
    m_view->scrollTo(found->index());
    return true;
}
