/*
 * Finds appliances by UDP broadcast and runs get, save and exec commands with them as request and
 * reply exchanges over one socket. A command call builds its request, publishes a slot from its
 * own stack as m_sendData and blocks until the slot's status changes. One listener thread takes
 * the replies, sends each follow-up and ends the slot; news for the delegate is posted to the main
 * thread. m_lock guards the published slot and the listening window, and one slot at a time can be
 * published. The socket must be open before the listener starts and be closed only after it has
 * ended.
 */
#include "WizardZTLLibrary.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "Clock.h"
#include "Log.h"
#include "MainThread.h"
#include "NetInterfaceProvider.h"
#include "QNCommon.h"
#include "UdpSocket.h"

namespace SetupWizard {

namespace {

constexpr int kCallerPollMs = 50;
constexpr int kReceiveSize = 1600; // replies are received into this much
constexpr const char* kOK = "OK"; // with its NUL: three bytes

// Numbers on the wire have their high byte first: 0x01 0x02 reads as 258. The caller makes sure
// that two bytes are there.
uint16_t readBE16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

void writeBE16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// explicit_bzero is used because a plain memset just before a free may be optimised away.
void wipe(void* p, size_t n)
{
    if (p && n)
        explicit_bzero(p, n);
}

// "text:" followed by the 12-byte node address and name's bytes; false when it does not fit the
// command field (a cut command could name another appliance or job).
bool nodeCommand(char (&out)[ZTL_COMMAND_SIZE], size_t* len, const char* text, const uint8_t* hw, uint32_t ip,
                 const char* name = "")
{
    // With "SET IP_ADDR" t is 11: the colon stands at 11, the node address at 12 to 23 and name
    // from 24 on. The field may be filled to its last byte, so the command need not end in a NUL
    // and its length travels separately.
    const size_t t = std::strlen(text);
    const size_t n = std::strlen(name);
    if (!hw || t + 1 + 12 + n > size_t(ZTL_COMMAND_SIZE))
        return false;
    std::memset(out, 0, sizeof out);
    std::memcpy(out, text, t);
    out[t] = ':';
    ::ZTLLibrary::setExecCommandNodeAddress(reinterpret_cast<uint8_t*>(out) + t + 1, hw, ip);
    std::memcpy(out + t + 13, name, n);
    *len = t + 13 + n;
    return true;
}

} // namespace

// Posted callbacks share this box instead of pointing at the library, so one that runs after the
// library is gone finds a null delegate and does nothing.
struct ZTLLibrary::DelegateBox {
    std::mutex mutex;
    IZTLDelegate* delegate = nullptr;

    // The lock covers reading the pointer, not the call made with it. A delegate about to be
    // destroyed must therefore be cleared on the main thread, where the callbacks run.
    IZTLDelegate* get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return delegate;
    }
};

// ---------------------------------------------------------------- life cycle

std::unique_ptr<ZTLLibrary> ZTLLibrary::create(const ZTLSetupConfig& config)
{
    std::unique_ptr<ZTLLibrary> ztl(new ZTLLibrary(config));
    // The thread starts only once the socket exists, since it receives on it without checking.
    if (!ztl->createBroadcastSocket())
        return nullptr;
    ztl->startBroadcastThread();
    return ztl;
}

ZTLLibrary::ZTLLibrary(const ZTLSetupConfig& config)
    : m_config(config)
    , m_delegate(std::make_shared<DelegateBox>())
{
    // The follow-up tick bounds the peer's answer, not a wait of ours: a shorter time scale does
    // not make the appliance faster.
    if (m_config.tickMs <= 0)
        m_config.tickMs = int(std::max<int64_t>(Clock::scaled(100), 100));
    if (!m_config.interfaces)
        m_config.interfaces = &NetInterfaceProvider::system();
    _broadcastPort = m_config.port;
    setRecvTimeout(2.0);
}

ZTLLibrary::~ZTLLibrary()
{
    // The order matters: first the delegate is cleared so that callbacks still queued do nothing,
    // then the listener is joined, and only then is the socket it reads from closed.
    setDelegate(nullptr);
    killBroadcastThread();
    if (m_broadcastSocket >= 0)
        ::close(m_broadcastSocket);
}

bool ZTLLibrary::createBroadcastSocket()
{
    m_broadcastSocket = ZTLOpenClientSocket(m_config.tickMs);
    return m_broadcastSocket >= 0;
}

