#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QNLimitedFSDataSource;
class QTreeView;

// The folder chooser of the add-job wizard and the folder dialog: the outline of the appliances'
// shares mounted here (appliance rows, their shares, the shares' folders), and under it the chosen
// folder's path on this computer ("<path>/") and on the network ("smb://host/share/folder/").
class PictureShareFolderOutline : public QWidget
{
    Q_OBJECT
public:
    PictureShareFolderOutline(const QString& pathLabel, const char* namePrefix, QWidget* parent = nullptr);

    // The outline's model: the tab's one folder data source.
    void setModel(QNLimitedFSDataSource* folders);

    QTreeView* outline() const { return m_outline; }
    QLineEdit* pathField() const { return m_path; }
    QLineEdit* altPathField() const { return m_altPath; }
    QString localPath() const;
    QString networkPath() const;
    // A folder inside a share is chosen (not an appliance or a share itself).
    bool isFolderInsideShare() const { return m_insideShare; }
    // Expands the outline along a job's folder ("share/dir/.../", with or without its final
    // slash) under the appliance row shown as host, and chooses it; false when a piece is missing.
    bool choosePath(const QString& jobPath, const QString& host);

signals:
    // The chosen folder changed (or none is chosen).
    void folderChanged();

private:
    void folderChosen();

    QTreeView* m_outline = nullptr;
    QLineEdit* m_path = nullptr;
    // Where the chosen folder is mounted here; the field shows the appliance's own form.
    QString m_localPath;
    QLineEdit* m_altPath = nullptr;
    bool m_insideShare = false;
};
