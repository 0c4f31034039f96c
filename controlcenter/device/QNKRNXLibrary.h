#pragma once

#include "ZTLLibrary.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class NetInterfaceProvider;
class QNUsbPortInfo;

// The device-server facade: the one object through which the control center reaches the
// appliances' device-sharing service. It holds the management-protocol client, sends discovery
// to every active interface and the user's extra addresses, and runs the USB-port commands.
// It has no thread; each command blocks its caller until the client's listener ends the
// exchange, which serialises the traffic.
class QNKRNXLibrary
{
public:
    // Discovery interfaces come from provider (not owned; the system's when null).
    explicit QNKRNXLibrary(const ZTLConfig& config = {}, const NetInterfaceProvider* provider = nullptr);
    ~QNKRNXLibrary();
    QNKRNXLibrary(const QNKRNXLibrary&) = delete;
    QNKRNXLibrary& operator=(const QNKRNXLibrary&) = delete;

    // Creates the client. False when it could not be made (no socket): every operation that
    // needs it then answers false, 0 or nothing.
    bool socketOpen();

    // Kept, never called.
    void setDelegate(QObject* delegate) { _delegate = delegate; }
    QObject* delegate() const { return _delegate; }
    void setSearchRuleCookie(uint16_t cookie);
    // The object that receives the client's discovery replies (on its listener thread).
    void _setDelegateOfZTLLibrary(IZtlDelegate* delegate);
    // The client, shared: it outlives the facade while a holder keeps it.
    std::shared_ptr<ZTLLibrary> _ztlLibrary() const { return m_ztlLib; }

    // The user's extra discovery addresses, dotted-decimal texts.
    void setBroadcastList(const QStringList& list);
    QStringList broadcastList() const;
    bool addBroadcastList(const QString& address);
    // True when at least one equal entry was removed.
    bool removeFromBroadcastList(const QString& address);
    uint32_t getError() const { return errorStatus; }

    // Fills buffer with the broadcast addresses (host order, 0 for none) of the active
    // interfaces by index; *count: the capacity on entry, the number stored on return.
    int _getBroadcastAddresses(uint32_t* buffer, int* count) const;
    // One discovery pass without waiting: at most 10 interfaces, then the user's list. False
    // when no interface was active or the last interface send failed (the list is then unused).
    bool findDeviceServers();
    // One discovery request to address (host order); with wait, true when it answered in time.
    bool findDeviceServer(uint32_t address, bool wait);

    // EXEC SCANNER CONNECT / DISCONNECT of the port's name; true when the appliance said "OK".
    bool connectUsbPort(uint32_t address, const uint8_t* hardwareAddress, const QNUsbPortInfo& portInfo,
                        uint8_t option);
    bool disconnectUsbPort(uint32_t address, const uint8_t* hardwareAddress, const QNUsbPortInfo& portInfo,
                           uint8_t option);
    // The appliance's USB device list (10 attempts). *data is set to a malloc'd buffer the caller
    // frees, or nullptr; *dataLen to its length.
    bool getUsbDeviceList(uint32_t address, uint8_t** data, int* dataLen);
    // The host-order address of the machine that holds the port (0: free); nothing when the
    // query failed or the reply is too short to tell, so a silent appliance never looks free.
    std::optional<uint32_t> getDeviceStatus(uint32_t address, const QNUsbPortInfo& portInfo);

    // Test seam: replaces the client's discovery send (address in network order).
    using DiscoverySender = std::function<bool(uint32_t networkOrderAddress, bool wait)>;
    void setDiscoverySender(DiscoverySender sender) { m_discoverySender = std::move(sender); }

    static constexpr int kMaxBroadcastAddresses = 10;

private:
    bool sendDiscovery(uint32_t networkOrderAddress, bool wait);

    ZTLConfig m_config;
    const NetInterfaceProvider* m_provider;
    QObject* _delegate = nullptr;
    std::shared_ptr<ZTLLibrary> m_ztlLib;
    mutable std::mutex m_listLock; // the refresh thread and the main thread both set the list
    QStringList m_broadcastList;
    uint32_t errorStatus = 0;
    DiscoverySender m_discoverySender;
};
