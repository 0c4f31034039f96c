#pragma once

#include "Loopback.h"
#include "ServerObject.h"

#include <QString>

#include <cstdint>

// The simulated appliance on 127.0.0.n, as discovery would list it.
inline ServerObject server(int n, const uint8_t* mac)
{
    ServerObject s;
    s.setIPAddress(loopbackAddress(n));
    s.setHardwareAddress(mac);
    s.setHostName(QStringLiteral("OMBREL-%1").arg(n));
    s.setDeviceSearchEnable(true);
    s.setImplementedCommand(0x07);
    return s;
}
