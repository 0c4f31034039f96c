#pragma once

#include "QNListController.h"
#include "ServerObject.h"
#include "WANBackupJob.h"
#include "WANBackupRecords.h"

#include "QNLinkButton.h"
#include "WANBackupListCell.h"

#include <QList>
#include <QPointer>
#include <QStackedWidget>
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>

class S3BucketBrowser;
class WANBackupScheduleEditor;
class WANBackupAddFolderWizard;
class WANBackupEditPathWindow;
class QDialog;
class QNLimitedFSDataSource;
class S3ServiceAPI;
class WANBackupJobModel;
class WANBackupJobRow;
class ZTLLibrary;

// The online backup tab's controller. The control center offers it but shows no such tab: its
// view is built only when asked for.
class WANBackupJobController : public QNListController
{
    Q_OBJECT
public:
    // The progress sheet's texts, by code.
    enum SheetCode { kObtaining = 0, kSaving, kDeleting, kEnabling, kDisabling, kCanceling };
    static QString sheetText(int code);
    static QString alertTitle() { return QStringLiteral("Torvak Ombrel Control Center"); }
    static QString communicationFailedText() { return QStringLiteral("Failed to communicate with Ombrel."); }

    explicit WANBackupJobController(QObject* parent = nullptr);
    ~WANBackupJobController() override;

    QWidget* initiateListView(const QRect& frame);
    QWidget* listView() const { return m_view; }

    // The protocol client; without one, the QNKRNXLibrary's.
    void setZTLLibrary(std::shared_ptr<ZTLLibrary> ztl) { m_ztl = std::move(ztl); }
    std::shared_ptr<ZTLLibrary> ztlLib() const;

    // The control center's appliances, copied; any thread.
    void setServerArray(const ServerList& servers) override;
    // Asks every appliance with search and online backup on for its jobs (on the calling thread,
    // or a worker when that is the main thread) and merges the answers on the main thread: a job
    // that returns gets its old object and widgets back.
    int32_t reloadDataList(bool flag) override;

    // The shown rows, in order; main thread.
    const QList<WANBackupJobRow*>& wbJobList() const { return _wbJobList; }
    WANBackupJobRow* rowOf(const QString& name, const uint8_t* mac) const;
    // "WBListView" or "WBBlankView".
    QString currentPage() const;
    bool isOptionsLinkLive() const;
    WANBackupListView* jobListView() const { return m_table; }

    // Row actions on the job of the row; each runs under the progress sheet.
    void EnableJob(WANBackupJobRow* row);
    void CancelJob(WANBackupJobRow* row);
    void RemoveJob(WANBackupJobRow* row);
    void UploadNow(WANBackupJobRow* row);

    // The browse button: reads the appliance's options and the job under the sheet; with both and
    // complete credentials, opens "View Online Files" (modal) and lists the job's files. Else the
    // failure alert. Answers whether the window was opened.
    bool BrowseBucket(WANBackupJobRow* row);
    // The same up to the window, which the caller shows; null after the failure alert.
    std::unique_ptr<S3BucketBrowser> openBrowser(WANBackupJobRow* row);
    // The storage client, made on first use.
    S3ServiceAPI* s3Service();

    // Whether the application lets a sub-window open now; never waits for it.
    bool canOpenWindow();

    // The Options link: reads the schedule of every appliance with search and online backup on
    // under the sheet and opens the editor; OK sends the chosen schedule.
    void EditOption();
    // The editor over the answers read; null after the failure alert when none answered.
    std::unique_ptr<WANBackupScheduleEditor> openScheduleEditor();
    // Sends the editor's choice to every appliance that answered (or the one shown); one alert
    // naming those that failed. Answers whether all took it.
    bool saveSchedule(const WANBackupScheduleEditor& editor);

    // The "Add a Folder" link: the wizard, modal; its Next and Finish act below.
    void AddJob();
    // The wizard over the appliances with search and online backup on.
    std::unique_ptr<WANBackupAddFolderWizard> openAddFolderWizard();
    // The folder page's Next: the folder's appliance and path, its options read under the sheet,
    // then the finishing page. No appliance or a failed read: the failure alert, and the wizard
    // stays on the folder page.
    bool addFolderNext(WANBackupAddFolderWizard& wizard);
    // Finish: on "Finish2" the schedule first, and only when it was taken the new job. The
    // failure alert when a command failed.
    bool addFolderFinish(WANBackupAddFolderWizard& wizard);
    QNLimitedFSDataSource* fsDataSource();

    // A row's path link (or "WBEditDir" for the selected row): the folder editor, modal.
    void EditPath(WANBackupJobRow* row);
    // Reads the shown row's job under the sheet; the editor over its appliance's shares with the
    // stored folder selected. Null after the failure alert when the job could not be read.
    std::unique_ptr<WANBackupEditPathWindow> openFolderEditor(WANBackupJobRow* row);
    // OK: the job, under its name and with upload-now 0, takes the chosen folder (or keeps its
    // stored one). A folder that is not on the job's appliance: the failure alert, the editor
    // stays. A failed save: the failure alert.
    bool saveFolder(WANBackupEditPathWindow& editor);

    // A link of the tab's texts: "WBAddFolder", "WBEditDir", "WBEditOption"; false for others.
    bool linkClicked(const QString& link);

    // Runs work off the main thread while the sheet with text code shows; its result.
    bool runUnderSheet(int code, const std::function<bool()>& work);

signals:
    void addFolderRequested();
    void optionsRequested();
    void browseRequested(WANBackupJobRow* row);

private:
    struct Reply {
        ServerObject server;
        QList<WANJobListEntry> entries;
    };
    QList<Reply> queryAppliances();
    void merge(const QList<Reply>& replies);
    WANBackupJobRow* rowFor(const WANJobListEntry& entry, const ServerObject& server);
    void wire(WANBackupJobRow* row);
    void communicationFailed();
    // A modal window of the tab, between the delegate's will-open and did-close; its result.
    int runSubwindow(QDialog* window);
    QList<ServerObject> onlineServers() const;
    // An appliance row of the folder outlines: its address, host name and mounted shares.
    static QVariantMap folderOutlineEntry(const ServerObject& server);
    void failedFor(const QStringList& hosts);
    const ServerObject* serverOf(uint32_t ip, ServerObject* copy) const;

    mutable std::mutex m_serversLock;
    QList<ServerObject> _serverArray;
    std::shared_ptr<ZTLLibrary> m_ztl;
    QList<WANBackupJobRow*> _wbJobList;
    // Every row ever made; owned.
    QList<WANBackupJobRow*> _wbJobListCache;
    bool m_anyOnline = false;
    std::unique_ptr<S3ServiceAPI> _s3Service;
    QNLimitedFSDataSource* _fsDataSource = nullptr;

    QPointer<QWidget> m_view;
    QPointer<QStackedWidget> m_pages;
    QPointer<QNLinkButton> m_optionsLink;
    QPointer<WANBackupListView> m_table;
    WANBackupJobModel* m_model = nullptr;
    WANBackupListCell* m_cell = nullptr;
};
