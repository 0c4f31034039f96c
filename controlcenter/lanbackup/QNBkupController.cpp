/*
 * Loads the backup library at run time and translates between its C interface and Qt types. init()
 * judges the file, loads it and starts the library; the operations then look up exports by name,
 * copy what they get into strings and dictionaries, and hand the library's blocks back to it.
 * Events take the other way: the library calls UiAppCallbackFunc, which picks a member of the
 * delegate and posts the call to the main thread. The delegate belongs to the process, not to an
 * instance, and a mutex guards it. The destructor shuts the library down before closing its
 * handle.
 */
#include "QNBkupController.h"

#include "Clock.h"
#include "Log.h"
#include "MainThread.h"
#include "TrustedPath.h"

#include <QByteArray>
#include <QDateTime>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef OMBREL_BACKUP_LIBRARY_DEFAULT
// A build may define another path; at run time the environment variable read in libraryPath() goes
// before either.
#define OMBREL_BACKUP_LIBRARY_DEFAULT "/usr/local/lib/libZrLocalBackup.so"
#endif

namespace {

// The library's texts are at most 1024 bytes plus the ending zero.
constexpr int kPathBlock = 1025;

std::mutex delegateMutex;
std::shared_ptr<const QNBkupDelegate> processDelegate;

// Returns a copy of the shared pointer, which keeps the delegate alive after the lock is released.
// Its members therefore run without the lock held and may call setDelegate() themselves.
std::shared_ptr<const QNBkupDelegate> currentDelegate()
{
    std::lock_guard<std::mutex> lock(delegateMutex);
    return processDelegate;
}

// The text is the same for each failure; the receiver tells them apart by "Code", for example 125.
QVariantMap failureDictionary(int code)
{
    return {{QStringLiteral("Error"), QStringLiteral("Error")}, {QStringLiteral("Code"), code}};
}

} // namespace

QString QNBkupController::libraryPath()
{
    // A variable that is set but empty counts as not set.
    if (const char* env = std::getenv("OMBREL_BACKUP_LIBRARY"); env && *env)
        return QString::fromLocal8Bit(env);
    return QStringLiteral(OMBREL_BACKUP_LIBRARY_DEFAULT);
}

