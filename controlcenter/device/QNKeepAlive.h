#pragma once

#include "QNKeepAliveJob.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Tells every appliance whose ports this machine holds, once every 8 seconds, which of them it
// still uses: one "KA" datagram per appliance to its UDP port 49235. A sender thread makes one
// pass over the jobs per second.
class QNKeepAlive
{
public:
    static constexpr uint16_t kKeepAlivePort = 49235;
    // Milliseconds between two passes of the sender.
    static constexpr int64_t kTickMs = 1000;

    // Datagrams go to port of each appliance. Without startSender no thread runs and passes
    // are made by runOnePass() only.
    explicit QNKeepAlive(uint16_t port = kKeepAlivePort, bool startSender = true);
    // Stops the sender and waits for it.
    ~QNKeepAlive();

    QNKeepAlive(const QNKeepAlive&) = delete;
    QNKeepAlive& operator=(const QNKeepAlive&) = delete;

    // Registers a held port of the appliance at ipAddress (host order), creating its job.
    void addQKAJob(uint32_t ipAddress, const QString& withPort);
    // Forgets the port; the job goes with its last port. Unknown addresses and names are ignored.
    void removeQKAJob(uint32_t ipAddress, const QString& withPort);

    // One pass of the sender: counts every job down and sends the datagrams that are due.
    void runOnePass();
    // Asks the sender to end without waiting. A sender asleep on a manual fake clock ends once
    // the clock has been advanced past its tick.
    void requestStop();
    // Asks the sender to end and joins it; idempotent.
    void stop();

    // Passes made so far.
    int passes() const { return m_passes; }
    // The jobs as (address, port names), in creation order.
    QList<QPair<uint32_t, QStringList>> jobs() const;

    // The datagram naming ports: u16 big-endian length, "KA", each name and a NUL, a final NUL.
    // Empty names are left out. Empty when no name is left, or when the datagram would not fit
    // one UDP datagram.
    static QByteArray keepAlivePacket(const QStringList& ports);

private:
    QNKeepAliveJob* searchJob(uint32_t ipAddress);
    void sendQNKeepAlivePacket(const QNKeepAliveJob& job);
    void qnKeepAliveThread();
    void sleepOneTick();

    const uint16_t m_port;
    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<QNKeepAliveJob>> qkaJobs;

    std::atomic<int> m_passes{0};
    std::atomic<bool> m_exitQKAThread{false};
    std::atomic<bool> m_endQKAThread{true};
    // Wakes a real-time sleep early when the sender is asked to end.
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    std::thread m_thread;
};
