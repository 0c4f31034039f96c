#pragma once

#include "WANBackupFolderOutline.h"
#include "WANBackupJob.h"

#include <QDialog>
#include <QPushButton>

class QNLimitedFSDataSource;

// "Select Folder": moves an existing job to another folder of its appliance's shares. Opens
// showing the job's stored path; OK is live while a folder inside a share is chosen. The
// controller reads and sends.
class WANBackupEditPathWindow : public QDialog
{
    Q_OBJECT
public:
    WANBackupEditPathWindow(QNLimitedFSDataSource* folders, const WANBackupJob& job, QWidget* parent = nullptr);

    WANBackupFolderOutline* folder() const { return m_folder; }
    QTreeView* outline() const { return m_folder->outline(); }
    QPushButton* okButton() const { return m_ok; }
    QPushButton* cancelButton() const { return m_cancel; }
    QString pathText() const { return m_folder->localPath(); }
    // Shows the job's stored path, as the window does once it has selected that folder.
    void showStoredPath();
    // The stored path still shows: no other folder was chosen since.
    bool isStoredPathShown() const { return m_storedShown; }

    // The job as read from its appliance.
    WANBackupJob editingJob;

private:
    WANBackupFolderOutline* m_folder = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
    bool m_storedShown = false;
};
