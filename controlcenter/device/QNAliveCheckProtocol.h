#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

// Answers an appliance's liveness probe: the 4 bytes 00 04 42 53 sent to UDP port 49501 are
// sent back to their source. Anything else gets no answer.
class QNAliveCheckProtocol
{
public:
    static constexpr uint16_t kAliveCheckPort = 49501;
    static constexpr uint8_t kProbe[4] = {0x00, 0x04, 0x42, 0x53};

    // Binds bindAddress (host order; 0 is every local address) and port (0 picks a free one),
    // then starts the listener. When the socket cannot be set up the object stays silent.
    explicit QNAliveCheckProtocol(uint32_t bindAddress = 0, uint16_t port = kAliveCheckPort);
    ~QNAliveCheckProtocol();

    QNAliveCheckProtocol(const QNAliveCheckProtocol&) = delete;
    QNAliveCheckProtocol& operator=(const QNAliveCheckProtocol&) = delete;

    // True while the listener runs.
    bool isListening() const { return m_alcListenIsRunning; }
    // The bound port, or 0 without a socket.
    uint16_t port() const { return m_boundPort; }

    // Stops the listener and waits for it; idempotent.
    void killALCListenerThread();

    // Whether a received datagram is a probe to answer: at least 4 bytes, starting with the probe.
    static bool isProbe(const uint8_t* data, size_t size);

private:
    bool createALCSocket(uint32_t bindAddress, uint16_t port);
    void startALCListenerThread();
    void alcListenerThread();

    int m_alcListenerSocket = -1;
    uint16_t m_boundPort = 0;
    // The listener has been started once (the start marker).
    bool m_alcConditionLock = false;
    std::atomic<bool> m_alcListenIsRunning{false};
    std::atomic<bool> m_exitALCListen{false};
    std::thread m_thread;
};
