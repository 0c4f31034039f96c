/*
 * Gives the client library's tests their surroundings: file helpers, a loopback TCP peer, backup
 * versions on disk and a sink for restore callbacks. ClientTest::SetUp comes first, since it sets
 * up the paths and database that BackupFixture's library calls then write to, and points the
 * library at an unused port until FakeDaemon::start puts its own there. FakeDaemon runs one
 * accepting thread plus one thread per connection, and these share its lists with the test under
 * m_mutex, waking waiters through m_cv. RestoreRecorder uses the same lock-and-wait pattern around
 * a single process-wide instance.
 */
#include "ClientTestUtil.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace clienttest {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void makeFolders(const std::string& path)
{
    // Makes each prefix that ends before a slash, then the whole path: "/tmp/a/b" gives "/tmp",
    // "/tmp/a" and, once find returns npos, "/tmp/a/b". The results of mkdir are ignored, so
    // folders that already exist do no harm.
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        ::mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

void writeFile(const std::string& path, const std::string& bytes, time_t mtime)
{
    makeFolders(path.substr(0, path.rfind('/')));
    {
        // The inner scope closes the stream before the time is set; otherwise the flush on closing
        // would write the data later and move the modification time to now.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    if (mtime >= 0) {
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
}

bool exists(const std::string& path)
{
    struct stat st;
    // lstat doesn't follow links, so a link whose target is gone still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entriesOf(const std::string& folder)
{
    std::vector<std::string> names;
    // A folder that can't be opened gives an empty list, the same as an empty folder.
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

time_t modTime(const std::string& path)
{
    struct stat st;
    // For a link this is the link's own time. A path that can't be examined gives -1.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// ---- FakeDaemon ------------------------------------------------------------------------------

FakeDaemon::FakeDaemon() = default;

FakeDaemon::~FakeDaemon()
{
    stop();
}

// Binds to loopback and points the library at the resulting port. The first call binds port 0, so
// the system picks a free one; m_port then keeps it, so a start after stop() comes back on the
// same port. After a failed bind or listen the socket stays in m_listen, and stop() closes it.
bool FakeDaemon::start()
{
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        return false;
    // Lets a restart bind the same port while connections of the earlier run still linger in
    // TIME_WAIT.
    int on = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(m_port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen, 8) != 0)
        return false;
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    OS_SetServerPort(m_port);
    // Cleared before the thread exists, or after a restart acceptLoop could see the old flag and
    // quit at its first connection.
    m_stopping = false;
    m_acceptor = std::thread([this] { acceptLoop(); });
    return true;
}

// Works in three steps: shut the sockets down so that blocked accept4 and recv calls return, join
// the threads, then close the descriptors. Closing earlier could let the system reuse a number a
// thread still uses. The lock is released for the joins because the threads take it themselves. A
// second call finds nothing to do, so the destructor may follow an explicit stop().
void FakeDaemon::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_listen < 0 && !m_acceptor.joinable())
            return;
        m_stopping = true;
        if (m_listen >= 0)
            ::shutdown(m_listen, SHUT_RDWR);
        for (int fd : m_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    if (m_acceptor.joinable())
        m_acceptor.join();
    // Needs no lock: only acceptLoop adds to m_servers, and that thread has been joined by now.
    for (std::thread& t : m_servers)
        t.join();
    m_servers.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int fd : m_fds)
        ::close(fd);
    m_fds.clear();
    if (m_listen >= 0)
        ::close(m_listen);
    m_listen = -1;
}

void FakeDaemon::acceptLoop()
{
    for (;;) {
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard<std::mutex> lock(m_mutex);
        // A connection accepted while stop() was running isn't in m_fds when stop() shuts those
        // down. Serving it would leave a thread blocked in recv and stop() stuck in its join, so
        // it is closed here.
        if (fd < 0 || m_stopping) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        m_fds.push_back(fd);
        ++m_accepted;
        m_servers.emplace_back([this, fd] { serve(fd); });
        m_cv.notify_all();
    }
}

// Handles one connection until the peer ends it or the socket is shut down. It doesn't close fd on
// return: m_fds owns it until stop(), so sendToLast and closeLast never meet a reused number.
void FakeDaemon::serve(int fd)
{
    for (;;) {
        BkupMsg msg;
        size_t got = 0;
        // TCP may deliver a record in pieces, so reading goes on until a whole BkupMsg is there. A
        // partial record at the end of the stream is dropped.
        while (got < sizeof msg) {
            ssize_t n = ::recv(fd, reinterpret_cast<char*>(&msg) + got, sizeof msg - got, 0);
            if (n <= 0)
                return;
            got += size_t(n);
        }
        // Held over the send too, so a reply can't mix with a record from sendToLast, and whoever
        // waitForReceived wakes finds the reply already attempted.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.push_back(msg.id);
        auto it = m_replies.find(msg.id);
        if (it != m_replies.end()) {
            BkupMsg reply{it->second.first, it->second.second, 0, 0};
            ::send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
        }
        m_cv.notify_all();
    }
}

void FakeDaemon::autoReply(int32_t id, int32_t replyId, int32_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies[id] = {replyId, value};
}

void FakeDaemon::noReply(int32_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies.erase(id);
}

bool FakeDaemon::sendToLast(int32_t id, int32_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fds.empty())
        return false;
    BkupMsg msg{id, value, 0, 0};
    // MSG_NOSIGNAL turns a send to a closed peer into a false result instead of a SIGPIPE that
    // would end the test process.
    return ::send(m_fds.back(), &msg, sizeof msg, MSG_NOSIGNAL) == ssize_t(sizeof msg);
}

void FakeDaemon::closeLast()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only shuts the socket down, which ends its serve thread. The descriptor stays last in m_fds,
    // so sendToLast still picks this connection until a new one is accepted.
    if (!m_fds.empty())
        ::shutdown(m_fds.back(), SHUT_RDWR);
}

