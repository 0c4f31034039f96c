#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <mutex>

// The connection to the USB-over-IP driver's user client: numbered calls, each one request and
// one reply. On Linux the driver is a service on a Unix socket (the simulated driver); the wire
// form is fixed-size, so either side can reject a short or malformed message:
//   request  28 bytes: u32 selector, u32 scalar, 20 bytes of structure input (little-endian)
//   reply    20 bytes: i32 result, 16 bytes of structure output
class DriverChannel
{
public:
    static constexpr size_t kInputSize = 20;
    static constexpr size_t kOutputSize = 16;
    static constexpr size_t kRequestSize = 8 + kInputSize;
    static constexpr size_t kReplySize = 4 + kOutputSize;

    // Result codes of a call (the driver's own are passed through).
    static constexpr int32_t kSuccess = 0;
    static constexpr int32_t kError = int32_t(0xE00002BC);
    static constexpr int32_t kBadArgument = int32_t(0xE00002C2);
    static constexpr int32_t kNotOpen = int32_t(0xE00002CD);
    static constexpr int32_t kNoDevice = int32_t(0xE00002C0);
    static constexpr int32_t kTimeout = int32_t(0xE00002D6);

    // Results of open().
    enum class OpenResult { Opened, NoService, Failed };

    // The driver's socket: OMBREL_DRIVER_SOCKET, else "/var/run/ombrel-krnx.sock" under the root.
    static QString defaultSocketPath();

    explicit DriverChannel(QString socketPath = defaultSocketPath());
    virtual ~DriverChannel();
    DriverChannel(const DriverChannel&) = delete;
    DriverChannel& operator=(const DriverChannel&) = delete;

    // Connects to the service. NoService when nothing listens at the path.
    virtual OpenResult open();
    virtual void close();
    virtual bool isOpen() const;

    // Sends one call and waits (bounded) for its reply. input is at most kInputSize bytes (the
    // rest is sent as zeros); output receives at most kOutputSize bytes. Returns the call's
    // result, or kNotOpen (not connected, or found closed before anything was sent), kError or
    // kTimeout when the exchange itself failed; a broken connection is dropped. Safe to call
    // from several threads: one call at a time goes over the connection.
    virtual int32_t call(uint32_t selector, uint32_t scalar, const void* input, size_t inputSize,
                         void* output, size_t outputSize);

    QString socketPath() const { return m_socketPath; }

    // How long a call waits for its reply.
    static constexpr int kReplyTimeoutMs = 5000;

private:
    QString m_socketPath;
    mutable std::mutex m_mutex;
    int m_fd = -1;
};

// Little-endian helpers shared by both ends of the wire.
namespace DriverWire {
inline void putU32(unsigned char* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint32_t getU32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
} // namespace DriverWire
