#pragma once

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>

// One appliance as its discovery reply describes it. Its MAC address is its identity.
class QNServerInfo
{
public:
    // Status bit: devices shared through this appliance need keep-alive datagrams.
    static constexpr uint16_t kStatusNeedKeepAlive = 0x0002;

    QNServerInfo() = default;
    virtual ~QNServerInfo() = default;
    QNServerInfo(const QNServerInfo&) = default;
    QNServerInfo& operator=(const QNServerInfo&) = default;

    // IPv4 address in host order.
    uint32_t ipAddress() const { return _ipAddress; }
    void setIPAddress(uint32_t address) { _ipAddress = address; }

    void getHardwareAddress(uint8_t* address) const;
    void setHardwareAddress(const uint8_t* address);
    const std::array<uint8_t, 6>& hardwareAddress() const { return _hardwareAddress; }
    // Six lower-case two-digit hexadecimal numbers joined by colons.
    QString hardwareAddressString() const;

    QString machineType() const { return _machineType; }
    void setMachineType(const QString& machineType) { _machineType = machineType; }
    // From NUL-terminated bytes (read at most maxLength of them): ASCII, else UTF-8.
    void setMachineTypeWithCString(const char* bytes, size_t maxLength = SIZE_MAX);

    QString hostName() const { return _hostName; }
    void setHostName(const QString& hostName) { _hostName = hostName; }
    void setHostNameWithCString(const char* bytes, size_t maxLength = SIZE_MAX);

    QString versionString() const { return _versionString; }
    void setVersionString(const QString& versionString) { _versionString = versionString; }
    void setVersionStringWithCString(const char* bytes, size_t maxLength = SIZE_MAX);

    uint16_t status() const { return _status; }
    void setStatus(uint16_t status) { _status = status; }

    bool operator==(const QNServerInfo&) const = default;

protected:
    std::array<uint8_t, 6> _hardwareAddress{};
    uint32_t _ipAddress = 0;
    QString _machineType;
    QString _hostName;
    QString _versionString;
    uint16_t _status = 0;
};
