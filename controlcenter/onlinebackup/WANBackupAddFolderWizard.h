#pragma once

#include "ServerObject.h"
#include "WANBackupFolderOutline.h"
#include "WANBackupJob.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>

class QNLimitedFSDataSource;

// "Add a Folder Wizard": a folder inside an appliance's share ("Browse"), then "Finish1" (the
// appliance has an upload time: start now or wait for it) or "Finish2" (it has none: start now
// or at a time that becomes the appliance's schedule). The controller reads and sends.
class WANBackupAddFolderWizard : public QDialog
{
    Q_OBJECT
public:
    explicit WANBackupAddFolderWizard(QNLimitedFSDataSource* folders, QWidget* parent = nullptr);

    // "Browse", "Finish1" or "Finish2".
    QString currentPage() const;
    void showFinish(bool applianceHasTime);

    QTreeView* outline() const { return m_folder->outline(); }
    QPushButton* nextButton() const { return m_next; }
    QPushButton* backButton() const { return m_back; }
    QPushButton* cancelButton() const { return m_cancel; }
    // The chosen folder, "<local path>/", and the same as "smb://host/share/folder/".
    QString localPath() const { return m_folder->localPath(); }
    QString networkPath() const { return m_folder->networkPath(); }
    QRadioButton* atTimeCell() const { return m_atTime1; }
    // The tag of the finishing page's choice: 1 start right away, 0 wait.
    int uploadTag() const;
    void setUploadTag(int tag);
    QComboBox* hourBox() const { return m_hour; }
    QComboBox* minuteBox() const { return m_minute; }
    QComboBox* ampmBox() const { return m_ampm; }

    // What the wizard makes: the job, its appliance and that appliance's options.
    WANBackupJob editingJob;
    WANBackupOption editingOption;
    ServerObject editingServer;

public slots:
    // Cancel, Escape and the close box leave only the folder page.
    void reject() override;

private:
    QStackedWidget* m_pages = nullptr;
    WANBackupFolderOutline* m_folder = nullptr;
    QPushButton* m_next = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_cancel = nullptr;
    QButtonGroup* m_select1 = nullptr;
    QButtonGroup* m_select2 = nullptr;
    QRadioButton* m_atTime1 = nullptr;
    QComboBox* m_hour = nullptr;
    QComboBox* m_minute = nullptr;
    QComboBox* m_ampm = nullptr;
};