void ZTLLibrary::startBroadcastThread()
{
    // A second call while the thread exists does nothing. The exit flag is cleared before the
    // thread starts, or the listener would leave at once.
    if (m_broadcastThread.joinable())
        return;
    m_exitBroadcastListen = false;
    m_broadcastThread = std::thread([this] { broadcastListenerEntry(); });
}

void ZTLLibrary::killBroadcastThread()
{
    if (!m_broadcastThread.joinable())
        return;
    {
        // The flag is set under the lock so that the listener cannot miss the wake-up between
        // testing its condition and going to sleep.
        std::lock_guard<std::mutex> lock(m_lock);
        m_exitBroadcastListen = true;
    }
    m_wake.notify_all();
    // The listener fails a slot still pending on its way out, so a caller blocked in an exchange
    // is released too.
    m_broadcastThread.join();
}

void ZTLLibrary::setDelegate(IZTLDelegate* delegate)
{
    std::lock_guard<std::mutex> lock(m_delegate->mutex);
    m_delegate->delegate = delegate;
}

// The cookie goes out in the rule field of discovery requests, and a reply carrying it there is
// taken as a discovery reply. Changing it while a search runs makes the answers to the earlier
// requests go unrecognised.
void ZTLLibrary::setSearchRuleCookie(uint16_t cookie)
{
    _ruleCookie = cookie;
}

void ZTLLibrary::setRecvTimeout(double seconds)
{
    m_timeoutMs = Clock::scaled(int64_t(std::max(seconds, 0.0) * 1000));
}

// This is both the port requests go to and the port replies must come from.
void ZTLLibrary::setBroadcastPort(uint16_t port)
{
    _broadcastPort = port;
}

// Deadlines use the steady clock, so setting the system time neither ends nor prolongs a wait.
int64_t ZTLLibrary::nowMs() const
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Wipes length bytes before freeing, so length must not exceed the block's size. The caller's
// pointer becomes null, which makes a second call harmless.
void ZTLLibrary::freeData(uint8_t** data, size_t length)
{
    if (!data || !*data)
        return;
    wipe(*data, length);
    std::free(*data);
    *data = nullptr;
}

// ---------------------------------------------------------------- messages

bool ZTLLibrary::allocClientRequest(ZTLMessage* msg, uint32_t dataSize)
{
    return ::ZTLLibrary::allocServerReplyMessage(msg, uint32_t(ZTL_REQUEST_HEADER_SIZE) + dataSize);
}

// Fills the request in place: condition at 0, rule at 2, command at 4, offset at 84, size at 86,
// then the data. Size is the number of bytes asked for or carried, depending on the command.
void ZTLLibrary::setClientRequest(ZTLMessage* msg, uint16_t condition, uint16_t rule, const char* command,
                                  size_t commandLen, uint32_t offset, uint16_t size, const uint8_t* data,
                                  uint32_t dataSize)
{
    uint8_t* p = msg->bytes();
    writeBE16(p, condition);
    writeBE16(p + 2, rule);
    // A null command leaves the field as it is, so follow-ups repeat the command of the first
    // request.
    if (command) {
        std::memset(p + 4, 0, ZTL_COMMAND_SIZE);
        std::memcpy(p + 4, command, std::min<size_t>(commandLen, ZTL_COMMAND_SIZE));
    }
    // Only the low 16 bits are sent; the exchanges stay within them by refusing more than
    // ZTL_SETUP_MAX_DATA bytes.
    writeBE16(p + 84, uint16_t(offset));
    writeBE16(p + 86, size);
    if (data && dataSize)
        std::memcpy(p + ZTL_REQUEST_HEADER_SIZE, data,
                    std::min<size_t>(dataSize, msg->length() - ZTL_REQUEST_HEADER_SIZE));
}

// ---------------------------------------------------------------- windows

void ZTLLibrary::restartBroadcastThread()
{
    {
        // No thread is started here: the waiting listener is given a window to listen in. Each
        // call counts the time-out anew from now, so several requests in a row share one window
        // that ends after the last.
        std::lock_guard<std::mutex> lock(m_lock);
        m_broadcastListenIsRunning = true;
        m_windowDeadlineMs = nowMs() + m_timeoutMs.load();
    }
    m_wake.notify_all();
}

// Closes the window (m_lock held) and tells the delegate on the main thread.
void ZTLLibrary::stopBroadcastThread()
{
    m_broadcastListenIsRunning = false;
    // The thread itself lives on and goes back to waiting. The box is captured rather than this,
    // because the callback may run after the library is destroyed.
    std::shared_ptr<DelegateBox> box = m_delegate;
    MainThread::post([box] {
        if (IZTLDelegate* d = box->get())
            d->finishBroadcastThread();
    });
}

