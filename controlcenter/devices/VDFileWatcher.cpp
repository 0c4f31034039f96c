#include "VDFileWatcher.h"

#include "Clock.h"
#include "DiskLauncher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where the file held open is now; empty when it has no name left.
QString currentPath(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0)
        return {};
    char buffer[4096];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    return QFile::decodeName(QByteArray(buffer, int(n)));
}

QString baseName(const QString& path)
{
    QString name = QFileInfo(path).fileName();
    if (name.endsWith(QLatin1String(".desktop")))
        name.chop(8);
    return name;
}

} // namespace

VDFileWatcher::VDFileWatcher(QString path, QString desktop, Report report)
    : m_path(std::move(path))
    , m_desktop(QFileInfo(desktop).canonicalFilePath())
    , m_report(std::move(report))
{
}

VDFileWatcher::~VDFileWatcher()
{
    stop();
}

bool VDFileWatcher::start()
{
    if (m_thread.joinable())
        return true;
    m_file = ::open(QFile::encodeName(m_path).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (m_file < 0 || m_inotify < 0 || ::pipe2(m_wake, O_CLOEXEC) != 0
        || ::inotify_add_watch(m_inotify, QFile::encodeName(m_path).constData(),
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_CLOSE_WRITE | IN_ATTRIB | IN_DONT_FOLLOW) < 0) {
        stop();
        return false;
    }
    // Read before the thread starts: the file may be renamed at once.
    if (const auto text = DiskLauncher::readBounded(m_path))
        m_name = DiskLauncher::entryValue(*text, QStringLiteral("Name"));
    m_running.store(true);
    m_thread = std::thread([this] { run(); });
    return true;
}

void VDFileWatcher::stop()
{
    if (m_thread.joinable()) {
        const char c = 1;
        (void)!::write(m_wake[1], &c, 1);
        m_thread.join();
    }
    for (int* fd : {&m_inotify, &m_wake[0], &m_wake[1], &m_file}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    m_running.store(false);
}

void VDFileWatcher::run()
{
    QString known = m_path;
    std::optional<QString> knownName = m_name;
    for (;;) {
        pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int r = ::poll(fds, 2, kWaitMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || (fds[1].revents & POLLIN))
            break;
        if (r == 0)
            continue;
        char events[4096];
        while (::read(m_inotify, events, sizeof events) > 0) {
        }
        // A rename by a file manager may come in steps; look once they have settled.
        pollfd wake = {m_wake[0], POLLIN, 0};
        if (::poll(&wake, 1, int(Clock::scaled(kSettleMs))) > 0)
            break;
        const QString now = currentPath(m_file);
        if (now.isEmpty() || QFileInfo(QFileInfo(now).absolutePath()).canonicalFilePath() != m_desktop) {
            m_report(Event::Gone, now, QString());
            break;
        }
        if (now != known) {
            known = now;
            m_report(Event::Renamed, now, baseName(now));
        }
        std::optional<QString> name;
        if (const auto text = DiskLauncher::readBounded(now))
            name = DiskLauncher::entryValue(*text, QStringLiteral("Name"));
        if (name && name != knownName) {
            knownName = name;
            m_report(Event::NameEdited, now, *name);
        }
    }
    m_running.store(false);
}
