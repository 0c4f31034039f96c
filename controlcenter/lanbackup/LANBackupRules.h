#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>

class QNVolumeInfo;

// The LAN backup tab's decisions and texts, apart from its widgets.
namespace LANBackupRules {

// Texts of the "Lanbackup" table.
QString text(const char* key);

// The disk page's last-backup text from the binding's status dictionary (empty: none): the last
// good backup's date, with how the last run ended when it did not complete.
QString lastBackupText(const QVariantMap& status);
// Whether the status speaks of the destination at destinationURL: its last version lies there
// (or it names none).
bool statusBelongsTo(const QVariantMap& status, const QString& destinationURL);
// The last-backup text for the destination at destinationURL: the date of its newest version
// (from versions, the catalogue's list; null when it could not be read, then the status's own
// date where its version lies there) and, when the last run went there (lastRunWentThere), how
// that run ended.
QString lastBackupTextFor(const QVariantMap& status, const QVariantList* versions,
                          const QString& destinationURL, bool lastRunWentThere);
// Whether the backup destination URL ("smb://host/share/...", as the catalogue keeps it) lies on
// the share volume: same share name and the appliance's host name or address, ignoring case.
bool isDestinationShare(const QString& destinationURL, const QNVolumeInfo& volume);
// Why a run with this result code made no backup.
QString failureReason(int code);

// The next-backup text and whether Backup Now is possible. destination: the chosen share as
// listed, or none.
struct NextBackup
{
    QString text;
    bool backupNowPossible = true;
};
struct NextBackupInput
{
    bool hasBinding = false;
    bool backupEnabled = false;
    bool backupRunning = false;
    const QNVolumeInfo* destination = nullptr;
    bool firstBackupToLocal = false;
    // The binding's next-backup text; empty when none is due.
    QString nextBackup;
};
NextBackup nextBackupInfo(const NextBackupInput& in);

// What the daemon's state at start-up means for the tab (state -1: no answer).
struct StartupState
{
    bool backupRunning = false;
    bool schedulerDead = false;
};
StartupState startupState(int schedulerState);

// Whether the status-bar icon shows backup activity.
bool isShownBkupActivity(bool destinationChosen, bool showSwitch, bool hasBinding,
                         bool backupEnabled, bool backupRunning);

// Whether a backup can go to the share named so (one SMB and mount.cifs allow, "%" and "#"
// included); unusableNameText() says why one cannot.
bool isUsableShareName(const QString& share);
QString unusableNameText();
// Whether the listed share can be chosen as the destination: available, and a usable name.
bool canChoose(const QNVolumeInfo& volume);

// A row's space line: free of total when the share is available, else the total alone.
// strictlyOne: only status 1 counts as available (the disk page), else any non-zero status.
QString spaceText(const QNVolumeInfo& volume, bool strictlyOne);

// Shortens text at its end until width(text) + margin fits right - blank: 3 characters the first
// time, 1 each later time, never below that many left; "..." is appended when it was shortened.
QString truncateTail(const QString& text, const std::function<double(const QString&)>& width,
                     double right, double margin, double blank, bool* shortened = nullptr);

} // namespace LANBackupRules
