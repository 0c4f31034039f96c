#pragma once

#include <QByteArray>
#include <QList>

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// One management-protocol request as a peer sees it, read straight from the bytes.
struct FakeRequest {
    QByteArray bytes;
    sockaddr_in from{};

    uint16_t condition() const { return u16(0); }
    uint16_t rule() const { return u16(2); }
    QByteArray command() const { return bytes.mid(4, 80); }
    uint16_t offset() const { return u16(84); }
    uint16_t size() const { return u16(86); }
    QByteArray data() const { return bytes.mid(88); }
    uint16_t u16(int at) const
    {
        return bytes.size() >= at + 2 ? uint16_t((uint8_t(bytes[at]) << 8) | uint8_t(bytes[at + 1])) : 0;
    }
};

// A scriptable UDP peer bound to one loopback address, written from the wire layout alone (it
// shares no code with the client). Its script runs on its own thread for every datagram.
class FakeAppliance
{
public:
    using Script = std::function<void(FakeAppliance&, const FakeRequest&)>;

    // Binds hostOrderAddress on port (0: any free port).
    explicit FakeAppliance(uint32_t hostOrderAddress, uint16_t port = 0);
    ~FakeAppliance();
    FakeAppliance(const FakeAppliance&) = delete;
    FakeAppliance& operator=(const FakeAppliance&) = delete;

    bool ok() const { return m_fd >= 0; }
    uint16_t port() const { return m_port; }
    uint32_t address() const { return m_address; }

    void setScript(Script script);
    void sendTo(const sockaddr_in& to, const QByteArray& bytes);
    void reply(const FakeRequest& request, const QByteArray& bytes) { sendTo(request.from, bytes); }

    QList<FakeRequest> requests();
    bool waitForRequests(int n, int boundMs = 5000);

    // A directed reply: field 0, field 2, the size field (defaults to data's size), data.
    static QByteArray packet(uint16_t field0, uint16_t field2, const QByteArray& data, int sizeField = -1);
    // A discovery reply of len bytes (at least 70) naming hostOrderAddress.
    static QByteArray discoveryReply(uint16_t cookie, uint32_t hostOrderAddress, int len,
                                     const QByteArray& machineType = "Ombrel", const QByteArray& hostName = "",
                                     const QByteArray& version = "");

private:
    void run();

    int m_fd = -1;
    uint16_t m_port = 0;
    uint32_t m_address = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    Script m_script;
    QList<FakeRequest> m_requests;
    std::thread m_thread;
};
