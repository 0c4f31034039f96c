/*
 * Runs HTTP exchanges on the main thread in two forms. Http::request collects a whole answer,
 * waiting in runOnMainThread until the reply finishes or the time-out passes; a worker's call is
 * handed over to the main thread first. HttpStream returns at once and reports through handlers:
 * its Impl passes on the status, then the body in chunks, then the end. In Impl a non-null reply
 * means the exchange is running, and its steps test it again after calling a handler, since the
 * handler may have cancelled.
 */
#include "Http.h"

#include "Clock.h"
#include "MainThread.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

QString transportError(QNetworkReply::NetworkError e)
{
    return Http::errorText(int(e));
}

bool isHttpUrl(const QUrl& url)
{
    return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

QNetworkRequest networkRequest(const HttpRequest& req)
{
    QNetworkRequest nr(req.url);
    nr.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    nr.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // setRawHeader replaces an earlier value, so of two entries with the same name the last one is
    // sent.
    for (const auto& h : req.headers)
        nr.setRawHeader(h.first, h.second);
    return nr;
}

HttpResponse runOnMainThread(const HttpRequest& req)
{
    HttpResponse out;
    if (!isHttpUrl(req.url)) {
        out.error = QStringLiteral("not an HTTP address");
        return out;
    }
    // Declared before reply so that it is destroyed after it; the reply's deleter still needs its
    // manager.
    QNetworkAccessManager manager;
    const QNetworkRequest nr = networkRequest(req);

    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        manager.sendCustomRequest(nr, req.method, req.body), [](QNetworkReply* r) {
            // Must come first: abort() emits finished, and the flags the lambdas write to are
            // declared after reply, so they are already gone when this deleter runs.
            r->disconnect();
            r->abort();
            r->deleteLater();
        });
    bool finished = false;
    bool tooLarge = false;
    // The transport thread reads ahead only this far, and an answer that declares a length over
    // the cap is dropped before its body is fetched at all.
    reply->setReadBufferSize(std::min<qint64>(req.maxBody + 1, 256 * 1024));
    // With the default cap of 4194304 bytes, a declared length of 5000000 is aborted here. abort()
    // emits finished, which also ends the wait below. An answer without a declared length is
    // caught by the readyRead count instead.
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (!tooLarge && length.isValid() && length.toLongLong() > req.maxBody) {
            tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&] {
        if (tooLarge)
            return;
        // Tested before appending, so out.body never grows past maxBody; a body of exactly maxBody
        // bytes is accepted.
        if (out.body.size() + reply->bytesAvailable() > req.maxBody) {
            tooLarge = true;
            reply->abort();
            return;
        }
        out.body += reply->readAll();
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, reply.get(), [&] { finished = true; });

    const int bound = int(Clock::scaled(req.timeoutMs));
    MainThread::wait([&] { return finished; }, 10, bound);
    if (!finished) {
        out.error = QStringLiteral("timed out");
        return out;
    }
    // Tested before the status is read: an aborted answer may already have one, such as 200, and
    // would pass for a success with an empty body.
    if (tooLarge) {
        out.body.clear();
        out.error = QStringLiteral("the answer is too large");
        return out;
    }
    // Picks up bytes that the readyRead handler hasn't taken, under the same cap.
    if (reply->bytesAvailable() > 0) {
        if (out.body.size() + reply->bytesAvailable() > req.maxBody) {
            out.body.clear();
            out.error = QStringLiteral("the answer is too large");
            return out;
        }
        out.body += reply->readAll();
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    out.status = status.isValid() ? status.toInt() : 0;
    if (out.status <= 0) {
        out.status = 0;
        out.body.clear();
        out.error = transportError(reply->error());
    }
    return out;
}

} // namespace

HttpResponse Http::request(const HttpRequest& request)
{
    if (MainThread::isMainThread())
        return runOnMainThread(request);
    HttpResponse out;
    // The lambda refers to this frame's locals, so this relies on invoke returning only after it
    // has run.
    MainThread::invoke([&] { out = runOnMainThread(request); });
    return out;
}

// A fixed text per kind of failure: Qt's own texts can quote the address, which may carry keys.
QString Http::errorText(int networkError)
{
    switch (QNetworkReply::NetworkError(networkError)) {
    case QNetworkReply::ConnectionRefusedError: return QStringLiteral("connection refused");
    case QNetworkReply::RemoteHostClosedError: return QStringLiteral("connection closed by the server");
    case QNetworkReply::HostNotFoundError: return QStringLiteral("host not found");
    case QNetworkReply::TimeoutError: return QStringLiteral("timed out");
    // Qt aborts a transfer that stays silent past its time-out with this code.
    case QNetworkReply::OperationCanceledError: return QStringLiteral("the server stopped answering");
    case QNetworkReply::SslHandshakeFailedError: return QStringLiteral("secure connection failed");
    case QNetworkReply::ProxyConnectionRefusedError: return QStringLiteral("the proxy refused the connection");
    case QNetworkReply::ProxyConnectionClosedError: return QStringLiteral("connection closed by the proxy");
    case QNetworkReply::ProxyNotFoundError: return QStringLiteral("proxy not found");
    case QNetworkReply::ProxyTimeoutError: return QStringLiteral("the proxy stopped answering");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError: return QStringLiteral("the network is not available");
    // Other codes are shown by number, for example "network error 99".
    default: return QStringLiteral("network error %1").arg(networkError);
    }
}

QString Http::deadlineText()
{
    return QStringLiteral("the server took too long to answer");
}

