/*
 * Wraps the POSIX calls that open, send on and read IPv4 datagram sockets. Callers give addresses
 * and ports in host order and endpoint converts them, but the sender filled in by receiveFrom
 * stays in network order. The descriptor from openBound belongs to the caller, who must close it;
 * sendOnce opens and closes its own.
 */
#include "UdpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace UdpSocket {

sockaddr_in endpoint(uint32_t address, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

int openBound(uint32_t address, uint16_t port, const Options& options, uint16_t* boundPort)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (options.nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    // The option takes seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    const timeval timeout{options.receiveTimeoutMs / 1000, (options.receiveTimeoutMs % 1000) * 1000};
    sockaddr_in sa = endpoint(address, port);
    socklen_t length = sizeof sa;
    // The first failing call ends the chain. The options come before bind because SO_REUSEADDR
    // must be set by then, and getsockname comes last to put the port the system chose into sa.
    if ((options.receiveTimeoutMs > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        || (options.broadcast && ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        || (options.reuseAddress && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        || ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        // close may change errno, so the cause of the failure is kept across it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (boundPort)
        *boundPort = ntohs(sa.sin_port);
    return fd;
}

bool sendTo(int fd, const sockaddr_in& to, const void* data, size_t size)
{
    return ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == ssize_t(size);
}

bool sendTo(int fd, uint32_t address, uint16_t port, const void* data, size_t size)
{
    return sendTo(fd, endpoint(address, port), data, size);
}

ssize_t receiveFrom(int fd, void* buffer, size_t size, sockaddr_in* from, int flags)
{
    *from = sockaddr_in{};
    socklen_t length = sizeof *from;
    const ssize_t n = ::recvfrom(fd, buffer, size, flags, reinterpret_cast<sockaddr*>(from), &length);
    // recvfrom sets length to the size of the sender's address; a shorter one leaves from without
    // a complete IPv4 address.
    if (n >= 0 && (length < sizeof *from || from->sin_family != AF_INET)) {
        errno = EAGAIN;
        return -1;
    }
    return n;
}

bool sendOnce(uint32_t address, uint16_t port, const void* data, size_t size)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool sent = sendTo(fd, address, port, data, size);
    ::close(fd);
    return sent;
}

} // namespace UdpSocket
