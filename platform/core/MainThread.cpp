#include "MainThread.h"

#include "Clock.h"

namespace {
// How often a worker blocked in invoke() looks for a quit.
constexpr int kQuitPollMs = 20;
} // namespace

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

bool MainThread::isMainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

namespace {

// Posted work waiting for the main thread. Qt's event queue is not built with ThreadSanitizer,
// so a hand-off through it alone shows no order between the poster's writes and the main
// thread's reads: the work passes through this locked queue, and its wake-up is posted under the
// lock, so the main thread's taking of it follows everything the poster did before. Never
// destroyed: work still queued when the process ends must not run inside exit().
struct PostQueue {
    std::mutex m;
    std::deque<std::function<void()>> items;
    QObject* receiver = nullptr;
};

PostQueue& postQueue()
{
    static PostQueue* queue = new PostQueue;
    return *queue;
}

// One wake-up per posted item, so items run in order and one at a time among other events.
void runOnePosted()
{
    PostQueue& queue = postQueue();
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> lock(queue.m);
        if (queue.items.empty())
            return;
        fn = std::move(queue.items.front());
        queue.items.pop_front();
    }
    fn();
}

// Takes the wake-ups on the main thread. Woken by a queued call by name, so the event that
// carries it is made and freed inside Qt: nothing the poster allocates is read by the main
// thread before it takes the lock.
class PostReceiver final : public QObject
{
    Q_OBJECT
public:
    Q_INVOKABLE void runOne() { runOnePosted(); }
};

} // namespace

void MainThread::post(std::function<void()> fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        fn();
        return;
    }
    PostQueue& queue = postQueue();
    std::lock_guard<std::mutex> lock(queue.m);
    if (!queue.receiver) {
        // Made at the application's start (below), or here by the first poster and then handed
        // to the main thread; kept for good.
        queue.receiver = new PostReceiver;
        queue.receiver->moveToThread(app->thread());
    }
    queue.items.push_back(std::move(fn));
    QMetaObject::invokeMethod(queue.receiver, "runOne", Qt::QueuedConnection);
}

void MainThread::post(QObject* context, std::function<void()> fn)
{
    post([guard = QPointer<QObject>(context), fn = std::move(fn)] {
        if (guard)
            fn();
    });
}

namespace {

// The receiver is made on the main thread as the application starts, so that no worker's
// construction of it is read there later.
void makePostReceiver()
{
    PostQueue& queue = postQueue();
    std::lock_guard<std::mutex> lock(queue.m);
    if (!queue.receiver)
        queue.receiver = new PostReceiver;
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(makePostReceiver)

namespace {

std::atomic<bool> g_quitting{false};
std::atomic<bool> g_unwinding{false};
int g_depth = 0; // main thread only: nested waits and workers' calls running

} // namespace

void MainThread::beginQuit()
{
    g_quitting.store(true);
}

bool MainThread::quitting()
{
    return g_quitting.load();
}

void MainThread::endQuit()
{
    g_quitting.store(false);
    g_unwinding.store(false);
}

void MainThread::beginUnwind()
{
    g_unwinding.store(true);
}

void MainThread::endUnwind()
{
    g_unwinding.store(false);
}

bool MainThread::unwinding()
{
    return g_unwinding.load();
}

int MainThread::nestingDepth()
{
    return g_depth;
}

bool MainThread::invoke(const std::function<void()>& fn)
{
    if (isMainThread()) {
        fn();
        return true;
    }
    // A gate rather than BlockingQueuedConnection: the caller may give up on a call that has not
    // started when a quit is under way, and the gate outlives it on the main thread's side.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        enum { Queued, Running, Done, Abandoned } state = Queued;
    };
    auto gate = std::make_shared<Gate>();
    post([gate, &fn] {
        {
            std::lock_guard<std::mutex> lock(gate->m);
            if (gate->state == Gate::Abandoned)
                return; // fn belonged to a caller that has gone
            gate->state = Gate::Running;
        }
        // The worker waits on this call: whatever it starts (a quit) must not wait on the worker.
        ++g_depth;
        fn();
        --g_depth;
        std::lock_guard<std::mutex> lock(gate->m);
        gate->state = Gate::Done;
        gate->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(gate->m);
    while (gate->state != Gate::Done) {
        if (gate->state == Gate::Queued && quitting()) {
            gate->state = Gate::Abandoned;
            return false;
        }
        gate->cv.wait_for(lock, std::chrono::milliseconds(kQuitPollMs));
    }
    return true;
}

bool MainThread::wait(const std::function<bool()>& predicate, int pollMs, int boundMs)
{
    if (predicate())
        return true;
    if (quitting() || (unwinding() && isMainThread()))
        return false;
    if (pollMs < 1)
        pollMs = 1;
    Clock& clock = Clock::current();
    const int64_t start = clock.monotonicMs();
    auto expired = [&] { return boundMs >= 0 && clock.monotonicMs() - start >= boundMs; };

    if (!isMainThread() || !QCoreApplication::instance()) {
        while (!predicate()) {
            if (expired() || quitting() || (unwinding() && isMainThread()))
                return false;
            clock.sleepMs(pollMs);
        }
        return true;
    }

    QEventLoop loop;
    QTimer timer;
    bool result = false;
    bool ended = false;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        if (predicate()) {
            result = true;
            ended = true;
            loop.quit();
        } else if (expired() || quitting() || unwinding()) {
            ended = true;
            loop.quit();
        }
    });
    timer.start(pollMs);
    ++g_depth;
    loop.exec();
    --g_depth;
    // A loop that ended without us means the application's loop is ending: the quit is under
    // way, and this wait must not pass for one that saw its condition.
    if (!ended)
        beginQuit();
    return result || predicate();
}

#include "MainThread.moc"
