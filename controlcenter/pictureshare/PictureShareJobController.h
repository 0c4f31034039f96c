#pragma once

#include "PhotoServiceSettings.h"
#include "PictureShareJobs.h"
#include "QNVolumeInfo.h"
#include "QNListController.h"
#include "QNLinkButton.h"
#include "QNRowResizableTableView.h"
#include "PictureShareNoticeView.h"
#include "PictureShareWindows.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <QVariantList>

#include <memory>
#include <optional>

// The picture share tab's controller.
class FlickrServiceAPI;
class PicasaServiceAPI;
class PictureShareAddJobWindow;
class QComboBox;
class QNTextField;
class PictureShareEditAlbumWindow;
class PictureShareEditPathWindow;
class PictureShareEditTagsWindow;
class PictureShareEditUserWindow;
class PictureShareErrorListWindow;
class PictureShareErrorWindow;
class PictureShareJobModel;
class PictureShareListCell;
class PictureShareFolderOutline;
class QNLimitedFSDataSource;
class QNStorageDataBase;
class PictureShareNoticeView;
class PictureShareOptionWindow;

class PictureShareJobController : public QNListController
{
    Q_OBJECT
public:
    explicit PictureShareJobController(QObject* parent = nullptr);
    ~PictureShareJobController() override;

    QWidget* initiateListView(const QRect& frame);
    QWidget* listView() const { return m_view; }

    // The jobs and their record operations; they live as long as the controller.
    PictureShareJobs* jobs() const { return m_jobs; }
    // The control center's appliances, copied; any thread.
    void setServerArray(const ServerList& servers) override;
    // The LAN backup tab's shares, copied; main thread. No value until its first list.
    void setVolumeList(const std::optional<QList<QNVolumeInfo>>& volumes);
    // The LAN backup tab's storage database, which the folder choosers list the shares from; not
    // owned, main thread.
    void setStorageDB(QNStorageDataBase* storageDB) { _storageDB = storageDB; }
    // Shares the appliances offer now (status 1); 0 before the first list.
    int numberOfAvailableVolumes() const;
    int numberOfAvailableServers() const { return int(usableServers().size()); }
    void noteServerDidRemove(const ServerObject& server) { m_jobs->noteServerDidRemove(server); }

    int32_t reloadDataList(bool flag) override;
    void disableAllActionButton() override;
    void updateActionButtonEnabled() override;
    // Whether a picture job reports an error (as of the last reload).
    virtual bool isJobErrorExist() const { return m_jobs->isJobErrorExist(); }
    // Runs the cancel or close action of one of its own dialogs and answers YES; NO for any
    // other window.
    std::optional<bool> windowShouldClose(QWidget* window) override;
    // Whether one of the tab's windows is open.
    bool isOpenWindow() const override;

    PictureShareJobModel* jobModel() const { return m_model; }
    PictureShareListCell* listCell() const { return m_cell; }
    QNRowResizableTableView* jobListView() const { return m_table; }
    // The notice shown instead of rows: 0 rows shown, 1 no appliance, 2 no job (a share to put one
    // on), 3 no job and no share.
    int notice() const { return m_notice; }

    // A Flickr sign-in client whose authorisation page opens in the user's browser.
    static std::unique_ptr<FlickrServiceAPI> makeFlickrService(const PhotoServiceSettings& settings = PhotoServiceSettings::load());
    // The photo-service clients, made on first use; the settings replace the file's (tests).
    FlickrServiceAPI* flickrService();
    PicasaServiceAPI* picasaService();
    void setPhotoServiceSettings(const PhotoServiceSettings& settings);

    // The add-job wizard.
    void AddJob();
    void AddJobNext();
    void AddJobBack();
    void AddJobCancel();
    PictureShareAddJobWindow* addJobWindow() const { return m_addJobWindow.get(); }
    // The job edit dialogs; each opens on the given job, read afresh from its appliance.
    void EditPath(PictureShareJob* job);
    void EditPathOK();
    void EditPathCancel();
    void EditUser(PictureShareJob* job);
    void EditUserOK();
    void EditUserCancel();
    void EditTags(PictureShareJob* job);
    void EditTagsOK();
    void EditTagsCancel();
    void EditAlbum(PictureShareJob* job);
    void EditAlbumOK();
    void EditAlbumCancel();
    PictureShareEditPathWindow* editPathWindow() const { return m_editPathWindow.get(); }
    PictureShareEditUserWindow* editUserWindow() const { return m_editUserWindow.get(); }
    PictureShareEditTagsWindow* editTagsWindow() const { return m_editTagsWindow.get(); }
    PictureShareEditAlbumWindow* editAlbumWindow() const { return m_editAlbumWindow.get(); }

