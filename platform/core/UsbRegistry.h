#pragma once

#include <QList>
#include <QString>
#include <cstdint>
#include <memory>
#include <mutex>

struct UsbInterfaceInfo {
    uint8_t number = 0;
    uint8_t interfaceClass = 0;
    uint8_t alternateSetting = 0;
    uint8_t endpointCount = 0;
};

struct UsbDeviceInfo {
    // Registry path of the device; the media of its disks lie below it.
    QString path;
    uint32_t busNumber = 0;
    uint16_t address = 0;
    // On the driver's virtual bus (the host controller of the USB-over-IP driver).
    bool onVirtualBus = false;
    // String descriptor indices (0: none).
    uint8_t manufacturerIndex = 0;
    uint8_t productIndex = 0;
    uint8_t serialIndex = 0;
    QList<UsbInterfaceInfo> interfaces;
};

// The USB device registry: devices with their addresses and interfaces, control requests,
// interface use, and the media of mounted volumes. Backends: the sysfs tree, and a JSON
// description (the simulated driver's devices, and test fixtures).
class UsbRegistry
{
public:
    static constexpr int32_t kSuccess = 0;
    static constexpr int32_t kError = int32_t(0xE00002BC);
    static constexpr int32_t kExclusive = int32_t(0xE00002C5);
    static constexpr int32_t kNotFound = int32_t(0xE00002F0);

    virtual ~UsbRegistry() = default;

    // Every USB device; false when the registry cannot be read.
    virtual bool devices(QList<UsbDeviceInfo>* out) = 0;
    // One control request on the device; the bytes transferred into buffer, or -1.
    virtual int controlRequest(const UsbDeviceInfo& device, uint8_t requestType, uint8_t request,
                               uint16_t value, uint16_t index, unsigned char* buffer,
                               int length) = 0;
    // Opens the interface as a client would: kSuccess, kExclusive when another client holds it,
    // or another error code.
    virtual int32_t openInterface(const UsbDeviceInfo& device, uint8_t number) = 0;
    virtual void closeInterface(const UsbDeviceInfo& device, uint8_t number) = 0;
    // Status of pipe 1..n of an opened interface (0: idle); false when it cannot be read.
    virtual bool pipeStatus(const UsbDeviceInfo& device, uint8_t number, int pipe,
                            uint16_t* status) = 0;
    // The registry path of the medium holding the volume mounted at volumePath, and the
    // volume's device number; false when unknown.
    virtual bool volumeMedia(const QString& volumePath, QString* mediaPath, uint64_t* device) = 0;

    // True when mediaPath lies below the device path.
    static bool isBelow(const QString& mediaPath, const QString& devicePath);

    // The registry of the process: the JSON file named by OMBREL_USB_REGISTRY, else sysfs
    // (with the virtual bus from OMBREL_USB_VIRTUAL_BUS).
    static UsbRegistry& shared();
    // Replaces the shared registry (tests); none restores the default. Not thread-safe: call
    // it before the registry is used.
    static void setShared(UsbRegistry* registry);
};

// The Linux USB tree in sysfs.
class SysfsUsbRegistry : public UsbRegistry
{
public:
    // sysRoot: the sysfs mount ("/sys"); virtualBus: the driver's bus number, 0 for none.
    explicit SysfsUsbRegistry(QString sysRoot = QStringLiteral("/sys"), uint32_t virtualBus = 0);

    bool devices(QList<UsbDeviceInfo>* out) override;
    int controlRequest(const UsbDeviceInfo& device, uint8_t requestType, uint8_t request,
                       uint16_t value, uint16_t index, unsigned char* buffer, int length) override;
    int32_t openInterface(const UsbDeviceInfo& device, uint8_t number) override;
    void closeInterface(const UsbDeviceInfo& device, uint8_t number) override;
    bool pipeStatus(const UsbDeviceInfo& device, uint8_t number, int pipe,
                    uint16_t* status) override;
    bool volumeMedia(const QString& volumePath, QString* mediaPath, uint64_t* device) override;

private:
    QString interfacePath(const UsbDeviceInfo& device, uint8_t number) const;
    QString m_sysRoot;
    uint32_t m_virtualBus;
};

// Devices described by a JSON document:
// { "devices": [ { "path", "bus", "address", "virtual", "manufacturer", "product", "serial",
//                  "interfaces": [ { "number", "class", "alternate", "endpoints",
//                                    "open": "ok" | "exclusive" | "error", "pipeStatus": [..],
//                                    "deviceId": "MFG:..;" } ] } ],
//   "volumes": { "<mount point>": { "media": "<path>", "device": n } },
//   "unreadable": false }
// String descriptor indices are 1, 2 and 3 for the strings that are present.
// Safe to use from several threads.
class JsonUsbRegistry : public UsbRegistry
{
public:
    JsonUsbRegistry();
    ~JsonUsbRegistry() override;
    // Reads the document; false (with a reason) when it is not one.
    bool load(const QByteArray& json, QString* error = nullptr);
    // Reads the file, and reads it again whenever it has changed (the simulated driver rewrites
    // it as devices come and go). A file that cannot be read leaves the last good description.
    bool loadFile(const QString& path, QString* error = nullptr);

    bool devices(QList<UsbDeviceInfo>* out) override;
    int controlRequest(const UsbDeviceInfo& device, uint8_t requestType, uint8_t request,
                       uint16_t value, uint16_t index, unsigned char* buffer, int length) override;
    int32_t openInterface(const UsbDeviceInfo& device, uint8_t number) override;
    void closeInterface(const UsbDeviceInfo& device, uint8_t number) override;
    bool pipeStatus(const UsbDeviceInfo& device, uint8_t number, int pipe,
                    uint16_t* status) override;
    bool volumeMedia(const QString& volumePath, QString* mediaPath, uint64_t* device) override;

    // Pipes whose status was asked for, as "address:interface:pipe".
    QStringList pipesRead() const;

private:
    struct Data;
    static std::shared_ptr<const Data> parse(const QByteArray& json, QString* error);
    std::shared_ptr<const Data> snapshot();

    mutable std::mutex m_mutex;
    std::shared_ptr<const Data> m_data;
    QString m_path;
    QByteArray m_stamp;
    QStringList m_pipesRead;
};
