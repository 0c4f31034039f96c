#include "OS_CatalogueIO.h"

#include "Clock.h"
#include "ConfigFolder.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

char aDBXMLFilePath_g[OS_PATH_SIZE];
char aTempDBXMLFilePath_g[OS_PATH_SIZE];

namespace catalogue {

namespace {

// Guards aDBXMLFilePath_g and aTempDBXMLFilePath_g: the client library switches them while
// other threads of its process read the catalogue.
std::mutex& pathMutex()
{
    static std::mutex m;
    return m;
}

thread_local int t_lockDepth = 0;
thread_local int t_lockFd = -1;

int writeAll(int fd, const char* data, size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += n;
        len -= size_t(n);
    }
    return 0;
}

// Parses a decimal number the way atoll does (leading blanks, sign, digits, stop at anything
// else), clamping instead of overflowing.
int64_t parseNumber(const std::string& token)
{
    size_t i = 0;
    while (i < token.size() && (token[i] == ' ' || token[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) {
        negative = token[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        if (value > (INT64_MAX - 9) / 10) {
            value = INT64_MAX;
            break;
        }
        value = value * 10 + (token[i] - '0');
    }
    return negative ? -value : value;
}

std::atomic<int> g_failWrites{0};
std::atomic<int> g_passWrites{0};

// Whether the commit now starting is one the test seam fails.
bool injectedFailure()
{
    if (g_failWrites <= 0)
        return false;
    if (g_passWrites > 0) {
        --g_passWrites;
        return false;
    }
    --g_failWrites;
    return true;
}
std::atomic<int> g_failErrno{ENOSPC};

} // namespace

mode_t processUmask()
{
    static const mode_t mask = [] {
        mode_t m = 022;
        if (FILE* f = std::fopen("/proc/self/status", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, f)) {
                if (std::strncmp(line, "Umask:", 6) == 0) {
                    m = mode_t(std::strtoul(line + 6, nullptr, 8)) & 0777;
                    break;
                }
            }
            std::fclose(f);
        }
        return m;
    }();
    return mask;
}

void testInjectWriteFailures(int count, int err, int after)
{
    g_failErrno = err;
    g_passWrites = after;
    g_failWrites = count;
}

std::string folder()
{
    std::lock_guard<std::mutex> lock(pathMutex());
    return std::string(aDBXMLFilePath_g);
}

std::string filePath(const char* name)
{
    return folder() + name;
}

bool setFolder(const char* pcFolder, bool saveCurrent)
{
    std::lock_guard<std::mutex> lock(pathMutex());
    size_t len = std::strlen(pcFolder);
    if (len >= size_t(OS_PATH_SIZE)) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (saveCurrent)
        std::memcpy(aTempDBXMLFilePath_g, aDBXMLFilePath_g, sizeof aTempDBXMLFilePath_g);
    std::memcpy(aDBXMLFilePath_g, pcFolder, len + 1);
    return true;
}

void resetFolder()
{
    std::lock_guard<std::mutex> lock(pathMutex());
    // Without a saved path (no change was made) the catalogue stays where it is rather than
    // becoming relative to the working folder.
    if (aTempDBXMLFilePath_g[0] == '\0')
        return;
    std::memcpy(aDBXMLFilePath_g, aTempDBXMLFilePath_g, sizeof aDBXMLFilePath_g);
    std::memset(aTempDBXMLFilePath_g, 0, sizeof aTempDBXMLFilePath_g);
}

namespace {

// The lock file may be opened (and so locked) by the group's members only: a user outside the
// group who could hold it would stop root's daemon and helper.
constexpr mode_t kLockFileMode = 0660;
// How long root waits for a member who holds the lock before it goes on without them.
constexpr int64_t kRootLockWaitMs = 10000;

// A regular file of root's with no other link, which only the owner and group may open.
bool rootsOwnFile(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == 0
        && (st.st_mode & 0007) == 0;
}

// Root's lock file, made anew: whatever was there (another owner's file, a link, a file others
// could open and may still hold open) is no longer the lock.
int remakeLockFile(const std::string& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return -1;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kLockFileMode);
    // The group's members take it too, whatever this process's umask.
    if (fd >= 0)
        (void)::fchmod(fd, kLockFileMode);
    return fd;
}

// "process 123 (zrbackup) of user 1000" for each process holding a whole-file lock on the file.
std::string lockHolders(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return {};
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks)
        return {};
    std::string out;
    char line[512];
    while (std::fgets(line, sizeof line, locks)) {
        char kind[16], advisory[16], mode[16];
        long pid;
        unsigned major, minor;
        unsigned long long ino;
        // Waiters are listed with "->" after the number; only holders count.
        if (std::strstr(line, "->"))
            continue;
        if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, advisory, mode, &pid,
                        &major, &minor, &ino) != 7
            || std::strcmp(kind, "FLOCK") != 0 || ino != st.st_ino || major != ::major(st.st_dev)
            || minor != ::minor(st.st_dev))
            continue;
        std::string comm = "?";
        char file[64];
        std::snprintf(file, sizeof file, "/proc/%ld/comm", pid);
        if (FILE* f = std::fopen(file, "re")) {
            char name[64];
            if (std::fgets(name, sizeof name, f)) {
                comm = name;
                if (!comm.empty() && comm.back() == '\n')
                    comm.pop_back();
            }
            std::fclose(f);
        }
        struct stat proc;
        std::snprintf(file, sizeof file, "/proc/%ld", pid);
        const std::string user = ::stat(file, &proc) == 0 ? std::to_string(proc.st_uid) : "?";
        if (!out.empty())
            out += ", ";
        out += "process " + std::to_string(pid) + " (" + comm + ") of user " + user;
    }
    std::fclose(locks);
    return out;
}

