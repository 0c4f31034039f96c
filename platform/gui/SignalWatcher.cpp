/*
 * Carries termination signals from the handler into the event loop: onSignal writes the signal
 * number as one byte to a socket pair, and the notifier on the other end has readSignal emit it.
 */
#include "SignalWatcher.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Written by the signal handler, which may use nothing but async-signal-safe calls.
int g_pipe[2] = {-1, -1};

void onSignal(int sig)
{
    // The interrupted code may be about to read errno, which write can change.
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    if (::write(g_pipe[1], &b, 1) < 0) {
        // A full pipe already holds a pending request.
    }
    errno = saved;
}
} // namespace

SignalWatcher::SignalWatcher(QObject* parent) : QObject(parent)
{
    if (g_pipe[0] < 0) {
        // Non-blocking, so the handler cannot hang on a full buffer and readSignal's loop ends
        // once drained. On failure no handlers are installed.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0)
            return;
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::readSignal);
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

SignalWatcher::~SignalWatcher()
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

void SignalWatcher::readSignal()
{
    unsigned char b = 0;
    while (::read(g_pipe[0], &b, 1) == 1)
        emit terminationRequested(b);
}
