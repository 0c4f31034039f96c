#pragma once

#include <QString>

// Restarting the computer. The real one asks logind for an orderly, interactive reboot, so that
// inhibitors and polkit apply and other programs may save or object. A program working in a
// private root never restarts the machine: its stand-in only records the request. Tests may
// install a fake.
class Restarter
{
public:
    virtual ~Restarter() = default;
    // Asks for the restart; false when the request could not be sent.
    virtual bool restart() = 0;

    // The process-wide restarter: the one a test installed; else, while OMBREL_ROOT names a
    // folder other than "/", the stand-in of that root; else logind.
    static Restarter& current();
    // Installs r (not owned); nullptr restores the choice above.
    static void setCurrent(Restarter* r);
    // The file where the stand-in of a private root appends one line per request.
    static QString standInRecord(const QString& root);
};
