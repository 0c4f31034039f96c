#pragma once

#include <QString>

#include <functional>

// The system log: each sentence goes to syslog(3) and to stderr. Tests install a capture sink.
class Log
{
public:
    using Sink = std::function<void(const QString&)>;

    // Writes one sentence.
    static void write(const QString& sentence);
    // Routes sentences to sink as well (an empty sink removes it). Returns the previous sink.
    static Sink setCaptureSink(Sink sink);
    // Sends nothing to stderr when quiet (syslog and the capture sink still receive it).
    static void setQuiet(bool quiet);
};
