#pragma once

#include <QObject>
#include <QString>

class QStandardItem;
class QStandardItemModel;
class QTreeView;

// The outline of folders a restore may go into: the local disks of the volumes root (no hidden
// entry, share or removable medium) and, loaded when a row is expanded, their folders. Shared
// by the restore wizard and the version browser.
class TargetFolderTree : public QObject
{
    Q_OBJECT
public:
    // Fills view with the tree; column title "column" (its identifier).
    TargetFolderTree(QTreeView* view, const QString& column, QObject* parent = nullptr);

    // Lists the volumes again, nothing selected.
    void reload();
    // The selected folder's path, or "".
    QString selectedPath() const;
    // The name of the volume that holds the selection, or "".
    QString selectedDiskName() const;
    // Selects the folder at path (a volume entry or a folder below one); false if absent.
    bool select(const QString& path);

signals:
    void selectionChanged();

private:
    void loadChildren(QStandardItem* item);

    QTreeView* m_view;
    QStandardItemModel* m_model;
};
