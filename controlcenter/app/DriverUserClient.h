#pragma once

#include <QByteArray>

// The kernel-driver user client as the application delegate drives it at start and quit.
class DriverUserClient
{
public:
    virtual ~DriverUserClient() = default;
    virtual bool StartUserClient() = 0;
    virtual bool StopUserClient() = 0;
    // The driver's version text, NUL-padded to 16 bytes.
    virtual QByteArray GetDriverVersion() = 0;
};
