#include "CM_Notice.h"

#include "CM_Globals.h"
#include "OSAL.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

struct Connection {
    int fd;
    uint64_t serial;
};

std::mutex g_lock;                       // connections, target, question; held across sends
std::vector<Connection> g_connections;   // in accept order
uint64_t g_nextSerial = 1;
std::atomic<uint64_t> g_targetSerial{0};   // written under g_lock
uint64_t g_starterSerial = 0;            // the connection that asked for the current run
std::atomic<int> g_openCount{0};         // connections open; written under g_lock
bool g_noticeFailureLogged = false;

// Of this process alone: nothing in the system to clash with another daemon's, or to leave.
OSSemaphoreStruct g_discardSem{nullptr, SEM_FAILED};
bool g_questionPending = false;
uint64_t g_questionAsker = 0;
int g_questionAnswer = 0;

// Under g_lock.
void set_target(const Connection* c)
{
    g_targetSerial = c ? c->serial : 0;
    BM_SocketFD.store(c ? c->fd : -1);
}

const Connection* find_serial(uint64_t serial)
{
    for (const Connection& c : g_connections)
        if (c.serial == serial)
            return &c;
    return nullptr;
}

const Connection* find_fd(int fd)
{
    for (const Connection& c : g_connections)
        if (c.fd == fd)
            return &c;
    return nullptr;
}

void flush_queue();

// A record that could not go out whole leaves the stream unusable: the connection is shut, its
// thread ends and the client connects afresh.
int send_record(int fd, int32_t id, int32_t value, int64_t count, int64_t total)
{
    flush_queue();
    BkupMsg msg{id, value, count, total};
    if (OS_SendMessage(fd, &msg, sizeof msg) == 0)
        return 0;
    shutdown(fd, SHUT_RDWR);
    return -1;
}

// Progress notices wait here for the sender thread, so a copy of many small files does not
// take each one through the network stack itself. Every other record first sends what waits
// (under g_lock), so the stream keeps the order in which records were handed over. Lock order:
// g_lock, then the queue's lock; the copy thread takes only the queue's.
struct Queued {
    uint64_t serial;   // 0: every connection open when it goes out
    BkupMsg msg;
};
struct NoticeQueue {
    std::mutex lock;
    std::condition_variable ready;
    std::vector<Queued> records;
    bool senderStarted = false;
    bool senderIdle = false;   // waiting for a record rather than gathering them
};
// Never destroyed: the sender thread may still wait on it while the process exits.
NoticeQueue& queue()
{
    static NoticeQueue* q = new NoticeQueue;
    return *q;
}
constexpr size_t kMostQueued = 4096;   // a target that reads nothing holds the copy up again

// Under g_lock: sends what waits, all of it to each connection in one write.
void flush_queue()
{
    std::vector<Queued> records;
    {
        std::lock_guard<std::mutex> hold(queue().lock);
        records.swap(queue().records);
    }
    if (records.empty())
        return;
    std::vector<char> bytes;
    for (const Connection& c : g_connections) {
        bytes.clear();
        for (const Queued& q : records) {
            if (q.serial != 0 && q.serial != c.serial)
                continue;
            const char* b = reinterpret_cast<const char*>(&q.msg);
            bytes.insert(bytes.end(), b, b + sizeof q.msg);
        }
        if (!bytes.empty() && OS_SendMessage(c.fd, bytes.data(), int(bytes.size())) != 0) {
            shutdown(c.fd, SHUT_RDWR);
            if (!g_noticeFailureLogged)
                CM_Diag("Notice %d could not be sent", records.front().msg.id);
            g_noticeFailureLogged = true;
        }
    }
}

// Under g_lock: one record to every open connection. 0 when it went to at least one.
int send_to_all(int32_t id, int32_t value, int64_t count, int64_t total, int starterFd = -1,
                int32_t starterValue = 0)
{
    int sent = -1;
    bool failed = false;
    for (const Connection& c : g_connections) {
        const int32_t v = c.fd == starterFd ? starterValue : value;
        if (send_record(c.fd, id, v, count, total) == 0)
            sent = 0;
        else
            failed = true;
    }
    if (failed) {
        if (!g_noticeFailureLogged)
            CM_Diag("Notice %d could not be sent", id);
        g_noticeFailureLogged = true;
    }
    return sent;
}

// Sleeps until a record waits; then sends what waits every millisecond while records keep
// coming, so a stream of them goes out in few writes and wakes the copy thread's peer less.
void sender_thread()
{
    NoticeQueue& q = queue();
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(q.lock);
            if (q.records.empty()) {
                q.senderIdle = true;
                q.ready.wait(hold, [&q] { return !q.records.empty(); });
                q.senderIdle = false;
            }
        }
        {
            std::lock_guard<std::mutex> lock(g_lock);
            flush_queue();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Under g_lock: ends the pending question with an answer.
void finish_question(int answer)
{
    g_questionPending = false;
    g_questionAsker = 0;
    g_questionAnswer = answer;
    BM_DiscardOldBkup_g.store(answer);
    if (OS_ReleaseSemaphore(&g_discardSem) != 0)
        CM_Diag("Discard answer could not be posted");
}

// Under g_lock: asks the connection that asked for the run, else the notice target, else the
// newest open connection that takes the record. The asker's serial; 0 when none could be asked.
uint64_t send_question()
{
    for (uint64_t first : {g_starterSerial, g_targetSerial.load()})
        if (const Connection* c = find_serial(first); c && send_record(c->fd, 112, 0, 0, 0) == 0)
            return c->serial;
    for (auto it = g_connections.rbegin(); it != g_connections.rend(); ++it)
        if (it->serial != g_targetSerial && it->serial != g_starterSerial
            && send_record(it->fd, 112, 0, 0, 0) == 0)
            return it->serial;
    return 0;
}

} // namespace

