/*
 * Runs the online backup commands against one appliance and converts between their raw buffers and
 * the job and option objects. Reads go from a ZTLLibrary call through takeReply into a
 * WANBackupRecords reader; writes build the record first and send it only if that succeeded.
 * Buffers that can hold credentials are overwritten once they are no longer needed. Failures are
 * reported by the return value, and a record that is too short or cannot be built is also logged.
 */
#include "WANBackupRecordIO.h"

#include "Log.h"
#include "NetInterfaces.h"
#include "WANBackupJob.h"
#include "ZTLLibrary.h"

#include <cstdlib>

namespace {

// Takes the reply buffer the command made; wipes it, since option replies hold credentials.
QByteArray takeReply(uint8_t* data, int len)
{
    // The bytes are copied before the original is wiped and freed, so the returned array stays
    // valid. The buffer must come from malloc, since it is released with free. A null buffer or a
    // length of zero or less gives an empty array.
    QByteArray out;
    if (data && len > 0)
        out = QByteArray(reinterpret_cast<const char*>(data), len);
    if (data) {
        if (len > 0)
            std::fill(data, data + len, uint8_t(0));
        std::free(data);
    }
    return out;
}

} // namespace

namespace WANBackupRecordIO {

bool getWANJobList(ZTLLibrary& ztl, uint32_t ip, QList<WANJobListEntry>* entries, bool* complete)
{
    uint8_t* data = nullptr;
    int len = 0;
    const bool ok = ztl.ZTLGetWanjobList(ip, &data, &len);
    // Taken before ok is looked at, so a buffer left by a failed command is released too.
    const QByteArray reply = takeReply(data, len);
    if (!ok)
        return false;
    bool whole = false;
    *entries = WANBackupRecords::readJobList(reply, &whole);
    // A cut list is logged but still counts as success; a caller that must know passes complete.
    if (!whole)
        Log::write(QStringLiteral("The online job list of %1 is cut short (%2 bytes).")
                       .arg(NetInterfaces::toDotted(ip))
                       .arg(reply.size()));
    if (complete)
        *complete = whole;
    return true;
}

bool getWANJobInfo(ZTLLibrary& ztl, uint32_t ip, const ZTLRawName& name, WANBackupJob* job)
{
    uint8_t* data = nullptr;
    int len = 0;
    const bool ok = ztl.ZTLGetWanjobInfo(ip, name, &data, &len);
    const QByteArray reply = takeReply(data, len);
    if (!ok || !job)
        return false;
    if (!WANBackupRecords::readJobInfo(reply, job)) {
        Log::write(QStringLiteral("The information of online job \"%1\" from %2 is too short (%3 bytes).")
                       .arg(WANBackupRecords::jobNameText(name.bytes), NetInterfaces::toDotted(ip))
                       .arg(reply.size()));
        return false;
    }
    // The reply carries no name, so the job gets the one it was asked for, both as text for
    // display and as the raw bytes that later commands send back.
    job->setJobName(WANBackupRecords::jobNameText(name.bytes));
    job->setJobNameBytes(name.bytes);
    return true;
}

bool setWANJobInfo(ZTLLibrary& ztl, uint32_t ip, const uint8_t* ethAddress, const ZTLRawName& name,
                   const WANBackupJob& job, uint8_t uploadNow)
{
    QByteArray record;
    // The record is built once, before the loop, so each attempt sends identical bytes.
    if (!WANBackupRecords::makeJobRecord(job, uploadNow, &record)) {
        // A new job has no appliance name yet, so the log falls back to the job object's own name.
        Log::write(QStringLiteral("The online job \"%1\" was not sent: its folder name cannot be stored on the appliance.")
                       .arg(name.isEmpty() ? job.jobName() : WANBackupRecords::jobNameText(name.bytes)));
        return false;
    }
    const int attempts = name.isEmpty() ? 1 : kSetAttempts;
    bool ok = false;
    for (int attempt = 0; attempt < attempts && !ok; ++attempt)
        ok = ztl.ZTLSetWanjob(ip, ethAddress, name, reinterpret_cast<const uint8_t*>(record.constData()), int(record.size()));
    return ok;
}

bool getWANOption(ZTLLibrary& ztl, uint32_t ip, WANBackupOption* option)
{
    uint8_t* data = nullptr;
    int len = 0;
    const bool ok = ztl.ZTLGetWanOption(ip, &data, &len);
    QByteArray reply = takeReply(data, len);
    const bool read = ok && option && WANBackupRecords::readOption(reply, option);
    // takeReply wiped only the command's buffer; this copy holds the same credentials and is wiped
    // as soon as it has been parsed. The log below therefore reports just the length.
    reply.fill('\0');
    if (ok && !read)
        Log::write(QStringLiteral("The online backup options of %1 are too short (%2 bytes).")
                       .arg(NetInterfaces::toDotted(ip))
                       .arg(len));
    return read;
}

bool setWANOption(ZTLLibrary& ztl, uint32_t ip, const uint8_t* ethAddress, const WANBackupOption& option,
                  bool isSetUser, bool isSetOption)
{
    QByteArray record;
    if (!WANBackupRecords::makeOptionRecord(option, isSetUser, isSetOption, &record)) {
        Log::write(QStringLiteral("The online backup options were not sent: a credential cannot be stored on the appliance."));
        return false;
    }
    bool ok = false;
    for (int attempt = 0; attempt < kSetAttempts && !ok; ++attempt)
        ok = ztl.ZTLSetWanOption(ip, ethAddress, reinterpret_cast<const uint8_t*>(record.constData()), int(record.size()));
    // Wiped only after the loop, because a retry needs the record intact.
    record.fill('\0');
    return ok;
}

} // namespace WANBackupRecordIO
