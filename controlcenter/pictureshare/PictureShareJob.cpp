/*
 * Copies an appliance's identity into a job and matches jobs by name and MAC.
 */
#include "PictureShareJob.h"

#include "ServerObject.h"

#include <cstring>

void PictureShareJob::setServerInformation(const ServerObject& server)
{
    _serverIpAddress = server.ipAddress();
    _serverEthAddress = server.hardwareAddress();
    _serverHostName = server.hostName();
}

bool PictureShareJob::isJob(const QString& name, const uint8_t* ethAddr) const
{
    // The null test must come first: memcmp reads six bytes.
    return ethAddr && _jobName == name && std::memcmp(_serverEthAddress.data(), ethAddr, 6) == 0;
}
