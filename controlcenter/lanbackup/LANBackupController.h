#pragma once

#include "QNBkupVolumeInfo.h"
#include "QNListController.h"

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class LANBackupListModel;
class LANBackupOptionsWindow;
class LANBackupListView;
class QCheckBox;
class QDialog;
class QLabel;
class QNBkupController;
class QNServerVolumeMounter;
class QNStorageDataBase;
class QNVolumeInfo;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;
class ZTLLibrary;

// The LAN backup tab: the appliances' shares, the chosen destination, and the backup run.
class LANBackupController : public QNListController
{
    Q_OBJECT
public:
    explicit LANBackupController(QObject* parent = nullptr);
    ~LANBackupController() override;

    // Lays out the tab in frame and returns its main view (owned by whoever shows it).
    QWidget* initiateListView(const QRect& frame);
    QWidget* listView() const { return m_view; }

    int32_t reloadDataList(bool flag) override;
    void releaseDataList() override;
    void setServerArray(const ServerList& servers) override;
    void disableAllActionButton() override;
    void updateActionButtonEnabled() override;
    // Whether the status-bar icon shows backup activity.
    virtual bool isShownBkupActivity() const;

    QList<std::shared_ptr<QNVolumeInfo>> availableVolumes() const;
    QNStorageDataBase* storageDB() const { return m_storageDB.get(); }
    QNBkupController* bkupSDK() const { return m_bkupSDK.get(); }
    const QNBkupVolumeInfo& currentBackupVolume() const { return _curBkupVolume; }
    // Removes the share's disk from its appliance safely; YES when the appliance confirmed.
    bool safeRemoveVolume(const std::shared_ptr<QNVolumeInfo>& volume);

    // Pages: "LBListView" or "LBDiskView".
    QString currentPage() const;
    bool isBackupRunning() const { return _isBackupRunning; }
    bool isBackupStopping() const { return _isBackupStopping; }

    // Actions (buttons, double click); public for the shell and tests.
    void ListChooseDisk();
    void DiskBkupEnable();
    void DiskChangeDisk();
    void DiskBackupNow();
    void DiskBackupStop();

    // The options window (list and disk pages' Options buttons).
    void ListOptions();
    void DiskOptionsDisk() { ListOptions(); }
    LANBackupOptionsWindow* optionsWindow() const;

    // While the tab believes a run is going it asks the daemon this often whether one is: a run
    // whose end it never heard (or that never began) must not leave it busy.
    static constexpr int kStateCheckMs = 5000;

    // ---- first backup on the appliance's disk attached to this computer
    // Copies the restore wizard onto the volume at path (none: nothing); YES when a current copy
    // is there afterwards.
    bool copyReclaim(const QString& volumePath);
    // A volume was mounted at path (an entry of the volumes root).
    void volumeDidMount(const QString& devicePath);
    void DiskMntWaitCancel();
    QDialog* diskMntWaitWindow() const;
    bool isWaitingForDisk() const { return m_observingMounts; }
    // How often, and how many times, moving the destination back is tried while the daemon is busy.
    static constexpr int kReplaceRetryMs = 1000;
    static constexpr int kReplaceTries = 60;

private:
    friend class LANBackupOptionsWindow;

    int initiateBackupSDK();
    void installDelegate();
    void loadCurrentBackupVolumeInformation();
    void saveCurrentBackupVolumeInformation();
    std::shared_ptr<QNVolumeInfo> findCurBkupVolume() const;
    std::shared_ptr<QNVolumeInfo> selectedVolume() const;
    // Makes the share the chosen destination (identity, backup on, the page, the schedule).
    void commitChoice(const std::shared_ptr<QNVolumeInfo>& volume);
    bool _canChooseDiskFromTView() const;
    void listViewDidClick();
    void _updateDisplayResources();
    void _updateVolumeName(const QNVolumeInfo* volume);
    void _updateLastBackupInfo();
    // A run has ended: the last result is the destination's own from now on.
    void noteRunEnded();
    void _updateNextBackupInfo(const QNVolumeInfo* volume);
    void _changeBackupNowButton(bool enable);
    void showVolumes(const QList<std::shared_ptr<QNVolumeInfo>>& volumes, int servers);
    void returnToIdle();
    // Starts asking the daemon's state while the tab believes a run is going.
    void watchRunState();
    void checkRunState();
    // Backup Now reached no daemon: says so, and how to start it.
    void reportServiceMissing();
    void reportPortTaken();
    int _numberOfAvailableServers() const;

