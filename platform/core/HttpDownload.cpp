/*
 * Downloads one URL at a time and reports it through signals: the status and length, the data as
 * it arrives, then finished or failed. m_reply is the running exchange and is null when idle. It
 * is cleared before an end is announced, and cancel() clears it without announcing anything.
 */
#include "HttpDownload.h"

#include "Clock.h"
#include "Http.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

HttpDownload::HttpDownload(QObject* parent) : QObject(parent), m_nam(new QNetworkAccessManager(this))
{
    m_deadline.setSingleShot(true);
    // Connected once and reused by every start(). cancel() comes before the signal, so a listener
    // may start the next download from it.
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (!m_reply)
            return;
        cancel();
        emit failed(Http::deadlineText());
    });
}

HttpDownload::~HttpDownload()
{
    cancel();
}

// Cancels a running download silently, even if the new address is then refused; a refusal is told
// only by the return value.
bool HttpDownload::start(const QUrl& url, int timeoutMs, int deadlineMs)
{
    cancel();
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return false;
    m_url = url;
    m_responded = false;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Cache-Control", "no-cache");
    // Bounds a silence between bytes, whereas m_deadline bounds the whole download; a deadline of
    // 0 or less sets none.
    request.setTransferTimeout(int(Clock::scaled(timeoutMs)));
    m_reply = m_nam->get(request);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &HttpDownload::onMetaData);
    connect(m_reply, &QNetworkReply::readyRead, this, &HttpDownload::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &HttpDownload::onFinished);
    if (deadlineMs > 0)
        m_deadline.start(int(Clock::scaled(deadlineMs)));
    return true;
}

void HttpDownload::cancel()
{
    m_deadline.stop();
    if (!m_reply)
        return;
    QNetworkReply* reply = m_reply;
    // Cleared and disconnected before abort(), which emits finished and would otherwise lead into
    // onFinished().
    m_reply = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
}

// Emits the response at most once. The other two slots call it first, so it precedes the data.
void HttpDownload::onMetaData()
{
    if (m_responded || !m_reply)
        return;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    m_responded = true;
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    emit responseReceived(status.toInt(), length.isValid() ? length.toLongLong() : -1);
}

void HttpDownload::onReadyRead()
{
    if (!m_reply)
        return;
    onMetaData();
    const QByteArray chunk = m_reply->readAll();
    // A handler may cancel; the reply is then gone.
    if (!chunk.isEmpty() && m_reply)
        emit dataReceived(chunk);
}

void HttpDownload::onFinished()
{
    if (!m_reply)
        return;
    onMetaData();
    if (m_reply && m_reply->bytesAvailable() > 0)
        onReadyRead();
    // A listener may have cancelled during the signals above; no end is reported then.
    if (!m_reply)
        return;
    m_deadline.stop();
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    // Deletion waits for the event loop, so error() below can still be read.
    reply->deleteLater();
    // Qt counts an HTTP error status as an error too: a 404 gives responseReceived with 404 and
    // later failed with "network error 203".
    if (reply->error() == QNetworkReply::NoError)
        emit finished();
    else
        emit failed(Http::errorText(int(reply->error())));
}
