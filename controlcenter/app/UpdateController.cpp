/*
 * Asks a server for a newer release, downloads it, verifies its signature, then either saves a
 * copy or unpacks it and starts its setup wizard. Checking and downloading look blocking to the
 * caller: they start an asynchronous job and sit in a nested event loop until stopSession ends it.
 * The transfer and unpacking handlers leave their outcome in m_ErrorCode before they quit that
 * loop. The check has to come first, since it supplies the URL, size and version the download is
 * held to. Both share one set of transfer handlers, told apart by m_CheckMode, and receive into a
 * temporary folder.
 */
#include "UpdateController.h"

#include "Bundle.h"
#include "HttpDownload.h"
#include "Log.h"
#include "MainThread.h"
#include "Strings.h"
#include "UpdateArchive.h"
#include "UpdateFunctions.h"
#include "UpdateSignature.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include <cstdlib>
#include <functional>

namespace {

QString text(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

// The setup wizard inside an unpacked update.
const QString kWizardFolder = QStringLiteral("PelliumControlCenter/Firstrun.app");

} // namespace

UpdateController::UpdateController(UpdateUI* ui, QObject* parent) : QObject(parent), m_ui(ui) {}

UpdateController::~UpdateController()
{
    // Joins the worker and drops its pending reports, so processFinished cannot reach a controller
    // that is being destroyed.
    m_extractTask.reset();
    if (m_Download)
        m_Download->cancel();
    if (m_SignatureDownload)
        m_SignatureDownload->cancel();
}

// ---------------------------------------------------------------------------------------------
// The text of the check reply

std::optional<QString> UpdateController::getUpdateSection(const QString& header, const QString& updateData)
{
    // The value is the line after the header: "[Version]\r\n2.1\r\n" gives "2.1". When a header
    // occurs twice the last one wins, and a header on the very last line gives none.
    const QStringList lines = updateData.split(QStringLiteral("\r\n"));
    std::optional<QString> value;
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines[i] == header)
            value = i + 1 < lines.size() ? std::optional<QString>(lines[i + 1]) : std::nullopt;
    return value;
}

std::optional<QString> UpdateController::appendURL(const QString& base, const QString& urlToAppend)
{
    if (urlToAppend.isEmpty())
        return base;
    if (urlToAppend.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive)
        || urlToAppend.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive))
        return urlToAppend;
    // Drops the last part of the base: "host/a/check.txt" with "u.zip" gives "host/a/u.zip".
    // "/u.zip" gives the same, since a leading slash is taken relative to that folder and not to
    // the server's root.
    const qsizetype slash = base.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return std::nullopt;
    const QString folder = base.left(slash);
    return urlToAppend.startsWith(QLatin1Char('/')) ? folder + urlToAppend : folder + QLatin1Char('/') + urlToAppend;
}

// ---------------------------------------------------------------------------------------------
// The modal session

namespace {

// Runs loop until it is quit; a quit of the program (which unwinds the stack) calls cancel, as the
// user's Cancel would, until the loop ends.
void execUnlessQuitting(QEventLoop& loop, const std::function<void()>& cancel)
{
    // The timer lives on this frame, so cancel, captured by reference, cannot be called after the
    // loop has returned.
    QTimer quitWatch;
    QObject::connect(&quitWatch, &QTimer::timeout, &loop, [&cancel] {
        if (MainThread::unwinding() || MainThread::quitting())
            cancel();
    });
    quitWatch.start(50);
    loop.exec();
}

} // namespace

void UpdateController::runSession()
{
    // A quit sent to an event loop that is not running yet is lost. The flag remembers it, so a
    // job that ended before this call does not leave the loop waiting for ever. Callers clear the
    // flag before they start the job.
    if (!m_sessionDone)
        execUnlessQuitting(m_session, [this] { usercancel(); });
}

void UpdateController::stopSession()
{
    m_sessionDone = true;
    m_session.quit();
}

// ---------------------------------------------------------------------------------------------
// Check

