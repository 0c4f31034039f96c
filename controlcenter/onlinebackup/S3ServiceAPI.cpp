/*
 * Lists a bucket page by page and downloads single objects to local files, over signed HTTP
 * requests. Both jobs share one current connection and one delegate, so a new one is refused while
 * isBusy() holds. A listing loops from requestPage through listBucketFinished back to
 * listBucketFromMarker until endListing reports. A download is checked in getObject, written to a
 * hidden partial file set up by doStartRestore, and renamed to its final name only when complete.
 * Refusals are reported from the event loop, and generation counters drop reports and waits that a
 * cancel has overtaken.
 */
#include "S3ServiceAPI.h"

#include "Clock.h"
#include "HTTPConnection.h"
#include "HashFunc.h"
#include "Log.h"
#include "S3ResponseParser.h"

#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "." and ".." would leave the folder they are named in; an empty part or a NUL names nothing.
bool isPlainName(const QString& part)
{
    return !part.isEmpty() && part != QLatin1String(".") && part != QLatin1String("..") && !part.contains(QChar(0));
}

// A new file named base plus a random suffix, made as a plain create makes it (0666 less the
// umask, so the restored file ends up with the mode any new file gets); null when none can be.
// *path receives its name.
std::unique_ptr<QFile> createPartialFile(const QString& base, QString* path)
{
    // O_EXCL makes the create fail on a name already in use, and only that failure is worth
    // another random suffix. Other errors, such as a read-only folder, would repeat, so they end
    // the search at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString name = base + QLatin1Char('.') + QString::number(QRandomGenerator::global()->generate64(), 36);
        const QByteArray native = QFile::encodeName(name);
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return nullptr;
        }
        auto file = std::make_unique<QFile>();
        // With AutoCloseHandle the QFile owns the descriptor from here on, so closing the file
        // closes it too.
        if (file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
            *path = name;
            return file;
        }
        ::close(fd);
        ::unlink(native.constData());
        return nullptr;
    }
    return nullptr;
}

// True when path lies strictly inside root (both absolute and clean).
bool isInside(const QString& path, const QString& root)
{
    // The slash is part of the comparison so that "/home/ab" does not count as inside "/home/a". A
    // root of "/" already ends in one and must not get a second. The size test excludes the root
    // itself.
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.startsWith(prefix) && path.size() > prefix.size();
}

} // namespace

// The context object receives the timers' callbacks. Once it is destroyed Qt drops those still
// pending, so they do not run on a client that is gone.
S3ServiceAPI::S3ServiceAPI(OnlineStorageSettings settings) : m_settings(std::move(settings)), m_context(new QObject) {}

S3ServiceAPI::~S3ServiceAPI()
{
    // This ends a download and removes its partial file and new folders. A connection still
    // current afterwards belongs to a listing and is stopped separately.
    cancelGetObject();
    if (currentRequest)
        currentRequest->cancelConnection();
}

bool S3ServiceAPI::isBusy() const
{
    return m_listing || m_downloading;
}

QByteArray S3ServiceAPI::amzDate(time_t t)
{
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buffer[64] = {};
    // The day and month names must be English whatever locale the process runs in, hence an
    // explicit "C" locale. Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". If the locale cannot be
    // made the result is empty, and getS3StringToSign then refuses to build a string.
    locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    size_t n = 0;
    if (c) {
        n = strftime_l(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm, c);
        freelocale(c);
    }
    return QByteArray(buffer, qsizetype(n));
}

// Encodes each part by itself so that the slashes survive: "a b/c+d" becomes "a%20b/c%2Bd". The
// request URL and the string to sign both use this form and must keep doing so, or the signature
// would cover a different path from the one requested.
QByteArray S3ServiceAPI::escapedKey(const QString& key)
{
    QList<QByteArray> parts = key.toUtf8().split('/');
    for (QByteArray& p : parts)
        p = p.toPercentEncoding();
    return parts.join('/');
}

// For query values, where a slash is encoded as well: "j1/" becomes "j1%2F".
QByteArray S3ServiceAPI::escapedValue(const QString& value)
{
    return value.toUtf8().toPercentEncoding();
}

