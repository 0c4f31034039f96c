/*
 * Talks to the USB-over-IP driver through one DriverChannel, as numbered requests that open and
 * close the user client, read the driver's version, set an address, and query or close port
 * records. StartUserClient opens the channel and sends the open request; success sets m_started.
 * While that flag is set, the private call() restores a lost connection, so the request methods
 * need no recovery code of their own. Requests about a port go through keyCall(), which decodes
 * the answer and logs failures.
 */
#include "QNUserAPI.h"

#include <cstdio>
#include <cstring>

#include "DriverChannel.h"
#include "Log.h"

namespace {

// The cast to unsigned prints a negative code as its bit pattern: -1 gives 0xffffffff, and 5 gives
// 0x00000005.
QString hex32(int32_t code)
{
    return QStringLiteral("0x%1").arg(uint32_t(code), 8, 16, QLatin1Char('0'));
}

} // namespace

// m_dataPort is never null after this, so the methods use it unchecked.
QNUserAPI::QNUserAPI(std::unique_ptr<DriverChannel> channel)
    : m_dataPort(channel ? std::move(channel) : std::make_unique<DriverChannel>())
{
}

QNUserAPI::~QNUserAPI() = default;

bool QNUserAPI::StartUserClient()
{
    if (!ConfigureUserClientInterface())
        return false;
    const bool started = UserClientOpen(m_dataPort.get()) == DriverChannel::kSuccess;
    m_started = started;
    return started;
}

bool QNUserAPI::StopUserClient()
{
    // Cleared before the close, so that a later call() that finds the channel not open does not
    // open it again.
    m_started = false;
    return UserClientClose(m_dataPort.get()) == DriverChannel::kSuccess;
}

int32_t QNUserAPI::call(uint32_t selector, uint32_t scalar, const void* input, size_t inputSize,
                        void* output, size_t outputSize)
{
    int32_t result = m_dataPort->call(selector, scalar, input, inputSize, output, outputSize);
    // UserClientOpen goes straight to the channel, so the recovery cannot recurse into call(). If
    // reopening fails, the first kNotOpen is returned.
    if (result == DriverChannel::kNotOpen && m_started
        && m_dataPort->open() == DriverChannel::OpenResult::Opened
        && UserClientOpen(m_dataPort.get()) == DriverChannel::kSuccess)
        result = m_dataPort->call(selector, scalar, input, inputSize, output, outputSize);
    return result;
}

// True says only that the service was found; the connection itself may have failed to open.
bool QNUserAPI::ConfigureUserClientInterface()
{
    switch (m_dataPort->open()) {
    case DriverChannel::OpenResult::NoService:
        Log::write(QStringLiteral("Service Failed To Match."));
        m_serviceObject = false;
        return false;
    case DriverChannel::OpenResult::Failed:
        // The service is there but would not take the connection: call 0 tells of it.
    case DriverChannel::OpenResult::Opened:
        break;
    }
    m_serviceObject = true;
    return true;
}

int32_t QNUserAPI::UserClientOpen(DriverChannel* dataPort)
{
    if (!dataPort)
        return DriverChannel::kNotOpen;
    const int32_t result = dataPort->call(kUserClientOpen, 0, nullptr, 0, nullptr, 0);
    if (result == DriverChannel::kSuccess)
        fflush(stdout);
    return result;
}

int32_t QNUserAPI::UserClientClose(DriverChannel* dataPort)
{
    if (!dataPort)
        return DriverChannel::kNotOpen;
    const int32_t result = dataPort->call(kUserClientClose, 0, nullptr, 0, nullptr, 0);
    if (result == DriverChannel::kSuccess)
        fflush(stdout);
    return result;
}

QString QNUserAPI::GetDriverVersion()
{
    // One byte more than the driver fills, so a 16-character version still ends.
    char version[kVersionSize + 1] = {};
    call(kGetDriverVersion, 0, nullptr, 0, version, kVersionSize);
    return QString::fromLatin1(version, int(strnlen(version, kVersionSize)));
}

void QNUserAPI::SetIPAddress(uint32_t address)
{
    call(kSetIPAddress, address, nullptr, 0, nullptr, 0);
}

// Writes *out only on success, so callers preset it with the value a failure should give. The
// answer is little-endian: bytes 02 01 00 00 become 0x0102, which is 258.
int32_t QNUserAPI::keyCall(uint32_t selector, const DriverPortKey& key, uint32_t* out)
{
    unsigned char output[4] = {};
    const int32_t result = call(selector, 0, key.data(), DriverPortKey::kSize, output, sizeof(output));
    if (result == DriverChannel::kSuccess)
        *out = uint32_t(output[0]) | uint32_t(output[1]) << 8 | uint32_t(output[2]) << 16
            | uint32_t(output[3]) << 24;
    else
        Log::write(QStringLiteral("Driver call %1 failed: %2").arg(selector).arg(hex32(result)));
    return result;
}

uint32_t QNUserAPI::GetDeviceConnectInfo(const DriverPortKey& key)
{
    // A failed call must not read as a stale record, which the callers would close.
    uint32_t state = kConnectNone;
    keyCall(kGetDeviceConnectInfo, key, &state);
    return state;
}

uint32_t QNUserAPI::CloseDeviceConnectInfo(const DriverPortKey& key)
{
    uint32_t result = 0;
    const int32_t code = keyCall(kCloseDeviceConnectInfo, key, &result);
    return code == DriverChannel::kSuccess ? result : uint32_t(code);
}

uint32_t QNUserAPI::GetDeviceAddress(const DriverPortKey& key)
{
    uint32_t address = kNoAddress;
    keyCall(kGetDeviceAddress, key, &address);
    return address;
}
