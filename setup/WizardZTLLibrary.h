#pragma once

#include "ZTLLibrary.h"
#include "ZTLServerInfo.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class NetInterfaceProvider;

// The setup wizard's management-protocol client. It shares the wire pieces of the control
// center's client (messages, node address, discovery reply, reply bounds) but runs its
// exchanges its own way: one pending exchange at a time, every datagram to one port (discovery
// included), and a window per send that a one-shot deadline closes.
namespace SetupWizard {

constexpr uint16_t ZTL_SETUP_PORT = 19541;
constexpr uint16_t ZTL_SETUP_COOKIE = 38150;
constexpr double ZTL_SETUP_TIMEOUT = 4.0;      // seconds of every window in the wizard
constexpr int ZTL_SETUP_GET_SIZE = 512;        // room asked for in GET and EXEC requests
constexpr int ZTL_SETUP_GET_ATTEMPTS = 2;
constexpr int ZTL_SETUP_SAVE_RULE = 1;         // sent as rule 5
constexpr uint32_t ZTL_SETUP_MAX_DATA = 65535; // data bytes one exchange may carry
constexpr uint32_t ZTL_SETUP_MAX_DATAGRAM = 65507;
constexpr int ZTL_SETUP_MAX_BROADCASTS = 10;

// Kinds of exchange (m_ZTLMode).
enum : int { ZTL_MODE_BROADCAST = 0, ZTL_MODE_DISCOVERY = 1, ZTL_MODE_GET = 2, ZTL_MODE_SAVE = 3, ZTL_MODE_EXEC = 4 };
// Slot states.
enum : int { ZTL_SLOT_PENDING = 0, ZTL_SLOT_DONE = 1, ZTL_SLOT_FAILED = 3 };

// The pending exchange. The caller makes it and publishes it; from then on the listener owns it
// (with its deadline) until it stores the end state, after which the caller frees it.
struct ZTLSendData {
    ZTLMessage* msg = nullptr;
    uint32_t peerAddress = 0;          // directed discovery: the address whose reply completes it
    std::atomic<int> status{ZTL_SLOT_PENDING};
    int mode = ZTL_MODE_GET;
    uint32_t offset = 0;               // counters are wider than the wire's 16 bits, and capped
    uint32_t remaining = 0;
    const uint8_t* sendData = nullptr;
    uint32_t sendSize = 0;
    uint32_t chunk = 0;                // data bytes the last upload request carried
    uint32_t received = 0;
    uint8_t** recvBuffer = nullptr;    // grown by the listener; none: the data are not kept
    uint32_t recvCapacity = 0;
    bool anySender = false;            // sent to a broadcast address: no one sender to expect
    int64_t deadlineMs = 0;
};

// Receives discovery replies and the ends of windows, always on the main thread.
class IZTLDelegate
{
public:
    virtual ~IZTLDelegate() = default;
    // info and its bytes (a copy of the reply) are valid during the call.
    virtual void serverDidFind(ZTLServerInfo* info) = 0;
    virtual void finishBroadcastThread() = 0;
};

struct ZTLSetupConfig {
    uint16_t port = ZTL_SETUP_PORT;
    uint32_t broadcastTarget = 0xFFFFFFFFu;              // host order; where address 0 goes
    const NetInterfaceProvider* interfaces = nullptr;    // the system's when null
    int tickMs = 0;                                      // receive time-out; 0: 100 ms (longer when scaled up)
};

class ZTLLibrary
{
public:
    // The client with its socket and listener; nullptr when the socket cannot be made.
    static std::unique_ptr<ZTLLibrary> create(const ZTLSetupConfig& config = {});
    ~ZTLLibrary();
    ZTLLibrary(const ZTLLibrary&) = delete;
    ZTLLibrary& operator=(const ZTLLibrary&) = delete;

    // Not owned; calls already posted to the main thread are dropped once it changes.
    void setDelegate(IZTLDelegate* delegate);
    void setSearchRuleCookie(uint16_t cookie);
    // Seconds of every window (scaled by the time scale).
    void setRecvTimeout(double seconds);
    void setBroadcastPort(uint16_t port);

    // --- Discovery. Replies reach the delegate's serverDidFind.
    // One request to each active interface's broadcast address (at most 10), then one to the
    // broadcast target; the window ends (finishBroadcastThread) after the last.
    void ztlBroadcastDiscoveryRequest();
    // address: host order, 0 for the broadcast target. With wait: true when a reply naming
    // address (offset 66) arrived within the window.
    bool sendZTLDiscoveryRequest(uint32_t address, bool wait);

