/*
 * Finds the backup library in the program's own bundle, loads it through the binding once its
 * ownership is checked, then lists backup sets and runs restores with it. The library's C
 * functions are looked up by name on the binding and cast to their signatures. A restore reports
 * through a static callback that gets no object pointer, so the receiver and the binding in use
 * are kept in process-wide variables. For reports to arrive, the delegate has to be set before
 * startRestore, which itself records the binding before it calls the library.
 */
#include "ReclaimBkupController.h"

#include "DateText.h"
#include "Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex delegateMutex;
std::shared_ptr<const QNBkupDelegate> processDelegate;

// Gives out a shared copy, so a report under way keeps its delegate alive even if setDelegate
// swaps it on another thread meanwhile.
std::shared_ptr<const QNBkupDelegate> currentDelegate()
{
    std::lock_guard<std::mutex> lock(delegateMutex);
    return processDelegate;
}

bool ownedAndClosed(const QString& path)
{
    struct stat st {};
    // lstat judges a link itself, not its target. Linux gives links mode 0777, so a linked folder
    // on the way to the library fails the write check below.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    // Root's files pass besides our own, which covers a system-wide install as well as one in the
    // user's home.
    if (st.st_uid != 0 && st.st_uid != ::getuid())
        return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

QString ReclaimBkupController::libraryPathFor(const QString& executable)
{
    // The real path: a link to the program must not choose which library it loads.
    const QString real = QFileInfo(executable).canonicalFilePath();
    if (real.isEmpty())
        return {};
    QDir macos = QFileInfo(real).dir();
    // The order of these conditions matters, because cdUp moves macos.
    // "/opt/X.app/Contents/MacOS/tool" passes the first test, moves up to "/opt/X.app/Contents"
    // and passes the last, which gives "/opt/X.app/Contents/SDK/ZrLocalBackup.dylib".
    if (macos.dirName() != QLatin1String("MacOS") || !macos.cdUp() ||
        macos.dirName() != QLatin1String("Contents"))
        return {};
    return macos.absoluteFilePath(QStringLiteral("SDK/ZrLocalBackup.dylib"));
}

bool ReclaimBkupController::isTrustedBundleLibrary(const QString& libraryPath)
{
    const QFileInfo info(libraryPath);
    // isFile follows links, so a link to a regular file has to be turned away separately.
    if (!info.isFile() || info.isSymLink() || !ownedAndClosed(libraryPath))
        return false;
    // SDK, Contents, the bundle and the folder that holds it.
    QDir dir = info.dir();
    // The folders count as much as the file: whoever may write one of them can put another library
    // in its place. The walk ends early at the file system root.
    for (int i = 0; i < 4; ++i) {
        if (!ownedAndClosed(dir.absolutePath()))
            return false;
        if (!dir.cdUp())
            break;
    }
    return true;
}

std::unique_ptr<ReclaimBkupController> ReclaimBkupController::init(const QString& executable)
{
    const QString path = libraryPathFor(executable);
    if (path.isEmpty() || !isTrustedBundleLibrary(path)) {
        Log::write(QStringLiteral("Backup library %1 is missing or may be written by others; not loaded.")
                       .arg(path));
        return nullptr;
    }
    // The binding loads the file named by OMBREL_BACKUP_LIBRARY: point it at this absolute path,
    // whatever the environment said.
    qputenv("OMBREL_BACKUP_LIBRARY", QFile::encodeName(path));
    auto binding = QNBkupController::init();
    if (!binding)
        return nullptr;
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<ReclaimBkupController>(new ReclaimBkupController(std::move(binding)));
}

ReclaimBkupController::ReclaimBkupController(std::unique_ptr<QNBkupController> binding)
    : m_binding(std::move(binding))
{
}

namespace {

// Atomic because the restore thread reads it in the callback while other threads set or clear it.
std::atomic<const QNBkupController*> restoringBinding{nullptr};

} // namespace

ReclaimBkupController::~ReclaimBkupController()
{
    const QNBkupController* mine = m_binding.get();
    // Clears the pointer only if it is still ours. If A started a restore and B another after it,
    // destroying A leaves B's binding in place. The members go after this body, so our binding
    // still exists while the pointer is being cleared.
    restoringBinding.compare_exchange_strong(mine, nullptr);
}

void ReclaimBkupController::setRestoringBinding(const QNBkupController* binding)
{
    restoringBinding.store(binding);
}

QString ReclaimBkupController::dateToString(const sDateofBackup& date, const sTimeofBackup& time)
{
    return DateText::dateTime(date.iYear, date.iMonth, date.iDay, time.iHour, time.iMinute,
                              time.iSecond);
}

QVariantList ReclaimBkupController::getRestoreListExt(const QString& diskPath)
{
    // The compiler cannot check these casts: each signature must match the library's function
    // exactly.
    auto list = reinterpret_cast<int (*)(const char*, BackupSet**, int*)>(
        m_binding->symbol("QNBkup_GetRestoreListFromUSB"));
    auto freeList = reinterpret_cast<int (*)(sGetVerDetails*, int)>(
        m_binding->symbol("QNBkup_FreeVersionList"));
    auto freeMemory = reinterpret_cast<void (*)(void*)>(m_binding->symbol("QNBkup_FreeMemory"));
    // Both release functions are required before the list is fetched, since without them its
    // memory could not be given back.
    if (!list || !freeList || !freeMemory)
        return {};
    BackupSet* sets = nullptr;
    int count = 0;
    const int rc = list(diskPath.toUtf8().constData(), &sets, &count);
    QVariantList out;
    // The loop also runs when the call failed but left sets behind; rc only decides whether they
    // are shown, and their version lists are released either way.
    for (int i = 0; sets && i < count; ++i) {
        const BackupSet& set = sets[i];
        // The name is a fixed-size array that may be filled to its last byte without a NUL, so the
        // length is bounded by the array.
        const QString name =
            QString::fromUtf8(set.aFolderName, qstrnlen(set.aFolderName, sizeof set.aFolderName));
        if (rc == 0 && !name.isEmpty() && !name.startsWith(QLatin1Char(' ')) && set.pVersions &&
            set.iVersionCount > 0) {
            QVariantList versions;
            for (int v = 0; v < set.iVersionCount; ++v) {
                QVariantMap d = QNBkupController::verDetailsToDictionary(set.pVersions[v]);
                d.insert(QStringLiteral("Detail LBkup Date"),
                         dateToString(set.pVersions[v].stDate, set.pVersions[v].stTime));
                versions.append(d);
            }
            out.append(QVariantMap{{QStringLiteral("Mac ID"), name},
                                   {QStringLiteral("Ver details"), versions},
                                   {QStringLiteral("Volume Name"), diskPath}});
        }
        freeList(set.pVersions, set.iVersionCount);
    }
    // Comes last because the loop still reads each version list's pointer and count out of this
    // array.
    freeMemory(sets);
    return out;
}

int ReclaimBkupController::startRestore(const QString& target, const QVariantMap& version,
                                        const QString& bkupDestPath, const QString& label)
{
    auto restore = reinterpret_cast<int (*)(const char*, int, const char*, const char*, const char*,
                                            BkupRestoreCallback, int)>(
        m_binding->symbol("QNBkup_RestoreFromVersion"));
    // A missing function gives -1 and leaves the recorded binding untouched.
    if (!restore)
        return -1;
    // Recorded before the call, since the restore thread may report a failure before restore
    // returns.
    setRestoringBinding(m_binding.get());
    return restore(bkupDestPath.toUtf8().constData(), 0,
                   version.value(QStringLiteral("Detail Bkup Path")).toString().toUtf8().constData(),
                   label.toUtf8().constData(), target.toUtf8().constData(),
                   &ReclaimBkupController::UiReclaimCallBackFunc, 1);
}

bool ReclaimBkupController::stopRestore() { return m_binding->stopRestore(); }

void ReclaimBkupController::setDelegate(std::shared_ptr<const QNBkupDelegate> delegate)
{
    // Replaces the receiver for the reports that follow; null silences them.
    std::lock_guard<std::mutex> lock(delegateMutex);
    processDelegate = std::move(delegate);
}

std::shared_ptr<const QNBkupDelegate> ReclaimBkupController::delegate()
{
    return currentDelegate();
}

// Sorts a report by its code into progress, done or failure. With secondsLeft 3, a partial restore
// gives "Failed Items" 3 and "Restored Items" -1, a stopped one gives 0 and 3, and any other
// failure gives 0 and -1.
void ReclaimBkupController::UiReclaimCallBackFunc(int code, int percent, const char* file,
                                                  int64_t secondsLeft)
{
    // Fetched once, so the whole report goes to one delegate even if another is set meanwhile.
    const auto delegate = currentDelegate();
    if (!delegate)
        return;
    if (code == QNBKUP_RESTORE_PROGRESS) {
        // Progress at 0 percent or without a file name is dropped, so the first report the
        // delegate sees names a file.
        if (percent == 0 || !file || !*file || !delegate->restoreResponse)
            return;
        delegate->restoreResponse(QVariantMap{
            {QStringLiteral("Int Data"), percent},
            {QStringLiteral("String Data"), QString::fromUtf8(file)},
            {QStringLiteral("Long Long Data"), QVariant::fromValue<qint64>(secondsLeft)}});
    } else if (code == QNBKUP_RESTORE_DONE) {
        // The closing code, not the percentage, says the last file is written.
        if (delegate->restoreFinished)
            delegate->restoreFinished(QVariant());
    } else if (delegate->restoreFailed) {
        // A partial restore's fourth argument counts the items it could not restore, a
        // stopped one's those it restored.
        QVariantMap failure{
            {QStringLiteral("Code"), code},
            {QStringLiteral("Failed Items"),
             QVariant::fromValue<qint64>(code == QNBKUP_RESTORE_PARTIAL ? secondsLeft : 0)},
            {QStringLiteral("Restored Items"),
             QVariant::fromValue<qint64>(code == QNBKUP_RESTORE_STOPPED ? secondsLeft : -1)}};
        // Why, in the library's words, and which items, while the library still holds them.
        if (const QNBkupController* binding = restoringBinding.load()) {
            failure.insert(QStringLiteral("Reason"), binding->restoreResultText(code));
            if (code == QNBKUP_RESTORE_PARTIAL)
                failure.insert(QStringLiteral("Failed List"), binding->restoreFailures());
        }
        // With no binding recorded, the map goes out without "Reason" and "Failed List", so
        // receivers must not count on those keys.
        delegate->restoreFailed(failure);
    }
}
