#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>

class CommandRegistry;
struct SimConfig;

// One online backup job as the appliance keeps it.
struct SimWanJob {
    QByteArray name;
    QByteArray path;
    QByteArray jobID;
    QByteArray bucket;
    bool enabled = true;
    uint32_t status = 1;
    uint32_t lastUpdate = 0;
    uint32_t toDo = 0;
    uint32_t done = 0;
};

// The online backup state of one appliance: jobs in list order, the storage credentials, the
// bucket new jobs go to, and the upload schedule (255/255 until set).
struct SimWanState {
    QList<SimWanJob> jobs;
    QByteArray userToken, accessKey, secretKey;
    QByteArray bucket = "ombrel-backup";
    uint8_t option = 0, hour = 255, minute = 255;
    int nextJob = 1;

    // The "onlineBackup" section of an appliance entry; *why names the problem.
    static bool fromJson(const QJsonObject& section, SimWanState* out, QString* why);
};

// The online backup commands on the extended port, served from each appliance's in-memory state
// (from the state file's "onlineBackup" section): the job list and information, the options,
// job definition (checked strictly), options (both flags honoured), delete, cancel and upload.
// Recorded replies of the state file still win for GET commands. Log lines name jobs and sizes,
// never a credential.
class SimOnlineBackupCommands
{
public:
    static bool check(const SimConfig& config, QString* error);
    static void registerCommands(CommandRegistry& registry, uint16_t port);

    // Reads a SET WAN_JOB upload: the path, enabled and upload-now, exactly.
    static bool parseJobUpload(const QByteArray& upload, QByteArray* path, bool* enabled, bool* uploadNow);
    // Reads a SET WAN_OPTION upload into state as its flags say. False (state untouched) for any
    // layout, length or value out of range.
    static bool parseOptionUpload(const QByteArray& upload, SimWanState* state);
};