// ---------------------------------------------------------------- discovery

void ZTLLibrary::ztlBroadcastDiscoveryRequest()
{
    uint32_t addresses[ZTL_SETUP_MAX_BROADCASTS];
    // Passed in as the array's capacity, then used as the number of addresses filled in.
    int count = ZTL_SETUP_MAX_BROADCASTS;
    NetInterfaceProvider::broadcastAddresses(*m_config.interfaces, addresses, &count);
    for (int i = 0; i < count; ++i)
        if (addresses[i] != 0) // an interface without a broadcast address
            sendZTLDiscoveryRequest(addresses[i], false);
    // Address 0 stands for the configured broadcast target, which is asked even when no interface
    // gave an address. Answers arrive through the delegate, and a failed send is not reported.
    sendZTLDiscoveryRequest(0, false);
}

// Without wait the result tells whether the request was sent; with wait, whether the appliance at
// address answered in time.
bool ZTLLibrary::sendZTLDiscoveryRequest(uint32_t address, bool wait)
{
    ZTLMessage msg;
    if (!allocClientRequest(&msg, 0))
        return false;
    setClientRequest(&msg, ZTL_CONDITION_DISCOVERY, _ruleCookie.load(), nullptr, 0, 0, 0, nullptr, 0);
    const sockaddr_in to = UdpSocket::endpoint(address ? address : m_config.broadcastTarget, _broadcastPort.load());
    if (!wait) {
        m_ZTLMode = ZTL_MODE_BROADCAST;
        // The window opens before the request is sent, so the listener is already awake for a
        // quick answer.
        restartBroadcastThread();
        const bool sent = UdpSocket::sendTo(m_broadcastSocket, to, msg.bytes(), msg.length());
        ::ZTLLibrary::freeMessage(&msg);
        return sent;
    }
    // The slot lives on this stack while the listener uses it, so the function must not return
    // until the status has left pending. It gets no message, which keeps handleDatagram from
    // treating it as a command exchange.
    ZTLSendData slot;
    slot.mode = ZTL_MODE_DISCOVERY;
    slot.peerAddress = address;
    slot.anySender = address == 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_sendData) {
            ::ZTLLibrary::freeMessage(&msg);
            return false;
        }
        m_ZTLMode = ZTL_MODE_DISCOVERY;
        slot.deadlineMs = nowMs() + m_timeoutMs.load();
        m_sendData = &slot;
        m_broadcastListenIsRunning = true;
        m_windowDeadlineMs = slot.deadlineMs;
    }
    m_wake.notify_all();
    if (!UdpSocket::sendTo(m_broadcastSocket, to, msg.bytes(), msg.length())) {
        std::lock_guard<std::mutex> lock(m_lock);
        // The slot is not ended here because it is already published: ending it is left to the
        // listener, which also clears m_sendData.
        slot.deadlineMs = 0; // the listener ends it at once
    }
    // The acquire load pairs with the listener's release store, so everything written before the
    // status is visible once the wait ends.
    MainThread::wait([&slot] { return slot.status.load(std::memory_order_acquire) != ZTL_SLOT_PENDING; }, kCallerPollMs);
    ::ZTLLibrary::freeMessage(&msg);
    return slot.status.load(std::memory_order_acquire) == ZTL_SLOT_DONE;
}

// ---------------------------------------------------------------- exchange layers

bool ZTLLibrary::sendDirectedMessage(ZTLMessage* msg, uint32_t clientAddr, bool toBroadcast, ZTLSendData* slot)
{
    // A directed command needs an appliance: address 0 would go to every one with no reply to
    // judge. Only the address change reaches an appliance without an address, by broadcast.
    if (clientAddr == 0 && !toBroadcast)
        return false;
    msg->address = UdpSocket::endpoint(toBroadcast ? m_config.broadcastTarget : clientAddr, _broadcastPort.load());
    msg->header.msg_name = &msg->address;
    msg->header.msg_namelen = sizeof msg->address;
    slot->msg = msg;
    slot->anySender = toBroadcast;
    {
        // Checked before draining, because draining during another exchange would swallow that
        // exchange's replies.
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_sendData)
            return false; // one exchange at a time
    }
    // Replies carry no request id: one left from an exchange that timed out would be taken for
    // this one's.
    drainStaleReplies();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The lock was free during the drain, so another caller may have published a slot
        // meanwhile.
        if (m_sendData)
            return false;
        m_ZTLMode = slot->mode;
        // One deadline covers the whole exchange with all its follow-ups; it is not renewed by a
        // reply.
        slot->deadlineMs = nowMs() + m_timeoutMs.load();
        m_sendData = slot;
        m_broadcastListenIsRunning = true;
        m_windowDeadlineMs = slot->deadlineMs;
        // Sent under the lock: the listener rewrites the message for the follow-up only after
        // it has taken the lock for the reply, so the two never touch the buffer at once.
        if (::sendmsg(m_broadcastSocket, &msg->header, 0) < 0)
            slot->deadlineMs = 0; // nothing will answer a request that never left
    }
    m_wake.notify_all();
    MainThread::wait([slot] { return slot->status.load(std::memory_order_acquire) != ZTL_SLOT_PENDING; },
                     kCallerPollMs);
    return slot->status.load(std::memory_order_acquire) == ZTL_SLOT_DONE;
}

