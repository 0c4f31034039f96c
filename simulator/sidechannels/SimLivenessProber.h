#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

// The appliance's liveness check: sends the probe 00 04 42 53 from the appliance's address to a
// computer's UDP 49501 and waits for the same four bytes to come back.
class SimLivenessProber
{
public:
    static constexpr uint16_t kAliveCheckPort = 49501;

    struct Record {
        uint32_t computer = 0; // host order
        uint16_t port = 0;
        bool answered = false;
        QByteArray reply; // the first datagram that came back, if any
    };

    // log receives one sentence per probe; none when empty.
    explicit SimLivenessProber(std::function<void(const QString&)> log = {});
    ~SimLivenessProber();

    SimLivenessProber(const SimLivenessProber&) = delete;
    SimLivenessProber& operator=(const SimLivenessProber&) = delete;

    // Binds the appliance's address (host order) and a free port. False, with the reason in
    // *error, when the socket cannot be set up.
    bool open(uint32_t address, QString* error = nullptr);
    void close();

    // Sends payload (the probe when empty) to computer:port and waits at most boundMs for a
    // datagram from there. True when the exact probe came back. Every call is recorded.
    bool probe(uint32_t computer, uint16_t port = kAliveCheckPort, int boundMs = 1000,
               const QByteArray& payload = {});

    QList<Record> records() const;

    static QByteArray probeBytes();

private:
    std::function<void(const QString&)> m_log;
    int m_socket = -1;
    mutable std::mutex m_mutex;
    std::vector<Record> m_records; // copied element by element for readers on other threads
};
