#pragma once

#include <QLineEdit>
#include <QTreeView>
#include <QWidget>

class QNLimitedFSDataSource;

// The share-folder outline of the add-folder wizard and the folder editor, with the chosen
// folder's local path ("<path>/") and network path ("smb://host/share/folder/") below it.
class WANBackupFolderOutline : public QWidget
{
    Q_OBJECT
public:
    WANBackupFolderOutline(QNLimitedFSDataSource* folders, const QString& pathLabel, QWidget* parent = nullptr);

    QTreeView* outline() const { return m_outline; }
    QString localPath() const { return m_path->text(); }
    QString networkPath() const { return m_altPath->text(); }
    // Shows text in the path field without choosing a folder (the stored path of a job).
    void showPath(const QString& text) { m_path->setText(text); }
    // A folder inside a share is chosen (not an appliance or a share itself).
    bool isFolderInsideShare() const { return m_insideShare; }

signals:
    // The chosen folder changed; usable tells whether it lies inside a share.
    void folderChanged(bool usable);

private:
    void folderChosen();

    QTreeView* m_outline = nullptr;
    QLineEdit* m_path = nullptr;
    QLineEdit* m_altPath = nullptr;
    bool m_insideShare = false;
};