// Runs one complete exchange and blocks until it ends. With sendData it uploads dataSize bytes;
// without, dataSize is only the size asked for. recvLen is written on success alone, so callers
// set it beforehand.
bool ZTLLibrary::sendZTLCommand(const char* command, size_t commandLen, int mode, const uint8_t* sendData,
                                uint32_t dataSize, uint32_t dest, bool toBroadcast, uint8_t** recvData, int rule,
                                uint32_t* recvLen)
{
    if (commandLen > size_t(ZTL_COMMAND_SIZE))
        return false;
    if (sendData && (dataSize > ZTL_SETUP_MAX_DATA || ZTL_REQUEST_HEADER_SIZE + dataSize > ZTL_SETUP_MAX_DATAGRAM)) {
        Log::write(QStringLiteral("The settings image of %1 bytes does not fit one request.").arg(dataSize));
        return false;
    }
    ZTLMessage msg;
    if (!allocClientRequest(&msg, dataSize))
        return false;
    ZTLSendData slot;
    slot.mode = mode;
    slot.recvBuffer = recvData;
    uint16_t size;
    uint16_t wireRule = 1;
    if (sendData) {
        size = uint16_t(std::min<uint32_t>(dataSize, ZTL_MAX_CHUNK));
        // The upload rule is scaled into the wire value: 0 becomes 1 and 1 becomes 5. Requests
        // without data use 1.
        wireRule = uint16_t(rule * 4 + 1);
        slot.sendData = sendData;
        // The slot points into the caller's data, which must stay unchanged until the exchange
        // ends.
        slot.sendSize = dataSize;
        slot.remaining = dataSize;
        slot.chunk = size;
    } else {
        size = mode == ZTL_MODE_EXEC ? uint16_t(ZTL_SETUP_GET_SIZE) : uint16_t(std::min<uint32_t>(dataSize, ZTL_SETUP_GET_SIZE));
    }
    setClientRequest(&msg, ZTL_CONDITION_FIRST, wireRule, command, commandLen, 0, size, sendData, size);
    const bool ok = sendDirectedMessage(&msg, dest, toBroadcast, &slot);
    if (ok && recvLen)
        *recvLen = slot.received;
    // Data received before a failure is dropped and the caller's pointer is null again, which
    // getZTLCommand needs for its next attempt.
    if (!ok && recvData)
        freeData(recvData, slot.recvCapacity);
    // The request of a SAVE holds the whole image.
    wipe(msg.bytes(), msg.length());
    ::ZTLLibrary::freeMessage(&msg);
    return ok;
}

bool ZTLLibrary::getZTLCommand(const char* command, uint8_t** data, uint32_t dest, int* dataLen)
{
    // The pointer must be null on entry because the exchange allocates the block itself. On
    // success the caller owns it and releases it with freeData.
    if (!data || *data)
        return false;
    // Each attempt is a new exchange from offset 0. An appliance that closes without sending data
    // still gives true, with a null block and length 0.
    for (int attempt = 0; attempt < ZTL_SETUP_GET_ATTEMPTS; ++attempt) {
        uint32_t got = 0;
        if (sendZTLCommand(command, std::strlen(command), ZTL_MODE_GET, nullptr, ZTL_SETUP_GET_SIZE, dest, false, data,
                           1, &got)) {
            if (dataLen)
                *dataLen = int(got);
            return true;
        }
    }
    if (dataLen)
        *dataLen = 0;
    return false;
}

