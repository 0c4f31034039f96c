#pragma once

#include "TreeList.h"
#include "ZTLServerInfo.h"

#include <QByteArray>
#include <QString>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

// Management protocol (ZTL) wire constants.
constexpr uint16_t ZTL_PORT = 19540;          // USB-port commands, device list, discovery
constexpr uint16_t ZTL_EXT_PORT = 19541;      // storage, picture and online commands
constexpr int ZTL_COMMAND_SIZE = 80;
constexpr int ZTL_REQUEST_HEADER_SIZE = 88;   // condition, rule, command, offset, size
constexpr int ZTL_MAX_CHUNK = 422;            // data bytes one request carries
constexpr int ZTL_PLAIN_DATA_SIZE = 512;      // data size given for requests without data
constexpr int ZTL_REPLY_HEADER_SIZE = 8;
constexpr int ZTL_MAX_REPLY = 1600;           // longer datagrams are cut
constexpr int ZTL_MAX_UPLOAD = 32767;         // the request offset indexes uploads as s16
constexpr int ZTL_DEFAULT_TIMEOUT = 24;       // ticks
constexpr int ZTL_SAFE_REMOVE_TIMEOUT = 200;  // ticks
constexpr int ZTL_DISCOVERY_TIMEOUT = 12;     // ticks
constexpr int ZTL_GET_ATTEMPTS = 10;          // attempts of the list and picture GET commands
// Reply packets one exchange may collect before it is failed: bounds the memory a peer that
// never closes can make us hold (downloads are at most 64 KiB of data).
constexpr int ZTL_MAX_REPLY_PACKETS = 2048;

// Bounds rules every management-protocol client applies to replies.
// Data bytes a reply packet really carries: its size field, but never past the datagram's end.
uint16_t ZTLReplyDataSize(const uint8_t* bytes, size_t len);
// An upload acknowledgement counts only up to the bytes the request carried; more would move
// the next chunk past the caller's data.
inline bool ZTLAcknowledgementValid(uint32_t accepted, uint32_t sent)
{
    return accepted <= sent;
}

// The socket of a management-protocol client: any address and a free port (what the first send
// would bind anyway), broadcast allowed, receives that give up after tickMs. -1 on failure.
int ZTLOpenClientSocket(int tickMs);

// Request conditions.
enum : int16_t { ZTL_CONDITION_FIRST = 1, ZTL_CONDITION_CONTINUE = 2, ZTL_CONDITION_FINISH = 3, ZTL_CONDITION_DISCOVERY = 4 };
// Reply field 0 value that closes an exchange; field 2 value of a packet that adds no data.
constexpr uint16_t ZTL_REPLY_CLOSE = 3;
constexpr uint16_t ZTL_REPLY_NO_DATA = 3;

// State words of pendingRequest and discoveryWait.
enum : int { ZTL_STATE_WAITING = 0, ZTL_STATE_DONE = 1, ZTL_STATE_TIMED_OUT = 2, ZTL_STATE_FAILED = 3 };

// A request datagram with its destination (one buffer). Built by allocClientRequest and freed
// by freeMessage; it points into itself, so it is never copied.
struct ZTLMessage {
    msghdr header;
    iovec buffer;
    sockaddr_in address;

    ZTLMessage() { clear(); }
    ZTLMessage(const ZTLMessage&) = delete;
    ZTLMessage& operator=(const ZTLMessage&) = delete;
    void clear();
    uint8_t* bytes() const { return static_cast<uint8_t*>(buffer.iov_base); }
    size_t length() const { return buffer.iov_len; }
};

// One directed exchange, owned by the waiting caller, carried in the outgoing queue.
struct pendingRequest {
    uint32_t destination = 0;      // network order: exchanges with one appliance run in turn
    ZTLMessage* message = nullptr;
    std::atomic<int> state{ZTL_STATE_WAITING};
    treeNode** msgChain = nullptr;
    uint16_t offset = 0;
    uint16_t remaining = 0;
    const uint8_t* data = nullptr; // data to upload, or none
    int timeout = 0;               // ticks
    int tickCount = 0;
    bool sent = false;
    std::atomic<bool> abandoned{false}; // the caller stopped waiting: end it
    // Listener-only bookkeeping.
    bool started = false;
    int64_t deadlineMs = 0;
    int packets = 0;
    uint16_t chunk = 0;            // data bytes the last request carried
};

// One discovery whose caller waits for the appliance at address to answer.
struct discoveryWait {
    uint32_t address = 0;          // network order
    int limit = ZTL_DISCOVERY_TIMEOUT;
    int count = 0;
    std::atomic<int> state{ZTL_STATE_WAITING};
    int64_t deadlineMs = 0;
};

