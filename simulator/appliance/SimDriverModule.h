#pragma once

#include "SimPortHook.h"
#include "SimServer.h"

#include <QMap>
#include <QString>

// Ties the appliances to the simulated driver: a granted connect attaches the interface there
// (appliance address and the port's location), a release detaches it, so the connecting
// machine sees a driver connection record as it would with the real driver. A connect is
// refused when the driver cannot be reached, as no device would appear on the machine.
// Several computers on one machine each have a driver: the connecting node picks its socket.
class SimDriverModule : public SimModule, public SimPortHook
{
public:
    // socketPath serves every node without a socket of its own in nodeSockets.
    explicit SimDriverModule(QString socketPath, QMap<uint32_t, QString> nodeSockets = {});

    QString name() const override { return QStringLiteral("driver"); }
    bool start(SimServer& server, QString* error) override;
    void stop() override;

    bool attachPort(SimAppliance& appliance, const SimUsbPort& port, uint32_t node) override;
    void detachPort(SimAppliance& appliance, const SimUsbPort& port, uint32_t node) override;

    const QString& socketPath() const { return m_socketPath; }
    // The driver socket of the computer at node.
    QString socketFor(uint32_t node) const { return m_nodeSockets.value(node, m_socketPath); }

private:
    QString m_socketPath;
    QMap<uint32_t, QString> m_nodeSockets;
    SimServer* m_server = nullptr;
};
