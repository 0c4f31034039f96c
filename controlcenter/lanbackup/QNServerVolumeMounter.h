#pragma once

#include "QNStorageDataBase.h"

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

class ShareMounter;

// Keeps the appliances' shares mounted: queued requests are performed in order by a worker that
// looks at its queue every half second; a synchronous request runs on the caller's thread once the
// request at work has ended. Lock order: the queue lock before the processing lock.
class Clock;

class QNServerVolumeMounter : public QNMountRequestQueue
{
public:
    // mounter: where mounts go (the shared one when none); clock: what the worker's half-second
    // looks sleep on (the real one when none; a test's clock must not be driven by an idle
    // worker). Neither is owned. The worker starts at once.
    explicit QNServerVolumeMounter(ShareMounter* mounter = nullptr, Clock* clock = nullptr);
    ~QNServerVolumeMounter() override;
    QNServerVolumeMounter(const QNServerVolumeMounter&) = delete;
    QNServerVolumeMounter& operator=(const QNServerVolumeMounter&) = delete;

    void cancelAllRequests();
    void addRequestAsync(int command, const QString& serverIp, const QString& serverName,
                         const QString& volumeName) override;
    // Drops every queued request for the same host and share, then performs this one.
    bool addRequestSync(int command, const QString& serverIp, const QString& serverName,
                        const QString& volumeName);

    // Stops the worker and waits for it to end, at most one poll interval (quit, tests). Queued
    // requests stay unperformed.
    void stop();
    // Asks the worker to end after its current request or sleep, without waiting.
    void requestStop() { m_exitMountThread = true; }
    bool isRunning() const { return m_runningMountThread; }
    int numberOfQueuedRequests() const;

    static QVariantMap makeRequest(int command, const QString& serverIp, const QString& serverName,
                                   const QString& volumeName);

private:
    void serverVolumeMountThread();
    QString _findMountedPath(const QVariantMap& request) const;
    void _cancelRequest(const QVariantMap& request);
    bool _doMount(const QVariantMap& request);
    bool _doUnmount(const QVariantMap& request);
    bool _processRequest(const QVariantMap& request);

    ShareMounter& m_mounter;
    Clock& m_clock;
    std::deque<QVariantMap> _requestQueue;
    mutable std::mutex _requestQueueLock;
    std::mutex _requestProcLock;
    std::atomic<bool> m_runningMountThread{false};
    std::atomic<bool> m_exitMountThread{false};
    std::thread m_thread;
};