// Receives discovery replies, on the listener thread.
class IZtlDelegate
{
public:
    virtual ~IZtlDelegate() = default;
    // info and its bytes are valid only during the call.
    virtual void serverDidFind(ZTLServerInfo* info) = 0;
};

// Test seams; the defaults are the protocol's.
// A name exactly as an appliance sent it (the job name of a list reply), put back into a command
// byte for byte: only a NUL or a name too long for the command field is refused. Names given as
// text must be plain ASCII.
struct ZTLRawName {
    QByteArray bytes;
    bool isEmpty() const { return bytes.isEmpty(); }
};

struct ZTLConfig {
    uint16_t port = ZTL_PORT;
    uint16_t extPort = ZTL_EXT_PORT;
    int tickMs = 0; // one receive time-out; 0: 100 ms scaled by OMBREL_TIME_SCALE
};

// A stop that a caller's exchanges and retries look at: a worker that is asked to stop, or a
// user's Cancel, sets it, and every exchange made under its scope (on that thread) ends at once
// with NO and no further attempt is made. Any thread may set it.
class ZTLStop
{
public:
    void request() { m_requested.store(true, std::memory_order_release); }
    void reset() { m_requested.store(false, std::memory_order_release); }
    bool requested() const { return m_requested.load(std::memory_order_acquire); }

    // Puts stop in force for the exchanges this thread makes until the scope ends (scopes nest:
    // the innermost and every outer one count).
    class Scope
    {
    public:
        explicit Scope(const ZTLStop* stop);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const ZTLStop* m_stop;
        const Scope* m_outer;
        friend class ZTLStop;
    };
    // Whether a stop in force on this thread was requested.
    static bool current();

private:
    std::atomic<bool> m_requested{false};
};

// Client of the appliance management protocol: one UDP socket and one listener thread that alone
// sends directed requests and receives every reply. Callers queue an exchange and block, polling
// every 50 ms, until the listener ends it. Directed operations take appliance addresses in host
// byte order; discovery takes them in network byte order.
//
// Each appliance has its own exchange: at most one is in flight per appliance address, queued
// ones for it wait their turn in order, and exchanges with different appliances run side by side
// (replies carry no request id, so a reply belongs to the exchange in flight with its sender).
// The listener's queue step (takeRunnableRequests) is where that rule lives.
class ZTLLibrary
{
public:
    // The client with its socket and a running listener; nullptr when the socket cannot be made.
    static std::unique_ptr<ZTLLibrary> create(const ZTLConfig& config = {});
    ~ZTLLibrary();
    ZTLLibrary(const ZTLLibrary&) = delete;
    ZTLLibrary& operator=(const ZTLLibrary&) = delete;

    // Not owned; may be null. A call already under way still completes after a change, so a
    // delegate must outlive the listener (killBroadcastThread) or the replies it could receive.
    void setDelegate(IZtlDelegate* delegate);
    void setSearchRuleCookie(uint16_t cookie);
    uint16_t port() const { return m_config.port; }
    uint16_t extPort() const { return m_config.extPort; }
    // One receive time-out (a tick) in milliseconds.
    int tickMs() const { return m_config.tickMs; }

    // One discovery request to UDP port() of address (network order, 0 = 255.255.255.255).
    // Without wait: true once sent. With wait: true when a reply naming address (offset 66)
    // arrives within 12 ticks.
    bool sendZTLDiscoveryRequest(uint32_t address, bool wait);

    // Runs one exchange of the 80-byte command (shorter input is zero-padded) with dest (host
    // order), uploading data when given. *msgChain must be empty; it receives every reply
    // packet in arrival order (free it with freeList, also after a failure). True when the
    // appliance closed the exchange in time.
    bool sendZTLCommand(std::span<const char> command, uint16_t port, const void* data, uint32_t dataSize,
                        uint32_t dest, treeNode** msgChain, int timeout = ZTL_DEFAULT_TIMEOUT);
    // port(), no data, 24 ticks.
    bool sendZTLCommand(std::span<const char> command, uint32_t dest, treeNode** msgChain);
    // extPort(), no data.
    bool sendZTLExtCommand(std::span<const char> command, uint32_t dest, treeNode** msgChain,
                           int timeout = ZTL_DEFAULT_TIMEOUT);

    // Request building. command: empty keeps the text in place; size above 421 is carried as
    // 422; min(dataSize, 422) bytes of data are copied when data is given.
    static bool setClientRequest(ZTLMessage* msg, int16_t condition, int16_t rule, std::span<const char> command,
                                 int16_t offset, int16_t size, const void* data, uint32_t dataSize);
    // A zeroed request buffer of 88 + min(dataSize, 422) bytes.
    static bool allocClientRequest(ZTLMessage* msg, int16_t dataSize);
    static bool allocServerReplyMessage(ZTLMessage* msg, uint32_t dataSize);
    static void freeMessage(ZTLMessage* msg);

