#pragma once

#include <functional>

class QObject;

// Main-thread hand-off and waiting. Only the main thread touches widgets; workers hand window
// work over with post() or invoke(). A main-thread wait never blocks the event loop.
//
// Once a quit is under way (beginQuit(), or the application's event loop has exited) no wait
// holds anyone any more: every wait leaves at its next poll and invoke() gives up on a call the
// main thread has not started, so workers reach their exit paths and can be joined.
class MainThread
{
public:
    static bool isMainThread();

    // Queues fn to run on the main thread and returns at once.
    static void post(std::function<void()> fn);
    // The same for work on context's behalf: dropped if context is gone by the time it runs.
    static void post(QObject* context, std::function<void()> fn);

    // Runs fn on the main thread and returns when it has run (directly when already there).
    // False when it did not run because a quit is under way.
    static bool invoke(const std::function<void()>& fn);

    // Waits until predicate() is true, checking every pollMs, for at most boundMs (negative: no
    // bound). On the main thread it waits in a nested event loop so that posted work (including
    // a worker's invoke()) keeps running. Leaves early when a quit is under way. Returns the last
    // value of predicate().
    static bool wait(const std::function<bool()>& predicate, int pollMs, int boundMs = -1);

    // The quit under way, for the whole process.
    static void beginQuit();
    static bool quitting();
    // Tests start each case with no quit under way (nor an unwind).
    static void endQuit();

    // The main thread's stack is to unwind (a quit must run from the top of it): every main-thread
    // wait leaves at its next poll and a new one leaves at once, returning false. Waits on workers
    // and workers' invoke() calls go on as usual.
    static void beginUnwind();
    static void endUnwind();
    static bool unwinding();

    // Main-thread waits and workers' invoke() calls now running, one inside another: what runs
    // inside them must not wait for something they hold up (a quit joining workers).
    static int nestingDepth();
};