// Returns the path with its links resolved, or an empty string when the file is missing, is not a
// regular file or TrustedPath names a problem. Callers must load the returned path, not the one
// they passed in.
QString QNBkupController::trustedLibraryPath(const QString& path)
{
    // Judge the file a link leads to, its folder and every folder above: whoever may write or
    // rename any of them could put code into every front-end.
    const QString real = QFileInfo(path).canonicalFilePath();
    struct stat st {};
    if (real.isEmpty() || ::stat(QFile::encodeName(real).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    QByteArray at;
    return TrustedPath::problem(QFile::encodeName(real), st, ::getuid(), &at).isEmpty() ? real : QString();
}

bool QNBkupController::isTrustedLibrary(const QString& path)
{
    return !trustedLibraryPath(path).isEmpty();
}

// Runs between the judging and the loading in init(), so that a test can change the file or a link
// at that moment.
std::function<void()> QNBkupController::s_afterJudging;

void QNBkupController::testSetAfterJudging(std::function<void()> hook)
{
    s_afterJudging = std::move(hook);
}

std::unique_ptr<QNBkupController> QNBkupController::init()
{
    const QString path = libraryPath();
    // The file that was judged is the one loaded: a link changed meanwhile leads nowhere else.
    const QString judged = trustedLibraryPath(path);
    if (judged.isEmpty()) {
        Log::write(QStringLiteral("Backup library %1 is missing or may be written by others; not loaded.")
                       .arg(path));
        return nullptr;
    }
    if (s_afterJudging)
        s_afterJudging();
    // Kept mapped after dlclose: the library's own static state (caches made on first use) must
    // stay valid for a later instance and for leak checks at exit.
    void* handle =
        ::dlopen(QFile::encodeName(judged).constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        Log::write(QStringLiteral("Backup library %1 not loaded: %2")
                       .arg(judged, QString::fromLocal8Bit(::dlerror())));
        return nullptr;
    }
    // The object has to exist before the library is started, because the call passes pointers to
    // two of its members.
    std::unique_ptr<QNBkupController> self(new QNBkupController(handle));
    self->call<void* (*)(BkupEventCallback, int*, int*)>(
        "QNBkup_SDKInit", static_cast<void*>(nullptr), &QNBkupController::UiAppCallbackFunc,
        &self->iSchedulerState, &self->iSchedulerData);
    return self;
}

QNBkupController::QNBkupController(void* handle) : lib_handle(handle) {}

QNBkupController::~QNBkupController()
{
    if (!lib_handle)
        return;
    // The library's own shutdown comes first, while the handle is still open for looking the
    // function up.
    call<int (*)()>("QNBkup_SDKUnInit", -1);
    ::dlclose(lib_handle);
}

void* QNBkupController::symbol(const char* name) const
{
    // Null stands for both a missing handle and a missing export, so callers that use the pointer
    // directly must test it.
    return lib_handle ? ::dlsym(lib_handle, name) : nullptr;
}

void QNBkupController::freeSDKMemory(void* block) const
{
    if (!block)
        return;
    // The library's blocks go back through its own export and not through free(), as its allocator
    // need not be this program's. Without that export the block is left alone.
    if (auto freeMemory = reinterpret_cast<void (*)(void*)>(symbol("QNBkup_FreeMemory")))
        freeMemory(block);
}

// ---- events ----

void QNBkupController::setDelegate(std::shared_ptr<const QNBkupDelegate> delegate)
{
    std::lock_guard<std::mutex> lock(delegateMutex);
    processDelegate = std::move(delegate);
}

// Runs on whatever thread the library calls from, so it touches no listener here: it only chooses
// the member and its argument and leaves the call to the main thread. Start, progress and
// copy-done events pass the library's value on, while a finish passes the event code and a failure
// passes a dictionary with the code.
void QNBkupController::UiAppCallbackFunc(int code, int value)
{
    using Member = std::function<void(const QVariant&)> QNBkupDelegate::*;
    Member member = nullptr;
    QVariant object;
    switch (code) {
    // The member stays null here, since backupDiscardOldBackup takes no argument and does not fit
    // the member type; the posted call treats this code apart.
    case QNBKUP_EVENT_DEST_FULL:
        break;
    case QNBKUP_EVENT_BACKUP_STARTED:
        member = &QNBkupDelegate::backupBegan;
        object = value;
        break;
    case QNBKUP_EVENT_PROGRESS:
        member = &QNBkupDelegate::backupResponse;
        object = value;
        break;
    case QNBKUP_EVENT_COPY_DONE:
        member = &QNBkupDelegate::backupWillFinish;
        object = value;
        break;
    case 1:
    case QNBKUP_EVENT_BACKUP_ENDED:
    case QNBKUP_EVENT_MERGE_ENDED:
        member = &QNBkupDelegate::backupDidFinish;
        // Three codes end in the same member, so the receiver gets the code to tell them apart.
        object = code;
        break;
    case QNBKUP_EVENT_RECEIVE_FAILED:
    case 3:
    case QNBKUP_EVENT_DAEMON_CLOSED:
    case QNBKUP_EVENT_BACKUP_ABORTED:
    case QNBKUP_EVENT_RESTORE_HELD: // the run was refused: Backup Now must not wait for it
    case QNBKUP_EVENT_BACKUP_REFUSED:
    case 125:
        member = &QNBkupDelegate::backupFailed;
        object = failureDictionary(code);
        break;
    default:
        return;
    }
    // Saves posting when nobody listens.
    if (!currentDelegate())
        return;
    // The delegate is read again on the main thread: one cleared meanwhile gets nothing.
    MainThread::post([code, member, object] {
        const auto delegate = currentDelegate();
        if (!delegate)
            return;
        // This test has to precede the use of member, which is null for this code; calling through
        // a null member pointer is undefined.
        if (code == QNBKUP_EVENT_DEST_FULL) {
            if (delegate->backupDiscardOldBackup)
                delegate->backupDiscardOldBackup();
        } else if ((*delegate).*member) {
            ((*delegate).*member)(object);
        }
    });
}

// ---- conversions ----

QString QNBkupController::minuteText(const QDateTime& when)
{
    // The tab's times are to the minute: seconds would always read ":00".
    if (!when.isValid())
        return {};
    // Some locales put seconds into their short format. The pattern removes them with the
    // separator before them: "HH:mm:ss" becomes "HH:mm", and "HH.mm.ss" becomes "HH.mm".
    const QLocale locale;
    QString format = locale.dateTimeFormat(QLocale::ShortFormat);
    format.remove(QRegularExpression(QStringLiteral("[:.]ss")));
    return locale.toString(when, format);
}

QString QNBkupController::dateToString(const sDateofBackup& date, const sTimeofBackup& time)
{
    // Month 0 or day 0 makes the date invalid, so a zeroed structure gives an empty text and not a
    // made-up date. The structure's seconds are not used.
    return minuteText(QDateTime(QDate(date.iYear, date.iMonth, date.iDay), QTime(time.iHour, time.iMinute)));
}

QVariantMap QNBkupController::verDetailsToDictionary(const sGetVerDetails& version)
{
    QVariantList disks;
    // The disks form a linked list that ends in null; the dictionary keeps their order. The names
    // are read with a length limit because a name filling its whole array has no ending zero. The
    // texts are copies, so the caller may free the structure afterwards.
    for (const stDiskInfo* disk = version.pDiskInfo; disk; disk = disk->pNext) {
        disks.append(QVariantMap{
            {QStringLiteral("Detail Disk Letter"), QString(QChar::fromLatin1(disk->cMark))},
            {QStringLiteral("Detail Disk Label"),
             QString::fromUtf8(disk->aVolumeName,
                               qstrnlen(disk->aVolumeName, sizeof disk->aVolumeName))},
            {QStringLiteral("Detail Disk Size"), QVariant::fromValue<qint64>(disk->llBytes)}});
    }
    return {
        {QStringLiteral("Detail VerName"),
         QString::fromUtf8(version.aVersionName,
                           qstrnlen(version.aVersionName, sizeof version.aVersionName))},
        {QStringLiteral("Detail LBkup Date"), dateToString(version.stDate, version.stTime)},
        {QStringLiteral("Detail Bkup Path"),
         version.pcURL ? QString::fromUtf8(version.pcURL) : QString()},
        {QStringLiteral("Detail Bkup Status"), int(version.iCompleted)},
        {QStringLiteral("Detail PCName"),
         QString::fromUtf8(version.aComputerName,
                           qstrnlen(version.aComputerName, sizeof version.aComputerName))},
        {QStringLiteral("Detail Disks Info"), disks}};
}

QVariantMap QNBkupController::schedToDictionary(const SchedSettings& sched)
{
    QVariantMap out{{QStringLiteral("Start time"), dateToString(sched.stStartDate, sched.stStartTime)},
                    {QStringLiteral("Type"), int(sched.iType)}};
    const sDateofBackup& end = sched.stEndDate;
    // The end date is left out when day and month are both -1. Otherwise the weekday follows in
    // brackets: 31 December 2037, a Thursday, becomes "2037/12/31(4)".
    if (end.iDay != -1 || end.iMonth != -1)
        out.insert(QStringLiteral("End date"),
                   QString::asprintf("%d/%d/%d(%d)", end.iYear, end.iMonth, end.iDay, end.iWeekDay));
    return out;
}

namespace {

// Ties a dictionary key to a field of the options. Both conversions walk the same table, so a
// switch added there is read and written alike.
struct SwitchKey
{
    const char* key;
    int32_t sUserBackupOptions::*field;
};

// The keys stand as the stored settings and every front-end spell them.
constexpr SwitchKey kSwitches[] = {
    {"App files", &sUserBackupOptions::iExcludeApplications},
    {"Sys files", &sUserBackupOptions::iExcludeSystemFiles},
    {"Log files", &sUserBackupOptions::iExcludeLogs},
    {"Cache files", &sUserBackupOptions::iExcludeCaches},
    {"Swap files", &sUserBackupOptions::iExcludeSwapFiles},
    {"Recycle bin", &sUserBackupOptions::iExcludeRecycleBin},
    {"Discoard old backup", &sUserBackupOptions::iDiscardOldVersions},
    {"Spec folder", &sUserBackupOptions::iUseExclusionList},
};
const QString kPathsKey = QStringLiteral("Spec folder paths");

} // namespace

QVariantMap QNBkupController::optionsToDictionary(const sUserBackupOptions& options)
{
    QVariantMap out;
    for (const SwitchKey& s : kSwitches)
        out.insert(QString::fromLatin1(s.key), int(options.*s.field));
    QStringList paths;
    // The list ends in a null pointer, and the list itself may be null; either way the paths key
    // is inserted, if need be with an empty list.
    for (char** p = options.ppExclusionList; p && *p; ++p)
        paths.append(QString::fromUtf8(*p));
    out.insert(kPathsKey, paths);
    return out;
}

// Fills options from dict. The exclusion list in options points into storage and list, so the
// caller must keep both alive and unchanged for as long as it uses options. After false the
// options are only partly filled and must not be used.
bool QNBkupController::dictionaryToOptions(const QVariantMap& dict, sUserBackupOptions& options,
                                           std::vector<QByteArray>& storage,
                                           std::vector<char*>& list)
{
    // Switches missing from the dictionary stay 0, and without the paths key the exclusion list
    // stays null.
    std::memset(&options, 0, sizeof options);
    storage.clear();
    list.clear();
    for (const SwitchKey& s : kSwitches) {
        const auto it = dict.constFind(QString::fromLatin1(s.key));
        if (it != dict.constEnd())
            options.*s.field = it->toInt();
    }
    const auto it = dict.constFind(kPathsKey);
    if (it == dict.constEnd())
        return true;
    // A cut path would exclude some other folder: refuse it instead.
    for (const QString& path : it->toStringList()) {
        // The limit counts UTF-8 bytes, not characters: 1024 bytes still leave room for the ending
        // zero, 1025 are refused. A path of 400 characters at 3 bytes each takes 1200 and is
        // refused too.
        QByteArray block = path.toUtf8();
        if (block.size() >= kPathBlock)
            return false;
        block.resize(kPathBlock, '\0');
        storage.push_back(std::move(block));
    }
    for (QByteArray& block : storage)
        list.push_back(block.data());
    list.push_back(nullptr);
    // Taken after the last push_back, which may move the list's memory.
    options.ppExclusionList = list.data();
    return true;
}

QVariantMap QNBkupController::statusToDictionary(const LastBkupStatus& status)
{
    // The result of the last run stands even when no run ever made a backup: its date is that
    // of the last good backup, and absent without one.
    QVariantMap out{{QStringLiteral("Last Backup Error"), int(status.iStatus)}};
    // 1900 itself counts as no date, which covers a zero year as well as a zero tm_year with 1900
    // added. With status 5 and no date, the result holds just "Last Backup Error" = 5.
    if (status.stLastBkupDate.iYear <= 1900) {
        // A catalogue never written has status 0 and no date: nothing has happened yet.
        return status.iStatus == 0 ? QVariantMap() : out;
    }
    out.insert(QStringLiteral("Last Backup"), dateToString(status.stLastBkupDate, status.stLastBkupTime));
    out.insert(QStringLiteral("Last Sched Backup"),
               dateToString(status.stLastSchedDate, status.stLastSchedTime));
    out.insert(QStringLiteral("Last Backup path"),
               status.pcLastVersionURL ? QString::fromUtf8(status.pcLastVersionURL) : QString(QLatin1String("")));
    return out;
}

// Builds a schedule that starts one hour after now, in local time. Fields not set below stay 0.
SchedSettings QNBkupController::defaultSchedule(time_t now)
{
    SchedSettings s;
    std::memset(&s, 0, sizeof s);
    // Added before the conversion to local time, so day, month and weekday roll over together:
    // 23:30 on a Saturday gives 00:30 on Sunday, weekday 0.
    const time_t start = now + 3600;
    struct tm tm {};
    ::localtime_r(&start, &tm);
    // struct tm counts months from 0 and years from 1900, the schedule's date from 1 and from year
    // 0.
    s.stStartDate = {tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_wday};
    s.stStartTime = {tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
    s.iType = 0;
    // 31 December 2037 is a Thursday.
    s.stEndDate = {31, 12, 2037, 4};
    s.iIntervalFlag = 1;
    s.iIntervalHours = 1;
    return s;
}

// ---- operations ----

int QNBkupController::getSchResponse(int* percent)
{
    int state = -1;
    int pct = 0;
    // A failed query still tells one thing, that the port is taken; any other failure is -1. On
    // this path percent is not written, so the caller should set it beforehand.
    if (call<int (*)(int, int*, int*)>("QNBkup_GetSchedularResponse", -1, 103, &state, &pct) != 0)
        return state == QNBKUP_STATE_PORT_TAKEN ? state : -1;
    // States other than these three become -1, so callers need not expect unknown values.
    if (state != QNBKUP_STATE_BACKING_UP && state != QNBKUP_STATE_IDLE &&
        state != QNBKUP_STATE_MERGING)
        state = -1;
    // Outside a running backup the percentage is reported as 0, whatever the library filled in.
    if (percent)
        *percent = state == QNBKUP_STATE_BACKING_UP ? pct : 0;
    return state;
}

bool QNBkupController::isBackupEnabled()
{
    int enabled = 0;
    // A query that fails reads as disabled.
    return call<int (*)(int*)>("QNBkup_GetBackupEnabled", -1, &enabled) == 0 && enabled != 0;
}

void QNBkupController::setBackupEnabled(bool enabled)
{
    call<int (*)(int)>("QNBkup_SetBackupEnabled", -1, enabled ? 1 : 0);
}

QString QNBkupController::getDestinationPath()
{
    char* url = nullptr;
    const int rc = call<int (*)(char**)>("QNBkup_GetDestinationPath", -1, &url);
    QString out;
    if (rc == 0 && url)
        out = QString::fromUtf8(url);
    // Freed whatever the result code was, and only after the text has been copied.
    freeSDKMemory(url);
    return out;
}

void QNBkupController::setDestinationPath(const QString& url, const QString& address)
{
    // The appliance's address goes with its share: the name in the URL may not resolve here.
    if (!address.isEmpty() &&
        call<int (*)(const char*, const char*)>("QNBkup_SetDestinationPathAt", -1, url.toUtf8().constData(),
                                                address.toLatin1().constData()) == 0)
        return;
    // Reached without an address, or when the call that takes one did not succeed; the URL alone
    // is stored then.
    call<int (*)(const char*)>("QNBkup_SetDestinationPath", -1, url.toUtf8().constData());
}

bool QNBkupController::writeFirstBackupMarker(const QString& token)
{
    return call<int (*)(const char*)>("QNBkup_WriteFirstBackupMarker", -1, token.toLatin1().constData()) == 0;
}

int QNBkupController::replaceDestinationPath(const QString& url, const QString& address)
{
    // Unlike setDestinationPath(), there is no second attempt without the address: the caller gets
    // the code of the one call made.
    if (!address.isEmpty())
        return call<int (*)(const char*, const char*)>("QNBkup_ReplaceDestinationPathAt", -1,
                                                       url.toUtf8().constData(), address.toLatin1().constData());
    return call<int (*)(const char*)>("QNBkup_ReplaceDestinationPath", -1, url.toUtf8().constData());
}

QVariantMap QNBkupController::getPrevSchedSettings()
{
    SchedSettings* sched = nullptr;
    const int rc = call<int (*)(SchedSettings**)>("QNBkup_GetPrevSchedSettings", -1, &sched);
    QVariantMap out;
    if (rc == 0 && sched)
        out = schedToDictionary(*sched);
    freeSDKMemory(sched);
    return out;
}

bool QNBkupController::setScheduleSettings(const QVariant& settings)
{
    // An invalid variant asks for the default schedule. A valid one is refused and leaves the
    // stored schedule as it is.
    if (settings.isValid())
        return false;
    SchedSettings sched = defaultSchedule(Clock::current().wallSeconds());
    return call<int (*)(SchedSettings*)>("QNBkup_SetSchedSettings", -1, &sched) == 0;
}

QVariantMap QNBkupController::getBackupOptions()
{
    sUserBackupOptions* options = nullptr;
    const int rc =
        call<int (*)(sUserBackupOptions**)>("QNBkup_GetPrevBkupOptions", -1, &options);
    QVariantMap out;
    if (rc == 0 && options)
        out = optionsToDictionary(*options);
    freeSDKMemory(options);
    return out;
}

bool QNBkupController::setBackupOptions(const QVariantMap& dict, int* error)
{
    if (error)
        *error = 0;
    sUserBackupOptions options;
    // Both must outlive the library call below, as options points into them.
    std::vector<QByteArray> storage;
    std::vector<char*> list;
    if (!dictionaryToOptions(dict, options, storage, list)) {
        Log::write(QStringLiteral("Backup options refused: an excluded folder's path is too long."));
        return false;
    }
    // Cleared so that an older error is not reported as this call's. A false result with *error
    // still 0 can also mean that a path was too long and the library was not asked.
    errno = 0;
    if (call<int (*)(sUserBackupOptions*)>("QNBkup_SetBkupOptions", -1, &options) == 0)
        return true;
    if (error)
        *error = errno;
    return false;
}

QVariantMap QNBkupController::getBackupStatus()
{
    LastBkupStatus* status = nullptr;
    const int rc = call<int (*)(LastBkupStatus**)>("QNBkup_GetBkupStatus", -1, &status);
    QVariantMap out;
    if (rc == 0 && status)
        out = statusToDictionary(*status);
    freeSDKMemory(status);
    // Why the last run could not use its destination, when the daemon said (a refused place, a
    // credential root would not send).
    if (out.value(QStringLiteral("Last Backup Error"), 1).toInt() != 1) {
        char reason[2048] = "";
        if (symbol("QNBkup_GetLastRunReason")
            && call<int (*)(char*, int)>("QNBkup_GetLastRunReason", -1, reason, int(sizeof reason)) == 0
            && reason[0])
            out.insert(QStringLiteral("Last Backup Reason"), QString::fromUtf8(reason));
    }
    return out;
}

bool QNBkupController::getVersionList(QVariantList* versions)
{
    auto list = reinterpret_cast<int (*)(int, sGetVerDetails**, int*)>(symbol("QNBkup_GetRestoreVerList"));
    auto freeList = reinterpret_cast<int (*)(sGetVerDetails*, int)>(symbol("QNBkup_FreeVersionList"));
    // Both exports are needed before anything is fetched, since a list could not be given back
    // without the second.
    if (!list || !freeList || !versions)
        return false;
    sGetVerDetails* block = nullptr;
    int count = 0;
    const int rc = list(0, &block, &count);
    // After a failed read the caller gets false and an empty list, which differs from true with an
    // empty list: a catalogue that was read and has no versions.
    versions->clear();
    for (int i = 0; rc == 0 && block && i < count; ++i)
        versions->append(verDetailsToDictionary(block[i]));
    freeList(block, count);
    return rc == 0;
}

QString QNBkupController::getNextBackup()
{
    auto next = reinterpret_cast<int64_t (*)(SchedSettings*)>(symbol("QNBkup_GetNextBkupTime"));
    if (!next)
        return {};
    SchedSettings* sched = nullptr;
    if (call<int (*)(SchedSettings**)>("QNBkup_GetPrevSchedSettings", -1, &sched) != 0 || !sched) {
        freeSDKMemory(sched);
        return {};
    }
    // The schedule must stay allocated until this call returns. A negative time means that no
    // backup is due and gives an empty text.
    const int64_t when = next(sched);
    freeSDKMemory(sched);
    if (when < 0)
        return {};
    return minuteText(QDateTime::fromSecsSinceEpoch(when));
}

// True means that the library returned 0 for the request. How a run proceeds and ends is reported
// through UiAppCallbackFunc.
bool QNBkupController::startBackup() { return call<int (*)()>("QNBkup_BkupStart", -1) == 0; }
bool QNBkupController::stopBackup() { return call<int (*)()>("QNBkup_BkupStop", -1) == 0; }
bool QNBkupController::pauseBackup() { return call<int (*)()>("QNBkup_BkupPause", -1) == 0; }
bool QNBkupController::resumeBackup() { return call<int (*)()>("QNBkup_BkupResume", -1) == 0; }
bool QNBkupController::restartBackup() { return call<int (*)()>("QNBkup_BkupRestart", -1) == 0; }

bool QNBkupController::isExistFullBackup(const QString& destinationURL)
{
    // Only 1 counts as yes; other results, errors included, read as no full backup there.
    return call<int (*)(const char*)>("QNBkup_IsIncremental", 0,
                                      destinationURL.toUtf8().constData()) == 1;
}

QVariantList QNBkupController::getRestoreListExt(const QString& diskPath)
{
    auto freeList = reinterpret_cast<int (*)(sGetVerDetails*, int)>(
        symbol("QNBkup_FreeVersionList"));
    if (!freeList)
        return {};
    BackupSet* sets = nullptr;
    int count = 0;
    const int rc = call<int (*)(const char*, BackupSet**, int*)>(
        "QNBkup_GetRestoreListFromUSB", -1, diskPath.toUtf8().constData(), &sets, &count);
    QVariantList out;
    // Walks the sets even when the call failed, because their version lists still have to be
    // freed; only the results are skipped then. A set without versions is listed with an empty
    // list.
    for (int i = 0; sets && i < count; ++i) {
        const BackupSet& set = sets[i];
        QVariantList versions;
        if (rc == 0)
            for (int v = 0; set.pVersions && v < set.iVersionCount; ++v)
                versions.append(verDetailsToDictionary(set.pVersions[v]));
        if (rc == 0)
            out.append(QVariantMap{
                {QStringLiteral("Mac ID"),
                 QString::fromUtf8(set.aFolderName, qstrnlen(set.aFolderName, sizeof set.aFolderName))},
                {QStringLiteral("Ver details"), versions}});
        freeList(set.pVersions, set.iVersionCount);
    }
    // The array goes last, since the loop reads each set's version pointer from it.
    freeSDKMemory(sets);
    return out;
}

bool QNBkupController::stopRestore() { return call<int (*)()>("QNBkup_RestoreStop", -1) == 0; }

QString QNBkupController::restoreResultText(int code) const
{
    const char* words = call<const char* (*)(int), const char*>("QNBkup_GetRestoreResultText", nullptr, code);
    // The words are copied and, unlike the blocks above, not handed back for freeing.
    return words ? QString::fromUtf8(words) : QString();
}

QStringList QNBkupController::restoreFailures() const
{
    char* list = nullptr;
    if (call<int (*)(char**)>("QNBkup_GetRestoreFailures", -1, &list) != 0 || !list)
        return {};
    // One failure per line. Empty parts are dropped, so "a\nb\n" gives two entries and no blank
    // third.
    const QStringList lines = QString::fromUtf8(list).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    freeSDKMemory(list);
    return lines;
}

void QNBkupController::setDiscardOldBackups(bool discard)
{
    call<int (*)(int)>("QNBkup_SendMsg", -1, discard ? 114 : 115);
}
