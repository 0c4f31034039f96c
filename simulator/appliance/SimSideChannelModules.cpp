/*
 * Two modules that run beside the appliances: one logs the keep-alive datagrams that reach them,
 * the other sends liveness probes from their addresses. Both make one helper object per appliance
 * in start() and drop the helpers in stop(), which the destructors call as well. The probes share
 * a single thread that visits appliances and targets in turn. A mutex guards its exit flag, and a
 * condition variable cuts the pause between rounds short.
 */
#include "SimSideChannelModules.h"

#include "SimAppliance.h"
#include "SimKeepAliveReceiver.h"
#include "SimLivenessProber.h"
#include "SimLog.h"

#include "Clock.h"
#include "NetInterfaces.h"

#include <algorithm>
#include <chrono>

namespace {

// How long a probe waits for its echo: a second, shortened with the other waits of a test run
// but never below what a loaded machine needs to echo on loopback.
int probeBoundMs()
{
    // If the scaled second comes to 100 ms the result is 250, and unscaled it stays 1000.
    return int(std::max<int64_t>(Clock::scaled(1000), 250));
}

} // namespace

SimKeepAliveModule::SimKeepAliveModule(uint16_t port)
    : m_port(port)
{
}

SimKeepAliveModule::~SimKeepAliveModule()
{
    stop();
}

bool SimKeepAliveModule::start(SimServer& server, QString* error)
{
    // The callback takes the log pointer and a copy of the name, so the receiver's thread does not
    // touch the appliance itself. The log must outlive the receivers.
    SimLog* log = &server.log();
    for (const auto& a : server.appliances()) {
        const QString appliance = a->name();
        // Called on the receiver's thread right after the datagram came in; SimLog is thread-safe.
        auto receiver = std::make_unique<SimKeepAliveReceiver>([log, appliance](const QString& line) {
            log->line(QStringLiteral("%1: %2 at %3 ms").arg(appliance, line).arg(Clock::system().monotonicMs()));
        });
        // If one address fails, the receivers started before it stay in m_receivers until stop()
        // or the destructor clears them.
        if (!receiver->start(a->address(), m_port, error))
            return false;
        m_receivers.push_back(std::move(receiver));
    }
    return true;
}

void SimKeepAliveModule::stop()
{
    // Destroying the receivers ends them. A second call finds an empty list, so stop() followed by
    // the destructor does no harm.
    m_receivers.clear();
}

bool SimLivenessModule::parseTarget(const QString& text, Target* out)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() > 2)
        return false;
    Target t;
    t.port = SimLivenessProber::kAliveCheckPort;
    // Loopback only, like the appliances: a probe never leaves this machine.
    const std::optional<uint32_t> address = NetInterfaces::fromDotted(parts[0]);
    if (!address || (*address >> 24) != 127)
        return false;
    t.address = *address;
    if (parts.size() == 2) {
        bool ok = false;
        const uint port = parts[1].toUInt(&ok);
        // Checked before the cast to 16 bits, which would turn 65536 into 0.
        if (!ok || port == 0 || port > 65535)
            return false;
        t.port = uint16_t(port);
    }
    *out = t;
    return true;
}

SimLivenessModule::SimLivenessModule(QList<Target> targets, int64_t intervalMs)
    : m_targets(std::move(targets))
    , m_intervalMs(intervalMs)
{
}

SimLivenessModule::~SimLivenessModule()
{
    // A std::thread destroyed while still joinable ends the program, so the join in stop() must
    // happen before the members go.
    stop();
}

bool SimLivenessModule::start(SimServer& server, QString* error)
{
    SimLog* log = &server.log();
    for (const auto& a : server.appliances()) {
        const QString appliance = a->name();
        auto prober = std::make_unique<SimLivenessProber>([log, appliance](const QString& line) {
            log->line(QStringLiteral("%1: %2").arg(appliance, line));
        });
        if (!prober->open(a->address(), error))
            return false;
        m_probers.push_back(std::move(prober));
    }
    // No lock is needed, as the thread does not exist yet. It starts once all probers are open,
    // and m_probers then stays unchanged until stop() has joined it.
    m_exit = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void SimLivenessModule::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex so that the change cannot fall between the thread's test of the flag
        // and its sleep, where the wake-up would be lost.
        m_exit = true;
    }
    m_wake.notify_all();
    // The join comes before the clear because run() still uses the probers. After a failed start()
    // there is no thread, and joinable() skips the join.
    if (m_thread.joinable())
        m_thread.join();
    m_probers.clear();
}

void SimLivenessModule::run()
{
    for (;;) {
        for (const auto& prober : m_probers) {
            for (const Target& t : m_targets) {
                {
                    // The flag is tested before each probe and the lock released during it, so
                    // stop() waits for the probe under way but not for the rest of the round.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_exit)
                        return;
                }
                prober->probe(t.address, t.port, probeBoundMs());
            }
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        // With no interval the thread ends after one round and stays joinable until stop().
        if (m_intervalMs <= 0)
            return;
        // Returns true when stop() was called and false when the time ran out, which starts the
        // next round. The pause counts from the end of a round: two probes of 250 ms and an
        // interval of 1000 make rounds start about 1500 ms apart.
        if (m_wake.wait_for(lock, std::chrono::milliseconds(m_intervalMs), [this] { return m_exit; }))
            return;
    }
}