bool UpdateController::checkUpdate()
{
    m_CheckMsg = text("CONFIG_CHECK00");
    m_ui->loadUpdateWindow(m_CheckMsg);
    m_ui->doUpdateProgress(0, 0);
    m_sessionDone = false;
    // False means that the transfer did not start: no handler will end a session, so none is run,
    // and requestURL has already set the error code.
    if (doCheckUpdate(text("CONFIG_URL"), HostAppVersion()))
        runSession();
    m_ui->hideUpdateWindow();
    Log::write(QStringLiteral("error %1").arg(m_ErrorCode));
    if (m_ErrorCode == kOK)
        return true;
    // Having no newer version and cancelling are ordinary outcomes and bring no error message.
    if (m_ErrorCode != kNotNewer && m_ErrorCode != kCancelled)
        m_ui->messageBox(text("MESSAGE_MESSAGE30"));
    return false;
}

bool UpdateController::doCheckUpdate(const QString& checkURL, const QString& currentVersion)
{
    m_CheckMode = true;
    m_ExpectedSize = 0;
    m_FileSize = 0;
    m_UpdateVersion.clear();
    m_CheckURL = checkURL;
    m_AppVersion = currentVersion;
    // Stays in place until a handler records how the transfer ended.
    m_ErrorCode = kUnderWay;
    return requestURL(checkURL);
}

void UpdateController::finishCheck()
{
    m_ui->hideUpdateWindow();
    QFile file(m_SaveLocation);
    QByteArray bytes;
    // A file that cannot be opened leaves the reply empty, which then ends as kNotNewer for want
    // of a version.
    if (file.open(QIODevice::ReadOnly))
        bytes = file.read(kMaxCheckReplyBytes);
    file.close();
    deleteTemporaryFolder();
    const QString reply = QString::fromLatin1(bytes);

    // The code is set ahead of each group of steps to what a failure there means, so an early
    // return needs no further assignment. kOK is reached only when version, file name and size
    // have all been read.
    m_ErrorCode = kNotNewer;
    const std::optional<QString> version = getUpdateSection(QStringLiteral("[Version]"), reply);
    if (!version)
        return;
    m_UpdateVersion = *version;
    // Only -1, the installed version being the older one, lets the check go on; equal versions end
    // as kNotNewer.
    if (compareVersions(m_AppVersion, m_UpdateVersion) != -1)
        return;
    m_ErrorCode = kNoFileOrSize;
    const std::optional<QString> fileName = getUpdateSection(QStringLiteral("[Filename]"), reply);
    if (!fileName)
        return;
    const std::optional<QString> url = appendURL(m_CheckURL, *fileName);
    if (!url)
        return;
    m_UpdateURL = *url;
    const std::optional<QString> size = getUpdateSection(QStringLiteral("[Size]"), reply);
    if (!size)
        return;
    bool ok = false;
    const double value = size->trimmed().toDouble(&ok);
    if (!ok || value < 0)
        return;
    // Kept for onResponse, which refuses a download whose announced length differs from it.
    m_FileSize = value;
    m_ErrorCode = kOK;
}

// ---------------------------------------------------------------------------------------------
// Download

