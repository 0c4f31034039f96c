#pragma once

#include "QNUsbPortInfo.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

class ServerObject;

// A byte that threads read and change without a lock (a device's connect status and option
// bits), copied and compared by value like the plain field it stands for.
class AtomicByte
{
public:
    AtomicByte(uint8_t value = 0) : m_value(value) {}
    AtomicByte(const AtomicByte& other) : m_value(other.load()) {}
    AtomicByte& operator=(const AtomicByte& other)
    {
        m_value.store(other.load());
        return *this;
    }
    bool operator==(const AtomicByte& other) const { return load() == other.load(); }
    uint8_t load() const { return m_value.load(); }
    void store(uint8_t value) { m_value.store(value); }
    void setBits(uint8_t bits) { m_value.fetch_or(bits); }
    void clearBits(uint8_t bits) { m_value.fetch_and(static_cast<uint8_t>(~bits)); }

private:
    std::atomic<uint8_t> m_value;
};

// One shared USB device: its interfaces as the appliance lists them, the appliance that shares
// it, its state in the devices list and the user's settings for it. Saved as one element of the
// device-list file (description / initWithDictionary).
class DeviceObject
{
public:
    // _connectStatus
    static constexpr uint8_t kStatusUnknown = 0;
    static constexpr uint8_t kStatusFree = 1;
    static constexpr uint8_t kStatusConnectedHere = 2;
    static constexpr uint8_t kStatusConnectedElsewhere = 3;
    static constexpr uint8_t kStatusMissing = 4;

    // _optionStatus bits
    static constexpr uint8_t kOptionNotSeen = 0x01;
    static constexpr uint8_t kOptionLostWhileHeld = 0x02;
    static constexpr uint8_t kOptionAutoConnectPending = 0x04;
    static constexpr uint8_t kOptionConnectedByPrintWatcher = 0x08;

    // _type; types 0 and 1 are printers.
    static constexpr int kTypeMultifunction = 0;
    static constexpr int kTypePrinter = 1;
    static constexpr int kTypeImaging = 2;
    static constexpr int kTypeStorage = 3;
    static constexpr int kTypeAudio = 5;
    static constexpr int kTypeHID = 6;
    static constexpr int kTypeIsochronous = 7;
    static constexpr int kTypeOther = 8;

    // _setProperty bits, one per user property.
    static constexpr uint16_t kPropDisplayName = 0x01;
    static constexpr uint16_t kPropConnectAction = 0x02;
    static constexpr uint16_t kPropIllegalDisconnectAction = 0x04;
    static constexpr uint16_t kPropAutoConnectPrinterName = 0x08;
    static constexpr uint16_t kPropAutoApplicationLaunch = 0x10;
    static constexpr uint16_t kPropAutoApplicationLaunchPath = 0x20;
    static constexpr uint16_t kPropAutoDisconnectWhenAppTerminate = 0x40;
    static constexpr uint16_t kPropAll = 0x7F;

    // _connectAction
    static constexpr int kConnectAutomatically = 0;
    static constexpr int kConnectOnRequest = 1;
    static constexpr int kConnectOnPrintJob = 2;

    DeviceObject() = default;

    // Resets the device to a new one without ports that is shared by server.
    void initWithServerObject(const ServerObject& server);
    // Resets the device and loads it from a saved dictionary. Missing, short or mistyped values
    // leave their field as a new device has it; a missing property leaves its set-mask bit clear.
    void initWithDictionary(const QVariantMap& dictionary);
    // The saved dictionary.
    QVariantMap description() const;

    // Port 0 is the primary interface; the others follow in the order they were added.
    const QList<QNUsbPortInfo>& usbPorts() const { return _usbPorts; }
    QList<QNUsbPortInfo>& usbPorts() { return _usbPorts; }
    void addUsbPort(QNUsbPortInfo port) { _usbPorts.append(std::move(port)); }

    // Port 0's values (empty or 0 for a device without ports).
    QString portName() const;
    QString deviceName() const;
    uint16_t statusBit() const;
    uint16_t vid() const;
    uint16_t pid() const;
    QString locationString() const;
    uint16_t usbClass() const;
    // The last port's holder: a secondary interface may be held while port 0 is free.
    uint32_t connectedIp() const;

    bool isSelected() const { return _selected; }
    void setSelected(bool selected) { _selected = selected; }
    // Status and option bits are read by other threads while a refresh changes them.
    uint8_t connectStatus() const { return _connectStatus.load(); }
    void setConnectStatus(uint8_t status) { _connectStatus.store(status); }

    uint8_t optionStatus() const { return _optionStatus.load(); }
    // ORs bits in; never clears.
    void setOptionStatus(uint8_t bits) { _optionStatus.setBits(bits); }
    void removeOptionStatus(uint8_t bits) { _optionStatus.clearBits(bits); }
    void clearOptionStatus() { _optionStatus.store(0); }

