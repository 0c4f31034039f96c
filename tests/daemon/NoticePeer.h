#pragma once

// A client connection of the daemon's tests that run its modules in-process: a socket pair whose
// daemon end is registered as an accepted connection, while the test reads the other end.

#include "CM_Notice.h"
#include "OSAL.h"

#include <cstdint>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// One client connection: the daemon's end is registered, the test reads the other.
struct Peer {
    int daemonEnd = -1;
    int clientEnd = -1;
    uint64_t serial = 0;

    Peer()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            daemonEnd = fds[0];
            clientEnd = fds[1];
            serial = CM_AddConnection(daemonEnd);
        }
    }
    ~Peer() { leave(); }
    void leave()
    {
        if (serial)
            CM_RemoveConnection(serial);
        serial = 0;
        if (daemonEnd >= 0)
            close(daemonEnd);
        if (clientEnd >= 0)
            close(clientEnd);
        daemonEnd = clientEnd = -1;
    }
    // The id of the next record within ms, or 0.
    int32_t nextId(int ms = 2000)
    {
        pollfd p{clientEnd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return 0;
        BkupMsg m{};
        return recv(clientEnd, &m, sizeof m, MSG_WAITALL) == sizeof m ? m.id : 0;
    }
};

