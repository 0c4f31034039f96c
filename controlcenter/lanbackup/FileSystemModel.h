#pragma once

#include "FileSystem.h"

#include <QAbstractItemModel>
#include <QSet>
#include <QStringList>

#include <memory>

// The folder picker's tree over the volumes root: one column ("source"), folders loaded when the
// view first asks for them, a check mark on every row.
class FileSystemModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    static constexpr int FilePathRole = Qt::UserRole + 1;

    explicit FileSystemModel(QObject* parent = nullptr);
    ~FileSystemModel() override;

    // A fresh tree from the volumes root.
    void resetRootItem();
    // With the flag, expandability comes from a scan that stops at the first listed entry.
    void setExperience(bool flag) { _expFlag = flag; }
    FileSystem* rootItem() const { return m_root.get(); }
    FileSystem* itemForIndex(const QModelIndex& index) const;

    // The checked top-most paths, then confirmed paths that the tree does not show but exist.
    QStringList getCheckedItem() const;
    // Marks the given paths: each on the node that is its path, in any order; paths that name no
    // shown folder but exist are kept for getCheckedItem.
    void setCheckedItem(const QStringList& paths);
    // A click's new mark: descendants take it; unchecking clears every checked ancestor.
    void setItemStatus(const QModelIndex& index, int status);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    FileSystem* node(const QModelIndex& index) const;
    QModelIndex indexOf(FileSystem* item) const;
    void setStatus(FileSystem* item, const QStringList& paths, QSet<QString>& placed);
    void emitChanged(FileSystem* item);

    std::unique_ptr<FileSystem> m_root;
    // Nodes whose children the view has been told of.
    QSet<const FileSystem*> m_shown;
    QStringList m_unshown;
    bool _expFlag = false;
};
