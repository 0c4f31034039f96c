// The LAN backup tab's first backup on the appliance's disk attached to this computer: the
// marker on the share, the safe removal, the wait for the disk, the run to it and the move of
// the destination back to the share; and the restore wizard copied onto the backup volume.
#include "LANBackupController.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Clock.h"
#include "FirstBackupDisk.h"
#include "LANBackupRules.h"
#include "Log.h"
#include "MainThread.h"
#include "QNBkupController.h"
#include "QNCommon.h"
#include "QNCommonWidgets.h"
#include "ScreenFit.h"
#include "ShareMounter.h"
#include "QNListControllerDelegate.h"
#include "QNVolumeInfo.h"
#include "Strings.h"
#include "Volumes.h"

#include <QDialog>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

using LANBackupRules::text;

bool LANBackupController::_writeSpecialFileForInitialBkup(const QNVolumeInfo& volume,
                                                          const uint8_t* mac)
{
    // A one-time token: only the disk this flow marked is taken, never one carrying a marker
    // that someone else put there.
    const QString token = FirstBackupDisk::newMarkerToken();
    if (!FirstBackupDisk::rememberToken(token))
        return false;
    // The share is the destination by now, and users' mounts of it only read: the daemon writes
    // the marker through its own mount. A mount of this user's own that writes serves otherwise.
    if (m_bkupSDK && m_bkupSDK->writeFirstBackupMarker(token))
        return true;
    const QString path = ShareMounter::shared().findMountedPath(
        volume.sharedPath(), volume.serverIpAddressString(), volume.serverHostName());
    return FirstBackupDisk::writeMarker(path, mac, volume.serverHostName(), volume.sharedPath(), token);
}

void LANBackupController::_firstBackupSetupRoutine(const std::shared_ptr<QNVolumeInfo>& volume)
{
    _doFirstBackup = true;
    // The steps below run holding the shell's leave for a sub-window, once it is given.
    if (!_delegate) {
        _firstBackupSetupSteps(volume);
        return;
    }
    if (!_delegate->requestSubwindow(this, [this, volume] { _firstBackupSetupSteps(volume); }))
        _doFirstBackup = false;
}

void LANBackupController::_firstBackupSetupSteps(const std::shared_ptr<QNVolumeInfo>& volume)
{
    const int answer = Alerts::runQuestion(
        text("MESSAGE_TITLE"), Strings::format(text("LANBACKUP_LBIS_TARGET"), {volume->label()}),
        text("BUTTON_YES"), text("BUTTON_NO"), text("BUTTON_CANCEL"), m_view);
    if (answer == Alerts::AlertOtherReturn) {
        // Escape, the close box or Cancel: the share is not chosen, and nothing starts.
        _doFirstBackup = false;
        if (_delegate)
            _delegate->didCloseSubwindow(nullptr);
        return;
    }
    commitChoice(volume);
    if (m_bkupSDK) {
        m_bkupSDK->setDestinationPath(QNBkupVolumeInfo(volume.get()).networkURL(), volume->serverIpAddressString());
        _destPathNotSet = false;
        _updateLastBackupInfo();
    }
    if (answer != Alerts::AlertDefaultReturn) {
        // Over the network; the flow ends with that run.
        if (_delegate)
            _delegate->didCloseSubwindow(nullptr);
        DiskBackupNow();
        return;
    }

    // A disk without its marker could never be recognised: it is not removed then, and the
    // appliance is never asked.
    uint8_t mac[6];
    const bool marked = QNCommon::getPrimaryMacAddress(mac) && _writeSpecialFileForInitialBkup(*volume, mac);
    bool removed = false;
    if (marked) {
        // The shell's progress window while the appliance lets the disk go.
        if (_delegate)
            _delegate->connectWindowOpen(volume->label(), true);
        removed = safeRemoveVolume(volume);
        if (_delegate)
            _delegate->connectWindowClose();
    }
    if (!removed) {
        // The share stays the destination: the alert says so, and why the disk stays.
        Alerts::runAlertPanel(text("MESSAGE_TITLE"),
                              Strings::format(text(marked ? "LANBACKUP_LBIS_NOREMOVE" : "LANBACKUP_LBIS_NOMARKER"),
                                              {volume->label()}),
                              text("BUTTON_OK"), {}, {}, m_view);
        FirstBackupDisk::forgetToken();
        if (_delegate)
            _delegate->didCloseSubwindow(nullptr);
        _doFirstBackup = false;
        return;
    }

    _targetDiskDidMount = false;
    _cancelledFirstBackup = false;
    observeVolumeMounts(true);
    initiateDiskMntWaitWindow();
    DiskMntWaitMessage->setText(Strings::format(text("LANBACKUP_LBIS_SETPC"), {volume->label()}));
    // The sub-window permission taken above is held until this window closes.
    if (_delegate)
        _delegate->willOpenSubwindow(DiskMntWaitWindow);
    DiskMntWaitWindow->show();
    DiskMntWaitWindow->raise();
    if (_delegate)
        _delegate->didOpenSubwindow(DiskMntWaitWindow);

    stopFirstBackupThread();
    {
        std::lock_guard lock(m_firstBackupLock);
        m_firstBackupStop = false;
    }
    m_firstBackupThread = std::thread([this] { _firstBackupSetupThread(); });
}

