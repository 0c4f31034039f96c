/*
 * Writes each line to stderr and an optional file under one mutex, flushing both at once, so lines
 * from several threads stay whole.
 */
#include "SimLog.h"

#include <cerrno>
#include <cstring>

SimLog::~SimLog()
{
    if (m_file)
        std::fclose(m_file);
}

bool SimLog::openFile(const QString& path, QString* error)
{
    // Opens for appending, and before the old file is closed, so a failed open leaves the log
    // writing where it did.
    FILE* f = std::fopen(path.toLocal8Bit().constData(), "ae");
    if (!f) {
        *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file)
        std::fclose(m_file);
    m_file = f;
    return true;
}

void SimLog::line(const QString& text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::lock_guard<std::mutex> lock(m_mutex);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
    if (m_file) {
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_file);
        std::fflush(m_file);
    }
}