    // Joins the data of the chain's packets into one malloc'd buffer (the caller frees it). The
    // pointer is written only when there are data; *size gets their number. False when memory
    // runs out.
    static bool combineReceivedData(treeNode* chain, uint8_t** buffer, int* size);
    // 01 06, the MAC, ip in network order: 12 bytes written at out; returns 12.
    static int setExecCommandNodeAddress(uint8_t* out, const uint8_t* hwAddress, uint32_t ip);

    // Takes one reply of req's exchange: appends a copy to its chain and writes the follow-up
    // request. Answers ZTL_STATE_WAITING while the exchange goes on, else its end state.
    static int stepExchange(pendingRequest* req, const uint8_t* bytes, size_t len);

    // Free a node with its data block, and a whole list with its child lists.
    static void freeNode(treeNode** node);
    static void freeList(treeNode** head);

    // --- Command set. ip is the appliance's address in host order, hardwareAddress its 6-byte
    // MAC. Names go out as their ASCII bytes: a name that is not ASCII, holds a NUL or does not
    // fit the 80-byte command field is refused (false, logged, nothing sent), never cut, since
    // a cut name could address another port or job. EXEC commands succeed when the first reply
    // packet reads "OK", SET commands when the closing one does. GET commands answer whether
    // the exchange completed; they always set *data (a malloc'd buffer of the joined reply data
    // that the caller frees, or nullptr when there are none) and *dataLen.

    // USB ports and the device list (port()).
    bool ZTLExecScannerConnect(uint32_t ip, const uint8_t* hardwareAddress, const QString& portName, uint8_t option);
    // The option is not sent.
    bool ZTLExecScannerDisconnect(uint32_t ip, const uint8_t* hardwareAddress, const QString& portName,
                                  uint8_t option);
    bool ZTLGetScannerStatus(uint32_t ip, const QString& portName, uint8_t** data, int* dataLen);
    bool ZTLGetUsbDeviceList(uint32_t ip, uint8_t** data, int* dataLen);

    // Storage (extPort()).
    bool ZTLGetStorageList(uint32_t ip, uint8_t** data, int* dataLen);
    bool ZTLGetStorageInfo(uint32_t ip, const QString& portName, uint8_t** data, int* dataLen);
    bool ZTLExecSafeRemove(uint32_t ip, const uint8_t* hardwareAddress, const QString& portName);

    // Online backup jobs (extPort()). An empty jobName is left out of SET commands.
    bool ZTLGetWanjobList(uint32_t ip, uint8_t** data, int* dataLen);
    bool ZTLGetWanjobInfo(uint32_t ip, const QString& jobName, uint8_t** data, int* dataLen);
    bool ZTLSetWanjob(uint32_t ip, const uint8_t* hardwareAddress, const QString& jobName, const uint8_t* data,
                      int dataLen);
    bool ZTLExecDelWanjob(uint32_t ip, const uint8_t* hardwareAddress, const QString& jobName);
    bool ZTLExecCancelWanjob(uint32_t ip, const uint8_t* hardwareAddress, const QString& jobName);
    bool ZTLExecUploadWanjob(uint32_t ip, const uint8_t* hardwareAddress, const QString& jobName);
    // The same commands naming a job by the bytes its appliance listed.
    bool ZTLGetWanjobInfo(uint32_t ip, const ZTLRawName& jobName, uint8_t** data, int* dataLen);
    bool ZTLSetWanjob(uint32_t ip, const uint8_t* hardwareAddress, const ZTLRawName& jobName, const uint8_t* data,
                      int dataLen);
    bool ZTLExecDelWanjob(uint32_t ip, const uint8_t* hardwareAddress, const ZTLRawName& jobName);
    bool ZTLExecCancelWanjob(uint32_t ip, const uint8_t* hardwareAddress, const ZTLRawName& jobName);
    bool ZTLExecUploadWanjob(uint32_t ip, const uint8_t* hardwareAddress, const ZTLRawName& jobName);
    bool ZTLGetWanOption(uint32_t ip, uint8_t** data, int* dataLen);
    bool ZTLSetWanOption(uint32_t ip, const uint8_t* hardwareAddress, const uint8_t* data, int dataLen);

    // Picture share jobs (extPort()).
    bool ZTLGetPictjobList(uint32_t ip, uint8_t** data, int* dataLen);
    bool ZTLGetPictjobInfo(uint32_t ip, const QString& jobName, uint8_t** data, int* dataLen);
    bool ZTLSetPictjob(uint32_t ip, const uint8_t* hardwareAddress, const QString& jobName, const uint8_t* data,
                       int dataLen);
    bool ZTLExecDelPictjob(uint32_t ip, const uint8_t* hardwareAddress, const QString& jobName);
    bool ZTLExecCancelPictjob(uint32_t ip, const uint8_t* hardwareAddress, const QString& jobName);
    bool ZTLExecUploadPictjob(uint32_t ip, const uint8_t* hardwareAddress, const QString& jobName);
    bool ZTLGetPictUserList(uint32_t ip, uint8_t serverType, uint8_t** data, int* dataLen);
    bool ZTLGetPictOption(uint32_t ip, uint8_t** data, int* dataLen);
    bool ZTLSetPictOption(uint32_t ip, const uint8_t* hardwareAddress, uint8_t option, uint8_t hour, uint8_t minutes);
    bool ZTLGetPictLoglist(uint32_t ip, const QString& jobName, uint8_t** data, int* dataLen);