void LANBackupController::initiateDiskMntWaitWindow()
{
    if (DiskMntWaitWindow)
        return;
    auto* window = new QDialog(m_view);
    ScreenFit::keepOnScreen(window);
    window->setObjectName(QStringLiteral("DiskMntWaitWindow"));
    window->setWindowTitle(QString());
    window->setMinimumWidth(420);
    auto* layout = new QVBoxLayout(window);
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(window);
    icon->setPixmap(QNCommonWidgets::imageNamed(QStringLiteral("Storage.ico")).pixmap(64, 64));
    icon->setAlignment(Qt::AlignTop);
    row->addWidget(icon);
    DiskMntWaitMessage = new QLabel(QString(), window);
    DiskMntWaitMessage->setObjectName(QStringLiteral("DiskMntWaitMessage"));
    DiskMntWaitMessage->setWordWrap(true);
    row->addWidget(DiskMntWaitMessage, 1);
    layout->addLayout(row);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    DiskMntWaitCancelButton = new QPushButton(text("BUTTON_CANCEL"), window);
    DiskMntWaitCancelButton->setObjectName(QStringLiteral("DiskMntWaitCancel"));
    buttons->addWidget(DiskMntWaitCancelButton);
    layout->addLayout(buttons);
    connect(DiskMntWaitCancelButton, &QPushButton::clicked, this, [this] { DiskMntWaitCancel(); });
    // Closing the window is a cancel too.
    connect(window, &QDialog::rejected, this, [this] { DiskMntWaitCancel(); });
    DiskMntWaitWindow = window;
}

void LANBackupController::DiskMntWaitCancel()
{
    if (!m_observingMounts && _targetDiskDidMount)
        return;
    _cancelledFirstBackup = true;
    // A disk attached later must not become the destination unasked.
    observeVolumeMounts(false);
    FirstBackupDisk::forgetToken();
    if (DiskMntWaitWindow && DiskMntWaitWindow->isVisible()) {
        if (_delegate)
            _delegate->didCloseSubwindow(DiskMntWaitWindow);
        DiskMntWaitWindow->hide();
    }
    wakeFirstBackupThread();
}

void LANBackupController::observeVolumeMounts(bool observe)
{
    if (observe == m_observingMounts)
        return;
    m_observingMounts = observe;
    if (observe)
        m_mountObserver = connect(&Volumes::shared(), &Volumes::volumeMounted, this,
                                  [this](const QString& path) { volumeDidMount(path); });
    else
        disconnect(m_mountObserver);
}

void LANBackupController::volumeDidMount(const QString& devicePath)
{
    if (!m_observingMounts || devicePath.isEmpty())
        return;
    uint8_t mac[6];
    if (!QNCommon::getPrimaryMacAddress(mac))
        return;
    QNBkupVolumeInfo identity;
    {
        std::lock_guard lock(m_identityLock);
        identity = _curBkupVolume;
    }
    if (!FirstBackupDisk::hasMatchingMarker(devicePath, mac, identity.hostName(), identity.volumeName(),
                                            FirstBackupDisk::rememberedToken()))
        return;
    const QString url = FirstBackupDisk::localVolumeURL(devicePath);
    if (url.isEmpty()) {
        Log::write(QStringLiteral("The backup disk at %1 cannot be named as a destination.").arg(devicePath));
        return;
    }
    FirstBackupDisk::forgetToken();
    if (m_bkupSDK) {
        m_bkupSDK->setDestinationPath(url);
        Clock::current().sleepMs(500);
    }
    QFile::remove(devicePath + QLatin1Char('/') + FirstBackupDisk::markerFileName(mac));
    _targetDiskDidMount = true;
    observeVolumeMounts(false);
    _curBkupLocalVolumePath = devicePath;
    wakeFirstBackupThread();
}