// The name becomes the front of the host name in bucketUrl, so characters with a meaning in a URL,
// such as '/', '@' or ':', must not get in. Upper case is refused too.
bool S3ServiceAPI::isValidBucketName(const QString& bucket)
{
    if (bucket.size() < 3 || bucket.size() > 63)
        return false;
    for (QChar c : bucket) {
        const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            || c == QLatin1Char('.') || c == QLatin1Char('-');
        if (!ok)
            return false;
    }
    return true;
}

// Both the user token and the product token must be present, and they travel as one value joined
// by a comma. Without either, the empty list makes the signing steps that follow give up as well.
S3ServiceAPI::Headers S3ServiceAPI::getS3AmzHeaders(const QByteArray& verb, const Params& params, time_t now)
{
    (void)verb;
    if (!params.contains(QStringLiteral("ut")) || !params.contains(QStringLiteral("pt")))
        return {};
    const QString token = params.value(QStringLiteral("ut")) + QLatin1Char(',') + params.value(QStringLiteral("pt"));
    return {{"x-amz-date", amzDate(now)}, {"x-amz-security-token", token.toUtf8()}};
}

// Builds the text the signature covers. The date and token are taken from the headers that will be
// sent, because the server computes its signature from those same values. For bucket "photos" and
// key "j1/a b" the resource is "/photos/j1/a%20b"; a listing has no key and signs "/photos/". The
// listing's prefix and marker are not part of it.
QByteArray S3ServiceAPI::getS3StringToSign(const QByteArray& verb, const Headers& amzHeaders, const Params& params)
{
    QByteArray resource;
    if (params.contains(QStringLiteral("bucket")))
        resource += '/' + params.value(QStringLiteral("bucket")).toUtf8();
    resource += '/';
    if (params.contains(QStringLiteral("key")))
        resource += escapedKey(params.value(QStringLiteral("key")));
    QByteArray date, token;
    for (const auto& [name, value] : amzHeaders) {
        if (name == "x-amz-date")
            date = value;
        else if (name == "x-amz-security-token")
            token = value;
    }
    if (date.isEmpty() || token.isEmpty())
        return {};
    // The four newlines leave the checksum, content type and plain date fields empty; the date is
    // signed as x-amz-date instead.
    return verb + "\n\n\n\nx-amz-date:" + date + "\nx-amz-security-token:" + token + '\n' + resource;
}

// Returns the complete header list, with Authorization last, or an empty list when a key, a token
// or the date is lacking. The signature is the base64 form of an HMAC-SHA1 over the string to
// sign, keyed with "sak".
S3ServiceAPI::Headers S3ServiceAPI::getS3AuthHeaders(const QByteArray& verb, const Params& params, time_t now)
{
    if (!params.contains(QStringLiteral("akid")) || !params.contains(QStringLiteral("sak")))
        return {};
    Headers headers = getS3AmzHeaders(verb, params, now);
    const QByteArray toSign = getS3StringToSign(verb, headers, params);
    if (toSign.isEmpty())
        return {};
    const QByteArray digest = HashFunc::dataHashedWithHMacSha1(toSign, params.value(QStringLiteral("sak")));
    const QString signature = HashFunc::base64String(digest);
    headers.append({"Authorization", "AWS " + params.value(QStringLiteral("akid")).toUtf8() + ':' + signature.toLatin1()});
    return headers;
}

// Puts the bucket in front of the configured host and returns an empty QUrl when the settings, the
// bucket name or the assembled URL is not usable; callers test isValid(). The path and query must
// arrive percent-encoded, since strict mode rejects malformed text instead of repairing it. A null
// query adds no "?" to the URL.
QUrl S3ServiceAPI::bucketUrl(const QString& bucket, const QByteArray& escapedPath, const QByteArray& query) const
{
    if (!m_settings.isUsable() || !isValidBucketName(bucket))
        return QUrl();
    QUrl url;
    url.setScheme(m_settings.scheme);
    url.setHost(bucket + QLatin1Char('.') + m_settings.host, QUrl::StrictMode);
    if (m_settings.port > 0)
        url.setPort(m_settings.port);
    url.setPath(QString::fromLatin1(escapedPath), QUrl::StrictMode);
    if (!query.isNull())
        url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url.isValid() ? url : QUrl();
}

void S3ServiceAPI::retire()
{
    // The exchange may be reporting from inside its own handler: it goes at the next start.
    m_retired = std::move(currentRequest);
}