bool ZTLLibrary::saveZTLCommand(const char* command, uint32_t dest, uint8_t* const* sendData, int rule,
                                uint32_t dataSize)
{
    // An upload is tried once, unlike a get. As UDP can lose the reply, false does not prove that
    // the appliance received nothing.
    if (!sendData || !*sendData || dataSize == 0)
        return false;
    return sendZTLCommand(command, std::strlen(command), ZTL_MODE_SAVE, *sendData, dataSize, dest, false, nullptr,
                          rule, nullptr);
}

// True means that the exchange completed and, with needOK, that the reply began with "OK" and its
// NUL. A refusal is told only through refused: without needOK the result can be true while
// *refused is true as well.
bool ZTLLibrary::execZTLCommand(const char* command, size_t commandLen, uint32_t dest, bool toBroadcast, bool needOK,
                                bool* refused)
{
    uint8_t* reply = nullptr;
    uint32_t got = 0;
    // A broadcast exchange's replies (anyone could have sent them) only ever tell a refusal,
    // which stops the caller and makes it act on nothing.
    bool ok = sendZTLCommand(command, commandLen, ZTL_MODE_EXEC, nullptr, 0, dest, toBroadcast,
                             toBroadcast && !refused ? nullptr : &reply, 0, &got);
    // A refusal is a reply that is not "OK", with or without its NUL.
    if (refused)
        *refused = ok && got > 0 && !(got >= 2 && std::memcmp(reply, kOK, 2) == 0);
    // Three bytes are needed here: a bare two-byte "OK" is no refusal, yet does not satisfy
    // needOK. The length is tested first because reply is null when no data came.
    if (ok && needOK)
        ok = got >= 3 && std::memcmp(reply, kOK, 3) == 0;
    std::free(reply);
    return ok;
}

// ---------------------------------------------------------------- commands

bool ZTLLibrary::ZTLGetContext(uint8_t** data, uint32_t ip, int* dataLen)
{
    return getZTLCommand("GET CONTEXT", data, ip, dataLen);
}

bool ZTLLibrary::ZTLGetEepData(uint8_t** data, uint32_t ip, int* dataLen)
{
    return getZTLCommand("GET EEP_DATA", data, ip, dataLen);
}

bool ZTLLibrary::ZTLGetEnumData(uint8_t** data, uint32_t ip, int* dataLen)
{
    return getZTLCommand("GET ENUM_DATA", data, ip, dataLen);
}

bool ZTLLibrary::ZTLGetWNetworkList(uint8_t** data, uint32_t ip, int* dataLen)
{
    return getZTLCommand("GET WNETWORK_LIST", data, ip, dataLen);
}

bool ZTLLibrary::ZTLGetMenuData(uint8_t** data, uint32_t ip, int* dataLen)
{
    return getZTLCommand("GET MENU_DATA", data, ip, dataLen);
}

bool ZTLLibrary::ZTLGetCommand(uint8_t** data, uint32_t ip, int* dataLen)
{
    return getZTLCommand("COMMAND NAME", data, ip, dataLen);
}

// The size is tested before the cast, since a negative one would become a huge unsigned length.
bool ZTLLibrary::ZTLSaveEepData(uint8_t* const* data, uint32_t ip, int size, uint8_t rule)
{
    return size > 0 && saveZTLCommand("SAVE EEP_DATA", ip, data, rule, uint32_t(size));
}

// Any completed exchange counts as an answer, whatever the reply says.
bool ZTLLibrary::ZTLPolling(uint32_t ip)
{
    return execZTLCommand("POLLING", 7, ip, false, false);
}

bool ZTLLibrary::ZTLSetIpAddress(uint32_t ip, const uint8_t* hardwareAddress, uint32_t newIp, bool* refused)
{
    // Set first, so that the caller reads a defined value even when the command does not fit and
    // nothing is sent.
    if (refused)
        *refused = false;
    char field[ZTL_COMMAND_SIZE];
    size_t len = 0;
    if (!nodeCommand(field, &len, "SET IP_ADDR", hardwareAddress, newIp))
        return false;
    // An ip of 0 means the appliance has no address yet: the command is broadcast, and the
    // hardware address in it names the one meant.
    return execZTLCommand(field, len, ip, ip == 0, false, refused);
}

bool ZTLLibrary::ZTLExecRebootSystem(uint32_t ip, const uint8_t* hardwareAddress)
{
    char field[ZTL_COMMAND_SIZE];
    size_t len = 0;
    // The node address carries the result of getMyIPAddress for this appliance, not the
    // appliance's own address.
    if (!nodeCommand(field, &len, "EXEC REBOOT SYSTEM", hardwareAddress, QNCommon::getMyIPAddress(ip)))
        return false;
    return execZTLCommand(field, len, ip, false, true);
}

