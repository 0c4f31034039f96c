#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// One HTTP GET whose body is handed over as it arrives, for callers that stream it to disk.
// Never cached ("Cache-Control: no-cache", network only); the transfer time-out runs through the
// clock seam's scale. Signals come on the thread that owns the object, in this order:
// responseReceived once, dataReceived any number of times, then finished or failed. cancel()
// stops it with no further signal. The time-out bounds a silence; a deadline bounds the whole
// transfer, so that a server trickling a byte now and then cannot hold it for ever.
class HttpDownload : public QObject
{
    Q_OBJECT
public:
    explicit HttpDownload(QObject* parent = nullptr);
    ~HttpDownload() override;

    // False when the URL is no http or https URL. deadlineMs 0: no deadline.
    bool start(const QUrl& url, int timeoutMs = 30000, int deadlineMs = 0);
    void cancel();
    QUrl url() const { return m_url; }

signals:
    // status: the HTTP status; expectedLength: Content-Length, or -1 when the answer has none.
    void responseReceived(int status, qint64 expectedLength);
    void dataReceived(const QByteArray& chunk);
    void finished();
    void failed(const QString& description);

private:
    void onMetaData();
    void onReadyRead();
    void onFinished();

    QNetworkAccessManager* m_nam = nullptr;
    QPointer<QNetworkReply> m_reply;
    QTimer m_deadline;
    QUrl m_url;
    bool m_responded = false;
};
