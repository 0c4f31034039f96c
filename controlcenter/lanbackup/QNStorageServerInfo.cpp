/*
 * Keeps one appliance's address data and presents the shares of its disks as a single list,
 * counted and indexed disk by disk.
 */
#include "QNStorageServerInfo.h"

#include "QNCommon.h"
#include "QNNASInfo.h"
#include "QNVolumeInfo.h"
#include "ServerObject.h"

void QNStorageServerInfo::setServerInformation(const ServerObject& server)
{
    _serverIpAddress = server.ipAddress();
    _serverEthAddress = server.hardwareAddress();
    _serverHostName = server.hostName();
}

QString QNStorageServerInfo::serverIpAddressString() const
{
    return QNCommon::stringWithIpAddress(_serverIpAddress);
}

int QNStorageServerInfo::numberOfVolumes() const
{
    int count = 0;
    for (const auto& nas : _nasList)
        count += int(nas->volumes().size());
    return count;
}

std::shared_ptr<QNVolumeInfo> QNStorageServerInfo::volumeAtIndex(int index) const
{
    if (index < 0)
        return nullptr;
    for (const auto& nas : _nasList) {
        const int n = int(nas->volumes().size());
        if (index < n)
            return nas->volumes().at(index);
        // With disks of 2 and 3 shares, index 3 becomes 1 here and picks the second disk's second
        // share.
        index -= n;
    }
    return nullptr;
}
