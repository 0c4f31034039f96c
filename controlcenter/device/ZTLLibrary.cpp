/*
 * Exchanges UDP requests with appliances over one socket and one listener thread. A caller puts a
 * record from its own stack into the outgoing queue under m_queueLock and wakes the listener,
 * which moves it to m_inFlight, sends it, matches replies by sender address and steps it until it
 * ends. Discovery requests are sent by the caller itself and wait in a queue of their own. Storing
 * a final state in a record hands it back to its caller, so the listener must be finished with it
 * by then. Destruction joins the thread before closing the descriptors.
 */
#include "ZTLLibrary.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "Clock.h"
#include "Log.h"
#include "MainThread.h"
#include "UdpSocket.h"

namespace {

// The longest a waiting worker sleeps before it looks again at its stops and at the quit flag.
constexpr int kCallerPollMs = 50;

uint16_t readBE16(const uint8_t* p)
{
    // Big-endian: the bytes 0x01 0x2C read as 300.
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void writeBE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

} // namespace

uint16_t ZTLReplyDataSize(const uint8_t* bytes, size_t len)
{
    if (!bytes || len < static_cast<size_t>(ZTL_REPLY_HEADER_SIZE))
        return 0;
    const size_t avail = len - ZTL_REPLY_HEADER_SIZE;
    // The size field is only the sender's claim, so it is capped at what arrived: a claim of 1000
    // with 200 bytes after the header gives 200.
    return static_cast<uint16_t>(std::min<size_t>(readBE16(bytes + 6), avail));
}

namespace {

// Takes node out of the list when it is there.
bool removeNode(treeNode** head, treeNode* node)
{
    // Compares node addresses, not data. The callers hold m_queueLock, so true means that the
    // listener had not yet taken or ended this entry, and its outcome is now theirs to set.
    for (int i = 0; treeNode* n = TreeList::GetListItem(*head, i); ++i) {
        if (n == node) {
            TreeList::RemoveListItem(head, i);
            return true;
        }
    }
    return false;
}

} // namespace

void ZTLMessage::clear()
{
    std::memset(&header, 0, sizeof header);
    std::memset(&buffer, 0, sizeof buffer);
    std::memset(&address, 0, sizeof address);
}

// ---------------------------------------------------------------- stops

namespace {
// The innermost scope of this thread; m_outer links lead outwards, so each thread has its own
// chain of stops.
thread_local const ZTLStop::Scope* t_stopScope = nullptr;
}

ZTLStop::Scope::Scope(const ZTLStop* stop)
    : m_stop(stop), m_outer(t_stopScope)
{
    t_stopScope = this;
}

ZTLStop::Scope::~Scope()
{
    // Restoring the outer scope is right only when scopes end in reverse order on the thread that
    // made them, as local variables do.
    t_stopScope = m_outer;
}

bool ZTLStop::current()
{
    // All enclosing scopes are asked, so an outer stop also ends work begun under an inner one.
    for (const Scope* s = t_stopScope; s; s = s->m_outer)
        if (s->m_stop && s->m_stop->requested())
            return true;
    return false;
}

// ---------------------------------------------------------------- life cycle

std::unique_ptr<ZTLLibrary> ZTLLibrary::create(const ZTLConfig& config)
{
    std::unique_ptr<ZTLLibrary> ztl(new ZTLLibrary(config));
    // The listener polls both descriptors, so it starts only when both exist. On failure the
    // destructor closes whichever one was opened.
    if (!ztl->createBroadcastSocket())
        return nullptr;
    ztl->startBroadcastThread();
    return ztl;
}

ZTLLibrary::ZTLLibrary(const ZTLConfig& config)
    : m_config(config)
{
    // The tick is the listener's poll time and the unit of the time-outs. Zero would make poll
    // return at once and a negative value would make it wait without limit.
    if (m_config.tickMs <= 0)
        m_config.tickMs = static_cast<int>(Clock::scaled(100));
}

ZTLLibrary::~ZTLLibrary()
{
    // The listener uses both descriptors until it is joined; closing them earlier could let it
    // read from a reused descriptor number.
    killBroadcastThread();
    if (m_broadcastSocket >= 0)
        ::close(m_broadcastSocket);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void ZTLLibrary::setDelegate(IZtlDelegate* delegate)
{
    _delegate.store(delegate);
}

void ZTLLibrary::setSearchRuleCookie(uint16_t cookie)
{
    // Discovery requests carry this value and handleDatagram recognises their replies by it, so
    // after a change, replies carrying the former value no longer count as discovery.
    _ruleCookie.store(cookie);
}

int ZTLOpenClientSocket(int tickMs)
{
    UdpSocket::Options options;
    // Without this option the system refuses the broadcast that a discovery for address 0 sends.
    options.broadcast = true;
    options.receiveTimeoutMs = tickMs;
    return UdpSocket::openBound(0, 0, options);
}

bool ZTLLibrary::createBroadcastSocket()
{
    m_broadcastSocket = ZTLOpenClientSocket(m_config.tickMs);
    // An eventfd adds up its writes, so several wakes before the next poll cost one pass.
    // Non-blocking mode keeps both the waking caller and the listener from being held up on it.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_broadcastSocket >= 0 && m_wakeFd >= 0;
}

void ZTLLibrary::startBroadcastThread()
{
    if (m_broadcastThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_accepting = true;
    }
    // Cleared before the thread exists, or the new listener could see an old exit request and end
    // at once.
    m_exitBroadcastListen = false;
    m_broadcastListenIsRunning = true;
    m_broadcastThread = std::thread([this] { broadcastListenerEntry(); });
}

void ZTLLibrary::killBroadcastThread()
{
    {
        // The queues close before the thread is told to exit. No record can then slip in behind
        // failEverythingQueued and leave its caller waiting for a listener that is gone.
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_accepting = false;
    }
    if (!m_broadcastThread.joinable())
        return;
    m_exitBroadcastListen = true;
    m_broadcastThread.join();
    m_exitBroadcastListen = false;
}

int64_t ZTLLibrary::nowMs() const
{
    using namespace std::chrono;
    // The steady clock keeps deadlines unaffected when the system time is changed.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- messages

bool ZTLLibrary::allocClientRequest(ZTLMessage* msg, int16_t dataSize)
{
    if (!msg || dataSize < 0)
        return false;
    msg->clear();
    // The buffer holds one chunk at most; a longer upload reuses it, refilled after each
    // acknowledgement.
    const size_t len = ZTL_REQUEST_HEADER_SIZE + std::min<int>(dataSize, ZTL_MAX_CHUNK);
    void* buf = std::calloc(1, len);
    if (!buf)
        return false;
    msg->buffer.iov_base = buf;
    msg->buffer.iov_len = len;
    msg->header.msg_iov = &msg->buffer;
    msg->header.msg_iovlen = 1;
    return true;
}

bool ZTLLibrary::allocServerReplyMessage(ZTLMessage* msg, uint32_t dataSize)
{
    if (!msg)
        return false;
    msg->clear();
    // calloc may answer null for zero bytes, so one is requested while iov_len keeps the true
    // size.
    void* buf = std::calloc(1, dataSize ? dataSize : 1);
    if (!buf)
        return false;
    msg->buffer.iov_base = buf;
    msg->buffer.iov_len = dataSize;
    msg->header.msg_iov = &msg->buffer;
    msg->header.msg_iovlen = 1;
    return true;
}

void ZTLLibrary::freeMessage(ZTLMessage* msg)
{
    if (!msg)
        return;
    std::free(msg->buffer.iov_base);
    // With the pointers cleared, a second call on the same message does nothing harmful.
    msg->buffer.iov_base = nullptr;
    msg->buffer.iov_len = 0;
    msg->header.msg_iov = nullptr;
    msg->header.msg_iovlen = 0;
}

bool ZTLLibrary::setClientRequest(ZTLMessage* msg, int16_t condition, int16_t rule, std::span<const char> command,
                                  int16_t offset, int16_t size, const void* data, uint32_t dataSize)
{
    if (!msg || !msg->bytes() || msg->length() < static_cast<size_t>(ZTL_REQUEST_HEADER_SIZE))
        return false;
    // Big-endian layout: condition at 0, rule at 2, command from 4, offset at 84, size at 86, then
    // the data after the header.
    uint8_t* p = msg->bytes();
    writeBE16(p, static_cast<uint16_t>(condition));
    writeBE16(p + 2, static_cast<uint16_t>(rule));
    // An empty command leaves the previous text in the buffer, so the follow-up requests from
    // stepExchange repeat the command that began the exchange.
    if (!command.empty()) {
        const size_t n = std::min<size_t>(command.size(), ZTL_COMMAND_SIZE);
        std::memset(p + 4, 0, ZTL_COMMAND_SIZE);
        std::memcpy(p + 4, command.data(), n);
    }
    writeBE16(p + 84, static_cast<uint16_t>(offset));
    // stepExchange passes everything that remains, so a size of a whole chunk or more, or a
    // negative one, is written as ZTL_MAX_CHUNK.
    const uint16_t carried = (size >= 0 && size <= ZTL_MAX_CHUNK - 1) ? static_cast<uint16_t>(size) : ZTL_MAX_CHUNK;
    writeBE16(p + 86, carried);
    if (data && dataSize != 0) {
        const size_t room = msg->length() - ZTL_REQUEST_HEADER_SIZE;
        // Limited by the data, by one chunk and by the room allocated, so neither the source nor
        // the buffer is overrun.
        const size_t n = std::min<size_t>({dataSize, size_t(ZTL_MAX_CHUNK), room});
        std::memcpy(p + ZTL_REQUEST_HEADER_SIZE, data, n);
    }
    return true;
}

int ZTLLibrary::setExecCommandNodeAddress(uint8_t* out, const uint8_t* hwAddress, uint32_t ip)
{
    // out needs room for 12 bytes and hwAddress must hold 6. The address goes in most significant
    // octet first: 0xC0A80105 becomes 192, 168, 1, 5.
    out[0] = 0x01;
    out[1] = 0x06;
    std::memcpy(out + 2, hwAddress, 6);
    out[8] = static_cast<uint8_t>(ip >> 24);
    out[9] = static_cast<uint8_t>(ip >> 16);
    out[10] = static_cast<uint8_t>(ip >> 8);
    out[11] = static_cast<uint8_t>(ip);
    return 12;
}

// ---------------------------------------------------------------- lists

void ZTLLibrary::freeNode(treeNode** node)
{
    // Frees the data and the node itself, so it suits only nodes whose two blocks came from
    // malloc, such as reply chains, not the queue nodes on callers' stacks.
    if (!node || !*node)
        return;
    // Replies may carry account passwords: nothing of them stays in freed memory.
    if ((*node)->data)
        explicit_bzero((*node)->data, (*node)->size);
    std::free((*node)->data);
    std::free(*node);
    *node = nullptr;
}

void ZTLLibrary::freeList(treeNode** head)
{
    if (!head)
        return;
    while (*head) {
        treeNode* node = TreeList::PopTail(head);
        // A popped node still has its child link, so its subtree goes first; after freeNode there
        // would be no way to reach it.
        freeList(&node->child);
        freeNode(&node);
    }
    *head = nullptr;
}

bool ZTLLibrary::combineReceivedData(treeNode* chain, uint8_t** buffer, int* size)
{
    // Both passes use this one test, so the block sized by the first pass fits the copies of the
    // second. Replies with payloads of 500, 500 and 100 bytes give one block of 1100.
    auto counts = [](const treeNode* n) {
        return n->data && n->size >= static_cast<uint32_t>(ZTL_REPLY_HEADER_SIZE)
            && readBE16(static_cast<const uint8_t*>(n->data) + 2) != ZTL_REPLY_NO_DATA;
    };
    size_t total = 0;
    for (treeNode* n = chain; n; n = n->next)
        if (counts(n))
            total += ZTLReplyDataSize(static_cast<const uint8_t*>(n->data), n->size);
    // The size is answered as an int, which could not hold a larger total.
    if (total > static_cast<size_t>(INT32_MAX)) {
        if (size)
            *size = 0;
        return false;
    }
    // A total of 0 is still a success, but *buffer is then left untouched, so a caller has to look
    // at the size or preset the pointer.
    if (total != 0) {
        auto* out = static_cast<uint8_t*>(std::malloc(total));
        if (!out) {
            if (size)
                *size = 0;
            return false;
        }
        size_t at = 0;
        for (treeNode* n = chain; n; n = n->next) {
            if (!counts(n))
                continue;
            const auto* bytes = static_cast<const uint8_t*>(n->data);
            const uint16_t len = ZTLReplyDataSize(bytes, n->size);
            std::memcpy(out + at, bytes + ZTL_REPLY_HEADER_SIZE, len);
            at += len;
        }
        // The block passes to the caller, who must free it; without a buffer pointer only the size
        // is wanted.
        if (buffer)
            *buffer = out;
        else
            std::free(out);
    }
    if (size)
        *size = static_cast<int>(total);
    return true;
}

// ---------------------------------------------------------------- callers

bool ZTLLibrary::sendZTLCommand(std::span<const char> command, uint16_t port, const void* data, uint32_t dataSize,
                                uint32_t dest, treeNode** msgChain, int timeout)
{
    // The chain must start empty, because replies are appended to it. Those that came before a
    // failure stay in it, so the caller has to free it after a false answer too.
    if (!msgChain || *msgChain) {
        Log::write(QStringLiteral("Message Pointer NULL"));
        return false;
    }
    // The request offset indexes the upload as a signed 16-bit value.
    if (data && dataSize > static_cast<uint32_t>(ZTL_MAX_UPLOAD))
        return false;
    // The check above covers only calls with data; this limit also bounds a size given without
    // data before it is narrowed to 16 bits.
    const int16_t allocSize = static_cast<int16_t>(std::min<uint32_t>(dataSize, ZTL_MAX_UPLOAD));
    ZTLMessage msg;
    if (!allocClientRequest(&msg, allocSize))
        return false;
    // With data this is the length of the first chunk. Without data, dataSize is no upload length:
    // it only fills the size field of the request.
    const uint32_t headSize = data ? std::min<uint32_t>(dataSize, ZTL_MAX_CHUNK)
                                   : std::min<uint32_t>(dataSize, ZTL_PLAIN_DATA_SIZE);
    bool ok = setClientRequest(&msg, ZTL_CONDITION_FIRST, 1, command, 0, static_cast<int16_t>(headSize), data, headSize);
    if (ok)
        ok = sendDirectedMessage(&msg, dest, port, msgChain, data, static_cast<uint16_t>(data ? dataSize : 0), timeout);
    freeMessage(&msg);
    return ok;
}

bool ZTLLibrary::sendZTLCommand(std::span<const char> command, uint32_t dest, treeNode** msgChain)
{
    return sendZTLCommand(command, m_config.port, nullptr, ZTL_PLAIN_DATA_SIZE, dest, msgChain, ZTL_DEFAULT_TIMEOUT);
}

bool ZTLLibrary::sendZTLExtCommand(std::span<const char> command, uint32_t dest, treeNode** msgChain, int timeout)
{
    return sendZTLCommand(command, m_config.extPort, nullptr, ZTL_PLAIN_DATA_SIZE, dest, msgChain, timeout);
}

bool ZTLLibrary::sendDirectedMessage(ZTLMessage* msg, uint32_t clientAddr, uint16_t port, treeNode** msgChain,
                                     const void* sendData, uint16_t dataSize, int timeout)
{
    // Address 0 would broadcast the command to every appliance with no reply to judge; a
    // directed command needs an appliance.
    if (clientAddr == 0)
        return false;
    msg->address.sin_family = AF_INET;
    msg->address.sin_port = htons(port);
    msg->address.sin_addr.s_addr = htonl(clientAddr);
    msg->header.msg_name = &msg->address;
    msg->header.msg_namelen = sizeof msg->address;

    pendingRequest req;
    // Kept in network order so that it compares directly with the sender address of a received
    // datagram.
    req.destination = msg->address.sin_addr.s_addr;
    req.message = msg;
    req.msgChain = msgChain;
    req.remaining = dataSize;
    req.data = static_cast<const uint8_t*>(sendData);
    req.timeout = timeout;
    req.chunk = static_cast<uint16_t>(std::min<int>(dataSize, ZTL_MAX_CHUNK));
    treeNode node;
    // The node refers to req without copying it, and both are on this stack. The function must not
    // return before the record has a final state and the listener has let go of it.
    TreeList::InitNodeWithDataPtr(&node, &req, sizeof req, false);
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        // Tested under the lock that killBroadcastThread takes to close the queue: a request is
        // either refused here or queued early enough for the exiting listener to fail it.
        if (!m_accepting || ZTLStop::current())
            return false;
        TreeList::PushTail(&m_ZTLOutgoingQueue, &node);
    }
    wakeListener();
    if (!waitForState(req.state))
        abandonExchange(&node, &req);
    // The exchange may have completed while the caller was giving up, so the answer comes from the
    // state and not from the wait.
    return req.state.load(std::memory_order_acquire) == ZTL_STATE_DONE;
}

void ZTLLibrary::abandonExchange(treeNode* node, pendingRequest* req)
{
    // The request lives on the caller's stack: the listener must let go of it first.
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        // Still queued means that the listener has not taken it, so it can be failed here without
        // waiting.
        if (removeNode(&m_ZTLOutgoingQueue, node)) {
            req->state.store(ZTL_STATE_FAILED, std::memory_order_release);
            return;
        }
        // The listener takes nodes out of the queue under this same lock, so a node missing from
        // the queue is in flight or already ended. The flag asks the listener to end it on its
        // next pass.
        req->abandoned.store(true);
    }
    wakeListener();
    // In the listener's hands: it ends the exchange within one receive time-out, or on its way out.
    while (req->state.load(std::memory_order_acquire) == ZTL_STATE_WAITING)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool ZTLLibrary::sendZTLDiscoveryRequest(uint32_t address, bool wait)
{
    ZTLMessage msg;
    if (!allocClientRequest(&msg, 0))
        return false;
    setClientRequest(&msg, ZTL_CONDITION_DISCOVERY, static_cast<int16_t>(_ruleCookie.load()), {}, 0, 0, nullptr, 0);
    msg.address.sin_family = AF_INET;
    msg.address.sin_port = htons(m_config.port);
    // The address is used as given, so it must already be in network order, unlike the one for
    // sendDirectedMessage.
    msg.address.sin_addr.s_addr = address ? address : INADDR_BROADCAST;
    msg.header.msg_name = &msg.address;
    msg.header.msg_namelen = sizeof msg.address;

    // Without waiting, true says only that the datagram was sent, not that an appliance answered.
    if (!wait) {
        const bool sent = ::sendmsg(m_broadcastSocket, &msg.header, 0) >= 0;
        freeMessage(&msg);
        return sent;
    }

    discoveryWait rec;
    rec.address = address;
    // The limit is counted in ticks: a limit of 30 with a tick of 100 ms would give 3000 ms.
    rec.deadlineMs = nowMs() + int64_t(rec.limit) * m_config.tickMs;
    treeNode node;
    TreeList::InitNodeWithDataPtr(&node, &rec, sizeof rec, false);
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        if (!m_accepting) {
            freeMessage(&msg);
            return false;
        }
        // Queued before the request is sent, or a quick reply could arrive while there is no
        // record for it to match.
        TreeList::PushTail(&m_DiscoveryQueue, &node);
    }
    if (::sendmsg(m_broadcastSocket, &msg.header, 0) < 0) {
        std::lock_guard<std::mutex> lock(m_queueLock);
        // Still queued unless the listener already ended it.
        if (removeNode(&m_DiscoveryQueue, &node))
            rec.state.store(ZTL_STATE_FAILED);
    }
    if (!waitForState(rec.state)) {
        // Given up (a quit is under way): the record lives on this stack.
        std::lock_guard<std::mutex> lock(m_queueLock);
        // When the node is no longer queued, the listener has unlinked it and stored its state
        // while holding this lock. Either way nothing refers to the record once the lock is
        // released.
        if (removeNode(&m_DiscoveryQueue, &node))
            rec.state.store(ZTL_STATE_TIMED_OUT, std::memory_order_release);
    }
    freeMessage(&msg);
    return rec.state.load(std::memory_order_acquire) == ZTL_STATE_DONE;
}

// ---------------------------------------------------------------- listener

void ZTLLibrary::broadcastListenerEntry()
{
    std::vector<uint8_t> rx(ZTL_MAX_REPLY);
    while (!m_exitBroadcastListen.load()) {
        m_broadcastListenIsRunning = true;
        takeRunnableRequests();
        // A copy: ending an exchange takes it out of m_inFlight.
        const std::vector<treeNode*> inFlight = m_inFlight;
        for (treeNode* node : inFlight) {
            // An exchange the drain below ended for another appliance is its caller's again.
            if (std::find(m_inFlight.begin(), m_inFlight.end(), node) == m_inFlight.end())
                continue;
            auto* req = static_cast<pendingRequest*>(node->data);
            // Looked at before anything is sent, since the caller is blocked in abandonExchange
            // until the state changes.
            if (req->abandoned.load()) {
                endExchange(node, ZTL_STATE_FAILED);
                continue;
            }
            // The request is out and its reply is awaited. stepExchange clears the flag when the
            // next request is ready; nothing is repeated for a lost datagram, so the time-out ends
            // such an exchange.
            if (req->sent)
                continue;
            if (!req->started) {
                // Replies from this appliance that are already here belong to an earlier exchange
                // and would be taken for this one's: there is no request id. The exchange is not in
                // flight yet, so the drain drops them and serves the other appliances' exchanges.
                m_inFlight.erase(std::find(m_inFlight.begin(), m_inFlight.end(), node));
                drainStaleReplies(rx.data());
                m_inFlight.push_back(node);
                req->started = true;
                // Time runs from the first send, so waiting in the queue behind another exchange
                // with the same appliance uses up none of it.
                req->deadlineMs = nowMs() + int64_t(req->timeout) * m_config.tickMs;
            }
            if (::sendmsg(m_broadcastSocket, &req->message->header, 0) < 0)
                endExchange(node, ZTL_STATE_FAILED); // nothing will answer a request that never left
            else
                req->sent = true;
        }
        expireDeadlines();
        notifyCallers();

        sockaddr_in from{};
        const ssize_t n = receiveOrWake(rx.data(), rx.size(), &from);
        if (n < 0) {
            // receiveOrWake tells its cases apart through errno, which the calls below could
            // overwrite.
            const int e = errno;
            if (e == 0)
                continue; // woken for a queued request: no tick has passed
            // Receive errors count as a tick too, so exchanges still time out on a socket that
            // keeps failing.
            tick();
            notifyCallers();
            // Such an error can come back at once; sleeping for one tick keeps the loop from
            // spinning and the tick count close to real time.
            if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(m_config.tickMs));
            continue;
        }
        handleDatagram(rx.data(), static_cast<size_t>(n), from, true);
        notifyCallers();
    }
    // Callers may still be blocked on queued or running records, and after this thread nobody else
    // would end them.
    failEverythingQueued();
    notifyCallers();
    m_broadcastListenIsRunning = false;
}

