/*
 * Sends one command line over a new Unix stream connection and returns the first line that comes
 * back. Every failure also travels in the returned string, as text starting with "error: ", and
 * each path after the socket is made closes it again.
 */
#include "SimControlClient.h"

#include <QByteArray>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "UnixSocketAddress.h"

QString SimControlClient::send(const QString& line, int boundMs) const
{
    sockaddr_un addr;
    QString why;
    if (!UnixSocketAddress::make(m_path, &addr, &why))
        return QStringLiteral("error: ") + why;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QStringLiteral("error: no socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The reason is read before close(), which may overwrite errno.
        const QString why = QString::fromLocal8Bit(strerror(errno));
        ::close(fd);
        return QStringLiteral("error: connect: ") + why;
    }
    const QByteArray request = line.toUtf8() + '\n';
    // MSG_NOSIGNAL turns a closed peer into a failed send; SIGPIPE would end the whole test
    // program.
    if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size()) {
        ::close(fd);
        return QStringLiteral("error: send");
    }
    QByteArray answer;
    // One deadline covers all pieces: with boundMs 5000 and a first piece after 3000 ms, the next
    // poll waits at most 2000 ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!answer.contains('\n')) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            break;
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, qsizetype(n));
    }
    ::close(fd);
    if (!answer.contains('\n'))
        return QStringLiteral("error: no answer");
    return QString::fromUtf8(answer.left(answer.indexOf('\n')));
}
