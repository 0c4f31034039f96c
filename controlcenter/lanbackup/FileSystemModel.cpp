/*
 * Shows the FileSystem tree to a Qt view and turns its check marks into a list of paths and back.
 * Indexes carry raw node pointers, and the invalid index stands for the root. A folder has no rows
 * until fetchMore has listed it and put it in m_shown, even if its children were loaded earlier
 * for another reason. Clicks arrive through setData and setItemStatus, which change the nodes and
 * then announce the shown rows. setCheckedItem keeps existing paths it could not place in
 * m_unshown, and getCheckedItem adds them back.
 */
#include "FileSystemModel.h"

#include <QFileInfo>

FileSystemModel::FileSystemModel(QObject* parent) : QAbstractItemModel(parent)
{
    m_root = FileSystem::newRootItem();
}

FileSystemModel::~FileSystemModel() = default;

void FileSystemModel::resetRootItem()
{
    // The old nodes are freed between the two reset calls, so every index and FileSystem pointer
    // taken earlier is dead afterwards. Marks and unshown paths go too; a caller that wants them
    // back must call setCheckedItem again.
    beginResetModel();
    m_shown.clear();
    m_unshown.clear();
    m_root = FileSystem::newRootItem();
    endResetModel();
}

FileSystem* FileSystemModel::node(const QModelIndex& index) const
{
    return index.isValid() ? static_cast<FileSystem*>(index.internalPointer()) : m_root.get();
}

FileSystem* FileSystemModel::itemForIndex(const QModelIndex& index) const
{
    // Unlike node(), gives null for the invalid index, so data and setItemStatus leave the root
    // alone.
    return index.isValid() ? node(index) : nullptr;
}

QModelIndex FileSystemModel::indexOf(FileSystem* item) const
{
    // The root has no index of its own, so the parent of a top-level row comes out as the invalid
    // index.
    if (!item || item == m_root.get() || !item->parentOfItem())
        return {};
    return createIndex(item->parentOfItem()->indexOfChild(item), 0, item);
}

QModelIndex FileSystemModel::index(int row, int column, const QModelIndex& parent) const
{
    // Checked against rowCount, not the loaded children, so no index is made for a row the view
    // has not been told of.
    if (column != 0 || row < 0 || row >= rowCount(parent))
        return {};
    return createIndex(row, 0, node(parent)->children()[size_t(row)].get());
}

QModelIndex FileSystemModel::parent(const QModelIndex& child) const
{
    return child.isValid() ? indexOf(node(child)->parentOfItem()) : QModelIndex();
}

int FileSystemModel::rowCount(const QModelIndex& parent) const
{
    if (parent.column() > 0)
        return 0;
    FileSystem* item = node(parent);
    // Loading alone does not make rows: setCheckedItem may list folders the view has not fetched,
    // and Qt must hear of rows through beginInsertRows first.
    return m_shown.contains(item) ? int(item->children().size()) : 0;
}

int FileSystemModel::columnCount(const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    return 1;
}

bool FileSystemModel::hasChildren(const QModelIndex& parent) const
{
    if (parent.column() > 0)
        return false;
    FileSystem* item = node(parent);
    if (m_shown.contains(item))
        return !item->children().empty();
    // May be true while rowCount is still 0, which lets the view offer to expand the folder and
    // then fetch it. Without the flag, this lists the whole folder.
    return _expFlag ? item->isExistChildren() : item->numberOfChildren() > 0;
}

bool FileSystemModel::canFetchMore(const QModelIndex& parent) const
{
    return parent.column() <= 0 && !m_shown.contains(node(parent));
}

void FileSystemModel::fetchMore(const QModelIndex& parent)
{
    FileSystem* item = node(parent);
    if (parent.column() > 0 || m_shown.contains(item))
        return;
    // Listed before the view is told, so that the insertion announces the whole list at once.
    const int count = item->numberOfChildren();
    // An empty list would give the row range 0 to -1. The folder is still marked as shown, or
    // canFetchMore would stay true.
    if (count == 0) {
        m_shown.insert(item);
        return;
    }
    beginInsertRows(parent, 0, count - 1);
    // Inserted between the two calls because this is what makes rowCount go from 0 to count; three
    // folders are announced as rows 0 to 2.
    m_shown.insert(item);
    endInsertRows();
}

