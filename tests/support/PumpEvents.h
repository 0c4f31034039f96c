#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <functional>
#include <thread>

// Turns the main thread's event loop from the top of its stack (as the application's own loop
// does: nothing it runs waits beneath the caller) until pred holds or boundMs of real time have
// passed.
inline bool pumpEventsUntil(const std::function<bool()>& pred, int boundMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > boundMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