// The per-appliance rule: an exchange leaves the queue only when its appliance has none in
// flight, and queued exchanges for one appliance leave in the order they came.
void ZTLLibrary::takeRunnableRequests()
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    // The index advances only past a node that stays, because a removal moves the next node to the
    // same index. For queued requests to appliances X, X and Y, the first X leaves, the second
    // waits at index 0, and Y leaves from index 1.
    for (int i = 0; treeNode* n = TreeList::GetListItem(m_ZTLOutgoingQueue, i);) {
        auto* req = static_cast<pendingRequest*>(n->data);
        if (inFlightWith(req->destination)) {
            ++i;
            continue;
        }
        TreeList::RemoveListItem(&m_ZTLOutgoingQueue, i);
        req->sent = false;
        // m_inFlight is used without a lock by the functions that run on the listener thread, so
        // no other thread may touch it.
        m_inFlight.push_back(n);
    }
}

treeNode* ZTLLibrary::inFlightWith(uint32_t address) const
{
    // takeRunnableRequests admits one exchange for each address, so the first match is the only
    // one.
    for (treeNode* n : m_inFlight)
        if (static_cast<const pendingRequest*>(n->data)->destination == address)
            return n;
    return nullptr;
}

void ZTLLibrary::drainStaleReplies(uint8_t* buffer)
{
    // At most one tick's worth: a stream of datagrams must not keep the listener here, away from
    // its exchanges and from a request to stop.
    const int64_t end = nowMs() + m_config.tickMs;
    while (nowMs() < end) {
        sockaddr_in from{};
        // MSG_DONTWAIT overrides the socket's receive time-out, so the drain ends at once when
        // nothing is waiting.
        const ssize_t n = UdpSocket::receiveFrom(m_broadcastSocket, buffer, ZTL_MAX_REPLY, &from, MSG_DONTWAIT);
        if (n < 0)
            return;
        handleDatagram(buffer, static_cast<size_t>(n), from, true);
    }
}