bool tryLock(int fd)
{
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// Root's lock: a bounded wait for the member who holds it, then the holder is named in the log
// and root goes on with a lock file made anew (which the group's later writers share); the
// catalogue's files are replaced whole, so a reader meanwhile still sees whole files.
int rootLock(const std::string& path, int fd, bool mayRemake)
{
    const int64_t deadline = Clock::system().monotonicMs() + Clock::scaled(kRootLockWaitMs);
    // Short waits first: a member's (or another thread's) hold is a write of a few milliseconds.
    long pauseNs = 250 * 1000;
    while (!tryLock(fd)) {
        if (errno != EWOULDBLOCK || Clock::system().monotonicMs() >= deadline)
            break;
        const timespec pause{0, pauseNs};
        ::nanosleep(&pause, nullptr);
        pauseNs = std::min(pauseNs * 2, 10L * 1000 * 1000);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    const std::string holders = lockHolders(fd);
    // Said on standard error too: the daemon's diagnostics go there, and a root client's user
    // sees why it went on.
    char note[OS_PATH_SIZE + 512];
    std::snprintf(note, sizeof note, "%s is held by %s past %lld ms: going on without it%s",
                  path.c_str(), holders.empty() ? "another process" : holders.c_str(),
                  static_cast<long long>(Clock::scaled(kRootLockWaitMs)),
                  mayRemake ? ", with a lock file made anew" : "");
    syslog(LOG_DAEMON | LOG_WARNING, "%s", note);
    std::fprintf(stderr, "%s\n", note);
    ::close(fd);
    if (!mayRemake)
        return -1;   // only read here: whole files need no lock
    const int fresh = remakeLockFile(path);
    // A member who opened the fresh file at once holds it only for a short write of its own.
    if (fresh >= 0 && !tryLock(fresh))
        syslog(LOG_DAEMON | LOG_NOTICE, "%s made anew was taken at once: going on", path.c_str());
    return fresh;
}

} // namespace

Lock::Lock()
{
    if (t_lockDepth++ > 0)
        return;
    std::string path;
    bool redirected;
    {
        std::lock_guard<std::mutex> lock(pathMutex());
        path = std::string(aDBXMLFilePath_g) + kLockFileName;
        redirected = aTempDBXMLFilePath_g[0] != '\0';
    }
    const bool root = ::geteuid() == 0;
    // Another set's catalogue (on a backup disk) is only read: no lock file is left there.
    int fd = redirected ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode);
    if (fd >= 0 && root && !rootsOwnFile(fd)) {
        // A member of the group may write the folder: a lock file of another owner could be
        // swapped away under root's lock, a second link be some other file of root's, and one
        // that others may open (an older installation's) be held by anyone. Root locks only on a
        // file of its own, made anew.
        ::close(fd);
        fd = remakeLockFile(path);
        syslog(LOG_DAEMON | LOG_NOTICE, "%s was not root's own file: it was made anew", path.c_str());
    }
    if (fd >= 0) {
        // Both the root daemon and the users' libraries take this lock: the group's members.
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1
            && st.st_uid == ::geteuid() && (st.st_mode & 07777) != kLockFileMode)
            (void)::fchmod(fd, kLockFileMode);
    } else {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd >= 0 && root) {
        fd = rootLock(path, fd, !redirected);
    } else if (fd >= 0) {
        while (::flock(fd, LOCK_EX) < 0 && errno == EINTR) {
        }
    }
    t_lockFd = fd;
}

