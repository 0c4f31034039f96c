// The library's connection to the backup daemon: one long-lived connection served by its own
// thread (reconnecting every second while the daemon is away), short connections for state
// queries, the event callback and the control messages.
#include "QNBkup_Internal.h"

#include "Clock.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

std::atomic<int> iSockFd_g{-1};
std::atomic<int> SCD_RestoreIs_Running_g{1};
std::atomic<int> SCD_ISRestorePossible_g{kRestorePossibleUnknown};
std::atomic<int> iRestoreState_g{0};
std::atomic<int> iRestoreLockHeld_g{0};
std::atomic<int> iRestoreWantsLock_g{0};
OSThreadStruct stSdkIpcThread_g{};
std::atomic<BkupEventCallback> UipCallBackFunc{nullptr};

namespace {

constexpr int64_t kReconnectMs = 1000;
// A state query or a lock request never waits longer than this for its answer.
constexpr int64_t kReplyWaitMs = 5000;
constexpr int64_t kLockWaitMs = 10000;

// Daemon codes this module reads.
enum : int32_t {
    kMsgBackupNow = 101,
    kMsgTakeRestoreLock = 102,
    kMsgStateQuery = 103,
    kMsgStop = 104,
    kMsgPause = 105,
    kMsgResume = 106,
    kMsgReleaseRestoreLock = 123,
    kReplyBusy = 4,
    kReplyIdle = 5,
    kRestarting = 139,
};

struct Connection {
    std::mutex life;              // SDKInit / SDKUnInit
    std::mutex socket;            // iSockFd_g: sends, replacement, shutdown
    std::thread thread;
    std::atomic<bool> stop{false};

    std::mutex lockMutex;         // the pending 102
    std::mutex grantMutex;        // iRestoreWantsLock_g with iRestoreLockHeld_g, for late grants
    std::condition_variable lockCv;
    bool lockPending = false;
    int lockAnswer = -1;

