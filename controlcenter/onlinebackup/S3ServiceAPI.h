#pragma once

#include "OnlineStorageSettings.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>

class HTTPConnection;
class QObject;
class QFile;
class QUrl;
class S3ServiceAPI;

// What the storage client reports; every call comes on the main thread.
class S3ServiceDelegate
{
public:
    virtual ~S3ServiceDelegate() = default;
    // The listing ended; error is empty when it ended without a transport failure (an error
    // page also ends it with none). The objects gathered so far stay in the caller's list.
    virtual void listBucketDidEnd(S3ServiceAPI* service, const QString& error) { (void)service, (void)error; }
    // The download's answer announced length bytes.
    virtual void getObjectDidReceiveResponse(S3ServiceAPI* service, double length) { (void)service, (void)length; }
    // A chunk of length bytes was written.
    virtual void getObjectDidReceiveData(S3ServiceAPI* service, double length) { (void)service, (void)length; }
    // The download ended: error is empty when the file is in place, else it says why it failed
    // (an existing file of that name is then left as it was).
    virtual void getObjectDidEnd(S3ServiceAPI* service, const QString& error) { (void)service, (void)error; }

    // What to do with a file already at a download's place: put the download in its place, keep
    // both (the download under the next free name, "name (2).ext"), or fetch nothing.
    enum class ExistingFile { Replace, KeepBoth, Skip };
    // Asked before a download whose place holds something; a delegate that does not answer
    // loses nothing.
    virtual ExistingFile getObjectWouldReplace(S3ServiceAPI* service, const QString& path)
    {
        (void)service, (void)path;
        return ExistingFile::KeepBoth;
    }
};

// The online storage service's client: it signs each request, lists a bucket under a prefix page
// after page, and downloads one object at a time into a file, on the main thread. Credentials are
// used for signing only and never logged.
class S3ServiceAPI
{
public:
    using Params = QHash<QString, QString>; // "akid", "sak", "ut", "pt", "bucket", "key", "prefix"
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    // How long an exchange may take and how a listing goes; all waits through the clock seam.
    struct Limits {
        int silenceMs = 60000;       // an exchange that receives nothing this long fails
        int pageDeadlineMs = 300000; // a listing page (at most 8 MiB) must have arrived by then
        int pagePauseMs = 200;       // the least time from one page's request to the next
        int maxObjects = 100000;     // a longer listing ends as incomplete
    };

    explicit S3ServiceAPI(OnlineStorageSettings settings = OnlineStorageSettings::load());
    ~S3ServiceAPI();
    S3ServiceAPI(const S3ServiceAPI&) = delete;
    S3ServiceAPI& operator=(const S3ServiceAPI&) = delete;

    void setDelegate(S3ServiceDelegate* delegate) { _del = delegate; }
    void setLimits(const Limits& limits) { m_limits = limits; }
    const Limits& limits() const { return m_limits; }

    // Lists the objects under prefix into objects ({"Key", "Size"} each, in order); the end is
    // reported by listBucketDidEnd. A page answered with any status but 2xx, a page that outruns
    // its deadline and a listing longer than the limit end it with an error.
    void listBucket(QList<QVariantMap>* objects, const QString& bucketName, const QString& accessKey,
                    const QString& secretKey, const QString& userToken, const QString& prefix);
    // Stops the listing in progress: its exchange is cancelled and the caller's list is never
    // touched again; nothing is reported. Call it before the list goes.
    void cancelListing();
    bool isListing() const { return m_listing; }
    // Downloads the object request's "Restore Key Name" to its "Restore Path", or to the key's
    // folders and file name under destination. The key must lie under "<jobID>/" and every path
    // stays under destination (or, without one, the folder of "Restore Path"). The end is reported
    // by getObjectDidEnd, failures included.
    void getObject(const QVariantMap& objectRequest, const QString& jobID, const QString& bucketName,
                   const QString& accessKey, const QString& secretKey, const QString& userToken,
                   const QString& destination);
    // Stops the download in progress and removes its partial file; nothing is reported.
    void cancelGetObject();
    bool isBusy() const;

    // --- Signing and addressing, shared with the stand-in's tests.
    // "Thu, 01 Jan 1970 00:00:00 GMT": English whatever the locale.
    static QByteArray amzDate(time_t t);
    // Each "/"-separated part of key percent-encoded (all but A-Z a-z 0-9 - . _ ~), "/" kept.
    static QByteArray escapedKey(const QString& key);
    // A query value, percent-encoded the same way.
    static QByteArray escapedValue(const QString& value);
    // 3 to 63 characters of a-z, 0-9, "." and "-": a bucket that can only name a subdomain.
    static bool isValidBucketName(const QString& bucket);
    // x-amz-date and x-amz-security-token; empty without "ut" and "pt".
    static Headers getS3AmzHeaders(const QByteArray& verb, const Params& params, time_t now);
    static QByteArray getS3StringToSign(const QByteArray& verb, const Headers& amzHeaders, const Params& params);
    // The two headers above plus Authorization; empty without "akid", "sak", "ut" or "pt".
    static Headers getS3AuthHeaders(const QByteArray& verb, const Params& params, time_t now);

private:
    void listBucketFromMarker(const QString& marker);
    void requestPage(const QString& marker);
    void listBucketFinished(int status, const QByteArray& data);
    void endListing(const QString& error);
    bool doStartRestore(const Params& params, const QString& root, const QString& path, QString* why);
    void failRestore(const QString& error);
    void finishRestore(const QString& error);
    // Runs fn from the event loop, unless a cancel moved the generation counter on first (the
    // download's, unless another is named).
    void later(std::function<void()> fn, const int* generationOf = nullptr);
    void discardPartial();
    static bool pathIsTaken(const QString& path);
    // The first "name (N).ext" beside path that nothing holds.
    static QString freeName(const QString& path);
    // Renames the finished partial file to saveLocation, as the person chose.
    bool putInPlace(const QString& temp);
    // The URL of a request to the bucket's host; invalid when the bucket or settings are unusable.
    QUrl bucketUrl(const QString& bucket, const QByteArray& escapedPath, const QByteArray& query) const;
    void retire();

    OnlineStorageSettings m_settings;
    S3ServiceDelegate* _del = nullptr;
    std::unique_ptr<HTTPConnection> currentRequest;
    std::unique_ptr<HTTPConnection> m_retired;
    QList<QVariantMap>* objectsList = nullptr;
    Params currentParams;
    QString m_lastMarker;
    QString saveLocation;
    // Whether the person chose to replace what is at saveLocation; otherwise the download never
    // takes the place of a file, even one that comes meanwhile.
    bool m_replaceExisting = false;
    double mExpectedSize = -1;
    double mTotalRead = 0;
    QStringList mCreatedSubDirs; // the folders this download made, outermost first
    std::unique_ptr<QFile> mFileHandle; // the partial file, renamed into place at the end
    QString m_partialPath;
    std::unique_ptr<QObject> m_context;
    Limits m_limits;
    int64_t m_lastPageAt = 0;
    int m_generation = 0;
    int m_listGeneration = 0;
    bool m_listing = false;
    bool m_downloading = false;
};