std::vector<int32_t> FakeDaemon::received()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

bool FakeDaemon::waitForReceived(int32_t id, int boundMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Looks through everything received since construction, so an id that came earlier satisfies
    // the wait at once.
    return m_cv.wait_for(lock, std::chrono::milliseconds(boundMs), [&] {
        for (int32_t r : m_received)
            if (r == id)
                return true;
        return false;
    });
}

int FakeDaemon::connections()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepted;
}

bool FakeDaemon::waitForConnections(int n, int boundMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // m_accepted counts connections ever accepted, including ended ones and those before a
    // restart.
    return m_cv.wait_for(lock, std::chrono::milliseconds(boundMs),
                         [&] { return m_accepted >= n; });
}

// ---- BackupFixture ---------------------------------------------------------------------------

BackupFixture::BackupFixture(std::string destination, std::string mac)
    : m_destination(std::move(destination)), m_mac(std::move(mac))
{
    makeFolders(macFolder());
}

std::string BackupFixture::destinationURL() const
{
    char url[OS_PATH_SIZE];
    EXPECT_EQ(OS_GetURLFromPath(m_destination.c_str(), url), 0);
    return url;
}

// Stores the copies, writes the transaction file, then enters the version in the catalogue and
// raises the version count. Add versions oldest first: '-' and '=' lines take size and time from
// m_lastStored as earlier calls left it.
std::string BackupFixture::addVersion(const std::string& name, const std::vector<StoredFile>& files,
                                      const std::vector<std::string>& exclusions)
{
    const std::string folder = versionFolder(name);
    makeFolders(folder);
    std::string lines;
    for (const StoredFile& f : files) {
        size_t size = f.content.size();
        time_t mtime = f.mtime;
        if (f.mark == '+' || f.mark == '?') {
            if (f.storeCopy)
                writeFile(folder + "/" + f.path, f.content, f.mtime);
            // Remembered even when storeCopy is false, so later unchanged lines can refer to a
            // missing copy.
            m_lastStored[f.path] = {size, mtime};
        } else if (auto it = m_lastStored.find(f.path); it != m_lastStored.end()) {
            // An unchanged entry names the copy it was left in, as the daemon writes it.
            size = it->second.first;
            mtime = it->second.second;
        }
        // The third field counts the mark as well as the path: "data" stored with '+' as
        // "Root/a.txt" at 1600000000 gives "4*1600000000*11*+Root/a.txt".
        lines += std::to_string(size) + "*" + std::to_string(long(mtime)) + "*" +
                 std::to_string(f.path.size() + 1) + "*" + f.mark + f.path + "\n";
    }
    // Written again by the storage layer's own writer, which adds the check file.
    const std::string tx = folder + "/" + OS_TRANSACTION_FILE;
    writeFile(tx, lines);
    OSLinkedList* entries = nullptr;
    EXPECT_EQ(OS_GetInfoFromTransactionXml(tx.c_str(), nullptr, &entries), 0);
    EXPECT_EQ(OS_WriteTranFileForMergeDiscard(tx.c_str(), entries ? entries->pFirst : nullptr), 0);
    OS_FreeMemory(entries);

    char url[OS_PATH_SIZE];
    EXPECT_EQ(OS_GetURLFromPath(folder.c_str(), url), 0);
    sGetVerDetails v;
    std::memset(&v, 0, sizeof v);
    std::strncpy(v.aVersionName, name.c_str(), sizeof v.aVersionName - 1);
    v.stDate = date;
    v.stTime = time;
    v.pcURL = url;
    v.iCompleted = 1;
    std::strcpy(v.aComputerName, "Studio");
    // v only borrows pointers to url, paths, list, options and chain, so these locals must live
    // until OS_SetVersionList returns.
    std::vector<std::string> paths = exclusions;
    std::vector<char*> list;
    for (std::string& p : paths)
        list.push_back(p.data());
    list.push_back(nullptr);
    sUserBackupOptions options;
    std::memset(&options, 0, sizeof options);
    options.iUseExclusionList = exclusions.empty() ? 0 : 1;
    options.ppExclusionList = list.data();
    v.pOptions = &options;
    std::vector<stDiskInfo> chain = disks;
    // Links a copy of disks by address, so chain must not grow afterwards. Writing i + 1 < size()
    // avoids the wrap of size() - 1 when there are no disks; pDiskInfo then stays null from the
    // memset.
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        chain[i].pNext = &chain[i + 1];
    if (!chain.empty()) {
        chain.back().pNext = nullptr;
        v.pDiskInfo = chain.data();
    }
    EXPECT_EQ(OS_SetVersionList(&v), 0);
    int versions = 0;
    EXPECT_EQ(Read_AllBkup_DestPath_LastBkupStatus(nullptr, nullptr, nullptr, &versions, nullptr,
                                                   nullptr, nullptr, STATUS_VERSION_COUNT),
              0);
    EXPECT_EQ(Write_AllBkup_DestPath_LastBkupStatus(0, nullptr, nullptr, versions + 1, 0, -1,
                                                    nullptr, STATUS_VERSION_COUNT),
              0);
    return url;
}