    // A message followed by a 103: its refusal (-1) comes, if at all, before the 103's reply.
    std::mutex syncMutex;
    std::condition_variable syncCv;
    bool syncPending = false;
    bool syncRefused = false;
};

Connection& conn()
{
    static Connection c;
    return c;
}

void deliver(int code, int value)
{
    if (conn().stop.load())
        return;
    if (BkupEventCallback cb = UipCallBackFunc.load())
        cb(code, value);
}

// Hands a 4 or 5 on the long-lived connection to a waiting lock request; true when one waited.
bool answerLockRequest(int32_t code)
{
    Connection& c = conn();
    std::lock_guard<std::mutex> lock(c.lockMutex);
    if (!c.lockPending)
        return false;
    // Marked held before the requester wakes, so a restore that ends at once still gives it back.
    if (code == kReplyIdle)
        iRestoreLockHeld_g = 1;
    c.lockPending = false;
    c.lockAnswer = code;
    c.lockCv.notify_all();
    return true;
}

// Hands a -1 or a state reply to a waiting round trip; true when it was one's.
bool answerRoundTrip(int32_t code)
{
    Connection& c = conn();
    std::lock_guard<std::mutex> lock(c.syncMutex);
    if (!c.syncPending)
        return false;
    if (code == -1) {
        c.syncRefused = true;
        return true;
    }
    c.syncPending = false;
    c.syncCv.notify_all();
    return true;
}

// One record from the daemon, as the event table says.
void dispatch(const BkupMsg& msg)
{
    if (msg.id == -1) {
        // A refusal that no setter waits for answers a backup asked for (101): say so.
        if (!answerRoundTrip(-1))
            deliver(QNBKUP_EVENT_BACKUP_REFUSED, 0);
        return;
    }
    switch (msg.id) {
    case 0:
    case 1:
    case 122:
        SCD_ISRestorePossible_g = 1;
        deliver(msg.id, msg.value);
        break;
    case 120:
        SCD_ISRestorePossible_g = 0;
        deliver(msg.id, msg.value);
        break;
    case 3:
    case 124:
    case 125:
        SCD_ISRestorePossible_g = 1;
        deliver(msg.id, 0);
        break;
    case 6:
        // Also the state reply "merging"; the merge-started event either way.
        answerRoundTrip(6);
        SCD_ISRestorePossible_g = 0;
        deliver(msg.id, 0);
        break;
    case 137:
        // Value 1: the run this connection asked for.
        SCD_ISRestorePossible_g = 0;
        deliver(msg.id, msg.value == 1 ? 1 : 0);
        break;
    case 104:
        deliver(104, 0);
        break;
    case 112:
        SCD_ISRestorePossible_g = 0;
        deliver(112, msg.value);
        break;
    case 131:
    case 134:
        deliver(msg.id, msg.value);
        break;
    case 136:
        deliver(136, 100);
        break;
    case kReplyBusy:
    case kReplyIdle:
        if (!answerLockRequest(msg.id) && !answerRoundTrip(msg.id) && msg.id == kReplyIdle)
            client::restoreLockGranted();
        break;
    default: // other replies (-1, 126) carry no event
        break;
    }
}

// Replaces the connection's socket with a new, unconnected one; false when stopping or none
// can be made.
bool renewSocket()
{
    Connection& c = conn();
    int fd = -1;
    bool made = OS_CreateSocket(&fd, 'C') == 0;
    std::lock_guard<std::mutex> lock(c.socket);
    int old = iSockFd_g.exchange(-1);
    if (old >= 0)
        OS_CloseSocket(old);
    if (!made)
        return false;
    if (c.stop.load()) {
        OS_CloseSocket(fd);
        return false;
    }
    iSockFd_g = fd;
    return true;
}

void connectionThread()
{
    Connection& c = conn();
    bool haveSocket = iSockFd_g.load() >= 0 || renewSocket();
    while (haveSocket && !c.stop.load()) {
        // Connect, retrying every second without end.
        int fd = iSockFd_g.load();
        if (OS_ConnecttoServer(fd, nullptr) != 0) {
            if (!client::waitMs(kReconnectMs, &c.stop))
                break;
            haveSocket = renewSocket();
            continue;
        }
        {
            // A stop that came before the connection was made would not have woken the receive.
            std::lock_guard<std::mutex> lock(c.socket);
            if (c.stop.load())
                break;
        }
        iRestoreLockHeld_g = 0; // a new connection holds nothing yet
        deliver(135, 0);
        // The daemon released our restore lock when the previous connection ended.
        if (SCD_RestoreIs_Running_g.load() == 0 && iRestoreWantsLock_g.load())
            client::sendId(kMsgTakeRestoreLock);

        bool restarting = false;
        for (;;) {
            BkupMsg msg;
            std::memset(&msg, 0, sizeof msg);
            int r = OS_RecvMessage(fd, &msg, sizeof msg);
            if (r == OS_RECV_CLOSED) {
                SCD_ISRestorePossible_g = 1;
                deliver(7, 0);
                break;
            }
            if (r != 0) {
                deliver(0, 0);
                break;
            }
            if (msg.id == kRestarting) {
                restarting = true;
                break;
            }
            dispatch(msg);
        }
        iRestoreLockHeld_g = 0;
        answerLockRequest(-1);
        answerRoundTrip(0);   // no answer is coming on this connection
        if (c.stop.load())
            break;
        haveSocket = renewSocket();
        if (restarting && haveSocket && !client::waitMs(kReconnectMs, &c.stop))
            break;
    }
}

// Receives one record with a deadline (SO_RCVTIMEO); 0, OS_RECV_CLOSED or -1.
int recvWithin(int fd, BkupMsg& msg, int64_t ms)
{
    timeval tv;
    tv.tv_sec = time_t(ms / 1000);
    tv.tv_usec = suseconds_t((ms % 1000) * 1000);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return -1;
    std::memset(&msg, 0, sizeof msg);
    return OS_RecvMessage(fd, &msg, sizeof msg);
}

bool isNotice(int32_t id)
{
    switch (id) {
    case 104: case 112: case 120: case 122: case 124: case 131: case 134: case 136: case 137:
    case 139:
        return true;
    default:
        return false;
    }
}

} // namespace