void ZTLLibrary::handleDatagram(const uint8_t* bytes, size_t len, const sockaddr_in& from, bool exchangeAllowed)
{
    if (len < static_cast<size_t>(ZTL_REPLY_HEADER_SIZE))
        return;
    // In a command reply the same two bytes are read by stepExchange and combineReceivedData, so a
    // cookie equal to a value used there would divert that reply to discovery.
    if (readBE16(bytes + 2) == _ruleCookie.load()) {
        // A reply counts only from the address it names: any host could otherwise move a
        // known appliance, and the connects and node addresses that follow it, to itself.
        uint32_t named = 0;
        if (len >= static_cast<size_t>(ZTL_DISCOVERY_RECORD_SIZE)) {
            // Copied because the field may not be aligned for a direct 32-bit read; the bytes stay
            // in network order like the sender address.
            std::memcpy(&named, bytes + ZTL_DISCOVERY_ADDRESS, 4);
            if (named != from.sin_addr.s_addr)
                return;
        }
        if (len > static_cast<size_t>(ZTL_DISCOVERY_RECORD_SIZE))
            handleServerDiscoveryReplyExt(bytes, static_cast<uint32_t>(len), ntohl(from.sin_addr.s_addr));
        else
            handleServerDiscoveryReply(bytes, static_cast<uint32_t>(len));
        // A short reply has no address, so named is still 0 here and must not be compared with the
        // waiting records.
        if (len < static_cast<size_t>(ZTL_DISCOVERY_RECORD_SIZE))
            return;
        std::lock_guard<std::mutex> lock(m_queueLock);
        for (int i = 0; treeNode* n = TreeList::GetListItem(m_DiscoveryQueue, i);) {
            auto* rec = static_cast<discoveryWait*>(n->data);
            if (rec->address == named) {
                // Unlinked before the state is stored: the caller may return as soon as it sees
                // the state, and the node on its stack is then gone. The loop goes on, so one
                // reply ends all waits for that address.
                TreeList::RemoveListItem(&m_DiscoveryQueue, i);
                rec->state.store(ZTL_STATE_DONE, std::memory_order_release);
            } else {
                ++i;
            }
        }
        return;
    }
    if (!exchangeAllowed)
        return;
    // A reply belongs to the exchange in flight with its sender; anything else is dropped.
    if (treeNode* node = inFlightWith(from.sin_addr.s_addr))
        handleExchangeReply(node, bytes, len);
}

