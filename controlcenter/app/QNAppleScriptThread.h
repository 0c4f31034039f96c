#pragma once

#include "QNAppleScript.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

class QThread;

// A queue of script jobs run one after another, oldest first, on a worker thread of its own.
// Each job's source is told in its own thread: sources living in workerThread() are told
// directly on it. start, kill and the destructor belong to the owner's thread; the other
// calls may come from any thread, a job's action included.
class QNAppleScriptThread
{
public:
    QNAppleScriptThread();
    // Stops the thread and drops the jobs still queued.
    ~QNAppleScriptThread();
    QNAppleScriptThread(const QNAppleScriptThread&) = delete;
    QNAppleScriptThread& operator=(const QNAppleScriptThread&) = delete;

    // Starts the worker unless one was started and not killed since.
    void startAppleScriptThread();
    // Asks the worker to end, ends the script it runs and waits until the worker has stopped.
    // The queue is kept for a later start.
    void killAppleScriptThread();

    // Appends job to the queue; never waits for a running job.
    void setAppleScriptJob(QNAppleScript job);
    // The number of queued jobs, as the worker last counted them (the one it is about to run
    // included).
    int numberOfJobs() const { return m_numberOfJobs; }
    bool threadIsRunning() const { return m_appleScriptIsRunning; }
    // Drops every queued job once the running one (if any) has ended, and returns then; at once
    // when no worker runs.
    void removeAllJobs();

    // The worker's thread while it runs, else null: a source moved into it is told directly.
    QThread* workerThread() const { return m_thread.get(); }

private:
    void appleScriptThread();

    std::unique_ptr<QThread> m_thread; // exists from start to kill
    std::atomic<bool> m_appleScriptIsRunning{false};
    std::atomic<bool> m_exitAppleScriptThread{false};
    std::atomic<int> m_numberOfJobs{0};

    // Guards the queue, the reset request and the running job's script.
    std::mutex m_arrayLock;
    std::condition_variable m_wake;
    std::deque<QNAppleScript> asObjects;
    bool m_reset = false;
    ScriptRunner* m_runningScript = nullptr;
};