bool UpdateController::downloadUpdate()
{
    if (m_UpdateURL.isEmpty())
        return false;
    // The file is saved as it comes, so it keeps its whole name: a ".tar.gz" is no ".tar".
    const QString name = updateFileName(m_UpdateURL);
    // The place for the copy is asked for before anything is transferred, so declining costs no
    // download.
    const std::optional<QString> copy = m_ui->getSavePath(name);
    if (!copy)
        return false;
    m_CopyLocation = *copy;
    m_DownloadMsg = text("CONFIG_CHECK01");
    m_ui->loadUpdateWindow(m_DownloadMsg.arg(QStringLiteral("0")));
    m_ui->doUpdateProgress(0, 0);
    m_sessionDone = false;
    if (doDownloadUpdate())
        runSession();
    if (m_ErrorCode == kOK)
        return true;
    if (m_ErrorCode == kCancelled)
        return false;
    // kDownloaded is the one code that leads on to the signature check. After the other failures
    // fail has removed the temporary folder, or the transfer never started and there is none from
    // it.
    if (m_ErrorCode != kDownloaded) {
        m_ui->hideUpdateWindow();
        m_ui->messageBox(text("MESSAGE_MESSAGE30"));
        return false;
    }
    // Nothing downloaded is used before its signature is checked; the window and its Cancel
    // stay while the signature comes.
    const std::optional<UpdateSignature::Result> checked = verifySignature();
    m_ui->hideUpdateWindow();
    // A cancel while the signature was coming has already removed the downloaded file through
    // fail, so there is nothing left to clean up.
    if (m_ErrorCode == kCancelled)
        return false;
    // An empty optional compares unequal to Genuine, so a signature that was not received is
    // turned down here as well.
    if (checked != UpdateSignature::Result::Genuine) {
        m_ErrorCode = kSignatureFailed;
        Log::write(QStringLiteral("Update signature check failed"));
        deleteTemporaryFolder();
        // Only a signature that holds its form and fails says the update is forged; the others
        // are faults of the download (try again) or of this installation (its key).
        const char* message = "MESSAGE_MESSAGE30";
        // No result becomes Unavailable, which falls to the default branch and keeps the general
        // message.
        switch (checked.value_or(UpdateSignature::Result::Unavailable)) {
        case UpdateSignature::Result::NotGenuine:
            message = "MESSAGE_UPDATE_NOT_GENUINE";
            break;
        case UpdateSignature::Result::Malformed:
            message = "MESSAGE_UPDATE_SIGNATURE_UNREADABLE";
            break;
        case UpdateSignature::Result::NoKey:
            message = "MESSAGE_UPDATE_NO_KEY";
            break;
        default:
            break;
        }
        m_ui->messageBox(text(message));
        return false;
    }
    // Yes unpacks and starts the wizard from the temporary folder. The result is then false
    // although the wizard may be running, because no copy was saved; the outcome is in
    // m_ErrorCode.
    if (m_ui->askYesNo(text("MESSAGE_MESSAGE33"))) {
        doModalSessionAgain();
        return false;
    }
    // QFile::copy does not overwrite, so a file already at the chosen place has to go first.
    QFile::remove(m_CopyLocation);
    if (!QFile::copy(m_SaveLocation, m_CopyLocation)) {
        Log::write(QStringLiteral("Cannot copy the update to %1").arg(m_CopyLocation));
        m_ErrorCode = kTransferFailed;
        deleteTemporaryFolder();
        m_ui->messageBox(text("MESSAGE_MESSAGE30"));
        return false;
    }
    deleteTemporaryFolder();
    m_ErrorCode = kOK;
    return true;
}

bool UpdateController::doDownloadUpdate()
{
    m_CheckMode = false;
    m_ExpectedSize = 0;
    m_ErrorCode = kUnderWay;
    return requestURL(m_UpdateURL);
}

void UpdateController::finishDownload()
{
    Log::write(QStringLiteral("Closing the file"));
    // Closing flushes what is still buffered; the signature check and the copy both read the file
    // by its path afterwards. The temporary folder stays for them.
    m_FileHandle.close();
    m_ErrorCode = kDownloaded;
    stopSession();
}

