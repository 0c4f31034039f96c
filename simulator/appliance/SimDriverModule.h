#pragma once

#include "SimPortHook.h"
#include "SimServer.h"

#include <QString>

// Ties the appliances to the simulated driver: a granted connect attaches the interface there
// (appliance address and the port's location), a release detaches it, so the connecting
// machine sees a driver connection record as it would with the real driver. A connect is
// refused when the driver cannot be reached, as no device would appear on the machine.
class SimDriverModule : public SimModule, public SimPortHook
{
public:
    explicit SimDriverModule(QString socketPath);

    QString name() const override { return QStringLiteral("driver"); }
    bool start(SimServer& server, QString* error) override;
    void stop() override;

    bool attachPort(SimAppliance& appliance, const SimUsbPort& port, uint32_t node) override;
    void detachPort(SimAppliance& appliance, const SimUsbPort& port, uint32_t node) override;

    const QString& socketPath() const { return m_socketPath; }

private:
    QString m_socketPath;
    SimServer* m_server = nullptr;
};