Lock::~Lock()
{
    if (--t_lockDepth > 0)
        return;
    if (t_lockFd >= 0) {
        int saved = errno;
        ::close(t_lockFd);
        errno = saved;
    }
    t_lockFd = -1;
}

bool LineReader::next(std::string& line)
{
    bool got;
    if (!m_pending.empty()) {
        line = std::move(m_pending.front());
        m_pending.pop_front();
        m_lastNewline = true;
        got = true;
    } else {
        got = nextFromFile(line);
    }
    if (got && m_recording)
        m_recorded.push_back(line);
    return got;
}

void LineReader::pushBack(std::vector<std::string> lines)
{
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        m_pending.push_front(std::move(*it));
}

std::vector<std::string> LineReader::takeRecorded()
{
    m_recording = false;
    return std::move(m_recorded);
}

bool LineReader::nextFromFile(std::string& line)
{
    line.clear();
    m_lastNewline = false;
    char chunk[4096];
    bool any = false;
    while (std::fgets(chunk, sizeof chunk, m_file)) {
        any = true;
        size_t n = std::strlen(chunk);
        bool newline = n > 0 && chunk[n - 1] == '\n';
        if (newline)
            --n;
        if (line.size() < kMaxLine)
            line.append(chunk, std::min(n, kMaxLine - line.size()));
        if (newline) {
            m_lastNewline = true;
            return true;
        }
    }
    if (std::ferror(m_file))
        m_failed = true;
    return any;
}

bool Fields::nextToken(std::string& token)
{
    if (m_pos > m_text.size())
        return false;
    size_t star = m_text.find('*', m_pos);
    if (star == std::string::npos) {
        token.assign(m_text, m_pos, std::string::npos);
        m_pos = m_text.size() + 1;
    } else {
        token.assign(m_text, m_pos, star - m_pos);
        m_pos = star + 1;
    }
    return true;
}

bool Fields::nextInt(int32_t& value)
{
    int64_t v = 0;
    if (!nextInt64(v))
        return false;
    value = int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    return true;
}

bool Fields::nextInt64(int64_t& value)
{
    std::string token;
    if (!nextToken(token) || token.empty())
        return false;
    value = parseNumber(token);
    return true;
}

bool Fields::nextChar(char& c)
{
    std::string token;
    if (!nextToken(token))
        return false;
    c = token.empty() ? '\0' : token[0];
    return true;
}

bool Fields::skip()
{
    std::string token;
    return nextToken(token);
}

void Fields::ensure(size_t bytes)
{
    std::string line;
    while (m_text.size() < bytes && m_more && m_more->lastHadNewline() && m_more->next(line)) {
        m_text.push_back('\n');
        m_text += line;
    }
}

bool Fields::nextText(int64_t stated, char* out, size_t size)
{
    if (m_pos > m_text.size() || size == 0)
        return false;
    const size_t cap = size - 1;
    size_t star = m_text.find('*', m_pos);
    size_t tokenLen = (star == std::string::npos ? m_text.size() : star) - m_pos;

    if (stated < 0 || uint64_t(stated) > cap) {
        // Implausible length: the text up to the next separator, cut to fit.
        std::string token;
        nextToken(token);
        size_t n = std::min(token.size(), cap);
        std::memcpy(out, token.data(), n);
        out[n] = '\0';
        return true;
    }
    size_t want = size_t(stated);
    if (tokenLen < want) {
        // The text itself holds separators (or a line end): read it by its length.
        ensure(m_pos + want);
        want = std::min(want, m_text.size() - m_pos);
    }
    std::memcpy(out, m_text.data() + m_pos, want);
    out[want] = '\0';
    size_t after = m_pos + want;
    star = m_text.find('*', after);
    m_pos = star == std::string::npos ? m_text.size() + 1 : star + 1;
    return true;
}