std::optional<UpdateSignature::Result> UpdateController::verifySignature()
{
    // The signature is fetched from the update's own URL with ".sig" added, in a session of its
    // own. An empty result means that it was not received or the user cancelled; otherwise the
    // verdict comes from UpdateSignature::verify.
    const QUrl url(m_UpdateURL + QStringLiteral(".sig"));
    QByteArray body;
    bool received = false;
    m_SignatureDownload = new HttpDownload(this);
    // The single way out for the handlers below: it records whether the body is complete, stops
    // the transfer and wakes runSession.
    const auto end = [this](bool ok, bool* flag) {
        *flag = ok;
        if (m_SignatureDownload)
            m_SignatureDownload->cancel();
        stopSession();
    };
    connect(m_SignatureDownload, &HttpDownload::responseReceived, this, [&, end](int status, qint64) {
        if (status != 200)
            end(false, &received);
    });
    connect(m_SignatureDownload, &HttpDownload::dataReceived, this, [&, end](const QByteArray& chunk) {
        body += chunk;
        // The announced length is ignored by the response handler, so the cap is applied to what
        // has really arrived.
        if (body.size() > UpdateSignature::kMaxSignatureBytes)
            end(false, &received);
    });
    connect(m_SignatureDownload, &HttpDownload::finished, this, [&, end] { end(true, &received); });
    connect(m_SignatureDownload, &HttpDownload::failed, this, [&, end](const QString& why) {
        Log::write(QStringLiteral("Update signature not received: %1").arg(why));
        end(false, &received);
    });
    // Cleared before start, so that an end reported during start would still be seen by
    // runSession.
    m_sessionDone = false;
    if (m_SignatureDownload->start(url, kTimeoutMs, m_signatureDeadlineMs)) {
        m_ui->doUpdateProgress(0, 0);
        m_ui->setCancelEnabled(true);
        runSession();
    }
    // The handlers above point into this frame: none may run after it.
    m_SignatureDownload->disconnect(this);
    m_SignatureDownload->cancel();
    m_SignatureDownload->deleteLater();
    m_SignatureDownload = nullptr;
    m_ui->setCancelEnabled(false);
    // After a cancel the downloaded file is gone, so there is nothing to verify even if the
    // signature came in whole.
    if (!received || m_ErrorCode == kCancelled)
        return std::nullopt;
    QString why;
    const QString key = Bundle::main().pathForResource(QStringLiteral("UpdateKey"), QStringLiteral("pem"));
    // The version from the check reply is passed in with the file, so the verdict covers the
    // release that was offered and not the file alone.
    const UpdateSignature::Result result = UpdateSignature::verify(key, m_UpdateVersion, m_SaveLocation, body, &why);
    if (result != UpdateSignature::Result::Genuine)
        Log::write(QStringLiteral("Update signature: %1").arg(why));
    return result;
}

// ---------------------------------------------------------------------------------------------
// The transfer

bool UpdateController::requestURL(const QString& url)
{
    if (m_Download) {
        m_Download->cancel();
        m_Download->deleteLater();
    }
    m_Download = new HttpDownload(this);
    m_TotalRead = 0;
    connect(m_Download, &HttpDownload::responseReceived, this, &UpdateController::onResponse);
    connect(m_Download, &HttpDownload::dataReceived, this, &UpdateController::onData);
    connect(m_Download, &HttpDownload::finished, this, &UpdateController::onFinished);
    connect(m_Download, &HttpDownload::failed, this,
            [this](const QString& description) { fail(kTransferFailed, description); });
    // Sets the code directly instead of calling fail: no session is running yet, and the caller
    // skips runSession on false and hides the window itself.
    if (!m_Download->start(QUrl(url), kTimeoutMs)) {
        m_ErrorCode = kTransferFailed;
        return false;
    }
    m_ui->setCancelEnabled(true);
    return true;
}

void UpdateController::cancelRequest()
{
    // Check, download and signature all end here; whichever transfer exists is stopped before fail
    // removes the folder and quits the session.
    if (m_Download)
        m_Download->cancel();
    if (m_SignatureDownload)
        m_SignatureDownload->cancel();
    endWithError(kCancelled);
}

void UpdateController::usercancel()
{
    // If the task has not reported its end, stopProcess joins the worker and then calls
    // processFinished(false) directly. The folder is therefore deleted only once nothing writes to
    // it, and the session ends from there.
    if (m_extractTask) {
        m_extractTask->stopProcess();
        return;
    }
    cancelRequest();
}

void UpdateController::endWithError(int code)
{
    // The transfer is stopped before fail closes the file, so that no more data is asked for. The
    // failed signal goes to fail directly, as its transfer is already over.
    if (m_Download)
        m_Download->cancel();
    fail(code, QString());
}

void UpdateController::fail(int code, const QString& description)
{
    m_ui->hideUpdateWindow();
    Log::write(QStringLiteral("Error - %1 - %2").arg(description, m_Download ? m_Download->url().toString() : QString()));
    // Order matters: the file is closed before its folder is deleted, and the code is set before
    // stopSession, because the waiting caller reads it as soon as its loop returns.
    m_FileHandle.close();
    deleteTemporaryFolder();
    m_ErrorCode = code;
    Log::write(QStringLiteral("Ended with error code %1").arg(code));
    stopSession();
}

