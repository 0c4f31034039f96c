#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The UDP sockets of the device protocols, the simulated appliance and the tests: IPv4,
// close-on-exec, addresses and ports in host order. Plain POSIX, no Qt.
namespace UdpSocket {

struct Options {
    // SO_RCVTIMEO, so a listener thread wakes to look at its exit flag; 0: receives block.
    int receiveTimeoutMs = 0;
    bool nonBlocking = false;
    bool broadcast = false;    // SO_BROADCAST
    bool reuseAddress = false; // SO_REUSEADDR
};

// address:port as a socket address.
sockaddr_in endpoint(uint32_t address, uint16_t port);

// A socket bound to address:port (address 0: every interface; port 0: a free one), set up as
// options say. The descriptor, with the port it got in *boundPort; -1 with errno telling why.
int openBound(uint32_t address, uint16_t port, const Options& options = {}, uint16_t* boundPort = nullptr);

// Sends one datagram from fd; true when all of it went.
bool sendTo(int fd, uint32_t address, uint16_t port, const void* data, size_t size);
bool sendTo(int fd, const sockaddr_in& to, const void* data, size_t size);

// Receives one datagram (flags as recvfrom's) and its sender. Its size; -1 with errno set when
// nothing came, and -1 with EAGAIN for a datagram without an IPv4 sender, which is dropped.
ssize_t receiveFrom(int fd, void* buffer, size_t size, sockaddr_in* from, int flags = 0);

// Sends one datagram from a socket of its own, closed again at once.
bool sendOnce(uint32_t address, uint16_t port, const void* data, size_t size);

} // namespace UdpSocket