void BackupFixture::appendTransactionLine(const std::string& name, const std::string& line)
{
    const std::string path = versionFolder(name) + "/" + OS_TRANSACTION_FILE;
    writeFile(path, readFile(path) + line + "\n");
    // Written by hand, as by a version made before check files: it has none.
    ::unlink((versionFolder(name) + "/" + OS_TRANSACTION_CHECK_FILE).c_str());
}

// ---- ClientTest ------------------------------------------------------------------------------

void ClientTest::SetUp()
{
    // oldTz stays unset when TZ was absent, so TearDown can tell that from an empty TZ and remove
    // the variable again.
    if (const char* tz = std::getenv("TZ"))
        oldTz = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    tempRoot.setEnv("OMBREL_BOOT_VOLUME_NAME", "Root");
    root = tempRoot.root().toStdString();
    volumes = root + "/Volumes";
    makeFolders(volumes + "/Root");
    ASSERT_EQ(OS_InitXMLPath(), 0);
    catalogue = aDBXMLFilePath_g;
    ASSERT_EQ(OS_InitDB(), 0);
    // A port nothing listens on: no test reaches a real daemon by accident.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    OS_SetServerPort(ntohs(addr.sin_port));
    ::close(fd);
    SCD_ISRestorePossible_g = -1;
    RestoreRecorder::instance().reset();
}

void ClientTest::TearDown()
{
    QNBkup_SDKUnInit();
    client::stopAndJoinRestore();
    OS_SetServerPort(0);
    if (oldTz)
        setenv("TZ", oldTz->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// ---- RestoreRecorder -------------------------------------------------------------------------

RestoreRecorder& RestoreRecorder::instance()
{
    static RestoreRecorder r;
    return r;
}

void RestoreRecorder::callback(int code, int percent, const char* file, int64_t seconds)
{
    RestoreRecorder& r = instance();
    // Runs before the code is recorded and without the lock, so a hook may call codes() without
    // deadlock, and waitForEnd can't return for a code whose hook is still running.
    if (r.hook)
        r.hook(code, percent);
    std::lock_guard<std::mutex> lock(r.m_mutex);
    r.m_codes.push_back(code);
    r.m_last = seconds;
    // A null name can't be made into a std::string; the placeholder also keeps m_files in step
    // with m_codes, entry for entry.
    r.m_files.push_back(file ? file : "(null)");
    r.m_cv.notify_all();
}

void RestoreRecorder::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_codes.clear();
    m_files.clear();
    hook = nullptr;
}

int RestoreRecorder::waitForEnd(int boundMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    int code = -1;
    m_cv.wait_for(lock, std::chrono::milliseconds(boundMs), [&] {
        // Takes the first closing code since reset(), skipping QNBKUP_RESTORE_BUSY as well as
        // progress. Without a reset between two restores, the second wait would return the first
        // one's code.
        for (int c : m_codes) {
            if (c != QNBKUP_RESTORE_PROGRESS && c != QNBKUP_RESTORE_BUSY) {
                code = c;
                return true;
            }
        }
        return false;
    });
    return code;
}

std::vector<int> RestoreRecorder::codes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_codes;
}

std::vector<std::string> RestoreRecorder::files()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_files;
}

int64_t RestoreRecorder::lastSeconds()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last;
}

} // namespace clienttest
