#pragma once

#include "WANBackupRecords.h"
#include "ZTLLibrary.h"

#include <QList>
#include <QString>

#include <cstdint>

class WANBackupJob;
class WANBackupOption;

// The online backup records exchanged with one appliance over the landed commands. Blocking:
// call them off the main thread or under a progress sheet.
namespace WANBackupRecordIO {

constexpr int kSetAttempts = 3;

// The job list of the appliance at ip. False when the exchange failed; *complete false when the
// reply was cut (the entries before the cut are kept).
bool getWANJobList(ZTLLibrary& ztl, uint32_t ip, QList<WANJobListEntry>* entries, bool* complete = nullptr);
// Jobs are named by the bytes their appliance listed (WANBackupJob::jobNameBytes()), so that a
// name that is not plain ASCII still addresses its job.
// The named job's path, id, bucket, flag, status and last update into job, with the name.
bool getWANJobInfo(ZTLLibrary& ztl, uint32_t ip, const ZTLRawName& name, WANBackupJob* job);
// Sends job's definition under name; an empty name asks the appliance for a new job. An update is
// tried up to three times; a creation once, since a creation whose answer was lost would be made
// twice. False, with nothing sent, when the record cannot carry the path.
bool setWANJobInfo(ZTLLibrary& ztl, uint32_t ip, const uint8_t* ethAddress, const ZTLRawName& name,
                   const WANBackupJob& job, uint8_t uploadNow);
bool getWANOption(ZTLLibrary& ztl, uint32_t ip, WANBackupOption* option);
// Sends the options as the flags say, up to three times. The record is never logged.
bool setWANOption(ZTLLibrary& ztl, uint32_t ip, const uint8_t* ethAddress, const WANBackupOption& option,
                  bool isSetUser, bool isSetOption);

} // namespace WANBackupRecordIO