// Runs fn from the event loop, unless the counter has moved on by then. Reporting this way lets
// the calling method return first; a run with many skipped files would otherwise nest one
// getObject inside the other. The counter is m_generation, which cancelGetObject advances, unless
// the caller passes another.
void S3ServiceAPI::later(std::function<void()> fn, const int* generationOf)
{
    if (!generationOf)
        generationOf = &m_generation;
    const int generation = *generationOf;
    QTimer::singleShot(0, m_context.get(), [generationOf, generation, fn = std::move(fn)] {
        if (generation == *generationOf)
            fn();
    });
}

// --- Listing

void S3ServiceAPI::listBucket(QList<QVariantMap>* objects, const QString& bucketName, const QString& accessKey,
                              const QString& secretKey, const QString& userToken, const QString& prefix)
{
    if (isBusy()) {
        later([this] {
            if (_del)
                _del->listBucketDidEnd(this, QStringLiteral("the storage client is busy"));
        });
        return;
    }
    // The list is kept by pointer and filled page after page, so it must stay alive until
    // listBucketDidEnd is called or the listing is cancelled.
    objectsList = objects;
    currentParams = {{QStringLiteral("akid"), accessKey}, {QStringLiteral("sak"), secretKey},
                     {QStringLiteral("ut"), userToken},   {QStringLiteral("pt"), m_settings.productToken},
                     {QStringLiteral("bucket"), bucketName}, {QStringLiteral("prefix"), prefix}};
    m_lastMarker.clear();
    // Zero means no page has been asked for yet, so the first request goes out without a pause.
    m_lastPageAt = 0;
    m_listing = true;
    ++m_listGeneration;
    listBucketFromMarker(QString());
}

void S3ServiceAPI::listBucketFromMarker(const QString& marker)
{
    // Pages are paced: a server that always has one more page gets a request now and then, not
    // a flood of them.
    const int64_t now = Clock::current().monotonicMs();
    // The pause runs from the start of the previous request, not from its answer. With a pause of
    // 200 ms, a request at 1000 and an answer handled at 1050, 150 ms remain; an answer that took
    // longer than the pause is followed at once.
    const int64_t wait = m_lastPageAt > 0 ? m_lastPageAt + m_limits.pagePauseMs - now : 0;
    if (wait <= 0) {
        requestPage(marker);
        return;
    }
    const int generation = m_listGeneration;
    QTimer::singleShot(int(Clock::scaled(wait)), m_context.get(), [this, generation, marker] {
        // m_listing alone is not enough: after a cancel and a new listing it is true again, and
        // only the generation tells this old wait from the new one.
        if (m_listing && generation == m_listGeneration)
            requestPage(marker);
    });
}

void S3ServiceAPI::requestPage(const QString& marker)
{
    m_lastPageAt = Clock::current().monotonicMs();
    const QString bucket = currentParams.value(QStringLiteral("bucket"));
    const QByteArray query = "prefix=" + escapedValue(currentParams.value(QStringLiteral("prefix"))) + "&marker="
        + escapedValue(marker) + "&max-keys=";
    HttpRequest req;
    req.url = bucketUrl(bucket, "/", query);
    if (!req.url.isValid()) {
        const QString why = m_settings.isUsable() ? QStringLiteral("the bucket name is not acceptable")
                                                  : QStringLiteral("the online storage service is not set up");
        Log::write(QStringLiteral("listBucket: %1").arg(why));
        // Deferred so that the delegate is not called from inside listBucket, and tied to the
        // listing's own counter so that cancelListing can still drop it.
        later([this, why] { endListing(why); }, &m_listGeneration);
        return;
    }
    // Signed anew for each page, because the signature contains the time of the request.
    req.headers = getS3AuthHeaders("GET", currentParams, Clock::current().wallSeconds());
    req.timeoutMs = m_limits.silenceMs;
    req.deadlineMs = m_limits.pageDeadlineMs;
    HTTPConnection::Target t;
    t.finished = [this](HTTPConnection* c, const QByteArray& body) { listBucketFinished(c->status(), body); };
    t.failed = [this](HTTPConnection*, const QString& error) { endListing(error); };
    retire();
    currentRequest = std::make_unique<HTTPConnection>();
    currentRequest->startConnection(req, std::move(t));
}

