/*
 * Presents the appliances, their mounted shares and the folders below as a one-column tree.
 * setChildrenOfRoot builds the top two levels; deeper nodes are fetched through FileSystemItem as
 * the view asks for them. Each index carries a raw node pointer, so indexes are good only until
 * the next model reset. The root node has no index of its own, and the appliance nodes name it as
 * parent but are owned by m_appliances, which is why both need special cases. Call setRootItem
 * before the first non-empty setChildrenOfRoot.
 */
#include "QNLimitedFSDataSource.h"

#include "QNCommon.h"
#include "QNCommonWidgets.h"
#include "SystemPaths.h"
#include "Volumes.h"
#include "Workspace.h"

#include <QApplication>
#include <QDir>
#include <QStyle>

#include <algorithm>

namespace {
const QString kRelativePath = QStringLiteral("relativePath");
const QString kAlternatePath = QStringLiteral("alternatePath");
const QString kDummyDirs = QStringLiteral("dummyDirs");
} // namespace

QNLimitedFSDataSource::QNLimitedFSDataSource(QObject* parent) : QAbstractItemModel(parent) {}

QNLimitedFSDataSource::~QNLimitedFSDataSource() = default;

void QNLimitedFSDataSource::setRootItem(const QVariantMap& root) { m_rootDescription = root; }

void QNLimitedFSDataSource::setChildrenOfRoot(const QVariantList& entries)
{
    // The reset must begin before the clear: clearing frees the nodes that the view's indexes
    // point to.
    beginResetModel();
    m_appliances.clear();
    // One root node for this outline, made from the first root description it is given.
    if (!m_root && !entries.isEmpty()) {
        // Kept for the life of the data source, so the parent pointers of the appliance nodes stay
        // valid across entry lists.
        m_root = std::make_unique<FileSystemItem>(m_rootDescription.value(kRelativePath).toString(), nullptr,
                                                  m_rootDescription.value(kAlternatePath).toString());
        m_root->setSkipOption(kOutlineOptions);
    }
    // The appliance rows are built here, once per entry list, so the nodes the view holds stay
    // valid until the next list.
    for (const QVariant& v : entries) {
        const QVariantMap entry = v.toMap();
        // A missing key and an empty list differ: without the key the node's children are left
        // unset, while an empty list sets it to have no children.
        std::optional<QStringList> dirs;
        if (entry.contains(kDummyDirs))
            dirs = entry.value(kDummyDirs).toStringList();
        m_appliances.push_back(rootItemAtPath(entry.value(kRelativePath).toString(),
                                              entry.value(kAlternatePath).toString(), m_root.get(), dirs));
    }
    endResetModel();
}

QStringList QNLimitedFSDataSource::mountedVolumePaths() const
{
    if (m_mountedVolumePaths)
        return m_mountedVolumePaths();
    // The volumes are the volumes root's entries (links to, or mounts at, their mount points).
    const QDir root(SystemPaths::volumesRoot());
    // The System filter also lets through links whose target is missing. Sorting is left to
    // namesInOrder below.
    QStringList out;
    // In name order, so that of two mounts of one share the same one is found every time.
    QStringList names = root.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    std::sort(names.begin(), names.end(), FileSystemItem::namesInOrder);
    for (const QString& name : names)
        out << root.filePath(name);
    return out;
}

// The address only serves to match volumes; it is not stored in the node. The outer loop runs over
// the share names, so the rows keep their order, and a share without a matching volume gets no
// row: with "Public" and "Media" available and only "Media" mounted, the node has one child.
std::unique_ptr<FileSystemItem> QNLimitedFSDataSource::rootItemAtPath(const QString& address, const QString& host,
                                                                      FileSystemItem* root,
                                                                      const std::optional<QStringList>& dummyDirs) const
{
    auto node = std::make_unique<FileSystemItem>(QStringLiteral("."), root, host);
    if (!dummyDirs)
        return node;
    const QStringList mounted = mountedVolumePaths();
    std::vector<std::unique_ptr<FileSystemItem>> shares;
    for (const QString& share : *dummyDirs) {
        for (const QString& path : mounted) {
            const QUrl url = m_volumeURL ? m_volumeURL(path) : QNCommon::getURLFromFileSystemPath(path);
            // A URL without a host names no server, so that volume cannot be an appliance's share.
            if (url.host().isEmpty() || !Volumes::urlNamesShare(url, share, address, host))
                continue;
            // The child reads from the mount path but is shown under the share name. Its parent
            // pointer survives the return, because moving the unique_ptr does not move the node.
            shares.push_back(std::make_unique<FileSystemItem>(path, node.get(), share));
            break;
        }
    }
    node->setChildren(std::move(shares));
    return node;
}