    // The generic EXEC on extPort(): "command:", the node address, name.
    bool ZTLExecCommand(const char* command, uint32_t ip, const uint8_t* hwAddress, const QString& name);

    // Stops and joins the listener; queued and waiting callers are answered NO. Safe to repeat.
    void killBroadcastThread();
    bool isListening() const { return m_broadcastListenIsRunning.load(); }

private:
    explicit ZTLLibrary(const ZTLConfig& config);
    // Command set runners (the field is built by the caller).
    bool runExecCommand(std::span<const char> field, uint16_t port, uint32_t ip, int timeout);
    bool runSetCommand(std::span<const char> field, uint32_t ip, const uint8_t* data, int dataLen);
    bool runGetCommand(std::span<const char> field, uint16_t port, uint32_t ip, int attempts, uint8_t** data,
                       int* dataLen);
    // Name: QString (plain ASCII) or ZTLRawName.
    template <typename Name>
    bool execJobCommand(const char* command, uint32_t ip, const uint8_t* hardwareAddress, const Name& name,
                        uint16_t port, int timeout);
    template <typename Name>
    bool getWithName(const char* command, uint32_t ip, const Name& name, uint16_t port, int attempts,
                     uint8_t** data, int* dataLen);
    bool getBare(const char* command, uint32_t ip, uint16_t port, int attempts, uint8_t** data, int* dataLen);
    template <typename Name>
    bool setJobCommand(const char* command, uint32_t ip, const uint8_t* hardwareAddress, const Name& name,
                       const uint8_t* data, int dataLen);
    bool createBroadcastSocket();
    void startBroadcastThread();
    void broadcastListenerEntry();
    bool sendDirectedMessage(ZTLMessage* msg, uint32_t clientAddr, uint16_t port, treeNode** msgChain,
                             const void* sendData, uint16_t dataSize, int timeout);
    void handleDatagram(const uint8_t* bytes, size_t len, const sockaddr_in& from, bool exchangeAllowed);
    void handleExchangeReply(treeNode* node, const uint8_t* bytes, size_t len);
    void handleServerDiscoveryReplyExt(const uint8_t* bytes, uint32_t len, uint32_t source);
    void handleServerDiscoveryReply(const uint8_t* bytes, uint32_t len);
    void tick();
    void expireDeadlines();
    // Moves queued exchanges whose appliance has none in flight to m_inFlight, in queue order.
    void takeRunnableRequests();
    // The exchange in flight with the appliance at address (network order), or none.
    treeNode* inFlightWith(uint32_t address) const;
    void endExchange(treeNode* node, int state);
    void drainStaleReplies(uint8_t* buffer);
    void abandonExchange(treeNode* node, pendingRequest* req);
    void failEverythingQueued();
    int64_t nowMs() const;

    // --- prompt hand-overs: a queued request wakes the listener at once, and a caller on a
    // worker thread wakes as soon as its exchange ends, instead of each waiting out a tick or a
    // poll (a refresh pass asks many appliances in a row).
    void wakeListener();
    // A datagram within one tick: its size, or -1 (errno EAGAIN when the tick passed, 0 when the
    // listener was woken).
    ssize_t receiveOrWake(uint8_t* buffer, size_t size, sockaddr_in* from);
    void notifyCallers();
    // Until the exchange or discovery wait ends: true; false when given up for a quit.
    bool waitForState(const std::atomic<int>& state);
    int m_wakeFd = -1;
    std::mutex m_callerMutex;
    std::condition_variable m_callerWake;

    ZTLConfig m_config;
    int m_broadcastSocket = -1;
    std::mutex m_queueLock; // guards both queues and m_accepting
    treeNode* m_ZTLOutgoingQueue = nullptr;
    treeNode* m_DiscoveryQueue = nullptr;
    bool m_accepting = false;
    std::vector<treeNode*> m_inFlight; // listener thread only: one exchange per appliance
    std::atomic<IZtlDelegate*> _delegate{nullptr};
    std::atomic<uint16_t> _ruleCookie{0};
    std::atomic<bool> m_exitBroadcastListen{false};
    std::atomic<bool> m_broadcastListenIsRunning{false};
    std::thread m_broadcastThread;
};
