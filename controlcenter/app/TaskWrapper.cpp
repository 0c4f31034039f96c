/*
 * Runs a piece of work on its own thread and brings its start, its text and its result to the main
 * thread as posted calls. What those calls need sits in one shared block, co-owned by the wrapper,
 * the worker and the posted calls, so a call that runs after the wrapper is gone still finds it
 * and reports nothing. Both ways of ending raise stop before they join, as the join lasts until
 * the work returns.
 */
#include "TaskWrapper.h"

#include "MainThread.h"

#include <mutex>

// Reports go through here on the main thread; once forgotten, nothing more reaches the controller.
struct TaskWrapper::Shared {
    std::mutex mutex;
    TaskWrapperController* controller = nullptr;
    bool finishedReported = false;
    std::atomic<bool> stop{false};

    void report(const std::function<void(TaskWrapperController*)>& call, bool isFinish)
    {
        TaskWrapperController* c = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!controller || finishedReported)
                return;
            if (isFinish)
                finishedReported = true;
            c = controller;
        }
        // The lock is free by now: a controller that calls stopProcess from here takes the same
        // non-recursive mutex again.
        call(c);
    }
};

TaskWrapper::TaskWrapper(TaskWrapperController* controller, Work work)
    : m_shared(std::make_shared<Shared>()), m_work(std::move(work))
{
    m_shared->controller = controller;
}

TaskWrapper::~TaskWrapper()
{
    {
        // The controller may be going away too: nothing more is reported.
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->controller = nullptr;
    }
    m_shared->stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
}

void TaskWrapper::startProcess()
{
    // A thread stays joinable after its work ends, so a second start is ignored even then.
    if (m_thread.joinable())
        return;
    std::shared_ptr<Shared> shared = m_shared;
    MainThread::post([shared] { shared->report([](TaskWrapperController* c) { c->processStarted(); }, false); });
    m_thread = std::thread([shared, work = m_work] {
        const auto output = [shared](const QString& text) {
            MainThread::post([shared, text] {
                shared->report([&text](TaskWrapperController* c) { c->appendOutput(text); }, false);
            });
        };
        const bool ok = work && work(shared->stop, output);
        MainThread::post([shared, ok] {
            shared->report([ok](TaskWrapperController* c) { c->processFinished(ok); }, true);
        });
    });
}

void TaskWrapper::stopProcess()
{
    // Taken before the join, after which the thread is no longer joinable.
    const bool started = m_thread.joinable();
    m_shared->stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
    // A stopped task counts as failed; whatever was still posted is dropped.
    if (started)
        m_shared->report([](TaskWrapperController* c) { c->processFinished(false); }, true);
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->controller = nullptr;
}
