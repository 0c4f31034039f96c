#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

// One USB interface as an appliance lists it.
class QNUsbPortInfo
{
public:
    // Status bit of an isochronous interface.
    static constexpr uint16_t kStatusIsochronous = 0x0400;
    // The location fits the 16-byte location of the driver's port key.
    static constexpr int kLocationLength = 16;

    // USB interface classes the model tells apart.
    static constexpr uint16_t kClassAudio = 1;
    static constexpr uint16_t kClassHID = 3;
    static constexpr uint16_t kClassImage = 6;
    static constexpr uint16_t kClassPrinter = 7;
    static constexpr uint16_t kClassMassStorage = 8;
    static constexpr uint16_t kClassVendorSpecific = 255;

    QString portName() const { return _portName; }
    void setPortName(const QString& portName) { _portName = portName; }
    // From NUL-terminated bytes (read at most maxLength of them): ASCII, else UTF-8.
    void setPortNameWithCString(const char* bytes, size_t maxLength = SIZE_MAX);

    QString deviceName() const { return _deviceName; }
    void setDeviceName(const QString& deviceName) { _deviceName = deviceName; }
    void setDeviceNameWithCString(const char* bytes, size_t maxLength = SIZE_MAX);

    // IPv4 (host order) of the machine that holds the port; 0 when free.
    uint32_t connectedIp() const { return _connectedIp; }
    void setConnectedIp(uint32_t address) { _connectedIp = address; }

    uint16_t statusBit() const { return _statusBit; }
    void setStatusBit(uint16_t bits) { _statusBit = bits; }

    uint16_t vid() const { return _vid; }
    void setVid(uint16_t vid) { _vid = vid; }
    uint16_t pid() const { return _pid; }
    void setPid(uint16_t pid) { _pid = pid; }

    // At most kLocationLength characters; longer texts are cut.
    QString locationString() const { return _location; }
    void setLocationString(const QString& location);
    void setLocationStringWithCString(const char* bytes, size_t maxLength = SIZE_MAX);

    uint16_t usbClass() const { return _class; }
    void setUsbClass(uint16_t usbClass) { _class = usbClass; }

    bool operator==(const QNUsbPortInfo&) const = default;

private:
    QString _portName;
    QString _deviceName;
    uint32_t _connectedIp = 0;
    uint16_t _statusBit = 0;
    uint16_t _vid = 0;
    uint16_t _pid = 0;
    QString _location;
    uint16_t _class = 0;
};
