/*
 * Decodes appliance replies into jobs and options and encodes the records sent back. Readers pull
 * fields through ReplyReader in wire order, stop at the first one that does not fit, and store
 * values only once the whole job, option set or list entry has been read. Writers assemble a local
 * array and assign it to the output at the end, so a refused string leaves the caller's array
 * alone. Strings go out as ASCII with a closing NUL, while numbers and flags are single bytes.
 */
#include "WANBackupRecords.h"

#include "QNCommon.h"
#include "WANBackupJob.h"
#include "ReplyReader.h"

#include <QStringDecoder>

namespace {

using Reader = ReplyReader;

// ASCII, else UTF-8.
QString cText(const QByteArray& bytes)
{
    QString s;
    QNCommon::setCString(bytes.constData(), &s, size_t(bytes.size()));
    return s;
}

bool putAscii(QByteArray* out, const QString& s)
{
    // The whole string is checked before anything is appended, so a refusal adds no part of it. A
    // NUL inside would end the field early and shift the ones after it.
    for (QChar c : s)
        if (c.unicode() == 0 || c.unicode() > 0x7F)
            return false;
    out->append(s.toLatin1());
    out->append('\0');
    return true;
}

} // namespace

namespace WANBackupRecords {

QString jobNameText(const QByteArray& bytes)
{
    // Stateless makes a multi-byte sequence cut off at the end count as an error instead of being
    // held for a later call, so such a name falls back to Latin-1.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = decoder.decode(bytes);
    return decoder.hasError() ? QString::fromLatin1(bytes) : s;
}

QList<WANJobListEntry> readJobList(const QByteArray& reply, bool* complete)
{
    QList<WANJobListEntry> entries;
    Reader r(reply);
    uint8_t count = 0;
    // An empty reply has no count byte and is reported as incomplete; a count of 0 is a complete,
    // empty list.
    bool whole = r.u8(&count);
    for (int i = 0; whole && i < count; ++i) {
        WANJobListEntry e;
        QByteArray path;
        uint8_t enabled = 0;
        // The order of the reads is the layout of an entry. The chain stops at the first short
        // field, and the break below then drops the partial entry.
        whole = r.string(&e.jobNameBytes) && r.string(&path) && r.u8(&enabled) && r.u32(&e.status)
            && r.u32(&e.lastUpdate) && r.u32(&e.numOfToDoFiles) && r.u32(&e.numOfDoneFiles);
        if (!whole)
            break;
        e.jobName = jobNameText(e.jobNameBytes);
        e.path = cText(path);
        e.enabled = enabled != 0;
        entries.append(e);
    }
    if (complete)
        *complete = whole;
    return entries;
}

bool readJobInfo(const QByteArray& reply, WANBackupJob* job)
{
    if (!job)
        return false;
    Reader r(reply);
    QByteArray path, id, bucket;
    uint8_t enabled = 0;
    uint32_t status = 0, lastUpdate = 0;
    // Everything is read into locals first, so the setters run only when all six fields were
    // present.
    if (!r.string(&path) || !r.string(&id) || !r.string(&bucket) || !r.u8(&enabled) || !r.u32(&status)
        || !r.u32(&lastUpdate))
        return false;
    job->setPath(cText(path));
    job->setJobID(cText(id));
    job->setBucketName(cText(bucket));
    job->setEnabled(enabled != 0);
    job->setStatus(status);
    job->setLastUpdate(lastUpdate);
    return true;
}

bool readOption(const QByteArray& reply, WANBackupOption* option)
{
    if (!option)
        return false;
    Reader r(reply);
    QByteArray token, access, secret;
    uint8_t update = 0, hour = 0, minute = 0;
    const bool ok = r.string(&token) && r.string(&access) && r.string(&secret) && r.u8(&update) && r.u8(&hour)
        && r.u8(&minute);
    if (ok) {
        option->setUserToken(cText(token));
        option->setAccessKey(cText(access));
        option->setSecretKey(cText(secret));
        option->setUpdateOption(update);
        option->setUpdateHour(hour, minute);
    }
    // The local copies of the credentials are wiped whether or not the read succeeded.
    token.fill('\0');
    access.fill('\0');
    secret.fill('\0');
    return ok;
}

bool makeJobRecord(const WANBackupJob& job, uint8_t uploadNow, QByteArray* out)
{
    QByteArray r;
    // For "pics/" the record is five characters, a NUL, the enabled byte and the upload byte: 8
    // bytes.
    if (!putAscii(&r, job.path()))
        return false;
    r.append(char(job.isEnabled() ? 1 : 0));
    r.append(char(uploadNow));
    *out = r;
    return true;
}

bool makeOptionRecord(const WANBackupOption& option, bool setCredentials, bool setSchedule, QByteArray* out)
{
    QByteArray r;
    r.append(char(setCredentials ? 1 : 0));
    if (setCredentials) {
        if (!putAscii(&r, option.userToken()) || !putAscii(&r, option.accessKey()) || !putAscii(&r, option.secretKey())) {
            // The token or access key may already be in the partial record when a later one is
            // refused, so it is wiped before being dropped.
            r.fill('\0');
            return false;
        }
    } else {
        // Three zero bytes stand for three empty strings, which keeps the field order the same
        // with or without credentials.
        r.append(3, '\0');
    }
    r.append(char(setSchedule ? 1 : 0));
    // Option 0 at 00:00 is also a real schedule, so only the flag byte before these three tells
    // "unset" from that choice.
    r.append(char(setSchedule ? option.updateOption() : 0));
    r.append(char(setSchedule ? option.updateHour() : 0));
    r.append(char(setSchedule ? option.updateMinute() : 0));
    *out = r;
    return true;
}

} // namespace WANBackupRecords
