#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>

class QDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeView;
class QWidget;
class QNDragTable;
class ShareMounter;
class TargetFolderTree;
class TimelineBkupController;
class TimelineVolumes;
class VersionTableModel;

// The version browser: lists the stored versions of one item and restores the chosen one into
// a folder (a file at once, a folder through the library's restore engine).
class Controller : public QObject
{
    Q_OBJECT
public:
    // library: the loaded binding, or null (the list stays empty). filePath: the item, or
    // nullopt when its argument was refused. mounter: the share mounter (the shared one when
    // null).
    Controller(std::unique_ptr<TimelineBkupController> library, std::optional<QString> filePath,
               ShareMounter* mounter = nullptr);
    ~Controller() override;

    void awakeFromNib();
    void setLocalizableStrings();
    // Shows the window and the loading panel, then finds the destination and loads the history
    // on a thread of its own; historyLoaded() follows.
    void applicationDidFinishLaunching();
    // Quit: stops a running restore and waits for its end, shuts the library down, then
    // unmounts the share when this program mounted it.
    void applicationWillTerminate();

    void tableViewSelectionDidChange();
    void didClickTableColumn(int column);

    // Restore.
    void SelectRestore();
    void SelectOK();
    void SelectCancel();
    void RestoreCancel();
    void doRestore(const QString& targetFolder);
    void startRestoringThread(const QString& targetFolder);
    void killRestoringThread();
    // Library-thread delegate methods.
    void restoreProgress(const QVariantMap& info);
    void restoreFinish();
    void restoreFailed();

    // For the program and the tests.
    QWidget* mainWindow() const { return MainWindow; }
    QNDragTable* tableView() const { return MainTableView; }
    QPushButton* restoreButton() const { return MainRestoreButton; }
    QLabel* statusField() const { return MainStatusField; }
    QDialog* gettingPanel() const { return GettingPanel; }
    QDialog* selectPanel() const { return SelectPanel; }
    QPushButton* selectOKButton() const { return SelectOKButton; }
    QLineEdit* selectPathField() const { return SelectPathField; }
    TargetFolderTree* folderTree() const { return m_folders; }
    QDialog* restoringPanel() const { return RestoringPanel; }
    QPushButton* restoringCancel() const { return RestoringCancel; }
    QProgressBar* restoringAnime() const { return RestoringAnime; }
    VersionTableModel* versionModel() const { return m_model; }
    bool historyDone() const { return m_historyDone; }
    bool restoringRunning() const { return m_restoringRunning.load(); }
    bool mountMyself() const;
    QString mountedPath() const;
    int selectedRow() const;

signals:
    void historyLoaded();
    void restoreEnded();
    void quitRequested();

private:
    void buildWindow();
    void setMenuStrings();
    void loadHistory();
    void startRestoreSheet(const QString& name, bool cancellable);
    void endRestoreSheet();
    void restoringThread(QString targetFolder, QVariantMap version, QString offset, QString name);
    QString displayName() const;
    // "N versions", "1 version", or that the item has no earlier versions.
    QString statusText() const;
    // Why the backups could not be opened, or empty when there is nothing to say.
    QString openFailureText() const;

    std::unique_ptr<TimelineBkupController> lbController;
    std::optional<QString> m_filePath;
    std::unique_ptr<TimelineVolumes> m_volumes;

    QWidget* MainWindow = nullptr;
    QNDragTable* MainTableView = nullptr;
    VersionTableModel* m_model = nullptr;
    QPushButton* MainRestoreButton = nullptr;
    QLabel* MainStatusField = nullptr;
    QDialog* GettingPanel = nullptr;
    QProgressBar* GettingAnime = nullptr;
    QLabel* GettingText = nullptr;
    int prevSortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;

    QDialog* SelectPanel = nullptr;
    QLabel* SelectTitle = nullptr;
    QLabel* SelectPathText = nullptr;
    QLineEdit* SelectPathField = nullptr;
    QTreeView* SelectOutlineView = nullptr;
    TargetFolderTree* m_folders = nullptr;
    QPushButton* SelectOKButton = nullptr;
    QPushButton* SelectCancelButton = nullptr;

    QDialog* RestoringPanel = nullptr;
    QProgressBar* RestoringAnime = nullptr;
    QLabel* RestoringMessage = nullptr;
    QPushButton* RestoringCancel = nullptr;

    std::thread m_loader;
    bool m_historyDone = false;
    bool m_terminated = false;

    std::thread m_restoringThread;
    std::atomic<bool> m_exitRestoring{false};
    std::atomic<bool> m_restoringRunning{false};
    std::atomic<bool> m_avort{false};
    std::atomic<double> m_progress{0};
    // The library's closing code of the running restore: 9 done, another code failed, -1 none.
    std::atomic<int> m_closingCode{-1};
    // For a closing 118: how many items the library could not restore.
    std::atomic<qlonglong> m_failedItems{0};
    bool m_restoringFolder = false;
    // Why the restore failed and which items it could not bring back (set by the library's
    // thread before its closing code is stored), and where it went.
    std::mutex m_failureLock;
    QString m_failureReason;
    QStringList m_failedList;
    qlonglong m_restoredItems = -1; // after a stop: how many items came back
    QString m_restoreTarget;
};
