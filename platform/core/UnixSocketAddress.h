#pragma once

#include <QString>

#include <cstddef>
#include <sys/socket.h>
#include <sys/un.h>

// The address of a Unix socket at a path. The whole path must fit sun_path, so a socket's folder
// has to be short: whoever picks one under a temporary folder picks a short folder under /tmp,
// never one under a TMPDIR of unknown length.
class UnixSocketAddress
{
public:
    // The longest path an address holds (sun_path less its terminating NUL).
    static constexpr size_t kMaxPath = sizeof(sockaddr_un::sun_path) - 1;

    // Fills address for path. False, with the reason in error, when path is empty or too long.
    static bool make(const QString& path, sockaddr_un* address, QString* error);
};