bool Http::isLoopback(const QUrl& url)
{
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// State of one exchange. The reply is a child of manager, so destroying Impl destroys a reply that
// is still waiting for its queued deletion.
struct HttpStream::Impl {
    QNetworkAccessManager manager;
    QNetworkReply* reply = nullptr;
    Handlers handlers;
    QTimer deadline;
    bool responded = false;

    // Ends the exchange without reporting anything; a second call does nothing more. reply is
    // cleared before the rest, so the stream already counts as ended while the old reply is wound
    // up.
    void stop()
    {
        deadline.stop();
        if (!reply)
            return;
        QNetworkReply* r = reply;
        reply = nullptr;
        r->disconnect();
        // Aborted from the event loop (aborting inside the reply's own signal upsets it): abort
        // closes the connection at once, where a deletion alone may leave it open, and nothing of
        // this exchange is kept for a later one.
        QNetworkAccessManager* m = &manager;
        // Using r as context makes the captured manager pointer valid: if the manager is destroyed
        // first, it takes r with it and Qt drops the queued call.
        QMetaObject::invokeMethod(
            r,
            [r, m] {
                r->abort();
                r->deleteLater();
                m->clearConnectionCache();
            },
            Qt::QueuedConnection);
    }
    // Reports status and length at most once. It is called from every reply signal, so the
    // response handler runs before any data. Without a status it leaves responded false, and
    // finish() reports the failure.
    void respond()
    {
        if (responded || !reply)
            return;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return;
        responded = true;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // A copy: the handler may cancel, which drops the handlers.
        const auto fn = handlers.response;
        if (fn)
            fn(status.toInt(), length.isValid() ? length.toLongLong() : -1);
    }
    // False when the exchange was cancelled by a handler.
    bool pass()
    {
        // Hands over at most 64 KiB at a time, so 150 KiB waiting arrives as 64, 64 and 22.
        // Without a data handler the bytes are read and discarded.
        while (reply && reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(64 * 1024);
            if (chunk.isEmpty())
                break;
            // Copied for the same reason as in respond(): cancel() inside the handler would
            // otherwise destroy the function while it runs.
            const auto fn = handlers.data;
            if (fn && !fn(chunk)) {
                stop();
                return false;
            }
        }
        return reply != nullptr;
    }
    // Delivers what is still outstanding in order: the status, the remaining body, then the end. A
    // cancel in either of the first two steps leaves the end unreported.
    void finish()
    {
        if (!reply)
            return;
        respond();
        if (!reply || !pass())
            return;
        // Status and error are read now because stop() gives up the reply.
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int code = status.isValid() ? status.toInt() : 0;
        // An answer whose body broke off is a transport failure, whatever its status said.
        const QNetworkReply::NetworkError e = reply->error();
        // Qt numbers connection and proxy errors below ContentAccessDenied and errors from HTTP
        // statuses from there on. A 404 therefore ends with status 404 and no error text, while a
        // connection closed in mid-body after a 200 ends with status 0 and a text.
        const bool transport = code <= 0 || (e != QNetworkReply::NoError && e < QNetworkReply::ContentAccessDenied);
        const QString error = transport ? transportError(e) : QString();
        const Handlers h = handlers;
        // Stopped before the report, so isRunning() is already false inside the finished handler.
        stop();
        if (h.finished)
            h.finished(transport ? 0 : code, error);
    }
};

HttpStream::HttpStream(const HttpRequest& request, Handlers handlers) : d(std::make_unique<Impl>())
{
    d->handlers = std::move(handlers);
    if (!isHttpUrl(request.url)) {
        // Reported from the event loop, like every other end.
        Impl* impl = d.get();
        d->reply = nullptr;
        // The manager as context drops the report if the stream is destroyed first; after cancel()
        // the handlers are empty and nothing is called.
        QTimer::singleShot(0, &d->manager, [impl] {
            if (impl->handlers.finished)
                impl->handlers.finished(0, QStringLiteral("not an HTTP address"));
        });
        return;
    }
    // Only the first proxy the system suggests for this address is used.
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(request.url));
    if (!proxies.isEmpty())
        d->manager.setProxy(proxies.first());
    QNetworkRequest nr = networkRequest(request);
    // A redirect reaches the response handler as an ordinary status, such as 302.
    nr.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    nr.setTransferTimeout(int(Clock::scaled(request.timeoutMs)));
    d->reply = d->manager.sendCustomRequest(nr, request.method, request.body);
    Impl* impl = d.get();
    QObject::connect(d->reply, &QNetworkReply::metaDataChanged, d->reply, [impl] { impl->respond(); });
    QObject::connect(d->reply, &QNetworkReply::readyRead, d->reply, [impl] {
        impl->respond();
        impl->pass();
    });
    QObject::connect(d->reply, &QNetworkReply::finished, d->reply, [impl] { impl->finish(); });
    if (request.deadlineMs > 0) {
        // A server that trickles a byte now and then never trips the silence time-out.
        d->deadline.setSingleShot(true);
        // Runs once for the whole exchange and isn't restarted by incoming data. stop()
        // disconnects the reply before the report, so finish() can't report a second end.
        QObject::connect(&d->deadline, &QTimer::timeout, &d->manager, [impl] {
            const auto fn = impl->handlers.finished;
            impl->stop();
            if (fn)
                fn(0, Http::deadlineText());
        });
        d->deadline.start(int(Clock::scaled(request.deadlineMs)));
    }
}

HttpStream::~HttpStream()
{
    // Emptied before stopping, so no report can follow.
    d->handlers = {};
    d->stop();
}

void HttpStream::cancel()
{
    d->handlers = {};
    d->stop();
}

bool HttpStream::isRunning() const
{
    // Also false for a refused address, even while its finished report is still pending.
    return d->reply != nullptr;
}
