#pragma once

#include <QString>

#include <cstdio>
#include <mutex>

// The simulator's request log: every line to stderr and, when opened, to a file. Thread-safe,
// so modules with their own threads can log too.
class SimLog
{
public:
    SimLog() = default;
    ~SimLog();
    SimLog(const SimLog&) = delete;
    SimLog& operator=(const SimLog&) = delete;

    bool openFile(const QString& path, QString* error);
    void line(const QString& text);

private:
    std::mutex m_mutex;
    FILE* m_file = nullptr;
};