void ZTLLibrary::handleExchangeReply(treeNode* node, const uint8_t* bytes, size_t len)
{
    auto* req = static_cast<pendingRequest*>(node->data);
    const uint16_t before = req->offset;
    // stepExchange only reports the new state. endExchange stores it as the last step, because the
    // caller may destroy the record right after that.
    const int state = stepExchange(req, bytes, len);
    if (state != ZTL_STATE_WAITING)
        endExchange(node, state);
    else if (req->offset > before)
        // A slow but steady appliance gets its whole time-out for every step it makes; a peer that
        // talks without moving the exchange on does not.
        req->deadlineMs = nowMs() + int64_t(req->timeout) * m_config.tickMs;
}

int ZTLLibrary::stepExchange(pendingRequest* req, const uint8_t* bytes, size_t len)
{
    if (len < static_cast<size_t>(ZTL_REPLY_HEADER_SIZE))
        return ZTL_STATE_WAITING;
    // Bounds the memory that one exchange can fill with replies: the packet numbered
    // ZTL_MAX_REPLY_PACKETS is still taken, the next one fails the exchange.
    if (++req->packets > ZTL_MAX_REPLY_PACKETS)
        return ZTL_STATE_FAILED;
    auto* node = static_cast<treeNode*>(std::malloc(sizeof(treeNode)));
    // The bytes are copied because the listener reuses its receive buffer for the next datagram.
    if (!node || !TreeList::InitNodeWithDataPtr(node, bytes, static_cast<uint32_t>(len), true)) {
        std::free(node);
        return ZTL_STATE_FAILED;
    }
    // Linked before it is judged, so the caller also gets the reply that closes or fails the
    // exchange.
    TreeList::PushTail(req->msgChain, node);

    if (readBE16(bytes) == ZTL_REPLY_CLOSE)
        return ZTL_STATE_DONE;
    bool written;
    if (req->data) {
        // In uploads the size field counts the bytes the appliance accepted, not bytes it sent.
        const uint16_t accepted = readBE16(bytes + 6);
        // Checked against the chunk just sent before it is used, as the unsigned subtraction below
        // would wrap for a count larger than what remains.
        if (!ZTLAcknowledgementValid(accepted, req->chunk))
            return ZTL_STATE_FAILED;
        // If a chunk were 400 bytes, an upload of 1000 would be acknowledged with 400, 400 and
        // 200: the offset goes to 400, 800 and 1000, the remainder to 600, 200 and 0. The last
        // step prepares the finish request, and the exchange stays open until a closing reply.
        req->offset = static_cast<uint16_t>(req->offset + accepted);
        req->remaining = static_cast<uint16_t>(req->remaining - accepted);
        req->chunk = static_cast<uint16_t>(std::min<int>(req->remaining, ZTL_MAX_CHUNK));
        const int16_t cond = req->remaining == 0 ? ZTL_CONDITION_FINISH : ZTL_CONDITION_CONTINUE;
        written = setClientRequest(req->message, cond, 1, {}, static_cast<int16_t>(req->offset),
                                   static_cast<int16_t>(req->remaining), req->data + req->offset, req->remaining);
    } else {
        // When nothing is uploaded, the offset counts the bytes received so far and tells the
        // appliance where to go on: payloads of 500 and 300 bytes move it to 800.
        req->offset = static_cast<uint16_t>(req->offset + ZTLReplyDataSize(bytes, len));
        // A zero in the second field makes the next request the finishing one; any other value
        // asks for more from the new offset.
        const int16_t cond = readBE16(bytes + 2) == 0 ? ZTL_CONDITION_FINISH : ZTL_CONDITION_CONTINUE;
        written = setClientRequest(req->message, cond, 1, {}, static_cast<int16_t>(req->offset), ZTL_PLAIN_DATA_SIZE,
                                   nullptr, 0);
    }
    if (!written)
        return ZTL_STATE_FAILED;
    // The listener's next pass then sends the request rebuilt in the same buffer.
    req->sent = false;
    return ZTL_STATE_WAITING;
}

