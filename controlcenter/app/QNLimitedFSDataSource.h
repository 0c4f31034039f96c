#pragma once

#include "FileSystemItem.h"

#include <QAbstractItemModel>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

// The folder outline of the appliances' shares as this computer sees them: one row per appliance,
// under it its shares that are mounted here, under each share its folders (listed lazily, once).
// Nodes are FileSystemItem objects, reachable through internalPointer.
class QNLimitedFSDataSource : public QAbstractItemModel
{
    Q_OBJECT
public:
    // Listing options of the outline's nodes: folders only, no dot names.
    static constexpr uint8_t kOutlineOptions = FileSystemItem::kFoldersOnly | FileSystemItem::kNoDotNames;

    explicit QNLimitedFSDataSource(QObject* parent = nullptr);
    ~QNLimitedFSDataSource() override;

    // "relativePath": where the shares are mounted (the volumes root), "alternatePath": its shown
    // name. Taken when the root node is made (the first appliance row); later ones change nothing.
    void setRootItem(const QVariantMap& root);
    // One entry per appliance: "relativePath" its dotted address, "alternatePath" its host name,
    // "dummyDirs" the names of its available shares. Builds the appliance rows.
    void setChildrenOfRoot(const QVariantList& entries);

    // Test seams: the paths of the mounted volumes (the volumes root's entries by default) and the
    // URL of the volume holding a path (QNCommon::getURLFromFileSystemPath by default).
    void setMountedVolumePaths(std::function<QStringList()> paths) { m_mountedVolumePaths = std::move(paths); }
    void setVolumeURL(std::function<QUrl(const QString&)> url) { m_volumeURL = std::move(url); }

    // Builds an appliance node under root: own name ".", shown as host (none when empty); with
    // shares, one child per share name that a mounted volume of that appliance serves.
    std::unique_ptr<FileSystemItem> rootItemAtPath(const QString& address, const QString& host, FileSystemItem* root,
                                                   const std::optional<QStringList>& dummyDirs) const;

    FileSystemItem* rootNode() const { return m_root.get(); }
    static FileSystemItem* itemOf(const QModelIndex& index) { return static_cast<FileSystemItem*>(index.internalPointer()); }
    QModelIndex indexOf(FileSystemItem* item) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    QStringList mountedVolumePaths() const;

    QVariantMap m_rootDescription;
    std::unique_ptr<FileSystemItem> m_root;
    std::vector<std::unique_ptr<FileSystemItem>> m_appliances;
    std::function<QStringList()> m_mountedVolumePaths;
    std::function<QUrl(const QString&)> m_volumeURL;
};