namespace client {

int sendId(int32_t id)
{
    BkupMsg msg;
    std::memset(&msg, 0, sizeof msg);
    msg.id = id;
    std::lock_guard<std::mutex> lock(conn().socket);
    int fd = iSockFd_g.load();
    if (fd < 0)
        return -1;
    return OS_SendMessage(fd, &msg, sizeof msg) == 0 ? 0 : -1;
}

int requestRestoreLock()
{
    Connection& c = conn();
    {
        std::lock_guard<std::mutex> lock(c.lockMutex);
        c.lockPending = true;
        c.lockAnswer = -1;
    }
    if (sendId(kMsgTakeRestoreLock) != 0) {
        std::lock_guard<std::mutex> lock(c.lockMutex);
        c.lockPending = false;
        return -1;
    }
    std::unique_lock<std::mutex> lock(c.lockMutex);
    c.lockCv.wait_for(lock, std::chrono::milliseconds(Clock::scaled(kLockWaitMs)),
                      [&c] { return !c.lockPending; });
    bool answered = !c.lockPending;
    c.lockPending = false;
    int answer = answered && c.lockAnswer >= 0 ? c.lockAnswer : -2;
    lock.unlock();
    if (!answered) {
        // It may still be granted after we stopped waiting: give it back.
        sendId(kMsgReleaseRestoreLock);
    }
    return answer;
}

int sendAndConfirm(int32_t id)
{
    Connection& c = conn();
    // The connection thread reads the reply: waiting on it (from an event callback) cannot end.
    if (c.thread.get_id() == std::this_thread::get_id())
        return id != 0 ? sendId(id) : 0;
    {
        std::lock_guard<std::mutex> lock(c.syncMutex);
        c.syncPending = true;
        c.syncRefused = false;
    }
    if ((id != 0 && sendId(id) != 0) || sendId(kMsgStateQuery) != 0) {
        std::lock_guard<std::mutex> lock(c.syncMutex);
        c.syncPending = false;
        return 0;   // no daemon: it reads the catalogue when it starts
    }
    std::unique_lock<std::mutex> lock(c.syncMutex);
    c.syncCv.wait_for(lock, std::chrono::milliseconds(Clock::scaled(kReplyWaitMs)),
                      [&c] { return !c.syncPending; });
    c.syncPending = false;
    return c.syncRefused ? -1 : 0;
}

int sendRecordAndConfirm(const BkupMsg& msg)
{
    Connection& c = conn();
    if (c.thread.get_id() == std::this_thread::get_id())
        return -1;
    {
        std::lock_guard<std::mutex> lock(c.syncMutex);
        c.syncPending = true;
        c.syncRefused = false;
    }
    int sent = -1;
    {
        std::lock_guard<std::mutex> lock(c.socket);
        const int fd = iSockFd_g.load();
        sent = fd >= 0 ? OS_SendMessage(fd, &msg, sizeof msg) : -1;
    }
    if (sent != 0 || sendId(kMsgStateQuery) != 0) {
        std::lock_guard<std::mutex> lock(c.syncMutex);
        c.syncPending = false;
        return -1;
    }
    std::unique_lock<std::mutex> lock(c.syncMutex);
    c.syncCv.wait_for(lock, std::chrono::milliseconds(Clock::scaled(kReplyWaitMs)),
                      [&c] { return !c.syncPending; });
    c.syncPending = false;
    return c.syncRefused ? -1 : 0;
}

void releaseRestoreLock()
{
    if (iRestoreLockHeld_g.exchange(0) == 1)
        sendId(kMsgReleaseRestoreLock);
}

void restoreLockGranted()
{
    // The lock asked for again after a reconnection. A restore that ended before the grant came
    // no longer wants it: hand it back, or the daemon refuses backups while we stay connected.
    std::lock_guard<std::mutex> lock(conn().grantMutex);
    if (iRestoreWantsLock_g.load())
        iRestoreLockHeld_g = 1;
    else
        sendId(kMsgReleaseRestoreLock);
}

void finishRestoreLock()
{
    std::lock_guard<std::mutex> lock(conn().grantMutex);
    iRestoreWantsLock_g = 0;
    releaseRestoreLock();
}

bool waitMs(int64_t ms, const std::atomic<bool>* stop)
{
    constexpr int64_t kStep = 50;
    for (int64_t left = ms; left > 0; left -= kStep) {
        if (stop && stop->load())
            return false;
        Clock::current().sleepMs(std::min(left, kStep));
    }
    return !(stop && stop->load());
}

} // namespace client

