/*
 * Exchanges fixed-size messages with the driver service over a Unix socket. open() stores a
 * connected descriptor in m_fd, call() uses it for one request and one reply, and close() or a
 * broken exchange resets it to -1, after which open() must be called again. m_mutex guards m_fd
 * and is held for a whole exchange, so replies can't be mixed up between threads, but close() and
 * isOpen() wait while a call is pending.
 */
#include "DriverChannel.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Log.h"
#include "SystemPaths.h"
#include "UnixSocketAddress.h"

QString DriverChannel::defaultSocketPath()
{
    // An empty variable counts as unset; a path given here is used as it stands, without
    // SystemPaths::resolve.
    const QByteArray env = qgetenv("OMBREL_DRIVER_SOCKET");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    return SystemPaths::resolve(QStringLiteral("/var/run/ombrel-krnx.sock"));
}

DriverChannel::DriverChannel(QString socketPath)
    : m_socketPath(std::move(socketPath))
{
}

DriverChannel::~DriverChannel()
{
    // Within a destructor this runs DriverChannel's own close(), even if a subclass overrides it.
    close();
}

DriverChannel::OpenResult DriverChannel::open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0)
        return OpenResult::Opened;
    sockaddr_un addr;
    QString error;
    if (!UnixSocketAddress::make(m_socketPath, &addr, &error)) {
        Log::write(QStringLiteral("Driver socket path is unusable: %1").arg(error));
        return OpenResult::Failed;
    }
    // SOCK_SEQPACKET keeps message boundaries, which lets call() judge a reply by the size of one
    // recv.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return OpenResult::Failed;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Saved first, since ::close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) ? OpenResult::NoService
                                                                      : OpenResult::Failed;
    }
    m_fd = fd;
    return OpenResult::Opened;
}

void DriverChannel::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

bool DriverChannel::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fd >= 0;
}

int32_t DriverChannel::call(uint32_t selector, uint32_t scalar, const void* input, size_t inputSize,
                            void* output, size_t outputSize)
{
    // These limits keep the copy inside the request: 8 header bytes plus at most 20 of input fill
    // its 28.
    if (inputSize > kInputSize || outputSize > kOutputSize || (inputSize && !input)
        || (outputSize && !output))
        return kBadArgument;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0)
        return kNotOpen;

    unsigned char request[kRequestSize] = {};
    DriverWire::putU32(request, selector);
    DriverWire::putU32(request + 4, scalar);
    if (inputSize)
        memcpy(request + 8, input, inputSize);
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE; otherwise SIGPIPE could end the process.
        n = ::send(m_fd, request, sizeof(request), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
        // The driver went away; nothing was sent, so the caller may open again and retry.
        ::close(m_fd);
        m_fd = -1;
        return kNotOpen;
    }
    if (n != ssize_t(sizeof(request)))
        return kError;

    pollfd pfd { m_fd, POLLIN, 0 };
    int ready;
    do {
        ready = ::poll(&pfd, 1, kReplyTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        // A late reply would be taken for the next call's: drop the connection instead.
        ::close(m_fd);
        m_fd = -1;
        return kTimeout;
    }
    // One byte more than a reply, so an oversized message shows as one.
    unsigned char reply[kReplySize + 1];
    do {
        n = ::recv(m_fd, reply, sizeof(reply), 0);
    } while (n < 0 && errno == EINTR);
    if (n != ssize_t(kReplySize)) {
        // Zero means the peer closed and a negative value that recv failed. A message of the wrong
        // size, say 12 bytes, has been consumed whole, so the connection stays usable.
        if (n <= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        return kError;
    }
    // output is written only after a complete reply, so the failure returns above leave it
    // untouched.
    if (outputSize)
        memcpy(output, reply + 4, outputSize);
    return int32_t(DriverWire::getU32(reply));
}
