#pragma once

#include "DriverPortKey.h"

#include <QJsonObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// The simulated USB-over-IP driver: a Unix-socket service answering the user client's calls
// 0 to 6 and keeping one connection record per DriverPortKey. One serving thread; start() and
// stop() may be called from any one owner thread.
class DriverSimServer
{
public:
    struct Record {
        uint32_t state = 2;
        uint32_t address = 0xFFFF;
    };

    DriverSimServer();
    ~DriverSimServer();
    DriverSimServer(const DriverSimServer&) = delete;
    DriverSimServer& operator=(const DriverSimServer&) = delete;

    // The version text of call 2 (only the first 16 bytes are sent). Set before start().
    void setVersion(const QByteArray& version);
    // Test knob: a request with this selector gets no reply; its connection is closed instead.
    void setHangUpOn(std::optional<uint32_t> selector);
    // Keeps a USB registry (JSON, as JsonUsbRegistry reads it) of the attached devices at path,
    // rewritten at each change. devices: descriptions by location text (manufacturer, product,
    // serial, interfaces) merged into the entries. Set before start().
    void setRegistry(const QString& path, const QJsonObject& devices = {});
    static constexpr uint32_t kVirtualBus = 9;

    // Writes each attach and detach to stderr.
    void setVerbose(bool verbose) { m_verbose = verbose; }

    // Binds the socket (replacing a stale one) and starts serving. False with a reason in error.
    bool start(const QString& socketPath, QString* error = nullptr);
    // Stops serving, closes every connection and removes the socket. Safe to call twice.
    void stop();

    std::optional<Record> record(const DriverPortKey& key) const;
    size_t recordCount() const;
    // Connections that have sent call 0 and not call 1.
    int openClients() const { return m_openClients.load(); }

private:
    struct Client {
        bool opened = false;
    };
    void run();
    // Answers one request; false when the connection is to be closed without a reply.
    bool handle(Client& client, const unsigned char* request, long size, unsigned char* reply);
    uint32_t freeAddress() const;
    void writeRegistry(bool empty = false);

    mutable std::mutex m_mutex;
    std::map<DriverPortKey, Record> m_records;
    QByteArray m_version;
    std::optional<uint32_t> m_hangUpOn;
    std::atomic<int> m_openClients { 0 };
    uint32_t m_ipAddress = 0;
    bool m_verbose = false;
    QString m_registryPath;
    QJsonObject m_deviceDescriptions;

    std::string m_socketPath;
    int m_listenFd = -1;
    int m_wakePipe[2] = { -1, -1 };
    std::thread m_thread;
};
