#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

// The keep-alive state of one appliance: the names of the ports this machine holds there and the
// ticks left until the next datagram.
class QNKeepAliveJob
{
public:
    // Ticks between two datagrams of one job.
    static constexpr int kResetCount = 8;

    // Address host order; the count starts at 1 so that the first datagram goes out at the next tick.
    explicit QNKeepAliveJob(uint32_t ipAddress) : serverIp(ipAddress) {}

    uint32_t ipAddress() const { return serverIp; }

    // The stored name equal to name, or a null text.
    QString searchPort(const QString& name) const;
    // Appends name unless an equal one is stored.
    void addDevicePort(const QString& name);
    // Removes the stored equal name, if any.
    void removeDevicePort(const QString& name);
    int numberOfDevicePort() const { return static_cast<int>(devPorts.size()); }
    const QStringList& devicePorts() const { return devPorts; }

    // Takes one from the count; true when it was 1 (the datagram is due).
    bool processCount() { return count-- == 1; }
    void resetCount() { count = kResetCount; }

private:
    uint32_t serverIp;
    int count = 1;
    QStringList devPorts;
};
