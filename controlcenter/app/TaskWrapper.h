#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

// What a TaskWrapper reports, on the main thread.
class TaskWrapperController
{
public:
    virtual ~TaskWrapperController() = default;
    virtual void processStarted() = 0;
    virtual void appendOutput(const QString& output) = 0;
    // Once per task: true when the work succeeded.
    virtual void processFinished(bool succeeded) = 0;
};

// Runs one piece of work on a worker thread and reports to its controller on the main thread.
// stopProcess asks the work to stop, joins the thread, reports processFinished (once, if not yet)
// and forgets the controller; the destructor stops and joins without reporting.
class TaskWrapper
{
public:
    // The work: returns success; it polls stop and hands text to output.
    using Work = std::function<bool(const std::atomic<bool>& stop, const std::function<void(const QString&)>& output)>;

    TaskWrapper(TaskWrapperController* controller, Work work);
    ~TaskWrapper();
    TaskWrapper(const TaskWrapper&) = delete;
    TaskWrapper& operator=(const TaskWrapper&) = delete;

    void startProcess();
    void stopProcess();

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    Work m_work;
    std::thread m_thread;
};