void FileWriter::printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n > 0) {
        size_t old = m_bytes.size();
        m_bytes.resize(old + size_t(n) + 1);
        std::vsnprintf(&m_bytes[old], size_t(n) + 1, fmt, ap2);
        m_bytes.resize(old + size_t(n));
    }
    va_end(ap2);
}

namespace {

std::string tempNameFor(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > 200)
        name.resize(200);
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + name +
           ".XXXXXX";
}

void syncFolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".")
                      : slash == 0                ? std::string("/")
                                                  : path.substr(0, slash);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// Files of the shared configuration folder follow its policy; others get the umask's mode.
bool inConfigurationFolder(const std::string& path)
{
    char folder[OS_PATH_SIZE];
    if (OS_GetCatalogueFolder(folder, sizeof folder) != 0)
        return false;
    const size_t slash = path.find_last_of('/');
    return slash != std::string::npos && path.compare(0, slash, folder) == 0 && std::strlen(folder) == slash;
}

mode_t finalModeFor(const std::string& path, int mode, struct stat* old, bool* exists)
{
    *exists = ::stat(path.c_str(), old) == 0;
    if (inConfigurationFolder(path))
        return *exists ? (old->st_mode & ConfigFolder::kFileMode) : ConfigFolder::kFileMode;
    if (mode >= 0)
        return mode_t(mode);
    return *exists ? (old->st_mode & 07777) : (0666 & ~processUmask());
}

} // namespace

StreamWriter::~StreamWriter()
{
    if (m_file) {
        std::fclose(m_file);
        ::unlink(m_tmp.c_str());
    }
}

