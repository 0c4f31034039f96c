#pragma once

#include "SimServer.h"

#include <QList>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class SimKeepAliveReceiver;
class SimLivenessProber;

// Every appliance hears the computers' keep-alive datagrams on its own address. Each datagram
// becomes one log line: "<appliance>: keep-alive from <addr>:<port> ports <names> at <ms> ms",
// the time on the monotonic clock, so tests can measure the interval between two of them.
class SimKeepAliveModule : public SimModule
{
public:
    explicit SimKeepAliveModule(uint16_t port);
    ~SimKeepAliveModule() override;

    QString name() const override { return QStringLiteral("keep-alive"); }
    bool start(SimServer& server, QString* error) override;
    void stop() override;

private:
    uint16_t m_port;
    std::vector<std::unique_ptr<SimKeepAliveReceiver>> m_receivers;
};

// Every appliance probes the given computers' liveness responders from its own address: once at
// start, then every intervalMs when it is not 0. Probes run on a thread of their own, so the
// appliances keep answering while a probe waits for its echo.
class SimLivenessModule : public SimModule
{
public:
    struct Target {
        uint32_t address = 0; // host order
        uint16_t port = 0;
    };

    // Parses "ADDR" or "ADDR:PORT" (dotted IPv4 in 127/8; the port defaults to the responder's).
    static bool parseTarget(const QString& text, Target* out);

    SimLivenessModule(QList<Target> targets, int64_t intervalMs);
    ~SimLivenessModule() override;

    QString name() const override { return QStringLiteral("liveness"); }
    bool start(SimServer& server, QString* error) override;
    void stop() override;

private:
    void run();

    QList<Target> m_targets;
    int64_t m_intervalMs;
    std::vector<std::unique_ptr<SimLivenessProber>> m_probers;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_exit = false;
    std::thread m_thread;
};