    // "share/dir/.../" of "smb://host/share/dir/.../"; empty when the text does not start so.
    static QString makePathToSetFromFullPath(const QString& networkPath);
    // The usable appliance that serves a local path's share, by address or host name.
    std::optional<ServerObject> findServerFromPath(const QString& localPath) const;

    // Follows a link value of the tab or its windows; always answers YES.
    bool textViewClickedOnLink(const QVariant& value);
    // Whether a link value is followed while the flags stand so.
    static bool linkPasses(const QString& value, bool ignoreAction, bool ignoreErrorLink);

    // The tab's own controls and windows.
    QNLinkButton* optionButton() const { return m_optionButton; }
    QPushButton* addShareButton() const { return m_addShareButton; }
    PictureShareNoticeView* noticeView() const { return m_noticeView; }
    PictureShareOptionWindow* optionWindow() const { return m_optionWindow.get(); }
    PictureShareErrorWindow* errorWindow() const { return m_errorWindow.get(); }
    PictureShareErrorWindow* limitErrorWindow() const { return m_limitErrorWindow.get(); }
    // The error list over the error window (or the limit-error window).
    PictureShareErrorListWindow* errorListWindow(bool overLimitWindow) const;
    // The entries of the last log read, in the list's order.
    const QVariantList& errorList() const { return m_psJobErrorList; }
    bool ignoreErrorLink() const { return m_ignoreErrorLink; }
    // The job the limit-error window saves, while it is open.
    const PictureShareJob* editingJob() const { return m_editingJob.get(); }

    // The schedule window.
    void EditOption();
    void EditOptionOK();
    void EditOptionCancel();

    // The job's latest logged error in the error window or the limit-error window.
    void ShowErrorLog(PictureShareJob* job);
    void ShowErrorList();
    void ShowErrorList2();
    void ErrorOK();
    void LimitErrorSave();
    void LimitErrorOK();
    void ErrorListOK();
    // A click on an error-list column header: that column, the other direction when it is
    // already sorted ascending.
    void errorListColumnClicked(int column);

    // Row actions; each acts on the job whose control was clicked.
    void EnableJob(PictureShareJob* job);
    void CancelJob(PictureShareJob* job);
    void RemoveJob(PictureShareJob* job);
    void UploadNow(PictureShareJob* job);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateNotice();
    // Highlights again, after the rows were reset, the job highlighted before.
    void restoreSelection();
    void reloadOnMainThread();
    void communicationFailed();
    void initiateWindows();
    QList<ServerObject> usableServers() const;
    // Opens the dialog once the shell gives leave (now, or when the busy flag comes free); false
    // when it will not open.
    bool openDialogWindow(QWidget* window);
    // Closing the wizard or the account dialog wipes the account passwords (wipeAccountPasswords).
    void closeDialogWindow(QWidget* window);
    // Overwrites, where they lie in memory, the account passwords the appliance listed and the
    // password fields of the wizard and the account dialog, then drops them.
    void wipeAccountPasswords();
    // The progress sheet over window (the tab's window when none) with a message code.
    // cancellable: the sheet offers Cancel, which ends the read under way at once (every wait of
    // the main thread leaves) and sets m_readCancelled; endCancellableRead() ends that state.
    void openConnectionProcessWindow(QWidget* window, int code, bool cancellable = false);
    void closeConnectionProcessWindow();
    void endCancellableRead();
    static void waitMs(int ms);
    // Reads a job's error log into the error list; false (with why) when it cannot.
    bool readErrorLog(const PictureShareJob& job, QString* why);
    void sortErrorList();
    void openErrorListWindow(PictureShareErrorWindow* parent);
    void closeErrorListWindow(PictureShareErrorWindow* parent);
    PictureShareJob* selectedJob() const;
    void initiateAddJobWizardWindow();
    void addJobFolderChanged();
    void addJobPicasaSignIn();
    void addJobShowFinish();
    void addJobFinish();
    // The outline of the appliances' shares mounted here, shared by the folder choosers.
    QNLimitedFSDataSource* fsDataSource();
    // The outline's appliance rows: server's shares, else those of every appliance a job can be
    // put on.
    QVariantList shareEntries(const ServerObject* server) const;
    // Whether the chooser's folder can be a job's.
    static bool folderUsable(const PictureShareFolderOutline* folder);
    // A known account chosen, or a typed one signed in; fills the editing job. False after
    // telling the user why.
    bool flickrAccountChosen(QComboBox* box);
    // The album of row 0 (the list's) or row 1 (created now); false after telling the user why.
    bool picasaAlbumChosen(int row, QComboBox* list, QNTextField* title, bool isPrivate, QVariantMap* album);
    void stringTooLongAlertPanel();
    bool picasaEntryOk(const QString& name, const QString& password, QWidget* parent);
    // The edit dialogs: read the selected job, write it back, or drop it.
    bool beginEdit(PictureShareJob* job);
    void writeEditingJob(QWidget* dialog);
    void cancelEdit(QWidget* dialog);
    void initiateEditWindows();
    void wizardAlert(const QString& text);

