#pragma once

#include <QDialog>
#include <QPointer>

#include "PanelControl.h"

class LANBackupController;
class QCheckBox;
class QGroupBox;
class QPushButton;

// The LAN backup tab's options window: which kinds of data and which folders the backups leave
// out, and whether the status-bar icon shows backup activity.
class LANBackupOptionsWindow : public QDialog
{
    Q_OBJECT
public:
    // The window of tab, over parent's window.
    LANBackupOptionsWindow(LANBackupController* tab, QWidget* parent);
    ~LANBackupOptionsWindow() override;

    // Once at start-up: the stored options, or the defaults stored when no destination is set.
    void initiateOptionsWindow();
    // Stores the boxes and the picker's folders. TooLong (nothing stored): a folder's path does
    // not fit the backup engine; NotWritten: the options file could not be written (*error:
    // the reason).
    enum class SaveResult { Saved, TooLong, NotWritten };
    SaveResult saveBackupOptions(int* error = nullptr);
    void loadBackupOptions();

    // Actions.
    void ListOptions();
    void OptionsSpecific();
    void OptionsSetFolders();
    void specFolderBrowserDidClose();
    void OptionsOK();
    void OptionsCancel();

    PanelControl* specFolderBrowser() const { return m_specFolderBrowser; }

protected:
    void reject() override;

private:
    QList<QWidget*> controls() const;

    LANBackupController* m_tab;
    QPointer<QGroupBox> OptionsBox;
    QPointer<QCheckBox> OptionsLog, OptionsApplications, OptionsSystem, OptionsSpecific_, OptionsShowIcon;
    QPointer<QPushButton> OptionsSetFolders_, OptionsOK_, OptionsCancel_;
    QPointer<PanelControl> m_specFolderBrowser;
};