    // --- Commands; ip in host order. GET commands give *data a malloc'd block (release it with
    // freeData) and *dataLen its length; EXEC commands succeed on "OK" and its NUL.
    bool ZTLGetContext(uint8_t** data, uint32_t ip, int* dataLen);
    bool ZTLGetEepData(uint8_t** data, uint32_t ip, int* dataLen);
    bool ZTLGetEnumData(uint8_t** data, uint32_t ip, int* dataLen);
    bool ZTLGetWNetworkList(uint8_t** data, uint32_t ip, int* dataLen);
    bool ZTLGetMenuData(uint8_t** data, uint32_t ip, int* dataLen);
    bool ZTLGetCommand(uint8_t** data, uint32_t ip, int* dataLen);
    // The whole image in one datagram; an image that does not fit one fails unsent.
    bool ZTLSaveEepData(uint8_t* const* data, uint32_t ip, int size, uint8_t rule);
    bool ZTLPolling(uint32_t ip);
    // To the broadcast target when ip is 0, still waiting for the close. True when the exchange
    // completed; *refused (when given) is set when the appliance's reply says other than "OK" (the
    // only use of a broadcast exchange's reply).
    bool ZTLSetIpAddress(uint32_t ip, const uint8_t* hardwareAddress, uint32_t newIp, bool* refused = nullptr);
    bool ZTLExecRebootSystem(uint32_t ip, const uint8_t* hardwareAddress);
    bool ZTLExecWNetworkScan(uint32_t ip, const uint8_t* hardwareAddress);
    bool ZTLExecCommand(uint32_t ip, const uint8_t* hardwareAddress, const char* name);

    // Clears and releases a block the client handed out (settings images hold secrets).
    static void freeData(uint8_t** data, size_t length);

    // Stops and joins the listener; a pending exchange fails. Safe to repeat.
    void killBroadcastThread();

private:
    explicit ZTLLibrary(const ZTLSetupConfig& config);
    bool createBroadcastSocket();
    void startBroadcastThread();
    void broadcastListenerEntry();

    // Layers.
    bool getZTLCommand(const char* command, uint8_t** data, uint32_t dest, int* dataLen);
    bool saveZTLCommand(const char* command, uint32_t dest, uint8_t* const* sendData, int rule, uint32_t dataSize);
    // *refused (when given): the exchange completed and its reply says other than "OK".
    bool execZTLCommand(const char* command, size_t commandLen, uint32_t dest, bool toBroadcast, bool needOK,
                        bool* refused = nullptr);
    bool sendZTLCommand(const char* command, size_t commandLen, int mode, const uint8_t* sendData, uint32_t dataSize,
                        uint32_t dest, bool toBroadcast, uint8_t** recvData, int rule, uint32_t* recvLen);
    bool sendDirectedMessage(ZTLMessage* msg, uint32_t clientAddr, bool toBroadcast, ZTLSendData* slot);
    static bool allocClientRequest(ZTLMessage* msg, uint32_t dataSize);
    static void setClientRequest(ZTLMessage* msg, uint16_t condition, uint16_t rule, const char* command,
                                 size_t commandLen, uint32_t offset, uint16_t size, const uint8_t* data,
                                 uint32_t dataSize);

    // Windows.
    void restartBroadcastThread();
    void stopBroadcastThread();

    // Listener steps.
    void handleDatagram(const uint8_t* bytes, size_t len, const sockaddr_in& from);
    void handleServerDiscoveryReply(const uint8_t* bytes, size_t len);
    void runExchange(ZTLSendData* slot, const uint8_t* bytes, size_t len);
    int stepExchange(ZTLSendData* slot, const uint8_t* bytes, size_t len);
    void drainStaleReplies();
    bool fromPeer(const ZTLSendData* slot, const sockaddr_in& from) const;
    void endExchange(ZTLSendData* slot, int status);
    int64_t nowMs() const;

    struct DelegateBox;

    ZTLSetupConfig m_config;
    int m_broadcastSocket = -1;
    std::shared_ptr<DelegateBox> m_delegate;
    std::atomic<uint16_t> _ruleCookie{0};
    std::atomic<uint16_t> _broadcastPort{ZTL_SETUP_PORT};
    std::atomic<int64_t> m_timeoutMs{2000};
    std::atomic<int> m_ZTLMode{ZTL_MODE_BROADCAST};

    std::mutex m_lock; // guards the slot pointer and the window
    std::condition_variable m_wake;
    ZTLSendData* m_sendData = nullptr;
    bool m_broadcastListenIsRunning = false; // a window is open
    int64_t m_windowDeadlineMs = 0;
    std::atomic<bool> m_exitBroadcastListen{false};
    std::thread m_broadcastThread;
};

} // namespace SetupWizard
