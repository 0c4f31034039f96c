#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

// One HTTP request, made synchronously: the caller waits (on the main thread in a nested event
// loop, so the application keeps running) until the answer, a transport error or the time-out.
// Nothing is cached. The request and the answer are never logged here: they may carry secrets.
struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Both through the clock seam, scaled by OMBREL_TIME_SCALE. The time-out bounds a silence
    // (HttpStream) or the whole request (Http::request); the deadline bounds a whole exchange of
    // HttpStream even while bytes trickle in (0: none).
    int timeoutMs = 60000;
    int deadlineMs = 0;
    qint64 maxBody = 4 * 1024 * 1024; // a longer body fails the request
};

struct HttpResponse {
    int status = 0;   // the HTTP status; 0 when no HTTP answer came
    QByteArray body;  // the body, also of an error status
    QString error;    // why no usable answer came (connection, time-out, body too large); else empty

    bool answered() const { return status > 0 && error.isEmpty(); }
};

class Http
{
public:
    // Runs the request on the main thread (a worker's call is handed over and waits).
    static HttpResponse request(const HttpRequest& request);
    // True for a URL whose host is a loopback address ("localhost", 127/8, ::1).
    static bool isLoopback(const QUrl& url);
    // Words for a transport failure (QNetworkReply::NetworkError), never quoting the address.
    static QString errorText(int networkError);
    // The words of an exchange that outran its deadline.
    static QString deadlineText();
};

// One HTTP exchange run asynchronously on the main thread's event loop, streaming its body: the
// answer's status and announced length, then each chunk, then the end. Nothing is cached,
// redirects are not followed (signed headers must not travel elsewhere) and authentication
// challenges are left unanswered, so they end the exchange with its status. The system's proxy
// settings apply. Texts of errors never quote the address or headers.
class HttpStream
{
public:
    struct Handlers {
        // The answer's HTTP status and its Content-Length (-1 when none).
        std::function<void(int status, qint64 length)> response;
        // A chunk of the body; answering false cancels the exchange (no end is reported then).
        std::function<bool(const QByteArray& chunk)> data;
        // The end: status 0 and an error text when no HTTP answer came, the transfer broke off or
        // the request's deadline passed.
        std::function<void(int status, const QString& error)> finished;
    };

    // Starts the request (on the main thread); handlers run there. Reports never come after
    // cancel() or the object's destruction. A handler may call cancel() but must not destroy
    // the object.
    HttpStream(const HttpRequest& request, Handlers handlers);
    ~HttpStream();
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    void cancel();
    bool isRunning() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
