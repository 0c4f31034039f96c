#pragma once

#include "DriverChannel.h"
#include "DriverPortKey.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>

// Client of the USB-over-IP driver's user client: finds the driver's service, opens a
// connection to it and offers its seven calls. Each call is one synchronous request; the
// channel serialises calls made from several threads.
class QNUserAPI
{
public:
    // Call numbers of the driver's user client.
    enum Selector : uint32_t {
        kUserClientOpen = 0,
        kUserClientClose = 1,
        kGetDriverVersion = 2,
        kSetIPAddress = 3,
        kGetDeviceConnectInfo = 4,
        kCloseDeviceConnectInfo = 5,
        kGetDeviceAddress = 6,
    };
    // Connection states of call 4 as the callers read them; any other value is a stale record.
    static constexpr uint32_t kConnectNone = 0;
    static constexpr uint32_t kConnectConnected = 2;
    // Call 6: no address.
    static constexpr uint32_t kNoAddress = 0xFFFF;
    static constexpr size_t kVersionSize = 16;

    // The driver's service class; named in logs.
    static constexpr const char* kServiceClass = "com_varlo_driver_qnkrnx";

    // channel: the connection to use; none takes the driver socket of DriverChannel.
    explicit QNUserAPI(std::unique_ptr<DriverChannel> channel = nullptr);
    ~QNUserAPI();
    QNUserAPI(const QNUserAPI&) = delete;
    QNUserAPI& operator=(const QNUserAPI&) = delete;

    // Configures the connection and sends call 0. YES when both succeed.
    bool StartUserClient();
    // Sends call 1. YES on success.
    bool StopUserClient();
    // Finds the driver's service and opens the connection (type 0).
    bool ConfigureUserClientInterface();

    // Calls 0 and 1 on the given connection; the driver's result code. Flush stdout on success.
    static int32_t UserClientOpen(DriverChannel* dataPort);
    static int32_t UserClientClose(DriverChannel* dataPort);

    // Call 2: the driver's version text, at most 16 characters; empty when the call fails.
    QString GetDriverVersion();
    // Call 3; the result is not looked at.
    void SetIPAddress(uint32_t address);
    // Call 4: the connection state of the interface; kConnectNone when the call fails.
    uint32_t GetDeviceConnectInfo(const DriverPortKey& key);
    // Call 5: closes the driver's record of the interface; the driver's result, or the failed
    // call's result code.
    uint32_t CloseDeviceConnectInfo(const DriverPortKey& key);
    // Call 6: the device's USB address on the virtual bus; kNoAddress when the call fails.
    uint32_t GetDeviceAddress(const DriverPortKey& key);

    DriverChannel* dataPort() const { return m_dataPort.get(); }

private:
    int32_t keyCall(uint32_t selector, const DriverPortKey& key, uint32_t* out);
    // One call; when the connection was lost while the client is started (the driver was
    // restarted), it is opened again once and the call repeated.
    int32_t call(uint32_t selector, uint32_t scalar, const void* input, size_t inputSize,
                 void* output, size_t outputSize);

    bool m_serviceObject = false;
    std::atomic<bool> m_started { false };
    std::unique_ptr<DriverChannel> m_dataPort;
};
