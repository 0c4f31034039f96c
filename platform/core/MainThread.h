#pragma once

#include <functional>

// Main-thread hand-off and waiting. Only the main thread touches widgets; workers hand window
// work over with post() or invoke(). A main-thread wait never blocks the event loop.
class MainThread
{
public:
    static bool isMainThread();

    // Queues fn to run on the main thread and returns at once.
    static void post(std::function<void()> fn);

    // Runs fn on the main thread and returns when it has run (directly when already there).
    static void invoke(const std::function<void()>& fn);

    // Waits until predicate() is true, checking every pollMs, for at most boundMs (negative: no
    // bound). On the main thread it waits in a nested event loop so that posted work (including
    // a worker's invoke()) keeps running. Returns the last value of predicate().
    static bool wait(const std::function<bool()>& predicate, int pollMs, int boundMs = -1);
};
