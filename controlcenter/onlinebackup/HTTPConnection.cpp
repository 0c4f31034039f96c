/*
 * Runs one HTTP exchange over an HttpStream and reports it through the functions of a Target. Both
 * start methods go through start(), which resets the state of an earlier exchange and installs
 * handlers that either gather the body or pass each chunk on.
 */
#include "HTTPConnection.h"

#include "Log.h"

HTTPConnection::~HTTPConnection()
{
    cancelConnection();
}

// True says only that the exchange was started; errors arrive later through the target's failed
// function.
bool HTTPConnection::startConnection(const HttpRequest& request, Target target)
{
    Log::write(QStringLiteral("startConnection"));
    m_target = std::move(target);
    start(request, false);
    return true;
}

bool HTTPConnection::startRestore(const HttpRequest& request, Target target)
{
    Log::write(QStringLiteral("startRestore"));
    m_target = std::move(target);
    start(request, true);
    return true;
}

void HTTPConnection::start(const HttpRequest& request, bool streaming)
{
    mReceivedData.clear();
    m_status = 0;
    HttpStream::Handlers h;
    h.response = [this, streaming](int status, qint64 length) {
        m_status = status;
        if (streaming && m_target.response)
            m_target.response(this, status, length);
        else
            mReceivedData.clear(); // only the body after the last answer counts
    };
    h.data = [this, streaming](const QByteArray& chunk) {
        if (streaming)
            return m_target.data ? m_target.data(this, chunk) : true;
        // Exactly 8388608 bytes still pass; one more drops the body, cancels and reports the
        // failure.
        if (mReceivedData.size() + chunk.size() > kMaxBufferedBody) {
            mReceivedData.clear();
            const auto failed = m_target.failed;
            cancelConnection();
            if (failed)
                failed(this, QStringLiteral("the answer is too large"));
            return false;
        }
        mReceivedData += chunk;
        return true;
    };
    h.finished = [this, streaming](int status, const QString& error) {
        m_status = status;
        // Copied because the function called may start this object again, which replaces m_target.
        const Target t = m_target;
        if (!error.isEmpty()) {
            Log::write(QStringLiteral("connection didFailWithError: %1").arg(error));
            if (t.failed)
                t.failed(this, error);
            return;
        }
        Log::write(QStringLiteral("connectionDidFinishLoading"));
        if (t.finished)
            t.finished(this, streaming ? QByteArray() : mReceivedData);
    };
    mConnection = std::make_unique<HttpStream>(request, std::move(h));
}

// The stream is cancelled but not destroyed, since the size check calls this from inside the
// stream's own data handler.
void HTTPConnection::cancelConnection()
{
    if (mConnection)
        mConnection->cancel();
}