void S3ServiceAPI::listBucketFinished(int status, const QByteArray& data)
{
    // Takes the objects of a failed answer, whose body is still parsed because it may hold an
    // error code that explains the failure better than the HTTP status.
    QList<QVariantMap> scratch;
    const bool good = status >= 200 && status < 300;
    // An error status is a failure whatever its body looks like: nothing of it is kept.
    QList<QVariantMap>* list = good && objectsList ? objectsList : &scratch;
    // The list grows across pages, so its earlier size is what shows whether this page added
    // anything.
    const qsizetype before = list->size();
    S3ResponseParser parser;
    bool more = false;
    QString code;
    const bool parsed = parser.parseObjectList(data, list, &more, &code);
    if (!good) {
        endListing(QStringLiteral("the storage service answered %1")
                       .arg(code.isEmpty() ? QStringLiteral("HTTP %1").arg(status) : code.left(64)));
        return;
    }
    if (!parsed) {
        // An error page is a failure, not an empty folder: say so.
        endListing(code.isEmpty() ? QStringLiteral("the storage service's answer could not be read")
                                  : QStringLiteral("the storage service answered %1").arg(code.left(64)));
        return;
    }
    // With a limit of 1000, exactly 1000 objects and no further page is a complete list. 1000 with
    // more to come is reported as incomplete, and 1001 is cut back to 1000 first. Entries the
    // caller's list held beforehand count as well.
    if (list->size() > m_limits.maxObjects || (more && list->size() >= m_limits.maxObjects)) {
        list->resize(std::min<qsizetype>(list->size(), m_limits.maxObjects));
        endListing(QStringLiteral("the list is incomplete: the folder holds more than %1 objects").arg(m_limits.maxObjects));
        return;
    }
    const QString marker = list->isEmpty() ? QString() : list->last().value(QStringLiteral("Key")).toString();
    // A page that adds nothing or does not move the marker on would be asked for forever.
    if (!more || list->size() == before || marker.toUtf8() <= m_lastMarker.toUtf8()) {
        endListing(QString());
        return;
    }
    m_lastMarker = marker;
    listBucketFromMarker(marker);
}

// The state is cleared before the delegate hears of the end, so isBusy() is already false inside
// its callback. The caller's list is no longer touched after this.
void S3ServiceAPI::endListing(const QString& error)
{
    m_listing = false;
    objectsList = nullptr;
    currentParams.clear();
    retire();
    if (_del)
        _del->listBucketDidEnd(this, error);
}

// Ends the listing without telling the delegate. Objects from pages already read stay in the
// caller's list.
void S3ServiceAPI::cancelListing()
{
    if (!m_listing)
        return;
    ++m_listGeneration; // drops the pacing wait and an end not yet reported
    if (currentRequest)
        currentRequest->cancelConnection();
    m_listing = false;
    objectsList = nullptr;
    currentParams.clear();
    retire();
}

// --- Download

