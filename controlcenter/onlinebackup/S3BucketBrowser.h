#pragma once

#include "S3BucketObjectItem.h"
#include "S3RestoreRun.h"
#include "S3ServiceAPI.h"
#include "WANBackupJob.h"

#include <QDialog>
#include <QDrag>
#include <QTableView>
#include <QPointer>
#include <QStandardItemModel>

#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QTreeView;
class QWidget;

class S3BucketBrowser;

// The contents table: a drag out of it copies the selected rows to a file manager's folder.
class S3BucketTableView : public QTableView
{
    Q_OBJECT
public:
    explicit S3BucketTableView(S3BucketBrowser* browser, QWidget* parent = nullptr);

protected:
    void startDrag(Qt::DropActions supportedActions) override;

private:
    S3BucketBrowser* m_browser;
};

// The "View Online Files" window of one job: the stored folders as an outline, the chosen
// folder's contents as a table, and restores of a selection into a folder the user chooses or
// (through sourceDidDropObjects) into a drop folder.
class S3BucketBrowser : public QDialog, public S3ServiceDelegate
{
    Q_OBJECT
public:
    // Asks for the folder to restore to; empty when the user cancelled. Tests answer it.
    using FolderChooser = std::function<QString(QWidget* parent)>;
    static void setFolderChooser(FolderChooser chooser);

    enum { ItemRole = Qt::UserRole + 1 };

    S3BucketBrowser(S3ServiceAPI* api, const WANBackupJob& job, const WANBackupOption& option, QWidget* parent = nullptr);
    ~S3BucketBrowser() override;

    void BrowseRefresh();
    // Stops the listing in progress; the tree shows what had arrived.
    void BrowseCancelListing();
    void BrowseRestore();
    void BrowseCancelRestore();
    // Dropped rows: the keys and their destinations, under dropFolder.
    void sourceDidDropObjects(const QStringList& keys, const QStringList& dropDests, const QString& dropFolder);
    // The drag of the selected rows: copy only, with the direct-save handshake; its drop restores
    // them into the drop folder as a drop does. None without a selection, while a listing or a
    // restore runs, or where no file manager can be asked for the drop folder.
    std::unique_ptr<QDrag> dragOfSelection();
    // Restores the selected rows into destination, as Restore does after the chooser.
    void restoreSelectionTo(const QString& destination);

    void listBucketDidEnd(S3ServiceAPI* service, const QString& error) override;

    bool isListing() const { return m_listing; }
    S3RestoreRun* restoreRun() const { return m_run.get(); }
    QStandardItemModel* folderModel() { return &m_folders; }
    QStandardItemModel* contentsModel() { return &m_contents; }
    QTreeView* outlineView() const { return m_outline; }
    QTableView* tableView() const { return m_table; }
    QPushButton* restoreButton() const { return m_restore; }
    QPushButton* refreshButton() const { return m_refresh; }
    QPushButton* cancelListingButton() const { return m_cancelListing; }
    QString message() const;
    const S3BucketBrowserTree& tree() const { return m_tree; }
    // The failures of the last restore, as shown in its alert.
    QStringList lastFailures() const { return m_lastFailures; }

    // Selects the folder item in the outline (expanding its parents).
    void selectFolder(const S3BucketObjectItem* item);

public slots:
    // Closing stops the listing and the restore at once.
    void done(int result) override;

private:
    void stopWork();
    void rebuildOutline();
    void showContents(const S3BucketObjectItem* folder);
    void updateSelectionMessage();
    void doubleClickedAtTableView(const QModelIndex& index);
    QList<const S3BucketObjectItem*> selectedItems() const;
    void getObjects(const QList<QVariantMap>& requests, const QString& destination);
    void updateProgress();
    void restoreEnded();

    S3ServiceAPI* m_api;
    WANBackupJob editingJob;
    WANBackupOption editingOption;
    QList<QVariantMap> _bucketArray;
    S3BucketBrowserTree m_tree;
    QStandardItemModel m_folders;
    QStandardItemModel m_contents;
    std::unique_ptr<S3RestoreRun> m_run;
    QStringList m_lastFailures;
    bool m_listing = false;
    // Changes with every rebuilt tree, so that a late drop of a former tree's rows is refused.
    int m_treeGeneration = 0;

    QTreeView* m_outline = nullptr;
    QTableView* m_table = nullptr;
    QLabel* m_message = nullptr;
    QPushButton* m_restore = nullptr;
    QPushButton* m_refresh = nullptr;
    QPushButton* m_cancelListing = nullptr;
    QWidget* m_sheet = nullptr;
    QLabel* m_sheetName = nullptr;
    QLabel* m_sheetMessage = nullptr;
    QProgressBar* m_bar = nullptr;
};