QModelIndex QNLimitedFSDataSource::indexOf(FileSystemItem* item) const
{
    if (!item)
        return {};
    // Appliances are looked up in m_appliances, since the root node is not given them as children.
    // The item must still be alive, as its parent is read here.
    if (item->parent() == m_root.get()) {
        for (size_t i = 0; i < m_appliances.size(); ++i)
            if (m_appliances[i].get() == item)
                return createIndex(int(i), 0, item);
        return {};
    }
    if (!item->parent())
        return {};
    const int row = item->parent()->indexOfChild(item);
    return row < 0 ? QModelIndex() : createIndex(row, 0, item);
}

QModelIndex QNLimitedFSDataSource::index(int row, int column, const QModelIndex& parent) const
{
    // Negative rows are refused here, before the cast to size_t below could turn them into huge
    // positions.
    if (column != 0 || row < 0)
        return {};
    if (!parent.isValid())
        return row < int(m_appliances.size()) ? createIndex(row, 0, m_appliances[size_t(row)].get()) : QModelIndex();
    // Past a node's children there is no child.
    FileSystemItem* child = itemOf(parent)->childAtIndex(row);
    return child ? createIndex(row, 0, child) : QModelIndex();
}

QModelIndex QNLimitedFSDataSource::parent(const QModelIndex& index) const
{
    if (!index.isValid())
        return {};
    // An appliance's parent is the root node, which the view must not see, so appliances report no
    // parent and become top-level rows. A share yields its appliance's index.
    FileSystemItem* p = itemOf(index)->parent();
    if (!p || p == m_root.get())
        return {};
    return indexOf(p);
}

int QNLimitedFSDataSource::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return int(m_appliances.size());
    if (parent.column() != 0)
        return 0;
    // A negative count marks a node that is not a folder; the view must get 0 rows for it.
    return std::max(0, itemOf(parent)->numberOfChildren());
}

int QNLimitedFSDataSource::columnCount(const QModelIndex&) const { return 1; }

bool QNLimitedFSDataSource::hasChildren(const QModelIndex& parent) const
{
    // Answered from the list alone. Further down, an empty folder counts as having children,
    // because its count of 0 passes the test.
    if (!parent.isValid())
        return !m_appliances.empty();
    // Lists the folder on first use: a node that is not a folder shows no expansion mark.
    return parent.column() == 0 && itemOf(parent)->numberOfChildren() >= 0;
}

QVariant QNLimitedFSDataSource::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    FileSystemItem* item = itemOf(index);
    switch (role) {
    case Qt::DisplayRole:
        return item->shownName();
    case Qt::DecorationRole: {
        // Appliance rows get their own picture, as their node stands for a device and not for a
        // folder on disk.
        QIcon icon = item->parent() == m_root.get() ? QNCommonWidgets::imageNamed(QStringLiteral("QM Cell.tiff"))
                                                    : Workspace::shared().iconForFile(item->fullPath());
        // Without an icon theme the file icon is empty: the style's folder stands in.
        if (icon.isNull() && item->parent() != m_root.get())
            icon = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
        // An invalid value tells the view that the row has no icon. Otherwise the icon is reduced
        // to one pixmap of at most 16 by 16.
        return icon.isNull() ? QVariant() : QVariant(QIcon(icon.pixmap(16, 16)));
    }
    case Qt::ToolTipRole:
        return item->fullPathWithAlternatePath();
    default:
        return {};
    }
}

Qt::ItemFlags QNLimitedFSDataSource::flags(const QModelIndex& index) const
{
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}
