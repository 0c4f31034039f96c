#pragma once

#include "OSAL.h"

#include <QString>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

// Small helpers shared by the storage layer's tests.
namespace storagetest {

inline std::string s(const QString& q)
{
    return q.toStdString();
}

// Polls pred every millisecond until it holds or boundMs of real time have passed.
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

} // namespace storagetest
