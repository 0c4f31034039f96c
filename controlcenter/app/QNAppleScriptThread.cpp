#include "QNAppleScriptThread.h"

#include "Log.h"
#include "MainThread.h"

#include <QThread>

#include <chrono>

namespace {

// The worker's idle tick, and how often the waits below look again.
constexpr int kIdleMs = 500;
constexpr int kKillPollMs = 500;
constexpr int kResetPollMs = 250;

} // namespace

QNAppleScriptThread::QNAppleScriptThread() = default;

QNAppleScriptThread::~QNAppleScriptThread()
{
    killAppleScriptThread();
}

void QNAppleScriptThread::startAppleScriptThread()
{
    if (m_thread)
        return;
    m_exitAppleScriptThread = false;
    m_thread.reset(QThread::create([this] { appleScriptThread(); }));
    m_thread->start();
}

void QNAppleScriptThread::killAppleScriptThread()
{
    if (!m_thread)
        return;
    {
        std::lock_guard<std::mutex> lock(m_arrayLock);
        m_exitAppleScriptThread = true;
        if (m_runningScript)
            m_runningScript->terminate();
    }
    m_wake.notify_all();
    // A job's action cannot wait for its own thread to end.
    if (QThread::currentThread() == m_thread.get())
        return;
    MainThread::wait([this] { return m_thread->isFinished(); }, kKillPollMs);
    m_thread->wait(); // a quit leaves the wait above early; the worker is on its way out
    // QThread's end is not seen by ThreadSanitizer; the worker's last step was under this lock.
    { std::lock_guard<std::mutex> lock(m_arrayLock); }
    m_thread.reset();
}

void QNAppleScriptThread::setAppleScriptJob(QNAppleScript job)
{
    {
        std::lock_guard<std::mutex> lock(m_arrayLock);
        asObjects.push_back(std::move(job));
    }
    m_wake.notify_all();
}

void QNAppleScriptThread::removeAllJobs()
{
    {
        std::lock_guard<std::mutex> lock(m_arrayLock);
        if (!m_appleScriptIsRunning) {
            // No worker to do it (and none to wait for).
            asObjects.clear();
            return;
        }
        m_reset = true;
    }
    m_wake.notify_all();
    Log::write(QStringLiteral("AppleScript:SetReset"));
    MainThread::wait(
        [this] {
            std::lock_guard<std::mutex> lock(m_arrayLock);
            return !m_reset;
        },
        kResetPollMs);
    Log::write(QStringLiteral("AppleScript:Reseted"));
}

void QNAppleScriptThread::appleScriptThread()
{
    {
        std::lock_guard<std::mutex> lock(m_arrayLock);
        m_appleScriptIsRunning = true;
    }
    for (;;) {
        QNAppleScript job;
        {
            std::unique_lock<std::mutex> lock(m_arrayLock);
            if (m_exitAppleScriptThread)
                break; // what is queued stays for a later start
            if (m_reset) {
                asObjects.clear();
                m_reset = false;
            }
            m_numberOfJobs = static_cast<int>(asObjects.size());
            if (asObjects.empty()) {
                m_wake.wait_for(lock, std::chrono::milliseconds(kIdleMs),
                                [this] { return m_exitAppleScriptThread || m_reset || !asObjects.empty(); });
                continue;
            }
            job = std::move(asObjects.front());
            asObjects.pop_front();
            m_runningScript = job.appleScriptObject();
        }
        // Run and tell without the lock: an action may queue the next job.
        job.run();
        std::lock_guard<std::mutex> lock(m_arrayLock);
        m_runningScript = nullptr;
    }
    std::lock_guard<std::mutex> lock(m_arrayLock);
    if (m_reset) {
        asObjects.clear();
        m_reset = false;
    }
    m_appleScriptIsRunning = false;
}