// True means only that the appliance accepted the scan; the networks found are fetched with
// ZTLGetWNetworkList.
bool ZTLLibrary::ZTLExecWNetworkScan(uint32_t ip, const uint8_t* hardwareAddress)
{
    char field[ZTL_COMMAND_SIZE];
    size_t len = 0;
    if (!nodeCommand(field, &len, "EXEC WNETWORK_SCAN", hardwareAddress, 0))
        return false;
    return execZTLCommand(field, len, ip, false, true);
}

bool ZTLLibrary::ZTLExecCommand(uint32_t ip, const uint8_t* hardwareAddress, const char* name)
{
    char field[ZTL_COMMAND_SIZE];
    size_t len = 0;
    if (!name || !nodeCommand(field, &len, "COMAND NAME", hardwareAddress, QNCommon::getMyIPAddress(ip), name)) {
        Log::write(QStringLiteral("The command name does not fit the command field."));
        return false;
    }
    return execZTLCommand(field, len, ip, false, true);
}

// ---------------------------------------------------------------- listener

void ZTLLibrary::broadcastListenerEntry()
{
    std::vector<uint8_t> rx(kReceiveSize);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            // The thread sleeps here while no window is open, leaving the socket unread.
            m_wake.wait(lock, [this] { return m_exitBroadcastListen.load() || m_broadcastListenIsRunning; });
            if (m_exitBroadcastListen)
                break;
            const int64_t now = nowMs();
            ZTLSendData* slot = m_sendData;
            // The slot is tested before the window, so an exchange that has run out is failed and
            // not just left behind by a closing window.
            if (slot && now >= slot->deadlineMs) {
                m_sendData = nullptr;
                stopBroadcastThread();
                // Stored last, after the slot is unpublished: the waiting caller may return and
                // destroy the slot as soon as it sees the status.
                slot->status.store(ZTL_SLOT_FAILED, std::memory_order_release);
                continue;
            }
            if (now >= m_windowDeadlineMs) {
                stopBroadcastThread();
                continue;
            }
        }
        sockaddr_in from{};
        // Received without the lock, so callers can publish a slot or change deadlines meanwhile.
        const ssize_t n = UdpSocket::receiveFrom(m_broadcastSocket, rx.data(), rx.size(), &from);
        if (n < 0) {
            // Time-outs and interruptions just lead back to the deadline checks. Other errors may
            // return at once, so a pause of one tick keeps the loop from spinning.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(m_config.tickMs));
            continue;
        }
        handleDatagram(rx.data(), size_t(n), from);
        // Replies can hold parts of the settings, so the buffer is cleared after each one.
        wipe(rx.data(), rx.size());
    }
    // On exit a pending slot is failed, or its caller would wait for ever.
    std::lock_guard<std::mutex> lock(m_lock);
    m_broadcastListenIsRunning = false;
    if (ZTLSendData* slot = m_sendData) {
        m_sendData = nullptr;
        slot->status.store(ZTL_SLOT_FAILED, std::memory_order_release);
    }
}

// Runs on the caller's thread and reads without blocking until the socket is empty or gives an
// error. Everything but discovery replies is thrown away.
void ZTLLibrary::drainStaleReplies()
{
    uint8_t buffer[kReceiveSize];
    for (;;) {
        sockaddr_in from{};
        const ssize_t n = UdpSocket::receiveFrom(m_broadcastSocket, buffer, sizeof buffer, &from, MSG_DONTWAIT);
        if (n < 0)
            break;
        // Discovery replies still count.
        if (size_t(n) >= size_t(ZTL_REPLY_HEADER_SIZE) && ntohs(from.sin_port) == _broadcastPort.load()
            && readBE16(buffer + 2) == _ruleCookie.load())
            handleServerDiscoveryReply(buffer, size_t(n));
    }
    wipe(buffer, sizeof buffer);
}

// Both addresses are in network byte order and can be compared directly. Unless any sender is
// allowed, the slot must have a message.
bool ZTLLibrary::fromPeer(const ZTLSendData* slot, const sockaddr_in& from) const
{
    return slot->anySender || from.sin_addr.s_addr == slot->msg->address.sin_addr.s_addr;
}

