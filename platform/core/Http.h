#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

// One HTTP request, made synchronously: the caller waits (on the main thread in a nested event
// loop, so the application keeps running) until the answer, a transport error or the time-out.
// Nothing is cached. The request and the answer are never logged here: they may carry secrets.
struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int timeoutMs = 60000;           // through the clock seam, scaled by OMBREL_TIME_SCALE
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
};