void ZTLLibrary::handleServerDiscoveryReplyExt(const uint8_t* bytes, uint32_t len, uint32_t source)
{
    // Loaded once, so that the test and the call use the same pointer even if setDelegate runs in
    // between.
    IZtlDelegate* delegate = _delegate.load();
    if (!delegate)
        return;
    ZTLServerInfo info;
    info.setZTL(this);
    info.setData(bytes);
    info.setDatalen(len);
    info.setSourceAddress(source);
    serverDiscoveryReply reply;
    // A reply that cannot be parsed is still reported, with its raw data and source address but no
    // parsed record.
    if (serverDiscoveryReply::parse(bytes, len, &reply))
        info.setReply(reply);
    // Runs on the listener thread without m_queueLock. The delegate holds up all exchanges until
    // it returns, must not keep the pointer to this local object, and must not wait there for a
    // command that only this thread can complete.
    delegate->serverDidFind(&info);
}

void ZTLLibrary::handleServerDiscoveryReply(const uint8_t*, uint32_t)
{
    // Short replies carry no status or names; they only answer a waiting discovery.
}

void ZTLLibrary::tick()
{
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        for (int i = 0; treeNode* n = TreeList::GetListItem(m_DiscoveryQueue, i);) {
            auto* rec = static_cast<discoveryWait*>(n->data);
            if (++rec->count >= rec->limit) {
                TreeList::RemoveListItem(&m_DiscoveryQueue, i);
                rec->state.store(ZTL_STATE_TIMED_OUT, std::memory_order_release);
            } else {
                ++i;
            }
        }
    }
    // Iterates over a copy because endExchange erases from m_inFlight.
    const std::vector<treeNode*> inFlight = m_inFlight;
    for (treeNode* node : inFlight) {
        auto* req = static_cast<pendingRequest*>(node->data);
        if (++req->tickCount >= req->timeout)
            endExchange(node, ZTL_STATE_TIMED_OUT);
    }
}

