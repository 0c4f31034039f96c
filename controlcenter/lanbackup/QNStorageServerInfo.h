#pragma once

#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>

class QNNASInfo;
class QNVolumeInfo;
class ServerObject;

// One appliance of the storage model, identified by its MAC address. Address, MAC and host name
// are taken from the appliance's answer on every refresh pass.
class QNStorageServerInfo
{
public:
    QNStorageServerInfo() = default;

    void setServerInformation(const ServerObject& server);
    uint32_t serverIpAddress() const { return _serverIpAddress; }
    // "%d.%d.%d.%d", most significant octet first.
    QString serverIpAddressString() const;
    const std::array<uint8_t, 6>& serverEthAddress() const { return _serverEthAddress; }
    QString serverHostName() const { return _serverHostName; }

    const QList<std::shared_ptr<QNNASInfo>>& nasList() const { return _nasList; }
    void addNas(const std::shared_ptr<QNNASInfo>& nas) { _nasList.append(nas); }
    void clearNasList() { _nasList.clear(); }
    // Shares over every disk, disks in order and shares in order.
    int numberOfVolumes() const;
    // Nothing when out of range.
    std::shared_ptr<QNVolumeInfo> volumeAtIndex(int index) const;

    void setReloading(bool reloading) { _reloading = reloading; }
    bool isReloading() const { return _reloading; }

private:
    QList<std::shared_ptr<QNNASInfo>> _nasList;
    uint32_t _serverIpAddress = 0;
    std::array<uint8_t, 6> _serverEthAddress{};
    QString _serverHostName;
    bool _reloading = false;
};
