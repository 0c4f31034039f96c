#pragma once

#include "Controller.h"

// The state and the private steps of one quit (ControllerQuit.cpp). Main thread only.
class Controller::Quit
{
public:
    explicit Quit(Controller& controller) : c(controller) {}

    // From the request until the quit ends or is cancelled.
    bool requested = false;
    // No question is asked any more (the session ends, or something still ran beneath the quit).
    bool forced = false;
    // The shutdown has run (or the process is ending through exit()).
    bool shutDown = false;
    bool devicesReleased = false;

    // A request that allows no question joins the quit under way: open questions close.
    void force();
    // From the top of the stack: the sub-windows close, the question, then finish() or cancel().
    void run();
    void cancel();
    // The release at quit, then the shutdown and the end of the event loop.
    void finish();
    // Stops the workers that take the busy flag (bounded) and takes it; false when a worker still
    // held it at the bound.
    bool stopFlagWorkers();
    void restartFlagWorkers();
    // The release at quit and, for an interactive quit that could not release everything, the
    // question whether to keep running. False to keep running.
    bool releaseHeldDevices();

private:
    Controller& c;
    bool m_refreshThreadStopped = false;
    bool m_printWatcherStopped = false;
};
