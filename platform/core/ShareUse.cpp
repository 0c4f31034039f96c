#include "ShareUse.h"

#include "Clock.h"
#include "SystemPaths.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A last user gives a mount back within moments; a starting user waits that long at most.
constexpr int kHoldWaitMs = 10000;
constexpr char kMark = '1';

// A folder of this user's that only they can change: the runtime folder's, else the temporary
// folder's; none when neither can be made so.
QString registerFolder()
{
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat st {};
    if (base.isEmpty() || ::stat(QFile::encodeName(base).constData(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        base = QDir::tempPath();
    const QString folder = base + QStringLiteral("/ombrel-share-users-%1").arg(::geteuid());
    const QByteArray f = QFile::encodeName(folder);
    if (::mkdir(f.constData(), 0700) != 0 && errno != EEXIST)
        return {};
    if (::lstat(f.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return {};
    return folder;
}

} // namespace

QString ShareUse::registerPath(const QString& share)
{
    const QString folder = registerFolder();
    if (folder.isEmpty())
        return {};
    // The same share mounted under another volumes root is another mount.
    const QByteArray key = (SystemPaths::volumesRoot() + QLatin1Char('\n') + share.toLower()).toUtf8();
    return folder + QLatin1Char('/') +
           QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex());
}

ShareUse::ShareUse(const QString& share) : m_path(registerPath(share)) {}

ShareUse::~ShareUse()
{
    release();
}

bool ShareUse::hold()
{
    if (m_fd >= 0)
        return true;
    if (m_path.isEmpty())
        return false;
    const int fd = ::open(QFile::encodeName(m_path).constData(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const int64_t until = Clock::current().monotonicMs() + kHoldWaitMs;
    while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::current().monotonicMs() >= until) {
            ::close(fd);
            return false;
        }
        Clock::current().sleepMs(20);
    }
    m_fd = fd;
    m_exclusive = false;
    return true;
}

void ShareUse::markMountedByUs()
{
    if (m_fd < 0)
        return;
    const char mark = kMark;
    if (::pwrite(m_fd, &mark, 1, 0) == 1)
        ::fsync(m_fd);
}

bool ShareUse::isLastOfOurs()
{
    if (m_fd < 0)
        return false;
    if (!m_exclusive) {
        if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            // Another user is there: the mount stays for them (and the mark with it).
            release();
            return false;
        }
        m_exclusive = true;
    }
    char mark = 0;
    return ::pread(m_fd, &mark, 1, 0) == 1 && mark == kMark;
}

void ShareUse::mountGivenBack()
{
    if (m_fd >= 0 && m_exclusive && ::ftruncate(m_fd, 0) == 0)
        ::fsync(m_fd);
}

void ShareUse::release()
{
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
    m_exclusive = false;
}