int StreamWriter::open(const std::string& path)
{
    m_path = path;
    m_tmp = tempNameFor(path);
    int fd = ::mkostemp(m_tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    m_file = ::fdopen(fd, "w");
    if (!m_file) {
        int err = errno;
        ::close(fd);
        ::unlink(m_tmp.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

int StreamWriter::commit(int mode)
{
    if (!m_file) {
        errno = EBADF;
        return -1;
    }
    struct stat old;
    bool exists = false;
    mode_t finalMode = finalModeFor(m_path, mode, &old, &exists);
    int err = 0;
    if (injectedFailure()) {
        err = g_failErrno;
    }
    if (!err && (std::fflush(m_file) != 0 || std::ferror(m_file)))
        err = errno ? errno : EIO;
    int fd = ::fileno(m_file);
    if (!err && exists && ::geteuid() == 0)
        (void)::fchown(fd, old.st_uid, old.st_gid);
    if (!err && ::fchmod(fd, finalMode) < 0)
        err = errno;
    if (!err && ::fsync(fd) < 0)
        err = errno;
    if (std::fclose(m_file) != 0 && !err)
        err = errno;
    m_file = nullptr;
    if (!err && ::rename(m_tmp.c_str(), m_path.c_str()) < 0)
        err = errno;
    if (err) {
        ::unlink(m_tmp.c_str());
        errno = err;
        return -1;
    }
    syncFolderOf(m_path);
    return 0;
}

int FileWriter::commit(const std::string& path, int mode)
{
    struct stat old;
    bool exists = false;
    mode_t finalMode = finalModeFor(path, mode, &old, &exists);
    std::string tmp = tempNameFor(path);
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    int err = 0;
    if (injectedFailure()) {
        // Leave a partial temporary file behind, as a full disk would.
        writeAll(fd, m_bytes.data(), m_bytes.size() / 2);
        err = g_failErrno;
    } else if (writeAll(fd, m_bytes.data(), m_bytes.size()) < 0) {
        err = errno;
    }
    if (!err && exists && ::geteuid() == 0)
        (void)::fchown(fd, old.st_uid, old.st_gid);
    if (!err && ::fchmod(fd, finalMode) < 0)
        err = errno;
    if (!err && ::fsync(fd) < 0)
        err = errno;
    if (::close(fd) < 0 && !err)
        err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) < 0)
        err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    syncFolderOf(path);
    return 0;
}

FILE* openForReading(const std::string& path)
{
    return std::fopen(path.c_str(), "re");
}

int readWholeFile(const std::string& path, std::string& out)
{
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) < 0 || st.st_size > kMaxFileBytes) {
        int err = errno ? errno : EFBIG;
        ::close(fd);
        errno = st.st_size > kMaxFileBytes ? EFBIG : err;
        return -1;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        if (n == 0)
            break;
        if (int64_t(out.size()) + n > kMaxFileBytes) {
            ::close(fd);
            errno = EFBIG;
            return -1;
        }
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return 0;
}

void writeTextField(FileWriter& w, const char* text)
{
    size_t len = text ? std::strlen(text) : 0;
    w.printf("%zu*%s", len, len ? text : "0");
}

time_t toCalendar(const sDateofBackup& date, const sTimeofBackup* time)
{
    if (date.iDay < 1 || date.iDay > 31 || date.iMonth < 1 || date.iMonth > 12 ||
        date.iYear < 1900 || date.iYear > 9999)
        return -1;
    struct tm tm {};
    if (time) {
        if (time->iHour < 0 || time->iHour > 23 || time->iMinute < 0 || time->iMinute > 59 ||
            time->iSecond < 0 || time->iSecond > 60)
            return -1;
        tm.tm_hour = time->iHour;
        tm.tm_min = time->iMinute;
        tm.tm_sec = time->iSecond;
    } else {
        time_t now = Clock::current().wallSeconds();
        struct tm nowTm {};
        if (!localtime_r(&now, &nowTm))
            return -1;
        tm.tm_hour = nowTm.tm_hour;
        tm.tm_min = nowTm.tm_min;
        tm.tm_sec = nowTm.tm_sec;
    }
    tm.tm_mday = date.iDay;
    tm.tm_mon = date.iMonth - 1;
    tm.tm_year = date.iYear - 1900;
    // Let the zone rules decide daylight saving for that date; taking the flag in force at the
    // moment of writing shifted stored times by an hour across every change.
    tm.tm_isdst = -1;
    errno = 0;
    time_t t = ::mktime(&tm);
    if (t == time_t(-1) && errno != 0)
        return -1;
    return t;
}

void clearDate(sDateofBackup* date)
{
    if (date)
        date->iDay = date->iMonth = date->iYear = date->iWeekDay = -1;
}

void clearTime(sTimeofBackup* time)
{
    if (time)
        time->iHour = time->iMinute = time->iSecond = time->iSpare = -1;
}

void fromCalendar(time_t t, sDateofBackup* date, sTimeofBackup* time)
{
    clearDate(date);
    clearTime(time);
    struct tm tm {};
    if (t == time_t(-1) || !localtime_r(&t, &tm))
        return;
    if (date) {
        date->iDay = tm.tm_mday;
        date->iMonth = tm.tm_mon + 1;
        date->iYear = tm.tm_year + 1900;
    }
    if (time) {
        time->iHour = tm.tm_hour;
        time->iMinute = tm.tm_min;
        time->iSecond = tm.tm_sec;
    }
}

void copyText(char* out, size_t size, const char* in)
{
    if (!out || size == 0)
        return;
    size_t n = in ? strnlen(in, size - 1) : 0;
    if (n)
        std::memcpy(out, in, n);
    out[n] = '\0';
}

char* newText(const char* text)
{
    char* block = static_cast<char*>(OS_AllocMemoryByType(OS_PATH_SIZE, MEM_TYPE_PLAIN, 1));
    if (block)
        copyText(block, OS_PATH_SIZE, text);
    return block;
}

bool startsWithNoCase(const char* text, const char* prefix, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        unsigned char a = static_cast<unsigned char>(text[i]);
        unsigned char b = static_cast<unsigned char>(prefix[i]);
        if (a == 0 || std::tolower(a) != std::tolower(b))
            return false;
    }
    return true;
}

bool containsNoCase(const char* text, const char* needle)
{
    size_t n = std::strlen(needle);
    for (; *text; ++text) {
        if (startsWithNoCase(text, needle, n))
            return true;
    }
    return n == 0;
}

} // namespace catalogue

bool OS_WriteAll(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}