QVariant FileSystemModel::data(const QModelIndex& index, int role) const
{
    FileSystem* item = itemForIndex(index);
    if (!item)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return item->filename();
    case Qt::ToolTipRole:
    case FilePathRole:
        return item->filePath();
    case Qt::CheckStateRole: {
        // A folder shown inside a checked folder shows checked.
        FileSystem* up = item->parentOfItem();
        // The correction is stored, not just shown. setCheckedItem marks only the named folder, so
        // children loaded before that get their mark here. The root's own mark is not passed down.
        if (up && up != m_root.get() && up->status() == 1 && item->status() != 1) {
            item->setStatus(1);
            item->setChildrenStatus(1);
        }
        const int status = item->status();
        return status == 1 ? Qt::Checked : status == -1 ? Qt::PartiallyChecked : Qt::Unchecked;
    }
    default:
        return {};
    }
}

bool FileSystemModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::CheckStateRole || !itemForIndex(index))
        return false;
    // Anything but Checked, partly checked included, counts as unchecking.
    setItemStatus(index, value.value<Qt::CheckState>() == Qt::Checked ? 1 : 0);
    return true;
}

void FileSystemModel::setItemStatus(const QModelIndex& index, int status)
{
    FileSystem* item = itemForIndex(index);
    if (!item)
        return;
    item->setStatus(status);
    item->setChildrenStatus(item->status());
    // With "/v" and its children "a" and "b" checked, unchecking "a" clears "/v" too, while "b"
    // keeps its mark; checkedFile then returns "/v/b" instead of "/v". The climb ends at the first
    // ancestor already unchecked.
    if (item->status() == 0) {
        for (FileSystem* up = item->parentOfItem(); up && up->status() != 0; up = up->parentOfItem())
            up->setStatus(0);
    }
    // Marks may have changed both above and below the row, so all shown rows are announced.
    emitChanged(m_root.get());
}

void FileSystemModel::emitChanged(FileSystem* item)
{
    // Folders the view has not fetched have no rows to announce, and the descent ends there.
    if (!m_shown.contains(item) || item->children().empty())
        return;
    const QModelIndex parent = indexOf(item);
    const int last = int(item->children().size()) - 1;
    emit dataChanged(index(0, 0, parent), index(last, 0, parent), {Qt::CheckStateRole});
    for (const auto& child : item->children())
        emitChanged(child.get());
}

Qt::ItemFlags FileSystemModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

QVariant FileSystemModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (section == 0 && orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return QStringLiteral("source");
    return {};
}

QStringList FileSystemModel::getCheckedItem() const
{
    QStringList out = m_root ? m_root->checkedFile() : QStringList();
    // A copy, because out grows in the loop and unshown paths are compared with the tree's paths
    // only.
    const QStringList checked = out;
    for (const QString& path : m_unshown) {
        const bool covered = std::any_of(checked.begin(), checked.end(), [&](const QString& c) {
            // The slash keeps "/v/ab" from counting as covered by "/v/a".
            return path == c || path.startsWith(c + QLatin1Char('/'));
        });
        // Asked again because the path may have gone since setCheckedItem stored it.
        if (!covered && QFileInfo::exists(path))
            out.append(path);
    }
    return out;
}

void FileSystemModel::setCheckedItem(const QStringList& paths)
{
    QSet<QString> placed;
    // Only sets marks and clears none, so earlier ones stay unless resetRootItem was called first.
    setStatus(m_root.get(), paths, placed);
    m_unshown.clear();
    for (const QString& path : paths)
        if (!placed.contains(path) && QFileInfo::exists(path) && !m_unshown.contains(path))
            m_unshown.append(path);
    emitChanged(m_root.get());
}

// Each path goes to the child it lies under, whatever the order of the list or of the folder.
void FileSystemModel::setStatus(FileSystem* item, const QStringList& paths, QSet<QString>& placed)
{
    // Ends the walk before children() would read the disk, so only folders on the way to a given
    // path are listed.
    if (paths.isEmpty())
        return;
    if (paths.contains(item->filePath())) {
        item->setStatus(1);
        placed.insert(item->filePath());
        return;
    }
    for (const auto& child : item->children()) {
        // For "/v/a/b", the child "/v/a" takes the path and "/v/ab" gets an empty list.
        const QString prefix = child->filePath() + QLatin1Char('/');
        QStringList mine;
        for (const QString& path : paths)
            if (path == child->filePath() || path.startsWith(prefix))
                mine.append(path);
        setStatus(child.get(), mine, placed);
    }
}
