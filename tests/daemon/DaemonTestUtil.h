#pragma once

// Helpers of the daemon's tests: a catalogue in the test's temporary root, and a backupd child
// process on a port and semaphore of its own.

#include "BkupMsgClient.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <QString>
#include <QStringList>

#include <ctime>
#include <map>
#include <string>
#include <vector>

// Points the storage layer at the temporary root's catalogue and writes the default files, with
// backup on or off and the given last merge time.
bool prepareCatalogue(bool enabled, time_t lastMerge);
// The catalogue folder of the current OMBREL_ROOT, with a trailing "/".
std::string catalogueFolder();

// The catalogue's last-backup status code; -100 when it cannot be read.
int lastBackupStatus();

// Names of the version list's records, oldest first.
std::vector<std::string> versionNames();

// What a restore of a version gives: every file its transaction file lists (path below the
// volumes folder), read from the version that stores the copy (itself, or the newest older
// version of the same Mac folder that stores one); "" when that copy is missing.
using RestoreView = std::map<std::string, std::string>;
RestoreView restoreVersion(const std::string& macFolder, const std::string& name);

class DaemonProcess
{
public:
    // Starts backupd on a free port with its own semaphore name; waits until it accepts.
    bool start(const TempRoot& root, double timeScale = 0.01);
    void setEnv(const QString& name, const QString& value) { m_process.setEnv(name, value); }
    // Starts backupd through program, given args and then the daemon's path (namespaces of its
    // own, say); program must end by executing the daemon in its own process.
    void setLauncher(const QString& program, const QStringList& args)
    {
        m_launcher = program;
        m_launcherArgs = args;
    }
    int port() const { return m_port; }
    TestProcess& process() { return m_process; }
    // Stops the daemon and returns any sanitizer report it wrote ("" when none).
    std::string stopAndReport();
    // Number of descriptors the daemon has open; -1 when unknown.
    int openDescriptors();

private:
    TestProcess m_process;
    int m_port = -1;
    QString m_launcher;
    QStringList m_launcherArgs;
};
