#pragma once

#include "TaskWrapper.h"
#include "UpdateSignature.h"

#include <QEventLoop>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class HttpDownload;

// What the update flow asks of the windows: the "WebUpdate" progress window, alerts, the save
// panel and starting the setup wizard. The application's windows implement it; tests may too.
class UpdateUI
{
public:
    virtual ~UpdateUI() = default;
    // Shows the progress window with the label and a busy bar.
    virtual void loadUpdateWindow(const QString& label) = 0;
    virtual void hideUpdateWindow() = 0;
    // maximum <= 0: the bar is busy, not measured.
    virtual void doUpdateProgress(double value, double maximum) = 0;
    virtual void doUpdateProgressLabel(const QString& text) = 0;
    virtual void setCancelEnabled(bool enabled) = 0;
    virtual void messageBox(const QString& text) = 0;
    // YES / NO question.
    virtual bool askYesNo(const QString& text) = 0;
    virtual std::optional<QString> getSavePath(const QString& name) = 0;
    // Starts the program detached, without a shell.
    virtual bool launchApplication(const QString& executable) = 0;
};

// One check or download of a software update, each step inside a modal session (a nested event
// loop) over the update window. Codes of m_ErrorCode below.
class UpdateController : public QObject, public TaskWrapperController
{
    Q_OBJECT
public:
    enum Code {
        kOK = 0,
        kNotNewer = 1,
        kCancelled = 2,
        kTooFewBytes = 3,
        kTooManyBytes = 4,
        kTransferFailed = 5,
        kNoLength = 6,
        kWrongLength = 7,
        kNoFileOrSize = 8,
        kUnpackFailed = 9,
        kLaunchFailed = 10,
        kDownloaded = 11,
        kUnderWay = 12,
        kSignatureFailed = 13,
    };
    // The check reply is read up to this length.
    static constexpr qint64 kMaxCheckReplyBytes = 64 * 1024;
    static constexpr int kTimeoutMs = 30000;
    // The signature (at most 1 KiB) must have arrived whole by then, however it trickles.
    static constexpr int kSignatureDeadlineMs = 30000;

    explicit UpdateController(UpdateUI* ui, QObject* parent = nullptr);
    ~UpdateController() override;

    // YES when a newer version with a file and a size is offered.
    bool checkUpdate();
    bool doCheckUpdate(const QString& checkURL, const QString& currentVersion);
    // YES when the update was kept at the chosen place; NO otherwise, also after unpacking.
    bool downloadUpdate();
    bool doDownloadUpdate();
    bool requestURL(const QString& url);
    void cancelRequest();
    void usercancel();
    void endWithError(int code);

    // The value line after the last header line of the CR LF text; nullopt when there is none.
    static std::optional<QString> getUpdateSection(const QString& header, const QString& updateData);
    // The update file's URL: a full http(s) URL as it is, else relative to the check URL's folder.
    static std::optional<QString> appendURL(const QString& base, const QString& urlToAppend);

    int errorCode() const { return m_ErrorCode; }
    void setSignatureDeadlineMs(int ms) { m_signatureDeadlineMs = ms; }
    QString updateVersion() const { return m_UpdateVersion; }
    QString updateURL() const { return m_UpdateURL; }
    QString saveLocation() const { return m_SaveLocation; }
    double fileSize() const { return m_FileSize; }

    // --- unpacking and the setup wizard
    void doModalSessionAgain();
    void processStarted() override;
    void appendOutput(const QString& output) override;
    void processFinished(bool succeeded) override;

private:
    void onResponse(int status, qint64 expectedLength);
    void onData(const QByteArray& chunk);
    void onFinished();
    void fail(int code, const QString& description);
    void finishCheck();
    void finishDownload();
    bool decideDestination();
    void deleteTemporaryFolder();
    void runSession();
    void stopSession();
    // What the check of the signature found; nullopt when no signature came.
    std::optional<UpdateSignature::Result> verifySignature();
    void unarchiveFile(const QString& path);
    void unarchiveDidFail(const QString& why);
    void launchInstaller();
    QString downloadFolder() const;

    UpdateUI* m_ui;
    double m_ExpectedSize = 0;
    double m_TotalRead = 0;
    double m_FileSize = 0;
    int m_LastProgress = -1;
    int m_ErrorCode = kOK;
    QString m_CheckMsg;
    QString m_DownloadMsg;
    QString m_CheckURL;
    QString m_UpdateVersion;
    QString m_SaveLocation;
    QString m_CopyLocation;
    QString m_UpdateURL;
    QString m_AppVersion;
    QFile m_FileHandle;
    bool m_CheckMode = false;
    HttpDownload* m_Download = nullptr;
    HttpDownload* m_SignatureDownload = nullptr;
    int m_signatureDeadlineMs = kSignatureDeadlineMs;
    std::unique_ptr<TaskWrapper> m_extractTask;
    // The folder this controller made for the download; the only one it ever deletes.
    QString m_temporaryFolder;
    QEventLoop m_session;
    bool m_sessionDone = false;
    QString m_extractError;
};