// Ticks count only empty receives; a peer that keeps talking must not hold an exchange or a
// discovery wait open past its time, so each also has a deadline, which an exchange's progress
// moves on.
void ZTLLibrary::expireDeadlines()
{
    const int64_t now = nowMs();
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        for (int i = 0; treeNode* n = TreeList::GetListItem(m_DiscoveryQueue, i);) {
            auto* rec = static_cast<discoveryWait*>(n->data);
            if (now >= rec->deadlineMs) {
                TreeList::RemoveListItem(&m_DiscoveryQueue, i);
                rec->state.store(ZTL_STATE_TIMED_OUT, std::memory_order_release);
            } else {
                ++i;
            }
        }
    }
    const std::vector<treeNode*> inFlight = m_inFlight;
    for (treeNode* node : inFlight) {
        auto* req = static_cast<pendingRequest*>(node->data);
        // The deadline is set only when an exchange starts, so before that there is nothing to
        // compare with.
        if (req->started && now >= req->deadlineMs)
            endExchange(node, ZTL_STATE_TIMED_OUT);
    }
}

void ZTLLibrary::endExchange(treeNode* node, int state)
{
    // A node that is no longer listed has already been handed back and may be gone, so it is
    // compared by address and not read.
    const auto it = std::find(m_inFlight.begin(), m_inFlight.end(), node);
    if (it == m_inFlight.end())
        return;
    m_inFlight.erase(it);
    // The release store pairs with the caller's acquire load: a caller that sees the final state
    // also sees the replies linked into its chain. The record must not be touched after this line.
    static_cast<pendingRequest*>(node->data)->state.store(state, std::memory_order_release);
}

