#pragma once

#include <QString>

// Talks to a running ombrel-appliance-sim through its --control socket: one command, one answer
// line ("ok" or "error: ..."). Connects per command, so it needs no state.
class SimControlClient
{
public:
    explicit SimControlClient(const QString& socketPath) : m_path(socketPath) {}

    // The answer without its newline; "error: <why>" when the simulator could not be reached or
    // did not answer within boundMs.
    QString send(const QString& line, int boundMs = 5000) const;
    // send() answered "ok".
    bool ok(const QString& line) const { return send(line) == QLatin1String("ok"); }

private:
    QString m_path;
};