void ZTLLibrary::handleDatagram(const uint8_t* bytes, size_t len, const sockaddr_in& from)
{
    // Replies count only from the port every request goes to.
    if (len < size_t(ZTL_REPLY_HEADER_SIZE) || ntohs(from.sin_port) != _broadcastPort.load())
        return;
    // The cookie is tested before any slot, so a search can go on finding appliances while a
    // command runs.
    if (readBE16(bytes + 2) == _ruleCookie.load()) {
        handleServerDiscoveryReply(bytes, len);
        if (len < size_t(ZTL_DISCOVERY_RECORD_SIZE))
            return;
        // The appliance's own address stands in bytes 66 to 69: 192, 168, 1, 50 give 0xC0A80132. A
        // wait for address 0 therefore ends only with an appliance that names 0.0.0.0.
        const uint32_t named = (uint32_t(bytes[66]) << 24) | (uint32_t(bytes[67]) << 16) | (uint32_t(bytes[68]) << 8)
            | bytes[69];
        std::lock_guard<std::mutex> lock(m_lock);
        ZTLSendData* slot = m_sendData;
        if (slot && slot->mode == ZTL_MODE_DISCOVERY && named == slot->peerAddress
            && (slot->anySender || ntohl(from.sin_addr.s_addr) == slot->peerAddress)) {
            m_sendData = nullptr;
            stopBroadcastThread();
            slot->status.store(ZTL_SLOT_DONE, std::memory_order_release);
        }
        return;
    }
    ZTLSendData* slot;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        slot = m_sendData;
        if (!slot || !slot->msg || !fromPeer(slot, from))
            return;
        // A reply after the exchange's time is late, even when the listener has not yet noticed.
        if (nowMs() >= slot->deadlineMs) {
            m_sendData = nullptr;
            stopBroadcastThread();
            slot->status.store(ZTL_SLOT_FAILED, std::memory_order_release);
            return;
        }
    }
    // The slot stays published but only this thread touches it until it ends.
    runExchange(slot, bytes, len);
}

void ZTLLibrary::handleServerDiscoveryReply(const uint8_t* bytes, size_t len)
{
    if (len <= size_t(ZTL_DISCOVERY_RECORD_SIZE))
        return;
    // The delegate runs on the main thread, with its own copy of the reply.
    std::shared_ptr<DelegateBox> box = m_delegate;
    // A deep copy, because the receive buffer is reused before the main thread gets to it.
    QByteArray copy(reinterpret_cast<const char*>(bytes), qsizetype(len));
    MainThread::post([box, copy] {
        IZTLDelegate* d = box->get();
        if (!d)
            return;
        ZTLServerInfo info;
        info.setData(reinterpret_cast<const uint8_t*>(copy.constData()));
        info.setDatalen(uint32_t(copy.size()));
        serverDiscoveryReply reply;
        // A reply that cannot be parsed is still passed on with its raw bytes. The info lives on
        // this stack, so the delegate may use the pointer only during the call.
        if (serverDiscoveryReply::parse(info.getData(), info.getDatalen(), &reply))
            info.setReply(reply);
        d->serverDidFind(&info);
    });
}

// Runs one exchange from its first reply: each reply gets its follow-up, and the next reply
// may come until the exchange's window ends. A follow-up's reply held up past one receive
// time-out (a busy appliance or machine) still completes it: the appliance has acted on the
// request by then, and failing the exchange would report as failed a change it made.
void ZTLLibrary::runExchange(ZTLSendData* slot, const uint8_t* bytes, size_t len)
{
    // The first reply lies in the listener's buffer; later ones are received here, and bytes then
    // points into this buffer.
    std::vector<uint8_t> rx(kReceiveSize);
    for (;;) {
        const int status = stepExchange(slot, bytes, len);
        if (status != ZTL_SLOT_PENDING) {
            endExchange(slot, status);
            break;
        }
        bool next = false;
        while (!next) {
            // A reply already waiting counts even when this thread was held up past the tick.
            sockaddr_in from{};
            const ssize_t n = UdpSocket::receiveFrom(m_broadcastSocket, rx.data(), rx.size(), &from);
            if (n >= 0) {
                const bool cookie = n >= 4 && readBE16(rx.data() + 2) == _ruleCookie.load();
                const bool rightPort = ntohs(from.sin_port) == _broadcastPort.load();
                // A datagram that does not belong to the exchange is passed over without extending
                // the deadline.
                if (!cookie && size_t(n) >= size_t(ZTL_REPLY_HEADER_SIZE) && rightPort && fromPeer(slot, from)) {
                    bytes = rx.data();
                    len = size_t(n);
                    next = true;
                    break;
                }
                if (cookie && rightPort)
                    handleServerDiscoveryReply(rx.data(), size_t(n));
            }
            int64_t deadline;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                deadline = slot->deadlineMs;
            }
            const int64_t now = nowMs();
            // The exit flag is tested as well, so shutting down need not wait for the exchange's
            // deadline.
            if (m_exitBroadcastListen.load() || now >= deadline)
                break;
        }
        if (!next) {
            endExchange(slot, ZTL_SLOT_FAILED);
            break;
        }
    }
    wipe(rx.data(), rx.size());
}

