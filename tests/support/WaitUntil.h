#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls pred every millisecond until it holds or boundMs of real time have passed: for waiting on
// a condition another thread or process sets, never a fixed sleep.
inline bool waitUntil(const std::function<bool()>& pred, int boundMs = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