void S3ServiceAPI::getObject(const QVariantMap& objectRequest, const QString& jobID, const QString& bucketName,
                             const QString& accessKey, const QString& secretKey, const QString& userToken,
                             const QString& destination)
{
    const QString key = objectRequest.value(QStringLiteral("Restore Key Name")).toString();
    const QString restorePath = objectRequest.value(QStringLiteral("Restore Path")).toString();
    Log::write(QStringLiteral("getObj"));
    Log::write(QStringLiteral("keyName:%1").arg(key));
    Log::write(QStringLiteral("jobID:%1").arg(jobID));
    Log::write(QStringLiteral("bucket:%1").arg(bucketName));
    // Every refusal is logged now but reaches the delegate as an ordinary getObjectDidEnd after
    // this method has returned.
    auto refuse = [this](const QString& why) {
        Log::write(QStringLiteral("getObjectFailed: %1").arg(why));
        later([this, why] {
            if (_del)
                _del->getObjectDidEnd(this, why);
        });
    };
    if (isBusy())
        return refuse(QStringLiteral("the storage client is busy"));
    // The key's folders and file name, after "<jobID>/" and before the version's time.
    const QString prefix = jobID + QLatin1Char('/');
    // The prefix includes the slash, so job "j1" does not match a key that starts with "j10/".
    if (jobID.isEmpty() || !isPlainName(jobID) || jobID.contains(QLatin1Char('/')) || !key.startsWith(prefix))
        return refuse(QStringLiteral("the object is not one of this job's"));
    const QStringList parts = key.mid(prefix.size()).split(QLatin1Char('/'));
    // At least a file name and a version must follow the job. For "j1/docs/a.txt/170" the parts
    // are "docs", "a.txt" and "170"; the last is dropped below, and destination "/home/u" gives
    // "/home/u/docs/a.txt".
    if (parts.size() < 2 || !std::all_of(parts.begin(), parts.end(), isPlainName))
        return refuse(QStringLiteral("the object's name cannot be a file name"));

    QString root, path;
    if (!restorePath.isEmpty()) {
        if (!QDir::isAbsolutePath(restorePath))
            return refuse(QStringLiteral("the restore path is not absolute"));
        // Checked before cleanPath, which would resolve ".." and hide that the path had contained
        // it.
        for (const QString& part : restorePath.split(QLatin1Char('/'), Qt::SkipEmptyParts))
            if (!isPlainName(part))
                return refuse(QStringLiteral("the restore path leaves its folder"));
        path = QDir::cleanPath(restorePath);
        // Without a destination the file's own folder is the root, so that folder must already
        // exist. With one, the path has to lie inside it; a relative destination fails that test
        // because the path is absolute.
        root = destination.isEmpty() ? QFileInfo(path).absolutePath() : QDir::cleanPath(destination);
    } else {
        if (destination.isEmpty() || !QDir::isAbsolutePath(destination))
            return refuse(QStringLiteral("no destination folder"));
        root = QDir::cleanPath(destination);
        path = root + QLatin1Char('/') + parts.mid(0, parts.size() - 1).join(QLatin1Char('/'));
    }
    if (!isInside(path, root))
        return refuse(QStringLiteral("the restore path leaves its folder"));
    // Reset for each download, since putInPlace reads it at the end and a Replace answer must not
    // carry over to the next object.
    m_replaceExisting = false;
    if (pathIsTaken(path)) {
        switch (_del ? _del->getObjectWouldReplace(this, path) : S3ServiceDelegate::ExistingFile::KeepBoth) {
        case S3ServiceDelegate::ExistingFile::Replace:
            m_replaceExisting = true;
            break;
        case S3ServiceDelegate::ExistingFile::KeepBoth:
            // Chosen before the download starts; putInPlace moves on again if this name is taken
            // in the meantime.
            path = freeName(path);
            break;
        case S3ServiceDelegate::ExistingFile::Skip:
            return refuse(QStringLiteral("skipped: a file of this name is kept"));
        }
    }
    saveLocation = path;
    Log::write(QStringLiteral("saveLocation:%1").arg(saveLocation));

    const Params params{{QStringLiteral("akid"), accessKey}, {QStringLiteral("sak"), secretKey},
                        {QStringLiteral("ut"), userToken},   {QStringLiteral("pt"), m_settings.productToken},
                        {QStringLiteral("bucket"), bucketName}, {QStringLiteral("key"), key}};
    // Tested before anything is created on disk, so a bad bucket name or missing settings leave no
    // folders behind. Only the bucket and settings matter here, hence the bare "/" path.
    if (!bucketUrl(bucketName, "/", QByteArray()).isValid())
        return refuse(m_settings.isUsable() ? QStringLiteral("the bucket name is not acceptable")
                                            : QStringLiteral("the online storage service is not set up"));
    QString why;
    // A failure here comes before any connection exists and while m_downloading is false, so
    // failRestore would ignore it. Cleaning up and refusing are done directly instead.
    if (!doStartRestore(params, root, path, &why)) {
        discardPartial();
        return refuse(why);
    }
}

