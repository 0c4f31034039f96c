#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

class PictureShareJob;
class PictureShareOption;

// One entry of a job-list reply.
struct PictJobListEntry {
    QString jobName;
    QString path;
    bool enabled = false;
    uint32_t status = 0;
    uint32_t lastUpdate = 0;
    uint32_t numOfToDoFiles = 0;
    uint32_t numOfDoneFiles = 0;
    uint8_t type = 0;
    bool hasAccount = false; // types 0 and 1 carry a user name and tags or album name
    QString userName;
    QString tagsOrAlbum;
};

// One account of an account-list reply; the password only for Picasa.
struct PictUserAccount {
    QString userName;
    QString userID;
    QString password;
};

// The records the picture share tab exchanges with an appliance. Replies are outside input:
// every reader stays inside the bytes it is given.
namespace PictureShareRecords {

// A job-list reply (count byte, then the entries). Entries are read up to the count; an entry
// cut short by the end of the reply ends the list (*complete false) and is dropped.
QList<PictJobListEntry> readJobList(const QByteArray& reply, bool* complete = nullptr);
// A job-information reply into job; a short or malformed reply answers false and leaves the job
// as it was. A service type other than 0 and 1 keeps the job's strings and policies.
bool readJobInfo(const QByteArray& reply, PictureShareJob* job);
// The job-definition record of job. False (and *field names the field, never its value) when a
// user id, password or album id is not plain ASCII, or a text holds a NUL: the record could not
// carry it faithfully.
bool makeJobRecord(const PictureShareJob& job, uint8_t uploadNow, QByteArray* out, QString* field = nullptr);
// An account-list reply: its own type byte and the accounts. False for a short reply.
bool readUserList(const QByteArray& reply, uint8_t* type, QList<PictUserAccount>* accounts);
// A schedule reply (option, hour, minute). False for fewer than 3 bytes.
bool readOption(const QByteArray& reply, PictureShareOption* option);
// A log-location reply: one NUL-terminated path. False when there is no terminator.
bool readLogPath(const QByteArray& reply, QString* path);

} // namespace PictureShareRecords
