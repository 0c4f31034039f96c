/*
 * Sends each sentence to syslog, to stderr unless quiet, and to an optional sink, with the
 * settings held in one mutex-guarded state.
 */
#include "Log.h"

#include <QCoreApplication>

#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace {

struct LogState {
    std::mutex mutex;
    Log::Sink sink;
    bool quiet = false;
    bool opened = false;
    QByteArray ident;
};

LogState& state()
{
    static LogState s;
    return s;
}

} // namespace

void Log::write(const QString& sentence)
{
    LogState& s = state();
    Sink sink;
    bool quiet;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.opened) {
            s.ident = QCoreApplication::applicationName().toUtf8();
            if (s.ident.isEmpty())
                s.ident = "ombrel";
            // openlog() may keep the pointer it is given, so the name lives in the static state
            // and is set only once.
            openlog(s.ident.constData(), LOG_PID, LOG_USER);
            s.opened = true;
        }
        sink = s.sink;
        quiet = s.quiet;
    }
    const QByteArray utf8 = sentence.toUtf8();
    // The fixed "%s" keeps percent signs in the sentence from being read as formats.
    syslog(LOG_NOTICE, "%s", utf8.constData());
    if (!quiet) {
        fprintf(stderr, "%s\n", utf8.constData());
        fflush(stderr);
    }
    // Runs on a copy with the lock released, so a sink may call back into Log without a deadlock.
    if (sink)
        sink(sentence);
}

Log::Sink Log::setCaptureSink(Sink sink)
{
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Sink previous = std::move(s.sink);
    s.sink = std::move(sink);
    return previous;
}

void Log::setQuiet(bool quiet)
{
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.quiet = quiet;
}