extern "C" {

void* QNBkup_SDKInit(BkupEventCallback callback, int* state, int* percent)
{
    Connection& c = conn();
    std::lock_guard<std::mutex> life(c.life);
    OS_InitXMLPath();
    OS_Initosal(nullptr, nullptr);
    if (state)
        QNBkup_GetSchedularResponse(103, state, percent);
    UipCallBackFunc = callback;
    if (c.thread.joinable())
        return &stSdkIpcThread_g;
    c.stop = false;
    if (!renewSocket())
        return nullptr;
    stSdkIpcThread_g.pvArgument = reinterpret_cast<void*>(callback);
    try {
        c.thread = std::thread(connectionThread);
    } catch (...) {
        std::lock_guard<std::mutex> lock(c.socket);
        int fd = iSockFd_g.exchange(-1);
        if (fd >= 0)
            OS_CloseSocket(fd);
        return nullptr;
    }
    stSdkIpcThread_g.hThread = c.thread.native_handle();
    return &stSdkIpcThread_g;
}

int QNBkup_SDKUnInit(void)
{
    Connection& c = conn();
    std::lock_guard<std::mutex> life(c.life);
    // A restore must not outlive the library: it ends (sending 123 itself) before we go.
    client::stopAndJoinRestore();
    client::releaseRestoreLock();
    // Everything sent has been read by the daemon before the connection goes.
    client::sendAndConfirm(0);
    {
        std::lock_guard<std::mutex> lock(c.socket);
        c.stop = true;
        int fd = iSockFd_g.load();
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }
    if (c.thread.joinable())
        c.thread.join();
    UipCallBackFunc = nullptr;
    int result = 0;
    std::lock_guard<std::mutex> lock(c.socket);
    int fd = iSockFd_g.exchange(-1);
    if (fd >= 0) {
        result = OS_CloseSocket(fd);
        if (result != 0)
            std::fprintf(stderr, "QNBkup_SDKUnInit: closing the daemon connection failed: %s\n",
                         std::strerror(errno));
    }
    OS_UnInitosal();
    return result;
}

int QNBkup_GetSchedularResponse(int msgId, int* state, int* percent)
{
    if (!state)
        return -1;
    *state = -1;
    int fd = -1;
    if (OS_CreateSocket(&fd, 'C') != 0)
        return -1;
    int err = 0;
    if (OS_ConnecttoServer(fd, &err) != 0) {
        *state = err == EPERM ? QNBKUP_STATE_PORT_TAKEN : QNBKUP_STATE_UNREACHABLE;
        OS_CloseSocket(fd);
        return -1;
    }
    BkupMsg msg;
    std::memset(&msg, 0, sizeof msg);
    msg.id = msgId;
    if (OS_SendMessage(fd, &msg, sizeof msg) != 0) {
        OS_CloseSocket(fd);
        return -1;
    }
    // The short connection may receive notices before its reply: skip them, within a bound.
    const int64_t deadline = Clock::system().monotonicMs() + Clock::scaled(kReplyWaitMs);
    int result = -1;
    for (;;) {
        int64_t left = deadline - Clock::system().monotonicMs();
        if (left <= 0) {
            *state = QNBKUP_STATE_UNREACHABLE;
            break;
        }
        int r = recvWithin(fd, msg, left);
        if (r == OS_RECV_CLOSED) {
            SCD_ISRestorePossible_g = 1;
            result = OS_RECV_CLOSED;
            break;
        }
        if (r != 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                *state = QNBKUP_STATE_UNREACHABLE;
            break;
        }
        if (msg.id == 6 || !isNotice(msg.id)) {
            result = 0;
            if (msg.id == QNBKUP_STATE_BACKING_UP) {
                *state = QNBKUP_STATE_BACKING_UP;
                if (percent)
                    *percent = msg.value;
                SCD_ISRestorePossible_g = 0;
            } else if (msg.id == QNBKUP_STATE_IDLE) {
                *state = QNBKUP_STATE_IDLE;
                SCD_ISRestorePossible_g = 1;
            } else if (msg.id == QNBKUP_STATE_MERGING) {
                *state = QNBKUP_STATE_MERGING;
                SCD_ISRestorePossible_g = 0;
            }
            break;
        }
    }
    OS_CloseSocket(fd);
    return result;
}

int QNBkup_SendMsg(int msgId)
{
    return client::sendId(msgId);
}

int QNBkup_BkupStart(void)
{
    iRestoreState_g = 0;
    char* url = nullptr;
    // A status file emptied or deleted is rebuilt (from the lists and the set's copy on the
    // destination) before it could be taken for "no destination".
    if (QNBkup_GetDestinationPath(&url) != 0 &&
        (OS_RepairLastBkupStatus(nullptr) <= 0 || QNBkup_GetDestinationPath(&url) != 0))
        return QNBKUP_NO_DESTINATION;
    OS_FreeMemory(url);
    sUserBackupOptions* options = nullptr;
    int r = OS_GetCurrentBkupOptions(&options);
    OS_FreeMemory(options);
    if (r != 0)
        return QNBKUP_NO_DESTINATION;
    return client::sendId(kMsgBackupNow);
}

int QNBkup_BkupStop(void)
{
    return client::sendId(kMsgStop);
}

int QNBkup_BkupPause(void)
{
    return client::sendId(kMsgPause);
}

int QNBkup_BkupResume(void)
{
    return client::sendId(kMsgResume);
}

int QNBkup_BkupRestart(void)
{
    if (client::sendId(kMsgPause) != 0 || client::sendId(kMsgStop) != 0)
        return -1;
    return QNBkup_BkupStart();
}

} // extern "C"
