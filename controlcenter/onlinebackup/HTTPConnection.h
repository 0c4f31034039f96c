#pragma once

#include "Http.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

// One asynchronous exchange with the storage service, on the main thread: buffered (the body is
// gathered and handed over at the end) or streaming (the answer and each chunk are passed on).
class HTTPConnection
{
public:
    struct Target {
        std::function<void(HTTPConnection*, const QByteArray& body)> finished; // body: buffered mode only
        std::function<void(HTTPConnection*, const QString& error)> failed;
        std::function<void(HTTPConnection*, int status, qint64 length)> response; // streaming mode
        std::function<bool(HTTPConnection*, const QByteArray& chunk)> data;        // streaming mode
    };

    // A body longer than this fails a buffered exchange.
    static constexpr qint64 kMaxBufferedBody = 8 * 1024 * 1024;

    HTTPConnection() = default;
    ~HTTPConnection();

    bool startConnection(const HttpRequest& request, Target target);
    bool startRestore(const HttpRequest& request, Target target);
    void cancelConnection();
    // The status of the answer, 0 before it came.
    int status() const { return m_status; }

private:
    void start(const HttpRequest& request, bool streaming);

    Target m_target;
    std::unique_ptr<HttpStream> mConnection;
    QByteArray mReceivedData;
    int m_status = 0;
};
