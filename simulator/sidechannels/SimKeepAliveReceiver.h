#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The appliance's end of the keep-alive: receives the computers' "KA" datagrams on UDP 49235,
// checks each, logs it with the port names it carries and keeps a record tests can read.
class SimKeepAliveReceiver
{
public:
    static constexpr uint16_t kKeepAlivePort = 49235;

    struct Record {
        int64_t receivedMs = 0; // steady clock, milliseconds
        uint32_t fromAddress = 0; // host order
        uint16_t fromPort = 0;
        QStringList ports;
    };

    // log receives one sentence per datagram (accepted or rejected), on the receiving thread.
    explicit SimKeepAliveReceiver(std::function<void(const QString&)> log = {});
    ~SimKeepAliveReceiver();

    SimKeepAliveReceiver(const SimKeepAliveReceiver&) = delete;
    SimKeepAliveReceiver& operator=(const SimKeepAliveReceiver&) = delete;

    // Binds address (host order) and port (0 picks a free one) and starts receiving. False, with
    // the reason in *error, when the socket cannot be set up or it runs already.
    bool start(uint32_t address, uint16_t port = kKeepAlivePort, QString* error = nullptr);
    // Stops receiving and closes the socket; idempotent.
    void stop();
    uint16_t port() const { return m_port; }

    // Accepted datagrams, oldest first.
    QList<Record> records() const;
    int rejectedCount() const;
    // Waits (at most boundMs of real time) until at least n datagrams have been accepted.
    bool waitForRecords(int n, int boundMs) const;

    // Checks a datagram: length field equal to its size, "KA", non-empty NUL-terminated names,
    // then one final NUL as its last byte. The names in *ports, the fault in *problem.
    static bool parseKeepAlive(const QByteArray& datagram, QStringList* ports, QString* problem = nullptr);

private:
    void receiveLoop();

    std::function<void(const QString&)> m_log;
    int m_socket = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_exit{false};
    std::thread m_thread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    // A plain vector, copied element by element for readers: a shallow QList copy handed to
    // another thread would share the buffer this thread grows.
    std::vector<Record> m_records;
    int m_rejected = 0;
};
