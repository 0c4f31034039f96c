#pragma once

// Restarting the computer. The real one asks logind for an orderly, interactive reboot, so that
// inhibitors and polkit apply and other programs may save or object. Tests install a fake.
class Restarter
{
public:
    virtual ~Restarter() = default;
    // Asks for the restart; false when the request could not be sent.
    virtual bool restart() = 0;

    // The process-wide restarter: logind unless a test has installed another.
    static Restarter& current();
    // Installs r (not owned); nullptr restores logind.
    static void setCurrent(Restarter* r);
};
