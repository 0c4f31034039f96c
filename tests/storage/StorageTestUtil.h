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

#include "WaitUntil.h"

} // namespace storagetest
