/*
 * Gathers log sentences through a sink that appends under the same mutex the readers take, so
 * other threads may log while a test looks.
 */
#pragma once

#include "Log.h"

#include <QStringList>

#include <mutex>

// Collects every Log sentence written while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        m_previous = Log::setCaptureSink([this](const QString& s) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.append(s);
        });
    }
    // Nested captures must end in reverse order of their start; otherwise a sink pointing to a
    // destroyed capture would be put back.
    ~LogCapture() { Log::setCaptureSink(m_previous); }

    QStringList lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Hands out a copy, which later sentences do not change.
        return m_lines;
    }
    bool contains(const QString& part)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const QString& l : m_lines)
            if (l.contains(part))
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    std::mutex m_mutex;
    QStringList m_lines;
    Log::Sink m_previous;
};
