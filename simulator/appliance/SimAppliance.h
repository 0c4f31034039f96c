#pragma once

#include "SimState.h"
#include "SimWire.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QObject;
class QSocketNotifier;
class SimServer;
struct SimCommand;

// One simulated appliance: its own loopback address, a socket on each management port (replies
// leave from the address that was asked), and the exchanges in progress with each client.
class SimAppliance
{
public:
    SimAppliance(SimServer& server, const SimApplianceState& state);
    ~SimAppliance();
    SimAppliance(const SimAppliance&) = delete;
    SimAppliance& operator=(const SimAppliance&) = delete;

    bool bind(QString* error);
    SimApplianceState& state() { return m_state; }
    SimServer& server() { return m_server; }
    uint32_t address() const { return m_state.address; }
    QString name() const;

    // One datagram that reached this appliance on port; viaBroadcast when it was sent to the
    // broadcast address (only discovery is answered then).
    void handleDatagram(uint16_t port, const QByteArray& datagram, const sockaddr_in& from, bool viaBroadcast);

    // Setup: moves both management sockets to address (its exchanges go on there); false with
    // *why set when it cannot be bound.
    bool moveTo(uint32_t address, QString* why);
    // Setup: silent for the restart time, then back with the saved image's address and
    // wireless name.
    void restart();

private:
    struct Session {
        QByteArray text;
        QByteArray field;
        bool known = false;
        bool uploading = false;
        QByteArray upload;
        QByteArray result;
        qsizetype nextOffset = 0;
        int64_t lastMs = 0;
        int maxChunk = 0;
        std::function<void()> afterClose;
    };

    void serveExchange(uint16_t port, const SimWire::Request& req, const sockaddr_in& from);
    void sendChunk(uint16_t port, const sockaddr_in& to, Session& s);
    void sendPacket(uint16_t port, const sockaddr_in& to, QByteArray packet, bool carriesData);
    SimCommand commandFor(uint16_t port, const sockaddr_in& from, const QByteArray& field) const;
    int socketFor(uint16_t port) const;
    void watchSockets();
    void finishRestart();
    static QByteArray sessionKey(uint16_t port, const sockaddr_in& from);

    SimServer& m_server;
    SimApplianceState m_state;
    int m_fd = -1;          // management port
    int m_extFd = -1;       // extended port
    int m_replyFromFd = -1; // fault: replies from another address
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QSocketNotifier> m_extNotifier;
    QHash<QByteArray, Session> m_sessions;
    int m_packetsSent = 0;
    // Setup: timers' context, and sockets left by a move until the event loop is back.
    std::unique_ptr<QObject> m_context;
    std::vector<std::unique_ptr<QSocketNotifier>> m_retiredNotifiers;
    std::vector<int> m_retiredFds;
};
