#pragma once

// A raw client of the backup daemon: sends and receives bare 24-byte message records over
// loopback TCP, with no help from the storage layer, so that tests see the wire as it is.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct WireMsg {
    int32_t id;
    int32_t value;
    int64_t count;
    int64_t total;
};
static_assert(sizeof(WireMsg) == 24, "the daemon's record is 24 bytes");

class BkupMsgClient
{
public:
    BkupMsgClient() = default;
    ~BkupMsgClient();
    BkupMsgClient(const BkupMsgClient&) = delete;
    BkupMsgClient& operator=(const BkupMsgClient&) = delete;

    // Connects to 127.0.0.1:port, retrying until boundMs has passed.
    bool connectTo(int port, int boundMs = 5000);
    bool send(int32_t id, int32_t value = 0);
    // The next record within timeoutMs; none on time-out or when the daemon closed.
    std::optional<WireMsg> next(int timeoutMs);
    // Reads records until one with this id arrives (within boundMs); the others are kept in
    // seen(). False on time-out or close.
    bool waitFor(int32_t id, int boundMs, WireMsg* out = nullptr);
    // True once the daemon has closed the connection.
    bool closed() const { return m_closed; }
    // Waits until the daemon closes the connection (records meanwhile go to seen()).
    bool waitClosed(int boundMs);
    void close();
    const std::vector<WireMsg>& seen() const { return m_seen; }

private:
    int m_fd = -1;
    bool m_closed = false;
    std::vector<WireMsg> m_seen;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freeLoopbackPort();