void UpdateController::onResponse(int status, qint64 expectedLength)
{
    // The HTTP status itself becomes the error code, so a missing page is logged as 404.
    if (status > 399) {
        endWithError(status);
        return;
    }
    m_ExpectedSize = double(expectedLength);
    // A negative length means that none was announced; without one neither the progress nor the
    // completeness test in onFinished would work.
    if (expectedLength < 0) {
        endWithError(kNoLength);
        return;
    }
    // The length has to match the check reply exactly: with 1000 under [Size], an announced 999
    // ends as kWrongLength before a byte is saved.
    if (!m_CheckMode && m_ExpectedSize != m_FileSize) {
        endWithError(kWrongLength);
        return;
    }
    if (m_CheckMode && expectedLength > kMaxCheckReplyBytes) {
        endWithError(kTooManyBytes);
        return;
    }
    m_TotalRead = 0;
    m_ui->doUpdateProgress(0, m_ExpectedSize);
    // Below zero, so that the first chunk shows its percentage even when that is 0.
    m_LastProgress = -1;
    Log::write(QStringLiteral("Expected size: %1 bytes").arg(m_ExpectedSize, 0, 'f', 0));
    // The folder is made only now, after the reply has passed the tests above, so a refused reply
    // creates nothing on disk.
    if (!decideDestination()) {
        Log::write(QStringLiteral("Couldn't create temporary directory in /tmp"));
        endWithError(kTransferFailed);
    }
}

