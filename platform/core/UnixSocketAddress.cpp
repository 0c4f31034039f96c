/*
 * Checks a path and writes it into a socket address; on failure the address is left untouched.
 */
#include "UnixSocketAddress.h"

#include <QByteArray>

#include <cstring>

bool UnixSocketAddress::make(const QString& path, sockaddr_un* address, QString* error)
{
    const QByteArray bytes = path.toLocal8Bit();
    QString why;
    // Length is measured in encoded bytes, not characters, as that is what sun_path stores.
    if (bytes.isEmpty())
        why = QStringLiteral("no socket path given");
    else if (size_t(bytes.size()) > kMaxPath)
        why = QStringLiteral("socket path %1 is %2 bytes long; a Unix socket address holds at most %3")
                  .arg(path)
                  .arg(bytes.size())
                  .arg(kMaxPath);
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        return false;
    }
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    // No NUL is copied; the zeroed structure supplies it, since at least one byte stays free.
    memcpy(address->sun_path, bytes.constData(), size_t(bytes.size()));
    return true;
}
