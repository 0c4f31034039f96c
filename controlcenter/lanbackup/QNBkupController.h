#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <ctime>
#include <functional>
#include <memory>

#include "QNBkup.h"

// What receives the backup library's events, on the main thread. An unset member is a method the
// delegate does not answer to: its events are dropped.
struct QNBkupDelegate
{
    std::function<void()> backupDiscardOldBackup;
    std::function<void(const QVariant&)> backupResponse;
    std::function<void(const QVariant&)> backupBegan;
    std::function<void(const QVariant&)> backupWillFinish;
    std::function<void(const QVariant&)> backupDidFinish;
    std::function<void(const QVariant&)> backupFailed;
    std::function<void(const QVariant&)> restoreResponse;
    std::function<void(const QVariant&)> restoreFinished;
    std::function<void(const QVariant&)> restoreFailed;
};

// The applications' one path to the backup library ZrLocalBackup: loads it at run time, looks
// each function up by name when it is called, and turns its records into dictionaries.
class QNBkupController
{
public:
    // Loads the library and starts its daemon connection; null when the library cannot be
    // loaded (missing, or a file or folder that someone else may write).
    static std::unique_ptr<QNBkupController> init();
    ~QNBkupController();
    QNBkupController(const QNBkupController&) = delete;
    QNBkupController& operator=(const QNBkupController&) = delete;

    // The library file: OMBREL_BACKUP_LIBRARY when set, else the installed one.
    static QString libraryPath();
    // The file path leads to (links followed) when it and its folder belong to root or this user
    // and nobody else can write them, else empty. init() loads this path, not the one given.
    static QString trustedLibraryPath(const QString& path);
    static bool isTrustedLibrary(const QString& path);
    // Test seam: called in init() between judging the library and loading it.
    static void testSetAfterJudging(std::function<void()> hook);

    // Process-wide: a second instance's delegate replaces the first's. Null drops every event,
    // also those already posted.
    static void setDelegate(std::shared_ptr<const QNBkupDelegate> delegate);
    // The library's event callback: routes (code, value) to the delegate on the main thread.
    static void UiAppCallbackFunc(int code, int value);

    int schedulerState() const { return iSchedulerState; }
    int schedulerData() const { return iSchedulerData; }

    int getSchResponse(int* percent);
    bool isBackupEnabled();
    void setBackupEnabled(bool enabled);
    QString getDestinationPath();
    // address: the appliance's (dotted), kept with a share URL; empty for none.
    void setDestinationPath(const QString& url, const QString& address = {});
    // The daemon writes the first-backup marker onto the destination's share.
    bool writeFirstBackupMarker(const QString& token);
    // 0, -1, or 138 while the daemon is busy.
    int replaceDestinationPath(const QString& url, const QString& address = {});
    QVariantMap getPrevSchedSettings();
    // Only a null (invalid) argument stores the default schedule; anything else changes nothing.
    bool setScheduleSettings(const QVariant& settings = QVariant());
    QVariantMap getBackupOptions();
    // False when the options could not be stored; *error (when given) is then the reason's
    // errno, 0 when none is known.
    bool setBackupOptions(const QVariantMap& options, int* error = nullptr);
    QVariantMap getBackupStatus();
    // The catalogue's versions, oldest first, as VersionDetailsInfo dictionaries; false when the
    // list could not be read.
    bool getVersionList(QVariantList* versions);
    QString getNextBackup();
    bool startBackup();
    bool stopBackup();
    bool pauseBackup();
    bool resumeBackup();
    bool restartBackup();
    bool isExistFullBackup(const QString& destinationURL);
    QVariantList getRestoreListExt(const QString& diskPath);
    bool stopRestore();
    // The library's words for a restore code; empty when it has none (an older library).
    QString restoreResultText(int code) const;
    // The items the last restore could not bring back, a sentence each saying which and why.
    QStringList restoreFailures() const;
    void setDiscardOldBackups(bool discard);

    // Conversions, public for the restore wizard's and the version browser's variants.
    static QString dateToString(const sDateofBackup& date, const sTimeofBackup& time);
    // The locale's short date and time, to the minute.
    static QString minuteText(const QDateTime& when);
    static QVariantMap verDetailsToDictionary(const sGetVerDetails& version);
    static QVariantMap schedToDictionary(const SchedSettings& sched);
    static QVariantMap optionsToDictionary(const sUserBackupOptions& options);
    static QVariantMap statusToDictionary(const LastBkupStatus& status);
    // Fills options from a dictionary; the exclusion list is put in storage (null when the key is
    // absent). False when a path does not fit the library's 1024 bytes.
    static bool dictionaryToOptions(const QVariantMap& dict, sUserBackupOptions& options,
                                    std::vector<QByteArray>& storage,
                                    std::vector<char*>& list);
    // Every hour from one hour after now until the end of 2037.
    static SchedSettings defaultSchedule(time_t now);

    // Looks name up in the loaded library; null when it is missing.
    void* symbol(const char* name) const;

private:
    explicit QNBkupController(void* handle);

    template <typename Fn, typename R, typename... Args>
    R call(const char* name, R failure, Args... args) const
    {
        auto fn = reinterpret_cast<Fn>(symbol(name));
        return fn ? fn(args...) : failure;
    }
    void freeSDKMemory(void* block) const;

    static std::function<void()> s_afterJudging;

    void* lib_handle = nullptr;
    int iSchedulerState = 0;
    int iSchedulerData = 0;
};
