/*
 * Finds out by trying whether another user can be stood in for: it gives a temporary file to that
 * user, then has a forked child switch to it. The first step refused yields a sentence saying why,
 * and an empty string means that both worked.
 */
#include "OtherUsers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kOther = 65534;

QString tryActingAsOther()
{
    if (::geteuid() != 0)
        return QStringLiteral("only root can act as another user");
    const char* tmp = std::getenv("TMPDIR");
    QByteArray path = QByteArray(tmp && *tmp ? tmp : "/tmp") + "/other-user-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0)
        return QStringLiteral("no file to try with: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    const int given = ::fchown(fd, kOther, kOther);
    // Kept before close() and unlink(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    ::unlink(path.constData());
    if (given != 0)
        return QStringLiteral("a file cannot be given to uid %1 here: %2")
            .arg(kOther)
            .arg(QString::fromLocal8Bit(std::strerror(error)));
    const pid_t child = ::fork();
    if (child < 0)
        return QStringLiteral("fork failed");
    if (child == 0) {
        // Done in a child because the switch cannot be undone; the uid goes last, as the calls
        // before it need root's rights.
        const bool ok = ::setgroups(0, nullptr) == 0 && ::setresgid(kOther, kOther, kOther) == 0 &&
                        ::setresuid(kOther, kOther, kOther) == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return QStringLiteral("no process can run as uid %1 here").arg(kOther);
    return {};
}

} // namespace

bool canActAsOtherUsers(QString* why)
{
    // A static local is set up once, even with several threads calling, so later calls reuse the
    // first answer.
    static const QString refused = tryActingAsOther();
    if (why)
        *why = refused;
    return refused.isEmpty();
}