void LANBackupController::_firstBackupSetupThread()
{
    QPointer<LANBackupController> self(this);
    std::unique_lock lock(m_firstBackupLock);
    while (!m_firstBackupStop) {
        if (_targetDiskDidMount) {
            MainThread::post([self] {
                if (!self)
                    return;
                if (self->DiskMntWaitWindow && self->DiskMntWaitWindow->isVisible()) {
                    if (self->_delegate)
                        self->_delegate->didCloseSubwindow(self->DiskMntWaitWindow);
                    self->DiskMntWaitWindow->hide();
                }
                self->_doFirstBackupToLocal = true;
                if (self->m_bkupSDK)
                    self->DiskBackupNow();
            });
            return;
        }
        if (_cancelledFirstBackup) {
            _doFirstBackup = false;
            return;
        }
        m_firstBackupWake.wait_for(lock, std::chrono::milliseconds(Clock::scaled(1000)));
    }
}

void LANBackupController::wakeFirstBackupThread()
{
    std::lock_guard lock(m_firstBackupLock);
    m_firstBackupWake.notify_all();
}

void LANBackupController::stopFirstBackupThread()
{
    {
        std::lock_guard lock(m_firstBackupLock);
        m_firstBackupStop = true;
        m_firstBackupWake.notify_all();
    }
    if (m_firstBackupThread.joinable())
        m_firstBackupThread.join();
}

void LANBackupController::firstBackupRunEnded(int code, bool failed)
{
    QNBkupVolumeInfo identity;
    {
        std::lock_guard lock(m_identityLock);
        identity = _curBkupVolume;
    }
    // The daemon copies the restore wizard onto the backup volume after each run and merge,
    // through its own mount; the attached disk, this user's own, gets it from here too.
    const bool local = _doFirstBackupToLocal && !_curBkupLocalVolumePath.isEmpty();
    if (!failed && local)
        copyReclaim(_curBkupLocalVolumePath);
    // A merge's end is not the end of the run.
    if ((!failed && code == QNBKUP_EVENT_MERGE_ENDED) || !_doFirstBackup)
        return;
    _doFirstBackup = false;
    if (!_doFirstBackupToLocal)
        return;
    _doFirstBackupToLocal = false;
    _curBkupLocalVolumePath.clear();
    const int status = m_bkupSDK ? m_bkupSDK->getBackupStatus().value(QStringLiteral("Last Backup Error"), -1).toInt()
                                 : -1;
    replaceDestinationBack(identity.networkURL(), identity.ipAddress(), kReplaceTries,
                           !failed && (status == 1 || status == 125));
}

void LANBackupController::replaceDestinationBack(const QString& url, const QString& address, int triesLeft,
                                                 bool succeeded)
{
    // The appliance's address goes back with its share: root mounts it there when its name does
    // not resolve here.
    const int rc = m_bkupSDK ? m_bkupSDK->replaceDestinationPath(url, address) : -1;
    // The daemon refuses while it still winds the run down.
    if (rc == QNBKUP_NOT_IDLE && triesLeft > 1) {
        QTimer::singleShot(int(Clock::scaled(kReplaceRetryMs)), this,
                           [this, url, address, triesLeft, succeeded] {
                               replaceDestinationBack(url, address, triesLeft - 1, succeeded);
                           });
        return;
    }
    if (rc != 0) {
        Log::write(QStringLiteral("The backup destination could not be moved back to %1 (%2).")
                       .arg(url)
                       .arg(rc));
        // Later runs must at least go to the share again.
        if (m_bkupSDK)
            m_bkupSDK->setDestinationPath(url, address);
    }
    _updateDisplayResources();
    if (succeeded && rc == 0)
        Alerts::runAlertPanel(text("MESSAGE_TITLE"), text("LANBACKUP_LBIS_FINISH"), text("BUTTON_OK"),
                              {}, {}, m_view);
}

bool LANBackupController::copyReclaim(const QString& volumePath)
{
    const Bundle main = Bundle::main();
    if (volumePath.isEmpty() || !main.isValid())
        return false;
    return FirstBackupDisk::copyReclaim(volumePath, text("RESTORE_FOLDER"),
                                        main.contentsPath() + QStringLiteral("/MacOS/Reclaim.app"));
}

QDialog* LANBackupController::diskMntWaitWindow() const
{
    return DiskMntWaitWindow;
}
