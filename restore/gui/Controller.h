#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTreeView;
class QWidget;
class QNBackupListView;
class ReclaimBkupController;
class TargetFolderTree;

// The restore wizard: choose a backup, choose a target, restore with progress, finish.
class Controller : public QObject
{
    Q_OBJECT
public:
    // library: the loaded binding, or null (then no set is ever found). bundlePath: where the
    // wizard lies; its volume is searched first.
    Controller(std::unique_ptr<ReclaimBkupController> library, QString bundlePath);
    ~Controller() override;

    void awakeFromNib();
    bool checkLaunch() { return true; }
    void setLocalizedStrings();
    void setButtonStatus();
    void setPageInfo();

    QVariantList addBackupInfoForPath(const QString& diskPath);
    bool findMyBackupSet(const QVariantList& rows);
    void startGetBackupSetsThread();
    void killGetBackupSetsThread();
    void startRestoringThread();
    void killRestoringThread();
    bool hasEnoughFreeSpaceAtRow(const QString& target) const;

    // Library-thread delegate methods.
    void updateProgress(const QVariantMap& info);
    void restoreFinished();
    void errorFinish();

    void SelectBack();
    void SelectCancel();
    // The window's close box: while restoring it asks what Cancel asks and, answered OK, stops
    // the restore and waits for its end before the window goes; false keeps the window.
    bool windowShouldClose();
    void SelectNext();
    void SelectFinish();
    void outlineViewSelectionDidChange();

    // For the program and the tests.
    QWidget* mainWindow() const { return MainWindow; }
    int currentPage() const { return m_currentPage; }
    // 0 restored, 2 restored but for some items, 1 cancelled, -1 failed.
    int finishState() const { return m_finishState.load(); }
    QLabel* finishSubText() const { return FinishSubText; }
    QLabel* restoringFileText() const { return RestoringFileText; }
    QVariantList backupSets() const { return m_backupSets; }
    bool discoveryDone() const { return m_discoveryDone; }
    QNBackupListView* backupListView() const { return BackupListView; }
    QTreeView* driveListView() const { return DriveListView; }
    QPushButton* nextButton() const { return NextButton; }
    QPushButton* backButton() const { return BackButton; }
    QPushButton* cancelButton() const { return CancelButton; }
    QLabel* errorText() const { return ErrorText; }
    QLabel* finishText() const { return FinishText; }
    QLabel* finishIcon() const { return FinishIcon; }
    // The items an incomplete restore could not bring back, with why; shown only then.
    QPlainTextEdit* failedList() const { return FailedList; }
    QLabel* remainTimeText() const { return RemainTimeText; }
    QProgressBar* indicator() const { return Indicator; }
    // Selects the target folder at path (a volume entry or a folder below one); false if absent.
    bool selectTarget(const QString& path);
    QString targetPath() const;
    // Volume paths searched so far (discovery thread's own list, copied).
    QStringList searchedVolumes() const;

    // How a view of a set only an administrator may read is asked for and given back (the
    // share-mount helper's, through sharemount::mountBackupView, by default; tests set their own).
    struct ViewHooks {
        std::function<QString()> make;
        std::function<void(const QString&)> release;
    };
    static void setViewHooks(ViewHooks hooks);

signals:
    void backupSetsReloaded();
    void finishShown();
    void quitRequested();

private:
    void buildWindow();
    void reloadBackupList();
    void getBackupSetsThread();
    // This user's view of the set on the disk the catalogue names, made after an
    // administrator's consent (search thread); null when refused or impossible.
    QString askForView();
    void releaseView();
    void restoringThread();
    void showRestoreProgress();
    void showPage(int page);
    bool confirmCancel();
    bool eventFilter(QObject* watched, QEvent* event) override;
    QVariantMap selectedBackupRow() const;
    QString targetDiskName() const;
    // The restore's target as the pages name it, from its volume on.
    QString restoreTargetShown() const;
    // After a stop: how many items it left and where, or that the target was left as it was.
    QString stoppedText() const;

    std::unique_ptr<ReclaimBkupController> lbController;
    QString m_bundlePath;

    QWidget* MainWindow = nullptr;
    QStackedWidget* MainTabView = nullptr;
    QPushButton* NextButton = nullptr;
    QPushButton* BackButton = nullptr;
    QPushButton* CancelButton = nullptr;
    QLabel* TitleText1 = nullptr;
    QNBackupListView* BackupListView = nullptr;
    QLabel* TitleText2 = nullptr;
    QTreeView* DriveListView = nullptr;
    TargetFolderTree* m_targets = nullptr;
    QLabel* ErrorText = nullptr;
    QLabel* ErrorIcon = nullptr;
    QLabel* TitleText3 = nullptr;
    QLabel* BackupIconView = nullptr;
    QLabel* BackupInfoText = nullptr;
    QLabel* BackupSizeText = nullptr;
    QLabel* TargetIconView = nullptr;
    QLabel* TargetInfoText = nullptr;
    QLabel* RemainTimeText = nullptr;
    QProgressBar* Indicator = nullptr;
    QLabel* RestoringFileText = nullptr;
    QLabel* FinishText = nullptr;
    QLabel* FinishSubText = nullptr;
    QLabel* FinishIcon = nullptr;
    QPlainTextEdit* FailedList = nullptr;

    int m_currentPage = 0;
    QVariantList m_backupSets; // main thread
    bool m_discoveryDone = false;

    std::thread m_getBackupSetsThread;
    std::thread m_restoringThread;
    std::atomic<bool> m_exitGetBackupSets{false};
    std::atomic<bool> m_exitRestoring{false};
    std::atomic<bool> m_restoringRunning{false};
    std::mutex m_waitMutex;
    std::condition_variable m_wake;
    mutable std::mutex m_searchedMutex;
    QStringList m_searched;
    // This user's read-only view of a set only an administrator may read (search thread), given
    // back when the wizard goes.
    QString m_view;

    // Restore job handed to the restoring thread (set before it starts).
    QString m_restoreTarget;
    QVariantMap m_restoreRow;

    // Written by the library's restore thread, read by the restoring thread: m_writing is the
    // guard; whoever finds it held leaves the values alone.
    std::mutex m_writing;
    double m_progress = 0;
    QString m_fileName;
    uint64_t m_remainTime = 0;
    std::atomic<bool> m_restoreDone{false};
    // 0 restored, kRestoredInPart, 1 cancelled by the user, -1 failed.
    static constexpr int kRestored = 0;
    static constexpr int kRestoredInPart = 2;
    std::atomic<int> m_finishState{0};
    // For a restore that ended with some items left out: how many.
    std::atomic<qlonglong> m_failedItems{0};
    std::atomic<bool> m_userCancelled{false};
    // The library's closing code of the restore (-1 until it comes), and for a stop how many
    // items it had restored.
    std::atomic<int> m_closingCode{-1};
    std::atomic<qlonglong> m_restoredItems{-1};
    // Why the restore failed and which items it left out, as the library said (set on its
    // thread before the closing code is stored, read once the restoring thread has ended).
    std::mutex m_failureLock;
    QString m_failureReason;
    QStringList m_failedListText;
    QString m_shownFile;
    QString m_shownTime;
};
