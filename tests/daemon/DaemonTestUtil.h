#pragma once

// Helpers of the daemon's tests: a catalogue in the test's temporary root, and a backupd child
// process on a port and semaphore of its own.

#include "BkupMsgClient.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <QString>

#include <ctime>
#include <string>

// Points the storage layer at the temporary root's catalogue and writes the default files, with
// backup on or off and the given last merge time.
bool prepareCatalogue(bool enabled, time_t lastMerge);
// The catalogue folder of the current OMBREL_ROOT, with a trailing "/".
std::string catalogueFolder();

class DaemonProcess
{
public:
    // Starts backupd on a free port with its own semaphore name; waits until it accepts.
    bool start(const TempRoot& root, double timeScale = 0.01);
    void setEnv(const QString& name, const QString& value) { m_process.setEnv(name, value); }
    int port() const { return m_port; }
    TestProcess& process() { return m_process; }
    // Number of descriptors the daemon has open; -1 when unknown.
    int openDescriptors();

private:
    TestProcess m_process;
    int m_port = -1;
};
