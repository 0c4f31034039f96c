/*
 * Performs mount and unmount requests, either queued for a worker thread or directly on the
 * caller's thread. Both ways end in _processRequest(), and _requestProcLock lets only one request
 * at a time through it. A request travels as a dictionary made by makeRequest() and read back
 * under the same keys. Results of queued requests are dropped; only addRequestSync() reports one.
 */
#include "QNServerVolumeMounter.h"

#include "Clock.h"
#include "ShareMounter.h"

namespace {

const QString kCommand = QStringLiteral("MntCommand");
const QString kServerIP = QStringLiteral("MntServerIP");
const QString kServerHost = QStringLiteral("MntServerHost");
const QString kVolume = QStringLiteral("MntVolume");

// A request queued just after the worker found nothing waits up to this long before it is picked
// up.
constexpr int64_t kPollMs = 500;

} // namespace

QNServerVolumeMounter::QNServerVolumeMounter(ShareMounter* mounter, Clock* clock)
    : m_mounter(mounter ? *mounter : ShareMounter::shared()), m_clock(clock ? *clock : Clock::system())
{
    // Set before the thread starts: set afterwards, it could overwrite the false that a quickly
    // ending worker writes.
    m_runningMountThread = true;
    m_thread = std::thread([this] { serverVolumeMountThread(); });
}

QNServerVolumeMounter::~QNServerVolumeMounter()
{
    stop();
}

void QNServerVolumeMounter::stop()
{
    requestStop();
    // The check allows repeated calls, such as the destructor's after an explicit stop(); joining
    // a thread twice would throw.
    if (m_thread.joinable())
        m_thread.join();
}

QVariantMap QNServerVolumeMounter::makeRequest(int command, const QString& serverIp,
                                               const QString& serverName, const QString& volumeName)
{
    return {{kCommand, command}, {kServerIP, serverIp}, {kServerHost, serverName},
            {kVolume, volumeName}};
}

// Taking the processing lock as well makes this wait for a request being performed, which is not
// interrupted.
void QNServerVolumeMounter::cancelAllRequests()
{
    std::lock_guard queue(_requestQueueLock);
    std::lock_guard proc(_requestProcLock);
    _requestQueue.clear();
}

int QNServerVolumeMounter::numberOfQueuedRequests() const
{
    std::lock_guard queue(_requestQueueLock);
    return int(_requestQueue.size());
}

void QNServerVolumeMounter::addRequestAsync(int command, const QString& serverIp,
                                            const QString& serverName, const QString& volumeName)
{
    std::lock_guard queue(_requestQueueLock);
    _requestQueue.push_back(makeRequest(command, serverIp, serverName, volumeName));
}

// Both locks are held until the mount or unmount has ended, so addRequestAsync() on another thread
// blocks that long. Dropping the queued requests for this share first keeps an older queued
// unmount from undoing a mount made here.
bool QNServerVolumeMounter::addRequestSync(int command, const QString& serverIp,
                                           const QString& serverName, const QString& volumeName)
{
    std::lock_guard queue(_requestQueueLock);
    std::lock_guard proc(_requestProcLock);
    const QVariantMap request = makeRequest(command, serverIp, serverName, volumeName);
    _cancelRequest(request);
    return _processRequest(request);
}

void QNServerVolumeMounter::serverVolumeMountThread()
{
    while (!m_exitMountThread) {
        std::unique_lock queue(_requestQueueLock);
        if (!_requestQueue.empty()) {
            // Copied, because pop_front() destroys the element that front() refers to.
            const QVariantMap request = _requestQueue.front();
            _requestQueue.pop_front();
            // Released before the slow work, so that callers can go on queueing, and before the
            // processing lock is taken, so the worker never holds both locks.
            queue.unlock();
            std::lock_guard proc(_requestProcLock);
            _processRequest(request);
        } else {
            queue.unlock();
            m_clock.sleepMs(kPollMs);
        }
    }
    m_runningMountThread = false;
}

QString QNServerVolumeMounter::_findMountedPath(const QVariantMap& request) const
{
    return m_mounter.findMountedPath(request.value(kVolume).toString(),
                                     request.value(kServerIP).toString(),
                                     request.value(kServerHost).toString());
}

// The caller must hold the queue lock. Command and IP address are not compared: a queued mount and
// a queued unmount of the share both go, whatever address they were made with.
void QNServerVolumeMounter::_cancelRequest(const QVariantMap& request)
{
    const QString host = request.value(kServerHost).toString();
    const QString volume = request.value(kVolume).toString();
    std::erase_if(_requestQueue, [&](const QVariantMap& queued) {
        return queued.value(kServerHost).toString().compare(host, Qt::CaseInsensitive) == 0 &&
               queued.value(kVolume).toString().compare(volume, Qt::CaseInsensitive) == 0;
    });
}

// A share that is already mounted counts as success, so the same mount may be requested again and
// again.
bool QNServerVolumeMounter::_doMount(const QVariantMap& request)
{
    if (!_findMountedPath(request).isEmpty())
        return true;
    return m_mounter.mount(request.value(kServerIP).toString(),
                           request.value(kServerHost).toString(),
                           request.value(kVolume).toString());
}

// A share that is not mounted counts as success. The path is looked up once, and a failed unmount
// is tried one more time before false is returned.
bool QNServerVolumeMounter::_doUnmount(const QVariantMap& request)
{
    const QString path = _findMountedPath(request);
    if (path.isEmpty())
        return true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_mounter.unmount(path))
            return true;
    }
    return false;
}

bool QNServerVolumeMounter::_processRequest(const QVariantMap& request)
{
    bool ok = false;
    const int command = request.value(kCommand).toInt(&ok);
    // A request without a readable command would otherwise be taken for command 0.
    if (!ok)
        return false;
    switch (command) {
    case Mount:
        return _doMount(request);
    case Unmount:
        return _doUnmount(request);
    default:
        return false;
    }
}