    int deviceType() const { return _type; }
    void setDeviceType(int type) { _type = type; }
    // Derives the type from the ports' classes, names and status bits.
    void fixDeviceType();
    bool isIsochDevice() const;
    bool isPrinter() const { return _type == kTypeMultifunction || _type == kTypePrinter; }

    QString serverMachineType() const { return _serverMachineType; }
    void setServerMachineType(const QString& type) { _serverMachineType = type; }
    uint32_t serverIpAddress() const { return _serverIpAddress; }
    void setServerIpAddress(uint32_t address) { _serverIpAddress = address; }
    QString serverHostName() const { return _serverHostName; }
    void setServerHostName(const QString& name) { _serverHostName = name; }
    void getServerHardwareAddress(uint8_t* address) const;
    void setServerHardwareAddress(const uint8_t* address);
    const std::array<uint8_t, 6>& serverHardwareAddress() const { return _serverHardwareAddress; }
    QString serverHardwareAddressString() const;

    // Its appliance answered discovery but not its last device-list request (not saved).
    bool applianceSilent() const { return _applianceSilent; }
    void setApplianceSilent(bool silent) { _applianceSilent = silent; }

    bool needKeepAliveProcess() const { return _keepAliveOn; }
    void setNeedKeepAliveProcess(bool on) { _keepAliveOn = on; }

    // User properties. Each setter also sets its bit of the set-mask, value changed or not.
    QString displayName() const { return _displayName; }
    void setDisplayName(const QString& name);
    int connectAction() const { return _connectAction; }
    void setConnectAction(int action);
    int illegalDisconnectAction() const { return _illegalDisconnectAction; }
    void setIllegalDisconnectAction(int action);
    QString autoConnectPrinterName() const { return _autoConnectPrinterName; }
    void setAutoConnectPrinterName(const QString& name);
    bool autoApplicationLaunch() const { return _autoApplicationLaunch; }
    void setAutoApplicationLaunch(bool launch);
    QString autoApplicationLaunchPath() const { return _autoApplicationLaunchPath; }
    void setAutoApplicationLaunchPath(const QString& path);
    bool autoDisconnectWhenAppTerminate() const { return _autoDisconnectWhenAppTerminate; }
    void setAutoDisconnectWhenAppTerminate(bool disconnect);
    uint16_t setPropertyMask() const { return _setProperty; }
    // All seven properties have been set.
    bool isPropertiesInitiated() const { return (_setProperty & kPropAll) == kPropAll; }

    QString printerURI() const { return _printerURI; }
    void setPrinterURI(const QString& uri) { _printerURI = uri; }

    // "YYYY-MM-DD HH:MM:SS +HHMM" in local time, or empty when no reminder is set.
    QString autoConfigReminder() const { return _autoConfigReminder; }
    void autoConfigReminderAddTimeIntervalNow(double seconds);
    // Adds to the stored time; with no (or an unreadable) stored time, counts from now.
    void autoConfigReminderAddTimeInterval(double seconds);
    void clearAutoConfigReminder() { _autoConfigReminder.clear(); }
    // The reminder as seconds since the epoch; nothing when empty or unreadable.
    std::optional<qint64> autoConfigReminderTime() const;

    // The virtual-drive control dictionary, or nothing.
    const std::optional<QVariantMap>& vdControlDictionary() const { return _vdControlDictionary; }
    void setVDControlDictionary(std::optional<QVariantMap> dictionary) { _vdControlDictionary = std::move(dictionary); }

    bool operator==(const DeviceObject&) const = default;

    // Date text of the reminder for a moment, in the local time zone, and back.
    static QString reminderText(qint64 secondsSinceEpoch);
    static std::optional<qint64> parseReminderText(const QString& text);

private:
    QVariantMap portDescription(const QNUsbPortInfo& port) const;
    static QNUsbPortInfo portFromDictionary(const QVariantMap& dictionary);

    QList<QNUsbPortInfo> _usbPorts;
    bool _selected = false;
    AtomicByte _connectStatus;
    AtomicByte _optionStatus;
    int _type = 0;
    QString _serverMachineType;
    uint32_t _serverIpAddress = 0;
    std::array<uint8_t, 6> _serverHardwareAddress{};
    QString _serverHostName;
    bool _applianceSilent = false;
    QString _displayName;
    int _connectAction = 0;
    int _illegalDisconnectAction = 0;
    QString _autoConnectPrinterName;
    bool _autoApplicationLaunch = false;
    QString _autoApplicationLaunchPath;
    bool _autoDisconnectWhenAppTerminate = false;
    uint16_t _setProperty = 0;
    QString _printerURI;
    QString _autoConfigReminder;
    std::optional<QVariantMap> _vdControlDictionary;
    bool _keepAliveOn = false;
};
