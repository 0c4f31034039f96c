#include "Http.h"

#include "Clock.h"
#include "MainThread.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <memory>

namespace {

// A fixed text per kind of failure: Qt's own texts can quote the address, which may carry keys.
QString transportError(QNetworkReply::NetworkError e)
{
    switch (e) {
    case QNetworkReply::ConnectionRefusedError: return QStringLiteral("connection refused");
    case QNetworkReply::RemoteHostClosedError: return QStringLiteral("connection closed by the server");
    case QNetworkReply::HostNotFoundError: return QStringLiteral("host not found");
    case QNetworkReply::TimeoutError: return QStringLiteral("timed out");
    case QNetworkReply::SslHandshakeFailedError: return QStringLiteral("secure connection failed");
    default: return QStringLiteral("network error %1").arg(int(e));
    }
}

HttpResponse runOnMainThread(const HttpRequest& req)
{
    HttpResponse out;
    if (!req.url.isValid() || (req.url.scheme() != QLatin1String("http") && req.url.scheme() != QLatin1String("https"))) {
        out.error = QStringLiteral("not an HTTP address");
        return out;
    }
    QNetworkAccessManager manager;
    QNetworkRequest nr(req.url);
    nr.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    nr.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    for (const auto& h : req.headers)
        nr.setRawHeader(h.first, h.second);

    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        manager.sendCustomRequest(nr, req.method, req.body), [](QNetworkReply* r) {
            r->disconnect();
            r->abort();
            r->deleteLater();
        });
    bool finished = false;
    bool tooLarge = false;
    // The transport thread reads ahead only this far, and an answer that declares a length over
    // the cap is dropped before its body is fetched at all.
    reply->setReadBufferSize(std::min<qint64>(req.maxBody + 1, 256 * 1024));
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
    if (tooLarge) {
        out.body.clear();
        out.error = QStringLiteral("the answer is too large");
        return out;
    }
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
    MainThread::invoke([&] { out = runOnMainThread(request); });
    return out;
}

bool Http::isLoopback(const QUrl& url)
{
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}
