#include "MainThread.h"

#include "Clock.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <mutex>

bool MainThread::isMainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void MainThread::post(std::function<void()> fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void MainThread::invoke(const std::function<void()>& fn)
{
    if (isMainThread()) {
        fn();
        return;
    }
    // A gate rather than BlockingQueuedConnection, so that a quitting application that never
    // runs the call cannot be told apart from one that did: the caller always learns by the flag.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    post([&] {
        fn();
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
}

bool MainThread::wait(const std::function<bool()>& predicate, int pollMs, int boundMs)
{
    if (predicate())
        return true;
    if (pollMs < 1)
        pollMs = 1;
    Clock& clock = Clock::current();
    const int64_t start = clock.monotonicMs();
    auto expired = [&] { return boundMs >= 0 && clock.monotonicMs() - start >= boundMs; };

    if (!isMainThread() || !QCoreApplication::instance()) {
        while (!predicate()) {
            if (expired())
                return false;
            clock.sleepMs(pollMs);
        }
        return true;
    }

    QEventLoop loop;
    QTimer timer;
    bool result = false;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        if (predicate()) {
            result = true;
            loop.quit();
        } else if (expired()) {
            loop.quit();
        }
    });
    timer.start(pollMs);
    loop.exec();
    return result || predicate();
}