void ZTLLibrary::failEverythingQueued()
{
    // endExchange erases the entry, so the front is a new one each time.
    while (!m_inFlight.empty())
        endExchange(m_inFlight.front(), ZTL_STATE_FAILED);
    std::lock_guard<std::mutex> lock(m_queueLock);
    while (treeNode* n = TreeList::PopHead(&m_ZTLOutgoingQueue))
        static_cast<pendingRequest*>(n->data)->state.store(ZTL_STATE_FAILED, std::memory_order_release);
    while (treeNode* n = TreeList::PopHead(&m_DiscoveryQueue))
        static_cast<discoveryWait*>(n->data)->state.store(ZTL_STATE_TIMED_OUT, std::memory_order_release);
}

// ---------------------------------------------------------------- prompt hand-overs

void ZTLLibrary::wakeListener()
{
    // An eventfd takes an 8-byte count. A failed write can be ignored, since a counter too full to
    // add to is readable already and wakes the poll.
    const uint64_t one = 1;
    (void)!::write(m_wakeFd, &one, sizeof one);
}

// Answers the size of a datagram, or -1 with errno as the signal: EAGAIN for a silent tick, 0 for
// a wake or a dropped datagram, and other values for an error.
ssize_t ZTLLibrary::receiveOrWake(uint8_t* buffer, size_t size, sockaddr_in* from)
{
    pollfd fds[2] = {{m_broadcastSocket, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, m_config.tickMs);
    if (ready < 0)
        return -1;
    if (ready == 0) {
        errno = EAGAIN;
        return -1;
    }
    if (fds[1].revents & POLLIN) {
        // Reading resets the counter; left unread, it would make every later poll return at once.
        uint64_t count = 0;
        (void)!::read(m_wakeFd, &count, sizeof count);
    }
    // When a datagram and a wake come together, the datagram is received now and the queue is
    // looked at on the next pass.
    if (!(fds[0].revents & POLLIN)) {
        errno = 0;
        return -1;
    }
    // A datagram that poll reported can still be discarded by the system, and a blocking receive
    // would then sit out the socket's time-out.
    const ssize_t n = UdpSocket::receiveFrom(m_broadcastSocket, buffer, size, from, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        errno = 0; // a datagram dropped on the way in is no silent tick
    return n;
}

void ZTLLibrary::notifyCallers()
{
    // States are stored without this mutex. Taking it here keeps the notification from falling
    // between a worker's test and its sleep, and all are woken because they share one condition
    // variable.
    std::lock_guard<std::mutex> lock(m_callerMutex);
    m_callerWake.notify_all();
}

bool ZTLLibrary::waitForState(const std::atomic<int>& state)
{
    // Both kinds of wait answer true only for a final state. False means that the caller gave up
    // while the listener may still hold the record, so the caller must take it back before
    // returning.
    auto ended = [&state] { return state.load(std::memory_order_acquire) != ZTL_STATE_WAITING; };
    // The main thread keeps its event loop running while it waits; a stop ends the wait at its
    // next poll.
    if (MainThread::isMainThread())
        return MainThread::wait([&] { return ended() || ZTLStop::current(); }, kCallerPollMs) && ended();
    // Like MainThread::wait, a worker gives up once a quit is under way.
    std::unique_lock<std::mutex> lock(m_callerMutex);
    while (!ended()) {
        if (MainThread::quitting() || ZTLStop::current())
            return false;
        // The predicate is tested again after each wake, so a notification meant for another
        // caller does not end this wait.
        m_callerWake.wait_for(lock, std::chrono::milliseconds(kCallerPollMs), ended);
    }
    return true;
}