    PictureShareJobModel* m_model = nullptr;
    PictureShareListCell* m_cell = nullptr;
    QPointer<PictureShareNoticeView> m_noticeView;
    QPointer<QStackedWidget> m_tabView;
    QPointer<QNLinkButton> m_optionButton;
    QPointer<QPushButton> m_addShareButton;
    QPointer<QLabel> m_blankTextView;
    QPointer<QWidget> m_sheet;
    bool m_readCancellable = false;
    bool m_readCancelled = false;
    bool m_unwoundForCancel = false;
    std::unique_ptr<PictureShareOptionWindow> m_optionWindow;
    std::unique_ptr<PictureShareErrorWindow> m_errorWindow;
    std::unique_ptr<PictureShareErrorWindow> m_limitErrorWindow;
    QPointer<PictureShareErrorListWindow> m_errorListWindow;
    QPointer<PictureShareErrorListWindow> m_limitErrorListWindow;
    // The appliances that answered when the schedule window opened, with what each had.
    QList<QPair<ServerObject, PictureShareOption>> m_editingOptionServers;
    std::unique_ptr<PictureShareJob> m_editingJob;
    std::unique_ptr<PictureShareOption> m_editingOption;
    std::unique_ptr<PictureShareAddJobWindow> m_addJobWindow;
    std::unique_ptr<PictureShareEditPathWindow> m_editPathWindow;
    std::unique_ptr<PictureShareEditUserWindow> m_editUserWindow;
    std::unique_ptr<PictureShareEditTagsWindow> m_editTagsWindow;
    std::unique_ptr<PictureShareEditAlbumWindow> m_editAlbumWindow;
    PictUserList m_pictUserList;
    QVariantList m_pictAlbumList;
    std::optional<PhotoServiceSettings> m_photoSettings;
    std::unique_ptr<FlickrServiceAPI> m_flickrService;
    std::unique_ptr<PicasaServiceAPI> m_picasaService;
    QVariantList m_psJobErrorList;
    int m_errorListSortedColumn = -1;
    bool m_errorListAscending = true;
    bool m_ignoreErrorLink = false;
    std::optional<QList<QNVolumeInfo>> _volumeArray;
    QNStorageDataBase* _storageDB = nullptr;
    QNLimitedFSDataSource* _fsDataSource = nullptr;
    int m_notice = 1;
    struct SelectedJob {
        QString name;
        std::array<uint8_t, 6> mac;
    };
    std::optional<SelectedJob> m_selectedJob;
    bool m_restoringSelection = false;
    PictureShareJobs* m_jobs;
    QPointer<QWidget> m_view;
    QPointer<QNRowResizableTableView> m_table;
    QPointer<QWidget> m_viewport;
};
