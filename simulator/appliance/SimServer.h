#pragma once

#include "CommandRegistry.h"
#include "SimState.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;
class SimAppliance;
class SimLog;
class SimPortHook;
class SimServer;

// A part of the simulator with its own sockets or timers (keep-alive receiver, liveness prober,
// driver client, ...), started after the appliances are bound and stopped before they go.
class SimModule
{
public:
    virtual ~SimModule() = default;
    virtual QString name() const = 0;
    virtual bool start(SimServer& server, QString* error) = 0;
    virtual void stop() {}
};

// The simulated appliances of one state file, served on the Qt event loop of the main thread.
class SimServer
{
public:
    SimServer(const SimConfig& config, SimLog& log);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Handlers and modules are added before start().
    CommandRegistry& commands() { return m_commands; }
    void addModule(std::unique_ptr<SimModule> module);
    // Not owned; a module sets it in start() and clears it in stop(). May be null.
    void setPortHook(SimPortHook* hook) { m_portHook = hook; }
    SimPortHook* portHook() const { return m_portHook; }

    // Binds every appliance and the broadcast sockets, then starts the modules.
    bool start(QString* error);
    void stop();

    const SimConfig& config() const { return m_config; }
    SimLog& log() { return m_log; }
    const std::vector<std::unique_ptr<SimAppliance>>& appliances() const { return m_appliances; }
    SimAppliance* applianceAt(uint32_t hostOrderAddress) const;

    // Reads every waiting datagram of fd (at most 1600 bytes kept each) and hands it on.
    void readSocket(int fd, const std::function<void(const QByteArray&, const sockaddr_in&)>& handle);

private:
    bool bindBroadcast(uint16_t port, QString* error);

    SimConfig m_config;
    SimLog& m_log;
    CommandRegistry m_commands;
    std::vector<std::unique_ptr<SimAppliance>> m_appliances;
    std::vector<int> m_broadcastFds;
    std::vector<std::unique_ptr<QSocketNotifier>> m_broadcastNotifiers;
    std::vector<std::unique_ptr<SimModule>> m_modules;
    SimPortHook* m_portHook = nullptr;
    bool m_started = false;
};