    void backupBegan(const QVariant& value);
    void backupProgress(const QVariant& value);
    void backupWillFinish(const QVariant& value);
    void backupDidFinish(const QVariant& code);
    void backupDidFail(const QVariant& error);
    void backupDiscardOldBackup();

    // ---- first backup on the appliance's disk attached to this computer
    void _firstBackupSetupRoutine(const std::shared_ptr<QNVolumeInfo>& volume);
    // The routine's steps, with the shell's leave for a sub-window given.
    void _firstBackupSetupSteps(const std::shared_ptr<QNVolumeInfo>& volume);
    bool _writeSpecialFileForInitialBkup(const QNVolumeInfo& volume, const uint8_t* mac);
    void _firstBackupSetupThread();
    void initiateDiskMntWaitWindow();
    void observeVolumeMounts(bool observe);
    void stopFirstBackupThread();
    void wakeFirstBackupThread();
    // A run or a merge ended with code (the did-finish codes), or a run failed.
    void firstBackupRunEnded(int code, bool failed);
    void replaceDestinationBack(const QString& url, const QString& address, int triesLeft, bool succeeded);

    std::unique_ptr<QNServerVolumeMounter> m_mounter;
    std::unique_ptr<QNStorageDataBase> m_storageDB;
    std::unique_ptr<QNBkupController> m_bkupSDK;
    QNBkupVolumeInfo _curBkupVolume;
    mutable std::mutex m_identityLock; // _curBkupVolume is read by the refresh thread
    mutable std::mutex m_serversLock;
    ServerList _serverArray;
    QString bkupDestinationPath;
    int _firstResponseData = 0;
    bool _destPathNotSet = false;
    bool _needsToSetSched = false;
    std::atomic<bool> _doFirstBackup{false};
    bool _doFirstBackupToLocal = false;
    bool _isSchedulerDead = false;
    std::atomic<bool> _isBackupRunning{false};
    bool _isBackupStopping = false;
    // A backup run (not only a merge) is under way: a merge's end does not end the busy state.
    bool m_runPending = false;
    // Backup Now was pressed and the run has not yet said that it began.
    bool m_askedForRun = false;

    QPointer<QWidget> m_view;
    QPointer<QStackedWidget> MainTabView;
    QPointer<LANBackupListView> ListView;
    LANBackupListModel* m_model = nullptr;
    QPointer<QLabel> ListTitle, ListNextBackup;
    QPointer<QPushButton> ListChooseDiskButton, ListOption;
    QPointer<QCheckBox> DiskBkupEnableBox;
    QPointer<QLabel> DiskName, DiskSpace, DiskLastBackup, DiskNextBackup;
    QPointer<QPushButton> DiskChangeDiskButton, DiskOptions, DiskBackupNowButton;
    QPointer<QProgressBar> DiskBackupProgress;
    QPointer<QTimer> m_stateCheck;

    QPointer<LANBackupOptionsWindow> OptionsWindow;
    // ---- first backup on the appliance's disk attached to this computer
    std::atomic<bool> _targetDiskDidMount{false};
    std::atomic<bool> _cancelledFirstBackup{false};
    QString _curBkupLocalVolumePath;
    bool m_observingMounts = false;
    QMetaObject::Connection m_mountObserver;
    QPointer<QDialog> DiskMntWaitWindow;
    QPointer<QLabel> DiskMntWaitMessage;
    QPointer<QPushButton> DiskMntWaitCancelButton;
    std::thread m_firstBackupThread;
    std::mutex m_firstBackupLock;
    std::condition_variable m_firstBackupWake;
    bool m_firstBackupStop = false; // guarded by m_firstBackupLock
};