// Handles one reply: done when the appliance closes, failed on a bad reply, and pending once the
// next request is on its way. Sending the finishing request does not end the exchange; the closing
// reply does.
int ZTLLibrary::stepExchange(ZTLSendData* slot, const uint8_t* bytes, size_t len)
{
    if (readBE16(bytes) == ZTL_REPLY_CLOSE)
        return ZTL_SLOT_DONE;
    ZTLMessage* msg = slot->msg;
    if (slot->sendData) {
        // An upload's size field counts the bytes the appliance accepted.
        const uint16_t accepted = readBE16(bytes + 6);
        if (!ZTLAcknowledgementValid(accepted, slot->chunk))
            return ZTL_SLOT_FAILED;
        // Progress follows the accepted count, not the chunk sent. If 400 of 1000 bytes are
        // accepted, offset becomes 400 and 600 remain. With nothing left the finishing request
        // carries no data.
        slot->offset += accepted;
        slot->remaining -= accepted;
        slot->chunk = std::min<uint32_t>(slot->remaining, ZTL_MAX_CHUNK);
        const uint16_t condition = slot->remaining ? ZTL_CONDITION_CONTINUE : ZTL_CONDITION_FINISH;
        setClientRequest(msg, condition, 1, nullptr, 0, slot->offset, uint16_t(slot->chunk),
                         slot->sendData + slot->offset, slot->chunk);
    } else {
        const uint16_t size = ZTLReplyDataSize(bytes, len);
        // The wire's offsets are 16 bits: an exchange carries at most 65535 data bytes.
        if (slot->offset + size > ZTL_SETUP_MAX_DATA)
            return ZTL_SLOT_FAILED;
        // Without a receive buffer the data is dropped, but it still counts in offset below.
        if (slot->recvBuffer && size) {
            const uint32_t need = slot->received + size;
            if (need > slot->recvCapacity) {
                // Capacity at least doubles to limit copying: with 1000 bytes held and 200 more
                // coming it grows to 2000. The cap cannot fall below need, since received never
                // exceeds offset and offset plus size was checked above.
                const uint32_t capacity = std::min<uint32_t>(std::max<uint32_t>(need, slot->recvCapacity * 2), ZTL_SETUP_MAX_DATA);
                // Allocated with malloc because freeData and execZTLCommand release the block with
                // free.
                auto* grown = static_cast<uint8_t*>(std::malloc(capacity));
                if (!grown)
                    return ZTL_SLOT_FAILED;
                if (*slot->recvBuffer)
                    std::memcpy(grown, *slot->recvBuffer, slot->received);
                // The old block may hold part of a settings image.
                freeData(slot->recvBuffer, slot->recvCapacity);
                *slot->recvBuffer = grown;
                slot->recvCapacity = capacity;
            }
            std::memcpy(*slot->recvBuffer + slot->received, bytes + ZTL_REPLY_HEADER_SIZE, size);
            slot->received += size;
        }
        slot->offset += size;
        // A command's reply is complete in one datagram, so the exchange is finished at once. For
        // a get, a nonzero number in bytes 2 and 3 of the reply asks for the next part at the new
        // offset, and zero finishes it.
        if (slot->mode == ZTL_MODE_EXEC)
            setClientRequest(msg, ZTL_CONDITION_FINISH, 1, nullptr, 0, slot->offset, 0, nullptr, 0);
        else
            setClientRequest(msg, readBE16(bytes + 2) != 0 ? ZTL_CONDITION_CONTINUE : ZTL_CONDITION_FINISH, 1, nullptr,
                             0, slot->offset, ZTL_SETUP_GET_SIZE, nullptr, 0);
    }
    if (::sendmsg(m_broadcastSocket, &msg->header, 0) < 0)
        return ZTL_SLOT_FAILED;
    return ZTL_SLOT_PENDING;
}

void ZTLLibrary::endExchange(ZTLSendData* slot, int status)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The window is closed before the status is stored, so the delegate's notice is already posted
    // when the caller wakes.
    if (m_sendData == slot) {
        m_sendData = nullptr;
        stopBroadcastThread();
    }
    // The last touch: the caller may free the slot from here on.
    slot->status.store(status, std::memory_order_release);
}

} // namespace SetupWizard
