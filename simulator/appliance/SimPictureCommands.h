#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>
#include <memory>

class CommandRegistry;
struct SimConfig;

// One picture-upload job as the appliance keeps it.
struct SimPictJob {
    QByteArray name;
    QByteArray path;
    bool enabled = true;
    uint32_t status = 1;
    uint32_t lastUpdate = 0;
    uint32_t toDo = 0;
    uint32_t done = 0;
    uint8_t type = 0;
    uint8_t option = 0;
    QByteArray userName, userID, tags, password, albumName, albumID; // tags: Flickr, album: Picasa
    uint8_t policy = 0;
    uint8_t subPolicy = 0;
    QByteArray logPath;
};

struct SimPictAccount {
    QByteArray userName, userID, password;
};

// The picture share state of one appliance: jobs in list order, accounts by service type, and
// the upload schedule (255/255 until set).
struct SimPictState {
    QList<SimPictJob> jobs;
    QHash<uint8_t, QList<SimPictAccount>> accounts;
    uint8_t option = 0, hour = 255, minute = 255;

    // The "pictureShare" section of an appliance entry; *why names the problem.
    static bool fromJson(const QJsonObject& section, SimPictState* out, QString* why);
};

// The picture share commands on the extended port, served from each appliance's in-memory
// picture state (from the state file's "pictureShare" section): the job list and information,
// job definition (checked strictly), delete, cancel and upload, the account lists, the schedule
// and the log location. Recorded replies of the state file still win for GET commands. Log
// lines name jobs and sizes, never a password, user id or token.
class SimPictureCommands
{
public:
    // Checks every appliance's section; the simulator refuses a state file that fails.
    static bool check(const SimConfig& config, QString* error);
    // Replaces the recorded-only picture handlers.
    static void registerCommands(CommandRegistry& registry, uint16_t port);

    // The job-information reply of a job (also the layout a SET uploads, without upload-now).
    static QByteArray infoBytes(const SimPictJob& job);
    // Reads a SET PICT_JOB upload into job (name, status, counts and log path untouched).
    // False for any layout or length that does not match the type exactly.
    static bool parseUpload(const QByteArray& upload, SimPictJob* job, uint8_t* uploadNow);
};