bool S3ServiceAPI::doStartRestore(const Params& params, const QString& root, const QString& path, QString* why)
{
    struct stat st {};
    // lstat does not follow links, so a root that is itself a symbolic link is refused like a
    // missing one.
    if (::lstat(QFile::encodeName(root).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = QStringLiteral("the destination folder is missing");
        return false;
    }
    // Make the missing folders between root and the file, following no link out of root.
    mCreatedSubDirs.clear();
    const QString parent = QFileInfo(path).path();
    QString at = root;
    // For root "/r" and parent "/r/docs/x" the loop visits "/r/docs" and then "/r/docs/x". The
    // folders it makes are recorded outermost first, an order discardPartial relies on.
    for (const QString& part : parent.mid(root.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        at += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(at);
        if (::lstat(native.constData(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                *why = QStringLiteral("a folder of the restore path is a file or a link");
                return false;
            }
            continue;
        }
        if (::mkdir(native.constData(), 0777) != 0) {
            *why = QStringLiteral("a folder could not be made");
            return false;
        }
        mCreatedSubDirs.append(at);
    }
    if (!mCreatedSubDirs.isEmpty())
        Log::write(QStringLiteral("loc:%1/").arg(mCreatedSubDirs.first()));
    // The partial file is placed in the target's own folder so that the final rename stays within
    // one file system. For "a.txt" its name is ".a.txt." plus the random suffix.
    mFileHandle = createPartialFile(parent + QStringLiteral("/.") + QFileInfo(path).fileName(), &m_partialPath);
    if (!mFileHandle) {
        Log::write(QStringLiteral("FileHandle Error"));
        *why = QStringLiteral("the file could not be written");
        return false;
    }

    HttpRequest req;
    req.url = bucketUrl(params.value(QStringLiteral("bucket")), '/' + escapedKey(params.value(QStringLiteral("key"))),
                        QByteArray());
    req.headers = getS3AuthHeaders("GET", params, Clock::current().wallSeconds());
    req.timeoutMs = m_limits.silenceMs;
    // -1 stands for an unknown length; the completeness check at the end is then left out.
    mExpectedSize = -1;
    mTotalRead = 0;
    // Set before the connection starts, because failRestore ignores failures while no download is
    // marked as running.
    m_downloading = true;

    HTTPConnection::Target t;
    t.response = [this](HTTPConnection* c, int status, qint64 length) {
        if (status >= 300) {
            c->cancelConnection();
            failRestore(QStringLiteral("Server returned status code %1").arg(status));
            return;
        }
        mExpectedSize = length >= 0 ? double(length) : -1;
        // The delegate gets no response report without a length, so S3RestoreRun keeps its maximum
        // at 0 and shows an indeterminate bar.
        if (mExpectedSize < 0)
            return;
        mTotalRead = 0;
        Log::write(QStringLiteral("Expected size: %1 bytes").arg(qint64(length)));
        if (_del)
            _del->getObjectDidReceiveResponse(this, mExpectedSize);
    };
    t.data = [this](HTTPConnection*, const QByteArray& chunk) {
        if (chunk.isEmpty())
            return true;
        // A short write, as on a full disk, counts as a failure just like an error.
        if (!mFileHandle || mFileHandle->write(chunk) != chunk.size()) {
            failRestore(QStringLiteral("the file could not be written"));
            return false;
        }
        mTotalRead += double(chunk.size());
        if (_del)
            _del->getObjectDidReceiveData(this, double(chunk.size()));
        return true;
    };
    t.finished = [this](HTTPConnection* c, const QByteArray&) {
        if (c->status() >= 300)
            return failRestore(QStringLiteral("Server returned status code %1").arg(c->status()));
        // Catches a connection that ended early: 7 bytes received of 10 announced must not become
        // the restored file.
        if (mExpectedSize >= 0 && mExpectedSize != mTotalRead)
            return failRestore(QStringLiteral("the object arrived incomplete"));
        // The contents are forced to disk before the rename. In the other order, a crash could
        // leave the final name on a file whose data was never written.
        if (!mFileHandle->flush() || ::fsync(mFileHandle->handle()) != 0)
            return failRestore(QStringLiteral("the file could not be written"));
        const QString temp = m_partialPath;
        mFileHandle->close();
        // On failure mFileHandle is still set, which is what makes discardPartial delete the
        // partial file. It may only be reset once the file is in place.
        if (!putInPlace(temp))
            return failRestore(QStringLiteral("the file could not be put in place"));
        mFileHandle.reset();
        m_partialPath.clear();
        // Forgotten on success, so that a later discardPartial does not try to remove folders that
        // now belong to the restored file.
        mCreatedSubDirs.clear();
        finishRestore(QString());
    };
    t.failed = [this](HTTPConnection*, const QString& error) { failRestore(error); };
    retire();
    currentRequest = std::make_unique<HTTPConnection>();
    currentRequest->startRestore(req, std::move(t));
    return true;
}

// Uses lstat, so a symbolic link whose target is missing still counts as taken.
bool S3ServiceAPI::pathIsTaken(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

QString S3ServiceAPI::freeName(const QString& path)
{
    // "name (2).ext", as file managers name a second copy; a leading dot is no extension.
    const QFileInfo fi(path);
    const QString name = fi.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // The last dot splits the name: "a.tar.gz" becomes "a.tar (2).gz" and ".profile" becomes
    // ".profile (2)". A numbered name is not counted up but extended, so "a (2).txt" leads to "a
    // (2) (2).txt".
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    for (int n = 2;; ++n) {
        const QString candidate = fi.path() + QLatin1Char('/') + stem + QStringLiteral(" (%1)").arg(n) + ext;
        // The search ends at 10000 even if that name is taken, so a caller must not assume the
        // result is free.
        if (!pathIsTaken(candidate) || n >= 10000)
            return candidate;
    }
}

// Gives the finished partial file its final name and returns false if that fails, leaving the
// partial file for the caller to discard. saveLocation may change on the way and afterwards holds
// the name really used.
bool S3ServiceAPI::putInPlace(const QString& temp)
{
    const QByteArray from = QFile::encodeName(temp);
    // rename(2) replaces a link at the target rather than writing through it.
    if (m_replaceExisting)
        return ::rename(from.constData(), QFile::encodeName(saveLocation).constData()) == 0;
    // Never over a file that came while the download ran: it moves on to the next free name.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray to = QFile::encodeName(saveLocation);
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the flag: a hard link fails just as surely on a taken name.
            if (::link(from.constData(), to.constData()) == 0) {
                ::unlink(from.constData());
                return true;
            }
            // Nor with hard links (a FAT disk, some network shares): look, then rename.
            if (errno == EPERM || errno == ENOTSUP || errno == ENOSYS || errno == EINVAL) {
                if (pathIsTaken(saveLocation)) {
                    // Sets the same error a refused rename gives, so that the test below moves on
                    // to the next free name instead of failing.
                    errno = EEXIST;
                } else {
                    return ::rename(from.constData(), to.constData()) == 0;
                }
            }
        }
        if (errno != EEXIST)
            return false;
        saveLocation = freeName(saveLocation);
    }
    return false;
}

// Only the first failure of a download gets through. Stopping a connection or refusing a chunk may
// lead to another failure call, which finds m_downloading false and is not reported twice.
void S3ServiceAPI::failRestore(const QString& error)
{
    if (!m_downloading)
        return;
    discardPartial();
    finishRestore(error);
}

void S3ServiceAPI::finishRestore(const QString& error)
{
    // Must precede the delegate call: S3RestoreRun starts its next object from inside
    // getObjectDidEnd, and getObject would refuse it as busy.
    m_downloading = false;
    Log::write(error.isEmpty() ? QStringLiteral("Closing the file") : QStringLiteral("getObjectFailed: %1").arg(error));
    retire();
    if (_del)
        _del->getObjectDidEnd(this, error);
}

// Undoes what the download left on disk. An open mFileHandle marks a partial file that is still
// ours to delete, so calling this again does nothing.
void S3ServiceAPI::discardPartial()
{
    if (mFileHandle) {
        mFileHandle->close();
        ::unlink(QFile::encodeName(m_partialPath).constData());
        mFileHandle.reset();
        m_partialPath.clear();
    }
    // Only the folders this download made, innermost first, and only while empty.
    for (auto it = mCreatedSubDirs.crbegin(); it != mCreatedSubDirs.crend(); ++it)
        ::rmdir(QFile::encodeName(*it).constData());
    mCreatedSubDirs.clear();
}

// Stops the download without a report to the delegate; the caller has to announce the end itself.
// The counter moves even when nothing is downloading, since a refused request may still have its
// report waiting.
void S3ServiceAPI::cancelGetObject()
{
    ++m_generation; // drops a refusal not yet reported
    if (!m_downloading)
        return;
    // The connection is stopped before the partial file is removed, so that no further chunk
    // arrives for a file already gone.
    if (currentRequest)
        currentRequest->cancelConnection();
    discardPartial();
    m_downloading = false;
    retire();
}