uint64_t CM_AddConnection(int fd)
{
    // A client that stops reading must not hold every other sender up for long.
    struct timeval limit {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::lock_guard<std::mutex> lock(g_lock);
    g_connections.push_back({fd, g_nextSerial++});
    g_openCount.store(int(g_connections.size()));
    set_target(&g_connections.back());
    g_noticeFailureLogged = false;
    return g_connections.back().serial;
}

void CM_RemoveConnection(uint64_t serial)
{
    std::lock_guard<std::mutex> lock(g_lock);
    for (auto it = g_connections.begin(); it != g_connections.end(); ++it) {
        if (it->serial == serial) {
            g_connections.erase(it);
            break;
        }
    }
    g_openCount.store(int(g_connections.size()));
    if (g_targetSerial == serial)
        set_target(g_connections.empty() ? nullptr : &g_connections.back());
    // A question its asker left unanswered goes to the next open connection (a short state
    // query is often the one asked); it ends as "keep" only when no connection is left.
    if (g_questionPending && g_questionAsker == serial) {
        g_questionAsker = send_question();
        if (g_questionAsker == 0)
            finish_question(0);
    }
}

uint64_t CM_ConnectionSerial(int fd)
{
    std::lock_guard<std::mutex> lock(g_lock);
    const Connection* c = find_fd(fd);
    return c ? c->serial : 0;
}

void CM_SetNoticeTarget(int fd)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (const Connection* c = find_fd(fd))
        set_target(c);
}

int CM_ConnectionCount()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return static_cast<int>(g_connections.size());
}

int BM_SendNotice(int32_t id, int32_t value, int64_t count, int64_t total)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return send_to_all(id, value, count, total);
}

int BM_SendRunStarted(int starterFd)
{
    std::lock_guard<std::mutex> lock(g_lock);
    const Connection* starter = find_fd(starterFd);
    g_starterSerial = starter ? starter->serial : 0;
    return send_to_all(137, 0, 0, 0, starter ? starterFd : -1, 1);
}

int BM_QueueNotice(int32_t id, int32_t value, int64_t count, int64_t total)
{
    const uint64_t serial = 0;   // every connection
    if (g_openCount.load() == 0)
        return -1;
    NoticeQueue& q = queue();
    bool full, wake;
    {
        std::lock_guard<std::mutex> hold(q.lock);
        if (!q.senderStarted) {
            try {
                std::thread(sender_thread).detach();
                q.senderStarted = true;
            } catch (const std::system_error&) {
            }
        }
        q.records.push_back({serial, BkupMsg{id, value, count, total}});
        full = !q.senderStarted || q.records.size() >= kMostQueued;
        wake = q.senderIdle;
    }
    if (full) {
        std::lock_guard<std::mutex> lock(g_lock);
        flush_queue();
    } else if (wake) {
        q.ready.notify_one();
    }
    return 0;
}

int CM_SendReply(int fd, int32_t id, int32_t value)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return send_record(fd, id, value, 0, 0);
}

void CM_RestartNotice()
{
    std::lock_guard<std::mutex> lock(g_lock);
    for (const Connection& c : g_connections) {
        send_record(c.fd, 139, 0, 0, 0);
        shutdown(c.fd, SHUT_RDWR);
    }
}

int CM_CreateDiscardQuestion()
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_discardSem.hSemaphore != SEM_FAILED)
        OS_CloseSemaphore(&g_discardSem, 1);
    return OS_CreateSemaphore(&g_discardSem);
}

void CM_CloseDiscardQuestion()
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_discardSem.hSemaphore != SEM_FAILED)
        OS_CloseSemaphore(&g_discardSem, 1);
    g_discardSem.hSemaphore = SEM_FAILED;
}

int CM_AskDiscardQuestion()
{
    {
        std::lock_guard<std::mutex> lock(g_lock);
        const uint64_t asker = (g_questionPending || g_discardSem.hSemaphore == SEM_FAILED)
            ? 0
            : send_question();
        if (asker == 0) {
            BM_DiscardOldBkup_g.store(0);
            return 0;
        }
        g_questionPending = true;
        g_questionAsker = asker;
    }
    // One post per question: the answer, or the asker's connection ending.
    while (OS_AcquireSemaphore(&g_discardSem) != 0) {
        if (!CM_DiscardQuestionPending())
            break;
        usleep(10000);
    }
    std::lock_guard<std::mutex> lock(g_lock);
    return g_questionAnswer;
}

void CM_AnswerDiscardQuestion(int answer)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_questionPending)
        finish_question(answer ? 1 : 0);
}

bool CM_DiscardQuestionPending()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_questionPending;
}
