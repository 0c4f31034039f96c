/*
 * Watches launcher files on the desktop and reports when one is renamed, has its Name entry
 * edited, or is gone. watch() holds each file open and adds it to a shared inotify instance,
 * starting the thread on first use. Events only tell run() which files to look at: after a
 * settling pause, examine() compares the file's present path and name with those remembered. The
 * map of watches is shared between callers and the thread under m_lock, while reports run on the
 * thread without it. stop() wakes the thread through a pipe and joins it.
 */
#include "VDFileWatcher.h"

#include "Clock.h"
#include "DiskLauncher.h"

#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSet>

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
    // A deleted file must be caught by its link count first, since the /proc link would still give
    // its old path with a suffix added.
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0)
        return {};
    char buffer[4096];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    // readlink() writes no terminating NUL, so the length it returned sets the end of the path.
    return QFile::decodeName(QByteArray(buffer, int(n)));
}

// The name without its launcher suffix: "Disk.desktop" loses 8 characters and gives "Disk".
QString baseName(const QString& path)
{
    QString name = QFileInfo(path).fileName();
    if (name.endsWith(QLatin1String(".desktop")))
        name.chop(8);
    return name;
}

std::optional<QString> launcherName(const QString& path)
{
    if (const auto text = DiskLauncher::readBounded(path))
        return DiskLauncher::entryValue(*text, QStringLiteral("Name"));
    return std::nullopt;
}

// The watch descriptors of the events waiting on fd; all of them are read.
void drainEvents(int fd, QSet<int>* touched)
{
    // The kernel writes whole inotify_event records, so the buffer needs their alignment to be
    // read through a cast pointer.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // The descriptor is non-blocking, so an empty queue makes read() fail and ends the loop;
        // on a blocking one the thread would hang here.
        if (n <= 0)
            return;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            touched->insert(event->wd);
            // A record is its fixed header plus len bytes of name. With a 16-byte header and len
            // 16, the next one starts 32 bytes on.
            at += ssize_t(sizeof(inotify_event)) + ssize_t(event->len);
        }
    }
}

} // namespace

VDFileWatcher::VDFileWatcher(QString desktop) : m_desktop(std::move(desktop)) {}

VDFileWatcher::~VDFileWatcher()
{
    stop();
}

// Called with m_lock held. Does nothing when a thread already exists; a failure leaves no thread,
// so a later watch() tries again.
bool VDFileWatcher::startThread()
{
    if (m_thread.joinable())
        return true;
    m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (m_inotify < 0)
        return false;
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        ::close(m_inotify);
        m_inotify = -1;
        return false;
    }
    m_thread = std::thread([this] { run(); });
    return true;
}

uint64_t VDFileWatcher::watch(const QString& path, Report report)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!startThread())
        return 0;
    const QByteArray name = QFile::encodeName(path);
    Watch w;
    // O_PATH gives a handle that follows the file through renames without needing read permission,
    // and O_NOFOLLOW makes a symbolic link stand for itself.
    w.file = ::open(name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (w.file < 0)
        return 0;
    // IN_ATTRIB matters for deletion: while w.file holds the file, removing its last name changes
    // the link count, but IN_DELETE_SELF does not come until the file is released.
    w.wd = ::inotify_add_watch(m_inotify, name.constData(),
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_CLOSE_WRITE | IN_ATTRIB | IN_DONT_FOLLOW);
    if (w.wd < 0) {
        ::close(w.file);
        return 0;
    }
    w.known = path;
    // Read now: the file may be renamed at once.
    w.name = launcherName(path);
    w.report = std::move(report);
    const uint64_t id = m_nextId++;
    m_watches.emplace(id, std::move(w));
    return id;
}

// The caller holds m_lock, and the iterator is invalid afterwards. The inotify watch is removed
// only when no remaining entry uses the same descriptor.
void VDFileWatcher::forget(std::map<uint64_t, Watch>::iterator it)
{
    const int wd = it->second.wd;
    ::close(it->second.file);
    m_watches.erase(it);
    // Two launchers are two files, but the descriptor of one file is shared.
    for (const auto& [id, w] : m_watches)
        if (w.wd == wd)
            return;
    ::inotify_rm_watch(m_inotify, wd);
}

void VDFileWatcher::unwatch(uint64_t id)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_watches.find(id);
    // An id may already be unknown, because run() drops a watch itself once its file is gone.
    if (it != m_watches.end())
        forget(it);
}

void VDFileWatcher::stop()
{
    if (m_thread.joinable()) {
        const char c = 1;
        (void)!::write(m_wake[1], &c, 1);
        // Joined before m_lock is taken, since the thread may need that lock to finish its pass.
        // No report runs after this, and it must not be called from a report, as a thread cannot
        // join itself.
        m_thread.join();
    }
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& [id, w] : m_watches)
        ::close(w.file);
    m_watches.clear();
    // Resetting the descriptors to -1 makes a second stop() harmless and lets watch() start
    // afresh.
    for (int* fd : {&m_inotify, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

// Returns false when the watch should be dropped: the file is deleted, has left the desktop
// folder, or that folder cannot be resolved. A rename and an edited name found together give two
// findings, the rename first.
bool VDFileWatcher::examine(Watch& w, QList<Finding>* findings)
{
    const QString now = currentPath(w.file);
    const QString desktop = QFileInfo(m_desktop).canonicalFilePath();
    if (now.isEmpty() || desktop.isEmpty() || QFileInfo(QFileInfo(now).absolutePath()).canonicalFilePath() != desktop) {
        findings->append({w.report, Event::Gone, now, QString()});
        return false;
    }
    if (now != w.known) {
        w.known = now;
        findings->append({w.report, Event::Renamed, now, baseName(now)});
    }
    const std::optional<QString> name = launcherName(now);
    // An unreadable file or a missing Name entry yields no value, so the last known name is kept
    // and nothing is reported.
    if (name && name != w.name) {
        w.name = name;
        findings->append({w.report, Event::NameEdited, now, *name});
    }
    return true;
}

void VDFileWatcher::run()
{
    for (;;) {
        pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || (fds[1].revents & POLLIN))
            break;
        QSet<int> touched;
        drainEvents(m_inotify, &touched);
        // A rename by a file manager may come in steps; look once they have settled.
        pollfd wake = {m_wake[0], POLLIN, 0};
        // Waits on the pipe alone, so further file events do not cut the pause short but a stop
        // does.
        if (::poll(&wake, 1, int(Clock::scaled(kSettleMs))) > 0)
            break;
        drainEvents(m_inotify, &touched);

        QList<Finding> findings;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            for (auto it = m_watches.begin(); it != m_watches.end();) {
                // Taken before forget() can erase the current entry; the other iterators of a
                // std::map stay valid.
                auto next = std::next(it);
                if (touched.contains(it->second.wd) && !examine(it->second, &findings))
                    forget(it);
                it = next;
            }
        }
        // Outside the lock: a report may ask about the watches.
        for (const Finding& f : std::as_const(findings))
            if (f.report)
                f.report(f.event, f.path, f.name);
    }
}
