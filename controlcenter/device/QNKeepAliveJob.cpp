/*
 * Keeps a duplicate-free list of port names, compared case-sensitively.
 */
#include "QNKeepAliveJob.h"

QString QNKeepAliveJob::searchPort(const QString& name) const
{
    for (const QString& port : devPorts)
        if (port == name)
            return port;
    return {};
}

void QNKeepAliveJob::addDevicePort(const QString& name)
{
    if (!devPorts.contains(name))
        devPorts.append(name);
}

void QNKeepAliveJob::removeDevicePort(const QString& name)
{
    // Removing one match is enough, since addDevicePort() stores no duplicates.
    devPorts.removeOne(name);
}