bool UpdateController::decideDestination()
{
    deleteTemporaryFolder();
    // Private to this user: the setup wizard is started from here.
    QByteArray pattern = QFile::encodeName(QDir::tempPath() + QStringLiteral("/ombrel-update-XXXXXX"));
    // mkdtemp writes the chosen name over the X's in pattern and creates the folder with access
    // for its owner alone.
    if (!::mkdtemp(pattern.data()))
        return false;
    m_temporaryFolder = QFile::decodeName(pattern);
    m_SaveLocation = m_temporaryFolder + QLatin1Char('/') + updateFileName(m_Download ? m_Download->url().path() : QString());
    m_FileHandle.setFileName(m_SaveLocation);
    return m_FileHandle.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

void UpdateController::onData(const QByteArray& chunk)
{
    if (chunk.isEmpty()) {
        endWithError(kUnderWay);
        return;
    }
    m_TotalRead += double(chunk.size());
    // More than announced stops at once.
    if (m_TotalRead > m_ExpectedSize) {
        endWithError(kTooManyBytes);
        return;
    }
    // A short write, as on a full disk, ends the transfer instead of leaving a gap in the file.
    if (m_FileHandle.write(chunk) != chunk.size()) {
        endWithError(kTransferFailed);
        return;
    }
    if (m_ExpectedSize <= 0)
        return;
    // Cut to a whole number: 505 of 1000 bytes give 50. The window is touched only when this
    // number rises, however many small chunks arrive.
    int percent = int(m_TotalRead / m_ExpectedSize * 100.0);
    if (percent <= m_LastProgress)
        return;
    percent = std::min(percent, 100);
    m_ui->doUpdateProgressLabel(m_CheckMode ? m_CheckMsg : m_DownloadMsg.arg(QString::number(percent)));
    m_ui->doUpdateProgress(m_TotalRead, m_ExpectedSize);
    m_LastProgress = percent;
}

void UpdateController::onFinished()
{
    // The transfer is over, so Cancel has nothing to stop; verifySignature turns it on again for
    // its own request.
    m_ui->setCancelEnabled(false);
    // A connection that closes early still ends up here, so the count decides: 900 of 1000 bytes
    // give kTooFewBytes.
    if (m_TotalRead != m_ExpectedSize || !m_FileHandle.isOpen()) {
        endWithError(m_TotalRead < m_ExpectedSize || !m_FileHandle.isOpen() ? kTooFewBytes : kTooManyBytes);
        return;
    }
    Log::write(QStringLiteral("Succeeded! Received %1 bytes of data").arg(m_TotalRead, 0, 'f', 0));
    if (!m_CheckMode) {
        finishDownload();
        return;
    }
    // Flushed and closed first, since finishCheck opens the same file again by name.
    m_FileHandle.close();
    finishCheck();
    stopSession();
}

QString UpdateController::downloadFolder() const
{
    return m_temporaryFolder;
}

void UpdateController::deleteTemporaryFolder()
{
    // QDir takes an empty path as the current directory, which would then be deleted. Clearing the
    // name afterwards lets several clean-up paths call this one after another.
    if (m_temporaryFolder.isEmpty())
        return;
    QDir(m_temporaryFolder).removeRecursively();
    m_temporaryFolder.clear();
}

// ---------------------------------------------------------------------------------------------
// Unpacking and the setup wizard

void UpdateController::doModalSessionAgain()
{
    m_ui->loadUpdateWindow(text("Extracting files..."));
    m_ui->doUpdateProgress(0, 0);
    // Cleared before unarchiveFile, which can fail at once and call stopSession; runSession then
    // returns without waiting.
    m_sessionDone = false;
    unarchiveFile(m_SaveLocation);
    runSession();
    m_ui->hideUpdateWindow();
    if (m_ErrorCode == kUnpackFailed || m_ErrorCode == kLaunchFailed)
        m_ui->messageBox(text("MESSAGE_MESSAGE30"));
}

void UpdateController::unarchiveFile(const QString& path)
{
    const UpdateArchive::Kind kind = UpdateArchive::kindForKey(archiveKey(QFileInfo(path).fileName()));
    if (kind == UpdateArchive::Kind::Unknown) {
        unarchiveDidFail(QStringLiteral("unknown archive kind"));
        return;
    }
    const QString folder = downloadFolder();
    m_extractError.clear();
    // The lambda runs on the worker thread, so it takes copies of what it needs and does not touch
    // this object.
    m_extractTask = std::make_unique<TaskWrapper>(
        this, [path, kind, folder](const std::atomic<bool>& stop, const std::function<void(const QString&)>& output) {
            QString error;
            if (UpdateArchive::extract(path, kind, folder, stop, output, &error))
                return true;
            // processFinished carries only a bool, so the reason travels as marked text. It is
            // posted before the result and is therefore stored by the time the failure is handled.
            output(QStringLiteral("error: ") + error);
            return false;
        });
    m_extractTask->startProcess();
}

void UpdateController::processStarted()
{
    m_ui->doUpdateProgressLabel(text("Extracting files..."));
}

void UpdateController::appendOutput(const QString& output)
{
    // "error: " is 7 characters long, so mid(7) keeps the reason alone; the other lines name
    // unpacked entries and are not shown.
    if (output.startsWith(QStringLiteral("error: ")))
        m_extractError = output.mid(7);
}

void UpdateController::processFinished(bool succeeded)
{
    if (!succeeded) {
        unarchiveDidFail(m_extractError);
        return;
    }
    // Set before launchInstaller, which replaces it with kLaunchFailed when the wizard does not
    // start. The archive is removed but the folder stays, because the wizard runs from it.
    m_ErrorCode = kOK;
    QFile::remove(m_SaveLocation);
    launchInstaller();
    stopSession();
}

void UpdateController::unarchiveDidFail(const QString& why)
{
    Log::write(QStringLiteral("Update unpacking failed: %1").arg(why));
    // The code is recorded before stopSession, since doModalSessionAgain picks its message from it
    // once the loop returns.
    m_ErrorCode = kUnpackFailed;
    deleteTemporaryFolder();
    stopSession();
}

void UpdateController::launchInstaller()
{
    m_ui->doUpdateProgressLabel(text("Launching installer..."));
    const QString folder = QDir::cleanPath(downloadFolder());
    const Bundle wizard(folder + QLatin1Char('/') + kWizardFolder);
    const QString executable = QDir::cleanPath(wizard.executablePath());
    const QFileInfo info(executable);
    // Only a program that lies inside the folder this controller made is started.
    const bool inside = !folder.isEmpty() && executable.startsWith(folder + QLatin1Char('/'));
    // isFile follows links, so links are asked about separately. The launch stands last in the
    // chain and is tried only when the other tests have passed. An empty folder already fails
    // above: its prefix would be just "/", which fits any absolute path.
    if (!inside || !info.isFile() || info.isSymLink() || !info.isExecutable() || !m_ui->launchApplication(executable)) {
        Log::write(QStringLiteral("Cannot launch the setup wizard %1").arg(executable));
        m_ErrorCode = kLaunchFailed;
    }
}
