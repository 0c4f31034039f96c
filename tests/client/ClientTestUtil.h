#pragma once

// Helpers of the client library's tests: a temporary root with the catalogue in it, a fake
// daemon that records what the library sends and answers as told, and a builder of backup
// versions (stored copies, transaction files, version list) in the layout the daemon writes.

#include "QNBkup_Internal.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace clienttest {

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes, time_t mtime = -1);
bool exists(const std::string& path);
// The names in a folder (without "." and ".."), sorted.
std::vector<std::string> entriesOf(const std::string& folder);
void makeFolders(const std::string& path);
time_t modTime(const std::string& path);

// A daemon stand-in on 127.0.0.1 (a free port the library is pointed at).
class FakeDaemon
{
public:
    FakeDaemon();
    ~FakeDaemon();
    bool start();
    void stop();
    int port() const { return m_port; }

    // Answers every later id with this record on the same connection.
    void autoReply(int32_t id, int32_t replyId, int32_t value = 0);
    // Stops answering id.
    void noReply(int32_t id);
    // Sends a record to the connection accepted last.
    bool sendToLast(int32_t id, int32_t value = 0);
    // Closes the connection accepted last.
    void closeLast();

    // Ids received so far, over all connections, in arrival order.
    std::vector<int32_t> received();
    bool waitForReceived(int32_t id, int boundMs = 5000);
    int connections();
    bool waitForConnections(int n, int boundMs = 5000);

private:
    void acceptLoop();
    void serve(int fd);

    int m_listen = -1;
    int m_port = 0;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<int> m_fds;
    std::vector<std::thread> m_servers;
    std::vector<int32_t> m_received;
    std::map<int32_t, std::pair<int32_t, int32_t>> m_replies;
    int m_accepted = 0;
    bool m_stopping = false;
};

// One file of a version as the fixture stores it.
struct StoredFile {
    std::string path;          // volume-relative ("Root/Users/joe/a.txt")
    std::string content;
    char mark = '+';           // '-' and '=' lines take the newest stored copy's size and time
    time_t mtime = 1600000000;
    bool storeCopy = true;     // false: listed but the copy is missing
};

// Versions of one Mac under "<folder>/Local Backup/<MAC>", listed in the current catalogue.
class BackupFixture
{
public:
    explicit BackupFixture(std::string destination, std::string mac = "00-1A-2B-3C-4D-5E");
    std::string destinationURL() const;
    std::string macFolder() const { return m_destination + "/Local Backup/" + m_mac; }
    std::string versionFolder(const std::string& name) const { return macFolder() + "/" + name; }
    // Adds a completed version; returns its URL.
    std::string addVersion(const std::string& name, const std::vector<StoredFile>& files,
                           const std::vector<std::string>& exclusions = {});
    // Backed-up volumes recorded with each later version (none when empty).
    std::vector<stDiskInfo> disks;
    // The date and time recorded with each later version.
    sDateofBackup date{1, 3, 2008, -1};
    sTimeofBackup time{10, 30, 0, 0};
    // Writes extra raw lines into a version's transaction file.
    void appendTransactionLine(const std::string& name, const std::string& line);

private:
    std::string m_destination;
    std::string m_mac;
    // Size and time of the newest stored copy of each path, which later '-' lines repeat.
    std::map<std::string, std::pair<size_t, time_t>> m_lastStored;
};

// Each test: its own root with "Volumes", the catalogue and a boot volume named "Root"; the
// library talks to a port nothing listens on unless a FakeDaemon is started.
class ClientTest : public TempRootTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes "<volumes>/Root" the boot volume entry (a folder standing in for "/").
    std::string root;
    std::string volumes;
    std::string catalogue;
    std::optional<std::string> oldTz;
};

// Records restore callbacks and lets a test wait for the closing code.
class RestoreRecorder
{
public:
    static void callback(int code, int percent, const char* file, int64_t seconds);
    static RestoreRecorder& instance();
    void reset();
    // Waits for a closing code (anything but 121); returns it, or -1 on time-out.
    int waitForEnd(int boundMs = 10000);
    std::vector<int> codes();
    std::vector<std::string> files();
    // The last callback's fourth argument (for 118: the items that failed).
    int64_t lastSeconds();

    std::function<void(int code, int percent)> hook;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<int> m_codes;
    std::vector<std::string> m_files;
    int64_t m_last = 0;
};

} // namespace clienttest
