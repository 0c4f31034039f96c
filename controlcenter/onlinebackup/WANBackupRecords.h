#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

class WANBackupJob;
class WANBackupOption;

// One entry of a job-list reply.
struct WANJobListEntry {
    QString jobName;
    QByteArray jobNameBytes; // as received: commands send these back
    QString path;
    bool enabled = false;
    uint32_t status = 0;
    uint32_t lastUpdate = 0;
    uint32_t numOfToDoFiles = 0;
    uint32_t numOfDoneFiles = 0;
};

// The records the online backup tab exchanges with an appliance. Replies are outside input:
// every reader stays inside the bytes it is given.
namespace WANBackupRecords {

// A job name's bytes as text: UTF-8, else Latin-1 (the platform's default for such names).
QString jobNameText(const QByteArray& bytes);

// A job-list reply (count byte, then the entries). Entries are read up to the count; an entry cut
// short by the end of the reply ends the list (*complete false) and is dropped.
QList<WANJobListEntry> readJobList(const QByteArray& reply, bool* complete = nullptr);
// A job-information reply into job; a short reply answers false and leaves the job as it was.
bool readJobInfo(const QByteArray& reply, WANBackupJob* job);
// An options reply into option; a short reply answers false and leaves the option as it was.
bool readOption(const QByteArray& reply, WANBackupOption* option);

// The job-definition record (path, enabled, upload now). False, with nothing made, when the path
// is not plain ASCII or holds a NUL: the appliance takes ASCII only, and an emptied path would
// silently lose the job's folder.
bool makeJobRecord(const WANBackupJob& job, uint8_t uploadNow, QByteArray* out);
// The set-options record. Without credentials it starts with four zero bytes; the schedule part
// is zeros unless setSchedule. False when a credential to send is not plain ASCII.
bool makeOptionRecord(const WANBackupOption& option, bool setCredentials, bool setSchedule, QByteArray* out);

} // namespace WANBackupRecords
